/*
 * Validates and normalizes tags by one shared character rule, so any non-empty NormalizeTag result
 * passes IsValidTag.
 */
#include "metadata/tag.h"

#include "base/unicode.h"

namespace tavelo::metadata {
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
    if (!InRule(c)) return false;
    i += len;
  }
  return true;
}

std::string NormalizeTag(std::string_view tag) {
  // Lowercasing must come first: InRule rejects upper-case letters, so they would be dropped
  // rather than converted. "My-Tag2" becomes "mytag2".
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

}  // namespace tavelo::metadata
