// The calls through which the program's own parts reach the running
// service in process: a note's record, a write of one of its fields, the
// making and deleting of a note, and the notice of changes.

#include <memory>
#include <mutex>

#include "service/fs.h"
#include "service/server.h"

namespace tavelo::service {

Result<uint64_t> WaitForChange(
    uint64_t seen, std::optional<std::chrono::milliseconds> timeout) {
  Server* s = Running();
  if (s == nullptr) return Fail("server not running");
  return s->WaitForChange(seen, timeout);
}

Result<std::shared_ptr<const note::Metadata>> FindNote(
    const std::string& identifier) {
  Server* s = Running();
  if (s == nullptr) return Fail("server not running");
  auto found = s->FindNote(identifier);
  if (!found) return Fail(std::move(found.error()));
  return std::shared_ptr<const note::Metadata>(std::move(*found));
}

Result<> WriteField(const std::string& identifier, NoteField field,
                    std::string_view value) {
  Server* s = Running();
  if (s == nullptr) return Fail("server not running");
  return s->WriteField(identifier, field, value);
}

Result<std::shared_ptr<const note::Metadata>> FindNoteFile(
    const std::string& identifier, std::string_view name) {
  Server* s = Running();
  if (s == nullptr) return Fail("server not running");
  auto found = s->FindNote(identifier);
  if (!found) return Fail("file 'n/{}/{}' not found", identifier, name);
  return std::shared_ptr<const note::Metadata>(std::move(*found));
}

Result<std::string> CreateNote(std::string_view text) {
  Server* s = Running();
  if (s == nullptr) return Fail("server not running");
  return s->CreateNote(text);
}

Result<> DeleteNote(const std::string& identifier) {
  Server* s = Running();
  if (s == nullptr) return Fail("server not running");
  return s->DeleteNote(identifier);
}

}  // namespace tavelo::service
