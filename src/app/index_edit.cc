// Applying the edits of the listing window to the note service.

#include "app/index_edit.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "acme/acme.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "note/listing.h"
#include "note/sort.h"
#include "note/tag.h"
#include "service/fs.h"

namespace tavelo {

namespace {

constexpr std::string_view kUntitled = "(untitled)";

// A window's drawn listing, or the records it showed until one asks.
struct drawnWindow {
  std::optional<drawnListing> drawn;
  metadata::Results shown;
};

struct drawnStore {
  std::mutex mu;
  std::map<int, drawnWindow> windows;
};

drawnStore& store() {
  static drawnStore* s = new drawnStore;
  return *s;
}

// The title as the listing shows it and as its reader gives it back.
std::string_view shownTitle(std::string_view title) {
  title = unicode::TrimSpace(title);
  return title.empty() ? kUntitled : title;
}

// "(untitled)" shows an empty title; it is never a title itself.
std::string titleFromLine(std::string_view shown) {
  return shown == kUntitled ? std::string() : std::string(shown);
}

bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t c = unicode::Decode(s, i, &len);
    i += len;
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return true;
  }
  return false;
}

// The note's title and tags in the service now, as its "title" and
// "keywords" files give them.
Result<drawnLine> serviceLine(const std::string& id) {
  auto note = fs::FindNoteFile(id, "path");
  if (!note) return Fail(std::move(note.error()));
  drawnLine line{std::string(unicode::TrimSpace((*note)->Title)), {}};
  const std::string keywords = metadata::JoinTags((*note)->Tags);
  if (std::string_view k = unicode::TrimSpace(keywords); !k.empty()) {
    for (std::string_view tag : strings::Split(k, ',')) {
      line.tags.emplace_back(tag);
    }
  }
  return line;
}

// Writes value to the note's field, as a write to its file of that name.
Result<> writeField(const std::string& id, fs::NoteField field,
                    std::string_view name, std::string_view value) {
  auto note = fs::FindNoteFile(id, name);
  if (!note) return Fail(std::move(note.error()));
  return fs::WriteField(id, field, value);
}

bool sameLine(const drawnLine& a, const drawnLine& b) {
  return a.title == b.title && a.tags == b.tags;
}

// Why an edited line cannot be written as it stands, or "".
std::string refusal(std::string_view title, bool titleEdited,
                    const std::vector<std::string>& tags, bool tagsEdited) {
  if (titleEdited && hasControl(title)) {
    return "the title holds a control character";
  }
  if (!tagsEdited) return "";
  for (const std::string& tag : tags) {
    if (!metadata::IsValidTag(tag)) {
      return fmt::format("tag {} is not made of lower-case letters and digits",
                         Quote(tag));
    }
  }
  return "";
}

}  // namespace

std::vector<drawnListing::Record>::const_iterator drawnListing::Lower(
    std::string_view id) const {
  return std::lower_bound(
      records_.begin(), records_.end(), id,
      [](const Record& r, std::string_view k) { return r->Identifier < k; });
}

std::optional<drawnLine> drawnListing::Find(std::string_view id) const {
  auto it = Lower(id);
  if (it == records_.end() || (*it)->Identifier != id) return std::nullopt;
  return drawnLine{titleFromLine((*it)->Title), (*it)->Tags};
}

void drawnListing::Set(std::string_view id, drawnLine line) {
  auto r = std::make_shared<metadata::Metadata>();
  r->Identifier = std::string(id);
  r->Title = std::move(line.title);
  r->Tags = std::move(line.tags);
  auto it = records_.begin() + (Lower(id) - records_.begin());
  if (it != records_.end() && (*it)->Identifier == id) {
    *it = std::move(r);
  } else {
    records_.insert(it, std::move(r));
  }
}

void drawnListing::Erase(std::string_view id) {
  auto it = Lower(id);
  if (it != records_.end() && (*it)->Identifier == id) records_.erase(it);
}

drawnListing drawnFrom(const metadata::Results& rs) {
  metadata::Results sorted = rs;
  // Equal identifiers keep their order: of two lines with one identifier,
  // the later one is the one drawn.
  metadata::Sort(sorted, metadata::SortKey::kId, metadata::SortOrder::kAsc);
  auto last = std::unique(sorted.rbegin(), sorted.rend(),
                          [](const auto& a, const auto& b) {
                            return a->Identifier == b->Identifier;
                          });
  drawnListing d;
  d.records_.reserve(sorted.rend() - last);
  d.records_.assign(std::make_move_iterator(last.base()),
                    std::make_move_iterator(sorted.end()));
  return d;
}

void rememberDrawn(int window, drawnListing drawn) {
  drawnStore& s = store();
  std::lock_guard lock(s.mu);
  s.windows[window] = drawnWindow{std::move(drawn), {}};
}

