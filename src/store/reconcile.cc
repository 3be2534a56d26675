#include "store/reconcile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "store/change.h"
#include "store/loader.h"
#include "store/watch.h"

namespace tavelo::store {

namespace {

bool SameValues(const note::Metadata& a, const note::Metadata& b) {
  return a.path == b.path && a.title == b.title && a.tags == b.tags &&
         a.signature == b.signature && a.identifier == b.identifier &&
         a.aliases == b.aliases;
}

// Counts and keeps what the file now says of a held record, when it says
// anything new: a move, values read again, or both.
void NoteUpdate(const std::shared_ptr<note::Metadata>& rec,
                const note::Metadata& now, Reconciled* out) {
  if (SameValues(*rec, now)) return;
  if (rec->path != now.path) ++out->moved;
  if (rec->title != now.title || rec->tags != now.tags ||
      rec->signature != now.signature) {
    ++out->reread;
  }
  out->updates.emplace_back(rec, now);
}

// A note file met in the paths of a limited reconcile.
struct Entry {
  std::string path;
  bool link = false;
  std::shared_ptr<note::Metadata> record;  // once read; empty if unreadable
};

// Whether a base name is one of a change's temporary, backup or conflict
// files, which a limited reconcile leaves alone: a change may be running.
bool IsScratch(std::string_view name) {
  return name.starts_with(kTempPrefix) || name.starts_with(kBackupPrefix) ||
         name.starts_with(kConflictPrefix);
}

// Collects the note files below a directory, in walk order.
class EntryVisitor : public file::TreeVisitor {
 public:
  explicit EntryVisitor(std::vector<Entry>* out) : out_(out) {}
  bool Keep(int, std::string_view, const char* name, unsigned char) override {
    return !IsScratch(name);
  }
  void Visit(const file::TreeEntry& e) override {
    if (e.type != DT_REG && e.type != DT_LNK) return;
    if (note::NameIdentifier(e.name).empty()) return;
    out_->push_back(Entry{std::string(e.path), e.type == DT_LNK, nullptr});
  }
  void Skip(std::string_view p, const Error& err) override {
    log::Printf("get: skipping {}: {}", p, err);
  }

 private:
  std::vector<Entry>* out_;
};

// Whether every directory from below notes_dir down to p's parent is a
// real directory (no link leads p out of the tree). The directories found
// so are kept in *real, for the next path.
bool ReachedWithoutLinks(const std::string& notes_dir, const std::string& p,
                         std::unordered_set<std::string>* real) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos || slash <= notes_dir.size()) return true;
  std::string parent = p.substr(0, slash);
  if (real->contains(parent)) return true;
  if (!ReachedWithoutLinks(notes_dir, parent, real)) return false;
  struct stat st;
  if (::lstat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  real->insert(std::move(parent));
  return true;
}

// The note files at p now: p itself, or everything below it. Gives
// whether records may lie below p: it is a directory, or was one (dir, or
// a name that is no note's, for a path that is gone).
bool ListAt(const std::string& notes_dir, const std::string& p, bool dir,
            std::unordered_set<std::string>* real, std::vector<Entry>* out) {
  const bool note_name = !note::NameIdentifier(path::Base(p)).empty();
  if (!ReachedWithoutLinks(notes_dir, p, real)) return dir || !note_name;
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) return dir || !note_name;
  if (S_ISDIR(st.st_mode)) {
    EntryVisitor visitor(out);
    file::WalkOptions options;
    options.sorted = true;
    if (auto r = file::TreeWalker(options).Walk(p, &visitor); !r) {
      log::Printf("get: skipping {}: {}", p, r.error());
    }
    return true;
  }
  if (dir) return true;  // a directory replaced by a file meanwhile
  if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return false;
  if (!note_name) return false;
  out->push_back(Entry{p, S_ISLNK(st.st_mode), nullptr});
  return false;
}

