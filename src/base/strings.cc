/*
 * Splits in one pass from left to right: n separators give n + 1 pieces, never none.
 */
#include "base/strings.h"

namespace tavelo::strings {

std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

}  // namespace tavelo::strings
