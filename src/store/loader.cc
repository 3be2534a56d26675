#include "store/loader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/path.h"
#include "base/log.h"
#include "base/unicode.h"
#include "store/change.h"
#include "note/apply.h"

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

// Whether a file is known to be a regular file before it is read.
enum class FileKind { kRegular, kUnknown };

// Reads the whole of the open file fd into the front of *buf and returns
// its length. buf is scratch storage: it is grown as needed and never
// shrunk, so a buffer reused across files is cleared and allocated only
// when a file outgrows it. Of a regular file a read comes up short only at
// its end, which saves the call that would return nothing; of a file whose
// kind is unknown, fstat tells its kind and a size to start from. path
// only names the file in an error.
Result<size_t> readAll(int fd, std::string_view path, std::string* buf,
                       FileKind kind) {
  bool regular = kind == FileKind::kRegular;
  size_t want = 4096;
  if (!regular) {
    struct stat st;
    if (::fstat(fd, &st) == 0) {
      regular = S_ISREG(st.st_mode);
      if (regular && st.st_size > 0) want = static_cast<size_t>(st.st_size) + 1;
    }
  }
  if (buf->size() < want) buf->resize(want);
  size_t got = 0;
  for (;;) {
    if (got == buf->size()) buf->resize(buf->size() * 2);
    size_t room = buf->size() - got;
    ssize_t n = ::read(fd, buf->data() + got, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys(errno, fmt::format("read {}", path)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
    if (regular && static_cast<size_t>(n) < room) break;
  }
  return got;
}

// Opens the file name relative to dirfd (AT_FDCWD for a plain path) and
// reads it as readAll does.
Result<size_t> readFileAt(int dirfd, const char* name, std::string_view path,
                          std::string* buf, FileKind kind) {
  int fd;
  do {
    fd = ::openat(dirfd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Sys(errno, fmt::format("open {}", path)));
  Fd closer(fd);
  return readAll(fd, path, buf, kind);
}

// The whole file at path as a string.
Result<std::string> readFile(const std::string& path) {
  std::string content;
  auto n = readFileAt(AT_FDCWD, path.c_str(), path, &content,
                      FileKind::kUnknown);
  if (!n) return Fail(n.error());
  content.resize(*n);
  return content;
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
// no identifier is not read, since its record is dropped anyway. A failed
// read leaves the title from the name and its errno in *readErr.
std::shared_ptr<metadata::Metadata> extractAt(int dirfd, const char* name,
                                              std::string_view path,
                                              std::string* buf, FileKind kind,
                                              bool notesOnly,
                                              int* readErr = nullptr) {
  auto md = std::make_shared<metadata::Metadata>(metadata::ParseFilename(path));
  if (notesOnly && md->Identifier.empty()) return md;
  std::string ext = lowerExtension(GetLastExtension(path));
  if (!isFrontMatterExtension(ext)) return md;
  auto n = readFileAt(dirfd, name, path, buf, kind);
  if (!n) {
    if (readErr != nullptr) *readErr = n.error().errnum();
    return md;
  }
  std::string title =
      extractTitleFromContent(std::string_view(buf->data(), *n), ext);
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
      keep(extractAt(AT_FDCWD, root.c_str(), root, &buf_, FileKind::kUnknown,
                     true));
      return {};
    }
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::Sys(errno, "open " + root));
    path_ = root;
    return walkDir(fd);
  }

  metadata::Results Take() { return std::move(out_); }

 private:
  // One directory entry: its name at off in the directory's name store,
  // NUL-terminated, and the type the directory reports for it.
  // Its first sixteen bytes, big-endian and zero-padded, order entries
  // as their names do as far as they go; names hold no NUL byte, so a
  // shorter name sorts first just as it should.
  struct Entry {
    uint64_t key[2];
    size_t off;
    size_t len;
    unsigned char type;
  };

  static uint64_t keyOf(const char* name, size_t len) {
    uint64_t k = 0;
    for (size_t i = 0; i < 8; ++i) {
      k = (k << 8) | (i < len ? static_cast<unsigned char>(name[i]) : 0);
    }
    return k;
  }

  // Walks the directory open as fd (taken over) whose path is path_.
  // Entry paths are built in path_ itself, which is as it was on return.
  Result<> walkDir(int fd) {
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      int e = errno;
      ::close(fd);
      return Fail(Error::Sys(e, "open " + path_));
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(d, ::closedir);
    // All names in one store, so a directory costs a few allocations
    // rather than one per entry.
    std::string names;
    std::vector<Entry> entries;
    for (;;) {
      errno = 0;
      struct dirent* ent = ::readdir(d);
      if (ent == nullptr) {
        if (errno != 0) return Fail(Error::Sys(errno, "readdirent " + path_));
        break;
      }
      const char* n = ent->d_name;
      if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) {
        continue;
      }
      if (IsTempFileName(n) && ent->d_type != DT_DIR) {
        // What a rewrite cut short left behind: never a note, so it goes.
        if (::unlinkat(::dirfd(d), n, 0) != 0 && errno != ENOENT) {
          log::Printf("failed to remove {}/{}: {}", path_, n,
                      Error::Sys(errno));
        }
        continue;
      }
      size_t len = std::char_traits<char>::length(n);
      uint64_t k0 = keyOf(n, len);
      uint64_t k1 = len > 8 ? keyOf(n + 8, len - 8) : 0;
      entries.push_back({{k0, k1}, names.size(), len, ent->d_type});
      names.append(n, len + 1);
    }
    auto nameOf = [&names](const Entry& e) {
      return std::string_view(names.data() + e.off, e.len);
    };
    std::sort(entries.begin(), entries.end(),
              [&](const Entry& a, const Entry& b) {
                if (a.key[0] != b.key[0]) return a.key[0] < b.key[0];
                if (a.key[1] != b.key[1]) return a.key[1] < b.key[1];
                if (a.len <= 16 || b.len <= 16) return a.len < b.len;
                return nameOf(a).substr(16) < nameOf(b).substr(16);
              });

    // "dir/name" without cleaning: a relative dir stays relative and the
    // path keeps the form the caller gave.
    const size_t dirLen = path_.size();
    if (!path_.empty() && path_.back() != '/') path_ += '/';
    const size_t baseLen = path_.size();
    int dfd = ::dirfd(d);
    for (const Entry& entry : entries) {
      const char* name = names.data() + entry.off;
      path_.resize(baseLen);
      path_.append(name, entry.len);
      bool isDir = entry.type == DT_DIR;
      FileKind kind =
          entry.type == DT_REG ? FileKind::kRegular : FileKind::kUnknown;
      if (entry.type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          return Fail(Error::Sys(errno, "lstat " + path_));
        }
        isDir = S_ISDIR(st.st_mode);
        if (S_ISREG(st.st_mode)) kind = FileKind::kRegular;
      }
      if (isDir) {
        int sub =
            ::openat(dfd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        if (sub < 0) return Fail(Error::Sys(errno, "open " + path_));
        if (auto r = walkDir(sub); !r) return r;
        continue;
      }
      int readErr = 0;
      auto md = extractAt(dfd, name, path_, &buf_, kind, true, &readErr);
      // A regular file that is gone by the time it is opened vanished
      // during the walk; a link may dangle, and that is no walk error.
      if (readErr == ENOENT && entry.type == DT_REG) {
        return Fail(Error::Sys(ENOENT, "lstat " + path_));
      }
      keep(std::move(md));
    }
    path_.resize(dirLen);
    return {};
  }

  void keep(std::shared_ptr<metadata::Metadata> md) {
    if (!md->Identifier.empty()) out_.push_back(std::move(md));
  }

  metadata::Results out_;
  // The path of the entry at hand.
  std::string path_;
  // File contents, shared by every file of the walk; large enough from
  // the start for a typical note, so it is rarely grown.
  std::string buf_ = std::string(64 * 1024, '\0');
};

