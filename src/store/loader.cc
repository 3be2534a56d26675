#include "store/loader.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <malloc.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/unicode.h"
#include "note/file_type.h"
#include "note/metadata.h"
#include "note/record.h"
#include "note/tag.h"
#include "store/change.h"
#include "store/place.h"

namespace tavelo::store {

using internal::OpenRegular;
using internal::ReadHead;
using internal::ReadHeadInto;

namespace {

std::function<void(const std::string&)>& OpenHook() {
  static std::function<void(const std::string&)> hook;
  return hook;
}

void BeforeOpen(std::string_view p) {
  if (OpenHook()) OpenHook()(std::string(p));
}

using file::Fd;

// Renames from to to within the directory dfd, never over an existing
// file; a file system without RENAME_NOREPLACE gets a link and an unlink.
bool RenameNoReplaceAt(int dfd, const std::string& from,
                       const std::string& to) {
  if (::renameat2(dfd, from.c_str(), dfd, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::linkat(dfd, from.c_str(), dfd, to.c_str(), 0) != 0) return false;
  ::unlinkat(dfd, from.c_str(), 0);
  return true;
}

// Whether a base name is that of the backup a change with a rename keeps of
// the old file (store/change.h).
bool IsBackupFileName(std::string_view name) {
  return name.starts_with(kBackupPrefix);
}

// Notes whose heads are waiting to be read, at most this many at a time,
// from at most kMaxOpenDirs directories held open for them (fewer where the
// process may open few files, so the reads still find descriptors).
constexpr size_t kBatch = 2048;
constexpr size_t kMaxOpenDirs = 64;

size_t MaxOpenDirs() {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) {
    return kMaxOpenDirs;
  }
  return std::clamp<size_t>(static_cast<size_t>(rl.rlim_cur) / 16, 1,
                            kMaxOpenDirs);
}
// Below this many files one thread is faster than starting several.
constexpr size_t kFilesPerThread = 256;
constexpr unsigned kMaxThreads = 8;

// The depth-first walk of LoadAll and the reconcile: the tree walk with
// what a change cut short finished on the way, and a record for each note.
// The walk itself runs on one thread and queues the notes whose heads must
// be read; each batch of them is read on several threads, then its records
// and log lines are given out in walk order, so the result and the log are
// those of reading one file after another.
class Walker : public file::TreeVisitor {
 public:
  explicit Walker(std::string_view log_prefix) : log_prefix_(log_prefix) {}

  Result<> Walk(const std::string& root) {
    struct stat st;
    if (::lstat(root.c_str(), &st) != 0) {
      return Fail(Error::Sys(errno, "lstat " + root));
    }
    // The notes directory is walked as it was held when it was loaded
    // (place.h): a link there is followed that once; links below it never
    // are.
    struct stat to;
    if (S_ISDIR(st.st_mode) ||
        (S_ISLNK(st.st_mode) && ::stat(root.c_str(), &to) == 0 &&
         S_ISDIR(to.st_mode))) {
      BeforeOpen(root);
      auto held = NotesRoot(root);
      if (!held) return Fail(held.error());
      int fd = held->Release();
      file::WalkOptions options;
      options.sorted = true;
      auto walked = file::TreeWalker(options).WalkOpen(fd, root, this);
      Flush();
      return walked;
    }
    unsigned char type = S_ISREG(st.st_mode)   ? DT_REG
                         : S_ISLNK(st.st_mode) ? DT_LNK
                                               : DT_UNKNOWN;
    path_ = root;
    File(AT_FDCWD, root.c_str(), type);
    Flush();
    return {};
  }

  note::Results Take() { return std::move(out_); }

  bool Keep(int dfd, std::string_view dir_path, const char* n,
            unsigned char type) override {
    if (n[0] != '.' || type == DT_DIR) return true;
    if (IsTempFileName(n)) {
      saw_temp_ = true;
      // What a change cut short left behind: never a note, so it goes.
      if (::unlinkat(dfd, n, 0) != 0 && errno != ENOENT) {
        Log(fmt::format("{}failed to remove {}/{}: {}", log_prefix_, dir_path,
                        n, Error::Sys(errno)));
      }
      return false;
    }
    if (IsBackupFileName(n)) {
      backups_.emplace_back(n);
      return false;
    }
    return true;
  }

  void Listed(int dfd, std::string_view dir_path,
              file::DirListing* listing) override {
    // A new directory is open as dfd: notes in it are read through a copy
    // of it, made when the first of them is queued.
    if (static_cast<size_t>(dfd) >= dir_slot_.size()) {
      dir_slot_.resize(static_cast<size_t>(dfd) + 1, -1);
    }
    dir_slot_[static_cast<size_t>(dfd)] = -1;
    if (!backups_.empty()) RecoverBackups(dfd, dir_path, listing);
    backups_.clear();
    saw_temp_ = false;
  }

