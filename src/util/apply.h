// Putting a freshly written front matter block into a note's content: the
// block already at the top is replaced, or, when there is none, the new
// block goes in front of the whole content, so no text is ever lost.
#ifndef TAVELO_UTIL_APPLY_H_
#define TAVELO_UTIL_APPLY_H_

#include <ctime>
#include <string>
#include <string_view>

#include "base/error.h"
#include "metadata/metadata.h"

namespace tavelo::util {

// The content with its block replaced by, or preceded by, the block for fm
// in the form of fileType. Fails with "unsupported file type: %s" for a
// type outside the four.
Result<std::string> Apply(std::string_view content,
                          const metadata::FrontMatter& fm,
                          std::string_view fileType);
// The same, with the block dated at the local time of now.
Result<std::string> Apply(std::string_view content,
                          const metadata::FrontMatter& fm,
                          std::string_view fileType, std::time_t now);

}  // namespace tavelo::util

#endif  // TAVELO_UTIL_APPLY_H_
