// Dispatch of the listing window's events and the window commands.

#include "commands.h"

#include <re2/re2.h>

#include <string>

#include "acme/acme.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/unicode.h"
#include "disk/reload.h"
#include "index_edit.h"
#include "p9/client/client.h"
#include "p9/server/fs.h"
#include "search.h"

namespace tavelo {

bool isIdentifier(std::string_view text) {
  static const re2::RE2 identifierPattern(R"(^\d{8}T\d{6}$)");
  return re2::RE2::FullMatch(text, identifierPattern);
}

Result<> runPlumb(const std::string& arg) {
  process::Options options;
  options.out = process::kNull;  // plumb's own output is not ours to show
  // The standard rules take only file names made of letters, digits and
  // "_-./": a signed note ("ID==sig--title.md") or a title with other
  // characters would match none. A path goes straight to the editor's
  // port, which opens any file; links go by the rules.
  if (arg.starts_with('/')) {
    return process::Run({"plumb", "-d", "edit", arg}, options);
  }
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
  Result<> r = client::With9P(disk::GetAll(&fs::UpdateMetadataFromDisk));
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
      if (isIdentifier(e.Text)) {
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
