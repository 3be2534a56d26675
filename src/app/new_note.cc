/*
 * Finds or makes the Acme window on a note's file and puts the cursor at the end of its text; a
 * window made here is deleted again if naming or filling it fails.
 */
#include "app/new_note.h"

#include "acme/acme.h"
#include "base/unicode.h"
#include "note/metadata.h"
#include "service/fs.h"

namespace tavelo::app {

Result<> HandleNewEvent(const std::string& identifier) {
  auto note = service::FindNote(identifier);
  if (!note) return Wrapf(std::move(note.error()), "failed to get metadata");
  const std::string file_path(unicode::TrimSpace((*note)->path));
  if (file_path.empty()) return Fail("note {} has no file", identifier);

  std::shared_ptr<acme::Win> win = acme::Show(file_path);
  if (!win) {
    auto made = acme::Win::New();
    if (!made) return Wrapf(made.error(), "failed to create window");
    win = *made;
    // The name comes before the read: Reread is given no path, so the window's name tells it which
    // file to load.
    if (auto n = win->Name(file_path); !n) {
      (void)win->Ctl("delete");
      return Wrapf(n.error(), "failed to set window name");
    }
    // The window reads the file, and so knows it: its first Put writes it
    // without a warning.
    if (auto g = win->Reread(); !g) {
      (void)win->Ctl("delete");
      return Wrapf(g.error(), "failed to read {}", file_path);
    }
  }
  // "$" is the end of the body. This sets only the address; "dot=addr" then moves the selection
  // there and "show" scrolls to it, in a window found already open too.
  if (auto a = win->Addr("$"); !a) return Wrapf(a.error(), "failed to seek");
  (void)win->Ctl("dot=addr");
  (void)win->Ctl("show");
  return {};
}

}  // namespace tavelo::app