void rememberShown(int window, metadata::Results shown) {
  drawnStore& s = store();
  // The records the window held before are let go after the unlock.
  drawnWindow before;
  std::lock_guard lock(s.mu);
  drawnWindow& w = s.windows[window];
  before = std::move(w);
  w = drawnWindow{std::nullopt, std::move(shown)};
}

std::optional<drawnListing> drawnFor(int window) {
  drawnStore& s = store();
  std::lock_guard lock(s.mu);
  auto it = s.windows.find(window);
  if (it == s.windows.end()) return std::nullopt;
  drawnWindow& w = it->second;
  if (!w.drawn) {
    w.drawn = drawnFrom(w.shown);
    w.shown = {};
  }
  return w.drawn;
}

std::vector<std::string> applyListingEdits(drawnListing& drawn,
                                           const metadata::Results& edited) {
  std::vector<std::string> report;
  auto notApplied = [&](std::string_view id, std::string_view why) {
    report.push_back(fmt::format("{}: {}; not applied", id, why));
  };

  std::map<std::string, int, std::less<>> seen;
  for (const auto& md : edited) ++seen[md->Identifier];
  drawn.ForEachIdentifier([&](std::string_view id) {
    if (!seen.contains(id)) {
      report.push_back(fmt::format(
          "{}: line removed from the listing; note left alone", id));
    }
  });
  std::set<std::string, std::less<>> reported;
  for (const auto& md : edited) {
    const std::string& id = md->Identifier;
    std::optional<drawnLine> found = drawn.Find(id);
    if (!found) {
      if (reported.insert(id).second) {
        notApplied(id, "not a line of the listing as drawn");
      }
      continue;
    }
    if (seen[id] > 1) {
      if (reported.insert(id).second) notApplied(id, "line appears twice");
      continue;
    }
    const drawnLine& was = *found;
    const bool titleEdited = md->Title != shownTitle(was.title);
    const bool tagsEdited = md->Tags != was.tags;
    if (!titleEdited && !tagsEdited) continue;

    const std::string title = titleFromLine(md->Title);
    if (std::string why = refusal(title, titleEdited, md->Tags, tagsEdited);
        !why.empty()) {
      notApplied(id, why);
      continue;
    }

    // What the user edited was drawn from the note as it was then; if the
    // note has changed since, the edit would undo that change.
    auto now = serviceLine(id);
    if (!now) {
      notApplied(id, fmt::format("cannot read the note: {}", now.error()));
      continue;
    }
    if (!sameLine(*now, was)) {
      notApplied(id, "changed since the listing was drawn");
      continue;
    }
    if (titleEdited) {
      if (auto r = writeField(id, fs::NoteField::kTitle, "title", title); !r) {
        notApplied(id, fmt::format("title refused: {}", r.error()));
        continue;
      }
    }
    if (tagsEdited) {
      if (auto r = writeField(id, fs::NoteField::kKeywords, "keywords",
                              metadata::JoinTags(md->Tags));
          !r) {
        if (!titleEdited) {
          notApplied(id, fmt::format("keywords refused: {}", r.error()));
          continue;
        }
        report.push_back(fmt::format(
            "{}: keywords refused: {}; the title was applied", id, r.error()));
      }
    }
    // The line now stands for the note as the service holds it.
    auto after = serviceLine(id);
    if (!after) {
      drawn.Erase(id);
      continue;
    }
    // The windows on the note's file followed it through the service's
    // moved-file callback.
    drawn.Set(id, std::move(*after));
  }
  return report;
}

void handlePut(acme::Win& w) {
  Result<std::string> body = w.ReadAll("body");
  if (!body) {
    log::Printf("Put: failed to read window body: {}", body.error());
    return;
  }
  results::Listing listing = results::ReadListing(*body);
  if (!listing.skipped.empty()) {
    // A line that cannot be read stops the Put: nothing is applied until
    // the user has mended it.
    for (const results::SkippedLine& bad : listing.skipped) {
      if (bad.identifier.empty()) {
        log::Printf("Put: failed to parse window: {}", bad.reason);
      } else {
        log::Printf("Put: failed to parse window: {} (note {})", bad.reason,
                    bad.identifier);
      }
    }
    return;
  }
  const metadata::Results* edited = &listing.records;
  std::optional<drawnListing> drawn = drawnFor(w.id());
  if (!drawn) {
    log::Printf("Put: the window holds no listing drawn by this program");
    return;
  }
  std::vector<std::string> report = applyListingEdits(*drawn, *edited);
  rememberDrawn(w.id(), std::move(*drawn));
  for (const std::string& line : report) log::Printf("Put: {}", line);
  (void)w.Ctl("clean");
}

}  // namespace tavelo
