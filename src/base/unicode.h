// Unicode helpers over ICU for UTF-8 text: simple lower-casing, white
// space trimming and the general categories that tag words are made of.
// Bytes that are not valid UTF-8 are passed through unchanged and count as
// neither white space nor letters.
#ifndef TAVELO_BASE_UNICODE_H_
#define TAVELO_BASE_UNICODE_H_

#include <string>
#include <string_view>
#include <vector>

namespace tavelo::unicode {

// Lower-cases every character by the Unicode simple case mapping (one
// character to one character, no context).
std::string ToLower(std::string_view text);

// Whether c is Unicode white space (the White_Space property, which holds
// the ASCII blanks, line ends, U+0085, U+00A0 and the Zs spaces).
bool IsSpace(char32_t c);

// text without white space at either end.
std::string_view TrimSpace(std::string_view text);

// Splits at runs of white space; no empty words.
std::vector<std::string> Fields(std::string_view text);

bool IsLl(char32_t c);  // lower-case letter
bool IsLo(char32_t c);  // other letter
bool IsNd(char32_t c);  // decimal digit, any script

// Decodes the character at text[i]; sets *len to the bytes it takes. An
// invalid byte decodes as U+FFFD with length 1.
char32_t Decode(std::string_view text, size_t i, size_t* len);

// Appends the UTF-8 form of c.
void Append(std::string* out, char32_t c);

}  // namespace tavelo::unicode

#endif  // TAVELO_BASE_UNICODE_H_
