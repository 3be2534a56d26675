#include "store/change.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "note/block.h"
#include "note/edit.h"
#include "note/frontmatter.h"
#include "store/loader.h"
#include "store/naming.h"

namespace tavelo::store {
namespace {

std::atomic<uint64_t> replacements{0};

using file::Fd;

Result<std::string> RealPath(const std::string& p) {
  char* real = ::realpath(p.c_str(), nullptr);
  if (real == nullptr) return Fail(Error::Sys(errno, "realpath " + p));
  std::string out(real);
  std::free(real);
  return out;
}

// Renames from to to, failing when to exists.
Result<> RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE) == 0) {
    return {};
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return Fail(Error::Sys(errno, "rename " + from + " " + to));
  }
  // A file system without RENAME_NOREPLACE: a hard link fails on an
  // existing name just the same.
  if (::link(from.c_str(), to.c_str()) != 0) {
    return Fail(Error::Sys(errno, "rename " + from + " " + to));
  }
  if (::unlink(from.c_str()) != 0) {
    int e = errno;
    ::unlink(to.c_str());
    return Fail(Error::Sys(e, "rename " + from + " " + to));
  }
  return {};
}

// Writes head into tmp and then everything of src from offset from on, in
// chunks.
Result<> FillFrom(const file::TempFile& tmp, std::string_view head, int src,
                  off_t from) {
  if (auto r = file::WriteAll(tmp.fd(), head, tmp.path()); !r) return r;
  std::string chunk(256 * 1024, '\0');
  for (;;) {
    ssize_t n = ::pread(src, chunk.data(), chunk.size(), from);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Sys(errno, "read"));
    }
    if (n == 0) break;
    from += n;
    std::string_view piece(chunk.data(), static_cast<size_t>(n));
    if (auto r = file::WriteAll(tmp.fd(), piece, tmp.path()); !r) return r;
  }
  return {};
}

// Whether the first line of a head cut off at the read limit opens a block
// of type, which then runs past the limit.
bool OpensBlock(std::string_view head, note::FileType type) {
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  std::string_view line = head.substr(0, head.find('\n'));
  if (type == note::FileType::kOrg) return line.starts_with("#+");
  if (type == note::FileType::kTxt) {
    return line.find(':') != std::string_view::npos;
  }
  return line.starts_with("---") || line.starts_with("+++");
}

// The checked note file of a change: path as given, and the file it ends
// at once links are resolved.
struct NoteFile {
  std::string path;
  std::string real;
};

Result<NoteFile> CheckNoteFile(const std::string& notes_dir,
                               const std::string& p) {
  auto root = RealPath(notes_dir);
  if (!root) return Wrapf(root.error(), "notes directory");
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    return Fail(Error::Sys(errno, "lstat " + p));
  }
  // The directory entry itself must be inside, and so must the file it
  // ends at when it is a link.
  auto dir = RealPath(path::Dir(p));
  if (!dir) return Fail(dir.error());
  if (!path::IsWithin(*root, *dir)) {
    return Fail("{} is outside the notes directory", p);
  }
  NoteFile file{p, path::Join(*dir, path::Base(p))};
  if (S_ISLNK(st.st_mode)) {
    auto real = RealPath(p);
    if (!real) return Fail(real.error());
    if (!path::IsWithin(*root, *real)) {
      return Fail("{} is a link to a file outside the notes directory", p);
    }
    file.real = *real;
    if (::stat(file.real.c_str(), &st) != 0) {
      return Fail(Error::Sys(errno, "stat " + file.real));
    }
  }
  if (!S_ISREG(st.st_mode)) return Fail("{} is not a regular file", p);
  return file;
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

// The longest base name the directory dir takes.
size_t NameMax(const std::string& dir) {
  long n = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return n > 0 ? static_cast<size_t>(n) : NAME_MAX;
}

}  // namespace

bool IsTempFileName(std::string_view name) {
  return name.starts_with(kTempPrefix);
}

