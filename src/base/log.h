// The process-wide logger. Every line goes to standard error as
// "2026/12/21 09:03:08 message\n": the local date and time, a blank, the
// message, and a newline when the message lacks one. Lines from several
// threads never interleave. Fatal logs the line and exits with status 1.
#ifndef TAVELO_BASE_LOG_H_
#define TAVELO_BASE_LOG_H_

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace tavelo::log {

// Writes one line with the time prefix.
void Line(std::string_view message);

template <typename... Args>
void Printf(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}

[[noreturn]] void FatalLine(std::string_view message);

template <typename... Args>
[[noreturn]] void Fatal(fmt::format_string<Args...> format, Args&&... args) {
  FatalLine(fmt::format(format, std::forward<Args>(args)...));
}

// Redirects whole lines (prefix and newline included) to sink; an empty
// function restores standard error. For tests that read the log.
void SetSink(std::function<void(std::string_view)> sink);

// The prefix for the current local time, "2026/12/21 09:03:08 ".
std::string TimePrefix();

}  // namespace tavelo::log

#endif  // TAVELO_BASE_LOG_H_
