// Where a note file stands: the directory it is in, held open and reached
// from the notes directory without following any link, and its name there.
// Every change of a note acts through these (see change.h), never by a
// path string.
//
// The notes directory itself may be a link (~/doc -> ~/Sync/notes): it is
// resolved once, when it is loaded (HoldNotesDir), the resolved path logged
// once, and from then on that path is the boundary, even if the link is
// pointed elsewhere: it is opened for each change without following any
// link, so a directory on it swapped for a link is refused too. A notes
// directory not loaded in this process (Trn, a test) is resolved when it
// is used. Safe from any thread.
#ifndef TAVELO_STORE_PLACE_H_
#define TAVELO_STORE_PLACE_H_

#include <string>

#include "base/dir.h"
#include "base/error.h"

namespace tavelo::store {

// Resolves the notes directory dir and keeps where it leads as the
// boundary of every later change below dir; when that is not dir itself
// (a link, or a link on the way), it is logged, once.
Result<> HoldNotesDir(const std::string& dir);

// The notes directory dir, opened where HoldNotesDir found it led (else
// where it leads now) without following any link. Its messages name dir.
Result<file::Dir> NotesRoot(const std::string& dir);

// Whether the absolute, clean path p is the notes directory dir itself,
// by its own path or by where it leads.
bool IsNotesDirPath(const std::string& dir, const std::string& p);

// A note file's place.
struct Place {
  file::Dir dir;     // the directory the file is in, held
  std::string name;  // its base name there
  std::string rel;   // its path relative to the notes directory
  std::string path;  // its path as given, made absolute and clean
};

// The place of the file at path below the notes directory notes_dir. path
// must lie lexically below notes_dir (or below where notes_dir leads) and
// no directory on the way may be a link: "{path} is outside the notes
// directory" or "... is reached through a symbolic link" otherwise. With
// make, missing directories on the way are made.
Result<Place> PlaceOf(const std::string& notes_dir, const std::string& path,
                      bool make = false);

// The place of the file a link at place names, which must itself lie
// inside the notes directory and be reached without a further link.
Result<Place> LinkTarget(const std::string& notes_dir, const Place& link);

}  // namespace tavelo::store

#endif  // TAVELO_STORE_PLACE_H_
