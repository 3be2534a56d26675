#include "store/change.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/dir.h"
#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "note/block.h"
#include "note/edit.h"
#include "note/frontmatter.h"
#include "note/record.h"
#include "store/loader.h"
#include "store/naming.h"
#include "store/place.h"

namespace tavelo::store {
namespace {

std::atomic<uint64_t> replacements{0};

// How many times a change is tried on a file that another writer keeps
// changing before it is refused.
constexpr int kAttempts = 4;

using file::Dir;
using file::DirTemp;
using file::Fd;
using file::SameContent;
using file::Untouched;

Result<struct stat> FStat(int fd, std::string_view what) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return Fail(Error::Sys(errno, fmt::format("stat {}", what)));
  }
  return st;
}

// A name with prefix and six random characters, for a file that must not
// meet another.
std::string UniqueName(std::string_view prefix) {
  static constexpr char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out(prefix);
  for (int i = 0; i < 6; ++i) out.push_back(kLetters[rng() % 62]);
  return out;
}

// Writes head into tmp and then everything of src from offset from on, in
// chunks.
Result<> FillFrom(const DirTemp& tmp, std::string_view head, int src,
                  off_t from) {
  if (auto r = tmp.Write(head); !r) return r;
  std::string chunk(256 * 1024, '\0');
  for (;;) {
    ssize_t n = ::pread(src, chunk.data(), chunk.size(), from);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys(errno, "read"));
    }
    if (n == 0) break;
    from += n;
    if (auto r = tmp.Write(std::string_view(chunk.data(), size_t(n))); !r) {
      return r;
    }
  }
  return {};
}

// Whether the files a and b in dir hold the same bytes.
bool SameBytes(const Dir& dir, const std::string& a, const std::string& b) {
  auto fa = dir.OpenRegular(a);
  auto fb = dir.OpenRegular(b);
  if (!fa || !fb) return false;
  std::string ba(64 * 1024, '\0'), bb(64 * 1024, '\0');
  for (;;) {
    auto na = file::ReadUpTo(fa->get(), ba.data(), ba.size());
    auto nb = file::ReadUpTo(fb->get(), bb.data(), bb.size());
    if (!na || !nb || *na != *nb) return false;
    if (std::string_view(ba.data(), *na) != std::string_view(bb.data(), *nb)) {
      return false;
    }
    if (*na < ba.size()) return true;
  }
}

// Keeps the file name, which changed while it was being changed and
// cannot go back under the note's own name, aside under a name no load
// takes for a note, and says so; when the note's name holds the very
// same bytes nothing would be kept, and it goes.
void KeepAside(const Dir& dir, const std::string& name,
               const std::string& note_name) {
  if (SameBytes(dir, name, note_name)) {
    if (dir.Unlink(name)) return;
  }
  std::string aside = std::string(kConflictPrefix) + note_name;
  if (aside.size() > NAME_MAX) aside = UniqueName(kConflictPrefix);
  for (int i = 0; i < 8; ++i) {
    auto r = dir.RenameNoReplace(name, aside);
    if (r) {
      log::Printf("{} changed while it was being changed; kept as {}",
                  dir.PathOf(note_name), dir.PathOf(aside));
      return;
    }
    if (!r.error().Is(EEXIST)) {
      log::Printf("failed to keep {} aside: {}", dir.PathOf(name), r.error());
      return;
    }
    aside = UniqueName(kConflictPrefix);
  }
}

// Removes the file name, which this change made, when it still is as it
// was made (mine): moved to a temporary name first, so that a crash on the
// way leaves what the load finishes. A file someone wrote meanwhile stays.
Result<> DropOurs(const Dir& dir, const std::string& name,
                  const struct stat& mine) {
  auto st = dir.Stat(name);
  if (!st) return st.error().Is(ENOENT) ? Result<>{} : Fail(st.error());
  if (!SameContent(*st, mine)) {
    return Fail("{} was written while it was being made", dir.PathOf(name));
  }
  const std::string tmp = UniqueName(kTempPrefix);
  if (auto r = dir.RenameNoReplace(name, tmp); !r) return r;
  if (auto r = dir.Unlink(tmp); !r) {
    // A temporary file: the next load removes it.
    log::Printf("failed to remove {}: {}", dir.PathOf(tmp), r.error());
  }
  return {};
}

