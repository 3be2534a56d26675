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

namespace tavelo::service {

Result<note::Results> ListNotes(std::string_view query, note::SortKey key,
                                note::SortOrder order, bool* cut) {
  Server* s = Running();
  if (s == nullptr) return Fail("server not running");
  std::vector<note::Filter> filters;
  if (!query.empty()) {
    auto parsed = ParseFilterQuery(query);
    if (!parsed) return Fail(std::move(parsed.error()));
    filters = std::move(*parsed);
  }
  Selection shown = s->Select(filters);
  if (cut != nullptr) *cut = shown.cut;
  note::Sort(shown.notes, key, order);
  return std::move(shown.notes);
}

namespace {

Result<note::Results> Linked(const std::string& identifier, bool out) {
  Server* s = Running();
  if (s == nullptr) return Fail("server not running");
  if (auto known = s->FindNote(identifier); !known) return Fail(known.error());
  std::vector<std::string> ids =
      out ? s->Index().Outlinks(identifier) : s->Index().Backlinks(identifier);
  note::Results shown;
  for (const std::string& id : ids) {
    if (auto n = s->FindNote(id)) shown.push_back(*n);
  }
  note::Sort(shown, note::SortKey::kId, note::SortOrder::kDesc);
  return shown;
}

}  // namespace

Result<note::Results> ListBacklinks(const std::string& identifier) {
  return Linked(identifier, false);
}

Result<note::Results> ListLinks(const std::string& identifier) {
  return Linked(identifier, true);
}

Result<> SetFilter(std::string_view query) {
  Server* s = Running();
  if (s == nullptr) return Fail("server not running");
  return s->SetFilter(query);
}

void StartIndexing() {
  if (Server* s = Running(); s != nullptr) s->StartIndexing();
}

Result<> NoteTextChanged(const std::string& identifier) {
  Server* s = Running();
  if (s == nullptr) return Fail("server not running");
  return s->Reread(identifier);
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
