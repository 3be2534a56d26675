// Writes: the note fields, a note's ctl ("d" deletes, "r" renames), and
// "new", which creates a note. Callbacks run after the change, with the
// service lock released.

#include <algorithm>
#include <ctime>
#include <mutex>
#include <thread>

#include <re2/re2.h>

#include "base/unicode.h"
#include "disk/naming.h"
#include "p9/server/server.h"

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
  if (!rest.empty() && !rest.starts_with("==")) {
    static const re2::RE2 tagsRe(R"(^([\p{Ll}\p{Nd}]+,)*[\p{Ll}\p{Nd}]+$)");
    if (!re2::RE2::FullMatch(rest, tagsRe)) {
      return Fail(
          "tags must be comma-delimited lowercase unicode words (no spaces)");
    }
    for (;;) {
      size_t comma = rest.find(',');
      n.tags.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return n;
}

void server::runCallback(
    const std::function<Result<>(const std::string&)>& cb,
    const std::string& identifier) {
  if (cb) (void)cb(identifier);
}

p9::Fcall server::write(connState& cs, const p9::Fcall& fc) {
  std::unique_lock lock(cs.mu);
  auto it = cs.fids.find(fc.fid);
  if (it == cs.fids.end()) return errorFcall(fc, "fid not found");
  if ((it->second.mode & 3) == 0) {
    return errorFcall(fc, "file not open for writing");
  }
  const std::string path = it->second.path;
  if (path == "/ctl") return handleCtlCommand(fc);
  if (path == "/new") return writeNew(fc);

  std::vector<std::string_view> parts = splitPath(path);
  if (parts.size() != 3 || parts[0] != "n") {
    return errorFcall(fc, "invalid path");
  }
  const std::string id(parts[1]);
  const std::string_view name = parts[2];
  std::string value(unicode::TrimSpace(fc.data));

  if (name == "ctl" || name == "backlinks") {
    auto note = findNote(id);
    if (!note) return errorFcall(fc, note.error().message());
    if (name == "backlinks") return errorFcall(fc, "field is read-only");
    if (value == "d") return deleteNote(fc, id);
    if (value == "r") runCallback(callbacks.OnRename, id);
    return rwrite(fc);
  }
  if (name != "path" && name != "title" && name != "keywords" &&
      name != "signature") {
    return errorFcall(fc, "field is read-only");
  }
  {
    // Look-up and change in one critical section, so a note deleted by
    // another connection meanwhile is not changed after it left the list.
    std::unique_lock state(mu);
    int64_t pos = positionLocked(id);
    if (pos < 0) return errorFcall(fc, "note not found: " + id);
    metadata::Metadata& n = *notes[pos];
    if (name == "path") {
      n.Path = std::move(value);
    } else if (name == "title") {
      n.Title = std::move(value);
    } else if (name == "keywords") {
      n.Tags = metadata::SplitKeywords(value);
    } else {
      n.Signature = std::move(value);
    }
    changedLocked();
  }
  if (name != "path") {
    runCallback(callbacks.OnUpdate, id);
    runCallback(callbacks.OnRename, id);
  }
  return rwrite(fc);
}

p9::Fcall server::deleteNote(const p9::Fcall& fc,
                             const std::string& identifier) {
  // The delete handler reads the note's path through the service, so the
  // note is still listed while it runs.
  runCallback(callbacks.OnDelete, identifier);
  std::unique_lock state(mu);
  int64_t pos = positionLocked(identifier);
  if (pos >= 0) {
    std::shared_ptr<metadata::Metadata> gone = notes[pos];
    notes.erase(notes.begin() + pos);
    // The same record leaves the filtered view.
    auto f = std::find(filteredNotes.begin(), filteredNotes.end(), gone);
    if (f != filteredNotes.end()) filteredNotes.erase(f);
    reindexLocked();
    changedLocked();
  }
  return rwrite(fc);
}

p9::Fcall server::writeNew(const p9::Fcall& fc) {
  auto parsed = parseNewCommand(fc.data);
  if (!parsed) return errorFcall(fc, parsed.error().message());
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
    std::thread([cb = callbacks.OnNew, id] { (void)cb(id); }).detach();
  }
  return rwrite(fc);
}

}  // namespace tavelo::fs
