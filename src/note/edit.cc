// Editing a block's key lines in place.

#include "note/edit.h"

#include <algorithm>
#include <vector>

#include "note/block.h"
#include "note/frontmatter.h"

namespace tavelo::util {

namespace {

using frontmatter::Key;
using metadata::FileType;

// A line break in a value would end its line early and add lines to the
// block, so such a value is never written.
Result<> checkValues(const metadata::FrontMatter& v, unsigned keys) {
  auto bad = [](std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
  };
  if ((keys & kBlockTitle) && bad(v.Title)) {
    return Fail("title holds a line break");
  }
  if (keys & kBlockTags) {
    for (const std::string& tag : v.Tags) {
      if (bad(tag)) return Fail("tag holds a line break");
    }
  }
  if ((keys & kBlockIdentifier) && bad(v.Identifier)) {
    return Fail("identifier holds a line break");
  }
  if ((keys & kBlockSignature) && bad(v.Signature)) {
    return Fail("signature holds a line break");
  }
  return {};
}

// A value written alone, as a key line whose value is all of text.
frontmatter::KeyLine wholeLine(std::string_view text) {
  frontmatter::KeyLine line;
  line.end = text.size();
  return line;
}

// Whether the tags line would read the lines below it as its items if
// its value were empty ("- item" lines under a YAML key without a value).
bool emptyTagsTakeLinesBelow(std::string_view content,
                             const frontmatter::KeyLine& line, FileType type) {
  std::string probe(content.substr(0, line.value));
  probe += content.substr(line.end);
  const std::optional<frontmatter::Block> block =
      frontmatter::FindBlock(probe, type);
  return block && block->keys[int(Key::kTags)] &&
         !block->keys[int(Key::kTags)]->item_prefix.empty();
}

// One replacement of the content's bytes [from, to).
struct Splice {
  size_t from;
  size_t to;
  std::string text;
};

}  // namespace

Result<std::optional<std::string>> EditBlock(
    std::string_view content, metadata::FileType fileType,
    const metadata::FrontMatter& values, unsigned keys) {
  return EditBlock(content, fileType, values, keys, std::time(nullptr));
}

Result<std::optional<std::string>> EditBlock(
    std::string_view content, metadata::FileType fileType,
    const metadata::FrontMatter& values, unsigned keys, std::time_t now) {
  if (fileType == FileType::kNone) {
    return Fail("unsupported file type: {}", metadata::FileTypeName(fileType));
  }
  if (auto ok = checkValues(values, keys); !ok) return Fail(ok.error());
  const std::optional<frontmatter::Block> block =
      frontmatter::FindBlock(content, fileType);
  if (!block) {
    std::string out = frontmatter::Marshal(values, fileType, now);
    out += content;
    return std::optional<std::string>(std::move(out));
  }
  const FileType type = block->type;
  std::vector<Splice> splices;
  std::string added;
  static constexpr struct {
    BlockKey bit;
    Key key;
  } kKeys[] = {{kBlockTitle, Key::kTitle},
               {kBlockTags, Key::kTags},
               {kBlockIdentifier, Key::kIdentifier},
               {kBlockSignature, Key::kSignature}};
  for (const auto& [bit, key] : kKeys) {
    if (!(keys & bit)) continue;
    const std::string* scalar = key == Key::kTitle        ? &values.Title
                                : key == Key::kIdentifier ? &values.Identifier
                                : key == Key::kSignature  ? &values.Signature
                                                          : nullptr;
    const std::optional<frontmatter::KeyLine>& line = block->keys[int(key)];
    if (!line) {
      // A missing key reads as empty, so an empty value adds nothing.
      const std::string written =
          scalar ? frontmatter::FormatScalar(*scalar, type)
                 : frontmatter::FormatTagsValue(values.Tags, type);
      if (scalar ? frontmatter::ReadScalar(written, wholeLine(written), type)
                       .empty()
                 : frontmatter::ReadTags(written, wholeLine(written), type)
                       .empty()) {
        continue;
      }
      added += frontmatter::KeyPrefix(key, type);
      added += written;
      added += block->eol;
      continue;
    }
    // A value differs when the line would read back otherwise than it
    // reads now; a value that the form cannot hold exactly (blanks at the
    // ends of a bare value, an empty tag) does not count as a change.
    std::string text;
    if (scalar) {
      text = frontmatter::FormatScalar(*scalar, type);
      if (frontmatter::ReadScalar(content, *line, type) ==
          frontmatter::ReadScalar(text, wholeLine(text), type)) {
        continue;
      }
    } else {
      const std::string written =
          frontmatter::FormatTagsValue(values.Tags, type);
      if (frontmatter::ReadTags(content, *line, type) ==
          frontmatter::ReadTags(written, wholeLine(written), type)) {
        continue;
      }
      if (!line->item_prefix.empty() && !values.Tags.empty()) {
        // A list written as "- item" lines stays one.
        for (const std::string& tag : values.Tags) {
          if (tag.empty()) continue;  // never written, as in a flow list
          std::string item = frontmatter::FormatTagsValue({tag}, type);
          text += block->eol;
          text += line->item_prefix;
          text += item.substr(1, item.size() - 2);  // without "[" and "]"
        }
      } else {
        text = written;
        // No tags are then an empty flow list, which keeps the lines
        // below out of the value.
        if (text.empty() && type == FileType::kMdYaml &&
            emptyTagsTakeLinesBelow(content, *line, type)) {
          text = "[]";
        }
      }
    }
    // The value keeps the key, separator and blanks as found; a value
    // right after a colon gets one blank, which YAML needs there.
    if (!text.empty() && text[0] != '\r' && text[0] != '\n' &&
        line->value > line->begin && content[line->value - 1] == ':') {
      text = " " + text;
    }
    splices.push_back({line->value, line->end, std::move(text)});
  }
  if (!added.empty()) {
    if (block->insert_needs_eol) added = block->eol + added;
    splices.push_back({block->insert, block->insert, std::move(added)});
  }
  if (splices.empty()) return std::nullopt;
  std::stable_sort(
      splices.begin(), splices.end(),
      [](const Splice& a, const Splice& b) { return a.from < b.from; });
  std::string out;
  out.reserve(content.size() + 64);
  size_t pos = 0;
  for (const Splice& s : splices) {
    out += content.substr(pos, s.from - pos);
    out += s.text;
    pos = s.to;
  }
  out += content.substr(pos);
  if (out == content) return std::nullopt;
  return std::optional<std::string>(std::move(out));
}

}  // namespace tavelo::util
