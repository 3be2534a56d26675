// The file-name scheme: reading a note's fields out of its base name,
// building the base name from a note's metadata, and new identifiers.

#include "note/metadata.h"

#include <fmt/format.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <cstring>
#include <initializer_list>
#include <mutex>

#include "base/strings.h"
#include "base/unicode.h"
#include "note/tag.h"

namespace tavelo::note {

namespace {

// The last element of p once trailing slashes are gone, as path::Base
// gives it, without copying.
std::string_view BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  const void* slash = ::memrchr(p.data(), '/', p.size());
  if (slash != nullptr) {
    p.remove_prefix(static_cast<const char*>(slash) - p.data() + 1);
  }
  return p;
}

// The text after the last slash of p, trailing slashes not removed.
std::string_view LastElement(std::string_view p) {
  const void* slash = ::memrchr(p.data(), '/', p.size());
  if (slash != nullptr) {
    p.remove_prefix(static_cast<const char*>(slash) - p.data() + 1);
  }
  return p;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool IsAscii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Whether ext (dot included) is, in any case, one of words.
bool ExtensionIn(std::string_view ext,
                 std::initializer_list<std::string_view> words) {
  if (ext.empty()) return false;
  ext.remove_prefix(1);
  for (std::string_view w : words) {
    if (w.size() != ext.size()) continue;
    bool same = true;
    for (size_t i = 0; i < w.size() && same; ++i) {
      same = AsciiLower(ext[i]) == w[i];
    }
    if (same) return true;
  }
  return false;
}

bool IsWrapper(std::string_view ext) {
  return ExtensionIn(ext, {"gpg", "age", "asc", "gz", "bz2", "xz", "zst"});
}

bool IsNoteType(std::string_view ext) {
  return FileTypeForExtension(ext).has_value();
}

// The extension that ends name: a dot and a run of ASCII letters and
// digits holding at least one letter; "" when there is none.
std::string_view ExtensionAtEnd(std::string_view name) {
  bool letter = false;
  for (size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '.') {
      if (!letter) return "";
      return name.substr(i - 1);
    }
    if (IsAsciiLetter(c)) {
      letter = true;
    } else if (!IsDigit(c)) {
      return "";
    }
  }
  return "";
}

// The full extension of the single element name.
std::string_view ElementExtension(std::string_view name) {
  std::string_view last = ExtensionAtEnd(name);
  if (!IsWrapper(last)) return last;
  std::string_view rest = name.substr(0, name.size() - last.size());
  std::string_view before = ExtensionAtEnd(rest);
  if (!IsNoteType(before)) return last;
  return name.substr(name.size() - last.size() - before.size());
}

// The valid UTF-8 of s, each character passed to put(out, bytes) and
// every invalid byte dropped.
template <typename Put>
void ForEachChar(std::string_view s, Put put) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      put(s.substr(i, 1));
      ++i;
      continue;
    }
    size_t len = 0;
    char32_t cp = unicode::Decode(s, i, &len);
    // Decode reads an invalid byte as U+FFFD of length 1; a real U+FFFD
    // takes three bytes.
    if (!(cp == 0xFFFD && len == 1)) put(s.substr(i, len));
    i += len;
  }
}

bool IsControl(std::string_view ch) {
  if (ch.size() == 1) {
    unsigned char c = static_cast<unsigned char>(ch[0]);
    return c < 0x20 || c == 0x7f;
  }
  // U+0080 to U+009F.
  return ch.size() == 2 && static_cast<unsigned char>(ch[0]) == 0xc2 &&
         static_cast<unsigned char>(ch[1]) < 0xa0;
}

// The title as a name part holds it: "-" and "_" and control characters
// read as spaces, invalid bytes dropped.
std::string ReadTitle(std::string_view text) {
  // ASCII, the usual case, a byte at a time; the rest character by
  // character.
  std::string out(text.size(), '\0');
  size_t i = 0;
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) break;
    out[i] = c == '-' || c == '_' || c < 0x20 || c == 0x7f ? ' ' : char(c);
  }
  out.resize(i);
  if (i == text.size()) return out;
  ForEachChar(text.substr(i), [&](std::string_view ch) {
    if (ch == "-" || ch == "_" || IsControl(ch)) {
      out.push_back(' ');
    } else {
      out.append(ch);
    }
  });
  return out;
}

std::string ReadSignature(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  for (; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) break;
    if (c >= 0x20 && c != 0x7f) out.push_back(char(c));
  }
  if (i == text.size()) return out;
  ForEachChar(text.substr(i), [&](std::string_view ch) {
    if (!IsControl(ch)) out.append(ch);
  });
  return out;
}