// The bytes of the file open as src, newest of all, put back under name:
// over the file there when that is still ours (mine) and unchanged, or as
// a new file when name is free. Else they are kept aside.
void PutBack(const Dir& dir, const std::string& name, int src,
             const std::optional<struct stat>& mine) {
  auto st = FStat(src, dir.PathOf(name));
  auto tmp = DirTemp::Create(dir, kTempPrefix);
  Result<> made = tmp ? Result<>{} : Fail(tmp.error());
  if (made) made = FillFrom(*tmp, {}, src, 0);
  if (made) made = tmp->Finish(st ? st->st_mode & 07777 : 0644);
  if (!made) {
    log::Printf("failed to put back what was written to {}: {}",
                dir.PathOf(name), made.error());
    return;
  }
  auto now = dir.Stat(name);
  if (now && mine && SameContent(*now, *mine)) {
    if (dir.RenameOver(tmp->name(), name)) {
      tmp->Keep();
      dir.Sync();
      return;
    }
  } else if (!now && now.error().Is(ENOENT)) {
    if (dir.RenameNoReplace(tmp->name(), name)) {
      tmp->Keep();
      dir.Sync();
      return;
    }
  }
  KeepAside(dir, tmp->name(), name);
  tmp->Keep();
}

// Whether the head, cut off at the read limit, opens a block of type that
// then runs past the limit.
bool OpensBlock(std::string_view head, note::FileType type) {
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  std::string_view line = head.substr(0, head.find('\n'));
  if (type == note::FileType::kOrg) return line.starts_with("#+");
  if (type == note::FileType::kTxt) {
    return line.find(':') != std::string_view::npos;
  }
  return line.starts_with("---") || line.starts_with("+++");
}

// The block form to edit for a file at p whose block showed found.
note::FileType EditType(const std::string& p, note::FileType found) {
  note::FileType t = EffectiveFileType(p, found);
  if (t != note::FileType::kNone) return t;
  return note::FileTypeForExtension(GetLastExtension(p))
      .value_or(note::FileType::kNone);
}

// The values a name is built from: the block's where it has the key, the
// record's where it does not; always the record's identifier.
note::FrontMatter NameValues(const note::Parsed& block,
                             const note::FrontMatter& record) {
  note::FrontMatter fm = record;
  if (block.has_title || !block.fm.title.empty()) fm.title = block.fm.title;
  if (block.has_tags || !block.fm.tags.empty()) fm.tags = block.fm.tags;
  if (block.has_signature || !block.fm.signature.empty()) {
    fm.signature = block.fm.signature;
  }
  return fm;
}

