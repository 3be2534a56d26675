// The file-name scheme: reading a note's fields out of its base name,
// building the base name from a note's metadata, and new identifiers.

#include "metadata/metadata.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "base/path.h"
#include "base/unicode.h"

namespace tavelo::metadata {

namespace {

// Splits at every sep; empty pieces stay.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, i - start));
    start = i + 1;
  }
}

std::string replaceAll(std::string_view s, char from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == from)
      out.append(to);
    else
      out.push_back(c);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

re2::RE2::Options latin1() {
  re2::RE2::Options o;
  o.set_encoding(re2::RE2::Options::EncodingLatin1);
  return o;
}

std::string formatSignature(std::string_view sig) {
  if (sig.empty()) return "";
  return "==" + slugifySignature(sig);
}

std::string formatKeywords(const std::vector<std::string>& tags) {
  if (tags.empty()) return "";
  return "__" + join(tags, "_");
}

}  // namespace

std::optional<std::string> fileExtensions(std::string_view fileType) {
  if (fileType == "org") return ".org";
  if (fileType == "md-yaml" || fileType == "md-toml") return ".md";
  if (fileType == "txt") return ".txt";
  return std::nullopt;
}

Metadata ParseFilename(std::string_view p) {
  static const re2::RE2 idRe(R"(^(\d{8}T\d{6}))");
  static const re2::RE2 sigRe(R"(==([^-]+?)--)");
  static const re2::RE2 titleRe(R"(--([^_\.]+))");
  static const re2::RE2 tagsRe(R"(__(.+?)(?:\.|$))");

  Metadata md;
  md.Path = std::string(p);
  const std::string base = path::Base(p);

  std::string s;
  if (re2::RE2::PartialMatch(base, idRe, &s)) md.Identifier = s;
  if (re2::RE2::PartialMatch(base, sigRe, &s)) md.Signature = s;
  if (re2::RE2::PartialMatch(base, titleRe, &s))
    md.Title = replaceAll(s, '-', " ");
  if (re2::RE2::PartialMatch(base, tagsRe, &s)) md.Tags = split(s, '_');
  return md;
}

std::string BuildFilename(const FrontMatter& fm, std::string_view ext) {
  return fmt::format("{}{}--{}{}{}", fm.Identifier,
                     formatSignature(fm.Signature), slugifyTitle(fm.Title),
                     formatKeywords(fm.Tags), ext);
}

std::string slugifyTitle(std::string_view title) {
  // Byte-wise (Latin-1) matching so that every byte outside the kept ASCII
  // set goes, including bytes that are not valid UTF-8; for valid UTF-8 it
  // deletes exactly the same characters as character-wise matching.
  static const re2::RE2 dropRe("[^a-z0-9-]", latin1());
  std::string s = unicode::ToLower(title);
  s = replaceAll(s, ' ', "-");
  s = replaceAll(s, '_', "-");
  re2::RE2::GlobalReplace(&s, dropRe, "");
  return s;
}

std::string slugifySignature(std::string_view sig) {
  static const re2::RE2 dropRe(R"re([{}!@#$%^&*()+'"?,.\\|;:~\x60''""/-])re");
  static const re2::RE2 runRe("={3,}");
  std::string s = unicode::ToLower(sig);
  s = replaceAll(s, ' ', "==");
  s = replaceAll(s, '_', "==");
  re2::RE2::GlobalReplace(&s, dropRe, "");
  re2::RE2::GlobalReplace(&s, runRe, "==");
  size_t b = s.find_first_not_of('=');
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of('=');
  return s.substr(b, e - b + 1);
}

std::string GenerateIdentifier() { return GenerateIdentifier(std::time(nullptr)); }

std::string GenerateIdentifier(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%S", &tm);
  return std::string(buf, n);
}

}  // namespace tavelo::metadata
