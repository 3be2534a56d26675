#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tavelo::file {
namespace {

std::string Context(std::string_view verb, std::string_view what) {
  std::string out(verb);
  if (!what.empty()) {
    out.push_back(' ');
    out += what;
  }
  return out;
}

}  // namespace

void Fd::Adopt(int fd) {
  Reset();
  fd_ = fd;
}

void Fd::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<> WriteAll(int fd, std::string_view data, std::string_view what) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys(errno, Context("write", what)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<size_t> ReadUpTo(int fd, char* dst, size_t limit,
                        std::string_view what) {
  size_t got = 0;
  while (got < limit) {
    ssize_t n = ::read(fd, dst + got, limit - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys(errno, Context("read", what)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Result<> ReadHead(int fd, size_t limit, std::string* out,
                  std::string_view what) {
  out->resize(limit);
  auto n = ReadUpTo(fd, out->data(), limit, what);
  if (!n) {
    out->clear();
    return Fail(n.error());
  }
  out->resize(*n);
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return Fail(Error::Sys(errno, Context("open", path)));
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    auto n = ReadUpTo(fd.get(), buf, sizeof buf, path);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
    if (*n < sizeof buf) break;
  }
  return out;
}

}  // namespace tavelo::file
