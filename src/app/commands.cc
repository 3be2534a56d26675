// Dispatch of the listing window's events and the window commands.

#include "app/commands.h"

#include <string>

#include "acme/acme.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/unicode.h"
#include "app/index_edit.h"
#include "note/metadata.h"
#include "service/client.h"
#include "service/fs.h"
#include "app/search.h"

namespace tavelo {

Result<> runPlumb(const std::string& arg) {
  process::Options options;
  options.out = process::kNull;  // plumb's own output is not ours to show
  return process::Run({"plumb", arg}, options);
}

void plumbIdentifier(std::string_view identifier) {
  std::string arg = "tavelo:";
  arg.append(identifier);
  if (Result<> r = runPlumb(arg); !r) {
    log::Printf("failed to plumb identifier: {}", r.error());
  }
}

void handleGet(acme::Win& w) {
  // A note made with New has no file until its window is first saved: while
  // Acme holds a window of that name the note is being written, not gone.
  auto beingWritten = [](const std::string& path) {
    auto windows = acme::Windows();
    if (!windows) return false;
    for (const auto& win : *windows) {
      if (win.name == path) return true;
    }
    return false;
  };
  auto r = fs::Reconcile(beingWritten);
  if (!r) log::Printf("get error: {}", r.error());
  refreshWindowWithDefaults(w);
  cursorToTop(w);
}

void handleNew(acme::Win& w, std::string_view arg) {
  std::string_view text = unicode::TrimSpace(arg);
  if (text.empty()) return;
  Result<> r = client::With9P(
      [&](p9::Fid& f) { return client::WriteFile(f, "new", text); });
  if (!r) log::Printf("failed to create note: {}", r.error());
  refreshWindowWithDefaults(w);
  cursorToTop(w);
}

void handleLook(acme::Win& w, std::string_view arg) {
  performSearch(w, arg);
  cursorToTop(w);
}

void handleRemove(acme::Win& w, std::string_view arg) {
  std::string_view identifier = unicode::TrimSpace(arg);
  if (identifier.empty()) return;
  // Anything else would name another file of the service than the note's
  // ctl ("..", a slash).
  if (!metadata::IsIdentifier(identifier)) {
    log::Printf("Remove: {} is not a note identifier", Quote(identifier));
    return;
  }

  // The selection, to be put back at the same offsets after the refresh.
  std::pair<int, int> dot{0, 0};
  (void)w.Ctl("addr=dot");
  if (Result<std::pair<int, int>> a = w.ReadAddr(); a) dot = *a;

  const std::string ctl = path::Join("n", identifier, "ctl");
  Result<> r =
      client::With9P([&](p9::Fid& f) { return client::WriteFile(f, ctl, "d"); });
  if (!r) log::Printf("failed to delete file: {}", r.error());

  refreshWindowWithDefaults(w);
  (void)w.Addr(fmt::format("#{},#{}", dot.first, dot.second));
  (void)w.Ctl("dot=addr");
  (void)w.Ctl("show");
}

void dispatchEvent(acme::Win& w, const acme::Event& e) {
  switch (e.C2) {
    case 'L':
    case 'l':
      if (metadata::IsIdentifier(e.Text)) {
        plumbIdentifier(e.Text);
        return;
      }
      break;
    case 'X':
    case 'x':
      if (e.Text == "Get") return handleGet(w);
      if (e.Text == "New") return handleNew(w, e.Arg);
      if (e.Text == "Put") return handlePut(w);
      if (e.Text == "Look") return handleLook(w, e.Arg);
      if (e.Text == "Remove") return handleRemove(w, e.Arg);
      break;
    default:
      break;
  }
  // Acme takes back only looks and executes; it refuses the reports of
  // typing and of writes to the window ("bad event syntax"), which come
  // with every keystroke and every refresh. A refusal concerns that event
  // alone, so it is dropped and the loop goes on.
  (void)w.WriteEvent(e);
}

}  // namespace tavelo
