#include "store/reconcile.h"

#include <string_view>
#include <unordered_map>

#include "base/log.h"
#include "store/loader.h"

namespace tavelo::disk {

namespace {

bool SameValues(const metadata::Metadata& a, const metadata::Metadata& b) {
  return a.Path == b.Path && a.Title == b.Title && a.Tags == b.Tags &&
         a.Signature == b.Signature && a.Identifier == b.Identifier;
}

}  // namespace

Result<Reconciled> Reconcile(const std::string& notes_dir,
                             const metadata::Results& current,
                             const KeepMissing& keep_missing) {
  auto walked = internal::WalkNotes(notes_dir, "get: ");
  if (!walked) return Wrapf(walked.error(), "failed to walk directory");

  // Identifier -> the first file found with it.
  std::unordered_map<std::string_view, metadata::Metadata*> found;
  found.reserve(walked->size());
  Reconciled out;
  std::vector<metadata::Metadata*> fresh;  // walk order, first of each id
  for (const auto& md : *walked) {
    auto [it, inserted] = found.emplace(md->Identifier, md.get());
    if (!inserted) {
      ++out.duplicates;
      log::Printf("get: {} has the identifier of {}; ignoring it", md->Path,
                  it->second->Path);
      continue;
    }
    fresh.push_back(md.get());
  }

  out.records.reserve(current.size() + walked->size() / 16);
  std::unordered_map<std::string_view, bool> held;
  held.reserve(current.size());
  for (const auto& rec : current) {
    auto it = found.find(rec->Identifier);
    if (it == found.end() || !held.emplace(rec->Identifier, true).second) {
      // Gone from the tree, or a second record of one identifier.
      if (it == found.end() &&
          (rec->Path.empty() || (keep_missing && keep_missing(*rec)))) {
        out.records.push_back(rec);
        continue;
      }
      ++out.dropped;
      continue;
    }
    const metadata::Metadata& now = *it->second;
    out.records.push_back(rec);
    if (SameValues(*rec, now)) continue;
    if (rec->Path != now.Path) ++out.moved;
    if (rec->Title != now.Title || rec->Tags != now.Tags ||
        rec->Signature != now.Signature) {
      ++out.reread;
    }
    out.updates.emplace_back(rec, now);
  }
  for (metadata::Metadata* md : fresh) {
    if (held.contains(md->Identifier)) continue;
    ++out.added;
    out.records.push_back(std::make_shared<metadata::Metadata>(std::move(*md)));
  }
  return out;
}

}  // namespace tavelo::disk