Result<std::string> CheckInsideNotesDir(const std::string& notes_dir,
                                        const std::string& p) {
  auto root = RealPath(notes_dir);
  if (!root) return Wrapf(root.error(), "notes directory");
  auto abs = path::Abs(p);
  if (!abs) return Fail(abs.error());
  // Resolve the longest part that exists; the rest is plain names.
  std::string head = *abs, tail;
  for (;;) {
    auto real = RealPath(head);
    if (real) {
      std::string resolved = tail.empty() ? *real : path::Join(*real, tail);
      if (!path::IsWithin(*root, resolved)) {
        return Fail("{} is outside the notes directory", p);
      }
      return *abs;
    }
    if (!real.error().Is(ENOENT) || head == "/") return Fail(real.error());
    tail = tail.empty() ? path::Base(head) : path::Join(path::Base(head), tail);
    head = path::Dir(head);
  }
}

Result<ChangeOutcome> ApplyChange(const NoteChange& change) {
  auto file = CheckNoteFile(change.notes_dir, change.path);
  if (!file) return Fail(file.error());
  ChangeOutcome out;
  out.path = change.path;

  note::FileType type = note::FileType::kNone;
  std::optional<std::string> after;  // the new head
  Fd src;
  size_t head_size = 0;
  mode_t mode = 0644;
  note::FrontMatter named = change.values;
  if (SupportsFrontMatter(change.path)) {
    auto fd =
        internal::OpenRegular(AT_FDCWD, file->real.c_str(), file->real, true);
    if (!fd) return Fail(fd.error());
    src.Adopt(*fd);
    struct stat st;
    if (::fstat(src.get(), &st) != 0) {
      return Fail(Error::Sys(errno, "stat " + file->real));
    }
    mode = st.st_mode & 07777;
    std::string head;
    if (auto r = internal::ReadHead(src.get(), file->real, &head); !r) {
      return Fail(r.error());
    }
    head_size = head.size();
    const bool whole = static_cast<uint64_t>(st.st_size) <= head.size();
    auto parsed = note::UnmarshalBlock(head, GetLastExtension(change.path));
    if (!parsed) return Fail(parsed.error());
    type = EditType(change.path, parsed->file_type);
    if (change.keys != 0) {
      if (!whole) {
        auto block = note::FindBlock(head, type);
        if (block ? block->end >= head.size() : OpensBlock(head, type)) {
          return Fail(
              "block of {} runs past its first {} bytes; not "
              "editing it",
              change.path, kHeadLimit);
        }
      }
      // A block that lacks the identifier gets it with any edit: the
      // identifier never changes, and it ties the file to its note.
      unsigned keys = change.keys;
      if (parsed->fm.identifier.empty()) keys |= note::kBlockIdentifier;
      auto edited = note::EditBlock(head, type, change.values, keys);
      if (!edited) return Wrapf(edited.error(), "failed to edit block");
      if (*edited) {
        auto reparsed =
            note::UnmarshalBlock(**edited, GetLastExtension(change.path));
        if (!reparsed) return Fail(reparsed.error());
        parsed = std::move(reparsed);
        after = std::move(**edited);
      }
    }
    named = NameValues(*parsed, change.values);
  }
  out.values = named;

  const std::string dir = path::Dir(change.path);
  const std::string target = TargetName(change.path, named, type);
  if (target.empty() || target == "." || target == ".." ||
      target.find('/') != std::string::npos ||
      target.find('\0') != std::string::npos) {
    return Fail("refusing to rename {}: name {} leaves its directory",
                change.path, Quote(target));
  }
  if (target.size() > NameMax(dir)) {
    return Fail(Error::Sys(ENAMETOOLONG, "rename to " + target));
  }
  const std::string renamed = path::Join(dir, target);
  const bool move = renamed != path::Join(dir, path::Base(change.path));
  struct stat st;
  if (move && ::lstat(renamed.c_str(), &st) == 0) {
    return Fail(Error::Sys(EEXIST, "rename " + change.path + " " + renamed));
  }
  const bool link = file->real != file->path &&
                    ::lstat(change.path.c_str(), &st) == 0 &&
                    S_ISLNK(st.st_mode);

  if (!after) {
    if (move) {
      if (auto r = RenameNoReplace(change.path, renamed); !r) {
        return Fail(r.error());
      }
      file::SyncDir(dir);
      out.path = renamed;
      out.renamed = true;
    }
    return out;
  }

  // The new text, written beside the file it replaces.
  const std::string real_dir = path::Dir(file->real);
  auto fill = [&](const file::TempFile& tmp) {
    return FillFrom(tmp, *after, src.get(), static_cast<off_t>(head_size));
  };

  // A name too long to take the backup prefix is rewritten in place and
  // then renamed, as a link is.
  const bool long_name =
      kBackupPrefix.size() + path::Base(change.path).size() > NameMax(dir);
  if (!move || link || long_name) {
    if (auto r = file::ReplaceAtomically(file->real, fill, kTempPrefix, mode);
        !r) {
      return Fail(r.error());
    }
    src.Reset();
    replacements.fetch_add(1, std::memory_order_relaxed);
    out.rewritten = true;
    if (move) {
      if (auto r = RenameNoReplace(change.path, renamed); !r) {
        return Wrapf(r.error(), "rewrote {} but could not rename it",
                     change.path);
      }
      file::SyncDir(dir);
      out.path = renamed;
      out.renamed = true;
    }
    return out;
  }

  auto tmp = file::TempFile::Create(real_dir, kTempPrefix);
  if (!tmp) return Fail(tmp.error());
  if (auto r = fill(*tmp); !r) return Fail(r.error());
  if (auto r = tmp->Finish(mode); !r) return Fail(r.error());
  src.Reset();

  // Rewrite and rename: old file to its backup, new file to its name,
  // backup away (see change.h).
  const std::string backup =
      path::Join(dir, std::string(kBackupPrefix) + path::Base(change.path));
  if (auto r = RenameNoReplace(change.path, backup); !r) return Fail(r.error());
  if (auto r = RenameNoReplace(tmp->path(), renamed); !r) {
    if (::rename(backup.c_str(), change.path.c_str()) != 0) {
      log::Printf("failed to restore {} from {}: {}", change.path, backup,
                  Error::Sys(errno));
    }
    return Fail(r.error());
  }
  tmp->Keep();
  replacements.fetch_add(1, std::memory_order_relaxed);
  file::SyncDir(dir);
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT) {
    // The next load removes it, since the new file is there.
    log::Printf("failed to remove {}: {}", backup, Error::Sys(errno));
  }
  out.path = renamed;
  out.rewritten = true;
  out.renamed = true;
  return out;
}

Result<> DeleteNoteFile(const std::string& notes_dir, const std::string& p) {
  auto file = CheckNoteFile(notes_dir, p);
  if (!file) {
    if (file.error().Is(ENOENT)) {
      struct stat st;
      if (::lstat(p.c_str(), &st) != 0 && errno == ENOENT) return {};
    }
    return Fail(file.error());
  }
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
    return Fail(Error::Sys(errno, "remove " + p));
  }
  return {};
}

Result<> ReplaceFile(const std::string& p, std::string_view content) {
  std::string target = p;
  struct stat st;
  if (::lstat(p.c_str(), &st) != 0) {
    return Fail(Error::Sys(errno, "lstat " + p));
  }
  if (S_ISLNK(st.st_mode)) {
    auto real = RealPath(p);
    if (!real) return Fail(real.error());
    target = *real;
  }
  // In the note's own directory, so the rename stays on one file system.
  if (auto r = file::ReplaceAtomically(target, content, kTempPrefix); !r) {
    return r;
  }
  replacements.fetch_add(1, std::memory_order_relaxed);
  return {};
}

uint64_t FileReplacements() {
  return replacements.load(std::memory_order_relaxed);
}

}  // namespace tavelo::store
