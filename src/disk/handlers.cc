/*
 * Brings a note's file into line with its fields in the service. An update reads the fields, works
 * out the file name they call for, records that path in the service and rewrites the front matter
 * while the file still has its old name; the renaming itself is left to Trn. A deletion looks the
 * file up by identifier. Directory checks come before the step they guard, and a check that fails
 * to run refuses the step just as a negative answer does.
 */
#include "disk/handlers.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "disk/loader.h"
#include "disk/naming.h"
#include "p9/client/client.h"

namespace tavelo::disk {
namespace {

constexpr char kTraversal[] = "path traversal attempt: path outside base";

std::string NoteFile(const std::string& identifier, const char* field) {
  return "n/" + identifier + "/" + field;
}

// Whether the file that path names, after every symbolic link, lies in the
// notes directory (itself resolved the same way): a rewrite replaces the
// file a link ends at.
Result<bool> TargetInsideNotesDir(const std::string& taveloDir,
                                  const std::string& p) {
  std::error_code ec;
  // canonical needs an existing file, so a dangling link ends here as an error, not as false.
  std::filesystem::path target = std::filesystem::canonical(p, ec);
  if (ec) return Fail(Error::Sys(ec.value(), "resolve " + p));
  std::filesystem::path base = std::filesystem::canonical(taveloDir, ec);
  if (ec) return Fail(Error::Sys(ec.value(), "resolve " + taveloDir));
  return path::IsWithin(base.string(), target.string());
}

}  // namespace

Result<bool> InsideNotesDir(const std::string& taveloDir,
                            const std::string& p) {
  auto absPath = path::Abs(p);
  if (!absPath) return Fail(absPath.error());
  auto absBase = path::Abs(taveloDir);
  if (!absBase) return Fail(absBase.error());
  return path::IsWithin(*absBase, *absPath);
}

Result<> HandleUpdateEvent(p9::Fid& f, const std::string& identifier,
                           const std::string& taveloDir) {
  auto fields = client::ReadFields(f, identifier,
                                   {"title", "keywords", "signature", "path"});
  if (!fields) return Fail(fields.error());
  const std::string& title = (*fields)["title"];
  const std::string& signature = (*fields)["signature"];
  const std::string& oldPath = (*fields)["path"];
  std::vector<std::string> tags = metadata::SplitKeywords((*fields)["keywords"]);

  struct stat st;
  // With no file on disk there is nothing to rename or rewrite, and that counts as success.
  if (oldPath.empty() || ::stat(oldPath.c_str(), &st) != 0) return {};

  std::string targetDir = path::Dir(oldPath);
  // A recorded path without a directory part gives "."; the notes directory stands in for it in
  // the new path.
  if (targetDir == ".") targetDir = taveloDir;

  const bool supports = SupportsFrontMatter(oldPath);
  metadata::FrontMatter fm;
  metadata::FileType fileType;
  if (supports) {
    auto parsed = ExtractFrontMatter(oldPath);
    if (!parsed) {
      // Returning here, before the new path is recorded, leaves both the service and the file as
      // they were.
      log::Printf("failed to extract frontmatter for {}: {}", identifier,
                  parsed.error());
      return {};
    }
    fm = parsed->fm;
    fileType = EffectiveFileType(oldPath, parsed->fileType);
    // The service's title, tags and signature replace the block's, whereas an identifier already
    // in the block is kept.
    fm.Title = title;
    fm.Tags = tags;
    fm.Signature = signature;
    // A block without an identifier gets the service's, so the name and
    // the rewritten block both carry it.
    if (fm.Identifier.empty()) fm.Identifier = identifier;
  } else {
    // This file type holds no block, so the name is built from the service's fields alone.
    fm = metadata::FrontMatter{title, tags, identifier, signature};
  }

  std::string newPath =
      path::Join(targetDir, TargetName(oldPath, fm, fileType));
  if (newPath != oldPath) {
    auto absNew = path::Abs(newPath);
    if (!absNew) return Wrapf(absNew.error(), "failed to resolve new path");
    auto absBase = path::Abs(taveloDir);
    if (!absBase) {
      return Wrapf(absBase.error(), "failed to resolve base directory");
    }
    auto inside = InsideNotesDir(*absBase, *absNew);
    if (!inside || !*inside) return Fail(Error(kTraversal));
    // From here the service names a path that the file does not have yet, so the rewrite below
    // must go on using oldPath.
    if (auto w = client::WriteFile(f, NoteFile(identifier, "path"), newPath);
        !w) {
      return Wrapf(w.error(), "failed to update path in 9p");
    }
  }

  if (supports) {
    auto inside = InsideNotesDir(taveloDir, oldPath);
    if (!inside || !*inside) return Fail(Error(kTraversal));
    // The rewrite follows symbolic links, so the file at the end of the link has to lie inside as
    // well, not just the link.
    auto target = TargetInsideNotesDir(taveloDir, oldPath);
    if (!target || !*target) return Fail(Error(kTraversal));
    // A failed rewrite is logged but not returned: the update still succeeds and the recorded path
    // stands.
    if (auto u = UpdateFrontMatter(oldPath, fm, fileType); !u) {
      log::Printf("failed to update front matter for {}: {}", identifier,
                  u.error());
    }
  }
  return {};
}

Result<> HandleRenameEvent(p9::Fid&, const std::string& identifier,
                           const std::string&) {
  process::Options options;
  // Trn reads end of file here and cannot wait for an answer.
  options.in = process::kNull;
  options.out = process::kNull;
  options.err = process::kInherit;
  if (auto r = process::Run({"Trn", "--id=" + identifier}, options); !r) {
    return Wrapf(r.error(), "rename failed");
  }
  return {};
}

Result<> HandleDeleteEvent(p9::Fid& f, const std::string& identifier,
                           const std::string& taveloDir) {
  // Used when the recorded path cannot be read, is empty or has no directory part; otherwise the
  // note's own directory is searched, which may be a subdirectory.
  std::string searchDir = taveloDir;
  if (auto recorded = client::ReadFile(f, NoteFile(identifier, "path"));
      recorded && !recorded->empty()) {
    std::string dir = path::Dir(*recorded);
    if (dir != ".") searchDir = dir;
  }
  auto inside = InsideNotesDir(taveloDir, searchDir);
  if (!inside || !*inside) return Fail(Error(kTraversal));

  // The recorded path can be one that the file has yet to be given, so the match goes by the start
  // of the name: both "ID--title.md" and "ID==sig--title.md" are found for ID.
  auto matches = path::Glob(searchDir, identifier + "*");
  if (!matches) return Wrapf(matches.error(), "failed to find file");
  if (matches->empty()) return {};
  if (matches->size() > 1) {
    log::Printf("warning: multiple files match identifier {}, deleting first: {}",
                identifier, matches->front());
  }
  // For a symbolic link this removes the link itself and leaves the file it points to.
  if (::unlink(matches->front().c_str()) != 0) {
    return Wrapf(Error::Sys(errno, "remove " + matches->front()),
                 "failed to delete file");
  }
  return {};
}

}  // namespace tavelo::disk