// The first position at or after from where a line begins with prefix, or
// npos. Every pattern below begins with (?m)^ and a literal, so no match
// can start before this position and the search may begin there.
size_t firstLineWith(std::string_view text, std::string_view prefix,
                     size_t from = 0) {
  for (size_t p = from; p < text.size();) {
    if ((p == 0 || text[p - 1] == '\n') && text[p] == prefix[0] &&
        text.compare(p, prefix.size(), prefix) == 0) {
      return p;
    }
    size_t nl = text.find('\n', p);
    if (nl == std::string_view::npos) break;
    p = nl + 1;
  }
  return std::string_view::npos;
}

bool isRegexSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// Whether text is all ASCII, checked eight bytes at a time.
bool isAscii(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if ((w & 0x8080808080808080ULL) != 0) return false;
  }
  for (; n > 0; ++p, --n) {
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  }
  return true;
}

// The title patterns are matched by hand, treating every byte as one
// character. That can only find more matches than RE2 does, whose "."
// refuses bytes that are not valid UTF-8, never fewer: where the hand
// search finds nothing RE2 finds nothing either, and where its match lies
// wholly in ASCII RE2 gives the same match. Any other case is left to RE2.

// The extent of the leftmost match of
//   (?m)^PREFIX\s*(.+)$      (stars false, needSpace false)
//   (?m)^PREFIX\s+(.+)$      (stars false, needSpace true)
//   (?m)^PREFIX\**\s+(.+)$   (stars true, needSpace true)
// with every byte taken as one character; false when there is none.
bool lineMatchBytes(std::string_view text, std::string_view prefix,
                    bool stars, bool needSpace, size_t* mStart,
                    size_t* mEnd) {
  const size_t n = text.size();
  for (size_t q = firstLineWith(text, prefix); q != std::string_view::npos;
       q = firstLineWith(text, prefix, q + 1)) {
    size_t w0 = q + prefix.size();
    // More stars never leave a blank next, so the run is taken whole.
    if (stars) {
      while (w0 < n && text[w0] == '*') ++w0;
    }
    size_t w = w0;
    while (w < n && isRegexSpace(text[w])) ++w;
    if (needSpace && w == w0) continue;
    if (w == n) {
      // Blanks to the end: the group starts at the last of them that is
      // no newline, if that still leaves the blanks the pattern needs.
      size_t lo = w0 + (needSpace ? 1 : 0);
      while (w > lo && text[w - 1] == '\n') --w;
      if (w == lo) continue;
      --w;
    }
    size_t e = text.find('\n', w);
    *mStart = q;
    *mEnd = e == std::string_view::npos ? n : e;
    return true;
  }
  return false;
}

