// Registering a note file that the service does not know yet, as itself.

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "base/path.h"
#include "note/metadata.h"
#include "service/server.h"
#include "store/change.h"
#include "store/create.h"
#include "store/loader.h"
#include "store/naming.h"

namespace tavelo::service {

Result<> Server::RegisterFile(const std::string& given) {
  auto abs = path::Abs(given);
  if (!abs) return Fail(abs.error());
  const std::string file = *abs;
  if (note::NameIdentifier(file).empty()) {
    return Fail("{} is not a note file name", file);
  }
  // Read through the notes directory's held directories: a file outside
  // it, or reached through a link on the way, is refused.
  auto md = store::ExtractMetadata(GetTaveloDir(), file);
  if (!md) return Fail(md.error());
  std::shared_ptr<note::Metadata> record = std::move(*md);
  record->path = file;
  if (record->identifier.empty()) {
    record->identifier = std::string(note::NameIdentifier(file));
  }

  // Never between the load and the swap of a cd, nor beside a change of a
  // note of the same identifier.
  std::shared_lock changes(changes_mu_);
  std::shared_ptr<std::mutex> note_mu = NoteLock(record->identifier);
  std::lock_guard<std::mutex> note(*note_mu);
  std::unique_lock state(mu);
  if (int64_t pos = PositionLocked(record->identifier); pos >= 0) {
    const std::string& other = notes[pos]->path;
    return Fail("note {} already exists at {}", record->identifier,
                other.empty() ? std::string("(no file yet)") : other);
  }
  notes.push_back(std::move(record));
  std::pair<std::string_view, uint32_t> e{
      notes.back()->identifier, static_cast<uint32_t>(notes.size() - 1)};
  by_id_.insert(std::lower_bound(by_id_.begin(), by_id_.end(), e), e);
  ChangedLocked();
  std::shared_ptr<const note::Metadata> indexed = notes.back();
  state.unlock();
  IndexUpdate(std::move(indexed));
  return {};
}

void Server::StampWritten(const std::string& identifier, const std::string& p) {
  struct ::stat st;
  bool known =
      !p.empty() && ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  std::unique_lock state(mu);
  if (known) {
    written_[identifier] = st;
  } else {
    written_.erase(identifier);
  }
}

Result<> Server::AdoptSavedFile(const std::string& identifier,
                                const std::string& given) {
  auto abs = path::Abs(given);
  if (!abs) return Fail(abs.error());
  const std::string saved = *abs;
  std::string recorded, renamed;
  {
    std::shared_lock changes(changes_mu_);
    std::shared_ptr<std::mutex> note_mu = NoteLock(identifier);
    std::lock_guard<std::mutex> note(*note_mu);
    std::shared_ptr<note::Metadata> record;
    std::optional<struct ::stat> stamp;
    std::string dir;
    {
      std::shared_lock state(mu);
      int64_t pos = PositionLocked(identifier);
      if (pos < 0) return Fail("note not found: {}", identifier);
      record = notes[pos];
      dir = tavelo_dir;
      if (auto it = written_.find(identifier); it != written_.end()) {
        stamp = it->second;
      }
    }
    recorded = record->path;
    // The saved file must still be there, itself, and no older than the
    // file it replaces: a save that the program's own change took in (it
    // renamed the saved file) leaves nothing to take.
    struct ::stat saved_st;
    if (::lstat(saved.c_str(), &saved_st) != 0 || !S_ISREG(saved_st.st_mode)) {
      return {};
    }
    if (!recorded.empty() && recorded != saved) {
      Result<bool> gone = false;
      const bool newer =
          stamp && (saved_st.st_mtim.tv_sec > stamp->st_mtim.tv_sec ||
                    (saved_st.st_mtim.tv_sec == stamp->st_mtim.tv_sec &&
                     saved_st.st_mtim.tv_nsec >= stamp->st_mtim.tv_nsec));
      if (newer) gone = store::RemoveIfUnchanged(dir, recorded, *stamp);
      if (!gone) return Fail(gone.error());
      if (!*gone) {
        return Fail("{} has the identifier of {}; not registered", saved,
                    recorded);
      }
    }
    // The saved file is the note now: named after its block, with the
    // record's values where the block lacks a key.
    store::NoteChange change;
    change.notes_dir = dir;
    change.path = saved;
    change.values = note::FrontMatter{record->title, record->tags, identifier,
                                      record->signature};
    change.keys = 0;
    auto done = store::ApplyChange(change);
    note::Metadata after = *record;
    if (!done) {
      // The file stays where it was saved, and the record names it.
      after.path = saved;
      PutRecord(identifier, record, std::move(after));
      StampWritten(identifier, "");
      return Fail(done.error());
    }
    renamed = done->path;
    store::TakeOutcome(std::move(*done), &after);
    if (!PutRecord(identifier, record, std::move(after))) {
      return Fail("note not found: {}", identifier);
    }
    StampWritten(identifier, renamed);
  }
  if (callbacks.on_moved) {
    if (!recorded.empty() && recorded != saved) {
      callbacks.on_moved(recorded, renamed);
    }
    callbacks.on_moved(saved, renamed);
  }
  return {};
}

}  // namespace tavelo::service
