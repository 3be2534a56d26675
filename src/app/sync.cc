#include "app/sync.h"

#include <sys/stat.h>

#include <optional>
#include <vector>

#include "acme/acme.h"
#include "base/log.h"
#include "base/path.h"
#include "base/unicode.h"
#include "note/metadata.h"
#include "service/fs.h"
#include "store/loader.h"
#include "store/naming.h"
#include "store/notes_dir.h"

namespace tavelo::app {

bool IsTaveloFile(const std::string& p) {
  std::string dir = service::GetTaveloDir();
  if (dir.empty()) dir = store::DefaultTaveloDir();
  auto abs = path::Abs(p);
  if (!abs) return false;
  // The notes directory counts as a directory: a sibling whose name merely
  // begins with the same text (doc2 beside doc) is outside.
  return path::IsWithin(path::Clean(dir), *abs);
}

Result<> RegisterNewNote(const std::string& p) {
  return service::RegisterFile(p);
}

namespace {

// One value of the block bound for a field of the note.
struct Carried {
  std::string_view field;  // "title", "keywords", "signature"
  service::NoteField which;
  std::string value;
};

// The note's value of a field, as its file reads.
std::string FieldOf(const note::Metadata& note, service::NoteField which) {
  std::string_view v;
  std::string tags;
  switch (which) {
    case service::NoteField::kTitle:
      v = note.title;
      break;
    case service::NoteField::kKeywords:
      tags = note::JoinTags(note.tags);
      v = tags;
      break;
    case service::NoteField::kSignature:
      v = note.signature;
      break;
    case service::NoteField::kPath:
      v = note.path;
      break;
    case service::NoteField::kRename:
      break;
  }
  return std::string(unicode::TrimSpace(v));
}

// The values the block states. A key the block lacks is not among them: a
// file that says nothing about its tags leaves the note's tags alone. A
// value that is there and not empty was read from its key's line.
std::vector<Carried> BlockValues(const note::Parsed& parsed) {
  const note::FrontMatter& fm = parsed.fm;
  std::vector<Carried> out;
  if (parsed.has_title || !fm.title.empty()) {
    out.push_back({"title", service::NoteField::kTitle, fm.title});
  }
  if (parsed.has_tags || !fm.tags.empty()) {
    out.push_back(
        {"keywords", service::NoteField::kKeywords, note::JoinTags(fm.tags)});
  }
  if (parsed.has_signature || !fm.signature.empty()) {
    out.push_back({"signature", service::NoteField::kSignature, fm.signature});
  }
  return out;
}

}  // namespace

Result<> SyncFrontMatter(const std::string& p, const std::string& identifier) {
  auto parsed = store::ExtractFrontMatter(p);
  if (!parsed) return Fail(parsed.error());
  std::vector<Carried> values = BlockValues(*parsed);
  // The tags are read by the tag rule, as every reader reads them; those
  // it leaves nothing of were skipped and logged, and the rest goes on.
  bool wrote = false;
  for (const Carried& c : values) {
    // A value the note already has is not written again: saving a file
    // whose block agrees with the note costs no rewrite.
    auto note = service::FindNote(identifier);
    if (!note) {
      return Wrapf(std::move(note.error()), "failed to read {}", c.field);
    }
    if (FieldOf(**note, c.which) == c.value) continue;
    if (auto w = service::WriteField(identifier, c.which, c.value); !w) {
      return Wrapf(std::move(w.error()), "failed to write {}", c.field);
    }
    wrote = true;
  }
  if (!wrote) {
    // Aliases have no file of their own: every change of the note takes
    // them from the block, so a save that changed only them asks for one.
    auto note = service::FindNote(identifier);
    if (!note) return Wrapf(std::move(note.error()), "failed to read aliases");
    if ((*note)->aliases == parsed->aliases) return {};
  }
  return service::WriteField(identifier, service::NoteField::kRename, "r");
}

namespace {

// The path the service records for the note, "" for a note whose file
// is not written yet; nothing when the service does not know the note.
std::optional<std::string> KnownPath(const std::string& identifier) {
  auto note = service::FindNote(identifier);
  if (!note) return std::nullopt;
  return std::string(unicode::TrimSpace((*note)->path));
}

// Whether a and b name the same file.
bool SameFile(const std::string& a, const std::string& b) {
  struct ::stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) {
    auto abs_a = path::Abs(a), abs_b = path::Abs(b);
    return abs_a && abs_b && *abs_a == *abs_b;
  }
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void HandlePut(const std::string& name) {
  if (!IsTaveloFile(name)) return;
  std::string id(note::NameIdentifier(name));
  if (id.empty()) return;
  std::optional<std::string> known = KnownPath(id);
  if (!known) {
    // A file the service does not know is entered as the note it is.
    if (auto r = RegisterNewNote(name); !r) {
      log::Printf("sync: failed to register {}: {}", name, r.error());
    }
    return;
  }
  if (!known->empty() && !SameFile(*known, name)) {
    // A save under a name the note no longer has (Acme writing a window
    // by its old name while the note was renamed, say) is the newest
    // version of the note; the service keeps one file. A file of the same
    // identifier that holds more than the service wrote is left alone.
    if (auto r = service::AdoptSavedFile(id, name); !r) {
      log::Printf("sync: {}", r.error());
    }
    return;
  }
  // The text may have changed whatever the block says.
  if (auto r = service::NoteTextChanged(id); !r) {
    log::Printf("sync: failed to index {}: {}", name, r.error());
  }
  if (!store::SupportsFrontMatter(name)) return;
  // The windows on the file follow a rename or re-read a rewrite through
  // the service's moved-file callback.
  if (auto r = SyncFrontMatter(name, id); !r) {
    log::Printf("sync: failed to sync {}: {}", name, r.error());
  }
}

}  // namespace

void WatchAcmeLog() {
  while (true) {
    auto reader = acme::LogReader::Open();
    if (!reader) {
      log::Printf("sync: failed to open acme log: {}", reader.error());
      return;
    }
    while (true) {
      auto event = (*reader)->Read();
      if (!event) {
        log::Printf("sync: error reading acme log: {}", event.error());
        (*reader)->Close();
        break;
      }
      if (event->op == "put") HandlePut(event->name);
    }
  }
}

}  // namespace tavelo::app
