// Editing the front matter block of a note's content in place: only the
// lines of the keys asked for change, and only where their values differ;
// every other byte of the content stays as it was. A content without a
// block gets a whole new one in front of it.
#ifndef TAVELO_UTIL_EDIT_H_
#define TAVELO_UTIL_EDIT_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "metadata/metadata.h"

namespace tavelo::util {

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
// at the end of the block. When the content has no block of fileType, a new
// block holding all of `values` (dated from values.Identifier) goes in front
// of the whole content. std::nullopt when nothing would change. Fails with
// "unsupported file type: %s" for a type outside "org", "md-yaml",
// "md-toml" and "txt".
Result<std::optional<std::string>> EditBlock(std::string_view content,
                                             std::string_view fileType,
                                             const metadata::FrontMatter& values,
                                             unsigned keys);

}  // namespace tavelo::util

#endif  // TAVELO_UTIL_EDIT_H_
