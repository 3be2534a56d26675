#include "support/acme/state.h"

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <sstream>

#include "base/unicode.h"

namespace tavelo::testing::acmeimpl {

namespace {

// Longer texts are sent in events with count 0 and no text.
constexpr size_t kMaxEventText = 256;

bool IsWordChar(char32_t c) {
  if (c >= 0x80) return !unicode::IsSpace(c);
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  return std::u32string_view(U"_-./:+@~").find(c) !=
         std::u32string_view::npos;
}

int Len(std::u32string_view s) { return static_cast<int>(s.size()); }

// "NAME:#Q0,#Q1"
std::u32string Location(const Window& w, Range r) {
  return ToRunes(fmt::format("{}:#{},#{}", w.name, r.q0, r.q1));
}

// Moves q for a replacement of r by n characters.
int Adjust(int q, Range r, int n) {
  if (q <= r.q0) return q;
  if (q >= r.q1) return q - (r.q1 - r.q0) + n;
  return r.q0 + n;
}

// Parses a decimal number at the start of s; advances s.
std::optional<int> Number(std::string_view* s) {
  int v = 0;
  auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  if (ec != std::errc() || p == s->data()) return std::nullopt;
  s->remove_prefix(p - s->data());
  return v;
}

}  // namespace

std::u32string ToRunes(std::string_view utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    size_t n = 1;
    out.push_back(unicode::Decode(utf8, i, &n));
    i += n;
  }
  return out;
}

std::string ToUtf8(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t c : runes) unicode::Append(&out, c);
  return out;
}

std::u32string Window::TagFixed() const {
  std::u32string t = ToRunes(name);
  t += U" Del Snarf";
  if (undo) t += U" Undo";
  if (dirty && !name.empty()) t += U" Put";
  t += U" |";
  return t;
}

std::u32string Window::Tag() const { return TagFixed() + tagUser; }

Range Expand(std::u32string_view text, int q, Range sel) {
  if (sel.q0 < sel.q1 && sel.q0 <= q && q <= sel.q1) return sel;
  int q0 = q, q1 = q;
  while (q0 > 0 && IsWordChar(text[q0 - 1])) --q0;
  while (q1 < Len(text) && IsWordChar(text[q1])) ++q1;
  return {q0, q1};
}

bool IsAcmeCommand(std::u32string_view word) {
  static constexpr std::array<std::u32string_view, 28> kCommands = {
      U"Cut",   U"Del",    U"Delcol", U"Delete", U"Dump",   U"Edit",
      U"Exit",  U"Font",   U"Get",    U"ID",     U"Incl",   U"Indent",
      U"Kill",  U"Load",   U"Local",  U"Look",   U"New",    U"Newcol",
      U"Paste", U"Put",    U"Putall", U"Redo",   U"Send",   U"Snarf",
      U"Sort",  U"Tab",    U"Undo",   U"Zerox"};
  return std::find(kCommands.begin(), kCommands.end(), word) !=
         kCommands.end();
}

std::shared_ptr<Window> State::Find(int id) const {
  auto it = windows.find(id);
  return it == windows.end() ? nullptr : it->second;
}

std::shared_ptr<Window> State::NewWindow() {
  auto w = std::make_shared<Window>();
  w->id = nextId++;
  windows[w->id] = w;
  Log(*w, "new");
  return w;
}

void State::DeleteWindow(Window& w) {
  if (w.deleted) return;
  w.deleted = true;
  w.events.clear();
  windows.erase(w.id);
  Log(w, "del");
}

void State::Log(const Window& w, std::string_view op) {
  std::string line = fmt::format("{} {} {}\n", w.id, op, w.name);
  logHistory.push_back(line);
  for (auto& r : logs) r->lines.push_back(line);
}

void State::InjectLog(std::string raw) {
  if (logs.empty()) {
    injected.push_back(std::move(raw));
    return;
  }
  for (auto& r : logs) r->lines.push_back(raw);
}

void State::QueueEvent(Window& w, char c1, char c2, int q0, int q1, int flag,
                       std::u32string_view text) {
  if (w.eventOpen == 0 || w.deleted) return;
  if (text.size() > kMaxEventText) text = {};
  w.events += fmt::format("{}{}{} {} {} {} {}\n", c1, c2, q0, q1, flag,
                          text.size(), ToUtf8(text));
}

