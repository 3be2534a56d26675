// Writing and reading the four forms of front matter block.

#include "note/frontmatter.h"

#include <optional>

#include "note/block.h"

namespace tavelo::frontmatter {

std::string Marshal(const FrontMatter& fm, FileType fileType) {
  return Marshal(fm, fileType, std::time(nullptr));
}

std::string Marshal(const FrontMatter& fm, FileType fileType, std::time_t now) {
  std::string_view open, close;
  if (fileType == FileType::kOrg) {
    close = "\n";
  } else if (fileType == FileType::kMdYaml) {
    open = "---\n";
    close = "---\n\n";
  } else if (fileType == FileType::kMdToml) {
    open = "+++\n";
    close = "+++\n\n";
  } else if (fileType == FileType::kTxt) {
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
  Parsed parsed;
  const std::optional<FileType> type = metadata::FileTypeForExtension(ext);
  if (!type) return parsed;
  // Org and plain text are their type with or without a block; for ".md"
  // the block found tells which Markdown form it is.
  if (*type != FileType::kMdYaml) parsed.fileType = *type;
  const std::optional<Block> block = FindBlock(content, *type);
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
