// Get: the records reconciled with the notes tree, in process.

#include "store/reconcile.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "service/server.h"

namespace tavelo::service {

Result<ReconcileReport> Server::Reconcile(
    const std::function<bool(const std::string& path)>& being_written) {
  // No change of a note runs while the tree is walked and the records
  // swapped: the fields of the records held stay as they are meanwhile, so
  // they are read here without the service lock.
  std::unique_lock changes(changes_mu_);
  note::Results current;
  std::string dir;
  {
    std::shared_lock state(mu);
    current = notes;
    dir = tavelo_dir;
  }
  store::KeepMissing keep;
  if (being_written) {
    keep = [&](const note::Metadata& n) { return being_written(n.path); };
  }
  auto got = store::Reconcile(dir, current, keep);
  if (!got) return Wrapf(got.error(), "get");

  std::unique_lock state(mu);
  // A listed record never changes: each changed note is a new record in
  // the old one's place, in the new list and in the filtered one.
  std::unordered_map<const note::Metadata*, std::shared_ptr<note::Metadata>>
      fresh;
  fresh.reserve(got->updates.size());
  for (auto& [record, values] : got->updates) {
    fresh.emplace(record.get(),
                  std::make_shared<note::Metadata>(std::move(values)));
  }
  if (!fresh.empty()) {
    auto renew = [&](note::Results& list) {
      for (auto& n : list) {
        if (auto f = fresh.find(n.get()); f != fresh.end()) n = f->second;
      }
    };
    renew(got->records);
    renew(filtered_notes);
  }
  // Notes made through "new" during the walk stay.
  std::unordered_set<const note::Metadata*> before;
  before.reserve(current.size());
  for (const auto& n : current) before.insert(n.get());
  for (const auto& n : notes) {
    if (!before.contains(n.get())) got->records.push_back(n);
  }
  std::unordered_set<const note::Metadata*> kept;
  kept.reserve(got->records.size());
  for (const auto& n : got->records) kept.insert(n.get());
  std::erase_if(filtered_notes,
                [&](const auto& n) { return !kept.contains(n.get()); });
  notes = std::move(got->records);
  ReindexLocked();
  // Texts may have changed behind any record: all are read again.
  IndexRebuildLocked();
  ChangedLocked();
  return ReconcileReport{got->added, got->moved, got->reread, got->dropped,
                         got->duplicates};
}

}  // namespace tavelo::service
