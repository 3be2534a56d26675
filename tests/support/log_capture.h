// Collects what the program logs while it lives, for a test to read. Lines
// may come from any thread.
#ifndef TAVELO_TESTS_SUPPORT_LOG_CAPTURE_H_
#define TAVELO_TESTS_SUPPORT_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <string_view>

#include "base/log.h"

namespace tavelo::testfiles {

class LogCapture {
 public:
  LogCapture() {
    log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      text_ += line;
    });
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { log::SetSink(nullptr); }

  // Everything logged so far.
  std::string text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace tavelo::testfiles

#endif  // TAVELO_TESTS_SUPPORT_LOG_CAPTURE_H_
