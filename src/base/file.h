// The file helpers every layer shares: an owner for a file descriptor,
// reading and writing whole buffers with interrupted calls and short
// transfers handled, replacing a file crash-safely, and walking a tree.
#ifndef TAVELO_BASE_FILE_H_
#define TAVELO_BASE_FILE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavelo::file {

// Owns one file descriptor and closes it when it goes out of scope. Moves
// hand the descriptor over; copies are not allowed.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(other.Release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) Adopt(other.Release());
    return *this;
  }
  ~Fd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the descriptor up without closing it.
  int Release() { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and takes fd.
  void Adopt(int fd);
  // Closes the descriptor held, if any.
  void Reset();

 private:
  int fd_;
};

// What kind of descriptor WriteAll writes to.
enum class Sink {
  kFile,
  // A descriptor that may be a socket: a peer that has gone away fails the
  // write with EPIPE instead of raising SIGPIPE. Anything else that is not
  // a socket is written as a file.
  kSocket,
};

// Writes all of data to fd. The error's context is "write" followed by
// what, when what is not empty.
Result<> WriteAll(int fd, std::string_view data, std::string_view what = {},
                  Sink sink = Sink::kFile);

// Reads from fd into dst until limit bytes or the end of the file; gives
// the count read. The error's context is "read" followed by what.
Result<size_t> ReadUpTo(int fd, char* dst, size_t limit,
                        std::string_view what = {});

// Reads at most limit bytes from fd into *out, resized to the bytes read
// (and cleared on error).
Result<> ReadHead(int fd, size_t limit, std::string* out,
                  std::string_view what = {});

// The whole content of the file at path.
Result<std::string> ReadFile(const std::string& path);

// A new file in a directory, under a unique name that starts with a prefix
// the caller picks (six random characters follow it). It is removed when
// this goes out of scope, unless Keep says it has been renamed into place.
class TempFile {
 public:
  // Creates the file, empty, open for writing. The error's context is
  // "open" and the name's pattern.
  static Result<TempFile> Create(const std::string& dir,
                                 std::string_view prefix);

  TempFile(TempFile&& other) noexcept
      : fd_(std::move(other.fd_)), path_(std::exchange(other.path_, {})) {}
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile();

  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Gives the file the permission bits mode, flushes it to disk and
  // closes it.
  Result<> Finish(mode_t mode);
  // The file now stands under another name: it is no longer removed.
  void Keep() { path_.clear(); }

 private:
  TempFile(Fd fd, std::string path)
      : fd_(std::move(fd)), path_(std::move(path)) {}

  Fd fd_;
  std::string path_;
};

// Flushes the directory dir, so the renames in it last. Nothing is
// reported: the renames are done either way.
void SyncDir(const std::string& dir);

// Writes the new content of a file into the temporary file it is given.
using Filler = std::function<Result<>(const TempFile& tmp)>;

// Replaces the file at path (a link at path is itself replaced, not the
// file it names) with what fill writes: that goes to a temporary file beside
// path, its name starting with temp_prefix, which is flushed to disk, takes
// the permission bits mode (unset: those of the file path names, or 0644
// where there is none) and is renamed over path; then the directory is
// flushed. A crash leaves the old file or
// the new one, and at most the temporary file. On any failure the file is
// as it was and the temporary file is gone.
Result<> ReplaceAtomically(const std::string& path, const Filler& fill,
                           std::string_view temp_prefix,
                           std::optional<mode_t> mode = std::nullopt);

// The same, with content as the new text.
Result<> ReplaceAtomically(const std::string& path, std::string_view content,
                           std::string_view temp_prefix,
                           std::optional<mode_t> mode = std::nullopt);

struct WalkOptions {
  // A symbolic link is visited as what it names (so a link to a regular
  // file counts as a regular file); either way a link is never walked into.
  bool follow_links = false;
  // Entries whose names start with a dot are visited and walked into.
  bool hidden = true;
  // Each directory's entries are visited in byte-wise order of their
  // names (so the whole walk is in a fixed depth-first order); otherwise in
  // the order the directory lists them.
  bool sorted = false;
};

