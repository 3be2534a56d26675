// The links of the text and link index: what each link names, worked out
// again for every linking note at the first question after a change, from
// the names (titles, aliases, paths) kept with each change.

#include <algorithm>
#include <mutex>

#include "base/path.h"
#include "base/unicode.h"
#include "service/note_index.h"

namespace tavelo::service {

const NoteIndex::Resolved& NoteIndex::ResolvedLocked() {
  std::lock_guard<std::mutex> lock(resolved_mu_);
  if (resolved_) return *resolved_;
  Resolved r;
  // Titles and aliases without regard to case; of two notes with one
  // title the older (the smaller identifier) is named, so that a new note
  // never takes the links of an old one.
  const auto& titles = names_.titles;
  const auto& aliases = names_.aliases;
  const auto& paths = names_.paths;
  auto by_name = [&](std::string_view name) -> std::string {
    std::string_view id = note::NameIdentifier(name);
    if (!id.empty() && by_id_.contains(std::string(id))) {
      return std::string(id);
    }
    return "";
  };
  auto resolve = [&](const note::Metadata& from,
                     const note::Link& link) -> std::pair<std::string, bool> {
    switch (link.kind) {
      case note::LinkKind::kTavelo:
        if (by_id_.contains(link.target)) return {link.target, true};
        return {"", true};
      case note::LinkKind::kWiki: {
        if (by_id_.contains(link.target)) return {link.target, true};
        std::string lower = unicode::ToLower(link.target);
        if (auto t = titles.find(lower); t != titles.end()) {
          return {*t->second.begin(), true};
        }
        if (auto a = aliases.find(lower); a != aliases.end()) {
          return {*a->second.begin(), true};
        }
        return {by_name(link.target), true};
      }
      case note::LinkKind::kFile: {
        std::vector<std::string> tries;
        if (link.target.starts_with('/')) {
          tries.push_back(path::Clean(link.target));
        } else {
          if (!from.path.empty()) {
            tries.push_back(
                path::Clean(path::Join(path::Dir(from.path), link.target)));
          }
          tries.push_back(path::Clean(path::Join(notes_dir_, link.target)));
        }
        for (const std::string& p : tries) {
          if (auto it = paths.find(p); it != paths.end()) {
            return {it->second, true};
          }
        }
        // A file renamed since keeps its identifier; a path that names no
        // note file at all is not a link between notes.
        std::string base = path::Base(link.target);
        std::string id = by_name(base);
        return {id, !note::NameIdentifier(base).empty()};
      }
    }
    return {"", false};
  };
  for (uint32_t d : names_.linking) {
    const Doc& doc = docs_[d];
    const std::string& id = doc.record->identifier;
    for (const note::Link& link : doc.links) {
      auto [target, counts] = resolve(*doc.record, link);
      if (!counts) continue;
      if (target.empty()) {
        r.broken.push_back({id, link.text});
        r.broken_ids.insert(id);
        continue;
      }
      r.out[id].push_back(target);
      r.in[target].push_back(id);
    }
  }
  for (auto* m : {&r.out, &r.in}) {
    for (auto& [id, list] : *m) {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
  }
  std::stable_sort(r.broken.begin(), r.broken.end(),
                   [](const BrokenLink& a, const BrokenLink& b) {
                     return a.identifier < b.identifier;
                   });
  resolved_ = std::move(r);
  return *resolved_;
}

std::vector<std::string> NoteIndex::Backlinks(const std::string& id) {
  WaitReady();
  std::shared_lock lock(mu_);
  const Resolved& r = ResolvedLocked();
  auto it = r.in.find(id);
  return it == r.in.end() ? std::vector<std::string>{} : it->second;
}

std::vector<std::string> NoteIndex::Outlinks(const std::string& id) {
  WaitReady();
  std::shared_lock lock(mu_);
  const Resolved& r = ResolvedLocked();
  auto it = r.out.find(id);
  return it == r.out.end() ? std::vector<std::string>{} : it->second;
}

std::vector<BrokenLink> NoteIndex::Broken() {
  WaitReady();
  std::shared_lock lock(mu_);
  return ResolvedLocked().broken;
}

std::vector<std::string> NoteIndex::Orphans() {
  WaitReady();
  std::shared_lock lock(mu_);
  const Resolved& r = ResolvedLocked();
  std::vector<std::string> out;
  for (const auto& [id, d] : by_id_) {
    auto it = r.in.find(id);
    bool linked = false;
    if (it != r.in.end()) {
      for (const std::string& from : it->second) {
        if (from != id) linked = true;
      }
    }
    if (!linked) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tavelo::service