void State::ReplaceBody(Window& w, Range r, std::u32string_view text,
                        char c1) {
  if (r.q0 < r.q1) QueueEvent(w, c1, 'D', r.q0, r.q1, 0, {});
  w.body.replace(r.q0, r.q1 - r.q0, text);
  int n = Len(text);
  if (!text.empty()) QueueEvent(w, c1, 'I', r.q0, r.q0 + n, 0, text);
  w.addr = {Adjust(w.addr.q0, r, n), Adjust(w.addr.q1, r, n)};
  w.sel = {Adjust(w.sel.q0, r, n), Adjust(w.sel.q1, r, n)};
  if (r.q0 < r.q1 || n > 0) {
    w.warned = false;
    SetDirty(w, true);
  }
}

void State::AppendTag(Window& w, std::u32string_view text, char c1) {
  int q0 = Len(w.Tag());
  w.tagUser += text;
  if (!text.empty()) QueueEvent(w, c1, 'i', q0, q0 + Len(text), 0, text);
}

void State::TagChanged(Window& w, const std::u32string& oldTag) {
  std::u32string now = w.Tag();
  if (now == oldTag) return;
  size_t p = 0;
  while (p < oldTag.size() && p < now.size() && oldTag[p] == now[p]) ++p;
  size_t s = 0;
  while (s < oldTag.size() - p && s < now.size() - p &&
         oldTag[oldTag.size() - 1 - s] == now[now.size() - 1 - s]) {
    ++s;
  }
  int q = static_cast<int>(p);
  int del = static_cast<int>(oldTag.size() - p - s);
  int ins = static_cast<int>(now.size() - p - s);
  if (del > 0) QueueEvent(w, 'E', 'd', q, q + del, 0, {});
  if (ins > 0) {
    QueueEvent(w, 'E', 'i', q, q + ins,
               0, std::u32string_view(now).substr(p, ins));
  }
}

void State::SetDirty(Window& w, bool dirty) {
  std::u32string old = w.Tag();
  w.dirty = dirty;
  TagChanged(w, old);
}

Result<Range> State::ParseAddr(const Window& w, std::string_view text) const {
  int len = Len(w.body);
  // One simple address: "#N", "0", "$", or nothing (when beside a comma).
  auto simple = [&](std::string_view* s, int dflt) -> Result<int> {
    if (s->empty() || s->front() == ',') return dflt;
    if (s->front() == '$') {
      s->remove_prefix(1);
      return len;
    }
    if (s->front() == '#') {
      s->remove_prefix(1);
      auto n = Number(s);
      if (!n) return Fail("bad address syntax");
      if (*n > len) return Fail("address out of range");
      return *n;
    }
    if (s->front() == '0') {
      s->remove_prefix(1);
      return 0;
    }
    return Fail("bad address syntax");
  };
  std::string_view s = text;
  if (s.empty()) return Fail("bad address syntax");
  auto a = simple(&s, 0);
  if (!a) return std::unexpected(a.error());
  if (s.empty()) return Range{*a, *a};
  if (s.front() != ',') return Fail("bad address syntax");
  s.remove_prefix(1);
  auto b = simple(&s, len);
  if (!b) return std::unexpected(b.error());
  if (!s.empty()) return Fail("bad address syntax");
  if (*a > *b) return Fail("addresses out of order");
  return Range{*a, *b};
}

Result<> State::CtlWrite(Window& w, std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      return Fail("ill-formed control message");
    }
    std::string_view msg = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    w.ctl.emplace_back(msg);
    if (msg.starts_with("name ")) {
      std::string name(msg.substr(5));
      if (name.empty()) return Fail("ill-formed control message");
      std::u32string old = w.Tag();
      w.name = std::move(name);
      TagChanged(w, old);
    } else if (msg == "clean") {
      SetDirty(w, false);
    } else if (msg == "dirty") {
      SetDirty(w, true);
    } else if (msg == "show") {
      // Nothing to scroll.
    } else if (msg == "dot=addr") {
      w.sel = w.addr;
    } else if (msg == "addr=dot") {
      w.addr = w.sel;
    } else if (msg == "delete") {
      DeleteWindow(w);
      return {};
    } else if (msg == "del") {
      if (w.dirty) return Fail("file dirty");
      DeleteWindow(w);
      return {};
    } else if (msg == "put") {
      if (auto r = Save(w); !r) return r;
    } else {
      return Fail("ill-formed control message");
    }
  }
  return {};
}

