// Trn renames a note file after its front matter:
//
//   Trn --id=IDENTIFIER
//
// It takes the file that the running note service records for the note,
// or, with no service or no such file, the one file anywhere in the notes
// tree whose name carries IDENTIFIER; builds the name that the file-name
// scheme gives its front matter and renames the file within its own
// directory, as the service does after a change. It never replaces an
// existing file, never acts outside the notes directory, does nothing when
// the name is already right, and works with no service running: the notes
// directory is the service's when one answers, else the default one.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "base/path.h"
#include "note/metadata.h"
#include "service/client.h"
#include "store/change.h"
#include "store/loader.h"
#include "store/notes_dir.h"

namespace tavelo::trn {
namespace {

struct ServiceView {
  bool answered = false;
  std::string dir;       // the service's notes directory
  std::string recorded;  // the path it records for the note
};

ServiceView AskService(const std::string& id) {
  ServiceView view;
  auto r = service::With9P([&](p9::Fid& root) -> Result<> {
    auto dir = service::ReadFile(root, "dir");
    if (!dir) return Fail(dir.error());
    view.answered = true;
    view.dir = *dir;
    if (auto p = service::ReadFile(root, "n/" + id + "/path"); p) {
      view.recorded = *p;
    }
    return {};
  });
  (void)r;
  return view;
}

bool NamedBy(const std::string& name, const std::string& id) {
  return note::ParseFilename(name).identifier == id;
}

// The files anywhere below dir whose names carry id, sorted. Directories
// are walked into, links never.
void FilesBelow(const std::string& dir, const std::string& id,
                std::vector<std::string>* found) {
  file::WalkTree(dir, {}, [&](const file::WalkEntry& e) {
    if (NamedBy(std::string(e.name), id)) {
      found->push_back(path::Join(dir, e.rel));
    }
  });
  std::sort(found->begin(), found->end());
}

Result<std::string> Run(const std::string& id) {
  ServiceView service = AskService(id);
  std::string notes_dir = service.answered && !service.dir.empty()
                              ? service.dir
                              : store::DefaultTaveloDir();

  std::vector<std::string> candidates;
  struct stat st;
  if (!service.recorded.empty() &&
      ::lstat(service.recorded.c_str(), &st) == 0) {
    candidates.push_back(service.recorded);
  }
  if (candidates.empty()) FilesBelow(notes_dir, id, &candidates);
  if (candidates.empty()) {
    return Fail("no file for identifier {} in {}", id, notes_dir);
  }
  if (candidates.size() > 1) {
    std::string list;
    for (const auto& c : candidates) list += "\n\t" + c;
    return Fail("several files for identifier {}, renaming none:{}", id, list);
  }
  const std::string& file = candidates.front();

  // The values every reader of the note takes from its file: the block's,
  // the first heading's title where the block has none, the name's for
  // the rest. One read, so a bad block is logged once.
  note::Metadata named = note::ParseFilename(file);
  std::string block_identifier;
  if (store::SupportsFrontMatter(file)) {
    auto read = store::ReadNoteFile(file);
    if (!read) return Fail(read.error());
    named = std::move(read->record);
    block_identifier = std::move(read->block.fm.identifier);
  }
  store::NoteChange change;
  change.notes_dir = notes_dir;
  change.path = file;
  change.values =
      note::FrontMatter{named.title, named.tags, id, named.signature};
  if (!block_identifier.empty()) change.values.identifier = block_identifier;
  auto done = store::ApplyChange(change);
  if (!done) return Fail(done.error());
  if (service.answered && !service.recorded.empty() &&
      service.recorded != done->path) {
    // Keep the service's record in step with the file.
    auto w = service::With9P([&](p9::Fid& root) {
      return service::WriteFile(root, "n/" + id + "/path", done->path);
    });
    if (!w) {
      return Wrapf(w.error(),
                   "renamed {} to {}, but the service kept the old "
                   "path",
                   file, done->path);
    }
  }
  return done->path;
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
  // A file size limit fails a write with EFBIG, reported, instead of
  // ending the program halfway.
  ::signal(SIGXFSZ, SIG_IGN);
  auto r = tavelo::trn::Run(id);
  if (!r) {
    fprintf(stderr, "Trn: %s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
