// Get, and the watcher's batches: the records reconciled with the notes
// tree (all of it, or the paths that changed), in process. Both end in one
// place, ApplyReconciledLocked, where the changed records take their places.

#include "store/reconcile.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/path.h"
#include "service/server.h"

namespace tavelo::service {

namespace {

// Past this many notes a limited reconcile holds off every change rather
// than hold a lock for each note at once.
constexpr size_t kMostNoteLocks = 32;

ReconcileReport ReportOf(const store::Reconciled& got) {
  return ReconcileReport{got.added, got.moved, got.reread, got.dropped,
                         got.duplicates};
}

}  // namespace

bool Server::ApplyReconciledLocked(store::Reconciled* got) {
  // A new file of an identifier that a note made meanwhile took (through
  // "new", which names no file yet) is left to the next reconcile.
  std::erase_if(got->fresh, [&](const auto& n) {
    return PositionLocked(n->identifier) >= 0;
  });
  if (got->updates.empty() && got->fresh.empty() && got->gone.empty()) {
    return false;
  }
  // A listed record never changes: each changed note is a new record in
  // the old one's place, in the list and in the filtered one.
  std::unordered_map<const note::Metadata*, std::shared_ptr<note::Metadata>>
      renewed;
  renewed.reserve(got->updates.size());
  for (auto& [record, values] : got->updates) {
    renewed.emplace(record.get(),
                    std::make_shared<note::Metadata>(std::move(values)));
  }
  std::unordered_set<const note::Metadata*> gone;
  gone.reserve(got->gone.size());
  for (const auto& n : got->gone) gone.insert(n.get());
  auto renew = [&](note::Results& list) {
    if (!gone.empty()) {
      std::erase_if(list,
                    [&](const auto& n) { return gone.contains(n.get()); });
    }
    if (renewed.empty()) return;
    for (auto& n : list) {
      if (auto f = renewed.find(n.get()); f != renewed.end()) n = f->second;
    }
  };
  renew(notes);
  renew(filtered_notes);
  for (auto& n : got->fresh) notes.push_back(n);
  if (got->gone.empty() && got->fresh.empty()) {
    // Every note kept its place: the index only has to view the new
    // records' identifiers.
    for (const auto& [old, now] : renewed) {
      auto entry = std::lower_bound(
          by_id_.begin(), by_id_.end(), std::string_view(now->identifier),
          [](const auto& e, std::string_view id) { return e.first < id; });
      if (entry != by_id_.end() && entry->first == now->identifier &&
          notes[entry->second] == now) {
        entry->first = now->identifier;
      }
    }
  } else {
    ReindexLocked();
  }
  ChangedLocked();
  return true;
}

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
  got->records.clear();
  std::unique_lock state(mu);
  // Get tells of itself even when the tree held no change.
  if (!ApplyReconciledLocked(&*got)) ChangedLocked();
  return ReportOf(*got);
}

Result<ReconcileReport> Server::ReconcilePaths(
    const std::vector<std::string>& paths,
    const std::function<bool(const std::string& path)>& being_written) {
  std::shared_lock changes(changes_mu_);
  const std::string dir = GetTaveloDir();
  auto all = [&] {
    std::shared_lock state(mu);
    return notes;
  };
  // The notes concerned are locked as each of their changes locks them,
  // in one order, so that a change of one of them that runs now ends
  // before its file is read, and none starts until the records are in.
  // For very many notes (a checkout, the whole tree) every change is held
  // off instead, as Get does, rather than keep a lock for each note.
  std::vector<std::shared_ptr<std::mutex>> locks;
  std::unique_lock<std::shared_mutex> every;
  auto admit = [&](const std::vector<std::string>& ids) {
    if (ids.size() > kMostNoteLocks) {
      changes.unlock();
      every = std::unique_lock(changes_mu_);
    } else {
      locks.reserve(ids.size());
      for (const std::string& id : ids) {
        locks.push_back(NoteLock(id));
        locks.back()->lock();
      }
    }
    std::shared_lock state(mu);
    note::Results held;
    held.reserve(ids.size());
    for (const std::string& id : ids) {
      if (int64_t pos = PositionLocked(id); pos >= 0)
        held.push_back(notes[pos]);
    }
    return held;
  };
  struct Unlock {
    std::vector<std::shared_ptr<std::mutex>>* locks;
    ~Unlock() {
      for (auto it = locks->rbegin(); it != locks->rend(); ++it)
        (*it)->unlock();
    }
  } unlock{&locks};
  store::KeepMissing keep;
  if (being_written) {
    keep = [&](const note::Metadata& n) { return being_written(n.path); };
  }
  auto got = store::ReconcilePaths(dir, paths, all, admit, keep);
  if (!got) return Wrapf(got.error(), "get");
  std::unique_lock state(mu);
  // A cd meanwhile is impossible (it takes the changes lock alone); the
  // records concerned are those the reconcile read.
  ApplyReconciledLocked(&*got);
  return ReportOf(*got);
}

}  // namespace tavelo::service