// Reads the note at e as the load does: a link only when it ends at a
// regular file, else by its name; a file that went away gives nothing.
void ReadEntry(Entry* e, std::string* buf) {
  const std::string& p = e->path;
  if (!SupportsFrontMatter(p)) {
    e->record = std::make_shared<note::Metadata>(note::ParseFilename(p));
    return;
  }
  if (e->link) {
    struct stat st;
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      e->record = std::make_shared<note::Metadata>(note::ParseFilename(p));
      return;
    }
  }
  auto fd = internal::OpenRegular(AT_FDCWD, p.c_str(), p, e->link);
  if (!fd) {
    if (e->link) {
      e->record = std::make_shared<note::Metadata>(note::ParseFilename(p));
    } else if (!fd.error().Is(ENOENT)) {
      log::Printf("get: skipping {}: {}", p, fd.error());
    }
    return;
  }
  file::Fd closer(*fd);
  if (auto r = internal::ReadHead(*fd, p, buf); !r) {
    log::Printf("get: skipping {}: {}", p, r.error());
    return;
  }
  e->record = std::make_shared<note::Metadata>(RecordFromHead(p, *buf));
}

// Reads every entry, on several threads when there are many.
void ReadEntries(std::vector<Entry>* entries) {
  constexpr size_t kPerThread = 256;
  constexpr size_t kMaxThreads = 8;
  const size_t threads = std::clamp<size_t>(
      std::min<size_t>(entries->size() / kPerThread,
                       std::max(1u, std::thread::hardware_concurrency())),
      1, kMaxThreads);
  std::atomic<size_t> next{0};
  auto read = [&] {
    std::string buf;
    for (;;) {
      size_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= entries->size()) return;
      ReadEntry(&(*entries)[k], &buf);
    }
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(read);
  read();
  for (std::thread& t : pool) t.join();
}

// Which records lie in the scope paths (at one or below one), asked of
// every record, so made cheap: a record is at a scope path only when the
// path names its identifier, and records of one directory come together,
// so a directory is looked up once for all of them.
class Scope {
 public:
  Scope(const std::vector<std::string>& paths, const std::string& root)
      : root_(root), all_(paths.begin(), paths.end()) {
    whole_ = all_.contains(root_);
    for (std::string_view p : paths) {
      // A view into the path itself, which outlives this.
      std::string_view id = note::NameIdentifier(p.substr(p.rfind('/') + 1));
      if (!id.empty()) ids_.insert(id);
    }
  }

  bool Contains(std::string_view p, std::string_view identifier) {
    if (p.empty()) return false;
    if (whole_) return path::IsWithin(root_, p);
    if (ids_.contains(identifier) && all_.contains(p)) return true;
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return false;
    std::string_view dir = p.substr(0, slash);
    if (dir != last_dir_) {
      last_dir_ = dir;
      last_in_ = false;
      // The directory and each one above it, up to the tree's top.
      for (std::string_view d = dir; d.size() > root_.size();
           d = d.substr(0, d.rfind('/'))) {
        if (all_.contains(d)) {
          last_in_ = true;
          break;
        }
      }
    }
    return last_in_;
  }

 private:
  const std::string& root_;
  std::unordered_set<std::string_view> all_;
  std::unordered_set<std::string_view> ids_;
  bool whole_ = false;
  std::string_view last_dir_;
  bool last_in_ = false;
};

bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 || errno != ENOENT;
}

}  // namespace

Result<Reconciled> ReconcilePaths(const std::string& notes_dir,
                                  const std::vector<std::string>& paths,
                                  const note::Results& current,
                                  const Admit& admit,
                                  const KeepMissing& keep_missing) {
  return ReconcilePaths(
      notes_dir, paths, [&] { return current; },
      admit ? admit
            : Admit([&](const std::vector<std::string>&) { return current; }),
      keep_missing);
}

