// Writes: the note fields, a note's ctl ("d" deletes, "r" renames), and
// "new", which creates a note. The service changes the note's file itself,
// in this thread, and answers only once the change is on disk; callbacks
// run afterwards, with every lock released.

#include <algorithm>
#include <ctime>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "note/edit.h"
#include "note/tag.h"
#include "service/server.h"
#include "store/change.h"
#include "store/naming.h"

namespace tavelo::fs {

Result<newNote> parseNewCommand(std::string_view data) {
  std::string_view text = unicode::TrimSpace(data);
  if (text.empty() || text.front() != '\'') {
    return Fail("title must be single-quoted");
  }
  size_t close = text.find('\'', 1);
  if (close == std::string_view::npos) {
    return Fail("title must be single-quoted (missing closing quote)");
  }
  newNote n;
  n.title = std::string(text.substr(1, close - 1));
  if (n.title.empty()) return Fail("title cannot be empty");
  if (HasControl(n.title)) return Fail("title holds a control character");
  std::string_view rest = unicode::TrimSpace(text.substr(close + 1));
  if (rest.starts_with("==")) {
    size_t space = rest.find(' ');
    if (space == std::string_view::npos) {
      n.signature = std::string(rest.substr(2));
      rest = {};
    } else {
      n.signature = std::string(rest.substr(2, space - 2));
      rest = unicode::TrimSpace(rest.substr(space + 1));
    }
  }
  if (HasControl(n.signature)) {
    return Fail("signature holds a control character");
  }
  if (!rest.empty() && !rest.starts_with("==")) {
    for (std::string_view tag : strings::Split(rest, ',')) {
      if (!metadata::IsValidTag(tag)) {
        return Fail(
            "tags must be comma-delimited lowercase unicode words (no spaces)");
      }
      n.tags.emplace_back(tag);
    }
  }
  return n;
}

bool HasControl(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (c == 0xc2 && i + 1 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(text[i + 1]) >= 0x80) {
      return true;
    }
  }
  return false;
}

Result<> CheckFieldValue(NoteField field, std::string_view value) {
  switch (field) {
    case NoteField::kKeywords:
      if (value.empty()) return {};
      for (const std::string& tag : metadata::SplitKeywords(value)) {
        if (!metadata::IsValidTag(tag)) {
          return Fail("invalid tag {}: tags are lower-case letters and digits",
                      Quote(tag));
        }
      }
      return {};
    case NoteField::kTitle:
      if (HasControl(value)) return Fail("title holds a control character");
      return {};
    case NoteField::kSignature:
      if (HasControl(value)) {
        return Fail("signature holds a control character");
      }
      return {};
    case NoteField::kPath:
      if (HasControl(value)) return Fail("path holds a control character");
      return {};
    case NoteField::kRename:
      return {};
  }
  return {};
}