// The longest base name the directory takes.
size_t NameMax(const Dir& dir) {
  long n = ::fpathconf(dir.fd(), _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : NAME_MAX;
}

// One try of a change. Each step gives true when it is done, false when
// another writer was met and the change is to be tried again from the
// start, or the error that ends it.
class Attempt {
 public:
  Attempt(const NoteChange& change, const Place& place, ChangeOutcome* out)
      : change_(change), place_(place), out_(out) {}

  Result<bool> Run();

 private:
  Result<bool> RenameOnly(const struct stat& as_read);
  Result<bool> ReplaceUnderItsName(const Place& file, DirTemp* tmp);
  Result<bool> ReplaceByBackup(const Place& file, const std::string& to,
                               DirTemp* tmp);

  const NoteChange& change_;
  const Place& place_;
  ChangeOutcome* out_;
  std::string target_;   // the name the note is to bear
  Fd src_;               // the file read, held open
  struct stat read_ {};  // its status as read
};

Result<bool> Attempt::Run() {
  const Dir& dir = place_.dir;
  auto entry = dir.Stat(place_.name);
  if (!entry) return Fail(entry.error());
  out_->path = place_.path;
  const bool link = S_ISLNK(entry->st_mode);
  std::optional<Place> target;
  if (link) {
    auto t = LinkTarget(change_.notes_dir, place_);
    if (!t) return Fail(t.error());
    target = std::move(*t);
  }
  const Place& file = link ? *target : place_;
  auto st = link ? file.dir.Stat(file.name) : entry;
  if (!st) return Fail(st.error());
  if (!S_ISREG(st->st_mode)) {
    return Fail("{} is not a regular file", change_.path);
  }
  read_ = *st;

  note::FileType type = note::FileType::kNone;
  std::optional<std::string> after;  // the new head
  size_t head_size = 0;
  note::FrontMatter named = change_.values;
  std::vector<std::string> aliases;
  if (SupportsFrontMatter(change_.path)) {
    auto fd = file.dir.OpenRegular(file.name);
    if (!fd) return Fail(fd.error());
    src_ = std::move(*fd);
    auto opened = FStat(src_.get(), file.path);
    if (!opened) return Fail(opened.error());
    // Another file took the name between the look and the open.
    if (opened->st_ino != read_.st_ino || opened->st_dev != read_.st_dev) {
      return false;
    }
    read_ = *opened;
    std::string head;
    if (auto r = internal::ReadHead(src_.get(), file.path, &head); !r) {
      return Fail(r.error());
    }
    head_size = head.size();
    const bool whole = static_cast<uint64_t>(read_.st_size) <= head.size();
    // The block as every reader of the note takes it (note/record.h), so
    // the name is built from the values they list; what it leaves out was
    // logged where the note was read.
    std::string left_out;
    note::Parsed parsed = note::ReadNote(change_.path, head, &left_out).block;
    type = EditType(change_.path, parsed.file_type);
    if (change_.keys != 0) {
      if (!whole) {
        auto block = note::FindBlock(head, type);
        if (block ? block->end >= head.size() : OpensBlock(head, type)) {
          return Fail(
              "block of {} runs past its first {} bytes; not "
              "editing it",
              change_.path, kHeadLimit);
        }
      }
      // A block that lacks the identifier gets it with any edit: the
      // identifier never changes, and it ties the file to its note.
      unsigned keys = change_.keys;
      if (parsed.fm.identifier.empty()) keys |= note::kBlockIdentifier;
      auto edited = note::EditBlock(head, type, change_.values, keys);
      if (!edited) return Wrapf(edited.error(), "failed to edit block");
      if (*edited) {
        parsed = note::ReadNote(change_.path, **edited, &left_out).block;
        after = std::move(**edited);
      }
    }
    named = NameValues(parsed, change_.values);
    aliases = std::move(parsed.aliases);
  }
  out_->values = named;
  out_->aliases = std::move(aliases);

  target_ = TargetName(change_.path, named, type);
  if (target_.empty() || target_ == "." || target_ == ".." ||
      target_.find('/') != std::string::npos ||
      target_.find('\0') != std::string::npos) {
    return Fail("refusing to rename {}: name {} leaves its directory",
                change_.path, Quote(target_));
  }
  const size_t name_max = NameMax(dir);
  if (target_.size() > name_max) {
    return Fail(Error::Sys(ENAMETOOLONG, "rename to " + target_));
  }
  const bool move = target_ != place_.name;
  if (move) {
    if (auto there = dir.Stat(target_); there) {
      return Fail(Error::Sys(
          EEXIST, "rename " + change_.path + " " + dir.PathOf(target_)));
    } else if (!there.error().Is(ENOENT)) {
      return Fail(there.error());
    }
  }

  if (!after) {
    if (!move) return true;
    return RenameOnly(link ? *entry : read_);
  }

  // The new text, written beside the file it replaces.
  auto tmp = DirTemp::Create(file.dir, kTempPrefix);
  if (!tmp) return Fail(tmp.error());
  if (auto r = FillFrom(*tmp, *after, src_.get(), off_t(head_size)); !r) {
    return Fail(r.error());
  }
  if (auto r = tmp->Finish(read_.st_mode & 07777); !r) return Fail(r.error());
  // Written while it was copied: start over on what it says now.
  auto copied = FStat(src_.get(), file.path);
  if (!copied) return Fail(copied.error());
  if (!Untouched(*copied, read_)) return false;

  const bool long_name = kBackupPrefix.size() + place_.name.size() > name_max;
  if (move && !link && !long_name) {
    return ReplaceByBackup(place_, target_, &*tmp);
  }

  auto replaced = ReplaceUnderItsName(file, &*tmp);
  if (!replaced || !*replaced) return replaced;
  out_->rewritten = true;
  if (!move) return true;
  auto now = dir.Stat(place_.name);
  if (!now) return Fail(now.error());
  auto renamed = RenameOnly(*now);
  if (!renamed) {
    return Wrapf(renamed.error(), "rewrote {} but could not rename it",
                 change_.path);
  }
  return renamed;
}

// Renames the note, as read, to target_ (see change.h).
Result<bool> Attempt::RenameOnly(const struct stat& as_read) {
  const Dir& dir = place_.dir;
  const std::string& name = place_.name;
  auto st = dir.Stat(name);
  if (!st)
    return st.error().Is(ENOENT) ? Result<bool>(false) : Fail(st.error());
  if (!Untouched(*st, as_read)) return false;
  if (auto r = dir.RenameNoReplace(name, target_); !r) {
    if (r.error().Is(ENOENT)) return false;
    return Fail(r.error());
  }
  auto moved = dir.Stat(target_);
  if (!moved) {
    // Not known to be the file read: back to where it was.
    if (auto back = dir.RenameNoReplace(target_, name); !back) {
      return Wrapf(moved.error(), "renamed {} to {}", change_.path, target_);
    }
    return Fail(moved.error());
  }
  if (!SameContent(*moved, as_read)) {
    // Another file took the name, or the file was written, just before
    // the rename: its new name may not be what it says.
    if (auto back = dir.RenameNoReplace(target_, name); !back) {
      KeepAside(dir, target_, name);
      return Fail(Error(std::string(kChangedOnDisk)));
    }
    return false;
  }
  dir.Sync();
  if (dir.Stat(name)) {
    // The old name came back (an editor saving by name): that save is the
    // newest; the file renamed holds what it replaced.
    if (auto r = DropOurs(dir, target_, *moved); !r) {
      KeepAside(dir, target_, name);
    }
    return false;
  }
  out_->path = path::Join(path::Dir(place_.path), target_);
  out_->renamed = true;
  return true;
}

// Puts tmp in the place of file under the same name (see change.h).
Result<bool> Attempt::ReplaceUnderItsName(const Place& file, DirTemp* tmp) {
  const Dir& dir = file.dir;
  auto mine = FStat(tmp->fd(), dir.PathOf(tmp->name()));
  if (!mine) return Fail(mine.error());
  auto st = dir.Stat(file.name);
  if (!st)
    return st.error().Is(ENOENT) ? Result<bool>(false) : Fail(st.error());
  if (!Untouched(*st, read_)) return false;

  if (auto x = dir.Exchange(tmp->name(), file.name); !x) {
    if (!x.error().Is(EINVAL)) return Fail(x.error());
    // No swapping here: by way of a backup, as a rename does, where the
    // name can take the prefix.
    if (kBackupPrefix.size() + file.name.size() <= NameMax(dir)) {
      auto r = ReplaceByBackup(file, file.name, tmp);
      if (r && *r) out_->path = place_.path;
      return r;
    }
    // Else a rename over it, then a look through the descriptor at what
    // it replaced.
    if (auto r = dir.RenameOver(tmp->name(), file.name); !r) {
      return Fail(r.error());
    }
    tmp->Keep();
    dir.Sync();
    replacements.fetch_add(1, std::memory_order_relaxed);
    auto old = FStat(src_.get(), file.path);
    if (old && SameContent(*old, read_)) return true;
    PutBack(dir, file.name, src_.get(), *mine);
    return false;
  }
  dir.Sync();
  // tmp's name now holds the old file.
  auto old = dir.Stat(tmp->name());
  if (!old || !SameContent(*old, read_)) {
    auto now = dir.Stat(file.name);
    if (now && SameContent(*now, *mine) &&
        dir.Exchange(tmp->name(), file.name)) {
      dir.Sync();
      return false;  // tmp, ours again, goes with it
    }
    // Both were written: what the name holds is the later save.
    KeepAside(dir, tmp->name(), file.name);
    tmp->Keep();
    return Fail(Error(std::string(kChangedOnDisk)));
  }
  replacements.fetch_add(1, std::memory_order_relaxed);
  if (auto r = dir.Unlink(tmp->name()); !r && !r.error().Is(ENOENT)) {
    // A temporary file: the next load removes it.
    log::Printf("failed to remove {}: {}", dir.PathOf(tmp->name()), r.error());
  }
  tmp->Keep();
  auto last = FStat(src_.get(), file.path);
  if (last && !SameContent(*last, read_)) {
    PutBack(dir, file.name, src_.get(), *mine);
    return false;
  }
  return true;
}

// Puts tmp in the place of file under the name to (its own name, or the
// note's new one), by way of the backup (see change.h).
Result<bool> Attempt::ReplaceByBackup(const Place& file, const std::string& to,
                                      DirTemp* tmp) {
  const Dir& dir = file.dir;
  const std::string& name = file.name;
  const bool same_name = to == name;
  const std::string backup = std::string(kBackupPrefix) + name;
  auto mine = FStat(tmp->fd(), dir.PathOf(tmp->name()));
  if (!mine) return Fail(mine.error());
  auto st = dir.Stat(name);
  if (!st) {
    return st.error().Is(ENOENT) ? Result<bool>(false) : Fail(st.error());
  }
  if (!Untouched(*st, read_)) return false;

  if (auto r = dir.RenameNoReplace(name, backup); !r) {
    if (r.error().Is(ENOENT)) return false;
    return Fail(r.error());
  }
  // Puts the backup back under the note's name, or aside when the name is
  // taken again.
  auto restore = [&]() {
    if (auto r = dir.RenameNoReplace(backup, name); !r) {
      if (r.error().Is(EEXIST)) {
        KeepAside(dir, backup, name);
      } else {
        log::Printf("failed to restore {} from {}: {}", dir.PathOf(name),
                    dir.PathOf(backup), r.error());
      }
    }
    dir.Sync();
  };
  auto bak = dir.Stat(backup);
  if (!bak || !SameContent(*bak, read_)) {
    restore();
    return false;
  }
  // Drops the backup once a save under the note's name has made it old.
  auto drop_backup = [&]() {
    if (auto b = dir.Stat(backup); b && SameContent(*b, *bak)) {
      if (auto r = dir.Unlink(backup); !r) KeepAside(dir, backup, name);
    } else if (b) {
      KeepAside(dir, backup, name);
    }
    dir.Sync();
  };
  if (auto r = dir.RenameNoReplace(tmp->name(), to); !r) {
    if (same_name && r.error().Is(EEXIST)) {
      // The name was made again (an editor saving by name): that save
      // is the newest.
      drop_backup();
      return false;
    }
    restore();
    return Fail(r.error());
  }
  tmp->Keep();
  dir.Sync();
  replacements.fetch_add(1, std::memory_order_relaxed);

  // Undoes the change: ours goes, what the other writer left stays.
  auto undo = [&](bool backup_back) -> Result<bool> {
    if (auto r = DropOurs(dir, to, *mine); !r) {
      log::Printf("failed to undo the change of {}: {}", dir.PathOf(name),
                  r.error());
      return Fail(Error(std::string(kChangedOnDisk)));
    }
    if (backup_back) {
      restore();
    } else {
      drop_backup();
    }
    return false;
  };
  if (!same_name && dir.Stat(name)) return undo(false);
  auto bak_now = dir.Stat(backup);
  if (!bak_now || !SameContent(*bak_now, *bak)) return undo(true);

  auto removed = dir.Unlink(backup);
  if (!removed && !removed.error().Is(ENOENT)) {
    removed = dir.Unlink(backup);
    if (!removed && !removed.error().Is(ENOENT)) {
      // The backup must not outlive the change: undo it all.
      if (auto r = DropOurs(dir, to, *mine); r) {
        restore();
        return Wrapf(removed.error(), "failed to change {}; left as it was",
                     change_.path);
      }
      return Wrapf(removed.error(), "changed {} but its backup remains",
                   change_.path);
    }
  }
  // The removal needs no flush: a load that finds the backup beside the
  // new file removes it.
  auto last = FStat(src_.get(), file.path);
  if (last && !SameContent(*last, read_)) {
    // Written through a descriptor opened before, as its backup went.
    if (same_name) {
      PutBack(dir, name, src_.get(), *mine);
    } else {
      PutBack(dir, name, src_.get(), std::nullopt);
      if (auto r = DropOurs(dir, to, *mine); !r) KeepAside(dir, to, name);
    }
    return false;
  }
  if (!same_name && dir.Stat(name)) {
    if (auto r = DropOurs(dir, to, *mine); !r) KeepAside(dir, to, name);
    return false;
  }
  out_->path = path::Join(path::Dir(place_.path), to);
  out_->rewritten = true;
  out_->renamed = !same_name;
  return true;
}

bool IsBackupOf(std::string_view name, std::string_view identifier) {
  return name.starts_with(kBackupPrefix) &&
         note::NameIdentifier(name.substr(kBackupPrefix.size())) == identifier;
}

}  // namespace