  void BeforeOpenDir(const std::string& p) override { BeforeOpen(p); }

  void Visit(const file::TreeEntry& e) override {
    path_ = e.path;
    File(e.dirfd, e.name, e.type);
  }

  void Skip(std::string_view p, const Error& err) override {
    Log(fmt::format("{}skipping {}: {}", log_prefix_, p, err));
  }

 private:
  // One record or log line, in walk order. A note still to be read names
  // its path in paths_ (NUL-terminated, its base name last) and the
  // directory it is in (an index into dirs_, or -1 for the current one).
  struct Item {
    std::shared_ptr<note::Metadata> record;
    std::string log;
    bool pending = false;
    bool follow = false;
    int dir = -1;
    uint32_t path_len = 0;
    uint32_t name_len = 0;
    size_t path_off = 0;
  };

  void Log(std::string line) {
    Item item;
    item.log = std::move(line);
    items_.push_back(std::move(item));
  }

  void Record(note::Metadata md) {
    Item item;
    item.record = std::make_shared<note::Metadata>(std::move(md));
    items_.push_back(std::move(item));
  }

  // Finishes the changes a crash cut short in the directory dfd (at
  // dir_path): each backup goes when a note file with its identifier is
  // there (the change got that far); else it becomes its note again when
  // a temporary file stood beside it (the change was cut short before its
  // new file was in place), and goes when none did: its note was removed
  // since, and must not come back.
  void RecoverBackups(int dfd, std::string_view dir_path,
                      file::DirListing* listing) {
    for (const std::string& bak : backups_) {
      std::string orig = bak.substr(kBackupPrefix.size());
      std::string_view id = note::NameIdentifier(orig);
      bool done = false;
      if (!id.empty()) {
        for (size_t i = 0; i < listing->size(); ++i) {
          std::string_view n = listing->name(i);
          // The new file of a change bears a name a block can state; an
          // attachment named with the identifier (ID--x.png) is not it.
          if (note::NameIdentifier(n) == id && listing->type(i) != DT_DIR &&
              SupportsFrontMatter(n)) {
            done = true;
            break;
          }
        }
      }
      if (!done && !saw_temp_) {
        Log(fmt::format("{}removing {}/{}: its note is gone", log_prefix_,
                        dir_path, bak));
        done = true;
      }
      if (done) {
        if (::unlinkat(dfd, bak.c_str(), 0) != 0 && errno != ENOENT) {
          Log(fmt::format("{}failed to remove {}/{}: {}", log_prefix_, dir_path,
                          bak, Error::Sys(errno)));
        }
        continue;
      }
      if (orig.empty() || !RenameNoReplaceAt(dfd, bak, orig)) {
        Log(fmt::format("{}failed to restore {}/{}: {}", log_prefix_, dir_path,
                        bak, Error::Sys(errno)));
        continue;
      }
      ::fsync(dfd);
      listing->Add(orig, DT_UNKNOWN);
    }
  }

  // The file name in dirfd at path_, of the given kind: a record now when
  // its name says it all, else queued to be read.
  void File(int dirfd, const char* name, unsigned char type) {
    if (type != DT_REG && type != DT_LNK) return;  // FIFO, socket, device
    std::string_view id = note::NameIdentifier(path_);
    if (id.empty()) return;
    if (!note::FileTypeForExtension(note::LastExtension(path_))) {
      // Named like a note, with nothing to read: the name says it all.
      Record(note::ParseFilename(path_));
      return;
    }
    Item item;
    item.pending = true;
    item.follow = type == DT_LNK;
    if (dirfd != AT_FDCWD) {
      int& slot = dir_slot_[static_cast<size_t>(dirfd)];
      if (slot < 0) {
        int copy = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
        if (copy >= 0) {
          slot = static_cast<int>(dirs_.size());
          dirs_.emplace_back(copy);
        }
      }
      // With no descriptor to spare the note is opened by its path.
      item.dir = slot;
    }
    const size_t name_len = std::strlen(name);
    item.path_off = paths_.size();
    item.path_len = static_cast<uint32_t>(path_.size());
    item.name_len = static_cast<uint32_t>(name_len);
    paths_.append(path_);
    paths_.push_back('\0');
    items_.push_back(std::move(item));
    if (++pending_ >= kBatch || dirs_.size() >= max_dirs_) Flush();
  }

