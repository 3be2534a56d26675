#include "app/redraw.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

#include "acme/acme.h"
#include "app/search.h"
#include "base/log.h"
#include "service/fs.h"

namespace tavelo {

namespace {

// How long the thread waits between looks at the change count: the
// longest a change stays unseen, and the shortest time between redraws.
constexpr auto kInterval = std::chrono::milliseconds(200);

void RedrawLoop(std::shared_ptr<acme::Win> w) {
  uint64_t seen = fs::ChangeCount();
  for (;;) {
    std::this_thread::sleep_for(kInterval);
    const uint64_t now = fs::ChangeCount();
    if (now == seen) continue;
    std::lock_guard lock(ListingMutex());
    Result<bool> modified = w->Modified();
    if (!modified) return;    // the window is gone
    if (*modified) continue;  // drawn once the user's edits are put
    seen = now;
    if (Result<> r = Redraw(*w, /*keepLine=*/true); !r)
      log::Printf("redraw: {}", r.error());
  }
}

}  // namespace

void StartRedrawing(std::shared_ptr<acme::Win> w) {
  std::thread(RedrawLoop, std::move(w)).detach();
}

}  // namespace tavelo