bool IsTempFileName(std::string_view name) {
  return name.starts_with(kTempPrefix);
}

bool IsChangedOnDisk(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->message() == kChangedOnDisk) return true;
  }
  return false;
}

bool IsNoteGone(const Error& err) { return err.Is(ENOENT); }

Result<std::string> CheckInsideNotesDir(const std::string& notes_dir,
                                        const std::string& p) {
  auto abs = path::Abs(p);
  if (!abs) return Fail(abs.error());
  // The longest part that exists must be reached from the notes directory
  // without a link (but for a last element that is a link to a file
  // inside); the rest is plain names.
  const auto outside = [&] {
    return Fail("{} is outside the notes directory", p);
  };
  bool last = true;
  for (std::string head = *abs; !IsNotesDirPath(notes_dir, head);
       head = path::Dir(head), last = false) {
    auto place = PlaceOf(notes_dir, head);
    if (!place) {
      if (!place.error().Is(ENOENT) || head == "/") return outside();
      continue;
    }
    auto st = place->dir.Stat(place->name);
    if (!st)
      return st.error().Is(ENOENT) ? Result<std::string>(*abs)
                                   : Fail(st.error());
    if (S_ISLNK(st->st_mode)) {
      if (!last || !LinkTarget(notes_dir, *place)) return outside();
    } else if (!last && !S_ISDIR(st->st_mode)) {
      return Fail(Error::Sys(ENOTDIR, "lstat " + head));
    }
    return *abs;
  }
  return *abs;
}