// The leftmost match of re in text, which is one of the patterns of
// lineMatchBytes, without prefix itself. Asking RE2 for groups costs
// several times as much as finding the match, and these patterns are a
// prefix, blanks and the group, so the trimmed remainder of the match is
// the trimmed group.
bool searchAfterPrefix(std::string_view text, const re2::RE2& re,
                       std::string_view prefix, bool stars, bool needSpace,
                       std::string_view* rest) {
  size_t mStart, mEnd;
  if (!lineMatchBytes(text, prefix, stars, needSpace, &mStart, &mEnd)) {
    return false;
  }
  std::string_view m = text.substr(mStart, mEnd - mStart);
  if (!isAscii(m)) {
    re2::StringPiece t(text.data(), text.size());
    re2::StringPiece whole;
    if (!re.Match(t, mStart, t.size(), re2::RE2::UNANCHORED, &whole, 1)) {
      return false;
    }
    m = std::string_view(whole.data(), whole.size());
  }
  m.remove_prefix(prefix.size());
  *rest = m;
  return true;
}

bool isAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// unicode::TrimSpace(text), which decodes every character; titles are
// nearly always bounded by ASCII, where the ends alone decide.
std::string_view trimSpace(std::string_view text) {
  while (!text.empty() && isAsciiSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isAsciiSpace(text.back())) text.remove_suffix(1);
  if (text.empty() || (static_cast<unsigned char>(text.front()) < 0x80 &&
                       static_cast<unsigned char>(text.back()) < 0x80)) {
    return text;
  }
  return unicode::TrimSpace(text);
}

