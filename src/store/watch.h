// Watching the notes tree for changes that other programs make (an editor,
// git, a sync tool, a script): a TreeWatcher gathers what the file system
// reports and hands it out in batches, each the paths that changed during
// one burst of changes, once the tree has been quiet for a short while.
// The rest of the program reconciles its records with those paths alone.
//
// WatchTree gives the watcher of this platform (Linux inotify). It watches
// every directory of the tree, symbolic links never followed, and each new
// directory as it appears; temporary and backup files of the program's own
// rewrites (store/change.h) and names that are no note's are not reported.
// Where the watcher cannot see every change (the system's limit of watches
// is reached, the file system reports no changes made elsewhere) Shortfall
// says why, and the caller reconciles the whole tree from time to time.
//
// Next is called from one thread at a time; Stop and the test hook from
// any thread.
#ifndef TAVELO_STORE_WATCH_H_
#define TAVELO_STORE_WATCH_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavelo::store {

// One burst of changes.
struct WatchBatch {
  // Absolute paths of the files and directories that changed (made,
  // written, renamed from or to, removed), in walk order, none below
  // another: a directory stands for everything in it, and its path ends
  // in "/".
  std::vector<std::string> paths;
  // Changes were lost (the queue of events overflowed, or the tree's top
  // went away): only a reconcile of the whole tree is right.
  bool overflow = false;
};

struct WatchOptions {
  // A batch is handed out once no change came for quiet, or once longest
  // has passed since its first change under a steady stream.
  std::chrono::milliseconds quiet{100};
  std::chrono::milliseconds longest{1000};
  // When not 0, at most this many directories are watched, as if the
  // system's limit were that: for tests of the tree past the limit.
  size_t max_watches = 0;
};

class TreeWatcher {
 public:
  virtual ~TreeWatcher() = default;

  // Waits for the next batch; with a timeout, gives an empty batch when
  // nothing changed by then. Nothing once Stop was called.
  virtual std::optional<WatchBatch> Next(
      std::optional<std::chrono::milliseconds> timeout) = 0;

  // Ends the watch: a Next that waits returns at once.
  virtual void Stop() = 0;

  // Why some changes are not seen ("" when every directory is watched on a
  // file system that reports every change), as a phrase for the log.
  virtual std::string Shortfall() const = 0;

  // Whether the shortfall is the system's limit of watches, which raising
  // it (fs.inotify.max_user_watches) would end.
  virtual bool AtWatchLimit() const = 0;

  // The directory watched.
  virtual const std::string& Dir() const = 0;

  // Makes the next batch one with overflow set, as a full queue of events
  // would.
  virtual void InjectOverflowForTesting() = 0;
};

// Starts watching the tree below dir. "failed to watch DIR: %w" when
// watching is not possible at all (no inotify instance left, dir not a
// readable directory).
Result<std::unique_ptr<TreeWatcher>> WatchTree(const std::string& dir,
                                               const WatchOptions& options);

// The name of a file system type (statfs's f_type) whose changes made on
// other machines or by other mounts are not reported ("nfs", "cifs",
// "fuse", ...), or "" for one that reports them.
std::string_view FileSystemWithoutEvents(long fs_type);

// Whether path a comes before path b in the walk of a tree (depth first,
// each directory's names in byte-wise order): element by element.
bool WalkOrderLess(std::string_view a, std::string_view b);

// Sorts paths in walk order and removes those below another of them (and
// duplicates).
void KeepTopmost(std::vector<std::string>* paths);

}  // namespace tavelo::store

#endif  // TAVELO_STORE_WATCH_H_
