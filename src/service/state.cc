// The service state: construction, the identifier index, the cached index
// listing, and the look-ups and changes that the rest of the program calls
// directly.

#include <algorithm>

#include "base/strings.h"
#include "note/listing.h"
#include "service/server.h"
#include "store/naming.h"

namespace tavelo::fs {

server::server(metadata::Results initialData, std::string dir, Callbacks cbs)
    : notes(std::move(initialData)),
      taveloDir(std::move(dir)),
      callbacks(std::move(cbs)) {
  reindexLocked();
}

void server::reindexLocked() {
  byId_.clear();
  byId_.reserve(notes.size());
  for (size_t i = 0; i < notes.size(); ++i) {
    byId_.emplace_back(notes[i]->Identifier, static_cast<uint32_t>(i));
  }
  // Sorting by (identifier, position) puts each identifier's first note
  // first; the later ones go.
  std::sort(byId_.begin(), byId_.end());
  byId_.erase(std::unique(byId_.begin(), byId_.end(),
                          [](const auto& a, const auto& b) {
                            return a.first == b.first;
                          }),
              byId_.end());
  byId_.shrink_to_fit();
}

int64_t server::positionLocked(std::string_view identifier) const {
  auto it = std::lower_bound(
      byId_.begin(), byId_.end(), identifier,
      [](const auto& e, std::string_view id) { return e.first < id; });
  if (it == byId_.end() || it->first != identifier) return -1;
  return it->second;
}

void server::changedLocked() {
  // Holding mu as writer excludes every reader, so no lock of the cache is
  // needed to drop it.
  indexEndsValid_ = false;
  {
    // Under noticeMu_, so that a waiter that found the old count is
    // already waiting when it is told.
    std::lock_guard<std::mutex> lock(noticeMu_);
    changes_.fetch_add(1);
  }
  noticeCv_.notify_all();
}

Result<uint64_t> server::waitForChange(
    uint64_t seen, std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock<std::mutex> lock(noticeMu_);
  auto told = [&] { return stopped_ || changes_.load() != seen; };
  if (timeout) {
    noticeCv_.wait_for(lock, *timeout, told);
  } else {
    noticeCv_.wait(lock, told);
  }
  if (stopped_) return Fail("server stopped");
  return changes_.load();
}

const std::vector<uint64_t>& server::indexEndsLocked() {
  std::lock_guard<std::mutex> lock(cacheMu_);
  if (!indexEndsValid_) {
    const metadata::Results& list = filterQuery.empty() ? notes : filteredNotes;
    indexEnds_.clear();
    indexEnds_.reserve(list.size());
    uint64_t end = 0;
    metadata::Results one(1);
    for (const auto& n : list) {
      one[0] = n;
      end += results::Marshal(one).size();
      indexEnds_.push_back(end);
    }
    indexEndsValid_ = true;
  }
  return indexEnds_;
}

std::string server::GetTaveloDir() {
  std::shared_lock lock(mu);
  return taveloDir;
}

Result<std::shared_ptr<metadata::Metadata>> server::findNote(
    const std::string& identifier) {
  std::shared_lock lock(mu);
  int64_t pos = positionLocked(identifier);
  if (pos < 0) return Fail("note not found: {}", identifier);
  return notes[pos];
}

std::vector<std::string_view> splitPath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return strings::Split(path, '/');
}

p9::Fcall errorFcall(const p9::Fcall& fc, std::string_view message) {
  p9::Fcall r;
  r.type = p9::Rerror;
  r.tag = fc.tag;
  r.ename = std::string(message);
  return r;
}

p9::Fcall rwrite(const p9::Fcall& fc) {
  p9::Fcall r;
  r.type = p9::Rwrite;
  r.tag = fc.tag;
  r.count = static_cast<uint32_t>(fc.data.size());
  return r;
}

}  // namespace tavelo::fs