// The tags of a tags part: the pieces between "_", as the tag rule allows
// them, without those that leave nothing.
std::vector<std::string> ReadTags(std::string_view text) {
  std::vector<std::string> tags;
  for (;;) {
    size_t sep = text.find('_');
    std::string tag = NormalizeTag(text.substr(0, sep));
    if (!tag.empty()) tags.push_back(std::move(tag));
    if (sep == std::string_view::npos) break;
    text.remove_prefix(sep + 1);
  }
  return tags;
}

// Whether a signature part may hold the character c: none that the
// signature slug deletes or turns into "==" (so no "-", "_", "." or
// blank). Control characters and bytes that are not UTF-8 are dropped
// when the signature is read.
bool InSignature(char c) {
  static constexpr std::string_view kNot = "{}!@#$%^&*()+'\"?,.\\|;:~`/-_ ";
  return kNot.find(c) == std::string_view::npos;
}

// The length of the extensions that end text: "." and ASCII letters and
// digits holding a letter, once or more ("b.md" gives 3, "v1.2" 0).
size_t TrailingExtensions(std::string_view text) {
  size_t n = 0;
  for (;;) {
    const std::string_view ext =
        ExtensionAtEnd(text.substr(0, text.size() - n));
    if (ext.empty() || ext.size() == text.size() - n) return n;
    n += ext.size();
  }
}

// Fills the signature, title and tags of md from stem, the base name
// without its identifier and its full extension. One pass, linear in the
// length of stem.
void ReadParts(std::string_view stem, Metadata* md) {
  // The signature: "==" right after the identifier, then characters a
  // signature may hold, up to "--".
  size_t from = 0;
  if (stem.starts_with("==")) {
    size_t i = 2;
    while (i < stem.size() && InSignature(stem[i])) ++i;
    if (stem.substr(i).starts_with("--")) {
      md->signature = ReadSignature(stem.substr(2, i - 2));
      from = i;
    }
  }
  // Then "--" the title and "__" the tags, in either order, each opened
  // once; a marker of a kind already seen is text of the part at hand.
  enum Kind { kNone = -1, kTitle = 0, kTags = 1 };
  std::string_view text[2];
  bool seen[2] = {false, false};
  Kind open = kNone;
  size_t start = 0;
  auto close = [&](size_t end) {
    if (open != kNone) text[open] = stem.substr(start, end - start);
  };
  for (size_t i = from; i + 1 < stem.size(); ++i) {
    const Kind k = stem[i] == '-' ? kTitle : stem[i] == '_' ? kTags : kNone;
    if (k == kNone || stem[i + 1] != stem[i] || seen[k]) continue;
    close(i);
    open = k;
    seen[k] = true;
    start = i + 2;
    ++i;
  }
  // Extensions left before the full one ("b.md" of "a_b.md.txt") are no
  // part of the last part.
  close(stem.size() -
        (open == kNone ? 0 : TrailingExtensions(stem.substr(start))));
  if (seen[kTitle]) md->title = ReadTitle(text[kTitle]);
  if (seen[kTags]) md->tags = ReadTags(text[kTags]);
}