// The extent of the leftmost match of the Markdown block pattern
//   (?ms)^---\n.*?^title:\s*(.+?)$.*?^---
// with every byte taken as one character; false when there is none. A
// match can start only at the first "---" line and use only the first
// "title:" line after it: any later choice would match from there too.
// The blanks after "title:" are taken whole, the group ends at the first
// line end after them and the match at the first "---" line from there;
// failing that, the one shorter way left is a group of the blank before
// a newline that ends the blanks, right before a "---" line.
bool markdownBlockBytes(std::string_view text, size_t* mStart, size_t* mEnd) {
  constexpr size_t npos = std::string_view::npos;
  const size_t n = text.size();
  size_t start = firstLineWith(text, "---\n");
  if (start == npos) return false;
  size_t title = firstLineWith(text, "title:", start + 4);
  if (title == npos) return false;
  size_t w0 = title + 6;
  size_t w = w0;
  while (w < n && isRegexSpace(text[w])) ++w;
  if (w < n) {
    size_t g = text.find('\n', w + 1);
    if (g != npos) {
      size_t fence = firstLineWith(text, "---", g);
      if (fence != npos) {
        *mStart = start;
        *mEnd = fence + 3;
        return true;
      }
    }
  }
  if (w >= w0 + 2 && text[w - 1] == '\n' && text.compare(w, 3, "---") == 0) {
    *mStart = start;
    *mEnd = w + 3;
    return true;
  }
  return false;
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
  size_t mStart, mEnd;
  if (!markdownBlockBytes(text, &mStart, &mEnd)) return false;
  if (!isAscii(text.substr(mStart, mEnd - mStart))) {
    re2::StringPiece t(text.data(), text.size());
    re2::StringPiece whole;
    if (!block.Match(t, mStart, t.size(), re2::RE2::UNANCHORED, &whole, 1)) {
      return false;
    }
    mStart = static_cast<size_t>(whole.data() - text.data());
    mEnd = mStart + whole.size();
  }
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
  return extractAt(AT_FDCWD, path.c_str(), path, &buf, FileKind::kUnknown,
                   false);
}

std::string extractTitleFromContent(std::string_view content,
                                    std::string_view ext) {
  static const re2::RE2 orgTitle(R"((?m)^#\+title:\s*(.+)$)");
  static const re2::RE2 orgHeading(R"((?m)^\*+\s+(.+)$)");
  static const re2::RE2 mdHeading(R"((?m)^#\s+(.+)$)");

  std::string lower = lowerExtension(ext);
  std::string_view g;
  if (lower == ".org") {
    if (searchAfterPrefix(content, orgTitle, "#+title:", false, false, &g)) {
      return std::string(trimSpace(g));
    }
    if (searchAfterPrefix(content, orgHeading, "*", true, true, &g)) {
      // The stars run on up to the blanks before the group.
      g.remove_prefix(std::min(g.find_first_not_of('*'), g.size()));
      return std::string(trimSpace(g));
    }
    return "";
  }
  if (lower == ".md") {
    if (markdownBlockTitle(content, &g)) {
      size_t b = g.find_first_not_of('"');
      if (b == std::string_view::npos) return "";
      size_t e = g.find_last_not_of('"');
      return std::string(trimSpace(g.substr(b, e - b + 1)));
    }
    if (searchAfterPrefix(content, mdHeading, "#", false, true, &g)) {
      return std::string(trimSpace(g));
    }
    return "";
  }
  return "";
}

std::string GetLastExtension(std::string_view path) {
  return std::string(metadata::LastExtension(path));
}

std::string GetFullExtension(std::string_view path) {
  return std::string(metadata::FullExtension(path));
}

std::string GetContentExtension(std::string_view path) {
  // A full extension has at most two parts; the first is the content's.
  std::string_view full = metadata::FullExtension(path);
  size_t second = full.find('.', 1);
  if (second == std::string_view::npos) return std::string(full);
  return std::string(full.substr(0, second));
}

bool SupportsFrontMatter(std::string_view path) {
  return isFrontMatterExtension(lowerExtension(GetLastExtension(path)));
}

Result<frontmatter::Parsed> ExtractFrontMatter(const std::string& path) {
  auto content = readFile(path);
  if (!content) return Wrapf(content.error(), "failed to read file");
  return frontmatter::Unmarshal(*content,
                                lowerExtension(GetLastExtension(path)));
}

Result<> UpdateFrontMatter(const std::string& path,
                           const metadata::FrontMatter& fm,
                           std::string_view fileType) {
  if (!SupportsFrontMatter(path)) return {};
  auto content = readFile(path);
  if (!content) return Wrapf(content.error(), "failed to read file");
  auto updated = util::Apply(*content, fm, fileType);
  if (!updated) return Wrapf(updated.error(), "failed to apply front matter");
  return ReplaceFile(path, *updated);
}

}  // namespace tavelo::disk
