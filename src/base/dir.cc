/*
 * Carries out file work against an open directory descriptor, so a path is resolved once and later
 * names are looked up in that same directory. Open and Sub produce a Dir, whose methods hand names
 * to the *at calls and turn errno into an Error that carries the joined path. Sub prefers one
 * openat2 call and otherwise opens each component in turn. A DirTemp goes through Create, Write
 * and Finish, and its destructor unlinks the name unless Keep was called. Two process-wide atomics
 * are shared by all of this: whether a hook is set, and whether openat2 is still tried.
 */
#include "base/dir.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <random>
#include <utility>

#include "base/path.h"

namespace tavelo::file {
namespace {

// Lets FileOpCheck skip the hook with one atomic load when none is set. The std::function itself
// has no lock, so replacing it while another thread calls it would be a data race.
std::atomic<bool> hook_set{false};

// A function-local static is built at first use, so the hook does not depend on the order in which
// globals are initialised.
FileOpHook& Hook() {
  static FileOpHook hook;
  return hook;
}

// Whether the kernel has openat2; cleared at the first ENOSYS.
std::atomic<bool> have_openat2{true};

// Returns a descriptor, -1 with errno set for a real failure, or -2 when openat2 cannot be used.
// Sub acts differently on the two negative values, so they must stay distinct.
int OpenBeneath(int dirfd, const std::string& rel) {
  if (have_openat2.load(std::memory_order_relaxed)) {
    struct open_how how = {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    long fd;
    // EAGAIN: a rename elsewhere raced the lookup; a few more tries.
    int tries = 0;
    // EINTR retries without limit, but EAGAIN is counted: the 64th one ends the loop and reaches
    // the caller as an ordinary error.
    do {
      fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EINTR || (errno == EAGAIN && ++tries < 64)));
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) {
      return static_cast<int>(fd);
    }
    // No openat2 here (or a filter that forbids it): the component walk.
    have_openat2.store(false, std::memory_order_relaxed);
  }
  return -2;
}

}  // namespace

void SetFileOpHookForTesting(FileOpHook hook) {
  Hook() = std::move(hook);
  // The release store comes after the hook is in place, so a thread that loads true also sees the
  // hook. An empty hook turns the flag off again.
  hook_set.store(static_cast<bool>(Hook()), std::memory_order_release);
}

void UseOpenat2ForTesting(bool use) {
  have_openat2.store(use, std::memory_order_relaxed);
}

int FileOpCheck(FileOp op, std::string_view name) {
  if (!hook_set.load(std::memory_order_acquire)) return 0;
  return Hook()(op, name);
}

