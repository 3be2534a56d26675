// Applying the edits of the listing window to the note service.

#include "index_edit.h"

#include <string>
#include <unordered_map>

#include "acme/acme.h"
#include "base/log.h"
#include "encoding/results/results.h"
#include "p9/client/client.h"
#include "search.h"

namespace tavelo {


Result<> applyIndexChanges(p9::Fid& f, const metadata::Results& current,
                           const metadata::Results& updated) {
  // A removed or added line refuses the whole edit; it is never taken as deleting or creating a
  // note.
  if (updated.size() != current.size())
    return Fail("entry count mismatch: got {}, expected {}", updated.size(),
                current.size());

  // The map borrows pointers into current, which must outlive it. For a repeated identifier,
  // emplace keeps the first entry.
  std::unordered_map<std::string, const metadata::Metadata*> byId;
  byId.reserve(current.size());
  for (const auto& md : current) byId.emplace(md->Identifier, md.get());

  for (const auto& md : updated) {
    auto it = byId.find(md->Identifier);
    if (it == byId.end())
      return Fail("identifier '{}' not found", md->Identifier);
    const metadata::Metadata& old = *it->second;
    // Same tags in another order count as a change: the order is part of
    // the file name.
    if (md->Title == old.Title && md->Tags == old.Tags) continue;

    // A change to either value writes both files, title first; with only a tag changed, the title
    // is written again with the same text.
    const std::string dir = "n/" + md->Identifier + "/";
    if (Result<> r = client::WriteFile(f, dir + "title", md->Title); !r)
      return Wrapf(std::move(r.error()), "failed to write title for {}",
                   md->Identifier);
    if (Result<> r = client::WriteFile(f, dir + "keywords", metadata::JoinTags(md->Tags));
        !r)
      return Wrapf(std::move(r.error()), "failed to write keywords for {}",
                   md->Identifier);
  }
  return {};
}

// Nothing is written until the body has been read, parsed and paired with a fresh listing; each
// failure before that ends the command.
void handlePut(acme::Win& w) {
  Result<std::string> body = w.ReadAll("body");
  if (!body) {
    log::Printf("failed to read window body: {}", body.error());
    return;
  }
  Result<metadata::Results> updated = results::Unmarshal(*body);
  if (!updated) {
    log::Printf("failed to parse window: {}", updated.error());
    return;
  }
  // The empty filter asks for every note, so a window listing only some of them fails the count
  // check in applyIndexChanges.
  Result<metadata::Results> current = readFiltered("");
  if (!current) {
    log::Printf("failed to get current results: {}", current.error());
    return;
  }
  Result<> r = client::With9P([&](p9::Fid& f) {
    return applyIndexChanges(f, *current, *updated);
  });
  if (!r) log::Printf("failed to apply changes: {}", r.error());
}

}  // namespace tavelo
