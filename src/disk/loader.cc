#include "disk/loader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "base/path.h"
#include "base/unicode.h"
#include "util/apply.h"

namespace tavelo::disk {

namespace {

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

// "dir/name" without cleaning: a relative dir stays relative and the path
// keeps the form the caller gave.
std::string joinName(const std::string& dir, const char* name) {
  std::string p;
  p.reserve(dir.size() + 1 + std::char_traits<char>::length(name));
  p = dir;
  if (!p.empty() && p.back() != '/') p += '/';
  p += name;
  return p;
}

// Reads the whole of the open file fd into *buf, reusing its storage.
// path only names the file in an error.
Result<> readAll(int fd, const std::string& path, std::string* buf) {
  struct stat st;
  size_t want = 4096;
  bool regular = false;
  if (::fstat(fd, &st) == 0) {
    regular = S_ISREG(st.st_mode);
    if (regular && st.st_size > 0) want = static_cast<size_t>(st.st_size) + 1;
  }
  if (buf->size() < want) buf->resize(want);
  size_t got = 0;
  for (;;) {
    if (got == buf->size()) buf->resize(buf->size() * 2);
    size_t room = buf->size() - got;
    ssize_t n = ::read(fd, buf->data() + got, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      buf->resize(0);
      return Fail(Error::Sys(e, "read " + path));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    // A regular file's read comes up short only at its end, so the extra
    // call that would return nothing is saved.
    if (regular && static_cast<size_t>(n) < room) break;
  }
  buf->resize(got);
  return {};
}

// Reads the file name relative to dirfd (AT_FDCWD for a plain path).
Result<> readFileAt(int dirfd, const char* name, const std::string& path,
                    std::string* buf) {
  int fd;
  do {
    fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Sys(errno, "open " + path));
  Fd closer(fd);
  return readAll(fd, path, buf);
}

// ext lower-cased; extensions are nearly always ASCII, which needs no
// Unicode tables.
std::string lowerExtension(std::string_view ext) {
  std::string out(ext);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) >= 0x80) return unicode::ToLower(ext);
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool isFrontMatterExtension(std::string_view lowerExt) {
  return lowerExt == ".org" || lowerExt == ".md" || lowerExt == ".txt";
}

// The record for the file name in dirfd, at path; buf is scratch space
// shared by the files of one load. With notesOnly a file whose name holds
// no identifier is not read, since its record is dropped anyway.
std::shared_ptr<metadata::Metadata> extractAt(int dirfd, const char* name,
                                              const std::string& path,
                                              std::string* buf,
                                              bool notesOnly,
                                              int* readErr = nullptr) {
  auto md = std::make_shared<metadata::Metadata>(metadata::ParseFilename(path));
  if (notesOnly && md->Identifier.empty()) return md;
  std::string ext = lowerExtension(GetLastExtension(path));
  if (!isFrontMatterExtension(ext)) return md;
  if (auto r = readFileAt(dirfd, name, path, buf); !r) {
    if (readErr != nullptr) *readErr = r.error().errnum();
    return md;
  }
  std::string title = extractTitleFromContent(*buf, ext);
  if (!title.empty()) md->Title = std::move(title);
  return md;
}

// The depth-first walk of LoadAll.
class Walker {
 public:
  Result<> Walk(const std::string& root) {
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) {
      return Fail(Error::Sys(errno, "lstat " + root));
    }
    if (!S_ISDIR(st.st_mode)) {
      // The name alone decides whether a file is a note, so a file that
      // is not one is never opened.
      keep(extractAt(AT_FDCWD, root.c_str(), root, &buf_, true));
      return {};
    }
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::Sys(errno, "open " + root));
    return walkDir(fd, root);
  }

  metadata::Results Take() { return std::move(out_); }

 private:
  // Walks the directory open as fd (taken over) whose path is dir.
  Result<> walkDir(int fd, const std::string& dir) {
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      int e = errno;
      ::close(fd);
      return Fail(Error::Sys(e, "open " + dir));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
    // Names with the entry types the directory reports, where it does.
    std::vector<std::pair<std::string, unsigned char>> entries;
    for (;;) {
      errno = 0;
      struct dirent* ent = ::readdir(d);
      if (ent == nullptr) {
        if (errno != 0) return Fail(Error::Sys(errno, "readdirent " + dir));
        break;
      }
      const char* n = ent->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) {
        continue;
      }
      entries.emplace_back(n, ent->d_type);
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    int dfd = ::dirfd(d);
    for (const auto& [name, type] : entries) {
      std::string p = joinName(dir, name.c_str());
      bool isDir = type == DT_DIR;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return Fail(Error::Sys(errno, "lstat " + p));
        }
        isDir = S_ISDIR(st.st_mode);
      }
      if (isDir) {
        int sub = ::openat(dfd, name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (sub < 0) return Fail(Error::Sys(errno, "open " + p));
        if (auto r = walkDir(sub, p); !r) return r;
        continue;
      }
      int readErr = 0;
      auto md = extractAt(dfd, name.c_str(), p, &buf_, true, &readErr);
      // A regular file that is gone by the time it is opened vanished
      // during the walk; a link may dangle, and that is no walk error.
      if (readErr == ENOENT && type == DT_REG) {
        return Fail(Error::Sys(ENOENT, "lstat " + p));
      }
      keep(std::move(md));
    }
    return {};
  }

  void keep(std::shared_ptr<metadata::Metadata> md) {
    if (!md->Identifier.empty()) out_.push_back(std::move(md));
  }

  metadata::Results out_;
  std::string buf_;
};

