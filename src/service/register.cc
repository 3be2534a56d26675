// Registering a note file that the service does not know yet, as itself.

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>

#include "base/path.h"
#include "note/metadata.h"
#include "service/server.h"
#include "store/loader.h"
#include "store/naming.h"

namespace tavelo::fs {
namespace {

// p with every symbolic link resolved.
Result<std::string> Resolved(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return Fail(Error::Sys(errno, "realpath " + p));
  std::string out(r);
  ::free(r);
  return out;
}

}  // namespace

Result<> server::RegisterFile(const std::string& given) {
  auto abs = path::Abs(given);
  if (!abs) return Fail(abs.error());
  const std::string file = *abs;
  if (metadata::NameIdentifier(file).empty()) {
    return Fail("{} is not a note file name", file);
  }
  const std::string dir = GetTaveloDir();
  auto realDir = Resolved(dir);
  if (!realDir) return Fail(realDir.error());
  auto realFile = Resolved(file);
  if (!realFile) return Fail(realFile.error());
  if (!path::IsWithin(*realDir, *realFile)) {
    return Fail("{} is outside the notes directory {}", file, dir);
  }
  auto md = disk::ExtractMetadata(file);
  if (!md) return Fail(md.error());
  std::shared_ptr<metadata::Metadata> record = std::move(*md);
  record->Path = file;
  if (record->Identifier.empty()) {
    record->Identifier = std::string(metadata::NameIdentifier(file));
  }

  // Never between the load and the swap of a cd, nor beside a change of a
  // note of the same identifier.
  std::shared_lock changes(changesMu_);
  std::shared_ptr<std::mutex> noteMu = noteLock(record->Identifier);
  std::lock_guard<std::mutex> note(*noteMu);
  std::unique_lock state(mu);
  if (int64_t pos = positionLocked(record->Identifier); pos >= 0) {
    const std::string& other = notes[pos]->Path;
    return Fail("note {} already exists at {}", record->Identifier,
                other.empty() ? std::string("(no file yet)") : other);
  }
  notes.push_back(std::move(record));
  std::pair<std::string_view, uint32_t> e{
      notes.back()->Identifier, static_cast<uint32_t>(notes.size() - 1)};
  byId_.insert(std::lower_bound(byId_.begin(), byId_.end(), e), e);
  changedLocked();
  return {};
}

}  // namespace tavelo::fs
