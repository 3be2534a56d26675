// Writing and reading the index listing.

#include "note/listing.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"
#include "note/tag.h"

namespace tavelo::note {

namespace {

constexpr std::string_view kUntitled = "(untitled)";

// Empty pieces are kept, so n separators give n + 1 pieces and an empty s gives one; ReadListing's
// line numbers rest on this. The pieces point into s, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + 1;
  }
}

// title with its C0 controls and DEL as spaces.
void AppendTitle(std::string& out, std::string_view title) {
  // Only the bytes just added are changed, each for one space, so the length stays what
  // MarshalListing counted. Bytes of multi-byte UTF-8 characters are 0x80 or above and never
  // match.
  const size_t at = out.size();
  out.append(title);
  for (size_t i = at; i < out.size(); ++i) {
    unsigned char u = static_cast<unsigned char>(out[i]);
    if (u < 0x20 || u == 0x7f) out[i] = ' ';
  }
}

// One trimmed, non-blank line: its record, or why it cannot be read.
Result<std::shared_ptr<note::Metadata>> ReadLine(std::string_view line,
                                                 size_t line_no) {
  size_t first = line.find('|');
  size_t last = line.rfind('|');
  // Equal positions mean a single bar, thus two columns; no bar at all means one.
  if (first == std::string_view::npos || first == last) {
    return Fail("line {}: expected 3 columns, got {} (line: {})", line_no,
                first == std::string_view::npos ? 1 : 2, Quote(line));
  }
  std::string_view id = unicode::TrimSpace(line.substr(0, first));
  // For "ID | a | b | x,y" the outer bars are the first and the third, which leaves "a | b" as the
  // title.
  std::string_view title =
      unicode::TrimSpace(line.substr(first + 1, last - first - 1));
  std::string_view tag_text = unicode::TrimSpace(line.substr(last + 1));
  if (id.empty()) return Fail("line {}: identifier cannot be empty", line_no);

  auto md = std::make_shared<note::Metadata>();
  md->identifier = std::string(id);
  md->title = std::string(title);
  // Split would give one empty piece for an empty column, so a note without tags must not reach
  // the loop.
  if (!tag_text.empty()) {
    for (std::string_view t : Split(tag_text, ',')) {
      // Pieces are tested untrimmed, and one refused tag fails the whole line, not just that tag.
      if (!note::IsValidTag(t)) {
        return Fail(
            "line {}: tags must be comma-delimited lowercase unicode words "
            "(no spaces): got '{}'",
            line_no, tag_text);
      }
      md->tags.emplace_back(t);
    }
  }
  return md;
}

}  // namespace

std::string MarshalListing(const note::Results& rs) {
  // The exact size first, so the text is written into one allocation.
  size_t size = 0;
  for (const auto& r : rs) {
    // The 7 is two " | " separators and the line feed. Each tag counts one comma, one more than is
    // written, so the sum is never too small.
    size += r->identifier.size() + 7 +
            (r->title.empty() ? kUntitled.size() : r->title.size());
    for (const std::string& t : r->tags) size += t.size() + 1;
  }
  std::string out;
  out.reserve(size);
  for (const auto& r : rs) AppendLine(out, *r);
  return out;
}

// Only the title is cleaned. ReadLine cuts at the outer bars and splits tags at commas, so the
// identifier and tags must hold no bar, and a tag no comma, to read back.
void AppendLine(std::string& out, const note::Metadata& r) {
  out += r.identifier;
  out += " | ";
  if (r.title.empty()) {
    out += kUntitled;
  } else {
    AppendTitle(out, r.title);
  }
  out += " | ";
  for (size_t i = 0; i < r.tags.size(); ++i) {
    if (i > 0) out += ',';
    out += r.tags[i];
  }
  out += '\n';
}

Listing ReadListing(std::string_view data) {
  Listing out;
  std::vector<std::string_view> lines = Split(unicode::TrimSpace(data), '\n');
  for (size_t i = 0; i < lines.size(); i++) {
    const size_t line_no = i + 1;
    std::string_view line = unicode::TrimSpace(lines[i]);
    // A blank line between records is neither a record nor a skipped line, yet it keeps its
    // number.
    if (line.empty()) continue;
    auto md = ReadLine(line, line_no);
    if (md) {
      out.records.push_back(std::move(*md));
      continue;
    }
    // The text before the first bar names the note even when the line is refused; it is empty
    // without a bar, and UnmarshalListing then logs the reason alone.
    size_t bar = line.find('|');
    out.skipped.push_back(
        SkippedLine{line_no,
                    bar == std::string_view::npos
                        ? std::string()
                        : std::string(unicode::TrimSpace(line.substr(0, bar))),
                    md.error().message()});
  }
  return out;
}

Result<note::Results> UnmarshalListing(std::string_view data) {
  Listing listing = ReadListing(data);
  for (const SkippedLine& s : listing.skipped) {
    if (s.identifier.empty()) {
      log::Printf("listing: skipped {}", s.reason);
    } else {
      log::Printf("listing: skipped the line of {}: {}", s.identifier,
                  s.reason);
    }
  }
  // A member of a local is not moved implicitly on return, so without the move the records would
  // be copied.
  return std::move(listing.records);
}

}  // namespace tavelo::note
