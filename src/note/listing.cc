// Writing and reading the index listing.

#include "note/listing.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "note/tag.h"

namespace tavelo::results {

namespace {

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

}  // namespace

std::string Marshal(const metadata::Results& rs) {
  std::string out;
  for (const auto& r : rs) {
    fmt::format_to(std::back_inserter(out), "{} | {} | {}\n", r->Identifier,
                   r->Title.empty() ? std::string_view("(untitled)")
                                    : std::string_view(r->Title),
                   metadata::JoinTags(r->Tags));
  }
  return out;
}

Result<metadata::Results> Unmarshal(std::string_view data) {
  metadata::Results out;
  std::vector<std::string_view> lines = split(unicode::TrimSpace(data), '\n');
  for (size_t i = 0; i < lines.size(); i++) {
    const size_t lineNo = i + 1;
    std::string_view line = unicode::TrimSpace(lines[i]);
    if (line.empty()) continue;

    std::vector<std::string_view> cols = split(line, '|');
    if (cols.size() != 3)
      return Fail("line {}: expected 3 columns, got {} (line: {})", lineNo,
                  cols.size(), Quote(line));

    std::string_view id = unicode::TrimSpace(cols[0]);
    std::string_view title = unicode::TrimSpace(cols[1]);
    std::string_view tagText = unicode::TrimSpace(cols[2]);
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
    out.push_back(std::move(md));
  }
  return out;
}

}  // namespace tavelo::results
