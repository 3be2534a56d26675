/*
 * Does the bare minimum of work behind several results, so that a benchmark can set a program's
 * time beside it. The free functions stand alone: one walks a directory by descriptor and counts
 * bytes, one lets grep search, one replaces a file. The window writer has state, which its
 * dialling step must set up first: a negotiated and attached connection and the window's number as
 * a path prefix. After that a caller may replace the whole body, opening the window's files anew
 * each time, or make edits by address through two files that stay open between calls.
 */
#include "floors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "9p/fcall.h"
#include "9p/namespace.h"
#include "base/file.h"
#include "base/process.h"

namespace tavelo::bench {

namespace {

// Adds the size of every file below the open directory dirfd (closed here)
// to *bytes, read into buf. Directory entries tell the kinds, so no file is
// stat'ed; a read shorter than the buffer ends a regular file.
Result<> ReadBelow(int dirfd, const std::string& name, size_t* bytes,
                   std::vector<char>* buf) {
  DIR* d = ::fdopendir(dirfd);
  if (d == nullptr) {
    // On success the stream owns dirfd and closedir ends both; only here must it be closed by
    // hand, with errno saved first since close may change it.
    int e = errno;
    ::close(dirfd);
    return Fail(Error::Sys(e, "opendir " + name));
  }
  Result<> status;
  while (struct dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    unsigned char type = ent->d_type;
    // Some file systems leave the kind unset, so only then is the entry looked up; a symbolic link
    // gets 0 and is skipped below.
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        continue;
      }
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : 0;
    }
    if (type == DT_DIR) {
      int sub = ::openat(::dirfd(d), ent->d_name,
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (sub < 0) continue;
      // The callee closes sub. Sharing buf is fine because no read of this level is in progress. A
      // failure leaves the loop by break, not return, so that closedir still runs.
      status = ReadBelow(sub, name + "/" + ent->d_name, bytes, buf);
      if (!status) break;
      continue;
    }
    if (type != DT_REG) continue;  // a symbolic link, a device
    int fd =
        ::openat(::dirfd(d), ent->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;  // gone
    // With the 65,536-byte buffer, a file of 70,000 bytes takes reads of 65,536 and 4,464 and
    // stops there; one of exactly 65,536 needs a second read, which returns 0.
    for (ssize_t r; (r = ::read(fd, buf->data(), buf->size())) > 0;) {
      *bytes += static_cast<size_t>(r);
      if (static_cast<size_t>(r) < buf->size()) break;
    }
    ::close(fd);
  }
  ::closedir(d);
  return status;
}

}  // namespace

Result<size_t> ReadEveryFile(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Sys(errno, "open " + dir));
  size_t bytes = 0;
  std::vector<char> buf(1 << 16);
  if (auto r = ReadBelow(fd, dir, &bytes, &buf); !r) return Fail(r.error());
  return bytes;
}

Result<std::vector<std::string>> GrepFiles(const std::string& dir,
                                           const std::string& needle) {
  auto p = process::Pipe();
  if (!p) return Fail(p.error());
  process::Options opts;
  opts.dir = dir;
  opts.out = p->second;
  auto pid = process::Spawn({"grep", "-rl", "-F", needle, "."}, opts);
  ::close(p->second);
  if (!pid) {
    ::close(p->first);
    return Fail(pid.error());
  }
  std::string out;
  char buf[8192];
  // The pipe is drained before the wait, since grep would block on a full pipe and never exit. The
  // end of the stream comes only because this process has closed its own copy of the write end.
  for (ssize_t n; (n = ::read(p->first, buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(p->first);
  // grep exits 1 when nothing matched.
  (void)process::Wait(*pid);
  std::vector<std::string> files;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(at, nl - at);
    if (line.starts_with("./")) line.erase(0, 2);
    files.push_back(line);
    at = nl + 1;
  }
  std::sort(files.begin(), files.end());
  return files;
}

Result<> RewriteAndRename(const std::string& from, const std::string& to,
                          std::string_view content) {
  if (auto r = file::ReplaceAtomically(to, content, ".bench-rewrite-"); !r) {
    return r;
  }
  // The new file is in place before the old one goes, so a failure in between leaves both. With
  // equal names the replacement already took the old file's place, and an unlink would delete it.
  if (from != to && ::unlink(from.c_str()) != 0) {
    return Fail(Error::Sys(errno, "remove " + from));
  }
  return {};
}

Result<std::unique_ptr<WindowWriter>> WindowWriter::Dial(const std::string& ns,
                                                         int win) {
  auto w = std::make_unique<WindowWriter>();
  auto conn = p9::Conn::Dial(ns + "/acme");
  if (!conn) return Fail(conn.error());
  w->conn_ = *conn;
  if (auto v = w->conn_->Version(); !v) return Fail(v.error());
  // Acme takes only its own user name.
  auto root = w->conn_->Attach(p9::UserName(), "");
  if (!root) return Fail(root.error());
  w->root_ = std::make_unique<p9::Fid>(std::move(*root));
  w->win_ = std::to_string(win);
  return w;
}

Result<> WindowWriter::Replace(std::string_view text) {
  auto addr = root_->WalkOpen(win_ + "/addr", p9::OWRITE);
  if (!addr) return Fail(addr.error());
  // The guards are destroyed in reverse order, data's before addr's, so addr stays open while the
  // text is written.
  p9::ClunkGuard addr_guard(*addr);
  if (auto r = addr->Write(","); !r) return Fail(r.error());
  auto data = root_->WalkOpen(win_ + "/data", p9::OWRITE);
  if (!data) return Fail(data.error());
  p9::ClunkGuard data_guard(*data);
  return data->Write(text);
}

Result<> WindowWriter::Edit(std::string_view addr, std::string_view text) {
  if (!addr_) {
    auto a = root_->WalkOpen(win_ + "/addr", p9::OWRITE);
    if (!a) return Fail(a.error());
    addr_ = std::make_unique<p9::Fid>(std::move(*a));
    auto d = root_->WalkOpen(win_ + "/data", p9::OWRITE);
    if (!d) return Fail(d.error());
    data_ = std::make_unique<p9::Fid>(std::move(*d));
  }
  // The address goes first because a write to data replaces the text it selects.
  if (auto r = addr_->Write(addr); !r) return Fail(r.error());
  return data_->Write(text);
}

}  // namespace tavelo::bench
