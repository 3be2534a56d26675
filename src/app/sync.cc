#include "app/sync.h"

#include <sys/stat.h>

#include <optional>
#include <vector>

#include "acme/acme.h"
#include "base/log.h"
#include "base/path.h"
#include "base/unicode.h"
#include "note/metadata.h"
#include "note/tag.h"
#include "service/fs.h"
#include "store/loader.h"
#include "store/naming.h"
#include "store/notes_dir.h"

namespace tavelo::disk {

bool isTaveloFile(const std::string& p) {
  std::string dir = fs::GetTaveloDir();
  if (dir.empty()) dir = config::DefaultTaveloDir();
  auto abs = path::Abs(p);
  if (!abs) return false;
  // The notes directory counts as a directory: a sibling whose name merely
  // begins with the same text (doc2 beside doc) is outside.
  return path::IsWithin(path::Clean(dir), *abs);
}

Result<> registerNewNote(const std::string& p) { return fs::RegisterFile(p); }

namespace {

// One value of the block bound for a field of the note.
struct carried {
  std::string_view field;  // "title", "keywords", "signature"
  fs::NoteField which;
  std::string value;
};

// The note's value of a field, as its file reads.
std::string FieldOf(const metadata::Metadata& note, fs::NoteField which) {
  std::string_view v;
  std::string tags;
  switch (which) {
    case fs::NoteField::kTitle:
      v = note.Title;
      break;
    case fs::NoteField::kKeywords:
      tags = metadata::JoinTags(note.Tags);
      v = tags;
      break;
    case fs::NoteField::kSignature:
      v = note.Signature;
      break;
    case fs::NoteField::kPath:
      v = note.Path;
      break;
    case fs::NoteField::kRename:
      break;
  }
  return std::string(unicode::TrimSpace(v));
}

// The values the block states. A key the block lacks is not among them: a
// file that says nothing about its tags leaves the note's tags alone. A
// value that is there and not empty was read from its key's line.
std::vector<carried> blockValues(const frontmatter::Parsed& parsed) {
  const metadata::FrontMatter& fm = parsed.fm;
  std::vector<carried> out;
  if (parsed.has_title || !fm.Title.empty()) {
    out.push_back({"title", fs::NoteField::kTitle, fm.Title});
  }
  if (parsed.has_tags || !fm.Tags.empty()) {
    out.push_back(
        {"keywords", fs::NoteField::kKeywords, metadata::JoinTags(fm.Tags)});
  }
  if (parsed.has_signature || !fm.Signature.empty()) {
    out.push_back({"signature", fs::NoteField::kSignature, fm.Signature});
  }
  return out;
}

}  // namespace

Result<> syncFrontMatter(const std::string& p, const std::string& identifier) {
  auto parsed = ExtractFrontMatter(p);
  if (!parsed) return Fail(parsed.error());
  std::vector<carried> values = blockValues(*parsed);
  if (values.empty()) return {};  // no block, or one without these keys
  for (const std::string& tag : parsed->fm.Tags) {
    if (!metadata::IsValidTag(tag)) {
      return Fail("tag {} is not made of lower-case letters and digits",
                  Quote(tag));
    }
  }
  bool wrote = false;
  for (const carried& c : values) {
    // A value the note already has is not written again: saving a file
    // whose block agrees with the note costs no rewrite.
    auto note = fs::FindNote(identifier);
    if (!note) {
      return Wrapf(std::move(note.error()), "failed to read {}", c.field);
    }
    if (FieldOf(**note, c.which) == c.value) continue;
    if (auto w = fs::WriteField(identifier, c.which, c.value); !w) {
      return Wrapf(std::move(w.error()), "failed to write {}", c.field);
    }
    wrote = true;
  }
  if (!wrote) return {};
  return fs::WriteField(identifier, fs::NoteField::kRename, "r");
}

namespace {

// The path the service records for the note, "" for a note whose file
// is not written yet; nothing when the service does not know the note.
std::optional<std::string> knownPath(const std::string& identifier) {
  auto note = fs::FindNote(identifier);
  if (!note) return std::nullopt;
  return std::string(unicode::TrimSpace((*note)->Path));
}

// Whether a and b name the same file.
bool sameFile(const std::string& a, const std::string& b) {
  struct ::stat sa, sb;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) {
    auto absA = path::Abs(a), absB = path::Abs(b);
    return absA && absB && *absA == *absB;
  }
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void HandlePut(const std::string& name) {
  if (!isTaveloFile(name)) return;
  std::string id(metadata::NameIdentifier(name));
  if (id.empty()) return;
  std::optional<std::string> known = knownPath(id);
  if (!known) {
    // A file the service does not know is entered as the note it is.
    if (auto r = registerNewNote(name); !r) {
      log::Printf("sync: failed to register {}: {}", name, r.error());
    }
    return;
  }
  if (!known->empty() && !sameFile(*known, name)) {
    // Another file of the same identifier: syncing it would carry its
    // values into the other note.
    log::Printf("sync: {} has the identifier of {}; not registered", name,
                *known);
    return;
  }
  if (!SupportsFrontMatter(name)) return;
  // The windows on the file follow a rename or re-read a rewrite through
  // the service's moved-file callback.
  if (auto r = syncFrontMatter(name, id); !r) {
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
      if (event->Op == "put") HandlePut(event->Name);
    }
  }
}

}  // namespace tavelo::disk
