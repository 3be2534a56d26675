// Text shown in a test's failure message with every byte outside printable
// ASCII written as \xHH, so odd names read the same in any terminal.
#ifndef TAVELO_TESTS_SUPPORT_PRINTABLE_H_
#define TAVELO_TESTS_SUPPORT_PRINTABLE_H_

#include <string>

namespace tavelo::testfiles {

inline std::string Printable(const std::string& s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace tavelo::testfiles

#endif  // TAVELO_TESTS_SUPPORT_PRINTABLE_H_
