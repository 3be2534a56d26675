/*
 * Steps through UTF-8 text one character at a time with Decode, whose length tells the caller how
 * far to move on. ToLower, TrimSpace and Fields share one convention: U+FFFD with length 1 is an
 * invalid byte, while a U+FFFD really present in the text takes three bytes. ICU supplies the
 * decoding, the encoding and the character properties.
 */
#include "base/unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace tavelo::unicode {

char32_t Decode(std::string_view text, size_t i, size_t* len) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  // The ICU macros index with int32_t, so text must be shorter than 2 GiB, and i must lie below
  // its size.
  int32_t pos = static_cast<int32_t>(i);
  int32_t end = static_cast<int32_t>(text.size());
  UChar32 c;
  U8_NEXT(s, pos, end, c);
  // U8_NEXT may have moved pos past several bytes of a broken sequence; a length of 1 makes the
  // caller look at each of them again.
  if (c < 0) {
    *len = 1;
    return 0xFFFD;
  }
  *len = static_cast<size_t>(pos) - i;
  return static_cast<char32_t>(c);
}

void Append(std::string* out, char32_t c) {
  uint8_t buf[4];
  int32_t n = 0;
  UBool err = false;
  U8_APPEND(buf, n, 4, static_cast<UChar32>(c), err);
  if (err) {
    out->append("\xEF\xBF\xBD");
    return;
  }
  out->append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string ToLower(std::string_view text) {
  std::string out;
  // Only a first guess: a lower-case form can take more or fewer bytes than the original.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32)
                                         : static_cast<char>(b));
      ++i;
      continue;
    }
    size_t len;
    char32_t c = Decode(text, i, &len);
    if (c == 0xFFFD && len == 1) {
      out.push_back(text[i]);  // keep an invalid byte as it is
    } else {
      Append(&out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
    }
    i += len;
  }
  return out;
}

bool IsSpace(char32_t c) {
  if (c < 0x80) {
    return c == ' ' || (c >= '\t' && c <= '\r');
  }
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

std::string_view TrimSpace(std::string_view text) {
  // begin equal to the size means that nothing has been kept yet. For " a b " begin becomes 1 and
  // end 4, just past the "b".
  size_t begin = text.size();
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    size_t len;
    char32_t c = Decode(text, i, &len);
    bool space = !(c == 0xFFFD && len == 1) && IsSpace(c);
    if (!space) {
      if (begin == text.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  if (begin == text.size()) return text.substr(0, 0);
  return text.substr(begin, end - begin);
}

std::vector<std::string> Fields(std::string_view text) {
  std::vector<std::string> out;
  std::string word;
  bool in_word = false;
  for (size_t i = 0; i < text.size();) {
    size_t len;
    char32_t c = Decode(text, i, &len);
    bool space = !(c == 0xFFFD && len == 1) && IsSpace(c);
    if (space) {
      if (in_word) out.push_back(std::move(word));
      // A moved-from string has unspecified contents, so it is emptied before the next word.
      word.clear();
      in_word = false;
    } else {
      word.append(text.substr(i, len));
      in_word = true;
    }
    i += len;
  }
  if (in_word) out.push_back(std::move(word));
  return out;
}

bool IsLl(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) == U_LOWERCASE_LETTER;
}
bool IsLo(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) == U_OTHER_LETTER;
}
bool IsNd(char32_t c) {
  return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
}

}  // namespace tavelo::unicode