// Text transliterated to ASCII where ICU knows how; characters it does
// not know stay as they are. ICU transliterators are not safe for
// concurrent use, so the one instance is used under a lock. ASCII text,
// the usual case, never reaches it.
std::string ToAscii(std::string_view text) {
  if (IsAscii(text)) return std::string(text);
  static std::mutex mu;
  static icu::Transliterator* const translit = [] {
    UErrorCode status = U_ZERO_ERROR;
    icu::Transliterator* t = icu::Transliterator::createInstance(
        "Any-Latin; Latin-ASCII", UTRANS_FORWARD, status);
    if (U_FAILURE(status)) {
      delete t;
      return static_cast<icu::Transliterator*>(nullptr);
    }
    return t;
  }();
  if (translit == nullptr) return std::string(text);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  {
    std::lock_guard<std::mutex> lock(mu);
    translit->transliterate(u);
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

// "==" and the slug, or nothing when the slug is empty: a bare "==" would
// read back as no signature and build a different name.
std::string FormatSignature(std::string_view sig) {
  std::string slug = SlugifySignature(sig);
  if (slug.empty()) return "";
  return "==" + slug;
}

std::string FormatKeywords(const std::vector<std::string>& tags) {
  std::string out;
  for (const auto& t : tags) {
    std::string tag = NormalizeTag(t);
    if (tag.empty()) continue;
    out.append(out.empty() ? "__" : "_");
    out.append(tag);
  }
  return out;
}

}  // namespace

bool IsIdentifier(std::string_view text) {
  if (text.size() != 15 || text[8] != 'T') return false;
  for (size_t i = 0; i < 15; ++i) {
    if (i != 8 && !IsDigit(text[i])) return false;
  }
  return true;
}

std::string_view NameIdentifier(std::string_view path) {
  std::string_view base = BaseName(path);
  if (base.size() < 15 || !IsIdentifier(base.substr(0, 15))) return {};
  return base.substr(0, 15);
}

std::string_view LastExtension(std::string_view path) {
  return ExtensionAtEnd(LastElement(path));
}

std::string_view FullExtension(std::string_view path) {
  return ElementExtension(LastElement(path));
}

namespace {

// Path and Identifier of the record for p; the rest of its name in *stem.
Metadata ParseIdentifierPart(std::string_view p, std::string_view* stem) {
  Metadata md;
  md.path = std::string(p);
  std::string_view base = BaseName(p);
  *stem = base.substr(0, base.size() - ElementExtension(base).size());
  if (stem->size() >= 15 && IsIdentifier(stem->substr(0, 15))) {
    md.identifier.assign(stem->substr(0, 15));
    stem->remove_prefix(15);
  }
  return md;
}

}  // namespace

Metadata ParseFilename(std::string_view p) {
  std::string_view stem;
  Metadata md = ParseIdentifierPart(p, &stem);
  ReadParts(stem, &md);
  return md;
}

Metadata ParseFilenameIdentifier(std::string_view p) {
  std::string_view stem;
  return ParseIdentifierPart(p, &stem);
}

std::string BuildFilename(const FrontMatter& fm, std::string_view ext) {
  return fmt::format("{}{}--{}{}{}", fm.identifier,
                     FormatSignature(fm.signature), SlugifyTitle(fm.title),
                     FormatKeywords(fm.tags), ext);
}

std::string SlugifyTitle(std::string_view title) {
  std::string ascii = ToAscii(title);
  std::string out;
  out.reserve(ascii.size());
  for (size_t i = 0; i < ascii.size(); ++i) {
    char c = AsciiLower(ascii[i]);
    if ((c >= 'a' && c <= 'z') || IsDigit(c) || c == '-') {
      out.push_back(c);
    } else if (c == ' ' || c == '_') {
      out.push_back('-');
    } else if (c == '.' && i > 0 && i + 1 < ascii.size() &&
               IsDigit(ascii[i - 1]) && IsDigit(ascii[i + 1])) {
      out.push_back(c);
    }
  }
  // A kept dot must not begin an extension: from the right, drop each one
  // whose digits run on into a letter.
  bool letter_after = false;
  size_t keep = out.size();
  for (size_t i = out.size(); i > 0; --i) {
    char c = out[i - 1];
    if (c == '.') {
      if (!letter_after) {
        out[--keep] = c;
        continue;
      }
    } else {
      if (!IsDigit(c)) letter_after = c != '-';
      out[--keep] = c;
    }
  }
  out.erase(0, keep);
  return out;
}

std::string SlugifySignature(std::string_view sig) {
  static constexpr std::string_view kDropped = "{}!@#$%^&*()+'\"?,.\\|;:~`/-";
  std::string lower = unicode::ToLower(ToAscii(sig));
  std::string s;
  s.reserve(lower.size());
  ForEachChar(lower, [&](std::string_view ch) {
    if (ch == " " || ch == "_") {
      s.append("==");
    } else if (IsControl(ch) ||
               (ch.size() == 1 && kDropped.find(ch[0]) != kDropped.npos)) {
      return;
    } else {
      s.append(ch);
    }
  });
  // Runs of "=" shortened to "==", then "=" trimmed at both ends.
  std::string out;
  out.reserve(s.size());
  size_t run = 0;
  for (char c : s) {
    if (c == '=') {
      if (++run <= 2) out.push_back(c);
    } else {
      run = 0;
      out.push_back(c);
    }
  }
  size_t b = out.find_first_not_of('=');
  if (b == std::string::npos) return "";
  size_t e = out.find_last_not_of('=');
  return out.substr(b, e - b + 1);
}

std::string GenerateIdentifier() {
  return GenerateIdentifier(std::time(nullptr));
}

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
  for (std::string_view piece : strings::Split(keywords, ',')) {
    tags.emplace_back(unicode::TrimSpace(piece));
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

}  // namespace tavelo::note
