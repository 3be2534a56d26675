/*
 * Reads and writes whole buffers on descriptors, replaces files atomically, and walks directory
 * trees. A replacement goes through TempFile::Create, the filler, Finish, rename, Keep and SyncDir
 * in that order; a return before Keep leaves the TempFile destructor to unlink the leftover. A
 * walk recurses through WalkDir, which reads a whole directory into a DirListing before it visits
 * an entry. All levels share visitor_ and the one path_ buffer, which each level extends and then
 * cuts back, so a TreeWalker can run only one walk at a time.
 */
#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "base/dir.h"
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
  // The old descriptor is closed first, so fd must not be the one already held.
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
  // A non-zero result is taken as an errno and fails the write before any byte goes out, even when
  // data is empty. Socket sinks skip this check.
  if (!socket) {
    if (int e = FileOpCheck(FileOp::kWrite, what); e != 0) {
      return Fail(Error::Sys(e, Context("write", what)));
    }
  }
  while (!data.empty()) {
    ssize_t n;
    if (socket) {
      n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      // The failed send has transferred nothing, so switching to write here loses no data, and the
      // remaining rounds stay with write.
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
    // A short write only advances the view: if 4 of 10 bytes were taken, the next round offers the
    // other 6.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Loops over short reads, so a count below limit means the end of the file was reached, which
// ReadFile relies on.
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
  // The full limit is allocated up front, however short the file is; the second resize trims it to
  // what was read.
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
    // A short count already proves the end of the file. A file of 70000 bytes takes rounds of
    // 65536 and 4464 and stops here; one of exactly 65536 needs a second round that returns 0.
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
  // mkostemp replaces the six X characters in place, so on success tmpl holds the real name that
  // the TempFile must later unlink.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::Sys(errno, Context("open", tmpl)));
  return TempFile(Fd(fd), std::move(tmpl));
}

TempFile::~TempFile() {
  fd_.Reset();
  // The path is empty after Keep or a move, so only the last owner of an unkept file removes it.
  if (!path_.empty()) ::unlink(path_.c_str());
}

// The mode is set before the fsync so that the flush covers it too. Release empties fd_ before
// close, so the destructor can't close the same number again, even when close reports an error.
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
  // The temporary file goes in the target's own directory because rename can't cross file systems.
  const std::string dir = path::Dir(path);
  if (!mode) {
    struct ::stat st;
    // stat follows a link at path, so the mode is that of the file it names. The mask drops the
    // file type bits: 0100644 becomes 0644.
    mode = ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0644;
  }
  auto tmp = TempFile::Create(dir, temp_prefix);
  if (!tmp) return Fail(tmp.error());
  if (auto r = fill(*tmp); !r) return r;
  if (auto r = tmp->Finish(*mode); !r) return r;
  if (::rename(tmp->path().c_str(), path.c_str()) != 0) {
    return Fail(Error::Sys(errno, "rename " + tmp->path() + " " + path));
  }
  // Must come after the rename has succeeded: earlier, a failure would leave the temporary file
  // behind; without it, the destructor would unlink a name that is no longer ours.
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

// Packs up to eight bytes, first byte highest, so comparing integers compares names: "ab" gives
// 0x6162000000000000. The unsigned cast keeps bytes from 0x80 up from sign-extending over the
// others.
uint64_t KeyOf(const char* name, size_t len) {
  uint64_t k = 0;
  for (size_t i = 0; i < 8; ++i) {
    k = (k << 8) | (i < len ? static_cast<unsigned char>(name[i]) : 0);
  }
  return k;
}

unsigned char TypeOf(mode_t mode) {
  return S_ISDIR(mode)   ? DT_DIR
         : S_ISREG(mode) ? DT_REG
         : S_ISLNK(mode) ? DT_LNK
                         : DT_FIFO;  // any other kind
}

}  // namespace

void DirListing::Add(std::string_view n, unsigned char type) {
  uint64_t k0 = KeyOf(n.data(), n.size());
  uint64_t k1 = n.size() > 8 ? KeyOf(n.data() + 8, n.size() - 8) : 0;
  // Entries hold offsets, not pointers, because names_ may reallocate as it grows; the offset is
  // taken before the name is appended.
  entries_.push_back({{k0, k1}, names_.size(), n.size(), type});
  names_.append(n);
  names_.push_back('\0');
}

void DirListing::Sort() {
  std::sort(entries_.begin(), entries_.end(),
            [this](const Entry& a, const Entry& b) {
              if (a.key[0] != b.key[0]) return a.key[0] < b.key[0];
              if (a.key[1] != b.key[1]) return a.key[1] < b.key[1];
              // With both keys equal and one name no longer than 16 bytes, that name is a prefix
              // of the other, so length decides: a 16-byte name sorts before a 17-byte one that
              // extends it. Only two longer names need their tails compared.
              if (a.len <= 16 || b.len <= 16) return a.len < b.len;
              return std::string_view(names_.data() + a.off + 16, a.len - 16) <
                     std::string_view(names_.data() + b.off + 16, b.len - 16);
            });
}

