#include "app/new_note.h"

#include <sys/stat.h>

#include <cerrno>

#include "acme/acme.h"
#include "app/callbacks.h"
#include "base/path.h"
#include "base/unicode.h"
#include "note/frontmatter.h"
#include "note/metadata.h"
#include "service/fs.h"
#include "store/change.h"
#include "store/naming.h"

namespace tavelo::app {
namespace {

// mkdir -p with mode 0755 (less the umask).
Result<> MakeDirs(const std::string& dir) {
  std::string sofar;
  size_t i = 0;
  while (i <= dir.size()) {
    size_t slash = dir.find('/', i);
    if (slash == std::string::npos) slash = dir.size();
    sofar = dir.substr(0, slash);
    i = slash + 1;
    if (sofar.empty()) continue;
    if (::mkdir(sofar.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(Error::Sys(errno, "mkdir " + sofar));
    }
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0)
    return Fail(Error::Sys(errno, "stat " + dir));
  if (!S_ISDIR(st.st_mode)) return Fail(Error::Sys(ENOTDIR, "mkdir " + dir));
  return {};
}

}  // namespace

Result<> HandleNewEvent(const std::string& identifier) {
  auto note = service::FindNote(identifier);
  if (!note) return Wrapf(std::move(note.error()), "failed to get metadata");
  // As the note's files read: trimmed, the tags split again from the
  // keywords text.
  std::string title(unicode::TrimSpace((*note)->title));
  const std::string signature(unicode::TrimSpace((*note)->signature));
  std::vector<std::string> tags =
      note::SplitKeywords(unicode::TrimSpace(note::JoinTags((*note)->tags)));

  const std::string base = GetTaveloDir();
  std::string target_dir = base;
  if (size_t at = title.find("/:"); at != std::string::npos) {
    std::string sub = title.substr(0, at + 1);
    title = title.substr(at + 2);
    target_dir = path::Join(base, sub);
    // Checked with its symbolic links resolved before any directory is
    // made: "linkdir/:x" with linkdir a link to elsewhere is refused.
    if (auto inside = store::CheckInsideNotesDir(base, target_dir); !inside) {
      return Fail("path traversal attempt: directory outside base");
    }
    if (auto m = MakeDirs(target_dir); !m) {
      return Wrapf(m.error(), "failed to create directory {}", target_dir);
    }
    if (auto w =
            service::WriteField(identifier, service::NoteField::kTitle, title);
        !w) {
      return Wrapf(w.error(), "failed to update title in metadata");
    }
  }

  // The file and its block carry the record's own identifier, so that a
  // save finds the note it belongs to.
  note::FrontMatter fm{title, tags, identifier, signature};
  std::string file_path =
      path::Join(target_dir, note::BuildFilename(fm, ".md"));
  std::string content = note::MarshalBlock(fm, note::FileType::kMdYaml);

  if (auto w =
          service::WriteField(identifier, service::NoteField::kPath, file_path);
      !w) {
    return Wrapf(w.error(), "failed to update path in metadata");
  }
  struct stat st;
  if (::stat(file_path.c_str(), &st) == 0) return {};

  std::shared_ptr<acme::Win> win = acme::Show(file_path);
  if (!win) {
    auto made = acme::Win::New();
    if (!made) return Wrapf(made.error(), "failed to create window");
    win = *made;
    if (auto n = win->Name(file_path); !n) {
      (void)win->Ctl("delete");
      return Wrapf(n.error(), "failed to set window name");
    }
  }
  if (auto a = win->Addr("0"); !a) {
    (void)win->Ctl("delete");
    return Wrapf(a.error(), "failed to seek");
  }
  if (auto d = win->Write("data", content); !d) {
    (void)win->Ctl("delete");
    return Wrapf(d.error(), "failed to write content");
  }
  (void)win->Ctl("dirty");
  (void)win->Addr("$");
  (void)win->Ctl("dot=addr");
  (void)win->Ctl("show");
  return {};
}

}  // namespace tavelo::app
