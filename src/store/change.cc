#include "store/change.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/log.h"
#include "base/path.h"
#include "store/loader.h"
#include "store/naming.h"
#include "note/frontmatter.h"
#include "note/edit.h"

namespace tavelo::disk {
namespace {

std::atomic<uint64_t> replacements{0};

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

Result<std::string> RealPath(const std::string& p) {
  char* real = ::realpath(p.c_str(), nullptr);
  if (real == nullptr) return Fail(Error::Sys(errno, "realpath " + p));
  std::string out(real);
  std::free(real);
  return out;
}

Result<std::string> ReadWhole(const std::string& p) {
  int fd;
  do {
    fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Sys(errno, "open " + p));
  Fd closer(fd);
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys(errno, "read " + p));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

Result<> WriteAll(int fd, std::string_view data, const std::string& p) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys(errno, "write " + p));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Renames from to to, failing when to exists.
Result<> RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return Fail(Error::Sys(errno, "rename " + from + " " + to));
  }
  // A file system without RENAME_NOREPLACE: a hard link fails on an
  // existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return Fail(Error::Sys(errno, "rename " + from + " " + to));
  }
  if (::unlink(from.c_str()) != 0) {
    int e = errno;
    ::unlink(to.c_str());
    return Fail(Error::Sys(e, "rename " + from + " " + to));
  }
  return {};
}

// The checked note file of a change: path as given, and the file it ends
// at once links are resolved.
struct NoteFile {
  std::string path;
  std::string real;
};

Result<NoteFile> CheckNoteFile(const std::string& notes_dir,
                               const std::string& p) {
  auto root = RealPath(notes_dir);
  if (!root) return Wrapf(root.error(), "notes directory");
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    return Fail(Error::Sys(errno, "lstat " + p));
  }
  // The directory entry itself must be inside, and so must the file it
  // ends at when it is a link.
  auto dir = RealPath(path::Dir(p));
  if (!dir) return Fail(dir.error());
  if (!path::IsWithin(*root, *dir)) {
    return Fail("{} is outside the notes directory", p);
  }
  NoteFile file{p, path::Join(*dir, path::Base(p))};
  if (S_ISLNK(st.st_mode)) {
    auto real = RealPath(p);
    if (!real) return Fail(real.error());
    if (!path::IsWithin(*root, *real)) {
      return Fail("{} is a link to a file outside the notes directory", p);
    }
    file.real = *real;
    if (::stat(file.real.c_str(), &st) != 0) {
      return Fail(Error::Sys(errno, "stat " + file.real));
    }
  }
  if (!S_ISREG(st.st_mode)) return Fail("{} is not a regular file", p);
  return file;
}

// The block form to edit for a file at p whose block showed found.
metadata::FileType EditType(const std::string& p,
                            const metadata::FileType& found) {
  metadata::FileType t = EffectiveFileType(p, found);
  if (!t.empty()) return t;
  std::string ext = GetLastExtension(p);
  for (char& c : ext) c = static_cast<char>(std::tolower(c));
  if (ext == ".org") return "org";
  if (ext == ".txt") return "txt";
  return t;
}

// The values a name is built from: the block's where it has the key, the
// record's where it does not; always the record's identifier.
metadata::FrontMatter NameValues(const frontmatter::Parsed& block,
                                 const metadata::FrontMatter& record) {
  metadata::FrontMatter fm = record;
  if (block.has_title || !block.fm.Title.empty()) fm.Title = block.fm.Title;
  if (block.has_tags || !block.fm.Tags.empty()) fm.Tags = block.fm.Tags;
  if (block.has_signature || !block.fm.Signature.empty()) {
    fm.Signature = block.fm.Signature;
  }
  return fm;
}

// The longest base name the directory dir takes.
size_t NameMax(const std::string& dir) {
  long n = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : NAME_MAX;
}

}  // namespace

bool IsTempFileName(std::string_view name) {
  return name.starts_with(kTempPrefix);
}

Result<std::string> CheckInsideNotesDir(const std::string& notes_dir,
                                        const std::string& p) {
  auto root = RealPath(notes_dir);
  if (!root) return Wrapf(root.error(), "notes directory");
  auto abs = path::Abs(p);
  if (!abs) return Fail(abs.error());
  // Resolve the longest part that exists; the rest is plain names.
  std::string head = *abs, tail;
  for (;;) {
    auto real = RealPath(head);
    if (real) {
      std::string resolved = tail.empty() ? *real : path::Join(*real, tail);
      if (!path::IsWithin(*root, resolved)) {
        return Fail("{} is outside the notes directory", p);
      }
      return *abs;
    }
    if (!real.error().Is(ENOENT) || head == "/") return Fail(real.error());
    tail = tail.empty() ? path::Base(head) : path::Join(path::Base(head), tail);
    head = path::Dir(head);
  }
}

