#include "app/redraw.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "acme/acme.h"
#include "app/search.h"
#include "base/log.h"
#include "service/fs.h"

namespace tavelo::app {

namespace {

// The shortest time between two redraws: the changes of a burst that come
// meanwhile are drawn together.
constexpr auto kSpacing = std::chrono::milliseconds(200);
// How often a change held back by the user's unsaved edits looks at the
// window again.
constexpr auto kRecheck = std::chrono::milliseconds(200);

// When the event loop last acted on the window, in steady-clock ticks.
std::atomic<std::chrono::steady_clock::rep> acted_on{
    (std::chrono::steady_clock::now() - kSpacing).time_since_epoch().count()};

// Waits until the shortest time between redraws has passed since the last
// redraw and since the event loop last acted on the window.
void WaitForSpacing(std::chrono::steady_clock::time_point last) {
  using clock = std::chrono::steady_clock;
  for (;;) {
    clock::time_point other{clock::duration(acted_on.load())};
    clock::time_point due = std::max(last, other) + kSpacing;
    if (clock::now() >= due) return;
    std::this_thread::sleep_until(due);
  }
}

void RedrawLoop(std::shared_ptr<acme::Win> w, uint64_t seen) {
  // A change not drawn yet because the window had unsaved edits.
  bool pending = false;
  auto last = std::chrono::steady_clock::now() - kSpacing;
  for (;;) {
    std::optional<std::chrono::milliseconds> timeout;
    if (pending) timeout = kRecheck;
    Result<uint64_t> now = service::WaitForChange(seen, timeout);
    if (!now) return;  // the service is gone
    if (*now != seen) pending = true;
    if (!pending) continue;
    WaitForSpacing(last);
    std::lock_guard lock(ListingMutex());
    Result<bool> modified = w->Modified();
    if (!modified) return;  // the window is gone
    // Drawn once the user's edits are put (or undone).
    if (*modified) {
      seen = *now;
      continue;
    }
    // What changed until now is in this drawing; later changes come next.
    seen = service::ChangeCount();
    pending = false;
    last = std::chrono::steady_clock::now();
    if (Result<> r = Redraw(*w, /*keep_line=*/true); !r)
      log::Printf("redraw: {}", r.error());
  }
}

}  // namespace

void ListingActedOn() {
  acted_on.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

void StartRedrawing(std::shared_ptr<acme::Win> w, uint64_t drawn) {
  std::thread(RedrawLoop, std::move(w), drawn).detach();
}

}  // namespace tavelo::app
