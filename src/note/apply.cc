// Writing a whole record into a note's block.

#include "note/apply.h"

#include "note/edit.h"

namespace tavelo::note {

Result<std::string> Apply(std::string_view content, const note::FrontMatter& fm,
                          note::FileType file_type) {
  return Apply(content, fm, file_type, std::time(nullptr));
}

Result<std::string> Apply(std::string_view content, const note::FrontMatter& fm,
                          note::FileType file_type, std::time_t now) {
  auto edited = EditBlock(content, file_type, fm, kBlockAll, now);
  if (!edited) return Fail(edited.error());
  // Success with an empty optional means the block already agrees with fm, so the content is
  // returned unchanged.
  if (!*edited) return std::string(content);
  // One star opens the Result, the other the optional; the move avoids copying the edited text.
  return std::move(**edited);
}

}  // namespace tavelo::note