Result<ChangeOutcome> ApplyChange(const NoteChange& change) {
  auto file = CheckNoteFile(change.notes_dir, change.path);
  if (!file) return Fail(file.error());
  ChangeOutcome out;
  out.path = change.path;

  metadata::FileType type;
  std::optional<std::string> before, after;
  metadata::FrontMatter named = change.values;
  if (SupportsFrontMatter(change.path)) {
    auto content = ReadWhole(file->real);
    if (!content) return Fail(content.error());
    auto parsed = frontmatter::Unmarshal(*content,
                                         GetLastExtension(change.path));
    if (!parsed) return Fail(parsed.error());
    type = EditType(change.path, parsed->fileType);
    if (change.keys != 0) {
      // A block that lacks the identifier gets it with any edit: the
      // identifier never changes, and it ties the file to its note.
      unsigned keys = change.keys;
      if (parsed->fm.Identifier.empty()) keys |= util::kBlockIdentifier;
      auto edited = util::EditBlock(*content, type, change.values, keys);
      if (!edited) return Wrapf(edited.error(), "failed to edit block");
      if (*edited) {
        auto reparsed = frontmatter::Unmarshal(**edited,
                                               GetLastExtension(change.path));
        if (!reparsed) return Fail(reparsed.error());
        parsed = std::move(reparsed);
        before = std::move(*content);
        after = std::move(**edited);
      }
    }
    named = NameValues(*parsed, change.values);
  }
  out.values = named;

  const std::string dir = path::Dir(change.path);
  const std::string target = TargetName(change.path, named, type);
  if (target.empty() || target == "." || target == ".." ||
      target.find('/') != std::string::npos || target.find('\0') !=
      std::string::npos) {
    return Fail("refusing to rename {}: name {} leaves its directory",
                change.path, Quote(target));
  }
  if (target.size() > NameMax(dir)) {
    return Fail(Error::Sys(ENAMETOOLONG, "rename to " + target));
  }
  const std::string renamed = path::Join(dir, target);
  const bool move = renamed != path::Join(dir, path::Base(change.path));
  struct stat st;
  if (move && ::lstat(renamed.c_str(), &st) == 0) {
    return Fail(Error::Sys(EEXIST, "rename " + change.path + " " + renamed));
  }

  if (after) {
    if (auto r = ReplaceFile(file->real, *after); !r) return Fail(r.error());
    out.rewritten = true;
  }
  if (move) {
    if (auto r = RenameNoReplace(change.path, renamed); !r) {
      if (out.rewritten) {
        // Put the old text back, so the failed change leaves no trace.
        if (auto u = ReplaceFile(file->real, *before); !u) {
          log::Printf("failed to restore {}: {}", file->real, u.error());
        }
      }
      return Fail(r.error());
    }
    out.path = renamed;
    out.renamed = true;
  }
  return out;
}

Result<> DeleteNoteFile(const std::string& notes_dir, const std::string& p) {
  auto file = CheckNoteFile(notes_dir, p);
  if (!file) {
    if (file.error().Is(ENOENT)) {
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0 && errno == ENOENT) return {};
    }
    return Fail(file.error());
  }
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::Sys(errno, "remove " + p));
  }
  return {};
}

Result<> ReplaceFile(const std::string& p, std::string_view content) {
  std::string target = p;
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    return Fail(Error::Sys(errno, "lstat " + p));
  }
  if (S_ISLNK(st.st_mode)) {
    auto real = RealPath(p);
    if (!real) return Fail(real.error());
    target = *real;
  }
  mode_t mode = 0644;
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  // In the note's own directory, so the rename stays on one file system.
  std::string dir = path::Dir(target);
  std::string tmpl = path::Join(dir, std::string(kTempPrefix) + "XXXXXX");
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::Sys(errno, "open " + tmpl));
  Fd tmp(fd);
  auto fail = [&](Error err) -> Result<> {
    tmp.Reset();
    ::unlink(tmpl.c_str());
    return Fail(std::move(err));
  };
  if (auto r = WriteAll(fd, content, tmpl); !r) return fail(r.error());
  if (::fchmod(fd, mode) != 0) return fail(Error::Sys(errno, "chmod " + tmpl));
  if (::fsync(fd) != 0) return fail(Error::Sys(errno, "sync " + tmpl));
  if (::close(tmp.Release()) != 0) {
    return fail(Error::Sys(errno, "close " + tmpl));
  }
  if (::rename(tmpl.c_str(), target.c_str()) != 0) {
    return fail(Error::Sys(errno, "rename " + tmpl + " " + target));
  }
  replacements.fetch_add(1, std::memory_order_relaxed);
  // Make the rename itself durable; the file is already replaced, so a
  // failure here is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

uint64_t FileReplacements() {
  return replacements.load(std::memory_order_relaxed);
}

}  // namespace tavelo::disk
