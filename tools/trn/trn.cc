// Trn renames a note file after its front matter:
//
//   Trn --id=IDENTIFIER
//
// It finds the file whose name begins with IDENTIFIER (first in the
// directory of the path the running note service records for the note,
// then anywhere in the notes tree), builds the name that the file-name
// scheme gives its front matter and renames the file within its own
// directory. It never replaces an existing file, does nothing when the
// name is already right, and works with no service running: the notes
// directory is the service's when one answers, else the default one.
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/path.h"
#include "config/config.h"
#include "disk/loader.h"
#include "disk/naming.h"
#include "metadata/metadata.h"
#include "p9/client/client.h"

namespace tavelo::trn {
namespace {

struct ServiceView {
  bool answered = false;
  std::string dir;       // the service's notes directory
  std::string recorded;  // the path it records for the note
};

ServiceView AskService(const std::string& id) {
  ServiceView view;
  auto r = client::With9P([&](p9::Fid& root) -> Result<> {
    auto dir = client::ReadFile(root, "dir");
    if (!dir) return Fail(dir.error());
    view.answered = true;
    view.dir = *dir;
    if (auto p = client::ReadFile(root, "n/" + id + "/path"); p) {
      view.recorded = *p;
    }
    return {};
  });
  (void)r;
  return view;
}

bool NamedBy(const std::string& name, const std::string& id) {
  return metadata::ParseFilename(name).Identifier == id;
}

// The files directly in dir whose names carry id.
std::vector<std::string> FilesIn(const std::string& dir,
                                 const std::string& id) {
  std::vector<std::string> found;
  DIR* dp = ::opendir(dir.c_str());
  if (dp == nullptr) return found;
  while (struct dirent* de = ::readdir(dp)) {
    std::string name = de->d_name;
    if (!NamedBy(name, id)) continue;
    std::string p = path::Join(dir, name);
    struct stat st;
    if (::lstat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      found.push_back(p);
    }
  }
  ::closedir(dp);
  std::sort(found.begin(), found.end());
  return found;
}

// The files anywhere below dir whose names carry id.
void FilesBelow(const std::string& dir, const std::string& id,
                std::vector<std::string>* found) {
  DIR* dp = ::opendir(dir.c_str());
  if (dp == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* de = ::readdir(dp)) {
    std::string name = de->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dp);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string p = path::Join(dir, name);
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      FilesBelow(p, id, found);
    } else if (NamedBy(name, id)) {
      found->push_back(p);
    }
  }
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
    return Fail(Error::Sys(errno, "remove " + from));
  }
  return {};
}

Result<std::string> Run(const std::string& id) {
  ServiceView service = AskService(id);
  std::string notesDir = service.answered && !service.dir.empty()
                             ? service.dir
                             : config::DefaultTaveloDir();

  std::vector<std::string> candidates;
  if (!service.recorded.empty()) {
    candidates = FilesIn(path::Dir(service.recorded), id);
  }
  if (candidates.empty()) FilesBelow(notesDir, id, &candidates);
  if (candidates.empty()) {
    return Fail("no file for identifier {} in {}", id, notesDir);
  }
  if (candidates.size() > 1) {
    std::string list;
    for (const auto& c : candidates) list += "\n\t" + c;
    return Fail("several files for identifier {}, renaming none:{}", id, list);
  }
  const std::string& file = candidates.front();

  std::string target;
  if (disk::SupportsFrontMatter(file)) {
    auto parsed = disk::ExtractFrontMatter(file);
    if (!parsed) return Fail(parsed.error());
    metadata::FrontMatter fm = parsed->fm;
    if (fm.Identifier.empty()) fm.Identifier = id;
    target = disk::TargetName(
        file, fm, disk::EffectiveFileType(file, parsed->fileType));
  } else if (!service.recorded.empty() &&
             path::Dir(service.recorded) == path::Dir(file) &&
             NamedBy(path::Base(service.recorded), id)) {
    // Without front matter the service's record is the only statement of
    // the metadata: take the name the update handler recorded.
    target = path::Base(service.recorded);
  } else {
    return path::Join(path::Dir(file), path::Base(file));
  }

  // Tags go into names unchanged, so a tag could carry a separator; the
  // file only ever moves within its own directory.
  if (target.find('/') != std::string::npos || target == "." ||
      target == "..") {
    return Fail("refusing to rename {}: name {} leaves its directory", file,
                Quote(target));
  }
  std::string newPath = path::Join(path::Dir(file), target);
  if (newPath == path::Join(path::Dir(file), path::Base(file))) {
    return newPath;
  }
  if (auto r = RenameNoReplace(file, newPath); !r) return Fail(r.error());
  if (service.answered && service.recorded != newPath) {
    // Keep the service's record in step with the file.
    auto w = client::With9P([&](p9::Fid& root) {
      return client::WriteFile(root, "n/" + id + "/path", newPath);
    });
    (void)w;
  }
  return newPath;
}

}  // namespace
}  // namespace tavelo::trn

int main(int argc, char** argv) {
  const char usage[] = "usage: Trn --id=IDENTIFIER\n";
  if (argc != 2 || std::strncmp(argv[1], "--id=", 5) != 0 ||
      argv[1][5] == '\0') {
    fputs(usage, stderr);
    return 2;
  }
  std::string id = argv[1] + 5;
  auto r = tavelo::trn::Run(id);
  if (!r) {
    fprintf(stderr, "Trn: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
