// Writing and reading the four forms of front matter block.

#include "note/frontmatter.h"

#include <optional>

#include "base/unicode.h"
#include "note/block.h"

namespace tavelo::frontmatter {

std::string Marshal(const FrontMatter& fm, std::string_view fileType) {
  return Marshal(fm, fileType, std::time(nullptr));
}

std::string Marshal(const FrontMatter& fm, std::string_view fileType,
                    std::time_t now) {
  std::string_view open, close;
  if (fileType == "org") {
    close = "\n";
  } else if (fileType == "md-yaml") {
    open = "---\n";
    close = "---\n\n";
  } else if (fileType == "md-toml") {
    open = "+++\n";
    close = "+++\n\n";
  } else if (fileType == "txt") {
    close = "---------------------------\n\n";
  } else {
    return "";
  }
  std::string out(open);
  auto line = [&](std::optional<Key> key, std::string_view value) {
    out += KeyPrefix(key, fileType);
    out += value;
    out += '\n';
  };
  line(Key::kTitle, FormatScalar(fm.Title, fileType));
  line(std::nullopt, FormatDate(fm.Identifier, now, fileType));
  line(Key::kTags, FormatTagsValue(fm.Tags, fileType));
  line(Key::kIdentifier, FormatScalar(fm.Identifier, fileType));
  line(Key::kSignature, FormatScalar(fm.Signature, fileType));
  out += close;
  return out;
}

Result<Parsed> Unmarshal(std::string_view content, std::string_view ext) {
  const std::string lower = unicode::ToLower(ext);
  Parsed parsed;
  std::string_view type;
  if (lower == ".md") {
    type = "md-yaml";  // either Markdown form; the block found decides
  } else if (lower == ".org") {
    type = parsed.fileType = "org";
  } else if (lower == ".txt") {
    type = parsed.fileType = "txt";
  } else {
    return parsed;
  }
  const std::optional<Block> block = FindBlock(content, type);
  if (!block) return parsed;
  parsed.fileType = block->type;
  if (const auto& l = block->keys[int(Key::kTitle)]) {
    parsed.has_title = true;
    parsed.fm.Title = ReadScalar(content, *l, block->type);
  }
  if (const auto& l = block->keys[int(Key::kTags)]) {
    parsed.has_tags = true;
    parsed.fm.Tags = ReadTags(content, *l, block->type);
  }
  if (const auto& l = block->keys[int(Key::kIdentifier)]) {
    parsed.has_identifier = true;
    parsed.fm.Identifier = ReadScalar(content, *l, block->type);
  }
  if (const auto& l = block->keys[int(Key::kSignature)]) {
    parsed.has_signature = true;
    parsed.fm.Signature = ReadScalar(content, *l, block->type);
  }
  return parsed;
}

}  // namespace tavelo::frontmatter
