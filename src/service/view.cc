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

namespace tavelo::fs {

Result<metadata::Results> ListNotes(std::string_view query,
                                    metadata::SortKey key,
                                    metadata::SortOrder order) {
  server* s = Running();
  if (s == nullptr) return Fail("server not running");
  std::vector<metadata::Filter> filters;
  if (!query.empty()) {
    auto parsed = parseFilterQuery(query);
    if (!parsed) return Fail(std::move(parsed.error()));
    filters = std::move(*parsed);
  }
  metadata::Results shown;
  {
    std::shared_lock state(s->mu);
    if (filters.empty()) shown.reserve(s->notes.size());
    for (const auto& n : s->notes) {
      bool all = true;
      for (const metadata::Filter& f : filters) {
        if (!metadata::IsMatch(f, *n)) {
          all = false;
          break;
        }
      }
      if (all) shown.push_back(n);
    }
  }
  metadata::Sort(shown, key, order);
  return shown;
}

Result<metadata::Results> ListBacklinks(const std::string& identifier) {
  server* s = Running();
  if (s == nullptr) return Fail("server not running");
  if (auto known = s->findNote(identifier); !known) return Fail(known.error());
  metadata::Results all;
  std::string dir;
  {
    std::shared_lock state(s->mu);
    all = s->notes;
    dir = s->taveloDir;
  }
  // The search reads the files without the lock.
  metadata::Results shown = disk::FindBacklinks(identifier, dir, all);
  metadata::Sort(shown, metadata::SortKey::kId, metadata::SortOrder::kDesc);
  return shown;
}

uint64_t ChangeCount() {
  server* s = Running();
  return s == nullptr ? 0 : s->changeCount();
}

void Unpost() {
  if (server* s = Running(); s != nullptr) s->Unpost();
}

void server::Unpost() {
  std::lock_guard<std::mutex> lock(listenMu_);
  if (listenFd_ >= 0) unlinkSocketLocked();
}

}  // namespace tavelo::fs
