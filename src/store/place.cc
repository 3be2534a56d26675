/*
 * Turns path strings into an open directory and a base name, with the notes directory as the
 * boundary. A process-wide map under one mutex remembers where each loaded notes directory led;
 * HoldNotesDir fills it, and lookups that miss resolve the path on the spot without storing it.
 * PlaceOf checks a path lexically, then descends from the root that NotesRoot opens, and
 * LinkTarget puts a link's target through the same steps.
 */
#include "store/place.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

#include "base/log.h"
#include "base/path.h"

namespace tavelo::store {
namespace {

std::mutex& HeldMu() {
  static std::mutex mu;
  return mu;
}

// Guarded by HeldMu: where each notes directory loaded led then (every
// link resolved), by its clean path.
std::map<std::string, std::string>& HeldDirs() {
  // Never freed, so a thread still running at exit cannot meet a destroyed map.
  static auto* dirs = new std::map<std::string, std::string>;
  return *dirs;
}

Result<std::string> RealPath(const std::string& p) {
  char* real = ::realpath(p.c_str(), nullptr);
  if (real == nullptr) return Fail(Error::Sys(errno, "realpath " + p));
  std::string out(real);
  ::free(real);
  return out;
}

std::string Key(const std::string& dir) {
  auto abs = path::Abs(dir);
  return abs ? *abs : path::Clean(dir);
}

// Opens the directory at the absolute path real, which holds no link,
// following none on the way; named shown in messages.
Result<file::Dir> OpenResolved(const std::string& real,
                               const std::string& shown) {
  auto top = file::Dir::Open("/");
  if (!top) return Fail(top.error());
  // Dropping the leading slash makes the path relative to top: "/home/u/doc" is asked for as
  // "home/u/doc".
  auto dir = top->Sub(real.substr(1));
  if (!dir) return Wrapf(dir.error(), "open {}", shown);
  return std::move(*dir).Named(shown);
}

// Where the notes directory at the clean path key leads: as held, or
// resolved now ("" when it cannot be).
std::string RealOf(const std::string& key) {
  {
    std::lock_guard lock(HeldMu());
    auto& dirs = HeldDirs();
    if (auto it = dirs.find(key); it != dirs.end()) return it->second;
  }
  auto r = RealPath(key);
  return r ? *r : std::string();
}

}  // namespace

Result<> HoldNotesDir(const std::string& dir) {
  const std::string key = Key(dir);
  // Resolved before the lock is taken, so a slow disk does not hold up other threads.
  auto real = RealPath(key);
  if (!real) return Fail(real.error());
  std::lock_guard lock(HeldMu());
  auto& dirs = HeldDirs();
  auto it = dirs.find(key);
  // Loading again with the same target logs nothing; a new target is logged and replaces the old
  // boundary.
  const bool logged = it != dirs.end() && it->second == *real;
  if (*real != key && !logged) {
    log::Printf("notes directory {} is a link to {}", key, *real);
  }
  dirs.insert_or_assign(key, std::move(*real));
  return {};
}

Result<file::Dir> NotesRoot(const std::string& dir) {
  const std::string key = Key(dir);
  std::string real;
  {
    std::lock_guard lock(HeldMu());
    auto& dirs = HeldDirs();
    if (auto it = dirs.find(key); it != dirs.end()) real = it->second;
  }
  // Empty means not held, since a successful realpath is never empty.
  if (real.empty()) {
    auto r = RealPath(key);
    if (!r) return Fail(Error::Sys(r.error().errnum(), "open " + key));
    real = std::move(*r);
  }
  return OpenResolved(real, key);
}

bool IsNotesDirPath(const std::string& dir, const std::string& p) {
  const std::string key = Key(dir);
  const std::string clean = path::Clean(p);
  return clean == key || clean == RealOf(key);
}

Result<Place> PlaceOf(const std::string& notes_dir, const std::string& p,
                      bool make) {
  const std::string root_path = Key(notes_dir);
  auto abs = path::Abs(p);
  if (!abs) return Fail(abs.error());
  std::string base = root_path;
  if (!path::IsWithin(root_path, *abs)) {
    // A path by where the notes directory leads is inside too.
    std::string real = RealOf(root_path);
    if (real.empty() || !path::IsWithin(real, *abs)) {
      return Fail("{} is outside the notes directory", p);
    }
    // The relative path must be taken from the form that matched: with /u/doc leading to /u/sync,
    // /u/sync/a.org gives "a.org".
    base = std::move(real);
  }
  auto rel = path::Rel(base, *abs);
  if (!rel) return Fail(rel.error());
  if (*rel == ".") return Fail("{} is the notes directory itself", p);
  auto root = NotesRoot(root_path);
  if (!root) return Wrapf(root.error(), "notes directory");
  const std::string rel_dir = path::Dir(*rel);
  auto dir = root->Sub(rel_dir, make);
  if (!dir) return Fail(dir.error());
  // Braces evaluate left to right, so Base reads rel before it is moved from; keep this order.
  return Place{std::move(*dir), path::Base(*rel), std::move(*rel),
               std::move(*abs)};
}

Result<Place> LinkTarget(const std::string& notes_dir, const Place& link) {
  auto target = link.dir.ReadLink(link.name);
  if (!target) return Fail(target.error());
  // A relative target counts from the link's own directory: "../b.org" in /n/w/a.org means
  // /n/b.org.
  const std::string to = target->starts_with('/')
                             ? *target
                             : path::Join(path::Dir(link.path), *target);
  auto place = PlaceOf(notes_dir, to);
  if (!place) {
    return Fail("{} is a link to a file outside the notes directory",
                link.path);
  }
  return place;
}

}  // namespace tavelo::store
