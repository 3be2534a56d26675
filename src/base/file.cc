#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/path.h"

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

Result<> WriteAll(int fd, std::string_view data, std::string_view what,
                  Sink sink) {
  bool socket = sink == Sink::kSocket;
  while (!data.empty()) {
    ssize_t n;
    if (socket) {
      n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      n = ::write(fd, data.data(), data.size());
    }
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

Result<TempFile> TempFile::Create(const std::string& dir,
                                  std::string_view prefix) {
  std::string tmpl = dir;
  if (tmpl.empty() || tmpl.back() != '/') tmpl.push_back('/');
  tmpl += prefix;
  tmpl += "XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::Sys(errno, Context("open", tmpl)));
  return TempFile(Fd(fd), std::move(tmpl));
}

TempFile::~TempFile() {
  fd_.Reset();
  if (!path_.empty()) ::unlink(path_.c_str());
}

Result<> TempFile::Finish(mode_t mode) {
  if (::fchmod(fd_.get(), mode) != 0) {
    return Fail(Error::Sys(errno, Context("chmod", path_)));
  }
  if (::fsync(fd_.get()) != 0) {
    return Fail(Error::Sys(errno, Context("sync", path_)));
  }
  if (::close(fd_.Release()) != 0) {
    return Fail(Error::Sys(errno, Context("close", path_)));
  }
  return {};
}

void SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

Result<> ReplaceAtomically(const std::string& path, const Filler& fill,
                           std::string_view temp_prefix,
                           std::optional<mode_t> mode) {
  const std::string dir = path::Dir(path);
  if (!mode) {
    struct ::stat st;
    mode = ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0644;
  }
  auto tmp = TempFile::Create(dir, temp_prefix);
  if (!tmp) return Fail(tmp.error());
  if (auto r = fill(*tmp); !r) return r;
  if (auto r = tmp->Finish(*mode); !r) return r;
  if (::rename(tmp->path().c_str(), path.c_str()) != 0) {
    return Fail(Error::Sys(errno, "rename " + tmp->path() + " " + path));
  }
  tmp->Keep();
  SyncDir(dir);
  return {};
}

Result<> ReplaceAtomically(const std::string& path, std::string_view content,
                           std::string_view temp_prefix,
                           std::optional<mode_t> mode) {
  return ReplaceAtomically(
      path,
      [&](const TempFile& tmp) {
        return WriteAll(tmp.fd(), content, tmp.path());
      },
      temp_prefix, mode);
}

namespace {

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

}  // namespace

void WalkTree(const std::string& root, const WalkOptions& options,
              const std::function<void(const WalkEntry&)>& visit) {
  std::vector<std::string> pending = {""};
  while (!pending.empty()) {
    std::string rel = std::move(pending.back());
    pending.pop_back();
    const std::string abs = rel.empty() ? root : root + "/" + rel;
    DirPtr dir(::opendir(abs.c_str()));
    if (!dir) continue;
    const int dfd = ::dirfd(dir.get());
    while (const dirent* e = ::readdir(dir.get())) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (!options.hidden && name.front() == '.') continue;
      unsigned char type = e->d_type;
      struct ::stat st;
      if (type == DT_UNKNOWN) {
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISREG(st.st_mode)   ? DT_REG
               : S_ISDIR(st.st_mode) ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
                                     : DT_FIFO;  // any other kind
      }
      if (type == DT_LNK && options.follow_links) {
        if (::fstatat(dfd, e->d_name, &st, 0) != 0) continue;
        // Never DT_DIR: a link is not walked into.
        type = S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
      }
      std::string child =
          rel.empty() ? std::string(name) : rel + "/" + std::string(name);
      if (type == DT_DIR) {
        pending.push_back(std::move(child));
      } else {
        std::string_view child_name(child);
        child_name.remove_prefix(child.size() - name.size());
        visit(WalkEntry{child, child_name, type == DT_REG});
      }
    }
  }
}

}  // namespace tavelo::file
