// The file-name scheme: reading a note's fields out of its base name,
// building the base name from a note's metadata, and new identifiers.

#include "metadata/metadata.h"

#include <cstdint>
#include <cstring>

#include <re2/re2.h>

#include <fmt/format.h>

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

// The last element of p once trailing slashes are gone, as path::Base
// gives it, without copying.
std::string_view baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  const void* slash = ::memrchr(p.data(), '/', p.size());
  if (slash != nullptr) {
    p.remove_prefix(static_cast<const char*>(slash) - p.data() + 1);
  }
  return p;
}

// Whether name is all ASCII without a newline. For such a name the four
// name patterns reduce to plain scans, since every byte is one character
// that "." and the negated classes match unless the class names it; bytes
// of other characters, or invalid UTF-8, go to the regular expressions.
// Eight bytes are checked at a time.
bool isPlainName(std::string_view name) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  const char* p = name.data();
  size_t n = name.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    // A byte of w ^ "\n\n..." is zero where w holds a newline; with no
    // high bit set in w, (x - ones) & ~x & high finds exactly those.
    uint64_t x = w ^ (kOnes * '\n');
    if (((w | ((x - kOnes) & ~x)) & kHigh) != 0) return false;
  }
  for (; n > 0; ++p, --n) {
    if (static_cast<unsigned char>(*p) >= 0x80 || *p == '\n') return false;
  }
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The first position at or after from where s holds c twice in a row, or
// npos.
size_t findPair(std::string_view s, char c, size_t from) {
  for (;;) {
    size_t i = s.find(c, from);
    if (i == std::string_view::npos || i + 1 >= s.size()) {
      return std::string_view::npos;
    }
    if (s[i + 1] == c) return i;
    from = i + 2;
  }
}

// Fills the fields of md from the plain name s, with the results of the
// patterns ^(\d{8}T\d{6}), ==([^-]+?)--, --([^_\.]+) and __(.+?)(?:\.|$).
// Each search stays linear in the length of s.
void parsePlainName(std::string_view s, Metadata* md) {
  constexpr size_t npos = std::string_view::npos;
  const size_t n = s.size();

  if (n >= 15 && s[8] == 'T') {
    bool digits = true;
    for (size_t i = 0; i < 15 && digits; ++i) {
      if (i != 8) digits = isDigit(s[i]);
    }
    if (digits) md->Identifier.assign(s.substr(0, 15));
  }

  // A "==" at i matches when the first hyphen after it comes after at
  // least one other character and begins "--". That hyphen is shared by
  // every "==" before it, so it is only looked for again once passed.
  size_t dash = 0;
  bool dashFound = false;
  for (size_t i = findPair(s, '=', 0); i != npos; i = findPair(s, '=', i + 1)) {
    if (!dashFound || dash < i + 2) {
      dash = s.find('-', i + 2);
      dashFound = true;
      if (dash == npos) break;
    }
    if (dash > i + 2 && dash + 1 < n && s[dash + 1] == '-') {
      md->Signature.assign(s.substr(i + 2, dash - i - 2));
      break;
    }
  }

  // The leftmost "--" followed by a character other than "_" and ".";
  // the title runs to the first "_", "." or the end.
  for (size_t i = findPair(s, '-', 0); i != npos; i = findPair(s, '-', i + 1)) {
    if (i + 2 >= n) break;
    if (s[i + 2] == '_' || s[i + 2] == '.') continue;
    size_t end = i + 2;
    while (end < n && s[end] != '_' && s[end] != '.') ++end;
    md->Title.assign(s.substr(i + 2, end - i - 2));
    for (char& c : md->Title) {
      if (c == '-') c = ' ';
    }
    break;
  }

  // The leftmost "__" with at least one character after it; the tag text
  // is the shortest run that ends before a "." or at the end.
  if (size_t i = findPair(s, '_', 0); i != npos && i + 2 < n) {
    size_t end = s.find('.', i + 3);
    if (end == npos) end = n;
    std::string_view tags = s.substr(i + 2, end - i - 2);
    size_t pieces = 1;
    for (char c : tags) pieces += c == '_';
    md->Tags.reserve(pieces);
    for (;;) {
      size_t sep = tags.find('_');
      if (sep == npos) {
        md->Tags.emplace_back(tags);
        break;
      }
      md->Tags.emplace_back(tags.substr(0, sep));
      tags.remove_prefix(sep + 1);
    }
  }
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
  Metadata md;
  md.Path = std::string(p);
  std::string_view base = baseName(p);
  if (isPlainName(base)) {
    parsePlainName(base, &md);
    return md;
  }

  static const re2::RE2 idRe(R"(^(\d{8}T\d{6}))");
  static const re2::RE2 sigRe(R"(==([^-]+?)--)");
  static const re2::RE2 titleRe(R"(--([^_\.]+))");
  static const re2::RE2 tagsRe(R"(__(.+?)(?:\.|$))");

  re2::StringPiece text(base.data(), base.size());
  std::string s;
  if (re2::RE2::PartialMatch(text, idRe, &s)) md.Identifier = s;
  if (re2::RE2::PartialMatch(text, sigRe, &s)) md.Signature = s;
  if (re2::RE2::PartialMatch(text, titleRe, &s))
    md.Title = replaceAll(s, '-', " ");
  if (re2::RE2::PartialMatch(text, tagsRe, &s)) md.Tags = split(s, '_');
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

std::vector<std::string> SplitKeywords(std::string_view keywords) {
  std::vector<std::string> tags;
  if (keywords.empty()) return tags;
  size_t start = 0;
  while (true) {
    size_t comma = keywords.find(',', start);
    std::string_view piece = keywords.substr(
        start, comma == std::string_view::npos ? std::string_view::npos
                                               : comma - start);
    tags.emplace_back(unicode::TrimSpace(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return tags;
}

std::string JoinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += tags[i];
  }
  return out;
}

}  // namespace tavelo::metadata
