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
#include "note/frontmatter.h"
#include "note/tag.h"
#include "service/server.h"
#include "store/change.h"
#include "store/create.h"
#include "store/loader.h"
#include "store/naming.h"

namespace tavelo::service {

Result<NewNote> ParseNewCommand(std::string_view data) {
  std::string_view text = unicode::TrimSpace(data);
  if (text.empty() || text.front() != '\'') {
    return Fail("title must be single-quoted");
  }
  size_t close = text.find('\'', 1);
  if (close == std::string_view::npos) {
    return Fail("title must be single-quoted (missing closing quote)");
  }
  NewNote n;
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
      if (!note::IsValidTag(tag)) {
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
      for (const std::string& tag : note::SplitKeywords(value)) {
        if (!note::IsValidTag(tag)) {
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

std::shared_ptr<std::mutex> Server::NoteLock(const std::string& identifier) {
  std::lock_guard<std::mutex> lock(note_locks_mu_);
  auto& slot = note_locks_[identifier];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

namespace {

// The block key that a field's write edits.
unsigned BlockKeyOf(NoteField field) {
  switch (field) {
    case NoteField::kTitle:
      return note::kBlockTitle;
    case NoteField::kKeywords:
      return note::kBlockTags;
    case NoteField::kSignature:
      return note::kBlockSignature;
    case NoteField::kPath:
    case NoteField::kRename:
      return 0;
  }
  return 0;
}

}  // namespace

bool Server::PutRecord(const std::string& identifier,
                       const std::shared_ptr<note::Metadata>& record,
                       note::Metadata after) {
  std::unique_lock state(mu);
  int64_t pos = PositionLocked(identifier);
  if (pos < 0 || notes[pos] != record) return false;
  // A record, once listed, never changes: the changed note is a new
  // record in the old one's place, so that lists taken before stay as
  // they were and are read without the lock.
  auto fresh = std::make_shared<note::Metadata>(std::move(after));
  fresh->identifier = record->identifier;
  std::replace(filtered_notes.begin(), filtered_notes.end(), record, fresh);
  // The index views the identifier of the record it names.
  auto entry = std::lower_bound(
      by_id_.begin(), by_id_.end(), identifier,
      [](const auto& e, std::string_view id) { return e.first < id; });
  if (entry != by_id_.end() && entry->first == identifier) {
    entry->first = fresh->identifier;
  }
  std::shared_ptr<const note::Metadata> indexed = fresh;
  notes[pos] = std::move(fresh);
  ChangedLocked();
  state.unlock();
  // Callers hold the note's lock, so the index takes this note's changes
  // in their order.
  IndexUpdate(std::move(indexed));
  return true;
}

Result<> Server::ChangeNote(const std::string& identifier, NoteField field,
                            std::string value) {
  std::string moved_from, moved_to;
  {
    std::shared_lock changes(changes_mu_);
    std::shared_ptr<std::mutex> note_mu = NoteLock(identifier);
    std::lock_guard<std::mutex> note(*note_mu);
    // The record as it is now: no other change of this note can run until
    // this one is done.
    std::shared_ptr<note::Metadata> record;
    note::Metadata before;
    std::string dir;
    {
      std::shared_lock state(mu);
      int64_t pos = PositionLocked(identifier);
      if (pos < 0) return Fail("note not found: {}", identifier);
      record = notes[pos];
      before = *record;
      dir = tavelo_dir;
    }
    note::Metadata after = before;
    switch (field) {
      case NoteField::kPath: {
        auto inside = store::CheckInsideNotesDir(dir, value);
        if (!inside) return Fail(inside.error());
        // A note's file is named by the note's identifier: a path naming
        // another note's file would let this note's changes and delete
        // reach that other note.
        if (note::NameIdentifier(*inside) != identifier) {
          return Fail("path {} does not name a file of note {}", Quote(value),
                      identifier);
        }
        after.path = std::move(*inside);
        break;
      }
      case NoteField::kTitle:
        after.title = std::move(value);
        break;
      case NoteField::kKeywords:
        after.tags = note::SplitKeywords(value);
        break;
      case NoteField::kSignature:
        after.signature = std::move(value);
        break;
      case NoteField::kRename:
        break;
    }
    if (field != NoteField::kPath && !before.path.empty()) {
      store::NoteChange change;
      change.notes_dir = dir;
      change.path = before.path;
      change.values = note::FrontMatter{after.title, after.tags,
                                        after.identifier, after.signature};
      change.keys = BlockKeyOf(field);
      auto done = store::ApplyChange(change);
      if (!done) {
        // Another writer kept changing the file: the record takes what the
        // file says now, and the change is refused.
        if (store::IsChangedOnDisk(done.error())) {
          if (auto now = store::ExtractMetadata(dir, before.path); now) {
            note::Metadata read = before;
            read.title = (*now)->title;
            read.tags = (*now)->tags;
            read.signature = (*now)->signature;
            PutRecord(identifier, record, std::move(read));
          }
        }
        return Fail(done.error());
      }
      if (done->renamed || done->rewritten) {
        moved_from = before.path;
        moved_to = done->path;
      }
      store::TakeOutcome(std::move(*done), &after);
    }
    const std::string now_at = after.path;
    if (!PutRecord(identifier, record, std::move(after))) {
      // A cd meanwhile replaced the records; the file is changed, and the
      // new records were read from the tree.
      return Fail("note not found: {}", identifier);
    }
    if (!moved_from.empty()) StampWritten(identifier, now_at);
  }
  if (!moved_from.empty() && callbacks.on_moved) {
    callbacks.on_moved(moved_from, moved_to);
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

Result<> Server::WriteField(const std::string& identifier, NoteField field,
                            std::string_view data) {
  // "r" for a note that is gone is refused before any change is tried, as
  // every value written to its ctl is.
  if (field == NoteField::kRename) {
    if (auto note = FindNote(identifier); !note) return Fail(note.error());
  }
  std::string value(unicode::TrimSpace(data));
  Result<> done = CheckFieldValue(field, value);
  if (done) done = ChangeNote(identifier, field, std::move(value));
  if (!done) {
    Diag(fmt::format("tavelo fs: {} of {}: {}\n", ChangeName(field), identifier,
                     done.error()));
  }
  return done;
}

p9::Fcall Server::Write(ConnState& cs, const p9::Fcall& fc) {
  std::string path;
  {
    std::unique_lock lock(cs.mu);
    auto it = cs.fids.find(fc.fid);
    if (it == cs.fids.end()) return ErrorFcall(fc, "fid not found");
    if ((it->second.mode & 3) == 0) {
      return ErrorFcall(fc, "file not open for writing");
    }
    path = it->second.path;
    // Each write to search is one query, wherever it falls.
    if (path == "/search") {
      lock.unlock();
      return HandleSearchWrite(cs, fc);
    }
    // What this fid reads next follows the write.
    it->second.snapshot.reset();
  }
  // Each write to a command file is one command, whatever its offset: a
  // script writes one line per write through one open file.
  if (path == "/ctl") return HandleCtlCommand(fc);
  if (path == "/new") {
    if (auto made = CreateNote(fc.data); !made) {
      return ErrorFcall(fc, made.error().message());
    }
    return WriteReply(fc);
  }
  // A field's value is one write. A client sends a longer one in pieces
  // that fill their messages: the first piece is refused as well as the
  // rest, so that no part of a value is ever taken for the whole. No
  // title, tag list or signature that fits a file name comes near it.
  const uint32_t room = cs.msize > p9::IOHDRSZ ? cs.msize - p9::IOHDRSZ : 0;
  if (fc.offset != 0 || fc.data.size() >= room) {
    return ErrorFcall(fc, "value too long for one message");
  }
  const std::string& data = fc.data;

  std::vector<std::string_view> parts = SplitPath(path);
  if (parts.size() != 3 || parts[0] != "n") {
    return ErrorFcall(fc, "invalid path");
  }
  const std::string id(parts[1]);
  const std::string_view name = parts[2];
  std::string value(unicode::TrimSpace(data));

  NoteField field;
  if (name == "ctl" || name == "backlinks" || name == "links") {
    auto note = FindNote(id);
    if (!note) return ErrorFcall(fc, note.error().message());
    if (name != "ctl") return ErrorFcall(fc, "field is read-only");
    if (value == "d") {
      if (Result<> done = DeleteNote(id); !done) {
        return ErrorFcall(fc, done.error().message());
      }
      return WriteReply(fc);
    }
    if (value != "r") return WriteReply(fc);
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
    return ErrorFcall(fc, "field is read-only");
  }
  if (Result<> done = WriteField(id, field, value); !done) {
    return ErrorFcall(fc, done.error().message());
  }
  return WriteReply(fc);
}

Result<> Server::DeleteNote(const std::string& identifier) {
  std::shared_lock changes(changes_mu_);
  std::shared_ptr<std::mutex> note_mu = NoteLock(identifier);
  std::lock_guard<std::mutex> note(*note_mu);
  std::shared_ptr<note::Metadata> record;
  std::string file, dir;
  {
    std::shared_lock state(mu);
    int64_t pos = PositionLocked(identifier);
    if (pos < 0) return Fail("note not found: {}", identifier);
    record = notes[pos];
    file = record->path;
    dir = tavelo_dir;
  }
  if (!file.empty()) {
    if (auto r = store::DeleteNoteFile(dir, file); !r) {
      Diag(fmt::format("tavelo fs: delete of {}: {}\n", identifier, r.error()));
      return r;
    }
  }
  std::unique_lock state(mu);
  int64_t pos = PositionLocked(identifier);
  if (pos >= 0 && notes[pos] == record) {
    notes.erase(notes.begin() + pos);
    // The same record leaves the filtered view.
    auto f = std::find(filtered_notes.begin(), filtered_notes.end(), record);
    if (f != filtered_notes.end()) filtered_notes.erase(f);
    ReindexLocked();
    ChangedLocked();
    state.unlock();
    IndexRemove(identifier);
  }
  return {};
}

Result<std::string> Server::CreateNote(std::string_view text) {
  auto parsed = ParseNewCommand(text);
  if (!parsed) return Fail(std::move(parsed.error()));
  // "sub/dir/:Title" puts the file in that directory below the notes
  // directory; the title is what follows.
  std::string sub;
  if (size_t at = parsed->title.find("/:"); at != std::string::npos) {
    sub = parsed->title.substr(0, at);
    parsed->title.erase(0, at + 2);
    if (!store::IsPlainSubdirectory(sub)) {
      return Fail("path traversal attempt: directory outside base");
    }
  }
  std::string id;
  std::shared_ptr<const note::Metadata> indexed;
  {
    // One note is made at a time, and never between the load and the swap
    // of a cd.
    std::shared_lock changes(changes_mu_);
    std::lock_guard<std::mutex> creating(create_mu_);
    std::string dir;
    {
      std::shared_lock state(mu);
      // The clock's identifier, or the next later second that no note
      // has: two notes made within one second must not share an
      // identifier.
      std::time_t t = std::time(nullptr);
      id = note::GenerateIdentifier(t);
      while (PositionLocked(id) >= 0) id = note::GenerateIdentifier(++t);
      dir = tavelo_dir;
    }
    // Held from before the file is made until its record is in, as every
    // change of the note holds it: a follower of the tree that sees the new
    // file waits, and then finds the record.
    std::shared_ptr<std::mutex> note_mu = NoteLock(id);
    std::lock_guard<std::mutex> note_lock(*note_mu);
    // The file and its block carry the record's own identifier, so that a
    // save finds the note it belongs to. The note exists once its file
    // does: nothing is recorded before.
    note::FrontMatter fm{parsed->title, parsed->tags, id, parsed->signature};
    auto n = std::make_shared<note::Metadata>();
    n->identifier = id;
    n->signature = std::move(parsed->signature);
    // As a write of the title takes it.
    n->title = std::string(unicode::TrimSpace(parsed->title));
    n->tags = std::move(parsed->tags);
    auto made =
        store::CreateNoteFile(dir, sub, note::BuildFilename(fm, ".md"),
                              note::MarshalBlock(fm, note::FileType::kMdYaml));
    if (!made) {
      Diag(fmt::format("tavelo fs: new note: {}\n", made.error()));
      return Fail(std::move(made.error()));
    }
    n->path = std::move(*made);
    indexed = n;
    struct ::stat st;
    std::unique_lock state(mu);
    if (::lstat(n->path.c_str(), &st) == 0) written_[id] = st;
    if (int64_t pos = PositionLocked(id); pos >= 0) {
      // Entered meanwhile from its file: one record, this one.
      std::replace(filtered_notes.begin(), filtered_notes.end(), notes[pos], n);
      notes[pos] = std::move(n);
      ReindexLocked();
    } else {
      notes.push_back(std::move(n));
      std::pair<std::string_view, uint32_t> e{
          notes.back()->identifier, static_cast<uint32_t>(notes.size() - 1)};
      by_id_.insert(std::lower_bound(by_id_.begin(), by_id_.end(), e), e);
    }
    ChangedLocked();
  }
  // No text yet, but a title that links may name.
  IndexUpdate(std::move(indexed));
  if (callbacks.on_new) {
    if (auto r = callbacks.on_new(id); !r) {
      log::Printf("failed to open new note {}: {}", id, r.error());
    }
  }
  return id;
}

}  // namespace tavelo::service
