// Writing a whole record into a note's block.

#include "note/apply.h"

#include "note/edit.h"

namespace tavelo::util {

Result<std::string> Apply(std::string_view content,
                          const metadata::FrontMatter& fm,
                          metadata::FileType fileType) {
  return Apply(content, fm, fileType, std::time(nullptr));
}

Result<std::string> Apply(std::string_view content,
                          const metadata::FrontMatter& fm,
                          metadata::FileType fileType, std::time_t now) {
  auto edited = EditBlock(content, fileType, fm, kBlockAll, now);
  if (!edited) return Fail(edited.error());
  if (!*edited) return std::string(content);
  return std::move(**edited);
}

}  // namespace tavelo::util