  // Reads the note item names, relative to dirfd, into its record or its
  // log line, with buf for its head.
  void ReadItem(Item* item, int dirfd, char* buf) const {
    const std::string_view p =
        std::string_view(paths_).substr(item->path_off, item->path_len);
    const char* name = dirfd == AT_FDCWD
                           ? p.data()
                           : p.data() + item->path_len - item->name_len;
    item->pending = false;
    if (item->follow) {
      // Only a link that ends at a regular file is opened at all.
      struct stat st;
      if (::fstatat(dirfd, name, &st, 0) != 0 || !S_ISREG(st.st_mode)) {
        item->record = std::make_shared<note::Metadata>(note::ParseFilename(p));
        return;
      }
    }
    BeforeOpen(p);
    size_t size = 0;
    auto fd = OpenRegular(dirfd, name, p, item->follow, &size);
    if (!fd) {
      if (item->follow) {
        // A link to nothing readable is still listed, by its name.
        item->record = std::make_shared<note::Metadata>(note::ParseFilename(p));
      } else if (!fd.error().Is(ENOENT)) {
        item->log =
            fmt::format("{}skipping {}: {}", log_prefix_, p, fd.error());
      }
      return;
    }
    Fd closer(*fd);
    // A file read to the size it had when opened needs no further read to
    // find its end; one that reports no size (on some file systems) is
    // read until the end.
    size_t limit = size > 0 && size < kHeadLimit ? size : kHeadLimit;
    auto n = file::ReadUpTo(*fd, buf, limit, p);
    if (!n) {
      item->log = fmt::format("{}skipping {}: {}", log_prefix_, p, n.error());
      return;
    }
    item->record = std::make_shared<note::Metadata>(
        RecordFromHead(p, std::string_view(buf, *n), &item->log));
    if (!item->log.empty()) item->log.insert(0, log_prefix_);
  }

  // Reads every queued note, on several threads when there are enough of
  // them, then gives out the records and log lines in walk order and lets
  // the directories go.
  void Flush() {
    if (pending_ > 0) {
      std::vector<size_t> todo;
      todo.reserve(pending_);
      for (size_t i = 0; i < items_.size(); ++i) {
        if (items_[i].pending) todo.push_back(i);
      }
      auto read = [&](std::atomic<size_t>* next, char* buf) {
        for (;;) {
          size_t k = next->fetch_add(1, std::memory_order_relaxed);
          if (k >= todo.size()) return;
          Item& item = items_[todo[k]];
          // dirs_ is not changed while the batch is read.
          ReadItem(&item, item.dir >= 0 ? dirs_[item.dir].get() : AT_FDCWD,
                   buf);
        }
      };
      const unsigned threads = static_cast<unsigned>(std::clamp<size_t>(
          std::min<size_t>(todo.size() / kFilesPerThread,
                           std::max(1u, std::thread::hardware_concurrency())),
          1, kMaxThreads));
      std::atomic<size_t> next{0};
      if (threads == 1) {
        read(&next, buf_.get());
      } else {
        while (bufs_.size() < threads - 1) {
          bufs_.push_back(std::make_unique<char[]>(kHeadLimit));
        }
        std::vector<std::thread> pool;
        pool.reserve(threads - 1);
        for (unsigned t = 0; t + 1 < threads; ++t) {
          pool.emplace_back(read, &next, bufs_[t].get());
        }
        read(&next, buf_.get());
        for (std::thread& t : pool) t.join();
      }
    }
    for (Item& item : items_) {
      if (!item.log.empty()) log::Line(item.log);
      if (item.record) out_.push_back(std::move(item.record));
    }
    items_.clear();
    paths_.clear();
    dirs_.clear();
    std::fill(dir_slot_.begin(), dir_slot_.end(), -1);
    pending_ = 0;
  }

