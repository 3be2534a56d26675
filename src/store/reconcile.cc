#include "store/reconcile.h"

#include <string_view>
#include <unordered_map>

#include "base/log.h"
#include "store/loader.h"

namespace tavelo::store {

namespace {

bool SameValues(const note::Metadata& a, const note::Metadata& b) {
  return a.path == b.path && a.title == b.title && a.tags == b.tags &&
         a.signature == b.signature && a.identifier == b.identifier &&
         a.aliases == b.aliases;
}

}  // namespace

Result<Reconciled> Reconcile(const std::string& notes_dir,
                             const note::Results& current,
                             const KeepMissing& keep_missing) {
  auto walked = internal::WalkNotes(notes_dir, "get: ");
  if (!walked) return Wrapf(walked.error(), "failed to walk directory");

  // Identifier -> the first file found with it.
  std::unordered_map<std::string_view, note::Metadata*> found;
  found.reserve(walked->size());
  Reconciled out;
  std::vector<note::Metadata*> fresh;  // walk order, first of each id
  for (const auto& md : *walked) {
    auto [it, inserted] = found.emplace(md->identifier, md.get());
    if (!inserted) {
      ++out.duplicates;
      log::Printf("get: {} has the identifier of {}; ignoring it", md->path,
                  it->second->path);
      continue;
    }
    fresh.push_back(md.get());
  }

  out.records.reserve(current.size() + walked->size() / 16);
  std::unordered_map<std::string_view, bool> held;
  held.reserve(current.size());
  for (const auto& rec : current) {
    auto it = found.find(rec->identifier);
    if (it == found.end() || !held.emplace(rec->identifier, true).second) {
      // Gone from the tree, or a second record of one identifier.
      if (it == found.end() &&
          (rec->path.empty() || (keep_missing && keep_missing(*rec)))) {
        out.records.push_back(rec);
        continue;
      }
      ++out.dropped;
      continue;
    }
    const note::Metadata& now = *it->second;
    out.records.push_back(rec);
    if (SameValues(*rec, now)) continue;
    if (rec->path != now.path) ++out.moved;
    if (rec->title != now.title || rec->tags != now.tags ||
        rec->signature != now.signature) {
      ++out.reread;
    }
    out.updates.emplace_back(rec, now);
  }
  for (note::Metadata* md : fresh) {
    if (held.contains(md->identifier)) continue;
    ++out.added;
    out.records.push_back(std::make_shared<note::Metadata>(std::move(*md)));
  }
  return out;
}

}  // namespace tavelo::store
