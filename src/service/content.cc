// The contents of the files of the tree, computed from the state of the
// moment a fid takes its snapshot (tree.cc); a note's backlinks are never
// computed for a length.

#include <algorithm>
#include <mutex>

#include "note/listing.h"
#include "service/server.h"
#include "store/naming.h"

namespace tavelo::service {

bool IsBacklinksPath(std::string_view path) {
  std::vector<std::string_view> parts = SplitPath(path);
  return parts.size() == 3 && parts[0] == "n" && parts[2] == "backlinks";
}

std::string Server::ContentOf(const std::string& path) {
  // The listing of the notes the index names that are still held.
  const auto listing_of = [this](const std::vector<std::string>& ids) {
    std::shared_lock state(mu);
    note::Results found;
    for (const std::string& id : ids) {
      if (int64_t pos = PositionLocked(id); pos >= 0) {
        found.push_back(notes[pos]);
      }
    }
    return note::MarshalListing(found);
  };
  if (path == "/index") {
    std::shared_lock state(mu);
    return note::MarshalListing(filter_query.empty() ? notes : filtered_notes);
  }
  if (path == "/dir") return GetTaveloDir();
  if (path == "/search") return "";  // each open file holds its own result
  if (path == "/broken") {
    std::string out;
    for (const BrokenLink& b : Index().Broken()) {
      out += b.identifier + " | " + b.text + "\n";
    }
    return out;
  }
  if (path == "/orphans") {
    return listing_of(Index().Orphans());
  }
  std::vector<std::string_view> parts = SplitPath(path);
  if (parts.size() != 3 || parts[0] != "n") return "";
  std::string id(parts[1]);
  std::string_view name = parts[2];
  if (name == "backlinks") {
    if (!FindNote(id)) return "";
    return GetBacklinks(id);
  }
  if (name == "links") {
    if (!FindNote(id)) return "";
    return listing_of(Index().Outlinks(id));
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
  if (IsBacklinksPath(path) || IsLinksPath(path) || path == "/broken" ||
      path == "/orphans" || path == "/search") {
    return 0;
  }
  return ContentOf(path).size();
}

std::string Server::GetIndexContent() { return ContentOf("/index"); }

}  // namespace tavelo::service
