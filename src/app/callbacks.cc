#include "app/callbacks.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "acme/acme.h"
#include "app/new_note.h"
#include "base/log.h"
#include "store/notes_dir.h"

namespace tavelo::app {
namespace {

// The window thread and what it has still to do.
struct WindowQueue {
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::deque<std::function<void()>> work;
  uint64_t queued = 0, done = 0;
  bool started = false;
};

// Never destroyed: the thread runs until the process ends.
WindowQueue& Queue() {
  static WindowQueue* q = new WindowQueue;
  return *q;
}

void RunWindowWork(WindowQueue& q) {
  std::unique_lock lock(q.mu);
  for (;;) {
    q.cv.wait(lock, [&] { return !q.work.empty(); });
    std::function<void()> next = std::move(q.work.front());
    q.work.pop_front();
    lock.unlock();
    next();
    lock.lock();
    ++q.done;
    q.cv.notify_all();
  }
}

// Every window on the file at old_path takes new_path's name; the clean
// ones re-read the file (also when it was only rewritten), so their next
// Put neither writes a second file under the old name nor warns that the
// file changed on disk.
void FollowFile(const std::string& old_path, const std::string& new_path) {
  if (old_path == new_path) {
    if (auto r = acme::RereadClean(old_path); !r) {
      log::Printf("failed to re-read the windows on {}: {}", old_path,
                  r.error());
    }
  } else if (auto r = acme::FollowMove(old_path, new_path); !r) {
    log::Printf("failed to move the windows on {}: {}", old_path, r.error());
  }
}

}  // namespace

std::string GetTaveloDir() {
  std::string dir = service::GetTaveloDir();
  return dir.empty() ? store::DefaultTaveloDir() : dir;
}

void QueueWindowWork(std::function<void()> work) {
  WindowQueue& q = Queue();
  std::lock_guard lock(q.mu);
  if (!q.started) {
    q.started = true;
    std::thread([&q] { RunWindowWork(q); }).detach();
  }
  q.work.push_back(std::move(work));
  ++q.queued;
  q.cv.notify_all();
}

void WaitForWindowWork() {
  WindowQueue& q = Queue();
  std::unique_lock lock(q.mu);
  const uint64_t until = q.queued;
  q.cv.wait(lock, [&] { return q.done >= until; });
}

service::Callbacks ServiceCallbacks() {
  service::Callbacks callbacks;
  callbacks.on_new = [](const std::string& id) -> Result<> {
    QueueWindowWork([id] {
      if (auto r = HandleNewEvent(id); !r) {
        log::Printf("failed to open the window of new note {}: {}", id,
                    r.error());
      }
    });
    return {};
  };
  callbacks.on_moved = [](const std::string& old_path,
                          const std::string& new_path) {
    QueueWindowWork([old_path, new_path] { FollowFile(old_path, new_path); });
  };
  return callbacks;
}

}  // namespace tavelo::app
