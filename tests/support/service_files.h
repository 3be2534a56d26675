// Whole-file reads and writes of the running service's files over a fresh
// 9P connection each, for tests of the program in process.
#ifndef TAVELO_TESTS_SUPPORT_SERVICE_FILES_H_
#define TAVELO_TESTS_SUPPORT_SERVICE_FILES_H_

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "9p/conn.h"
#include "base/error.h"
#include "service/client.h"

namespace tavelo::testfiles {

inline Result<std::string> ReadOver9P(const std::string& file) {
  std::string out;
  auto r = service::With9P([&](p9::Fid& root) -> Result<> {
    auto v = service::ReadFile(root, file);
    if (!v) return Fail(v.error());
    out = std::move(*v);
    return {};
  });
  if (!r) return Fail(r.error());
  return out;
}

inline Result<> WriteOver9P(const std::string& file, const std::string& data) {
  return service::With9P(
      [&](p9::Fid& root) { return service::WriteFile(root, file, data); });
}

// The content of file; a failure to read it fails the test and gives "".
inline std::string MustReadOver9P(const std::string& file) {
  auto r = ReadOver9P(file);
  EXPECT_TRUE(r.has_value()) << file << ": " << r.error().message();
  return r.value_or("");
}

// For its scope the service's socket is moved away: nothing reaches the
// service over 9P, while what is already connected goes on.
class SocketAway {
 public:
  SocketAway() : path_(std::string(std::getenv("NAMESPACE")) + "/tavelo") {
    EXPECT_EQ(::rename(path_.c_str(), (path_ + ".away").c_str()), 0);
  }
  ~SocketAway() {
    EXPECT_EQ(::rename((path_ + ".away").c_str(), path_.c_str()), 0);
  }
  SocketAway(const SocketAway&) = delete;
  SocketAway& operator=(const SocketAway&) = delete;

 private:
  std::string path_;
};

}  // namespace tavelo::testfiles

#endif  // TAVELO_TESTS_SUPPORT_SERVICE_FILES_H_