Result<Reconciled> ReconcilePaths(const std::string& notes_dir,
                                  const std::vector<std::string>& paths,
                                  const AllRecords& all, const Admit& admit,
                                  const KeepMissing& keep_missing) {
  const std::string root = path::Clean(notes_dir);
  std::vector<std::string> scope;
  std::unordered_set<std::string> marked_dirs;
  for (const std::string& p : paths) {
    std::string clean = path::Clean(p);
    if (!path::IsWithin(root, clean)) continue;
    if (p.ends_with('/')) marked_dirs.insert(clean);
    scope.push_back(std::move(clean));
  }
  KeepTopmost(&scope);
  Reconciled out;
  if (scope.empty()) return out;

  Scope scoped(scope, root);
  std::vector<Entry> entries;
  std::unordered_set<std::string> real;
  bool below = false;  // whether records may lie below a path
  for (const std::string& p : scope) {
    below |= ListAt(root, p, marked_dirs.contains(p), &real, &entries);
  }

  // The notes concerned, by identifier: those the files found name, those
  // the paths name, and those of the records below a directory of them.
  std::vector<std::string> ids;
  ids.reserve(entries.size() + scope.size());
  for (const Entry& e : entries) {
    ids.emplace_back(note::NameIdentifier(path::Base(e.path)));
  }
  for (const std::string& p : scope) {
    std::string base = path::Base(p);
    std::string_view id = note::NameIdentifier(base);
    if (!id.empty()) ids.emplace_back(id);
  }
  if (below) {
    for (const auto& rec : all()) {
      if (scoped.Contains(rec->path, rec->identifier)) {
        ids.push_back(rec->identifier);
      }
    }
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return out;
  const note::Results held_records = admit(ids);
  auto admitted = [&](std::string_view id) {
    return std::binary_search(ids.begin(), ids.end(), id);
  };

  ReadEntries(&entries);
  // Identifier -> the first file found with it, in walk order.
  std::unordered_map<std::string_view, note::Metadata*> found;
  std::vector<note::Metadata*> order;
  for (const Entry& e : entries) {
    if (!e.record) continue;
    auto [it, inserted] = found.emplace(e.record->identifier, e.record.get());
    if (!inserted) {
      ++out.duplicates;
      log::Printf("get: {} has the identifier of {}; ignoring it", e.path,
                  it->second->path);
      continue;
    }
    order.push_back(e.record.get());
  }

  std::unordered_map<std::string_view, bool> held;
  for (const auto& rec : held_records) {
    if (!admitted(rec->identifier)) continue;
    if (!held.emplace(rec->identifier, true).second) continue;
    const bool in_scope = scoped.Contains(rec->path, rec->identifier);
    auto it = found.find(rec->identifier);
    if (it == found.end()) {
      if (!in_scope) continue;
      if (rec->path.empty() || (keep_missing && keep_missing(*rec)) ||
          Exists(rec->path)) {
        continue;
      }
      ++out.dropped;
      out.gone.push_back(rec);
      continue;
    }
    const note::Metadata& now = *it->second;
    if (!in_scope && rec->path != now.path && !rec->path.empty() &&
        Exists(rec->path)) {
      // Two files with one identifier: the first in walk order counts.
      ++out.duplicates;
      if (WalkOrderLess(rec->path, now.path)) {
        log::Printf("get: {} has the identifier of {}; ignoring it", now.path,
                    rec->path);
        continue;
      }
      log::Printf("get: {} has the identifier of {}; ignoring it", rec->path,
                  now.path);
    }
    NoteUpdate(rec, now, &out);
  }
  for (note::Metadata* md : order) {
    if (held.contains(md->identifier) || !admitted(md->identifier)) continue;
    ++out.added;
    out.fresh.push_back(std::make_shared<note::Metadata>(std::move(*md)));
  }
  return out;
}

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
      out.gone.push_back(rec);
      continue;
    }
    const note::Metadata& now = *it->second;
    out.records.push_back(rec);
    NoteUpdate(rec, now, &out);
  }
  for (note::Metadata* md : fresh) {
    if (held.contains(md->identifier)) continue;
    ++out.added;
    out.records.push_back(std::make_shared<note::Metadata>(std::move(*md)));
    out.fresh.push_back(out.records.back());
  }
  return out;
}

}  // namespace tavelo::store
