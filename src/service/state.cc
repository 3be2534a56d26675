// The service state: construction, the identifier index, the cached index
// listing, and the look-ups and changes that the rest of the program calls
// directly.

#include <algorithm>

#include "base/strings.h"
#include "note/listing.h"
#include "service/server.h"
#include "store/naming.h"

namespace tavelo::service {

Server::Server(note::Results initial_data, std::string dir, Callbacks cbs)
    : notes(std::move(initial_data)),
      tavelo_dir(std::move(dir)),
      callbacks(std::move(cbs)) {
  ReindexLocked();
}

void Server::ReindexLocked() {
  by_id_.clear();
  by_id_.reserve(notes.size());
  for (size_t i = 0; i < notes.size(); ++i) {
    by_id_.emplace_back(notes[i]->identifier, static_cast<uint32_t>(i));
  }
  // Sorting by (identifier, position) puts each identifier's first note
  // first; the later ones go.
  std::sort(by_id_.begin(), by_id_.end());
  by_id_.erase(std::unique(by_id_.begin(), by_id_.end(),
                           [](const auto& a, const auto& b) {
                             return a.first == b.first;
                           }),
               by_id_.end());
  by_id_.shrink_to_fit();
}

int64_t Server::PositionLocked(std::string_view identifier) const {
  auto it = std::lower_bound(
      by_id_.begin(), by_id_.end(), identifier,
      [](const auto& e, std::string_view id) { return e.first < id; });
  if (it == by_id_.end() || it->first != identifier) return -1;
  return it->second;
}

void Server::ChangedLocked() {
  // Holding mu as writer excludes every reader, so no lock of the cache is
  // needed to drop it.
  index_ends_valid_ = false;
  {
    // Under notice_mu_, so that a waiter that found the old count is
    // already waiting when it is told.
    std::lock_guard<std::mutex> lock(notice_mu_);
    changes_.fetch_add(1);
  }
  notice_cv_.notify_all();
}

Result<uint64_t> Server::WaitForChange(
    uint64_t seen, std::optional<std::chrono::milliseconds> timeout) {
  std::unique_lock<std::mutex> lock(notice_mu_);
  auto told = [&] { return stopped_ || changes_.load() != seen; };
  if (timeout) {
    notice_cv_.wait_for(lock, *timeout, told);
  } else {
    notice_cv_.wait(lock, told);
  }
  if (stopped_) return Fail("server stopped");
  return changes_.load();
}

const std::vector<uint64_t>& Server::IndexEndsLocked() {
  std::lock_guard<std::mutex> lock(cache_mu_);
  if (!index_ends_valid_) {
    const note::Results& list = filter_query.empty() ? notes : filtered_notes;
    index_ends_.clear();
    index_ends_.reserve(list.size());
    uint64_t end = 0;
    note::Results one(1);
    for (const auto& n : list) {
      one[0] = n;
      end += note::MarshalListing(one).size();
      index_ends_.push_back(end);
    }
    index_ends_valid_ = true;
  }
  return index_ends_;
}

std::string Server::GetTaveloDir() {
  std::shared_lock lock(mu);
  return tavelo_dir;
}

Result<std::shared_ptr<note::Metadata>> Server::FindNote(
    const std::string& identifier) {
  std::shared_lock lock(mu);
  int64_t pos = PositionLocked(identifier);
  if (pos < 0) return Fail("note not found: {}", identifier);
  return notes[pos];
}

std::vector<std::string_view> SplitPath(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return strings::Split(path, '/');
}

p9::Fcall ErrorFcall(const p9::Fcall& fc, std::string_view message) {
  p9::Fcall r;
  r.type = p9::Rerror;
  r.tag = fc.tag;
  r.ename = std::string(message);
  return r;
}

p9::Fcall WriteReply(const p9::Fcall& fc) {
  p9::Fcall r;
  r.type = p9::Rwrite;
  r.tag = fc.tag;
  r.count = static_cast<uint32_t>(fc.data.size());
  return r;
}

}  // namespace tavelo::service
