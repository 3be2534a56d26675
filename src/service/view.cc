// The in-process view of the notes that the program's own windows draw:
// shared references to the records, taken under the service lock. A
// listed record never changes (a change puts a new record in its place),
// so a window sorts and formats them without holding the lock, and never
// through the shared filter.

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <mutex>

#include "service/fs.h"
#include "service/server.h"
#include "store/backlinks.h"

namespace tavelo::service {

Result<note::Results> ListNotes(std::string_view query, note::SortKey key,
                                note::SortOrder order) {
  Server* s = Running();
  if (s == nullptr) return Fail("server not running");
  std::vector<note::Filter> filters;
  if (!query.empty()) {
    auto parsed = ParseFilterQuery(query);
    if (!parsed) return Fail(std::move(parsed.error()));
    filters = std::move(*parsed);
  }
  note::Results shown;
  {
    std::shared_lock state(s->mu);
    if (filters.empty()) shown.reserve(s->notes.size());
    for (const auto& n : s->notes) {
      bool all = true;
      for (const note::Filter& f : filters) {
        if (!note::IsMatch(f, *n)) {
          all = false;
          break;
        }
      }
      if (all) shown.push_back(n);
    }
  }
  note::Sort(shown, key, order);
  return shown;
}

Result<note::Results> ListBacklinks(const std::string& identifier) {
  Server* s = Running();
  if (s == nullptr) return Fail("server not running");
  if (auto known = s->FindNote(identifier); !known) return Fail(known.error());
  note::Results all;
  std::string dir;
  {
    std::shared_lock state(s->mu);
    all = s->notes;
    dir = s->tavelo_dir;
  }
  // The search reads the files without the lock.
  note::Results shown = store::FindBacklinks(identifier, dir, all);
  note::Sort(shown, note::SortKey::kId, note::SortOrder::kDesc);
  return shown;
}

uint64_t ChangeCount() {
  Server* s = Running();
  return s == nullptr ? 0 : s->ChangeCount();
}

void Unpost() {
  if (Server* s = Running(); s != nullptr) s->Unpost();
}

void Server::Unpost() {
  std::lock_guard<std::mutex> lock(listen_mu_);
  if (listen_fd_ >= 0) UnlinkSocketLocked();
}

}  // namespace tavelo::service
