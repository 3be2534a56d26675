// Replacing the front matter block of a note's content.

#include "util/apply.h"

#include <re2/re2.h>

#include <vector>

#include "encoding/frontmatter/frontmatter.h"

namespace tavelo::util {

namespace {

// The block patterns are ASCII; matching byte by byte finds the same blocks
// in UTF-8 text and still finds them when the text holds invalid bytes.
re2::RE2::Options bytes() {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  return options;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find('\n', start);
    if (pos == std::string_view::npos) {
      lines.push_back(text.substr(start));
      return lines;
    }
    lines.push_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

bool isKeywordLine(std::string_view line) { return line.starts_with("#+"); }

// Whether an Org keyword line is one of the lines the block writes.
bool isBlockLine(std::string_view line) {
  for (std::string_view key : {"#+title:", "#+date:", "#+filetags:",
                               "#+identifier:", "#+signature:"}) {
    if (line.starts_with(key)) return true;
  }
  return false;
}

// Org: the leading run of "#+" lines is the block; the empty lines after it
// go with it, so the new block's own empty line is the only one left. The
// run's other keyword lines ("#+startup:", "#+author:", ...) are the
// user's: they stay, right after the new block's lines.
std::string applyOrg(std::string_view content, const std::string& block) {
  const std::vector<std::string_view> lines = splitLines(content);
  if (!lines[0].empty() && !isKeywordLine(lines[0])) {
    return block + std::string(content);
  }
  size_t end = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty() || !isKeywordLine(lines[i])) {
      end = i;
      break;
    }
  }
  size_t pos = end;
  while (pos < lines.size() && lines[pos].empty()) ++pos;
  if (pos == 0) return block + std::string(content);
  std::string out = block;
  std::string kept;
  for (size_t i = 0; i < end; ++i) {
    if (isKeywordLine(lines[i]) && !isBlockLine(lines[i])) {
      kept += lines[i];
      kept += '\n';
    }
  }
  if (!kept.empty()) {
    out.pop_back();  // the block's empty line goes after the kept lines
    out += kept;
    out += '\n';
  }
  for (size_t i = pos; i < lines.size(); ++i) {
    if (i > pos) out += '\n';
    out += lines[i];
  }
  return out;
}

// Whether every line of fields looks like "key: value": a key of ASCII
// letters, digits, "_" or "-" beginning with a letter, then a colon.
bool allFieldLines(std::string_view fields) {
  for (std::string_view line : splitLines(fields)) {
    if (line.empty() || !((line[0] >= 'a' && line[0] <= 'z') ||
                          (line[0] >= 'A' && line[0] <= 'Z'))) {
      return false;
    }
    size_t i = 1;
    while (i < line.size() && ((line[i] >= 'a' && line[i] <= 'z') ||
                               (line[i] >= 'A' && line[i] <= 'Z') ||
                               (line[i] >= '0' && line[i] <= '9') ||
                               line[i] == '_' || line[i] == '-')) {
      ++i;
    }
    if (i >= line.size() || line[i] != ':') return false;
  }
  return true;
}

// The length of the old block (with the empty lines after it) at the very
// start of content, or 0 when the content does not start with one.
size_t oldBlockLength(std::string_view content, std::string_view fileType) {
  static const re2::RE2 txt(R"((?s)^(title:.*?)\n-+\n\n*)", bytes());
  static const re2::RE2 toml(R"((?s)^\+\+\+\n.*?\n\+\+\+\n\n*)", bytes());
  static const re2::RE2 yaml(R"((?s)^---\n.*?\n---\n\n*)", bytes());
  const re2::RE2& re = fileType == "txt"       ? txt
                       : fileType == "md-toml" ? toml
                                               : yaml;
  re2::StringPiece match[2];
  if (!re.Match(content, 0, content.size(), re2::RE2::ANCHOR_START, match,
                re.NumberOfCapturingGroups() + 1)) {
    return 0;
  }
  // A plain-text note that starts with "title:" but has no hyphen line
  // under its fields would match up to some later line of hyphens in the
  // body. Such a match is only taken for a block when everything above
  // the hyphen line is field lines; otherwise the body text in between
  // would be thrown away, so the content counts as having no block.
  const std::string_view fields(match[1].data(), match[1].size());
  if (fileType == "txt" && !allFieldLines(fields)) return 0;
  return match[0].size();
}

}  // namespace

Result<std::string> Apply(std::string_view content,
                          const metadata::FrontMatter& fm,
                          std::string_view fileType) {
  return Apply(content, fm, fileType, std::time(nullptr));
}

Result<std::string> Apply(std::string_view content,
                          const metadata::FrontMatter& fm,
                          std::string_view fileType, std::time_t now) {
  if (fileType != "org" && fileType != "txt" && fileType != "md-toml" &&
      fileType != "md-yaml") {
    return Fail("unsupported file type: {}", fileType);
  }
  const std::string block = frontmatter::Marshal(fm, fileType, now);
  if (fileType == "org") return applyOrg(content, block);
  // The new block is copied in as it is, so "$1" or "\1" in a value stays
  // literal text.
  const size_t old = oldBlockLength(content, fileType);
  return block + std::string(content.substr(old));
}

}  // namespace tavelo::util
