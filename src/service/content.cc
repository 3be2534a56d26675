// The contents of the files of the tree, computed from the state of the
// moment a fid takes its snapshot (tree.cc); a note's backlinks are never
// computed for a length.

#include <algorithm>
#include <mutex>

#include "note/listing.h"
#include "service/server.h"
#include "store/backlinks.h"
#include "store/naming.h"

namespace tavelo::fs {

bool IsBacklinksPath(std::string_view path) {
  std::vector<std::string_view> parts = splitPath(path);
  return parts.size() == 3 && parts[0] == "n" && parts[2] == "backlinks";
}

std::string server::contentOf(const std::string& path) {
  if (path == "/index") {
    std::shared_lock state(mu);
    return results::Marshal(filterQuery.empty() ? notes : filteredNotes);
  }
  if (path == "/dir") return GetTaveloDir();
  std::vector<std::string_view> parts = splitPath(path);
  if (parts.size() != 3 || parts[0] != "n") return "";
  std::string id(parts[1]);
  std::string_view name = parts[2];
  if (name == "backlinks") {
    if (!findNote(id)) return "";
    return getBacklinks(id);
  }
  std::shared_lock state(mu);
  int64_t pos = positionLocked(id);
  if (pos < 0) return "";
  const metadata::Metadata& n = *notes[pos];
  if (name == "path") return n.Path;
  if (name == "title") return n.Title;
  if (name == "keywords") return metadata::JoinTags(n.Tags);
  if (name == "signature") return n.Signature;
  return "";
}

uint64_t server::contentLength(const std::string& path) {
  if (path == "/index") {
    std::shared_lock state(mu);
    const std::vector<uint64_t>& ends = indexEndsLocked();
    return ends.empty() ? 0 : ends.back();
  }
  // Searching the notes for a length that listings and stats report is too
  // costly; like other synthetic files, backlinks report 0.
  if (IsBacklinksPath(path)) return 0;
  return contentOf(path).size();
}

std::string server::getIndexContent() { return contentOf("/index"); }

std::string server::getBacklinks(const std::string& targetID) {
  // The search reads every note file, so it gets a copy of the list and no
  // lock is held meanwhile; it maps the files it finds back to records by
  // identifier, which the service never changes.
  metadata::Results all;
  std::string dir;
  {
    std::shared_lock state(mu);
    all = notes;
    dir = taveloDir;
  }
  metadata::Results found = disk::FindBacklinks(targetID, dir, all);
  // Titles and tags may be written meanwhile: they are read under the lock.
  std::shared_lock state(mu);
  return results::Marshal(found);
}

}  // namespace tavelo::fs
