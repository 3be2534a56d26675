// Editing a block's key lines in place.

#include "note/edit.h"

#include <algorithm>
#include <vector>

#include "note/block.h"
#include "note/frontmatter.h"
#include "note/tag.h"

namespace tavelo::note {

namespace {

using note::FileType;
using note::Key;

// A line break in a value would end its line early and add lines to the
// block, so such a value is never written.
Result<> CheckValues(const note::FrontMatter& v, unsigned keys) {
  auto bad = [](std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos;
  };
  if ((keys & kBlockTitle) && bad(v.title)) {
    return Fail("title holds a line break");
  }
  if (keys & kBlockTags) {
    for (const std::string& tag : v.tags) {
      if (bad(tag)) return Fail("tag holds a line break");
    }
  }
  if ((keys & kBlockIdentifier) && bad(v.identifier)) {
    return Fail("identifier holds a line break");
  }
  if ((keys & kBlockSignature) && bad(v.signature)) {
    return Fail("signature holds a line break");
  }
  return {};
}

// A value written alone, as a key line whose value is all of text.
note::KeyLine WholeLine(std::string_view text) {
  note::KeyLine line;
  line.end = text.size();
  return line;
}

// Whether the tags line would read the lines below it as its items if
// its value were empty ("- item" lines under a YAML key without a value).
bool EmptyTagsTakeLinesBelow(std::string_view content,
                             const note::KeyLine& line, FileType type) {
  std::string probe(content.substr(0, line.value));
  probe += content.substr(line.end);
  const std::optional<note::Block> block = note::FindBlock(probe, type);
  return block && block->keys[int(Key::kTags)] &&
         !block->keys[int(Key::kTags)]->item_prefix.empty();
}

// Tags as every reader takes them: by the tag rule, without those it
// leaves nothing of. "Work" in a block is the tag "work" already.
std::vector<std::string> TagsAsRead(const std::vector<std::string>& raw) {
  std::vector<std::string> tags;
  for (const std::string& t : raw) {
    std::string tag = note::NormalizeTag(t);
    if (!tag.empty()) tags.push_back(std::move(tag));
  }
  return tags;
}

// One replacement of the content's bytes [from, to).
struct Splice {
  size_t from;
  size_t to;
  std::string text;
};

}  // namespace

Result<std::optional<std::string>> EditBlock(std::string_view content,
                                             note::FileType file_type,
                                             const note::FrontMatter& values,
                                             unsigned keys) {
  return EditBlock(content, file_type, values, keys, std::time(nullptr));
}

Result<std::optional<std::string>> EditBlock(std::string_view content,
                                             note::FileType file_type,
                                             const note::FrontMatter& values,
                                             unsigned keys, std::time_t now) {
  if (file_type == FileType::kNone) {
    return Fail("unsupported file type: {}", note::FileTypeName(file_type));
  }
  if (auto ok = CheckValues(values, keys); !ok) return Fail(ok.error());
  const std::optional<note::Block> block = note::FindBlock(content, file_type);
  if (!block) {
    std::string out = note::MarshalBlock(values, file_type, now);
    out += content;
    return std::optional<std::string>(std::move(out));
  }
  if (!block->unreadable.empty()) {
    return Fail("block cannot be read ({}); not editing it", block->unreadable);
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
    const std::string* scalar = key == Key::kTitle        ? &values.title
                                : key == Key::kIdentifier ? &values.identifier
                                : key == Key::kSignature  ? &values.signature
                                                          : nullptr;
    const std::optional<note::KeyLine>& line = block->keys[int(key)];
    if (!line) {
      // A missing key reads as empty, so an empty value adds nothing.
      const std::string written =
          scalar ? note::FormatScalar(*scalar, type)
                 : note::FormatTagsValue(values.tags, type);
      if (scalar ? note::ReadScalar(written, WholeLine(written), type).empty()
                 : TagsAsRead(note::ReadTags(written, WholeLine(written), type))
                       .empty()) {
        continue;
      }
      added += note::KeyPrefix(key, type);
      added += written;
      added += block->eol;
      continue;
    }
    // A value differs when the line would read back otherwise than it
    // reads now; a value that the form cannot hold exactly (blanks at the
    // ends of a bare value, an empty tag) does not count as a change.
    std::string text;
    if (scalar) {
      text = note::FormatScalar(*scalar, type);
      if (note::ReadScalar(content, *line, type) ==
          note::ReadScalar(text, WholeLine(text), type)) {
        continue;
      }
    } else {
      const std::string written = note::FormatTagsValue(values.tags, type);
      if (TagsAsRead(note::ReadTags(content, *line, type)) ==
          TagsAsRead(note::ReadTags(written, WholeLine(written), type))) {
        continue;
      }
      if (!line->item_prefix.empty() && !values.tags.empty()) {
        // A list written as "- item" lines stays one.
        for (const std::string& tag : values.tags) {
          if (tag.empty()) continue;  // never written, as in a flow list
          std::string item = note::FormatTagsValue({tag}, type);
          text += block->eol;
          text += line->item_prefix;
          text += item.substr(1, item.size() - 2);  // without "[" and "]"
        }
      } else {
        text = written;
        // No tags are then an empty flow list, which keeps the lines
        // below out of the value.
        if (text.empty() && type == FileType::kMdYaml &&
            EmptyTagsTakeLinesBelow(content, *line, type)) {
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

}  // namespace tavelo::note
