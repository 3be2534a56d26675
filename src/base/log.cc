#include "base/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "base/file.h"

namespace tavelo::log {
namespace {

std::mutex& Mutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

std::string TimePrefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

void Line(std::string_view message) {
  std::string line = TimePrefix();
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::lock_guard<std::mutex> lock(Mutex());
  if (Sink()) {
    Sink()(line);
  } else {
    (void)file::WriteAll(STDERR_FILENO, line);
  }
}

void FatalLine(std::string_view message) {
  Line(message);
  // Other threads (the service, the log follower) may still be running:
  // end at once rather than run static destructors under them.
  std::fflush(nullptr);
  std::_Exit(1);
}

void SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard<std::mutex> lock(Mutex());
  Sink() = std::move(sink);
}

}  // namespace tavelo::log
