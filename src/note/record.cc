// Reading a note file's record: block, heading and name.

#include "note/record.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

#include "base/error.h"
#include "base/log.h"
#include "base/unicode.h"
#include "note/block.h"

namespace tavelo::note {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// ext lower-cased, ASCII being the usual case.
std::string LowerExtension(std::string_view ext) {
  std::string out(ext);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return unicode::ToLower(ext);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The text after the marker of a heading line, or nothing: org takes one
// or more "*", Markdown exactly one "#"; a blank must follow.
std::optional<std::string_view> HeadingText(std::string_view line, bool org) {
  size_t i = 0;
  const char mark = org ? '*' : '#';
  while (i < line.size() && line[i] == mark) {
    ++i;
    if (!org) break;
  }
  if (i == 0 || i >= line.size() || !IsBlank(line[i])) return std::nullopt;
  std::string_view rest = unicode::TrimSpace(line.substr(i));
  if (rest.empty()) return std::nullopt;
  return rest;
}

// Whether text holds a control character (C0, DEL or C1), NUL included.
bool HasControl(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size()) {
      const unsigned char d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9f) return true;
    }
  }
  return false;
}

// Drops a title or signature holding a control character; what was
// dropped, for the line naming the file, or "".
std::string RefuseControl(Parsed* parsed) {
  FrontMatter& fm = parsed->fm;
  std::string why;
  if (HasControl(fm.title)) {
    why = "title";
    fm.title.clear();
    parsed->has_title = false;
  }
  if (HasControl(fm.signature)) {
    why += why.empty() ? "signature" : " and signature";
    fm.signature.clear();
    parsed->has_signature = false;
  }
  if (why.empty()) return "";
  return fmt::format("the block's {} holds a control character; ignoring it",
                     why);
}

// The one line about what of the block was left out, "" when nothing was.
std::string Problems(std::string_view path, const Parsed& parsed,
                     std::string_view refused) {
  std::vector<std::string> parts;
  if (!parsed.unreadable.empty()) {
    parts.push_back(
        fmt::format("block cannot be read ({}); values taken from the name",
                    parsed.unreadable));
  }
  if (!refused.empty()) parts.emplace_back(refused);
  if (!parsed.skipped_tags.empty()) {
    std::string tags;
    for (const std::string& t : parsed.skipped_tags) {
      if (!tags.empty()) tags += ", ";
      tags += Quote(t);
    }
    parts.push_back("skipping tags with no letter or digit: " + tags);
  }
  if (parts.empty()) return "";
  std::string line = std::string(path) + ": ";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) line += "; ";
    line += parts[i];
  }
  return line;
}

}  // namespace

NoteRead ReadNote(std::string_view p, std::string_view head,
                  std::string* problems) {
  NoteRead out;
  const std::string ext = LowerExtension(LastExtension(p));
  const std::optional<FileType> type = FileTypeForExtension(ext);
  if (!type) {
    out.record = ParseFilename(p);
    return out;
  }
  if (auto parsed = UnmarshalBlock(head, ext)) out.block = std::move(*parsed);
  const std::string refused = RefuseControl(&out.block);
  if (std::string line = Problems(p, out.block, refused); !line.empty()) {
    if (problems != nullptr) {
      *problems = std::move(line);
    } else {
      log::Line(line);
    }
  }
  const Parsed& parsed = out.block;
  if (!parsed.unreadable.empty()) {
    out.record = ParseFilename(p);
    return out;
  }
  const FrontMatter& fm = parsed.fm;
  // The name's title, tags and signature are read only when the block
  // leaves one of them to it.
  const bool block_title = parsed.has_title || !fm.title.empty();
  const bool block_tags = parsed.has_tags || !fm.tags.empty();
  const bool block_signature = parsed.has_signature || !fm.signature.empty();
  Metadata& md = out.record;
  md = block_title && block_tags && block_signature ? ParseFilenameIdentifier(p)
                                                    : ParseFilename(p);
  if (block_title) {
    md.title = fm.title;
  } else {
    size_t body = 0;
    if (auto block = FindBlock(head, *type)) body = block->end;
    std::string heading = HeadingTitle(head.substr(body), ext);
    if (!heading.empty()) md.title = std::move(heading);
  }
  if (block_tags) md.tags = fm.tags;
  if (block_signature) md.signature = fm.signature;
  md.aliases = parsed.aliases;
  return out;
}

std::string HeadingTitle(std::string_view content, std::string_view ext) {
  const std::string lower = LowerExtension(ext);
  const bool org = lower == ".org";
  if (!org && lower != ".md") return "";
  const char mark = org ? '*' : '#';
  for (size_t p = 0; p < content.size();) {
    const size_t nl = content.find('\n', p);
    const std::string_view line = content.substr(
        p, nl == std::string_view::npos ? std::string_view::npos : nl - p);
    if (!line.empty() && line[0] == mark) {
      if (auto text = HeadingText(line, org)) return std::string(*text);
    }
    if (nl == std::string_view::npos) break;
    p = nl + 1;
  }
  return "";
}

}  // namespace tavelo::note
