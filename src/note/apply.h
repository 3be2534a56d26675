// Writing a whole record into a note's front matter block: EditBlock for
// every key. The lines whose values differ change in place; the date line,
// other keys and the body stay. A content without a block gets a new one
// in front of it, so no text is ever lost.
#ifndef TAVELO_NOTE_APPLY_H_
#define TAVELO_NOTE_APPLY_H_

#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"
#include "note/metadata.h"

namespace tavelo::note {

// The content with its block's title, tags, identifier and signature set
// to fm's (the content itself when they already agree), or preceded by a
// new block for fm. Fails with "unsupported file type: " for
// FileType::kNone, or when a value holds a line break.
Result<std::string> Apply(std::string_view content, const note::FrontMatter& fm,
                          note::FileType file_type);
// The same, with a new block dated at the local time of now when
// fm.Identifier names no time.
Result<std::string> Apply(std::string_view content, const note::FrontMatter& fm,
                          note::FileType file_type, std::time_t now);

}  // namespace tavelo::note

#endif  // TAVELO_NOTE_APPLY_H_
