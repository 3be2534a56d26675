// Writing and reading the index listing.

#include "note/listing.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/unicode.h"
#include "note/tag.h"

namespace tavelo::results {

namespace {

constexpr std::string_view kUntitled = "(untitled)";

std::vector<std::string_view> split(std::string_view s, char sep) {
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
  const size_t at = out.size();
  out.append(title);
  for (size_t i = at; i < out.size(); ++i) {
    unsigned char u = static_cast<unsigned char>(out[i]);
    if (u < 0x20 || u == 0x7f) out[i] = ' ';
  }
}

// One trimmed, non-blank line: its record, or why it cannot be read.
Result<std::shared_ptr<metadata::Metadata>> ReadLine(std::string_view line,
                                                     size_t lineNo) {
  size_t first = line.find('|');
  size_t last = line.rfind('|');
  if (first == std::string_view::npos || first == last) {
    return Fail("line {}: expected 3 columns, got {} (line: {})", lineNo,
                first == std::string_view::npos ? 1 : 2, Quote(line));
  }
  std::string_view id = unicode::TrimSpace(line.substr(0, first));
  std::string_view title =
      unicode::TrimSpace(line.substr(first + 1, last - first - 1));
  std::string_view tagText = unicode::TrimSpace(line.substr(last + 1));
  if (id.empty()) return Fail("line {}: identifier cannot be empty", lineNo);

  auto md = std::make_shared<metadata::Metadata>();
  md->Identifier = std::string(id);
  md->Title = std::string(title);
  if (!tagText.empty()) {
    for (std::string_view t : split(tagText, ',')) {
      if (!metadata::IsValidTag(t)) {
        return Fail(
            "line {}: tags must be comma-delimited lowercase unicode words "
            "(no spaces): got '{}'",
            lineNo, tagText);
      }
      md->Tags.emplace_back(t);
    }
  }
  return md;
}

}  // namespace

std::string Marshal(const metadata::Results& rs) {
  // The exact size first, so the text is written into one allocation.
  size_t size = 0;
  for (const auto& r : rs) {
    size += r->Identifier.size() + 7 +
            (r->Title.empty() ? kUntitled.size() : r->Title.size());
    for (const std::string& t : r->Tags) size += t.size() + 1;
  }
  std::string out;
  out.reserve(size);
  for (const auto& r : rs) AppendLine(out, *r);
  return out;
}

void AppendLine(std::string& out, const metadata::Metadata& r) {
  out += r.Identifier;
  out += " | ";
  if (r.Title.empty()) {
    out += kUntitled;
  } else {
    AppendTitle(out, r.Title);
  }
  out += " | ";
  for (size_t i = 0; i < r.Tags.size(); ++i) {
    if (i > 0) out += ',';
    out += r.Tags[i];
  }
  out += '\n';
}

Listing ReadListing(std::string_view data) {
  Listing out;
  std::vector<std::string_view> lines = split(unicode::TrimSpace(data), '\n');
  for (size_t i = 0; i < lines.size(); i++) {
    const size_t lineNo = i + 1;
    std::string_view line = unicode::TrimSpace(lines[i]);
    if (line.empty()) continue;
    auto md = ReadLine(line, lineNo);
    if (md) {
      out.records.push_back(std::move(*md));
      continue;
    }
    size_t bar = line.find('|');
    out.skipped.push_back(
        SkippedLine{lineNo,
                    bar == std::string_view::npos
                        ? std::string()
                        : std::string(unicode::TrimSpace(line.substr(0, bar))),
                    md.error().message()});
  }
  return out;
}

Result<metadata::Results> Unmarshal(std::string_view data) {
  Listing listing = ReadListing(data);
  for (const SkippedLine& s : listing.skipped) {
    if (s.identifier.empty()) {
      log::Printf("listing: skipped {}", s.reason);
    } else {
      log::Printf("listing: skipped the line of {}: {}", s.identifier,
                  s.reason);
    }
  }
  return std::move(listing.records);
}

}  // namespace tavelo::results
