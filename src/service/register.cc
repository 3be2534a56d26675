// Registering a note file that the service does not know yet, as itself.

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/path.h"
#include "note/metadata.h"
#include "service/server.h"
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

}  // namespace tavelo::service
