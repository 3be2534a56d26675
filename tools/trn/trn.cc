// Trn renames a note file after its front matter:
//
//   Trn --id=IDENTIFIER
//
// The file is the one that the running note service records for the note,
// or, with no service or no such file, the one file anywhere in the notes
// tree whose name carries IDENTIFIER. The name is the one that the
// file-name scheme gives its front matter, within the file's own
// directory.
//
// When a service answers and knows the note, Trn asks it for the rename
// (it writes "r" to the note's ctl, after telling it the file's path when
// the recorded one is gone), so that its records and the Acme listing
// follow. Otherwise it renames the file itself: the notes directory is the
// service's when one answers, else the default one. Either way no existing
// file is replaced, nothing outside the notes directory is touched, and a
// name that is already right is left alone.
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
  bool knows = false;    // it has a record of the note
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
      view.knows = true;
      view.recorded = *p;
    }
    return {};
  });
  (void)r;  // no answer: Trn renames on its own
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

// The service renames the note, first taking file as its path when that
// is not the path it records; the path it then records.
Result<std::string> RenameThroughService(const std::string& id,
                                         const ServiceView& service,
                                         const std::string& file) {
  std::string renamed;
  auto r = service::With9P([&](p9::Fid& root) -> Result<> {
    const std::string note = "n/" + id + "/";
    if (file != service.recorded) {
      if (auto w = service::WriteFile(root, note + "path", file); !w) {
        return Wrapf(std::move(w.error()), "cannot record {} as the file of {}",
                     file, id);
      }
    }
    if (auto w = service::WriteFile(root, note + "ctl", "r"); !w) {
      return Fail(std::move(w.error()));
    }
    auto path = service::ReadFile(root, note + "path");
    if (!path) return Fail(std::move(path.error()));
    renamed = std::move(*path);
    return {};
  });
  if (!r) return Fail(std::move(r.error()));
  return renamed;
}

// Renames file itself, after the identifier its block states when it
// states one.
Result<std::string> RenameFile(const std::string& id,
                               const std::string& notes_dir,
                               const std::string& file) {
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
  return done->path;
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
  if (service.knows) return RenameThroughService(id, service, file);
  return RenameFile(id, notes_dir, file);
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
