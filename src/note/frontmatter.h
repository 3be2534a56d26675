// Front matter blocks: the metadata lines at the top of a note file, in
// one of four forms (Org keyword lines, a YAML-style or a TOML-style
// Markdown block, plain text closed by a line of hyphens). The TOML-style
// block is written as valid TOML and the YAML-style block as valid YAML
// (values quoted only where YAML needs it); both are read back in the
// quoted forms other tools write as well as in the bare forms of older
// blocks. Where the block begins and ends is found by block.h, for
// reading and editing alike.
#ifndef TAVELO_NOTE_FRONTMATTER_H_
#define TAVELO_NOTE_FRONTMATTER_H_

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "note/metadata.h"

namespace tavelo::note {

using note::FileType;
using note::FrontMatter;

// The block for a new note or a file that had none, in the form of
// file_type: dated at the creation time that fm.Identifier names, or now
// (local time) when it names none; empty for FileType::kNone. The same
// record always gives the same bytes.
std::string MarshalBlock(const FrontMatter& fm, FileType file_type);
// The same, dated at the local time of now when fm.Identifier names no
// time.
std::string MarshalBlock(const FrontMatter& fm, FileType file_type,
                         std::time_t now);

// What a block says and which form it has.
struct Parsed {
  FrontMatter fm;
  FileType file_type = FileType::kNone;
  // Which keys the block has a line for (a key whose line is there with an
  // empty value counts as present); all false when there is no block. A
  // reader that carries block values into the service leaves a value alone
  // when its key is missing.
  bool has_title = false;
  bool has_tags = false;
  bool has_identifier = false;
  bool has_signature = false;
  // Other names the note goes by, for finding it from a link.
  std::vector<std::string> aliases;
  // Tags the block states that the tag rule leaves nothing of; they are
  // not among fm.tags.
  std::vector<std::string> skipped_tags;
  // Why the block cannot be read ("line 3: not a key line"); empty when
  // it can. Such a block gives no values, and no writer edits it.
  std::string unreadable;
};

// Reads the block at the top of content; ext is the file's last extension
// with its dot, compared without regard to case. ".md" gives md-yaml or
// md-toml by the block found (kNone without one), ".org" and ".txt"
// always their type. The tags are those the tag rule makes of what the
// block states (note/tag.h), in order, without those it leaves nothing
// of, so every reader of a block lists "Work" as "work". Always gives a
// record (empty when nothing was read); never fails.
Result<Parsed> UnmarshalBlock(std::string_view content, std::string_view ext);

}  // namespace tavelo::note

#endif  // TAVELO_NOTE_FRONTMATTER_H_
