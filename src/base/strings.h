// Byte-level helpers for splitting text into pieces.
#ifndef TAVELO_BASE_STRINGS_H_
#define TAVELO_BASE_STRINGS_H_

#include <string_view>
#include <vector>

namespace tavelo::strings {

// The pieces of s between the separators, empty ones included: "a,,b"
// gives "a", "", "b", and "" gives one empty piece. The pieces view s.
std::vector<std::string_view> Split(std::string_view s, char sep);

}  // namespace tavelo::strings

#endif  // TAVELO_BASE_STRINGS_H_