Result<> TreeWalker::Walk(const std::string& root, TreeVisitor* visitor) {
  visitor->BeforeOpenDir(root);
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Sys(errno, "open " + root));
  return WalkOpen(fd, root, visitor);
}

Result<> TreeWalker::WalkOpen(int fd, const std::string& root,
                              TreeVisitor* visitor) {
  visitor_ = visitor;
  path_ = root;
  root_len_ = root.size();
  // Counts the separator that WalkDir will add: "/srv" gives 5, so "/srv/a/b" has the relative
  // path "a/b". The root "/" already ends in one and stays at 1.
  if (!path_.empty() && path_.back() != '/') ++root_len_;
  return WalkDir(fd, true);
}

// Walks the directory open as fd (taken over) whose path is path_, which
// is as it was on return.
Result<> TreeWalker::WalkDir(int fd, bool top) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // A failed fdopendir leaves fd with us, and closing it may change errno, so that is saved
    // first. On success the DIR owns fd and closer releases both.
    int e = errno;
    ::close(fd);
    return Fail(Error::Sys(e, "open " + path_));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
  const int dfd = ::dirfd(d);
  DirListing listing;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (ent == nullptr) {
      if (errno != 0) {
        Error err = Error::Sys(errno, "readdirent " + path_);
        if (top) return Fail(std::move(err));
        visitor_->Skip(path_, err);
        return {};
      }
      break;
    }
    const char* n = ent->d_name;
    if (n[0] == '.') {
      if (n[1] == '\0' || (n[1] == '.' && n[2] == '\0')) continue;
      if (!options_.hidden) continue;
    }
    if (!visitor_->Keep(dfd, path_, n, ent->d_type)) continue;
    listing.Add(n, ent->d_type);
  }
  // Comes before the sort, so entries the visitor adds take their place in the order.
  visitor_->Listed(dfd, path_, &listing);
  if (options_.sorted) listing.Sort();

  // "dir/name" without cleaning: a relative dir stays relative and the
  // path keeps the form the caller gave.
  const size_t dir_len = path_.size();
  if (!path_.empty() && path_.back() != '/') path_ += '/';
  const size_t base_len = path_.size();
  for (const DirListing::Entry& entry : listing.entries_) {
    const char* name = listing.names_.data() + entry.off;
    path_.resize(base_len);
    path_.append(name, entry.len);
    unsigned char type = entry.type;
    struct ::stat st;
    // Some file systems report no type, so the entry itself is examined, without following a link.
    if (type == DT_UNKNOWN) {
      if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        // Gone since the listing: nothing to visit.
        if (errno != ENOENT)
          visitor_->Skip(path_, Error::Sys(errno, "lstat " + path_));
        continue;
      }
      type = TypeOf(st.st_mode);
    }
    if (type == DT_DIR) {
      visitor_->BeforeOpenDir(path_);
      // Should the entry have become a link since it was listed, O_NOFOLLOW makes the open fail
      // instead of leading the walk elsewhere. The parent stays open during the recursion, so a
      // walk holds one descriptor per level.
      int sub =
          ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
      if (sub < 0) {
        if (errno != ENOENT)
          visitor_->Skip(path_, Error::Sys(errno, "open " + path_));
        continue;
      }
      (void)WalkDir(sub, false);
      continue;
    }
    if (type == DT_LNK && options_.follow_links) {
      // With follow_links, a link whose target can't be examined is left out without a call to
      // Skip.
      if (::fstatat(dfd, name, &st, 0) != 0) continue;
      // Never DT_DIR: a link is not walked into.
      type = S_ISREG(st.st_mode) ? DT_REG : DT_FIFO;
    } else if (type != DT_REG && type != DT_LNK) {
      type = DT_FIFO;
    }
    std::string_view p(path_);
    // The views point into path_ and the listing, so a visitor must copy whatever it keeps beyond
    // the call.
    visitor_->Visit(
        TreeEntry{dfd, name, p, p.substr(std::min(root_len_, p.size())), type});
  }
  path_.resize(dir_len);
  return {};
}

namespace {

class FunctionVisitor : public TreeVisitor {
 public:
  explicit FunctionVisitor(const std::function<void(const WalkEntry&)>& visit)
      : visit_(visit) {}
  void Visit(const TreeEntry& e) override {
    std::string_view name(e.name);
    // The name is cut from the end of rel: for "a/b.txt" and a 5-byte name it starts at offset 2.
    visit_(WalkEntry{e.rel, e.rel.substr(e.rel.size() - name.size()),
                     e.type == DT_REG});
  }

 private:
  const std::function<void(const WalkEntry&)>& visit_;
};

}  // namespace

void WalkTree(const std::string& root, const WalkOptions& options,
              const std::function<void(const WalkEntry&)>& visit) {
  // The visitor only refers to visit, which outlives this synchronous walk. A root that can't be
  // opened just yields no calls, as the result is dropped.
  FunctionVisitor visitor(visit);
  (void)TreeWalker(options).Walk(root, &visitor);
}

}  // namespace tavelo::file