Result<> State::EventWrite(Window& w, std::string_view text) {
  while (!text.empty()) {
    // origin, type, q0, blank, q1, blank, newline
    if (text.size() < 2 || std::string_view("MKEF").find(text[0]) ==
                               std::string_view::npos ||
        std::string_view("XxLl").find(text[1]) == std::string_view::npos) {
      return Fail("bad event syntax");
    }
    char type = text[1];
    std::string_view s = text.substr(2);
    auto q0 = Number(&s);
    if (!q0 || !s.starts_with(' ')) return Fail("bad event syntax");
    s.remove_prefix(1);
    auto q1 = Number(&s);
    if (!q1 || !s.starts_with(" \n")) return Fail("bad event syntax");
    text = s.substr(2);
    bool inTag = type == 'x' || type == 'l';
    std::u32string t = inTag ? w.Tag() : w.body;
    if (*q0 < 0 || *q0 > *q1 || *q1 > Len(t)) return Fail("bad event syntax");
    Range r{*q0, *q1};
    if (r.q0 == r.q1) r = Expand(t, r.q0, inTag ? Range{} : w.sel);
    if (type == 'X' || type == 'x') {
      DefaultExecute(w, t.substr(r.q0, r.q1 - r.q0), std::nullopt);
    } else if (!inTag) {
      DefaultLook(w, r);
    } else {
      // A look in the tag searches the body for the tag's text.
      std::u32string word = t.substr(r.q0, r.q1 - r.q0);
      size_t at = w.body.find(word);
      if (!word.empty() && at != std::u32string::npos) {
        w.sel = {static_cast<int>(at), static_cast<int>(at + word.size())};
      }
    }
    if (w.deleted) return {};
  }
  return {};
}

Result<> State::Save(Window& w) {
  if (w.name.empty()) return Fail("no file name");
  std::ofstream f(w.name, std::ios::binary | std::ios::trunc);
  std::string data = ToUtf8(w.body);
  if (!f || !f.write(data.data(), data.size()) || !(f.flush())) {
    return Fail("can't write file {}", w.name);
  }
  SetDirty(w, false);
  w.warned = false;
  Log(w, "put");
  return {};
}

Result<> State::UserExecute(Window& w, bool inTag, Range r, bool pointed,
                            std::optional<std::string> arg) {
  std::u32string t = inTag ? w.Tag() : w.body;
  if (r.q0 < 0 || r.q0 > r.q1 || r.q1 > Len(t)) {
    return Fail("range {},{} out of the text", r.q0, r.q1);
  }
  Range e = r;
  if (pointed) e = Expand(t, r.q0, inTag ? Range{} : w.sel);
  std::u32string word = t.substr(e.q0, e.q1 - e.q0);
  if (word.empty()) return Fail("nothing to execute at {}", r.q0);
  std::optional<std::u32string> argText;
  Range argRange;
  if (arg) {
    argText = ToRunes(*arg);
    std::u32string selText = w.body.substr(w.sel.q0, w.sel.q1 - w.sel.q0);
    size_t at;
    if (arg->empty()) {
      argText = selText;
      argRange = w.sel;
    } else if (selText == *argText) {
      argRange = w.sel;
    } else if ((at = w.body.find(*argText)) != std::u32string::npos) {
      argRange = {static_cast<int>(at), static_cast<int>(at + argText->size())};
    }
  }
  if (w.eventOpen == 0) {
    DefaultExecute(w, word, argText);
    return {};
  }
  char c2 = inTag ? 'x' : 'X';
  int flag = (IsAcmeCommand(word) ? 1 : 0) | (pointed ? 2 : 0) |
             (arg ? 8 : 0);
  if (pointed) {
    QueueEvent(w, 'M', c2, r.q0, r.q1, flag, {});
    QueueEvent(w, 'M', c2, e.q0, e.q1, 0, word);
  } else {
    QueueEvent(w, 'M', c2, r.q0, r.q1, flag, word);
  }
  if (arg) {
    QueueEvent(w, 'M', c2, 0, 0, 0, *argText);
    QueueEvent(w, 'M', c2, 0, 0, 0, Location(w, argRange));
  }
  return {};
}

