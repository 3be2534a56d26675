// Dispatch of the listing window's events and the window commands.

#include "app/commands.h"

#include <malloc.h>

#include <string>

#include "acme/acme.h"
#include "app/index_edit.h"
#include "app/search.h"
#include "base/log.h"
#include "base/process.h"
#include "base/unicode.h"
#include "note/metadata.h"
#include "service/fs.h"

namespace tavelo::app {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The selection's offsets, to be put back after a redraw.
std::pair<int, int> Selection(acme::Win& w) {
  (void)w.Ctl("addr=dot");
  if (Result<std::pair<int, int>> a = w.ReadAddr(); a) return *a;
  return {0, 0};
}

void RestoreSelection(acme::Win& w, std::pair<int, int> dot) {
  (void)w.Addr(fmt::format("#{},#{}", dot.first, dot.second));
  (void)w.Ctl("dot=addr");
  (void)w.Ctl("show");
}

}  // namespace

Command SplitCommand(std::string_view text, std::string_view chorded) {
  size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  size_t j = i;
  while (j < text.size() && !IsBlank(text[j])) ++j;
  Command c;
  c.name = std::string(text.substr(i, j - i));
  c.arg = std::string(unicode::TrimSpace(text.substr(j)));
  std::string_view more = unicode::TrimSpace(chorded);
  if (!more.empty()) {
    if (!c.arg.empty()) c.arg.push_back(' ');
    c.arg.append(more);
  }
  return c;
}

Result<> RunPlumb(const std::string& arg) {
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

void PlumbIdentifier(std::string_view identifier) {
  std::string arg = "tavelo:";
  arg.append(identifier);
  if (Result<> r = RunPlumb(arg); !r) {
    log::Printf("Look: failed to plumb {}: {}", arg, r.error());
  }
}

void HandleGet(acme::Win& w) {
  // A note whose file is gone while Acme holds a window of that name is
  // being written (the window's next Put makes it again), not gone.
  auto being_written = [](const std::string& path) {
    auto windows = acme::Windows();
    if (!windows) return false;
    for (const auto& win : *windows) {
      if (win.name == path) return true;
    }
    return false;
  };
  auto r = service::Reconcile(being_written);
  if (!r) log::Printf("get error: {}", r.error());
  RefreshWindowWithDefaults(w, "Get");
  CursorToTop(w);
  // The walk's many small blocks are freed by now: their pages go back.
  ::malloc_trim(0);
}

void HandleNew(acme::Win& w, std::string_view arg) {
  std::string_view text = unicode::TrimSpace(arg);
  if (text.empty()) {
    log::Printf("New: a title is needed ('Title' [tags])");
    return;
  }
  Result<std::string> made = service::CreateNote(text);
  if (!made) {
    log::Printf("New: failed to create note: {}", made.error());
    return;
  }
  RefreshWindowWithDefaults(w, "New");
  CursorToTop(w);
}

void HandleLook(acme::Win& w, std::string_view arg) {
  // The window draws its own view; the filter that scripts read through
  // the index follows the user's Look, and a bare Look clears it.
  Result<SearchRequest> req = ParseSearch(arg);
  if (!req) {
    log::Printf("Look: {}", req.error());
    return;
  }
  Result<> r = ShowSearch(w, arg);
  if (!r) {
    log::Printf("Look: {}", r.error());
    // A scan stopped at its bound still drew what it found.
    if (!IsScanBound(r.error())) return;
  }
  if (Result<> f = service::SetFilter(req->filter_query); !f) {
    if (!IsScanBound(f.error())) log::Printf("Look: {}", f.error());
  }
  CursorToTop(w);
}

void HandleRemove(acme::Win& w, std::string_view arg) {
  std::string_view identifier = unicode::TrimSpace(arg);
  if (identifier.empty()) {
    log::Printf("Remove: a note identifier is needed");
    return;
  }
  // Nothing else names a note ("..", a slash).
  if (!note::IsIdentifier(identifier)) {
    log::Printf("Remove: {} is not a note identifier", Quote(identifier));
    return;
  }
  std::pair<int, int> dot = Selection(w);
  const std::string id(identifier);
  // A note that the service does not hold has no ctl to write "d" to.
  Result<> r;
  if (auto note = service::FindNoteFile(id, "ctl"); !note) {
    r = Fail(std::move(note.error()));
  } else {
    r = service::DeleteNote(id);
  }
  if (!r) {
    log::Printf("Remove: failed to delete file: {}", r.error());
    return;
  }
  if (Result<> d = Redraw(w, /*keep_line=*/false); !d)
    log::Printf("Remove: {}", d.error());
  RestoreSelection(w, dot);
}

void HandleLinks(acme::Win& w, std::string_view arg) {
  std::string_view rest = unicode::TrimSpace(arg);
  // "Links out" lists the notes a note links to; "Links" those that link
  // to it.
  bool out = false;
  if (rest == "out" || rest.starts_with("out ")) {
    out = true;
    rest = unicode::TrimSpace(rest.substr(3));
  }
  std::string identifier(rest);
  if (identifier.empty()) identifier = IdentifierAtCursor(w);
  if (identifier.empty()) {
    log::Printf("Links: no note identifier given or on the cursor's line");
    return;
  }
  if (!note::IsIdentifier(identifier)) {
    log::Printf("Links: {} is not a note identifier", Quote(identifier));
    return;
  }
  if (Result<> r = ShowLinks(w, identifier, out); !r) {
    log::Printf("Links: {}", r.error());
    return;
  }
  CursorToTop(w);
}

bool IsEditReport(const acme::Event& e) {
  return e.c2 == 'I' || e.c2 == 'i' || e.c2 == 'D' || e.c2 == 'd';
}

void DispatchEvent(acme::Win& w, const acme::Event& e) {
  switch (e.c2) {
    case 'L':
    case 'l':
      if (note::IsIdentifier(e.text)) {
        PlumbIdentifier(e.text);
        return;
      }
      break;
    case 'X':
    case 'x': {
      Command c = SplitCommand(e.text, e.arg);
      if (c.name == "Get") return HandleGet(w);
      if (c.name == "New") return HandleNew(w, c.arg);
      if (c.name == "Put") return HandlePut(w);
      if (c.name == "Look") return HandleLook(w, c.arg);
      if (c.name == "Remove") return HandleRemove(w, c.arg);
      if (c.name == "Links") return HandleLinks(w, c.arg);
      break;
    }
    case 'R':
    case 'r':
      break;
    default:
      // Insertions and deletions (I, i, D, d), from the keyboard or from
      // writes to the window's files, are reports of what Acme has already
      // done: there is nothing to hand back, and Acme refuses them ("bad
      // event syntax"). They come with every keystroke and every refresh.
      return;
  }
  // Acme's own action for a look or execute that is not ours (Del, Snarf,
  // a word to search for). A refusal concerns that event alone.
  (void)w.WriteEvent(e);
}

}  // namespace tavelo::app
