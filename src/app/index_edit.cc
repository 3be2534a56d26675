// Applying the edits of the listing window to the note service.

#include "app/index_edit.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "acme/acme.h"
#include "app/search.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "note/listing.h"
#include "note/sort.h"
#include "note/tag.h"
#include "service/fs.h"

namespace tavelo::app {

namespace {

constexpr std::string_view kUntitled = "(untitled)";

// A window's drawn listing, or the records it showed until one asks.
struct DrawnWindow {
  std::optional<DrawnListing> drawn;
  note::Results shown;
};

struct DrawnStore {
  std::mutex mu;
  std::map<int, DrawnWindow> windows;
};

DrawnStore& Store() {
  static DrawnStore* s = new DrawnStore;
  return *s;
}

// The title as the listing shows it and as its reader gives it back.
std::string_view ShownTitle(std::string_view title) {
  title = unicode::TrimSpace(title);
  return title.empty() ? kUntitled : title;
}

// "(untitled)" shows an empty title; it is never a title itself.
std::string TitleFromLine(std::string_view shown) {
  return shown == kUntitled ? std::string() : std::string(shown);
}

bool HasControl(std::string_view s) {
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
Result<DrawnLine> ServiceLine(const std::string& id) {
  auto note = service::FindNoteFile(id, "path");
  if (!note) return Fail(std::move(note.error()));
  DrawnLine line{std::string(unicode::TrimSpace((*note)->title)), {}};
  const std::string keywords = note::JoinTags((*note)->tags);
  if (std::string_view k = unicode::TrimSpace(keywords); !k.empty()) {
    for (std::string_view tag : strings::Split(k, ',')) {
      line.tags.emplace_back(tag);
    }
  }
  return line;
}

// Writes value to the note's field, as a write to its file of that name.
Result<> WriteListedField(const std::string& id, service::NoteField field,
                          std::string_view name, std::string_view value) {
  auto note = service::FindNoteFile(id, name);
  if (!note) return Fail(std::move(note.error()));
  return service::WriteField(id, field, value);
}

bool SameLine(const DrawnLine& a, const DrawnLine& b) {
  return a.title == b.title && a.tags == b.tags;
}

// Why an edited line cannot be written as it stands, or "".
std::string Refusal(std::string_view title, bool title_edited,
                    const std::vector<std::string>& tags, bool tags_edited) {
  if (title_edited && HasControl(title)) {
    return "the title holds a control character";
  }
  if (!tags_edited) return "";
  for (const std::string& tag : tags) {
    if (!note::IsValidTag(tag)) {
      return fmt::format("tag {} is not made of lower-case letters and digits",
                         Quote(tag));
    }
  }
  return "";
}

}  // namespace

std::vector<DrawnListing::Record>::const_iterator DrawnListing::Lower(
    std::string_view id) const {
  return std::lower_bound(
      records_.begin(), records_.end(), id,
      [](const Record& r, std::string_view k) { return r->identifier < k; });
}

std::optional<DrawnLine> DrawnListing::Find(std::string_view id) const {
  auto it = Lower(id);
  if (it == records_.end() || (*it)->identifier != id) return std::nullopt;
  return DrawnLine{TitleFromLine((*it)->title), (*it)->tags};
}

void DrawnListing::Set(std::string_view id, DrawnLine line) {
  auto r = std::make_shared<note::Metadata>();
  r->identifier = std::string(id);
  r->title = std::move(line.title);
  r->tags = std::move(line.tags);
  auto it = records_.begin() + (Lower(id) - records_.begin());
  if (it != records_.end() && (*it)->identifier == id) {
    *it = std::move(r);
  } else {
    records_.insert(it, std::move(r));
  }
}

void DrawnListing::Erase(std::string_view id) {
  auto it = Lower(id);
  if (it != records_.end() && (*it)->identifier == id) records_.erase(it);
}

DrawnListing DrawnFrom(const note::Results& rs) {
  note::Results sorted = rs;
  // Equal identifiers keep their order: of two lines with one identifier,
  // the later one is the one drawn.
  note::Sort(sorted, note::SortKey::kId, note::SortOrder::kAsc);
  auto last = std::unique(sorted.rbegin(), sorted.rend(),
                          [](const auto& a, const auto& b) {
                            return a->identifier == b->identifier;
                          });
  DrawnListing d;
  d.records_.reserve(sorted.rend() - last);
  d.records_.assign(std::make_move_iterator(last.base()),
                    std::make_move_iterator(sorted.end()));
  return d;
}

void RememberDrawn(int window, DrawnListing drawn) {
  DrawnStore& s = Store();
  std::lock_guard lock(s.mu);
  s.windows[window] = DrawnWindow{std::move(drawn), {}};
}

void RememberShown(int window, note::Results shown) {
  DrawnStore& s = Store();
  // The records the window held before are let go after the unlock.
  DrawnWindow before;
  std::lock_guard lock(s.mu);
  DrawnWindow& w = s.windows[window];
  before = std::move(w);
  w = DrawnWindow{std::nullopt, std::move(shown)};
}

std::optional<DrawnListing> DrawnFor(int window) {
  DrawnStore& s = Store();
  std::lock_guard lock(s.mu);
  auto it = s.windows.find(window);
  if (it == s.windows.end()) return std::nullopt;
  DrawnWindow& w = it->second;
  if (!w.drawn) {
    w.drawn = DrawnFrom(w.shown);
    w.shown = {};
  }
  return w.drawn;
}

std::vector<std::string> ApplyListingEdits(DrawnListing& drawn,
                                           const note::Results& edited) {
  std::vector<std::string> report;
  auto not_applied = [&](std::string_view id, std::string_view why) {
    report.push_back(fmt::format("{}: {}; not applied", id, why));
  };

  // The identifiers of the edited lines, in order, each as often as it
  // appears.
  std::vector<std::string_view> seen;
  seen.reserve(edited.size());
  for (const auto& md : edited) seen.push_back(md->identifier);
  std::sort(seen.begin(), seen.end());
  auto times_seen = [&](std::string_view id) {
    auto [lo, hi] = std::equal_range(seen.begin(), seen.end(), id);
    return hi - lo;
  };
  drawn.ForEachIdentifier([&](std::string_view id) {
    if (times_seen(id) == 0) {
      report.push_back(fmt::format(
          "{}: line removed from the listing; note left alone", id));
    }
  });
  std::set<std::string, std::less<>> reported;
  for (const auto& md : edited) {
    const std::string& id = md->identifier;
    std::optional<DrawnLine> found = drawn.Find(id);
    if (!found) {
      if (reported.insert(id).second) {
        not_applied(id, "not a line of the listing as drawn");
      }
      continue;
    }
    if (times_seen(id) > 1) {
      if (reported.insert(id).second) not_applied(id, "line appears twice");
      continue;
    }
    const DrawnLine& was = *found;
    const bool title_edited = md->title != ShownTitle(was.title);
    const bool tags_edited = md->tags != was.tags;
    if (!title_edited && !tags_edited) continue;

    const std::string title = TitleFromLine(md->title);
    if (std::string why = Refusal(title, title_edited, md->tags, tags_edited);
        !why.empty()) {
      not_applied(id, why);
      continue;
    }

    // What the user edited was drawn from the note as it was then; if the
    // note has changed since, the edit would undo that change.
    auto now = ServiceLine(id);
    if (!now) {
      not_applied(id, fmt::format("cannot read the note: {}", now.error()));
      continue;
    }
    if (!SameLine(*now, was)) {
      not_applied(id, "changed since the listing was drawn");
      continue;
    }
    if (title_edited) {
      if (auto r =
              WriteListedField(id, service::NoteField::kTitle, "title", title);
          !r) {
        not_applied(id, fmt::format("title refused: {}", r.error()));
        continue;
      }
    }
    if (tags_edited) {
      if (auto r = WriteListedField(id, service::NoteField::kKeywords,
                                    "keywords", note::JoinTags(md->tags));
          !r) {
        if (!title_edited) {
          not_applied(id, fmt::format("keywords refused: {}", r.error()));
          continue;
        }
        report.push_back(fmt::format(
            "{}: keywords refused: {}; the title was applied", id, r.error()));
      }
    }
    // The line now stands for the note as the service holds it.
    auto after = ServiceLine(id);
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

void HandlePut(acme::Win& w) {
  Result<std::string> body = w.ReadAll("body");
  if (!body) {
    log::Printf("Put: failed to read window body: {}", body.error());
    return;
  }
  note::Listing listing = note::ReadListing(*body);
  if (!listing.skipped.empty()) {
    // A line that cannot be read stops the Put: nothing is applied until
    // the user has mended it.
    for (const note::SkippedLine& bad : listing.skipped) {
      if (bad.identifier.empty()) {
        log::Printf("Put: failed to parse window: {}", bad.reason);
      } else {
        log::Printf("Put: failed to parse window: {} (note {})", bad.reason,
                    bad.identifier);
      }
    }
    return;
  }
  const note::Results* edited = &listing.records;
  std::optional<DrawnListing> drawn = DrawnFor(w.id());
  if (!drawn) {
    log::Printf("Put: the window holds no listing drawn by this program");
    return;
  }
  std::vector<std::string> report = ApplyListingEdits(*drawn, *edited);
  RememberDrawn(w.id(), std::move(*drawn));
  // The window shows what the user put; the next redraw edits that.
  AdoptBody(w, *body, listing.records);
  for (const std::string& line : report) log::Printf("Put: {}", line);
  (void)w.Ctl("clean");
}

}  // namespace tavelo::app
