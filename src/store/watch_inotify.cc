// The Linux watcher: one inotify instance with a watch on every directory
// of the tree. The watches are kept by directory path; a directory renamed
// within the tree keeps its watch under the new path, one renamed out of it
// loses its watch, and one made in it or renamed into it is watched, with
// everything below it, before it is reported.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/file.h"
#include "note/metadata.h"
#include "store/change.h"
#include "store/watch.h"

namespace tavelo::store {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                              IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY |
                              IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                              IN_ONLYDIR | IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// Whether an entry named so is left out: the program's own temporary,
// backup and conflict files, which it accounts for itself.
bool IsOwnScratch(std::string_view name) {
  return name.starts_with(kTempPrefix) || name.starts_with(kBackupPrefix) ||
         name.starts_with(kConflictPrefix);
}

// Collects the directories of a tree, watching each before it is read.
class DirVisitor : public file::TreeVisitor {
 public:
  explicit DirVisitor(std::function<void(const std::string&)> dir)
      : dir_(std::move(dir)) {}
  void BeforeOpenDir(const std::string& p) override { dir_(p); }
  void Visit(const file::TreeEntry&) override {}
  bool Keep(int, std::string_view, const char* name,
            unsigned char type) override {
    // Only directories lead to more directories; DT_UNKNOWN may be one.
    return (type == DT_DIR || type == DT_UNKNOWN) && !IsOwnScratch(name);
  }

 private:
  std::function<void(const std::string&)> dir_;
};

class InotifyWatcher : public TreeWatcher {
 public:
  InotifyWatcher(std::string dir, WatchOptions options, int fd, int wake)
      : dir_(std::move(dir)), options_(options), fd_(fd), wake_(wake) {}

  Result<> Start() {
    struct statfs sf;
    if (::statfs(dir_.c_str(), &sf) == 0) {
      std::string_view kind = FileSystemWithoutEvents(sf.f_type);
      if (!kind.empty()) {
        shortfall_ = fmt::format(
            "{} is on a file system ({}) that reports no changes made "
            "elsewhere",
            dir_, kind);
      }
    }
    struct stat st;
    if (::lstat(dir_.c_str(), &st) != 0) {
      return Fail(Error::Sys(errno, "lstat " + dir_));
    }
    if (!S_ISDIR(st.st_mode)) return Fail("{} is not a directory", dir_);
    if (AddWatch(dir_) < 0 && limited_.empty()) {
      return Fail(Error::Sys(errno, "inotify_add_watch " + dir_));
    }
    AddTree(dir_);
    return {};
  }