  std::string_view log_prefix_;
  note::Results out_;
  // Backups the directory being read holds, and whether it holds a
  // temporary file.
  std::vector<std::string> backups_;
  bool saw_temp_ = false;
  // The path of the entry at hand.
  std::string_view path_;
  // What the walk has met since the last batch was read.
  std::vector<Item> items_;
  size_t pending_ = 0;
  std::string paths_;
  // Copies of the directories the queued notes are in, and for each open
  // directory descriptor of the walk the index of its copy here (or -1).
  std::vector<Fd> dirs_;
  std::vector<int> dir_slot_;
  const size_t max_dirs_ = MaxOpenDirs();
  // The head of the file at hand, for the walk's own thread; bufs_ are
  // those of the other threads. All go with the walk.
  std::unique_ptr<char[]> buf_ = std::make_unique<char[]>(kHeadLimit);
  std::vector<std::unique_ptr<char[]>> bufs_;
};

}  // namespace

void SetWalkOpenHookForTesting(std::function<void(const std::string&)> hook) {
  OpenHook() = std::move(hook);
}

namespace internal {

// Opens name relative to dirfd for reading without ever blocking: with
// follow false a link is refused (O_NOFOLLOW), and whatever is opened must
// be a regular file.
Result<int> OpenRegular(int dirfd, const char* name, std::string_view p,
                        bool follow, size_t* size) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (!follow) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::openat(dirfd, name, flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Error::Sys(errno, fmt::format("open {}", p)));
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return Fail(Error::Sys(e, fmt::format("stat {}", p)));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail("{} is not a regular file", p);
  }
  if (size != nullptr) *size = static_cast<size_t>(st.st_size);
  return fd;
}

// Reads at most kHeadLimit bytes from the start of fd into the front of
// *buf (resized to the bytes read).
Result<size_t> ReadHeadInto(int fd, std::string_view p, char* dst) {
  return file::ReadUpTo(fd, dst, kHeadLimit, p);
}

Result<> ReadHead(int fd, std::string_view p, std::string* buf) {
  return file::ReadHead(fd, kHeadLimit, buf, p);
}

Result<note::Results> WalkNotes(const std::string& dir,
                                std::string_view log_prefix) {
  Walker walker(log_prefix);
  if (auto r = walker.Walk(dir); !r) return Fail(r.error());
  return walker.Take();
}

}  // namespace internal

Result<note::Results> LoadAll(const std::string& dir) {
  // The boundary of every change below it, resolved once here.
  if (auto held = HoldNotesDir(dir); !held && !held.error().Is(ENOENT)) {
    log::Printf("failed to hold {}: {}", dir, held.error());
  }
  auto got = internal::WalkNotes(dir, "");
  if (!got) return Wrapf(got.error(), "failed to walk directory");
  got->shrink_to_fit();
  // The walk's buffers and the parsers' temporaries are freed by now; give
  // the pages they leave back to the system.
  ::malloc_trim(0);
  return got;
}

Result<std::shared_ptr<note::Metadata>> ExtractMetadata(
    const std::string& notes_dir, const std::string& p) {
  auto place = PlaceOf(notes_dir, p);
  if (!place) return Fail(place.error());
  auto st = place->dir.Stat(place->name);
  if (!st) return Fail(st.error());
  std::optional<Place> target;
  if (S_ISLNK(st->st_mode)) {
    auto t = LinkTarget(notes_dir, *place);
    if (!t) return Fail(t.error());
    target = std::move(*t);
  }
  const Place& file = target ? *target : *place;
  if (auto f = file.dir.Stat(file.name); !f) return Fail(f.error());
  // A file that cannot be read (or is not a regular file) still gives the
  // record its name states.
  if (SupportsFrontMatter(place->path)) {
    if (auto fd = file.dir.OpenRegular(file.name); fd) {
      std::string head;
      if (internal::ReadHead(fd->get(), file.path, &head)) {
        return std::make_shared<note::Metadata>(
            RecordFromHead(place->path, head));
      }
    }
  }
  return std::make_shared<note::Metadata>(note::ParseFilename(place->path));
}

note::Metadata RecordFromHead(std::string_view p, std::string_view head,
                              std::string* refused) {
  return note::ReadNote(p, head, refused).record;
}

std::string HeadingTitle(std::string_view content, std::string_view ext) {
  return note::HeadingTitle(content, ext);
}

std::string GetLastExtension(std::string_view p) {
  return std::string(note::LastExtension(p));
}

std::string GetFullExtension(std::string_view p) {
  return std::string(note::FullExtension(p));
}

bool SupportsFrontMatter(std::string_view p) {
  return note::FileTypeForExtension(note::LastExtension(p)).has_value();
}

Result<note::Parsed> ExtractFrontMatter(const std::string& p) {
  auto read = ReadNoteFile(p);
  if (!read) return Fail(std::move(read.error()));
  return std::move(read->block);
}

Result<note::NoteRead> ReadNoteFile(const std::string& p) {
  auto fd = OpenRegular(AT_FDCWD, p.c_str(), p, true);
  if (!fd) return Wrapf(fd.error(), "failed to read file");
  Fd closer(*fd);
  std::string head;
  if (auto r = ReadHead(*fd, p, &head); !r) {
    return Wrapf(r.error(), "failed to read file");
  }
  return note::ReadNote(p, head);
}

}  // namespace tavelo::store
