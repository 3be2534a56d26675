// Searches: the terms that the text index answers beside those that the
// records answer, the root file "search" where each open file holds a
// query and its result of its own, and the files of links.

#include <algorithm>
#include <mutex>

#include "base/unicode.h"
#include "note/listing.h"
#include "service/server.h"

namespace tavelo::service {

std::string ScanBoundText() {
  return fmt::format(
      "search stopped at its bound of {} s; the notes found until then are "
      "listed",
      kScanBound.count() / 1000);
}

Error ScanBoundError() { return Error(ScanBoundText()); }

Result<SearchQuery> ParseSearchQuery(std::string_view text) {
  static constexpr std::string_view kSortPrefix = "sort:";
  char open = 0;
  for (char c : text) {
    if (c != '"' && c != '\'') continue;
    if (open == 0) {
      open = c;
    } else if (c == open) {
      open = 0;
    }
  }
  if (open != 0) {
    return Fail("unbalanced quote in {}", Quote(unicode::TrimSpace(text)));
  }
  SearchQuery q;
  std::string rest;
  for (const std::string& word : SplitRespectingQuotes(text)) {
    std::string_view w = unicode::TrimSpace(word);
    if (w.starts_with(kSortPrefix)) {
      if (Result<> r = note::ApplySortWord(w.substr(kSortPrefix.size()),
                                           &q.sort_by, &q.order);
          !r) {
        return Fail(std::move(r.error()));
      }
      continue;
    }
    if (w.empty()) continue;
    if (!rest.empty()) rest.push_back(' ');
    rest.append(w);
  }
  if (rest.empty()) return q;
  auto filters = ParseFilterQuery(rest);
  if (!filters) return Fail(std::move(filters.error()));
  q.filters = std::move(*filters);
  return q;
}

void Server::StartIndexing() {
  std::call_once(index_once_, [&] {
    // Under the lock, so that every change is either in the records taken
    // here or reaches the index after its build began.
    std::shared_lock state(mu);
    index_started_ = true;
    index_->Rebuild(notes, tavelo_dir);
  });
}

NoteIndex& Server::Index() {
  StartIndexing();
  return *index_;
}

void Server::IndexUpdate(std::shared_ptr<const note::Metadata> record) {
  if (index_started_) index_->Update(std::move(record));
}

void Server::IndexRemove(const std::string& identifier) {
  if (index_started_) index_->Remove(identifier);
}

void Server::IndexRebuildLocked() {
  if (index_started_) index_->Rebuild(notes, tavelo_dir);
}

Result<> Server::Reread(const std::string& identifier) {
  auto record = FindNote(identifier);
  if (!record) return Fail(record.error());
  IndexUpdate(*record);
  return {};
}

std::vector<std::optional<Server::TermHits>> Server::IndexTerms(
    const std::vector<note::Filter>& filters, bool* cut) {
  std::vector<std::optional<TermHits>> hits(filters.size());
  const auto deadline = std::chrono::steady_clock::now() + kScanBound;
  for (size_t i = 0; i < filters.size(); ++i) {
    if (!note::NeedsIndex(filters[i])) continue;
    IndexHits found = Index().Find(filters[i], deadline);
    if (found.cut) *cut = true;
    TermHits& h = hits[i].emplace();
    h.set.reserve(found.records.size());
    for (const auto& r : found.records) {
      if (r) h.set.insert(r.get());
    }
    h.records = std::move(found.records);
  }
  return hits;
}

note::Results Server::SelectLocked(
    const std::vector<note::Filter>& filters,
    const std::vector<std::optional<TermHits>>& hits) {
  // The index holds the very records of the list, so a hit is known by
  // its address.
  auto passes = [&](const note::Metadata& n) {
    for (size_t i = 0; i < filters.size(); ++i) {
      if (hits[i]) {
        if (hits[i]->set.contains(&n) == filters[i].negate()) return false;
      } else if (!note::IsMatch(filters[i], n)) {
        return false;
      }
    }
    return true;
  };
  // With a term that the index answers and that is not negated, only its
  // hits can pass: when they are few, they are looked up instead of every
  // note being tried.
  const TermHits* fewest = nullptr;
  for (size_t i = 0; i < filters.size(); ++i) {
    if (hits[i] && !filters[i].negate() &&
        (fewest == nullptr || hits[i]->set.size() < fewest->set.size())) {
      fewest = &*hits[i];
    }
  }
  note::Results shown;
  if (fewest != nullptr && fewest->set.size() < notes.size() / 4) {
    std::vector<int64_t> at;
    at.reserve(fewest->records.size());
    for (const auto& r : fewest->records) {
      if (!r) continue;
      int64_t pos = PositionLocked(r->identifier);
      if (pos >= 0 && notes[pos].get() == r.get()) at.push_back(pos);
    }
    std::sort(at.begin(), at.end());
    at.erase(std::unique(at.begin(), at.end()), at.end());
    for (int64_t pos : at) {
      if (passes(*notes[pos])) shown.push_back(notes[pos]);
    }
    return shown;
  }
  for (const auto& n : notes) {
    if (passes(*n)) shown.push_back(n);
  }
  return shown;
}

Selection Server::Select(const std::vector<note::Filter>& filters) {
  Selection s;
  auto hits = IndexTerms(filters, &s.cut);
  std::shared_lock state(mu);
  s.notes = SelectLocked(filters, hits);
  return s;
}

p9::Fcall Server::HandleSearchWrite(ConnState& cs, const p9::Fcall& fc) {
  std::string listing;
  std::optional<Error> failed;
  auto query = ParseSearchQuery(fc.data);
  if (!query) {
    failed = std::move(query.error());
  } else {
    Selection s = Select(query->filters);
    note::Sort(s.notes, query->sort_by, query->order);
    if (s.cut) failed = ScanBoundError();
    // Titles and tags are read under the lock, as for the index.
    std::shared_lock state(mu);
    listing = note::MarshalListing(s.notes);
  }
  {
    // The result belongs to this open file alone; a refused query leaves
    // an empty one, a cut one what was found.
    std::unique_lock lock(cs.mu);
    auto it = cs.fids.find(fc.fid);
    if (it == cs.fids.end()) return ErrorFcall(fc, "fid not found");
    it->second.snapshot = std::move(listing);
  }
  if (failed) return ErrorFcall(fc, failed->message());
  return WriteReply(fc);
}

bool IsLinksPath(std::string_view path) {
  std::vector<std::string_view> parts = SplitPath(path);
  return parts.size() == 3 && parts[0] == "n" && parts[2] == "links";
}

namespace {

// The records of ids that the service holds, in the order of ids.
note::Results RecordsOf(const std::vector<std::string>& ids,
                        const std::function<int64_t(const std::string&)>& at,
                        const note::Results& notes) {
  note::Results out;
  for (const std::string& id : ids) {
    int64_t pos = at(id);
    if (pos >= 0) out.push_back(notes[pos]);
  }
  return out;
}

}  // namespace

std::string Server::GetBacklinks(const std::string& target_id) {
  std::vector<std::string> ids = Index().Backlinks(target_id);
  std::shared_lock state(mu);
  return note::MarshalListing(RecordsOf(
      ids, [&](const std::string& id) { return PositionLocked(id); }, notes));
}

}  // namespace tavelo::service
