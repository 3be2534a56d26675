/*
 * Tests and normalizes tags through one character rule, so a non-empty result of NormalizeTag
 * passes IsValidTag.
 */
#include "note/tag.h"

#include "base/unicode.h"

namespace tavelo::note {
namespace {

bool InRule(char32_t c) {
  return unicode::IsLl(c) || unicode::IsLo(c) || unicode::IsNd(c);
}

}  // namespace

bool IsValidTag(std::string_view tag) {
  if (tag.empty()) return false;
  for (size_t i = 0; i < tag.size();) {
    size_t len = 0;
    char32_t c = unicode::Decode(tag, i, &len);
    // A capital fails too: "Work" is refused, though NormalizeTag would make it "work".
    if (!InRule(c)) return false;
    i += len;
  }
  return true;
}

std::string NormalizeTag(std::string_view tag) {
  // Tags are nearly always ASCII, where the rule is a-z and 0-9.
  bool ascii = true;
  for (char c : tag) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out;
    out.reserve(tag.size());
    for (char c : tag) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      // Dropped characters leave no gap: "C++_20" gives "c20", and "--" gives an empty string.
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
    }
    return out;
  }
  // Lower-casing must come before the filter, since InRule refuses capitals: "É" would be dropped
  // instead of becoming "é".
  std::string lower = unicode::ToLower(tag);
  std::string out;
  out.reserve(lower.size());
  for (size_t i = 0; i < lower.size();) {
    size_t len = 0;
    char32_t c = unicode::Decode(lower, i, &len);
    if (InRule(c)) unicode::Append(&out, c);
    i += len;
  }
  return out;
}

}  // namespace tavelo::note
