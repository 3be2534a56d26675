// Error is the failure value that every fallible operation returns beside
// its result. An error carries its message exactly as it is printed, and
// keeps the error it wraps reachable, so a caller can ask whether anywhere
// down the chain there is an end of file or a given system error (for
// example EADDRINUSE) without parsing text.
//
// Wrapping adds one short lower-case context per level:
//   Wrap(err, "failed to read file")  ->  "failed to read file: <err>"
#ifndef TAVELO_BASE_ERROR_H_
#define TAVELO_BASE_ERROR_H_

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tavelo {

class Error {
 public:
  // An error with the given message and no cause.
  explicit Error(std::string message) : message_(std::move(message)) {}

  // A system error: errnum is kept; the message is "context: reason", or
  // the reason alone when context is empty. The reason is the C library's
  // text with its first letter lower-cased ("no such file or directory").
  static Error Sys(int errnum, std::string_view context = {});

  // The clean end of a stream; its message is "EOF".
  static Error EndOfFile();

  // "context: cause", keeping cause reachable.
  static Error Wrap(Error cause, std::string_view context);

  const std::string& message() const { return message_; }
  std::string_view what() const { return message_; }

  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // The system error number of this error itself (0 when none).
  int errnum() const { return errnum_; }

  // Whether this error or any error it wraps is the system error errnum.
  bool Is(int errnum) const;
  // Whether this error or any error it wraps is the end of file.
  bool IsEOF() const;

 private:
  std::string message_;
  int errnum_ = 0;
  bool eof_ = false;
  std::shared_ptr<const Error> cause_;
};

// Result<T> is either a T or an Error; Result<> is success or an Error.
template <typename T = void>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure: return Fail("bad thing: {}", x);
template <typename... Args>
std::unexpected<Error> Fail(fmt::format_string<Args...> format,
                            Args&&... args) {
  return std::unexpected<Error>(
      Error(fmt::format(format, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

// return Wrapf(std::move(err), "failed to read {}", name);
template <typename... Args>
std::unexpected<Error> Wrapf(Error cause, fmt::format_string<Args...> format,
                             Args&&... args) {
  return std::unexpected<Error>(Error::Wrap(
      std::move(cause), fmt::format(format, std::forward<Args>(args)...)));
}

// Go-style "%q": a double-quoted text in which quotes, backslashes and
// control characters are escaped with backslashes (\n, \t, \x01, ...);
// bytes that are not valid UTF-8 are written as \xNN.
std::string Quote(std::string_view text);

}  // namespace tavelo

// Lets an Error be formatted with "{}" as its message.
template <>
struct fmt::formatter<tavelo::Error> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const tavelo::Error& err, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(err.message(), ctx);
  }
};

#endif  // TAVELO_BASE_ERROR_H_
