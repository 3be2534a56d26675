// The contents of the files of the tree, computed from the state of the
// moment a fid takes its snapshot (tree.cc); a note's backlinks are never
// computed for a length.

#include <algorithm>
#include <mutex>

#include "note/listing.h"
#include "service/server.h"
#include "store/backlinks.h"
#include "store/naming.h"

namespace tavelo::service {

bool IsBacklinksPath(std::string_view path) {
  std::vector<std::string_view> parts = SplitPath(path);
  return parts.size() == 3 && parts[0] == "n" && parts[2] == "backlinks";
}

std::string Server::ContentOf(const std::string& path) {
  if (path == "/index") {
    std::shared_lock state(mu);
    return note::MarshalListing(filter_query.empty() ? notes : filtered_notes);
  }
  if (path == "/dir") return GetTaveloDir();
  std::vector<std::string_view> parts = SplitPath(path);
  if (parts.size() != 3 || parts[0] != "n") return "";
  std::string id(parts[1]);
  std::string_view name = parts[2];
  if (name == "backlinks") {
    if (!FindNote(id)) return "";
    return GetBacklinks(id);
  }
  std::shared_lock state(mu);
  int64_t pos = PositionLocked(id);
  if (pos < 0) return "";
  const note::Metadata& n = *notes[pos];
  if (name == "path") return n.path;
  if (name == "title") return n.title;
  if (name == "keywords") return note::JoinTags(n.tags);
  if (name == "signature") return n.signature;
  return "";
}

uint64_t Server::ContentLength(const std::string& path) {
  if (path == "/index") {
    std::shared_lock state(mu);
    const std::vector<uint64_t>& ends = IndexEndsLocked();
    return ends.empty() ? 0 : ends.back();
  }
  // Searching the notes for a length that listings and stats report is too
  // costly; like other synthetic files, backlinks report 0.
  if (IsBacklinksPath(path)) return 0;
  return ContentOf(path).size();
}

std::string Server::GetIndexContent() { return ContentOf("/index"); }

std::string Server::GetBacklinks(const std::string& target_id) {
  // The search reads every note file, so it gets a copy of the list and no
  // lock is held meanwhile; it maps the files it finds back to records by
  // identifier, which the service never changes.
  note::Results all;
  std::string dir;
  {
    std::shared_lock state(mu);
    all = notes;
    dir = tavelo_dir;
  }
  note::Results found = store::FindBacklinks(target_id, dir, all);
  // Titles and tags may be written meanwhile: they are read under the lock.
  std::shared_lock state(mu);
  return note::MarshalListing(found);
}

}  // namespace tavelo::service