// Inode numbers are unique only within one file system, so the device has to match as well.
bool SameContent(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

bool Untouched(const struct stat& a, const struct stat& b) {
  return SameContent(a, b) && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

Result<Dir> Dir::Open(const std::string& p) {
  if (int e = FileOpCheck(FileOp::kOpenDir, p); e != 0) {
    return Fail(Error::Sys(e, "open " + p));
  }
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Sys(errno, "open " + p));
  return Dir(Fd(fd), p);
}

Result<Dir> Dir::Dup() const {
  // A new open of the same directory, not a copy of the descriptor: a
  // listing of one never moves the other's place.
  int fd;
  do {
    // "." is resolved from the held descriptor, so this reaches the same directory even if path_
    // has since been renamed or replaced.
    fd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Sys(errno, "open " + path_));
  return Dir(Fd(fd), path_);
}

std::string Dir::PathOf(std::string_view name) const {
  return path::Join(path_, name);
}

Result<Dir> Dir::Sub(std::string_view rel, bool make) const {
  const std::string clean = path::Clean(rel);
  if (clean == ".") return Dup();
  const std::string full = PathOf(clean);
  // Only ".." itself or a leading "../" is refused, so a directory really named "..x" still opens.
  if (clean.starts_with('/') || clean == ".." || clean.starts_with("../")) {
    return Fail("{} is outside {}", full, path_);
  }
  if (int e = FileOpCheck(FileOp::kOpenDir, full); e != 0) {
    return Fail(Error::Sys(e, "open " + full));
  }
  // openat2 cannot make missing directories, so a call with make goes straight to the walk.
  if (!make) {
    int fd = OpenBeneath(fd_.get(), clean);
    if (fd >= 0) return Dir(Fd(fd), full);
    // A result of -2 skips this block, since errno says nothing about the path then, and goes on
    // to the walk.
    if (fd == -1) {
      // A link on the way, or a way out: never followed.
      if (errno == ELOOP || errno == EXDEV) {
        return Fail("{} is reached through a symbolic link", full);
      }
      // ENOTDIR also for a link at the end: the walk below tells which.
      if (errno != ENOTDIR) return Fail(Error::Sys(errno, "open " + full));
    }
  }
  // One component at a time, none of them a link.
  Fd at;
  int cur = fd_.get();
  size_t start = 0;
  // For "a/b" the first pass takes "a" and sets start to 2; the second finds no slash, takes "b"
  // and sets start to 4, past the size of 3, which ends the loop.
  while (start < clean.size()) {
    size_t slash = clean.find('/', start);
    if (slash == std::string::npos) slash = clean.size();
    const std::string part = clean.substr(start, slash - start);
    start = slash + 1;
    int fd;
    // At most two opens per component: ENOENT with make leads to one mkdirat and one more open.
    // EEXIST from mkdirat is accepted because someone else may have just made the directory; the
    // second open still checks that it is one and not a link.
    for (int tries = 0;; ++tries) {
      do {
        fd = ::openat(cur, part.c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      } while (fd < 0 && errno == EINTR);
      if (fd >= 0 || errno != ENOENT || !make || tries > 0) break;
      if (int e = FileOpCheck(FileOp::kMkdir, part); e != 0) {
        errno = e;
        break;
      }
      if (::mkdirat(cur, part.c_str(), 0755) != 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
      if (errno == ELOOP || errno == ENOTDIR) {
        struct stat st;
        // With O_DIRECTORY and O_NOFOLLOW a link can fail with ENOTDIR just as a plain file does,
        // so the entry's own type decides which message is given.
        if (::fstatat(cur, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode)) {
          return Fail("{} is reached through a symbolic link", full);
        }
      }
      return Fail(Error::Sys(errno, "open " + full));
    }
    // Ownership moves to the new descriptor only now, because the openat above still needed the
    // previous one through cur.
    at.Adopt(fd);
    cur = fd;
  }
  return Dir(std::move(at), full);
}

Result<struct stat> Dir::Stat(const std::string& name) const {
  if (int e = FileOpCheck(FileOp::kStat, name); e != 0) {
    return Fail(Error::Sys(e, "lstat " + PathOf(name)));
  }
  struct stat st;
  if (::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(Error::Sys(errno, "lstat " + PathOf(name)));
  }
  return st;
}

Result<struct stat> Dir::StatSelf() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) {
    return Fail(Error::Sys(errno, "stat " + path_));
  }
  return st;
}

Result<Fd> Dir::OpenRegular(const std::string& name) const {
  if (int e = FileOpCheck(FileOp::kOpen, name); e != 0) {
    return Fail(Error::Sys(e, "open " + PathOf(name)));
  }
  int fd;
  do {
    // O_NONBLOCK keeps the open of a FIFO with no writer from hanging. The type is then checked on
    // the descriptor, not the name, so the file checked is the file returned.
    fd = ::openat(fd_.get(), name.c_str(),
                  O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Sys(errno, "open " + PathOf(name)));
  Fd out(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return Fail(Error::Sys(errno, "stat " + PathOf(name)));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail("{} is not a regular file", PathOf(name));
  }
  return out;
}

Result<> Dir::RenameNoReplace(const std::string& from,
                              const std::string& to) const {
  const auto fail = [&](int e) {
    return Fail(Error::Sys(e, "rename " + PathOf(from) + " " + PathOf(to)));
  };
  if (int e = FileOpCheck(FileOp::kRename, from); e != 0) return fail(e);
  const int fd = fd_.get();
  if (::renameat2(fd, from.c_str(), fd, to.c_str(), RENAME_NOREPLACE) == 0) {
    return {};
  }
  // EEXIST leaves here as the answer; only a missing system call or an unsupported flag goes on to
  // the link.
  if (errno != EINVAL && errno != ENOSYS) return fail(errno);
  // A file system without RENAME_NOREPLACE: a hard link fails on an
  // existing name just the same.
  if (::linkat(fd, from.c_str(), fd, to.c_str(), 0) != 0) return fail(errno);
  if (::unlinkat(fd, from.c_str(), 0) != 0) {
    // Saved first, because the unlink that takes the new link back may overwrite errno.
    int e = errno;
    ::unlinkat(fd, to.c_str(), 0);
    return fail(e);
  }
  return {};
}

Result<> Dir::RenameOver(const std::string& from, const std::string& to) const {
  const auto fail = [&](int e) {
    return Fail(Error::Sys(e, "rename " + PathOf(from) + " " + PathOf(to)));
  };
  if (int e = FileOpCheck(FileOp::kRename, from); e != 0) return fail(e);
  if (::renameat(fd_.get(), from.c_str(), fd_.get(), to.c_str()) != 0) {
    return fail(errno);
  }
  return {};
}

Result<> Dir::Exchange(const std::string& a, const std::string& b) const {
  const auto fail = [&](int e) {
    return Fail(Error::Sys(e, "exchange " + PathOf(a) + " " + PathOf(b)));
  };
  if (int e = FileOpCheck(FileOp::kExchange, a); e != 0) return fail(e);
  if (::renameat2(fd_.get(), a.c_str(), fd_.get(), b.c_str(),
                  RENAME_EXCHANGE) != 0) {
    // A missing system call is reported as EINVAL too, so callers have one number to test for
    // "cannot exchange".
    return fail(errno == ENOSYS ? EINVAL : errno);
  }
  return {};
}

Result<> Dir::Unlink(const std::string& name) const {
  if (int e = FileOpCheck(FileOp::kUnlink, name); e != 0) {
    return Fail(Error::Sys(e, "remove " + PathOf(name)));
  }
  if (::unlinkat(fd_.get(), name.c_str(), 0) != 0) {
    return Fail(Error::Sys(errno, "remove " + PathOf(name)));
  }
  return {};
}

Result<std::string> Dir::ReadLink(const std::string& name) const {
  char buf[PATH_MAX];
  ssize_t n = ::readlinkat(fd_.get(), name.c_str(), buf, sizeof buf);
  if (n < 0) return Fail(Error::Sys(errno, "readlink " + PathOf(name)));
  // readlinkat cuts a long target without an error, so a completely full buffer cannot be told
  // from a cut one and is refused.
  if (static_cast<size_t>(n) == sizeof buf) {
    return Fail(Error::Sys(ENAMETOOLONG, "readlink " + PathOf(name)));
  }
  return std::string(buf, static_cast<size_t>(n));
}

void Dir::Sync() const {
  if (FileOpCheck(FileOp::kSync, path_) != 0) return;
  ::fsync(fd_.get());
}

Result<DirTemp> DirTemp::Create(const Dir& dir, std::string_view prefix,
                                mode_t mode) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  // The temporary file keeps its own descriptor of the directory, so its destructor can unlink the
  // name even after the caller's Dir is gone.
  auto held = dir.Dup();
  if (!held) return Fail(held.error());
  std::string name;
  // O_EXCL makes a taken name fail with EEXIST, the one error that draws a new name; after 100
  // such clashes it is returned.
  for (int tries = 0; tries < 100; ++tries) {
    name.assign(prefix);
    for (int i = 0; i < 6; ++i) name.push_back(kLetters[rng() % 62]);
    if (int e = FileOpCheck(FileOp::kCreate, name); e != 0) {
      return Fail(Error::Sys(e, "open " + dir.PathOf(name)));
    }
    int fd;
    do {
      fd = ::openat(dir.fd(), name.c_str(),
                    O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
    } while (fd < 0 && errno == EINTR);
    if (fd >= 0) return DirTemp(std::move(*held), Fd(fd), std::move(name));
    if (errno != EEXIST) {
      return Fail(Error::Sys(errno, "open " + dir.PathOf(name)));
    }
  }
  return Fail(Error::Sys(EEXIST, "open " + dir.PathOf(name)));
}

DirTemp::~DirTemp() {
  fd_.Reset();
  // name_ is empty after Keep or a move, so nothing is removed then. Without Keep after a rename,
  // this would unlink whatever now stands under the old name.
  if (!name_.empty() && dir_.valid()) ::unlinkat(dir_.fd(), name_.c_str(), 0);
}

Result<> DirTemp::Write(std::string_view data) const {
  return WriteAll(fd_.get(), data, dir_.PathOf(name_));
}

Result<> DirTemp::Finish(mode_t mode) const {
  const std::string p = dir_.PathOf(name_);
  if (int e = FileOpCheck(FileOp::kSync, name_); e != 0) {
    return Fail(Error::Sys(e, "sync " + p));
  }
  // fchmod ignores the umask, which may have narrowed the mode given to Create. It comes before
  // fsync so that the flush covers the new mode.
  if (::fchmod(fd_.get(), mode) != 0) {
    return Fail(Error::Sys(errno, "chmod " + p));
  }
  if (::fsync(fd_.get()) != 0) return Fail(Error::Sys(errno, "sync " + p));
  return {};
}

}  // namespace tavelo::file