void TakeOutcome(ChangeOutcome done, note::Metadata* md) {
  md->title = std::move(done.values.title);
  md->tags = std::move(done.values.tags);
  md->signature = std::move(done.values.signature);
  md->aliases = std::move(done.aliases);
  md->path = std::move(done.path);
}

Result<ChangeOutcome> ApplyChange(const NoteChange& change) {
  auto place = PlaceOf(change.notes_dir, change.path);
  if (!place) return Fail(place.error());
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    ChangeOutcome out;
    auto done = Attempt(change, *place, &out).Run();
    if (!done) return Fail(done.error());
    if (*done) return out;
  }
  return Fail(Error(std::string(kChangedOnDisk)));
}

Result<> DeleteNoteFile(const std::string& notes_dir, const std::string& p) {
  auto place = PlaceOf(notes_dir, p);
  if (!place) {
    if (place.error().Is(ENOENT)) return {};
    return Fail(place.error());
  }
  const Dir& dir = place->dir;
  auto st = dir.Stat(place->name);
  if (!st) {
    if (st.error().Is(ENOENT)) return {};
    return Fail(st.error());
  }
  if (S_ISLNK(st->st_mode)) {
    if (auto t = LinkTarget(notes_dir, *place); !t) return Fail(t.error());
  } else if (!S_ISREG(st->st_mode)) {
    return Fail("{} is not a regular file", p);
  }
  // A backup a change left must not bring the note back: it goes first,
  // and when it cannot, the note stays.
  const std::string_view id = note::NameIdentifier(place->name);
  if (!id.empty()) {
    int copy = ::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0);
    DIR* d = copy < 0 ? nullptr : ::fdopendir(copy);
    if (d == nullptr) {
      int e = errno;
      if (copy >= 0) ::close(copy);
      return Fail(Error::Sys(e, "open " + dir.path()));
    }
    ::rewinddir(d);
    std::vector<std::string> backups;
    while (struct dirent* e = ::readdir(d)) {
      if (IsBackupOf(e->d_name, id)) backups.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string& b : backups) {
      if (auto r = dir.Unlink(b); !r && !r.error().Is(ENOENT)) {
        return Fail(r.error());
      }
    }
  }
  if (auto r = dir.Unlink(place->name); !r && !r.error().Is(ENOENT)) {
    return Fail(r.error());
  }
  dir.Sync();
  return {};
}

Result<> MakeNotesSubdir(const std::string& notes_dir, const std::string& d) {
  auto abs = path::Abs(d);
  if (!abs) return Fail(abs.error());
  if (IsNotesDirPath(notes_dir, *abs)) return {};
  auto made = PlaceOf(notes_dir, path::Join(*abs, "x"), true);
  if (!made) return Fail(made.error());
  return {};
}

uint64_t FileReplacements() {
  return replacements.load(std::memory_order_relaxed);
}

}  // namespace tavelo::store
