// Following the notes tree: a thread that takes the watcher's batches
// (store/watch.h) and reconciles the service's records with the paths each
// one names, as Get would but for those paths alone, so that a change made
// by another program (an editor, git, a sync tool, a script) is in the
// records, the index and the listing within the watcher's quiet time. The
// program's own changes come back as batches too; they find the records
// already as the files say and change nothing.
//
// Where the watcher cannot see every change, the whole tree is reconciled
// instead: at once after events were lost, and every period (longer for a
// larger tree) while the system's limit of watches leaves directories
// unwatched or the file system reports no outside changes, or when no
// watcher can be had at all. The reason and what to do about it are logged
// once. A cd is followed: the new directory is watched instead.
//
// A TreeFollower is made and stopped from one thread; its test hooks may be
// called from any.
#ifndef TAVELO_SERVICE_WATCH_H_
#define TAVELO_SERVICE_WATCH_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "store/watch.h"

namespace tavelo::service {

class Server;

class TreeFollower {
 public:
  struct Options {
    store::WatchOptions watch;
    // The time between reconciles of the whole tree while changes may be
    // missed, for each 10,000 notes (never less than this).
    std::chrono::milliseconds period{std::chrono::seconds(30)};
    // Whether a record whose file is missing is still being written (a
    // window holds its path): it is kept, as Get keeps it.
    std::function<bool(const std::string& path)> being_written;
    // Where the follower's log lines go; log::Line when empty.
    std::function<void(std::string_view)> log;
  };

  // Starts following the notes directory of srv, which outlives this.
  TreeFollower(Server* srv, Options options);
  ~TreeFollower();  // Stop()
  TreeFollower(const TreeFollower&) = delete;
  TreeFollower& operator=(const TreeFollower&) = delete;

  // Ends the thread; a batch being applied is finished first.
  void Stop();

  // How many rounds (a batch applied, a reconcile of the whole tree, or a
  // wait that found nothing) the thread has finished, and a wait until
  // that count passes seen or the timeout ends; gives the count then.
  uint64_t Rounds();
  uint64_t WaitForRounds(uint64_t seen, std::chrono::milliseconds timeout);

  // Makes the watcher's next batch one whose events were lost.
  void InjectOverflowForTesting();

 private:
  void Run();
  void Log(std::string_view line);
  // Applies one batch, or reconciles the whole tree when it lost events.
  void Apply(const store::WatchBatch& batch);
  void ReconcileAll(std::string_view why);
  // The period for the tree as large as it is now.
  std::chrono::milliseconds Period();

  Server* const srv_;
  const Options options_;

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  bool stopping_ = false;
  uint64_t rounds_ = 0;
  bool inject_ = false;
  store::TreeWatcher* watcher_ = nullptr;  // the thread's, while it has one

  // The thread's own.
  bool told_shortfall_ = false;
  bool told_overflow_ = false;
  bool told_failure_ = false;

  std::thread thread_;
};

// Follows the tree of the process's service until the process ends
// (nothing before StartServer).
void FollowTree(std::function<bool(const std::string& path)> being_written);

}  // namespace tavelo::service

#endif  // TAVELO_SERVICE_WATCH_H_
