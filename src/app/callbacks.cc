#include "app/callbacks.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "acme/acme.h"
#include "app/new_note.h"
#include "base/log.h"
#include "note/block.h"
#include "note/edit.h"
#include "note/frontmatter.h"
#include "note/metadata.h"
#include "store/loader.h"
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

// The edit that brings the block in a window's body to the block of the
// file at path: the lines of the keys the file's block has, where their
// values differ; nothing when either has no block.
std::optional<acme::BodyEdit> BlockEdit(const std::string& p,
                                        std::string_view body) {
  auto parsed = store::ExtractFrontMatter(p);
  if (!parsed || parsed->file_type == note::FileType::kNone) {
    return std::nullopt;
  }
  if (!note::FindBlock(body, parsed->file_type)) return std::nullopt;
  unsigned keys = 0;
  if (parsed->has_title) keys |= note::kBlockTitle;
  if (parsed->has_tags) keys |= note::kBlockTags;
  if (parsed->has_signature) keys |= note::kBlockSignature;
  if (keys == 0) return std::nullopt;
  auto edited = note::EditBlock(body, parsed->file_type, parsed->fm, keys);
  if (!edited || !*edited) return std::nullopt;
  const std::string& text = **edited;
  // One replacement: what lies between the common start and end.
  size_t begin = 0;
  while (begin < body.size() && begin < text.size() &&
         body[begin] == text[begin]) {
    ++begin;
  }
  size_t tail = 0;
  while (tail < body.size() - begin && tail < text.size() - begin &&
         body[body.size() - 1 - tail] == text[text.size() - 1 - tail]) {
    ++tail;
  }
  // Whole characters on both sides.
  auto continuation = [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
  };
  while (begin > 0 &&
         (continuation(body[begin]) || continuation(text[begin]))) {
    --begin;
  }
  while (tail > 0 && (continuation(body[body.size() - tail]) ||
                      continuation(text[text.size() - tail]))) {
    --tail;
  }
  return acme::BodyEdit{begin, body.size() - tail,
                        text.substr(begin, text.size() - tail - begin)};
}

// Every window on the file at old_path takes new_path's name; the clean
// ones re-read the file (also when it was only rewritten), so their next
// Put neither writes a second file under the old name nor warns that the
// file changed on disk; the ones with unsaved edits get the file's block
// lines in place of theirs, so their next Put does not put the old block
// back.
void FollowFile(const std::string& old_path, const std::string& new_path) {
  acme::FileChange change{
      old_path, new_path,
      [new_path](std::string_view body) { return BlockEdit(new_path, body); }};
  if (auto r = acme::FollowChange(change); !r) {
    log::Printf("failed to follow {} in its windows: {}", old_path, r.error());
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
