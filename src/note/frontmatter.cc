// Writing and reading the four forms of front matter block.

#include "note/frontmatter.h"

#include <optional>

#include "note/block.h"
#include "note/tag.h"

namespace tavelo::note {

std::string MarshalBlock(const FrontMatter& fm, FileType file_type) {
  return MarshalBlock(fm, file_type, std::time(nullptr));
}

std::string MarshalBlock(const FrontMatter& fm, FileType file_type,
                         std::time_t now) {
  // Org and plain text have no opening line, so open stays empty for them. Each close ends in a
  // blank line that parts the block from the body.
  std::string_view open, close;
  if (file_type == FileType::kOrg) {
    close = "\n";
  } else if (file_type == FileType::kMdYaml) {
    open = "---\n";
    close = "---\n\n";
  } else if (file_type == FileType::kMdToml) {
    open = "+++\n";
    close = "+++\n\n";
  } else if (file_type == FileType::kTxt) {
    close = "---------------------------\n\n";
  } else {
    return "";
  }
  std::string out(open);
  // No key stands for the date line. The values passed below are temporaries that live only until
  // the call ends, so value must be copied into out here and not kept.
  auto line = [&](std::optional<Key> key, std::string_view value) {
    out += KeyPrefix(key, file_type);
    out += value;
    out += '\n';
  };
  line(Key::kTitle, FormatScalar(fm.title, file_type));
  line(std::nullopt, FormatDate(fm.identifier, now, file_type));
  line(Key::kTags, FormatTagsValue(fm.tags, file_type));
  line(Key::kIdentifier, FormatScalar(fm.identifier, file_type));
  line(Key::kSignature, FormatScalar(fm.signature, file_type));
  out += close;
  return out;
}

// An unknown extension, a content without a block and an unreadable block all come back as a
// success, so a caller has to look at unreadable before relying on the values.
Result<Parsed> UnmarshalBlock(std::string_view content, std::string_view ext) {
  Parsed parsed;
  const std::optional<FileType> type = note::FileTypeForExtension(ext);
  if (!type) return parsed;
  // Org and plain text are their type with or without a block; for ".md"
  // the block found tells which Markdown form it is.
  if (*type != FileType::kMdYaml) parsed.file_type = *type;
  const std::optional<Block> block = FindBlock(content, *type);
  if (!block) return parsed;
  parsed.file_type = block->type;
  // Leaves before any key is read, so no value is taken from such a block; file_type is already
  // set by then.
  if (!block->unreadable.empty()) {
    parsed.unreadable = block->unreadable;
    return parsed;
  }
  // The has_ flags record that a key's line is there, which tells an empty value from a missing
  // key.
  if (const auto& l = block->keys[int(Key::kTitle)]) {
    parsed.has_title = true;
    parsed.fm.title = ReadScalar(content, *l, block->type);
  }
  if (const auto& l = block->keys[int(Key::kTags)]) {
    parsed.has_tags = true;
    for (std::string& raw : ReadTags(content, *l, block->type)) {
      // Tags are stored in normalized form, so "Work" is read as "work". One that normalizes to
      // nothing is kept as written in skipped_tags, so that the caller can still see it.
      std::string tag = NormalizeTag(raw);
      if (tag.empty()) {
        parsed.skipped_tags.push_back(std::move(raw));
      } else {
        parsed.fm.tags.push_back(std::move(tag));
      }
    }
  }
  if (block->aliases) {
    parsed.aliases = ReadAliases(content, *block->aliases, block->type);
  }
  if (const auto& l = block->keys[int(Key::kIdentifier)]) {
    parsed.has_identifier = true;
    parsed.fm.identifier = ReadScalar(content, *l, block->type);
  }
  if (const auto& l = block->keys[int(Key::kSignature)]) {
    parsed.has_signature = true;
    parsed.fm.signature = ReadScalar(content, *l, block->type);
  }
  return parsed;
}

}  // namespace tavelo::note