// One entry the walk met: its path relative to the root, its own name,
// and whether it is a regular file.
struct WalkEntry {
  std::string_view rel;
  std::string_view name;
  bool regular;
};

// The names one directory lists, as a TreeVisitor sees them once the
// directory has been read, before any is visited.
class DirListing {
 public:
  size_t size() const { return entries_.size(); }
  std::string_view name(size_t i) const {
    return std::string_view(names_.data() + entries_[i].off, entries_[i].len);
  }
  // The d_type the directory gave for entry i (DT_UNKNOWN where it gave
  // none).
  unsigned char type(size_t i) const { return entries_[i].type; }
  // Adds an entry to be visited like the listed ones.
  void Add(std::string_view name, unsigned char type);

 private:
  friend class TreeWalker;
  // The first sixteen bytes of the name, big-endian and zero-padded: they
  // order entries as their names do as far as they go, and names hold no
  // NUL byte, so a shorter name sorts first just as it should.
  struct Entry {
    uint64_t key[2];
    size_t off;
    size_t len;
    unsigned char type;
  };
  void Sort();
  void Clear() {
    names_.clear();
    entries_.clear();
  }

  // All names in one store, NUL-terminated, so a directory costs a few
  // allocations rather than one per entry.
  std::string names_;
  std::vector<Entry> entries_;
};

// One entry as a TreeVisitor is given it: the directory it is in, open
// as dirfd, its NUL-terminated name there, its path ("root/rel", the root
// as the caller gave it) and its kind: DT_REG, DT_LNK or DT_FIFO (standing
// for any other kind); with follow_links a link is given as what it names.
struct TreeEntry {
  int dirfd;
  const char* name;
  std::string_view path;
  std::string_view rel;
  unsigned char type;
};

// What a walk calls back into. Every method but Visit may be left as is.
class TreeVisitor {
 public:
  virtual ~TreeVisitor() = default;
  // Called for each name as the directory dirfd at dir_path is read, with
  // the type it reports; false leaves the entry out of the walk. The
  // visitor may act on the entry there (remove it, say).
  virtual bool Keep(int dirfd, std::string_view dir_path, const char* name,
                    unsigned char type) {
    (void)dirfd, (void)dir_path, (void)name, (void)type;
    return true;
  }
  // Called once the directory has been read, before its entries are
  // visited; the visitor may look at them and add to them.
  virtual void Listed(int dirfd, std::string_view dir_path,
                      DirListing* listing) {
    (void)dirfd, (void)dir_path, (void)listing;
  }
  // Called with the path of each directory just before it is opened.
  virtual void BeforeOpenDir(const std::string& path) { (void)path; }
  // Called for every entry that is not a real directory.
  virtual void Visit(const TreeEntry& entry) = 0;
  // A directory below the root, or an entry, at path that could not be
  // opened, read or looked at (not one that is gone); the walk goes on
  // without it.
  virtual void Skip(std::string_view path, const Error& err) {
    (void)path, (void)err;
  }
};

// Walks a tree, depth first, descending real directories only; every
// directory is opened relative to the one it is in, never by following a
// link.
class TreeWalker {
 public:
  explicit TreeWalker(const WalkOptions& options) : options_(options) {}

  // Walks the directory root, calling back into visitor. Fails only when
  // root itself cannot be opened or read ("open root", "readdirent
  // root").
  Result<> Walk(const std::string& root, TreeVisitor* visitor);
  // The same for the directory already open as fd (taken over), whose
  // path is root; BeforeOpenDir is not called for it.
  Result<> WalkOpen(int fd, const std::string& root, TreeVisitor* visitor);

 private:
  Result<> WalkDir(int fd, bool top);

  WalkOptions options_;
  TreeVisitor* visitor_ = nullptr;
  size_t root_len_ = 0;
  // The path of the entry at hand, built in place.
  std::string path_;
};

// Walks the tree below root and calls visit for every entry that is not a
// real directory (a directory that cannot be read is skipped, as is an
// entry that vanishes on the way).
void WalkTree(const std::string& root, const WalkOptions& options,
              const std::function<void(const WalkEntry&)>& visit);

}  // namespace tavelo::file

#endif  // TAVELO_BASE_FILE_H_