// The first position at or after from where a line begins with prefix, or
// npos. Every pattern below begins with (?m)^ and a literal, so no match
// can start before this position and the search may begin there.
size_t firstLineWith(std::string_view text, std::string_view prefix,
                     size_t from = 0) {
  for (size_t p = from; p < text.size();) {
    if ((p == 0 || text[p - 1] == '\n') &&
        text.compare(p, prefix.size(), prefix) == 0) {
      return p;
    }
    size_t nl = text.find('\n', p);
    if (nl == std::string_view::npos) break;
    p = nl + 1;
  }
  return std::string_view::npos;
}

// The leftmost match of re in text, which can only start at a line
// beginning with prefix, without prefix itself. Asking RE2 for groups
// costs several times as much as finding the match, and the patterns that
// use this are a prefix, blanks and the group, so the trimmed remainder of
// the match is the trimmed group.
bool searchAfterPrefix(std::string_view text, const re2::RE2& re,
                       std::string_view prefix, std::string_view* rest) {
  size_t start = firstLineWith(text, prefix);
  if (start == std::string_view::npos) return false;
  re2::StringPiece t(text.data(), text.size());
  re2::StringPiece whole;
  if (!re.Match(t, start, t.size(), re2::RE2::UNANCHORED, &whole, 1)) {
    return false;
  }
  std::string_view m(whole.data(), whole.size());
  m.remove_prefix(prefix.size());
  *rest = m;
  return true;
}

bool isRegexSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The title group of the Markdown block pattern
//   (?ms)^---\n.*?^title:\s*(.+?)$.*?^---
// Asking RE2 for the group costs several times as much as finding the
// match, so only the match is found and the group is then read off it by
// the pattern's own preferences: the first "title:" line of the match,
// the longest run of blanks after it that still leaves a group, and the
// shortest group that ends at a line end.
bool markdownBlockTitle(std::string_view text, std::string_view* group) {
  static const re2::RE2 block(R"((?ms)^---\n.*?^title:\s*(.+?)$.*?^---)");
  size_t start = firstLineWith(text, "---\n");
  if (start == std::string_view::npos) return false;
  re2::StringPiece t(text.data(), text.size());
  re2::StringPiece whole;
  if (!block.Match(t, start, t.size(), re2::RE2::UNANCHORED, &whole, 1)) {
    return false;
  }
  size_t mStart = static_cast<size_t>(whole.data() - text.data());
  size_t mEnd = mStart + whole.size();
  // The match ends with a line "---", so mEnd-4 is the newline before it,
  // the last line end a group can end at.
  size_t lastEnd = mEnd - 4;
  size_t title = firstLineWith(text.substr(0, mEnd), "title:", mStart + 4);
  if (title == std::string_view::npos || title + 6 >= lastEnd) return false;
  size_t w = title + 6;
  while (w < text.size() && isRegexSpace(text[w])) ++w;
  if (w >= lastEnd) w = lastEnd - 1;
  size_t e = w + 1;
  while (e < text.size() && text[e] != '\n') ++e;
  *group = text.substr(w, e - w);
  return true;
}

// Writes all of data to fd.
Result<> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys(errno, "write " + path));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The file that a rewrite of path replaces: path itself, or for a
// symbolic link the file that the link chain ends at, so the link stays.
Result<std::string> replacementTarget(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return Fail(Error::Sys(errno, "lstat " + path));
  }
  if (!S_ISLNK(st.st_mode)) return path;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return Fail(Error::Sys(errno, "realpath " + path));
  std::string target(real);
  std::free(real);
  return target;
}