  std::optional<WatchBatch> Next(
      std::optional<std::chrono::milliseconds> timeout) override {
    const Clock::time_point start = Clock::now();
    std::optional<Clock::time_point> first, last;
    for (;;) {
      if (stopped_.load()) return std::nullopt;
      if (inject_overflow_.exchange(false)) {
        overflow_ = true;
        if (!first) first = Clock::now();
        last = Clock::now();
      }
      const Clock::time_point now = Clock::now();
      std::chrono::milliseconds wait{-1};
      if (first) {
        auto quiet_end = *last + options_.quiet;
        auto longest_end = *first + options_.longest;
        auto end = std::min(quiet_end, longest_end);
        if (now >= end) return TakeBatch();
        wait = std::chrono::ceil<std::chrono::milliseconds>(end - now);
      } else if (timeout) {
        auto end = start + *timeout;
        if (now >= end) return WatchBatch{};
        wait = std::chrono::ceil<std::chrono::milliseconds>(end - now);
      }
      struct pollfd pfd[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      int n = ::poll(pfd, 2, static_cast<int>(wait.count()));
      if (n < 0 && errno != EINTR) return std::nullopt;
      if (n <= 0) continue;
      if (pfd[1].revents != 0) {
        uint64_t v;
        (void)!::read(wake_.get(), &v, sizeof v);
        continue;
      }
      if (ReadEvents()) {
        if (!first) first = Clock::now();
        last = Clock::now();
      }
    }
  }

  void Stop() override {
    stopped_.store(true);
    Wake();
  }

  std::string Shortfall() const override {
    std::lock_guard lock(shortfall_mu_);
    if (!limited_.empty()) return limited_;
    return shortfall_;
  }

  bool AtWatchLimit() const override {
    std::lock_guard lock(shortfall_mu_);
    return !limited_.empty();
  }

  const std::string& Dir() const override { return dir_; }

  void InjectOverflowForTesting() override {
    inject_overflow_.store(true);
    Wake();
  }

 private:
  void Wake() {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  // Watches the directory at p, or remembers that the limit stops it; the
  // watch descriptor, or -1.
  int AddWatch(const std::string& p) {
    if (!limited_.empty()) return -1;
    if (options_.max_watches != 0 && path_of_.size() >= options_.max_watches) {
      SetLimited();
      return -1;
    }
    int wd = ::inotify_add_watch(fd_.get(), p.c_str(), kDirMask);
    if (wd < 0) {
      if (errno == ENOSPC) SetLimited();
      return -1;
    }
    auto [it, inserted] = path_of_.try_emplace(wd, p);
    if (!inserted && it->second != p) {
      // The same directory under a new name (renamed within the tree).
      if (auto w = wd_of_.find(it->second);
          w != wd_of_.end() && w->second == wd)
        wd_of_.erase(w);
      it->second = p;
    }
    wd_of_[p] = wd;
    return wd;
  }

  void SetLimited() {
    std::lock_guard lock(shortfall_mu_);
    limited_ = fmt::format(
        "the system's limit of inotify watches was reached after {} "
        "directories of {}",
        path_of_.size(), dir_);
  }

  // Watches every directory below p (p itself already is).
  void AddTree(const std::string& p) {
    if (!limited_.empty()) return;
    DirVisitor visitor([this](const std::string& d) { AddWatch(d); });
    file::WalkOptions opts;
    (void)file::TreeWalker(opts).Walk(p, &visitor);
  }

  // Forgets the watch wd (its directory is gone or left the tree).
  void Forget(int wd) {
    auto it = path_of_.find(wd);
    if (it == path_of_.end()) return;
    if (auto w = wd_of_.find(it->second); w != wd_of_.end() && w->second == wd)
      wd_of_.erase(w);
    path_of_.erase(it);
  }

  // Reads what is queued; whether any of it is a change to report.
  bool ReadEvents() {
    alignas(struct inotify_event) char buf[64 * 1024];
    bool any = false;
    for (;;) {
      ssize_t n = ::read(fd_.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return any;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<struct inotify_event*>(p);
        p += sizeof(struct inotify_event) + e->len;
        if (OneEvent(*e)) any = true;
      }
    }
  }

  bool OneEvent(const struct inotify_event& e) {
    if (e.mask & IN_Q_OVERFLOW) {
      overflow_ = true;
      // Directories made while events were lost are watched now.
      AddTree(dir_);
      return true;
    }
    auto dir = path_of_.find(e.wd);
    if (e.mask & IN_IGNORED) {
      Forget(e.wd);
      return false;
    }
    if (dir == path_of_.end()) return false;
    if (e.len == 0 || e.name[0] == '\0') {
      // The directory itself; its parent reports its removal or rename.
      if ((e.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) && dir->second == dir_) {
        overflow_ = true;  // the tree's top went away
        return true;
      }
      return false;
    }
    std::string_view name(e.name);
    if (IsOwnScratch(name)) return false;
    std::string p = dir->second;
    p.push_back('/');
    p.append(name);
    if (e.mask & IN_ISDIR) {
      if (e.mask & (IN_CREATE | IN_MOVED_TO)) {
        if (AddWatch(p) >= 0) AddTree(p);
      } else if (e.mask & IN_MOVED_FROM) {
        // Its watches go unless the directory shows up again in the tree
        // before the batch is taken.
        for (auto it = wd_of_.lower_bound(p + "/");
             it != wd_of_.end() && it->first.starts_with(p + "/"); ++it) {
          moved_out_.emplace_back(it->second, it->first);
        }
        if (auto it = wd_of_.find(p); it != wd_of_.end()) {
          moved_out_.emplace_back(it->second, p);
        }
      } else if (!(e.mask & IN_DELETE)) {
        return false;  // a directory's attributes
      }
      p.push_back('/');  // a directory, so the records below it count
      changed_.insert(std::move(p));
      return true;
    }
    if (note::NameIdentifier(name).empty()) return false;
    changed_.insert(std::move(p));
    return true;
  }

  WatchBatch TakeBatch() {
    for (const auto& [wd, p] : moved_out_) {
      auto it = path_of_.find(wd);
      if (it != path_of_.end() && it->second == p) {
        ::inotify_rm_watch(fd_.get(), wd);
        Forget(wd);
      }
    }
    moved_out_.clear();
    WatchBatch batch;
    batch.overflow = std::exchange(overflow_, false);
    batch.paths.assign(std::make_move_iterator(changed_.begin()),
                       std::make_move_iterator(changed_.end()));
    changed_.clear();
    KeepTopmost(&batch.paths);
    return batch;
  }

  const std::string dir_;
  const WatchOptions options_;
  file::Fd fd_;
  file::Fd wake_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> inject_overflow_{false};

  // Watch descriptor -> directory path, and back. Only the thread in Next
  // (or Start) touches them.
  std::unordered_map<int, std::string> path_of_;
  std::map<std::string, int> wd_of_;
  // Directories renamed away in this batch: their watches and paths then.
  std::vector<std::pair<int, std::string>> moved_out_;
  std::unordered_set<std::string> changed_;
  bool overflow_ = false;

  mutable std::mutex shortfall_mu_;
  std::string shortfall_;  // set by Start only
  std::string limited_;    // guarded by shortfall_mu_
};

}  // namespace

Result<std::unique_ptr<TreeWatcher>> WatchTree(const std::string& dir,
                                               const WatchOptions& options) {
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    return Wrapf(Error::Sys(errno, "inotify_init1"), "failed to watch {}", dir);
  }
  int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return Wrapf(Error::Sys(e, "eventfd"), "failed to watch {}", dir);
  }
  auto w = std::make_unique<InotifyWatcher>(dir, options, fd, wake);
  if (auto r = w->Start(); !r) {
    return Wrapf(r.error(), "failed to watch {}", dir);
  }
  return std::unique_ptr<TreeWatcher>(std::move(w));
}

}  // namespace tavelo::store
