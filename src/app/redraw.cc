#include "app/redraw.h"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "acme/acme.h"
#include "app/search.h"
#include "base/log.h"
#include "note/listing.h"
#include "service/fs.h"

namespace tavelo::app {

namespace {

// The shortest time between two redraws: the changes of a burst that come
// meanwhile are drawn together.
constexpr auto kSpacing = std::chrono::milliseconds(200);
// How often a change held back by the user's unsaved edits looks at the
// window again.
constexpr auto kRecheck = std::chrono::milliseconds(200);

// What the user did in the window, as the event loop read it.
std::atomic<uint64_t> user_events{0};
std::atomic<uint64_t> user_edits{0};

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
    const uint64_t count = service::ChangeCount();
    last = std::chrono::steady_clock::now();
    const UserActivity before = CurrentActivity();
    UserWatch watch{[&] { return CurrentActivity().events != before.events; },
                    [&] { return CurrentActivity().edits != before.edits; }};
    Result<bool> done = RedrawChanges(*w, watch);
    // What the change and the redraw let go of goes back to the system,
    // so that the heap does not grow with every change.
    ::malloc_trim(0);
    if (!done) {
      log::Printf("redraw: {}", done.error());
      pending = false;
      seen = count;
      continue;
    }
    // Stopped for the user: drawn again once the window is clean and the
    // user has let it be for a while.
    pending = !*done;
    seen = count;
    if (pending) ListingActedOn();
  }
}

std::string LineText(const note::Metadata& r) {
  std::string line;
  note::AppendLine(line, r);
  return line;
}

bool SameLine(const std::shared_ptr<note::Metadata>& a,
              const std::shared_ptr<note::Metadata>& b) {
  if (a == b) return true;
  return a->identifier == b->identifier && LineText(*a) == LineText(*b);
}

// The positions in seq (old line numbers, in new line order) of a longest
// strictly increasing run.
std::vector<size_t> LongestIncreasing(const std::vector<uint32_t>& seq) {
  std::vector<size_t> tails;  // positions of the run ends, by run length
  std::vector<size_t> before(seq.size(), SIZE_MAX);
  for (size_t k = 0; k < seq.size(); ++k) {
    auto it =
        std::lower_bound(tails.begin(), tails.end(), seq[k],
                         [&](size_t t, uint32_t v) { return seq[t] < v; });
    if (it != tails.begin()) before[k] = *(it - 1);
    if (it == tails.end()) {
      tails.push_back(k);
    } else {
      *it = k;
    }
  }
  std::vector<size_t> run;
  for (size_t k = tails.empty() ? SIZE_MAX : tails.back(); k != SIZE_MAX;
       k = before[k]) {
    run.push_back(k);
  }
  std::reverse(run.begin(), run.end());
  return run;
}

}  // namespace

void NoteEvent(const acme::Event& e) {
  if (e.c1 != 'K' && e.c1 != 'M') return;
  user_events.fetch_add(1);
  if (e.c2 == 'I' || e.c2 == 'D') user_edits.fetch_add(1);
}

UserActivity CurrentActivity() {
  return UserActivity{user_events.load(), user_edits.load()};
}

std::vector<Hunk> DiffListings(const note::Results& old,
                               const note::Results& now) {
  const size_t na = old.size(), nb = now.size();
  size_t p = 0;
  while (p < na && p < nb && SameLine(old[p], now[p])) ++p;
  size_t s = 0;
  while (s < na - p && s < nb - p && SameLine(old[na - 1 - s], now[nb - 1 - s]))
    ++s;
  const size_t a0 = p, a1 = na - s, b0 = p, b1 = nb - s;
  if (a0 == a1 && b0 == b1) return {};

  // The old lines between, by identifier; a line is kept when its
  // identifier is on one old line only and that line is the same.
  std::vector<std::pair<std::string_view, uint32_t>> by_id;
  by_id.reserve(a1 - a0);
  for (size_t i = a0; i < a1; ++i) {
    by_id.emplace_back(old[i]->identifier, static_cast<uint32_t>(i));
  }
  std::sort(by_id.begin(), by_id.end());
  std::vector<uint32_t> old_of;  // for each candidate, its old line
  std::vector<uint32_t> new_of;  // and its new line
  for (size_t j = b0; j < b1; ++j) {
    std::string_view id = now[j]->identifier;
    auto it = std::lower_bound(
        by_id.begin(), by_id.end(), id,
        [](const auto& e, std::string_view k) { return e.first < k; });
    if (it == by_id.end() || it->first != id) continue;
    if (it + 1 != by_id.end() && (it + 1)->first == id) continue;
    if (!SameLine(old[it->second], now[j])) continue;
    old_of.push_back(it->second);
    new_of.push_back(static_cast<uint32_t>(j));
  }
  std::vector<Hunk> hunks;
  size_t oi = a0, nj = b0;
  for (size_t k : LongestIncreasing(old_of)) {
    if (oi < old_of[k] || nj < new_of[k])
      hunks.push_back({oi, old_of[k], nj, new_of[k]});
    oi = old_of[k] + 1;
    nj = new_of[k] + 1;
  }
  if (oi < a1 || nj < b1) hunks.push_back({oi, a1, nj, b1});
  return hunks;
}

void ListingActedOn() {
  acted_on.store(std::chrono::steady_clock::now().time_since_epoch().count());
}

void StartRedrawing(std::shared_ptr<acme::Win> w, uint64_t drawn) {
  std::thread(RedrawLoop, std::move(w), drawn).detach();
}

}  // namespace tavelo::app