// Replaces the file at path with content: the new text goes to a fresh
// file beside it, is flushed to disk and given the old permission bits,
// and is then renamed over path. On failure path is untouched and the
// temporary file is gone.
Result<> replaceFile(const std::string& path, std::string_view content) {
  auto target = replacementTarget(path);
  if (!target) return Fail(target.error());
  struct stat st;
  mode_t mode = 0644;
  if (::stat(target->c_str(), &st) == 0) mode = st.st_mode & 07777;

  // A hidden name that no note name can take, in the note's own
  // directory so that the rename stays within one file system.
  std::string dir = path::Dir(*target);
  std::string tmpl = dir + "/." + path::Base(*target) + ".tmp-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::Sys(errno, "open " + tmpl));
  Fd file(fd);
  auto fail = [&](Error err) -> Result<> {
    file.Reset();
    ::unlink(tmpl.c_str());
    return Fail(std::move(err));
  };
  if (auto r = writeAll(fd, content, tmpl); !r) return fail(r.error());
  if (::fchmod(fd, mode) != 0) {
    return fail(Error::Sys(errno, "chmod " + tmpl));
  }
  if (::fsync(fd) != 0) return fail(Error::Sys(errno, "sync " + tmpl));
  if (::close(file.Release()) != 0) {
    return fail(Error::Sys(errno, "close " + tmpl));
  }
  if (::rename(tmpl.c_str(), target->c_str()) != 0) {
    return fail(Error::Sys(errno, "rename " + tmpl + " " + *target));
  }
  // Make the rename itself durable; the note is already replaced, so a
  // failure here is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

Result<metadata::Results> LoadAll(const std::string& dir) {
  Walker walker;
  if (auto r = walker.Walk(dir); !r) {
    return Wrapf(r.error(), "failed to walk directory");
  }
  return walker.Take();
}

Result<std::shared_ptr<metadata::Metadata>> ExtractMetadata(
    const std::string& path) {
  std::string buf;
  return extractAt(AT_FDCWD, path.c_str(), path, &buf, false);
}

std::string extractTitleFromContent(std::string_view content,
                                    std::string_view ext) {
  static const re2::RE2 orgTitle(R"((?m)^#\+title:\s*(.+)$)");
  static const re2::RE2 orgHeading(R"((?m)^\*+\s+(.+)$)");
  static const re2::RE2 mdHeading(R"((?m)^#\s+(.+)$)");

  std::string lower = lowerExtension(ext);
  std::string_view g;
  if (lower == ".org") {
    if (searchAfterPrefix(content, orgTitle, "#+title:", &g)) {
      return std::string(unicode::TrimSpace(g));
    }
    if (searchAfterPrefix(content, orgHeading, "*", &g)) {
      // The stars run on up to the blanks before the group.
      g.remove_prefix(std::min(g.find_first_not_of('*'), g.size()));
      return std::string(unicode::TrimSpace(g));
    }
    return "";
  }
  if (lower == ".md") {
    if (markdownBlockTitle(content, &g)) {
      size_t b = g.find_first_not_of('"');
      if (b == std::string_view::npos) return "";
      size_t e = g.find_last_not_of('"');
      return std::string(unicode::TrimSpace(g.substr(b, e - b + 1)));
    }
    if (searchAfterPrefix(content, mdHeading, "#", &g)) {
      return std::string(unicode::TrimSpace(g));
    }
    return "";
  }
  return "";
}

std::string GetLastExtension(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

std::string GetFullExtension(std::string_view path) {
  std::string last = GetLastExtension(path);
  if (last.empty()) return last;
  std::string rest = GetLastExtension(path.substr(0, path.size() - last.size()));
  return rest + last;
}

std::string GetContentExtension(std::string_view path) {
  std::string full = GetFullExtension(path);
  // The pieces of full between its dots; the first is always empty.
  std::vector<std::string_view> pieces;
  std::string_view rest = full;
  for (;;) {
    size_t dot = rest.find('.');
    pieces.push_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (pieces.size() < 3) return full;
  return "." + std::string(pieces[1]);
}

bool SupportsFrontMatter(std::string_view path) {
  return isFrontMatterExtension(lowerExtension(GetLastExtension(path)));
}

Result<frontmatter::Parsed> ExtractFrontMatter(const std::string& path) {
  std::string content;
  if (auto r = readFileAt(AT_FDCWD, path.c_str(), path, &content); !r) {
    return Wrapf(r.error(), "failed to read file");
  }
  return frontmatter::Unmarshal(content,
                                lowerExtension(GetLastExtension(path)));
}

Result<> UpdateFrontMatter(const std::string& path,
                           const metadata::FrontMatter& fm,
                           std::string_view fileType) {
  if (!SupportsFrontMatter(path)) return {};
  std::string content;
  if (auto r = readFileAt(AT_FDCWD, path.c_str(), path, &content); !r) {
    return Wrapf(r.error(), "failed to read file");
  }
  auto updated = util::Apply(content, fm, fileType);
  if (!updated) return Wrapf(updated.error(), "failed to apply front matter");
  return replaceFile(path, *updated);
}

}  // namespace tavelo::disk
