// A directory held open, and the file operations made relative to it.
//
// Whatever a path names can change between a look at it and the act on
// it: a directory on the way can be swapped for a link to somewhere else.
// A Dir is opened once and every later step (open, create, rename, link,
// unlink, stat) is made with the *at calls relative to its descriptor, so
// the look and the act meet the same directory. Directories below one are
// opened without following any link (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS where the kernel has it, else one O_NOFOLLOW
// component at a time), so a walk never leaves the tree it starts in.
//
// A Dir is a value: it may be moved, and read from any thread; the
// directory it holds stays the same for its whole life.
//
// Every operation first asks the test seam (SetFileOpHookForTesting), which
// may fail it with an error number or act on the tree just before it.
#ifndef TAVELO_BASE_DIR_H_
#define TAVELO_BASE_DIR_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/file.h"

namespace tavelo::file {

// The kinds of operation the seam is told of.
enum class FileOp {
  kOpenDir,
  kOpen,
  kCreate,
  kStat,
  kWrite,
  kSync,
  kRename,
  kExchange,
  kLink,
  kUnlink,
  kMkdir,
};

// Called before each operation of a Dir, a DirTemp and WriteAll on a
// file, with the kind and the name acted on; a non-zero return fails the
// operation with that error number. Empty by default; set it only while
// no other thread works on files.
using FileOpHook = std::function<int(FileOp op, std::string_view name)>;
void SetFileOpHookForTesting(FileOpHook hook);

// Test hook: false makes Sub walk one component at a time as it does
// where the kernel has no openat2.
void UseOpenat2ForTesting(bool use);

// What the seam says of an operation: 0 to go on, else an error number.
int FileOpCheck(FileOp op, std::string_view name);

// Whether two stats describe one file with the same content: same device
// and inode, size and modification time. A change of status alone (a
// rename, a chmod) does not count.
bool SameContent(const struct stat& a, const struct stat& b);

// SameContent, and the status change time unchanged too: nothing at all
// has been done to the file.
bool Untouched(const struct stat& a, const struct stat& b);

class Dir {
 public:
  Dir() = default;
  Dir(Dir&&) noexcept = default;
  Dir& operator=(Dir&&) noexcept = default;

  // Opens the directory at path. A link at path itself is followed (a
  // notes directory may be one); none below it ever is.
  static Result<Dir> Open(const std::string& path);

  // Opens the directory rel (a relative path, "" or "." for this one)
  // below this one, following no link on the way and never leaving it.
  // With make, missing directories on the way are made (mode 0755).
  Result<Dir> Sub(std::string_view rel, bool make = false) const;

  // The same directory, named p in messages.
  Dir Named(std::string p) && {
    path_ = std::move(p);
    return std::move(*this);
  }

  // The same directory opened anew (its own place for listing).
  Result<Dir> Dup() const;

  bool valid() const { return fd_.valid(); }
  // Gives the descriptor up, to be closed by the caller.
  int Release() { return fd_.Release(); }
  int fd() const { return fd_.get(); }
  // The path it was opened by, for messages.
  const std::string& path() const { return path_; }
  // path joined with name, for messages.
  std::string PathOf(std::string_view name) const;

  // The status of name, a link not followed.
  Result<struct stat> Stat(const std::string& name) const;
  // The status of the directory itself.
  Result<struct stat> StatSelf() const;

  // Opens name for reading, never following a link and never blocking;
  // it must be a regular file.
  Result<Fd> OpenRegular(const std::string& name) const;

  // Renames from to to within this directory, failing with EEXIST when to
  // exists (a link and an unlink where the file system has no
  // RENAME_NOREPLACE).
  Result<> RenameNoReplace(const std::string& from,
                           const std::string& to) const;
  // Renames from over to, which is replaced.
  Result<> RenameOver(const std::string& from, const std::string& to) const;
  // Swaps the files named a and b at once. EINVAL where the file system
  // cannot.
  Result<> Exchange(const std::string& a, const std::string& b) const;
  // Removes the file name (ENOENT when it is gone).
  Result<> Unlink(const std::string& name) const;
  // Reads the link name.
  Result<std::string> ReadLink(const std::string& name) const;
  // Flushes the directory, so the renames in it last. Nothing is
  // reported: the renames are done either way.
  void Sync() const;

 private:
  Dir(Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  Fd fd_;
  std::string path_;
};

// A new file in a held directory under a unique name that starts with a
// prefix (six random characters follow), open for writing. It is removed
// when this goes out of scope, unless Keep says it now stands elsewhere.
class DirTemp {
 public:
  static Result<DirTemp> Create(const Dir& dir, std::string_view prefix,
                                mode_t mode = 0600);

  DirTemp(DirTemp&& other) noexcept
      : dir_(std::move(other.dir_)),
        fd_(std::move(other.fd_)),
        name_(std::exchange(other.name_, {})) {}
  DirTemp& operator=(DirTemp&&) = delete;
  ~DirTemp();

  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  // Writes all of data at the end of what is written so far.
  Result<> Write(std::string_view data) const;
  // Gives the file the permission bits mode and flushes it to disk; it
  // stays open, so its status can still be read.
  Result<> Finish(mode_t mode) const;
  // The file no longer stands under its name: it is not removed.
  void Keep() { name_.clear(); }

 private:
  DirTemp(Dir dir, Fd fd, std::string name)
      : dir_(std::move(dir)), fd_(std::move(fd)), name_(std::move(name)) {}

  Dir dir_;
  Fd fd_;
  std::string name_;
};

}  // namespace tavelo::file

#endif  // TAVELO_BASE_DIR_H_
