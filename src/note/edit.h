// Editing the front matter block of a note's content in place: only the
// lines of the keys asked for change, and only where their values differ;
// every other byte of the content (the date line, keys of other tools,
// comments, the body) stays as it was. A content without a block gets a
// whole new one in front of it. This and note::MarshalBlock are the
// only writers of blocks.
#ifndef TAVELO_NOTE_EDIT_H_
#define TAVELO_NOTE_EDIT_H_

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "note/metadata.h"

namespace tavelo::note {

// The keys of a block that an edit may change; combine with |.
enum BlockKey : unsigned {
  kBlockTitle = 1,
  kBlockTags = 2,
  kBlockIdentifier = 4,
  kBlockSignature = 8,
  kBlockAll = 15,
};

// The content with the block's lines for `keys` set to the values of
// `values`: a line whose value differs is replaced, a missing line is added
// at the end of the block (in Org, after the keyword lines, or after the
// file-level property drawer when there are none: never above it). When
// the content has no block of file_type, a new block holding all of
// `values` (dated from values.Identifier) goes in front of the whole
// content. std::nullopt when nothing would change. Fails with
// "unsupported file type: " for FileType::kNone, and with "block cannot
// be read (...); not editing it" for a block that is there but cannot be
// read as its form: such a content is never given a second block.
//
// A value is edited on the key that holds it ("keywords" where a block
// states its tags so). A value written over several lines (a YAML block
// scalar, a "- item" list, a TOML list) is replaced as a whole, on one
// line in the simplest form that reads back as it (a "- item" list stays
// one); the lines around it stay as they are. Tags compare as the tag rule
// reads them, so "Work" in a block is no change from the tag "work".
//
// The block is the one note::UnmarshalBlock reads (frontmatter/block.h).
// A replaced line keeps its key, separator and alignment; only the value
// part changes. An added line has the layout of a new block and the
// block's line ending. A missing key reads as empty, so an empty value
// for it adds no line. A Markdown content is edited in the Markdown form
// its block has, whichever of md-yaml and md-toml is asked for. Fails,
// changing nothing, when a value for `keys` holds a line break.
Result<std::optional<std::string>> EditBlock(std::string_view content,
                                             note::FileType file_type,
                                             const note::FrontMatter& values,
                                             unsigned keys);
// The same, with a new block dated at the local time of now when
// values.Identifier names no time.
Result<std::optional<std::string>> EditBlock(std::string_view content,
                                             note::FileType file_type,
                                             const note::FrontMatter& values,
                                             unsigned keys, std::time_t now);

}  // namespace tavelo::note

#endif  // TAVELO_NOTE_EDIT_H_
