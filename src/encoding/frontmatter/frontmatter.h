// Front matter blocks: the metadata lines at the top of a note file, in
// one of four forms (Org keyword lines, a YAML-style or a TOML-style
// Markdown block, plain text closed by a line of hyphens). Values are
// written bare and read back by fixed line patterns; the blocks are not
// parsed as YAML or TOML.
#ifndef TAVELO_ENCODING_FRONTMATTER_FRONTMATTER_H_
#define TAVELO_ENCODING_FRONTMATTER_FRONTMATTER_H_

#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "metadata/metadata.h"

namespace tavelo::frontmatter {

using metadata::FileType;
using metadata::FrontMatter;

// The tags value of a block: ":a:b:" (org), "[a, b]" (md-yaml, md-toml),
// "a b" (txt and any other type).
std::string formatTags(const std::vector<std::string>& tags,
                       std::string_view fileType);

// The block for fm in the form of fileType, dated now (local time); empty
// for a type outside "org", "md-yaml", "md-toml" and "txt".
std::string Marshal(const FrontMatter& fm, std::string_view fileType);
// The same, dated at the local time of now.
std::string Marshal(const FrontMatter& fm, std::string_view fileType,
                    std::time_t now);

// What a block says and which form it has.
struct Parsed {
  FrontMatter fm;
  FileType fileType;
  // Which keys the block has a line for (a key whose line is there with an
  // empty value counts as present); all false when there is no block. A
  // reader that carries block values into the service leaves a value alone
  // when its key is missing.
  bool has_title = false;
  bool has_tags = false;
  bool has_identifier = false;
  bool has_signature = false;
};

// Reads the block of content; ext is the file's last extension with its
// dot, compared without regard to case. Always gives a record (empty when
// nothing was read); never fails.
Result<Parsed> Unmarshal(std::string_view content, std::string_view ext);

}  // namespace tavelo::frontmatter

#endif  // TAVELO_ENCODING_FRONTMATTER_FRONTMATTER_H_