std::shared_ptr<std::mutex> server::noteLock(const std::string& identifier) {
  std::lock_guard<std::mutex> lock(noteLocksMu_);
  auto& slot = noteLocks_[identifier];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

namespace {

// The block key that a field's write edits.
unsigned BlockKeyOf(NoteField field) {
  switch (field) {
    case NoteField::kTitle:
      return util::kBlockTitle;
    case NoteField::kKeywords:
      return util::kBlockTags;
    case NoteField::kSignature:
      return util::kBlockSignature;
    case NoteField::kPath:
    case NoteField::kRename:
      return 0;
  }
  return 0;
}

}  // namespace

Result<> server::changeNote(const std::string& identifier, NoteField field,
                            std::string value) {
  std::string movedFrom, movedTo;
  {
    std::shared_lock changes(changesMu_);
    std::shared_ptr<std::mutex> noteMu = noteLock(identifier);
    std::lock_guard<std::mutex> note(*noteMu);
    // The record as it is now: no other change of this note can run until
    // this one is done.
    std::shared_ptr<metadata::Metadata> record;
    metadata::Metadata before;
    std::string dir;
    {
      std::shared_lock state(mu);
      int64_t pos = positionLocked(identifier);
      if (pos < 0) return Fail("note not found: {}", identifier);
      record = notes[pos];
      before = *record;
      dir = taveloDir;
    }
    metadata::Metadata after = before;
    switch (field) {
      case NoteField::kPath: {
        auto inside = disk::CheckInsideNotesDir(dir, value);
        if (!inside) return Fail(inside.error());
        // A note's file is named by the note's identifier: a path naming
        // another note's file would let this note's changes and delete
        // reach that other note.
        if (metadata::NameIdentifier(*inside) != identifier) {
          return Fail("path {} does not name a file of note {}", Quote(value),
                      identifier);
        }
        after.Path = std::move(*inside);
        break;
      }
      case NoteField::kTitle:
        after.Title = std::move(value);
        break;
      case NoteField::kKeywords:
        after.Tags = metadata::SplitKeywords(value);
        break;
      case NoteField::kSignature:
        after.Signature = std::move(value);
        break;
      case NoteField::kRename:
        break;
    }
    if (field != NoteField::kPath && !before.Path.empty()) {
      disk::NoteChange change;
      change.notes_dir = dir;
      change.path = before.Path;
      change.values = metadata::FrontMatter{after.Title, after.Tags,
                                            after.Identifier, after.Signature};
      change.keys = BlockKeyOf(field);
      auto done = disk::ApplyChange(change);
      if (!done) return Fail(done.error());
      after.Title = done->values.Title;
      after.Tags = done->values.Tags;
      after.Signature = done->values.Signature;
      after.Path = done->path;
      if (done->renamed || done->rewritten) {
        movedFrom = before.Path;
        movedTo = done->path;
      }
    }
    std::unique_lock state(mu);
    int64_t pos = positionLocked(identifier);
    // A cd meanwhile replaced the records; the file is changed, and the
    // new records were read from the tree.
    if (pos < 0 || notes[pos] != record) {
      return Fail("note not found: {}", identifier);
    }
    // A record, once listed, never changes: the changed note is a new
    // record in the old one's place, so that lists taken before stay as
    // they were and are read without the lock.
    auto fresh = std::make_shared<metadata::Metadata>(std::move(after));
    fresh->Identifier = record->Identifier;
    std::replace(filteredNotes.begin(), filteredNotes.end(), record, fresh);
    // The index views the identifier of the record it names.
    auto entry = std::lower_bound(
        byId_.begin(), byId_.end(), identifier,
        [](const auto& e, std::string_view id) { return e.first < id; });
    if (entry != byId_.end() && entry->first == identifier) {
      entry->first = fresh->Identifier;
    }
    notes[pos] = std::move(fresh);
    changedLocked();
  }
  if (!movedFrom.empty() && callbacks.OnMoved) {
    callbacks.OnMoved(movedFrom, movedTo);
  }
  return {};
}

namespace {

// The name of a field's change in the service's reports.
std::string_view ChangeName(NoteField field) {
  switch (field) {
    case NoteField::kPath:
      return "path";
    case NoteField::kTitle:
      return "title";
    case NoteField::kKeywords:
      return "keywords";
    case NoteField::kSignature:
      return "signature";
    case NoteField::kRename:
      return "rename";
  }
  return "change";
}

}  // namespace

Result<> server::WriteField(const std::string& identifier, NoteField field,
                            std::string_view data) {
  // "r" for a note that is gone is refused before any change is tried, as
  // every value written to its ctl is.
  if (field == NoteField::kRename) {
    if (auto note = findNote(identifier); !note) return Fail(note.error());
  }
  std::string value(unicode::TrimSpace(data));
  Result<> done = CheckFieldValue(field, value);
  if (done) done = changeNote(identifier, field, std::move(value));
  if (!done) {
    diag(fmt::format("tavelo fs: {} of {}: {}\n", ChangeName(field), identifier,
                     done.error()));
  }
  return done;
}

p9::Fcall server::write(connState& cs, const p9::Fcall& fc) {
  std::string path, data;
  {
    std::unique_lock lock(cs.mu);
    auto it = cs.fids.find(fc.fid);
    if (it == cs.fids.end()) return errorFcall(fc, "fid not found");
    if ((it->second.mode & 3) == 0) {
      return errorFcall(fc, "file not open for writing");
    }
    path = it->second.path;
    // What this fid reads next follows the write.
    it->second.snapshot.reset();
    // A value longer than one message comes in pieces at rising offsets;
    // each piece carries the whole value so far.
    std::string& written = it->second.written;
    if (fc.offset == 0) {
      written = fc.data;
    } else if (fc.offset == written.size() && path.starts_with("/n/")) {
      written += fc.data;
    } else {
      return errorFcall(fc, "value too long for one write");
    }
    data = written;
  }
  if (path == "/ctl") return handleCtlCommand(fc);
  if (path == "/new") {
    if (auto made = CreateNote(fc.data); !made) {
      return errorFcall(fc, made.error().message());
    }
    return rwrite(fc);
  }

  std::vector<std::string_view> parts = splitPath(path);
  if (parts.size() != 3 || parts[0] != "n") {
    return errorFcall(fc, "invalid path");
  }
  const std::string id(parts[1]);
  const std::string_view name = parts[2];
  std::string value(unicode::TrimSpace(data));

  NoteField field;
  if (name == "ctl" || name == "backlinks") {
    auto note = findNote(id);
    if (!note) return errorFcall(fc, note.error().message());
    if (name == "backlinks") return errorFcall(fc, "field is read-only");
    if (value == "d") {
      if (Result<> done = DeleteNote(id); !done) {
        return errorFcall(fc, done.error().message());
      }
      return rwrite(fc);
    }
    if (value != "r") return rwrite(fc);
    field = NoteField::kRename;
  } else if (name == "path") {
    field = NoteField::kPath;
  } else if (name == "title") {
    field = NoteField::kTitle;
  } else if (name == "keywords") {
    field = NoteField::kKeywords;
  } else if (name == "signature") {
    field = NoteField::kSignature;
  } else {
    return errorFcall(fc, "field is read-only");
  }
  if (Result<> done = WriteField(id, field, value); !done) {
    return errorFcall(fc, done.error().message());
  }
  return rwrite(fc);
}

Result<> server::DeleteNote(const std::string& identifier) {
  std::shared_lock changes(changesMu_);
  std::shared_ptr<std::mutex> noteMu = noteLock(identifier);
  std::lock_guard<std::mutex> note(*noteMu);
  std::shared_ptr<metadata::Metadata> record;
  std::string file, dir;
  {
    std::shared_lock state(mu);
    int64_t pos = positionLocked(identifier);
    if (pos < 0) return Fail("note not found: {}", identifier);
    record = notes[pos];
    file = record->Path;
    dir = taveloDir;
  }
  if (!file.empty()) {
    if (auto r = disk::DeleteNoteFile(dir, file); !r) {
      diag(fmt::format("tavelo fs: delete of {}: {}\n", identifier, r.error()));
      return r;
    }
  }
  std::unique_lock state(mu);
  int64_t pos = positionLocked(identifier);
  if (pos >= 0 && notes[pos] == record) {
    notes.erase(notes.begin() + pos);
    // The same record leaves the filtered view.
    auto f = std::find(filteredNotes.begin(), filteredNotes.end(), record);
    if (f != filteredNotes.end()) filteredNotes.erase(f);
    reindexLocked();
    changedLocked();
  }
  return {};
}

Result<std::string> server::CreateNote(std::string_view text) {
  auto parsed = parseNewCommand(text);
  if (!parsed) return Fail(std::move(parsed.error()));
  std::string id;
  {
    std::unique_lock state(mu);
    // The clock's identifier, or the next later second that no note has:
    // two notes made within one second must not share an identifier.
    std::time_t t = std::time(nullptr);
    id = metadata::GenerateIdentifier(t);
    while (positionLocked(id) >= 0) id = metadata::GenerateIdentifier(++t);
    auto n = std::make_shared<metadata::Metadata>();
    n->Identifier = id;
    n->Signature = std::move(parsed->signature);
    n->Title = std::move(parsed->title);
    n->Tags = std::move(parsed->tags);
    notes.push_back(std::move(n));
    std::pair<std::string_view, uint32_t> e{
        notes.back()->Identifier, static_cast<uint32_t>(notes.size() - 1)};
    byId_.insert(std::lower_bound(byId_.begin(), byId_.end(), e), e);
    changedLocked();
  }
  if (callbacks.OnNew) {
    std::thread([cb = callbacks.OnNew, id] {
      if (auto r = cb(id); !r) {
        log::Printf("failed to make new note {}: {}", id, r.error());
      }
    }).detach();
  }
  return id;
}

}  // namespace tavelo::fs
