// The follower's thread: a watcher on the service's notes directory, its
// batches applied through the limited reconcile, and the whole tree
// reconciled where watching falls short.

#include "service/watch.h"

#include <algorithm>
#include <cerrno>

#include "base/log.h"
#include "service/server.h"

namespace tavelo::service {

using Clock = std::chrono::steady_clock;

namespace {

// How often the thread looks whether the notes directory changed (cd)
// while no change comes.
constexpr std::chrono::milliseconds kDirCheck{500};

constexpr size_t kNotesPerPeriod = 10000;

// A period as the log says it: "30", "0.1".
std::string SecondsOf(std::chrono::milliseconds d) {
  return fmt::format("{:g}", static_cast<double>(d.count()) / 1000);
}

}  // namespace

TreeFollower::TreeFollower(Server* srv, Options options)
    : srv_(srv), options_(std::move(options)) {
  thread_ = std::thread([this] { Run(); });
}

TreeFollower::~TreeFollower() { Stop(); }

void TreeFollower::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    if (watcher_ != nullptr) watcher_->Stop();
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

uint64_t TreeFollower::Rounds() {
  std::lock_guard lock(mu_);
  return rounds_;
}

uint64_t TreeFollower::WaitForRounds(uint64_t seen,
                                     std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return rounds_ > seen || stopping_; });
  return rounds_;
}

void TreeFollower::InjectOverflowForTesting() {
  std::lock_guard lock(mu_);
  if (watcher_ != nullptr) {
    watcher_->InjectOverflowForTesting();
  } else {
    inject_ = true;
  }
}

void TreeFollower::Log(std::string_view line) {
  if (options_.log) {
    options_.log(line);
  } else {
    log::Line(line);
  }
}

std::chrono::milliseconds TreeFollower::Period() {
  size_t n;
  {
    std::shared_lock state(srv_->mu);
    n = srv_->notes.size();
  }
  return options_.period * std::max<size_t>(1, n / kNotesPerPeriod);
}

void TreeFollower::ReconcileAll(std::string_view why) {
  // The whole tree as one path: the notes are locked one by one as for a
  // batch, rather than every change held off for the walk as Get does,
  // and a tree that holds no change raises no notice.
  if (auto r =
          srv_->ReconcilePaths({srv_->GetTaveloDir()}, options_.being_written);
      !r) {
    Log(fmt::format("watch: {} failed: {}", why, r.error()));
  }
}

void TreeFollower::Apply(const store::WatchBatch& batch) {
  if (batch.overflow) {
    if (!told_overflow_) {
      told_overflow_ = true;
      Log("watch: changes were lost (the inotify queue overflowed); the "
          "whole tree is reconciled after each loss; raise "
          "fs.inotify.max_queued_events if it recurs");
    }
    ReconcileAll("reconcile after lost changes");
    return;
  }
  if (batch.paths.empty()) return;
  if (auto r = srv_->ReconcilePaths(batch.paths, options_.being_written); !r) {
    Log(fmt::format("watch: {}", r.error()));
  }
}

void TreeFollower::Run() {
  std::unique_ptr<store::TreeWatcher> watcher;
  std::string dir;
  Clock::time_point next_full = Clock::now();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
    }
    const std::string now_dir = srv_->GetTaveloDir();
    // A new directory is watched at once; where watching failed it is
    // tried again at each reconcile of the whole tree.
    if (now_dir != dir || (!watcher && Clock::now() >= next_full)) {
      {
        std::lock_guard lock(mu_);
        watcher_ = nullptr;
      }
      watcher.reset();
      dir = now_dir;
      auto w = store::WatchTree(dir, options_.watch);
      if (w) {
        watcher = std::move(*w);
        std::lock_guard lock(mu_);
        if (stopping_) break;
        watcher_ = watcher.get();
        if (std::exchange(inject_, false)) watcher_->InjectOverflowForTesting();
        told_failure_ = false;
      } else if (!told_failure_) {
        told_failure_ = true;
        const std::string_view advice =
            w.error().Is(EMFILE) || w.error().Is(ENOSPC)
                ? "; raise fs.inotify.max_user_instances and "
                  "fs.inotify.max_user_watches to follow every change at once"
                : "";
        Log(fmt::format(
            "watch: {}; changes made outside the program are found by a "
            "reconcile of the whole tree every {} s (Get does one at once){}",
            w.error(), SecondsOf(Period()), advice));
      }
      if (watcher) {
        // What changed before the watch began is not in the records yet.
        ReconcileAll("reconcile of the watched tree");
        next_full = Clock::now() + Period();
      } else {
        next_full = Clock::now();
      }
    }
    const std::string shortfall = watcher ? watcher->Shortfall() : "";
    const bool degraded = !watcher || !shortfall.empty();
    if (watcher && !shortfall.empty() && !told_shortfall_) {
      told_shortfall_ = true;
      const std::string_view advice =
          watcher->AtWatchLimit()
              ? "raise fs.inotify.max_user_watches (sysctl "
                "fs.inotify.max_user_watches=524288) to follow every change "
                "at once"
              : "keep the notes on a local file system to follow every "
                "change at once";
      Log(fmt::format(
          "watch: {}; changes made outside the program there are found by a "
          "reconcile of the whole tree every {} s (Get does one at once); {}",
          shortfall, SecondsOf(Period()), advice));
      next_full = Clock::now() + Period();
    }
    std::chrono::milliseconds wait = kDirCheck;
    if (degraded) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next_full -
                                                               Clock::now());
      wait = std::clamp(left, std::chrono::milliseconds(0), kDirCheck);
    }
    if (watcher) {
      std::optional<store::WatchBatch> batch = watcher->Next(wait);
      if (!batch) break;
      Apply(*batch);
    } else {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, wait, [&] { return stopping_ || inject_; });
      inject_ = false;
    }
    if (degraded && Clock::now() >= next_full) {
      ReconcileAll("periodic reconcile");
      next_full = Clock::now() + Period();
    }
    {
      std::lock_guard lock(mu_);
      ++rounds_;
    }
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  watcher_ = nullptr;
}

void FollowTree(std::function<bool(const std::string& path)> being_written) {
  Server* s = Running();
  if (s == nullptr) return;
  TreeFollower::Options options;
  options.being_written = std::move(being_written);
  // The follower runs until the process ends.
  new TreeFollower(s, std::move(options));
}

}  // namespace tavelo::service
