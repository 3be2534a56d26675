// The file helpers every layer shares: an owner for a file descriptor, and
// reading and writing whole buffers with interrupted calls and short
// transfers handled.
#ifndef TAVELO_BASE_FILE_H_
#define TAVELO_BASE_FILE_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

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

// Writes all of data to fd. The error's context is "write" followed by
// what, when what is not empty.
Result<> WriteAll(int fd, std::string_view data, std::string_view what = {});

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

struct WalkOptions {
  // A symbolic link is visited as what it names (so a link to a regular
  // file counts as a regular file); either way a link is never walked into.
  bool follow_links = false;
  // Entries whose names start with a dot are visited and walked into.
  bool hidden = true;
};

// One entry the walk met: its path relative to the root, its own name,
// and whether it is a regular file.
struct WalkEntry {
  std::string_view rel;
  std::string_view name;
  bool regular;
};

// Walks the tree below root, descending real directories only, and calls
// visit for every other entry, in no particular order. A directory that
// cannot be read is skipped, as is an entry that vanishes on the way.
void WalkTree(const std::string& root, const WalkOptions& options,
              const std::function<void(const WalkEntry&)>& visit);

}  // namespace tavelo::file

#endif  // TAVELO_BASE_FILE_H_
