/*
 * Builds errors as a message plus optional facts (an error number, an end-of-file mark, a cause)
 * and quotes text for messages. Wrap puts context in front of the message and keeps the original
 * as the cause, without copying its facts up. Is and IsEOF therefore search the whole chain of
 * causes.
 */
#include "base/error.h"

#include <cstring>

#include "base/unicode.h"

namespace tavelo {

Error Error::Sys(int errnum, std::string_view context) {
  std::string reason = std::strerror(errnum);
  // Lowers the first letter so the reason reads on after the context: "No such file or directory"
  // becomes "open x: no such file or directory".
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  Error err(context.empty() ? reason : fmt::format("{}: {}", context, reason));
  err.errnum_ = errnum;
  return err;
}

Error Error::EndOfFile() {
  Error err("EOF");
  err.eof_ = true;
  return err;
}

Error Error::Wrap(Error cause, std::string_view context) {
  // The text must be taken before the next line moves cause away.
  Error err(fmt::format("{}: {}", context, cause.message()));
  err.cause_ = std::make_shared<const Error>(std::move(cause));
  return err;
}

bool Error::Is(int errnum) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errnum_ == errnum) return true;
  }
  return false;
}

bool Error::IsEOF() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->eof_) return true;
  }
  return false;
}

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid.
size_t Utf8Length(std::string_view s, size_t i, char32_t* out) {
  size_t len = 0;
  char32_t cp = unicode::Decode(s, i, &len);
  // The decoder gives U+FFFD for one byte that begins no valid sequence; a
  // U+FFFD in the text takes three.
  if (cp == 0xFFFD && len == 1) return 0;
  *out = cp;
  return len;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    size_t n = Utf8Length(text, i, &cp);
    // cp is unset here, so the raw byte is written, 0xff as \xff, and reading resumes one byte on.
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(cp));
        } else if (cp >= 0x80 && cp < 0xA0) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(cp));
        } else {
          out.append(text.substr(i, n));
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace tavelo
