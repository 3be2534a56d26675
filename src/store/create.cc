#include "store/create.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/dir.h"
#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "store/change.h"
#include "store/place.h"

namespace tavelo::store {
namespace {

constexpr std::string_view kOutside =
    "path traversal attempt: directory outside base";

// The names of sub, without empty ones and ".".
std::vector<std::string_view> Names(std::string_view sub) {
  std::vector<std::string_view> names;
  for (std::string_view n : strings::Split(sub, '/')) {
    if (!n.empty() && n != ".") names.push_back(n);
  }
  return names;
}

}  // namespace

bool IsPlainSubdirectory(std::string_view sub) {
  for (std::string_view n : Names(sub)) {
    if (n == "..") return false;
  }
  return true;
}

Result<std::string> CreateNoteFile(const std::string& notes_dir,
                                   std::string_view sub, std::string_view name,
                                   std::string_view content) {
  if (!IsPlainSubdirectory(sub)) return Fail(kOutside);
  if (name.empty() || name.find('/') != std::string_view::npos || name == "." ||
      name == "..") {
    return Fail("{} is not a file name", Quote(name));
  }
  // The notes directory itself may be a link (followed once, here).
  file::Fd dir(::open(notes_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) {
    return Fail(Error::Sys(errno, "open notes directory " + notes_dir));
  }
  std::string where = notes_dir;
  for (std::string_view n : Names(sub)) {
    const std::string part(n);
    where = path::Join(where, part);
    if (::mkdirat(dir.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(Error::Sys(errno, "mkdir " + where));
    }
    int next = ::openat(dir.get(), part.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      // A link, or something else than a directory, where the name goes.
      if (errno == ELOOP || errno == ENOTDIR) return Fail(kOutside);
      return Fail(Error::Sys(errno, "open " + where));
    }
    dir.Adopt(next);
  }
  const std::string file(name);
  const std::string p = path::Join(where, file);
  file::Fd out(::openat(dir.get(), file.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        0644));
  if (!out.valid()) return Fail(Error::Sys(errno, "create " + p));
  Result<> written = file::WriteAll(out.get(), content, p);
  if (written && ::fsync(out.get()) != 0) {
    written = Fail(Error::Sys(errno, "fsync " + p));
  }
  if (written && ::close(out.Release()) != 0) {
    written = Fail(Error::Sys(errno, "close " + p));
  }
  if (!written) {
    ::unlinkat(dir.get(), file.c_str(), 0);
    return Fail(written.error());
  }
  // The new name is on disk too.
  if (::fsync(dir.get()) != 0) {
    int e = errno;
    ::unlinkat(dir.get(), file.c_str(), 0);
    return Fail(Error::Sys(e, "fsync " + where));
  }
  return p;
}

Result<bool> RemoveIfUnchanged(const std::string& notes_dir,
                               const std::string& p, const struct stat& stamp) {
  auto place = PlaceOf(notes_dir, p);
  if (!place) {
    if (place.error().Is(ENOENT)) return true;
    return Fail(place.error());
  }
  const file::Dir& dir = place->dir;
  auto st = dir.Stat(place->name);
  if (!st) {
    if (st.error().Is(ENOENT)) return true;
    return Fail(st.error());
  }
  if (!S_ISREG(st->st_mode) || !file::SameContent(*st, stamp)) return false;
  // Aside first, so that a write by name from now on makes a new file
  // instead of landing in the one removed.
  const std::string aside =
      std::string(kTempPrefix) + "superseded-" + place->name;
  if (auto r = dir.RenameNoReplace(place->name, aside); !r) {
    if (r.error().Is(ENOENT)) return true;
    return Fail(r.error());
  }
  auto moved = dir.Stat(aside);
  if (moved && S_ISREG(moved->st_mode) && file::SameContent(*moved, stamp)) {
    if (auto r = dir.Unlink(aside); !r && !r.error().Is(ENOENT)) {
      return Fail(r.error());
    }
    return true;
  }
  // Written between the look and the move: it goes back, or, when its name
  // was taken meanwhile, stays beside it for the user.
  if (auto r = dir.RenameNoReplace(aside, place->name); !r) {
    const std::string kept = std::string(kConflictPrefix) + place->name;
    if (auto k = dir.RenameNoReplace(aside, kept); !k) {
      return Fail(k.error());
    }
    log::Printf("{} changed while it was being removed; kept as {}", p,
                path::Join(path::Dir(p), kept));
  }
  return false;
}

}  // namespace tavelo::store
