// Keeping Acme's windows on a note file when the file is renamed or
// rewritten behind them: a renamed window would otherwise write a second
// file under the old name on its next Put, a window whose file changed on
// disk warns "modified since last read" on its next Put, and a window with
// unsaved edits would put the old block back.
//
// A window is on the file when its name reaches the same file: the same
// path once the links of its directory are resolved (so a window opened
// through a link to the notes directory counts), or, while both names
// exist, the same device and inode.
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "acme/acme.h"
#include "acme/service.h"
#include "base/path.h"

namespace tavelo::acme {

namespace {

// The directory of p with its links resolved, or its clean spelling when
// it cannot be resolved.
std::string ResolvedDir(std::string_view p) {
  const std::string dir = path::Dir(path::Clean(p));
  char* real = ::realpath(dir.c_str(), nullptr);
  if (real == nullptr) return dir;
  std::string out(real);
  ::free(real);
  return out;
}

// The file a name reaches: its resolved directory and base name, and the
// file's identity while it exists.
struct FileKey {
  std::string dir, base;
  std::optional<std::pair<dev_t, ino_t>> id;
};

FileKey KeyOf(std::string_view name) {
  FileKey k{ResolvedDir(name), path::Base(path::Clean(name)), std::nullopt};
  struct ::stat st;
  const std::string p(name);
  if (::stat(p.c_str(), &st) == 0) k.id = std::pair{st.st_dev, st.st_ino};
  return k;
}

bool SameFile(const FileKey& a, const FileKey& b) {
  if (a.dir == b.dir && a.base == b.base) return true;
  return a.id && b.id && *a.id == *b.id;
}

// The windows on the file named name (and, when given, on the file named
// also, which holds the same note now).
Result<std::vector<WinInfo>> WindowsOn(std::string_view name,
                                       std::string_view also) {
  auto wins = Windows();
  if (!wins) return Fail(wins.error());
  const FileKey want = KeyOf(name);
  std::optional<FileKey> want_also;
  if (!also.empty()) want_also = KeyOf(also);
  std::vector<WinInfo> on;
  for (const WinInfo& info : *wins) {
    if (info.name.empty() || !info.name.starts_with('/')) continue;
    const FileKey k = KeyOf(info.name);
    if (SameFile(k, want) || (want_also && SameFile(k, *want_also))) {
      on.push_back(info);
    }
  }
  return on;
}

// The name a window named old_name takes for the file now at new_path:
// the new base name in the window's own spelling of the directory, when
// that is the same directory.
std::string NewName(std::string_view old_name, std::string_view new_path) {
  const std::string dir = path::Dir(path::Clean(old_name));
  if (ResolvedDir(old_name) == ResolvedDir(new_path)) {
    return path::Join(dir, path::Base(path::Clean(new_path)));
  }
  return std::string(new_path);
}

// The character offset of byte offset at in text.
int Runes(std::string_view text, size_t at) {
  int n = 0;
  for (size_t i = 0; i < at && i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Brings the block in the body of a window with unsaved changes in line
// with the file: the edit change.edit_dirty gives is written through addr
// and data, so the user's other unsaved text stays as it is and the
// window stays modified. (Acme then warns once, on the first Put after a
// rewrite, that the file changed since it was read; the next Put writes.
// Re-reading the file instead would put the unsaved text at risk.)
Result<bool> EditBody(Win& w, const FileChange& change) {
  if (!change.edit_dirty) return false;
  auto body = w.ReadAll("body");
  if (!body) return Fail(body.error());
  std::optional<BodyEdit> edit = change.edit_dirty(*body);
  if (!edit || edit->begin > edit->end || edit->end > body->size()) {
    return false;
  }
  const int q0 = Runes(*body, edit->begin), q1 = Runes(*body, edit->end);
  if (auto r = w.Addr(fmt::format("#{},#{}", q0, q1)); !r) {
    return Fail(r.error());
  }
  if (auto r = w.Write("data", edit->text); !r) return Fail(r.error());
  return true;
}

// Renames window info.id (when the file moved) and re-reads it when it is
// clean; a window with unsaved changes gets its block edited instead.
// Whether it is clean is read off its ctl, not the index read before, so
// an edit typed in between is never thrown away.
Result<Followed> Follow(const WinInfo& info, const FileChange& change) {
  Followed f{info.id, false, false};
  auto w = Win::Open(info.id);
  if (!w) return Fail(w.error());
  struct Closer {
    Win& w;
    ~Closer() { w.CloseFiles(); }
  } close{**w};
  if (change.old_path != change.new_path) {
    const std::string name = NewName(info.name, change.new_path);
    if (name != info.name) {
      if (auto r = (*w)->Rename(name); !r) {
        return Wrapf(std::move(r.error()), "window {}: name", info.id);
      }
    }
  }
  // A file already gone again (a later change moved it on, and will say
  // so) is not read: a window told to read a missing file would empty.
  struct ::stat st;
  if (::stat(change.new_path.c_str(), &st) != 0) return f;
  auto modified = (*w)->Modified();
  if (!modified) {
    return Wrapf(std::move(modified.error()), "window {}", info.id);
  }
  if (*modified) {
    auto edited = EditBody(**w, change);
    if (!edited) {
      return Wrapf(std::move(edited.error()), "window {}: block", info.id);
    }
    f.edited = *edited;
    return f;
  }
  if (auto r = (*w)->Reread(); !r) {
    return Wrapf(std::move(r.error()), "window {}: get", info.id);
  }
  f.reread = true;
  return f;
}

}  // namespace

Result<std::vector<Followed>> FollowChange(const FileChange& change) {
  if (change.new_path.empty()) return Fail("empty window name");
  // After a rename the old name reaches nothing; the windows named so are
  // found by their resolved path, and those on the new name by identity
  // too.
  auto wins = WindowsOn(change.old_path, change.old_path != change.new_path
                                             ? std::string_view(change.new_path)
                                             : std::string_view());
  if (!wins) return Wrapf(std::move(wins.error()), "failed to list windows");
  std::vector<Followed> done;
  std::optional<Error> first;
  for (const WinInfo& info : *wins) {
    auto f = Follow(info, change);
    if (f) {
      done.push_back(*f);
      continue;
    }
    // A window deleted since the index was read is no longer on the file.
    const std::string& msg = f.error().message();
    if (msg.find("does not exist") != std::string::npos ||
        msg.find("deleted window") != std::string::npos) {
      continue;
    }
    // One window's refusal does not keep the others on the old file.
    if (!first) first = std::move(f.error());
  }
  if (change.old_path != change.new_path) {
    RenameRemembered(change.old_path, change.new_path);
  }
  if (first) return Fail(std::move(*first));
  return done;
}

Result<std::vector<Followed>> FollowMove(std::string_view old_name,
                                         std::string_view new_name) {
  if (new_name.empty()) return Fail("empty window name");
  return FollowChange(
      FileChange{std::string(old_name), std::string(new_name), nullptr});
}

Result<std::vector<Followed>> RereadClean(std::string_view name) {
  return FollowChange(
      FileChange{std::string(name), std::string(name), nullptr});
}

}  // namespace tavelo::acme