Result<> State::UserLook(Window& w, bool inTag, Range r, bool pointed) {
  std::u32string t = inTag ? w.Tag() : w.body;
  if (r.q0 < 0 || r.q0 > r.q1 || r.q1 > Len(t)) {
    return Fail("range {},{} out of the text", r.q0, r.q1);
  }
  Range e = r;
  if (pointed) e = Expand(t, r.q0, inTag ? Range{} : w.sel);
  if (w.eventOpen == 0) {
    if (!inTag) DefaultLook(w, e);
    return {};
  }
  char c2 = inTag ? 'l' : 'L';
  std::u32string_view word = std::u32string_view(t).substr(e.q0, e.q1 - e.q0);
  if (pointed) {
    QueueEvent(w, 'M', c2, r.q0, r.q1, 2, {});
    QueueEvent(w, 'M', c2, e.q0, e.q1, 0, word);
  } else {
    QueueEvent(w, 'M', c2, r.q0, r.q1, 0, word);
  }
  return {};
}

void State::DefaultExecute(Window& w, std::u32string text,
                           std::optional<std::u32string> arg) {
  // A swept "Look foo" is the command Look with the argument "foo".
  std::u32string rest;
  size_t sp = text.find_first_of(U" \t\n");
  if (sp != std::u32string::npos) {
    rest = text.substr(sp + 1);
    text.resize(sp);
    if (!arg && !rest.empty()) arg = rest;
  }
  if (text == U"Del") {
    if (w.dirty && !w.name.empty() && !w.warned) {
      w.warned = true;
      w.warnings.push_back(w.name + " modified");
      return;
    }
    DeleteWindow(w);
  } else if (text == U"Put") {
    if (auto r = Save(w); !r) w.warnings.push_back(r.error().message());
  } else if (text == U"Get") {
    std::ifstream f(w.name, std::ios::binary);
    if (w.name.empty() || !f) {
      w.warnings.push_back("can't open " + w.name);
      return;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    ReplaceBody(w, {0, Len(w.body)}, ToRunes(ss.str()), 'E');
    w.undo = false;
    SetDirty(w, false);
    Log(w, "get");
  } else if (text == U"Look") {
    std::u32string what =
        arg ? *arg : w.body.substr(w.sel.q0, w.sel.q1 - w.sel.q0);
    if (what.empty()) return;
    size_t at = w.body.find(what, w.sel.q1);
    if (at == std::u32string::npos) at = w.body.find(what);
    if (at != std::u32string::npos) {
      w.sel = {static_cast<int>(at), static_cast<int>(at + what.size())};
    }
  }
  // Other words would run as external commands; nothing to model.
}

void State::DefaultLook(Window& w, Range r) {
  std::u32string what = w.body.substr(r.q0, r.q1 - r.q0);
  if (what.empty()) return;
  size_t at = w.body.find(what, r.q1);
  if (at == std::u32string::npos) at = w.body.find(what);
  if (at != std::u32string::npos) {
    w.sel = {static_cast<int>(at), static_cast<int>(at + what.size())};
  }
}

void State::Changed() {
  for (auto& c : conns) {
    for (auto it = c->pending.begin(); it != c->pending.end();) {
      p9::Fcall r;
      r.tag = it->first;
      auto fit = c->fids.find(it->second.fid);
      uint32_t count = std::min(it->second.count, c->msize - p9::IOHDRSZ);
      bool answered = true;
      if (fit == c->fids.end()) {
        r.type = p9::Rerror;
        r.ename = "fid clunked";
      } else if (fit->second.kind == Kind::Event) {
        Window& w = *fit->second.win;
        if (w.deleted) {
          r.type = p9::Rerror;
          r.ename = "deleted window";
        } else if (!w.events.empty()) {
          r.type = p9::Rread;
          r.data = w.events.substr(0, count);
          w.events.erase(0, r.data.size());
        } else {
          answered = false;
        }
      } else if (fit->second.kind == Kind::Log) {
        auto& lines = fit->second.log->lines;
        if (!lines.empty()) {
          r.type = p9::Rread;
          r.data = lines.front().substr(0, count);
          lines.pop_front();
        } else {
          answered = false;
        }
      }
      if (answered) {
        c->Send(std::move(r));
        it = c->pending.erase(it);
      } else {
        ++it;
      }
    }
  }
  ++version;
  cv.notify_all();
}

void Connection::Send(p9::Fcall f) {
  std::lock_guard lock(outMu);
  if (done) return;
  out.push_back(std::move(f));
  outCv.notify_all();
}

void Connection::Shutdown() {
  std::lock_guard lock(outMu);
  if (!closed) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace tavelo::testing::acmeimpl
