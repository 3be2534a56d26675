// What one note file says about its note, read the one way that every
// reader reads it: the loader at start-up, Get, registration, the editor
// log follower and Trn all take their values from here, so one file gives
// the same record to all of them.
//
// The block states the title, tags and signature it has keys for; what it
// leaves out comes from the file name (the title first from the first
// heading of the body). Tags follow the one tag rule (note/tag.h) wherever
// they come from. A block that cannot be read gives no values at all: the
// record is the one its name states, and the log says which file and why.
// Pure functions apart from that log line; safe on any thread.
#ifndef TAVELO_NOTE_RECORD_H_
#define TAVELO_NOTE_RECORD_H_

#include <string>
#include <string_view>

#include "note/frontmatter.h"
#include "note/metadata.h"

namespace tavelo::note {

struct NoteRead {
  Metadata record;  // the note as every reader lists it
  Parsed block;     // what the block states, and which keys it has
};

// The note file at path whose content begins with head (as much of it as
// holds the block). A file whose last extension is no note type gives the
// record its name states. A title or signature of the block that holds a
// control character is refused, as on entry: the note reads as if its
// block lacked the key. One line naming the file says what was left out
// (a block that cannot be read, such a value, tags the tag rule leaves
// nothing of): put in *problems when given, else logged. Never fails.
NoteRead ReadNote(std::string_view path, std::string_view head,
                  std::string* problems = nullptr);

// The title of the first heading in content for the last extension ext
// (Org "* title" at any level, Markdown "# title"), or "".
std::string HeadingTitle(std::string_view content, std::string_view ext);

}  // namespace tavelo::note

#endif  // TAVELO_NOTE_RECORD_H_
