/*
 * Models the editor's windows in memory: decodes text, applies control messages, event write-backs
 * and simulated user actions, and keeps each window's body, tag, dot, address, dirty flag and file
 * identity in step. Body edits pass through ReplaceBody, which queues events and moves the ranges;
 * code that alters the tag takes the old tag first and hands it to TagChanged, which queues the
 * difference. A user action becomes queued events while a client holds the event file open, and
 * the built-in behaviour otherwise. Queued events and log lines reach waiting reads only when
 * State::Changed runs, so it has to follow the changes they depend on.
 */
#include "support/acme/state.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/file.h"
#include "base/unicode.h"

namespace tavelo::testing::acmeimpl {

namespace {

// Longer texts are sent in events with count 0 and no text.
constexpr size_t kMaxEventText = 256;

// Every character from 0x80 up that is not a space counts as part of a word, so accented and
// non-Latin names expand whole. The ASCII punctuation accepted here lets a click pick up paths and
// addresses such as "dir/a.cc:12".
bool IsWordChar(char32_t c) {
  if (c >= 0x80) return !unicode::IsSpace(c);
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
      (c >= '0' && c <= '9')) {
    return true;
  }
  return std::u32string_view(U"_-./:+@~").find(c) != std::u32string_view::npos;
}

// Offsets in events, addresses and ranges count characters, not UTF-8 bytes, and are signed, hence
// the cast.
int Len(std::u32string_view s) { return static_cast<int>(s.size()); }

// "NAME:#Q0,#Q1"
std::u32string Location(const Window& w, Range r) {
  return ToRunes(fmt::format("{}:#{},#{}", w.name, r.q0, r.q1));
}

// Moves q for a replacement of r by n characters.
int Adjust(int q, Range r, int n) {
  // For r = {2,5} and n = 1, 2 stays 2, 3 becomes 3 and 7 becomes 7 - 3 + 1 = 5. A position
  // exactly at an insertion point stays in front of the new text, which is why UserType sets the
  // selection itself.
  if (q <= r.q0) return q;
  if (q >= r.q1) return q - (r.q1 - r.q0) + n;
  return r.q0 + n;
}

// Parses a decimal number at the start of s; advances s.
std::optional<int> Number(std::string_view* s) {
  // The first character has to be a digit because from_chars would also take a minus sign. A
  // number too large for int gives nullopt as well, and s moves only on success.
  if (s->empty() || s->front() < '0' || s->front() > '9') return std::nullopt;
  int v = 0;
  auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  if (ec != std::errc() || p == s->data()) return std::nullopt;
  s->remove_prefix(p - s->data());
  return v;
}

// The whole file at path, or nullopt when it cannot be read.
std::optional<std::string> ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  // Only a read error counts as failure. An empty file sets the fail bit on ss, not the bad bit on
  // f, and so yields an empty string rather than nullopt.
  if (f.bad()) return std::nullopt;
  return ss.str();
}

// The time is folded into nanoseconds: 2 s and 5 ns give 2000000005. Save rewrites a file in
// place, so device and inode stay the same and the time is what tells one write from the next.
FileIdentity IdentityOf(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev),
                      static_cast<uint64_t>(st.st_ino),
                      static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                          st.st_mtim.tv_nsec};
}

}  // namespace

// nullopt covers a missing file and any other failure of stat alike; PutWouldWrite and Save then
// treat the name as free to write.
std::optional<FileIdentity> StatIdentity(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return IdentityOf(st);
}

// Each step adds one character, NUL included if that is what decoding gives, whereas AcmeRunes
// drops NULs.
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

namespace {

// The byte at s[i], NUL past the end (Acme's buffers are NUL-terminated).
unsigned char ByteAt(std::string_view s, size_t i) {
  return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
}

// Plan 9's chartorune: the character at s[i] and its width in *w; an
// invalid or overlong sequence is U+FFFD of width 1.
char32_t CharToRune(std::string_view s, size_t i, size_t* w) {
  *w = 1;
  unsigned c = ByteAt(s, i);
  if (c < 0x80) return c;
  // The xor clears the top bit of a valid continuation byte, so the 0xC0 mask then finds nothing.
  // The NUL that ByteAt gives past the end becomes 0x80 and fails the mask, so a sequence cut
  // short is invalid without a separate length check.
  unsigned c1 = ByteAt(s, i + 1) ^ 0x80;
  if (c1 & 0xC0) return 0xFFFD;
  if (c < 0xE0) {
    if (c < 0xC0) return 0xFFFD;
    // C3 A9 gives (0xC3 << 6 | 0x29) & 0x7FF = 0xE9. The overlong C0 80 gives 0, which the next
    // test refuses because one byte would have been enough.
    char32_t l = ((c << 6) | c1) & 0x7FF;
    if (l <= 0x7F) return 0xFFFD;
    *w = 2;
    return l;
  }
  unsigned c2 = ByteAt(s, i + 2) ^ 0x80;
  if (c2 & 0xC0) return 0xFFFD;
  if (c < 0xF0) {
    char32_t l = ((((c << 6) | c1) << 6) | c2) & 0xFFFF;
    if (l <= 0x7FF) return 0xFFFD;
    *w = 3;
    return l;
  }
  unsigned c3 = ByteAt(s, i + 3) ^ 0x80;
  if (c3 & 0xC0) return 0xFFFD;
  if (c < 0xF8) {
    char32_t l = ((((((c << 6) | c1) << 6) | c2) << 6) | c3) & 0x1FFFFF;
    if (l <= 0xFFFF || l > 0x10FFFF) return 0xFFFD;
    *w = 4;
    return l;
  }
  return 0xFFFD;
}

// Plan 9's fullrune for the n bytes at s[i]: whether they hold as many
// bytes as the lead byte asks for, valid or not.
bool FullRune(std::string_view s, size_t i) {
  // False at the end of s is what stops the second loop of FullRuneWrite once everything is
  // consumed.
  if (i >= s.size()) return false;
  size_t n = s.size() - i;
  unsigned c = ByteAt(s, i);
  if (c < 0x80) return true;
  if (c < 0xE0) return n >= 2;
  if (c < 0xF0) return n >= 3;
  return n >= 4;
}

}  // namespace

// Decodes with CharToRune, one U+FFFD for each invalid byte, and leaves out NULs. The result can
// therefore differ from the bytes when encoded again, so Get keeps the raw bytes for comparing.
std::u32string AcmeRunes(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (size_t i = 0, w = 0; i < bytes.size(); i += w) {
    char32_t r = CharToRune(bytes, i, &w);
    if (r != 0) out.push_back(r);
  }
  return out;
}

// Joins the bytes held back by the previous write to the new ones, so a character split between
// two writes is decoded once. After "a" E2 82, "a" is returned and E2 82 stays in partial; a
// following AC completes U+20AC.
std::u32string FullRuneWrite(std::string* partial, std::string_view data) {
  std::string all = *partial + std::string(data);
  partial->clear();
  std::u32string out;
  out.reserve(all.size());
  // All but the last four bytes are read without a look at where they
  // end; then one character at a time while it is whole.
  size_t nb = 0, w = 0;
  // At least five bytes remain here, so a sequence of up to four is complete and needs no FullRune
  // test.
  for (; nb + 4 < all.size(); nb += w) {
    char32_t r = CharToRune(all, nb, &w);
    if (r != 0) out.push_back(r);
  }
  while (FullRune(all, nb)) {
    char32_t r = CharToRune(all, nb, &w);
    nb += w;
    if (r != 0) out.push_back(r);
  }
  // FullRune stopped on a lead byte that lacks some of its bytes, so at most three are carried
  // over.
  if (nb < all.size()) *partial = all.substr(nb);
  return out;
}

std::string ToUtf8(std::u32string_view runes) {
  std::string out;
  out.reserve(runes.size());
  for (char32_t c : runes) unicode::Append(&out, c);
  return out;
}

// Derived from name, undo and dirty on each call, so changing one of them changes the tag and
// shifts the user's part after the bar. A dirty window "/a" with undo set gives "/a Del Snarf Undo
// Put |".
std::u32string Window::TagFixed() const {
  std::u32string t = ToRunes(name);
  t += U" Del Snarf";
  if (undo) t += U" Undo";
  if (dirty && !name.empty() && !Scratch()) t += U" Put";
  t += U" |";
  return t;
}

std::u32string Window::Tag() const { return TagFixed() + tag_user; }

bool Window::Scratch() const {
  return name == "+Errors" || name.ends_with("/+Errors") || name == "guide" ||
         name.ends_with("/guide");
}

// A click inside or at either edge of a non-empty selection takes the whole selection; otherwise
// the word around q is taken. In "foo bar" with nothing selected, q = 5 gives {4,7} and q = 3,
// just after "foo", gives {0,3}. Between two non-word characters the result is empty. q has to lie
// within 0 and the length of text.
Range Expand(std::u32string_view text, int q, Range sel) {
  if (sel.q0 < sel.q1 && sel.q0 <= q && q <= sel.q1) return sel;
  int q0 = q, q1 = q;
  while (q0 > 0 && IsWordChar(text[q0 - 1])) --q0;
  while (q1 < Len(text) && IsWordChar(text[q1])) ++q1;
  return {q0, q1};
}

// Case matters and the whole word has to match. UserExecute turns the answer into bit 1 of the
// event flag; it does not decide what DefaultExecute carries out.
bool IsAcmeCommand(std::u32string_view word) {
  static constexpr std::array<std::u32string_view, 28> kCommands = {
      U"Cut",   U"Del",  U"Delcol", U"Delete", U"Dump",   U"Edit", U"Exit",
      U"Font",  U"Get",  U"ID",     U"Incl",   U"Indent", U"Kill", U"Load",
      U"Local", U"Look", U"New",    U"Newcol", U"Paste",  U"Put",  U"Putall",
      U"Redo",  U"Send", U"Snarf",  U"Sort",   U"Tab",    U"Undo", U"Zerox"};
  return std::find(kCommands.begin(), kCommands.end(), word) != kCommands.end();
}

std::shared_ptr<Window> State::Find(int id) const {
  auto it = windows.find(id);
  return it == windows.end() ? nullptr : it->second;
}

// The log line is written before the caller can name the window, so its name field is still the
// initial one.
std::shared_ptr<Window> State::NewWindow() {
  auto w = std::make_shared<Window>();
  w->id = next_id++;
  windows[w->id] = w;
  Log(*w, "new");
  return w;
}

// A second call does nothing. The map's share of w is dropped before w is used again, so the
// caller has to hold a shared_ptr of its own across the call. Unread events are discarded; Changed
// answers reads still waiting with an error.
void State::DeleteWindow(Window& w) {
  if (w.deleted) return;
  w.deleted = true;
  w.events.clear();
  windows.erase(w.id);
  LogDelWhenClosed(w);
}

// The "del" line waits until no fid refers to the window, so this has to be called again after
// fids go. del_logged keeps the line from appearing twice.
void State::LogDelWhenClosed(Window& w) {
  if (!w.deleted || w.del_logged || Refs(w) > 0) return;
  w.del_logged = true;
  Log(w, "del");
}

// Counts the fids of all connections, those in removed included. Pending reads are not counted.
int State::Refs(const Window& w) const {
  int n = 0;
  for (auto& c : conns) {
    for (auto& [fid, f] : c->fids) n += f.win.get() == &w;
    for (auto& f : c->removed) n += f.win.get() == &w;
  }
  return n;
}

void State::Die(std::string why) {
  // The first reason is kept. ended is set before on_end runs, so a call to Die from inside it
  // returns at once.
  if (ended) return;
  ended = true;
  end_reason = std::move(why);
  if (on_end) on_end();
}

// Each open log reader has its own queue and gets its own copy of the line, while log_history
// keeps every line for later use.
void State::Log(const Window& w, std::string_view op) {
  std::string line = fmt::format("{} {} {}\n", w.id, op, w.name);
  log_history.push_back(line);
  for (auto& r : logs) r->lines.push_back(line);
}

// The text is queued exactly as given, with no newline added. With no log reader open it is set
// aside in injected instead of being lost.
void State::InjectLog(std::string raw) {
  if (logs.empty()) {
    injected.push_back(std::move(raw));
    return;
  }
  for (auto& r : logs) r->lines.push_back(raw);
}

void State::QueueEvent(Window& w, char c1, char c2, int q0, int q1, int flag,
                       std::u32string_view text) {
  // Without an open event file nothing is recorded, so a client that opens it later does not see
  // earlier changes.
  if (w.event_open == 0 || w.deleted) return;
  if (text.size() > kMaxEventText) text = {};
  // The count is in characters, though the text is sent as UTF-8. Typing "a" at 3 gives "KI3 4 0 1
  // a" and a newline.
  w.events += fmt::format("{}{}{} {} {} {} {}\n", c1, c2, q0, q1, flag,
                          text.size(), ToUtf8(text));
}

// A replacement is reported as a deletion in old offsets, then an insertion at the same start.
// Replacing {1,3} of "abcde" by "X" queues D 1 3, then I 1 2, and an address at 5 moves to 4. r
// has to lie within the body.
void State::ReplaceBody(Window& w, Range r, std::u32string_view text, char c1) {
  if (r.q0 < r.q1) QueueEvent(w, c1, 'D', r.q0, r.q1, 0, {});
  w.body.replace(r.q0, r.q1 - r.q0, text);
  int n = Len(text);
  if (!text.empty()) QueueEvent(w, c1, 'I', r.q0, r.q0 + n, 0, text);
  w.addr = {Adjust(w.addr.q0, r, n), Adjust(w.addr.q1, r, n)};
  w.sel = {Adjust(w.sel.q0, r, n), Adjust(w.sel.q1, r, n)};
  // Replacing nothing by nothing leaves the window clean. Coming last, this puts the tag's event
  // for a new "Put" after the body's events.
  if (r.q0 < r.q1 || n > 0) SetDirty(w, true);
}

void State::AppendTag(Window& w, std::u32string_view text, char c1) {
  // Taken before the text is added, so the event carries the offset where the new text starts,
  // counted over the whole tag.
  int q0 = Len(w.Tag());
  w.tag_user += text;
  if (!text.empty()) QueueEvent(w, c1, 'i', q0, q0 + Len(text), 0, text);
}

void State::ConsWrite(std::u32string_view text) {
  std::shared_ptr<Window> w;
  for (auto& [id, win] : windows) {
    if (win->name == "+Errors") {
      w = win;
      break;
    }
  }
  if (!w) {
    w = std::make_shared<Window>();
    w->id = next_id++;
    // The name is set before logging so that the "new" line carries it, which NewWindow could not
    // do.
    w->name = "+Errors";
    windows[w->id] = w;
    Log(*w, "new");
  }
  int end = Len(w->body);
  ReplaceBody(*w, {end, end}, text, 'X');
}

// Reduces the change to one deletion and one insertion between the common start and end of the two
// tags. From "a Del Snarf |" to "a Del Snarf Put |", p = 12 and s = 1, so nothing is deleted and
// "Put " is inserted at 12 to 16.
void State::TagChanged(Window& w, const std::u32string& old_tag, char c1) {
  std::u32string now = w.Tag();
  if (now == old_tag) return;
  size_t p = 0;
  while (p < old_tag.size() && p < now.size() && old_tag[p] == now[p]) ++p;
  size_t s = 0;
  // The limits keep the common end from overlapping the common start. From "aa" to "aaa", p = 2
  // leaves no room for s; without the limit, del would be negative.
  while (s < old_tag.size() - p && s < now.size() - p &&
         old_tag[old_tag.size() - 1 - s] == now[now.size() - 1 - s]) {
    ++s;
  }
  int q = static_cast<int>(p);
  int del = static_cast<int>(old_tag.size() - p - s);
  int ins = static_cast<int>(now.size() - p - s);
  if (del > 0) QueueEvent(w, c1, 'd', q, q + del, 0, {});
  if (ins > 0) {
    QueueEvent(w, c1, 'i', q, q + ins, 0,
               std::u32string_view(now).substr(p, ins));
  }
}

void State::SetDirty(Window& w, bool dirty) {
  std::u32string old = w.Tag();
  w.dirty = dirty;
  TagChanged(w, old);
}

namespace {

// A pattern of Acme's regular expressions made of literal characters: an
// optional "^" first, then characters, any of them escaped by a backslash
// ("\\n" a newline). nullopt for any other expression.
struct LiteralPattern {
  bool at_line_start = false;
  std::u32string text;
};

std::optional<LiteralPattern> ParseLiteral(std::u32string_view p) {
  static constexpr std::u32string_view kSpecial = U"^$.*+?()[]|";
  LiteralPattern lit;
  if (!p.empty() && p.front() == U'^') {
    lit.at_line_start = true;
    p.remove_prefix(1);
  }
  for (size_t i = 0; i < p.size(); ++i) {
    char32_t c = p[i];
    // An escaped character is taken literally even if special, so "^a\.b" becomes "a.b" at a line
    // start. A lone backslash at the end falls through and stands for itself.
    if (c == U'\\' && i + 1 < p.size()) {
      c = p[++i];
      lit.text.push_back(c == U'n' ? U'\n' : c);
    } else if (kSpecial.find(c) != std::u32string_view::npos) {
      return std::nullopt;
    } else {
      lit.text.push_back(c);
    }
  }
  return lit;
}

// The first match of lit in body at or after from, wrapping around to the
// start as Acme's forward search does.
std::optional<Range> SearchForward(std::u32string_view body, int from,
                                   const LiteralPattern& lit) {
  auto matches = [&](size_t at) {
    if (lit.at_line_start && at > 0 && body[at - 1] != U'\n') return false;
    return body.substr(at, lit.text.size()) == lit.text;
  };
  const size_t n = body.size();
  // Tries n + 1 places, the end of the body included, so an empty pattern can match there. For
  // "ab" in "abcab" from 4, places 4 and 5 fail and the search wraps to 0, giving {0,2}.
  for (size_t k = 0; k <= n; ++k) {
    size_t at = (static_cast<size_t>(from) + k) % (n + 1);
    if (matches(at)) {
      return Range{static_cast<int>(at),
                   static_cast<int>(at + lit.text.size())};
    }
  }
  return std::nullopt;
}

}  // namespace

// Acme's address language as far as the clients use it: "#N", "0", "$",
// "/literal/" searched forward from the address so far, "+#N" and "-#N"
// after it, and two addresses joined by "," or by ";" (the right one then
// starting from the left one).
Result<Range> State::ParseAddr(const Window& w, std::string_view text) const {
  const std::u32string runes = ToRunes(text);
  std::u32string_view s = runes;
  if (s.empty()) return Fail("bad address syntax");
  const int len = Len(w.body);
  // One address without "," or ";", from dot.
  auto simple = [&](std::u32string_view* s, Range dot,
                    bool* any) -> Result<Range> {
    // Each element starts from the range the previous one left. any reports whether an element was
    // read, so the caller can tell an omitted side from one that equals dot.
    Range r = dot;
    char32_t dir = 0;
    *any = false;
    while (!s->empty()) {
      const char32_t c = s->front();
      if (c == U',' || c == U';') break;
      s->remove_prefix(1);
      // The sign is only remembered; the next element uses it and then clears it.
      if (c == U'+' || c == U'-') {
        dir = c;
        continue;
      }
      if (c == U'$') {
        r = Range{len, len};
      } else if (c == U'0' && dir == 0) {
        r = Range{0, 0};
      } else if (c == U'#') {
        int n = 0;
        bool digits = false;
        while (!s->empty() && s->front() >= U'0' && s->front() <= U'9') {
          n = n * 10 + static_cast<int>(s->front() - U'0');
          s->remove_prefix(1);
          digits = true;
        }
        if (!digits) return Fail("bad address syntax");
        // "+" counts from the end of the range so far and "-" from its start: "#3+#2" gives 3,
        // then 5. A position outside the body is refused, not clamped.
        int q = dir == U'+' ? r.q1 + n : dir == U'-' ? r.q0 - n : n;
        if (q < 0 || q > len) return Fail("address out of range");
        r = Range{q, q};
      } else if (c == U'/' && dir != U'-') {
        std::u32string pattern;
        while (!s->empty() && s->front() != U'/') {
          // The backslash is kept so that an escaped slash does not end the pattern, and
          // ParseLiteral removes it afterwards. The closing slash may be missing.
          if (s->front() == U'\\' && s->size() > 1) {
            pattern.push_back(s->front());
            s->remove_prefix(1);
          }
          pattern.push_back(s->front());
          s->remove_prefix(1);
        }
        if (!s->empty()) s->remove_prefix(1);
        std::optional<LiteralPattern> lit = ParseLiteral(pattern);
        if (!lit) return Fail("bad address syntax");
        std::optional<Range> m = SearchForward(w.body, r.q1, *lit);
        if (!m) return Fail("address out of range");
        r = *m;
      } else {
        return Fail("bad address syntax");
      }
      dir = 0;
      *any = true;
    }
    return r;
  };
  const Range dot = w.addr;
  bool any = false;
  Result<Range> left = simple(&s, dot, &any);
  if (!left) return std::unexpected(left.error());
  if (s.empty()) return *left;
  const char32_t join = s.front();
  s.remove_prefix(1);
  // A missing left side is the start and a missing right side the end: "," is the whole body,
  // "#2," is {2,len} and ",#5" is {0,5}.
  Range a = any ? *left : Range{0, 0};
  Range b{len, len};
  if (!s.empty()) {
    // With the address at {0,0} and a body of six or more, "#4;+#2" gives {4,6}, while in "#4,+#2"
    // the right side counts from the old address, gives 2 and is out of order.
    Result<Range> right = simple(&s, join == U';' ? a : dot, &any);
    if (!right) return std::unexpected(right.error());
    // A second "," or ";" stops simple early and is refused here, so chains such as "#1,#2,#3"
    // fail.
    if (!s.empty()) return Fail("bad address syntax");
    if (any) b = *right;
  }
  if (a.q0 > b.q1) return Fail("addresses out of order");
  return Range{a.q0, b.q1};
}

void State::UserType(Window& w, std::u32string_view text) {
  std::u32string old = w.Tag();
  // Set before the typing so that the tag event for "Undo" comes ahead of the typed characters.
  w.undo = true;
  TagChanged(w, old);
  bool first = true;
  for (char32_t c : text) {
    // Only the first character replaces the selection; each character gets its own event. Typing
    // "ab" over {2,4} replaces that range and leaves the caret at 3, then inserts at 3 and leaves
    // it at 4.
    Range r = first ? w.sel : Range{w.sel.q1, w.sel.q1};
    first = false;
    ReplaceBody(w, r, std::u32string(1, c), 'K');
    w.sel = {r.q0 + 1, r.q0 + 1};
  }
}

void State::TypeIfPlanned(Window& w) {
  // Counts down one planned write per call; with writes = 2 the second call types. The plan is
  // moved out and reset first, so it runs once.
  if (!w.typing || --w.typing->writes > 0) return;
  Window::PlannedTyping t = std::move(*w.typing);
  w.typing.reset();
  // The body may have become shorter since the typing was planned.
  const int q = std::min(t.q, Len(w.body));
  w.sel = {q, q};
  UserType(w, t.text);
}

Result<> State::CtlWrite(Window& w, std::string_view text, const void* owner,
                         CtlOutcome* outcome) {
  CtlOutcome ignored;
  if (!outcome) outcome = &ignored;
  *outcome = CtlOutcome::kAnswer;
  // Acme matches each message by its prefix; a message ends at its
  // newlines, or at the next message's name, or at the end of the write.
  std::optional<std::string> err;
  // Messages are carried out one by one, so those before a failing one keep their effect. Each
  // accepted branch leaves m above 0, which keeps the loop moving.
  size_t n = 0;
  while (n < text.size()) {
    std::string_view p = text.substr(n);
    size_t nl = p.find('\n');
    // Recorded before it is understood, so refused messages appear too. Messages run together, as
    // in "cleandirty", are recorded as "cleandirty" and then "dirty".
    w.ctl.emplace_back(p.substr(0, nl));
    size_t m = 0;
    // The rest of the line after a message name of k bytes, for messages
    // that take one; nullopt when it is empty or has no newline.
    auto line_arg = [&](size_t k) -> std::optional<std::string_view> {
      if (nl == std::string_view::npos || nl == k) return std::nullopt;
      m = nl + 1;
      return p.substr(k, nl - k);
    };
    if (p.starts_with("lock")) {
      // Acme's lock is not recursive: a second one, from any fid, waits
      // while holding the window, and nothing releases it.
      if (w.lock_owner) {
        w.wedged = true;
        *outcome = CtlOutcome::kHang;
        return {};
      }
      // A caller without an owner is recorded as the window's own address, because a null
      // lock_owner means unlocked.
      w.lock_owner = owner ? owner : &w;
      m = 4;
    } else if (p.starts_with("unlock")) {
      // Releasing a lock nobody holds aborts Acme.
      if (!w.lock_owner) {
        *outcome = CtlOutcome::kDie;
        return {};
      }
      w.lock_owner = nullptr;
      m = 6;
    } else if (p.starts_with("clean")) {
      SetDirty(w, false);
      m = 5;
    } else if (p.starts_with("dirty")) {
      SetDirty(w, true);
      m = 5;
    } else if (p.starts_with("show")) {
      m = 4;  // nothing to scroll
    } else if (p.starts_with("name ")) {
      auto name = line_arg(5);
      if (!name) {
        err = "ill-formed control message";
        break;
      }
      if (name->find('\0') != std::string_view::npos) {
        err = "nulls in file name";
        break;
      }
      // A control character is refused, and the window renamed anyway.
      if (std::any_of(name->begin(), name->end(), [](char c) {
            return static_cast<unsigned char>(c) < ' ';
          })) {
        // There is no break: the rest of the write is still carried out, and the error is returned
        // at the end.
        err = "bad character in file name";
      }
      std::u32string old = w.Tag();
      w.name = std::string(*name);
      // A window renamed has not read the file of its new name: a Put over
      // it is refused once unless its identity is the one recorded.
      w.unread = true;
      TagChanged(w, old, 'F');
    } else if (p.starts_with("font ") || p.starts_with("dump ") ||
               p.starts_with("dumpdir ")) {
      // The argument is checked for form only; it changes nothing in the window.
      if (!line_arg(p.starts_with("dumpdir ") ? 8 : 5)) {
        err = "ill-formed control message";
        break;
      }
    } else if (p.starts_with("delete")) {
      // "delete" has to be tested before "del", which is a prefix of it. The rest of the write is
      // dropped, as the window is gone.
      DeleteWindow(w);
      return {};
    } else if (p.starts_with("del")) {
      // WinClean clears the dirty flag when it refuses, so a second "del" with no edit in between
      // succeeds.
      if (!WinClean(w, true)) {
        err = "file dirty";
        break;
      }
      DeleteWindow(w);
      return {};
    } else if (p.starts_with("get")) {
      (void)Get(w);  // a failure shows only as a warning
      m = 3;
    } else if (p.starts_with("put")) {
      (void)Save(w);  // likewise: the write is answered as done
      m = 3;
    } else if (p.starts_with("dot=addr")) {
      w.sel = w.addr;
      m = 8;
    } else if (p.starts_with("addr=dot")) {
      w.addr = w.sel;
      m = 8;
    } else if (p.starts_with("limit=addr")) {
      m = 10;
    } else if (p.starts_with("nomark")) {
      m = 6;
    } else if (p.starts_with("mark")) {
      m = 4;
    } else if (p.starts_with("nomenu")) {
      m = 6;
    } else if (p.starts_with("menu")) {
      m = 4;
    } else if (p.starts_with("cleartag")) {
      std::u32string old = w.Tag();
      w.tag_user.clear();
      TagChanged(w, old);
      m = 8;
    } else {
      err = "ill-formed control message";
      break;
    }
    while (m < p.size() && p[m] == '\n') ++m;
    // Newlines after a message were skipped with it, so blank lines between messages do no harm.
    n += m;
  }
  if (err) return Fail("{}", *err);
  return {};
}

Result<> State::EventWrite(Window& w, std::string_view text) {
  // Acme's syntax: any origin character, the type, two numbers with any
  // blanks around them, a newline. Only executes and looks are taken.
  while (!text.empty()) {
    if (text.size() < 2) return Fail("bad event syntax");
    char type = text[1];
    std::string_view s = text.substr(2);
    auto blanks = [&] {
      while (s.starts_with(' ')) s.remove_prefix(1);
    };
    blanks();
    auto q0 = Number(&s);
    if (!q0) return Fail("bad event syntax");
    blanks();
    auto q1 = Number(&s);
    if (!q1) return Fail("bad event syntax");
    blanks();
    if (!s.starts_with('\n')) return Fail("bad event syntax");
    // Moves past this event before acting on it. "MX4 7" and a newline means origin M, type X and
    // the range {4,7}; the origin is not examined.
    text = s.substr(1);
    bool in_tag = type >= 'a' && type <= 'z';
    if (!in_tag && !(type >= 'A' && type <= 'Z')) {
      return Fail("bad event syntax");
    }
    // Copied afresh for each event, because an earlier event in the same write may have changed
    // the tag or body that the offsets refer to.
    std::u32string t = in_tag ? w.Tag() : w.body;
    if (*q0 < 0 || *q0 > *q1 || *q1 > Len(t)) return Fail("bad event syntax");
    Range r{*q0, *q1};
    switch (type) {
      case 'X':
      case 'x':
        // An empty range is a plain click and grows to a word or the selection. The selection
        // belongs to the body, so a click in the tag passes an empty one.
        if (r.q0 == r.q1) r = Expand(t, r.q0, in_tag ? Range{} : w.sel);
        DefaultExecute(w, t.substr(r.q0, r.q1 - r.q0), std::nullopt);
        break;
      case 'L':
      case 'l':
      case 'R':
      case 'r':
        if (r.q0 == r.q1) r = Expand(t, r.q0, in_tag ? Range{} : w.sel);
        if (!in_tag) {
          DefaultLook(w, r, type == 'R');
        } else {
          // A look in the tag searches the body for the tag's text.
          std::u32string word = t.substr(r.q0, r.q1 - r.q0);
          size_t at = w.body.find(word);
          if (!word.empty() && at != std::u32string::npos) {
            w.sel = {static_cast<int>(at), static_cast<int>(at + word.size())};
          }
        }
        break;
      default:
        return Fail("bad event syntax");
    }
    // The command may have deleted the window; any events left in the write are dropped and the
    // write succeeds.
    if (w.deleted) return {};
  }
  return {};
}

bool State::WinClean(Window& w, bool conservative) {
  // Del from the user is not held up while a client has the event file open; callers passing
  // conservative skip this exception.
  if (!conservative && w.event_open > 0) return true;
  if (!w.dirty || w.Scratch()) return true;
  if (w.name.empty()) {
    if (w.body.size() < 100) return true;
    w.warnings.push_back("unnamed file modified");
  } else {
    w.warnings.push_back(w.name + " modified");
  }
  // The refusal happens once: it warns, clears the flag and returns false, so the same request
  // repeated without an edit goes through.
  SetDirty(w, false);
  return false;
}

void State::RecordRead(Window& w, std::string bytes) {
  w.file = StatIdentity(w.name).value_or(FileIdentity{});
  w.file_bytes = std::move(bytes);
  w.unread = false;
}

// Says what Save would do without changing anything. A file that was only touched has a new time
// but equal bytes, and passes; one that cannot be read does not.
bool State::PutWouldWrite(const Window& w) const {
  if (w.name.empty()) return false;
  auto now = StatIdentity(w.name);
  if (!now || *now == w.file) return true;
  // A file with a new identity that holds what Acme last read or wrote
  // passes.
  return w.file_bytes && ReadBytes(w.name) == w.file_bytes;
}

Result<> State::Save(Window& w) {
  if (w.name.empty()) {
    w.warnings.push_back("no file name");
    return Fail("no file name");
  }
  Result<> res;
  auto now = StatIdentity(w.name);
  if (now && *now != w.file && !PutWouldWrite(w)) {
    std::string warning = w.unread
                              ? w.name + " not written; file already exists"
                              : w.name + " modified since last read";
    w.warnings.push_back(warning);
    // Recorded now: a second Put writes.
    w.file = *now;
    res = Fail("{}", warning);
  } else {
    // Written in place, as Acme does: the file keeps its inode.
    std::string data = ToUtf8(w.body);
    int fd =
        ::open(w.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
      std::string warning =
          fmt::format("can't create file {}: {}", w.name, std::strerror(errno));
      w.warnings.push_back(warning);
      // This path returns before the common log line at the end, so it logs for itself.
      Log(w, "put");
      return Fail("{}", warning);
    }
    bool ok = file::WriteAll(fd, data).has_value();
    struct stat st;
    // Taken from the open descriptor after the write, so the identity is that of the file just
    // written, even if the path has come to name another.
    ok = ok && ::fstat(fd, &st) == 0;
    // An error can show only at close, so it counts as a failed write and the window stays dirty.
    if (::close(fd) != 0) ok = false;
    if (!ok) {
      std::string warning = "can't write file " + w.name;
      w.warnings.push_back(warning);
      res = Fail("{}", warning);
    } else {
      w.file = IdentityOf(st);
      w.file_bytes = std::move(data);
      w.unread = false;
      SetDirty(w, false);
    }
  }
  // Logged whether or not anything was written.
  Log(w, "put");
  return res;
}

Result<> State::Get(Window& w) {
  if (w.name.empty()) {
    w.warnings.push_back("no file name");
    return Fail("no file name");
  }
  // An empty body has nothing to lose and is not checked. Otherwise the first Get on a dirty
  // window is refused with a warning and the next one reads.
  if (!w.body.empty() && !WinClean(w, true)) {
    return Fail("{} modified", w.name);
  }
  auto bytes = ReadBytes(w.name);
  if (!bytes) {
    std::string warning = "can't open " + w.name;
    w.warnings.push_back(warning);
    return Fail("{}", warning);
  }
  ReplaceBody(w, {0, Len(w.body)}, AcmeRunes(*bytes), 'E');
  w.undo = false;
  // ReplaceBody has just marked the window dirty, although the body now matches the file.
  SetDirty(w, false);
  RecordRead(w, std::move(*bytes));
  Log(w, "get");
  return {};
}

Result<> State::UserExecute(Window& w, bool in_tag, Range r, bool pointed,
                            std::optional<std::string> arg) {
  std::u32string t = in_tag ? w.Tag() : w.body;
  if (r.q0 < 0 || r.q0 > r.q1 || r.q1 > Len(t)) {
    return Fail("range {},{} out of the text", r.q0, r.q1);
  }
  Range e = r;
  // For a click only r.q0 counts; a swept range is used exactly as given.
  if (pointed) e = Expand(t, r.q0, in_tag ? Range{} : w.sel);
  std::u32string word = t.substr(e.q0, e.q1 - e.q0);
  if (word.empty()) return Fail("nothing to execute at {}", r.q0);
  std::optional<std::u32string> arg_text;
  Range arg_range;
  if (arg) {
    arg_text = ToRunes(*arg);
    std::u32string sel_text = w.body.substr(w.sel.q0, w.sel.q1 - w.sel.q0);
    size_t at;
    if (arg->empty()) {
      arg_text = sel_text;
      arg_range = w.sel;
    } else if (sel_text == *arg_text) {
      arg_range = w.sel;
    } else if ((at = w.body.find(*arg_text)) != std::u32string::npos) {
      arg_range = {static_cast<int>(at),
                   static_cast<int>(at + arg_text->size())};
    }
  }
  if (w.event_open == 0) {
    DefaultExecute(w, word, arg_text);
    return {};
  }
  char c2 = in_tag ? 'x' : 'X';
  // Clicking on "Put" with an argument gives 1 + 2 + 8 = 11.
  int flag = (IsAcmeCommand(word) ? 1 : 0) | (pointed ? 2 : 0) | (arg ? 8 : 0);
  if (pointed) {
    // The click comes first with the flag and no text, then the expanded range with its text. A
    // click at 5 in the body "foo Del" queues "MX5 5 3 0 " and "MX4 7 0 3 Del".
    QueueEvent(w, 'M', c2, r.q0, r.q1, flag, {});
    QueueEvent(w, 'M', c2, e.q0, e.q1, 0, word);
  } else {
    QueueEvent(w, 'M', c2, r.q0, r.q1, flag, word);
  }
  if (arg) {
    // The argument follows as two more events, its text and then where it lies, written as the
    // window name and two offsets.
    QueueEvent(w, 'M', c2, 0, 0, 0, *arg_text);
    QueueEvent(w, 'M', c2, 0, 0, 0, Location(w, arg_range));
  }
  return {};
}

Result<> State::UserLook(Window& w, bool in_tag, Range r, bool pointed,
                         bool reverse) {
  std::u32string t = in_tag ? w.Tag() : w.body;
  if (r.q0 < 0 || r.q0 > r.q1 || r.q1 > Len(t)) {
    return Fail("range {},{} out of the text", r.q0, r.q1);
  }
  Range e = r;
  if (pointed) e = Expand(t, r.q0, in_tag ? Range{} : w.sel);
  if (w.event_open == 0) {
    // With no event reader a look in the tag does nothing, as DefaultLook works on body ranges.
    if (!in_tag) DefaultLook(w, e, reverse);
    return {};
  }
  char c2 = in_tag ? (reverse ? 'r' : 'l') : (reverse ? 'R' : 'L');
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
    // An argument passed in wins over the swept one. Only the first separator is dropped, so "Look
    // foo bar" looks for "foo bar".
    if (!arg && !rest.empty()) arg = rest;
  }
  if (text == U"Del") {
    if (WinClean(w, false)) DeleteWindow(w);
  } else if (text == U"Delete") {
    DeleteWindow(w);
  } else if (text == U"Put") {
    (void)Save(w);  // a refusal shows as a warning
  } else if (text == U"Get") {
    (void)Get(w);
  } else if (text == U"Look") {
    std::u32string what =
        arg ? *arg : w.body.substr(w.sel.q0, w.sel.q1 - w.sel.q0);
    if (what.empty()) return;
    // Starts after the selection so that repeated looks move on, and wraps to the start when
    // nothing follows.
    size_t at = w.body.find(what, w.sel.q1);
    if (at == std::u32string::npos) at = w.body.find(what);
    if (at != std::u32string::npos) {
      w.sel = {static_cast<int>(at), static_cast<int>(at + what.size())};
    }
  }
  // Other words would run as external commands; nothing to model.
}

void State::DefaultLook(Window& w, Range r, bool reverse) {
  std::u32string what = w.body.substr(r.q0, r.q1 - r.q0);
  if (what.empty()) return;
  size_t at;
  if (reverse) {
    // Starting the search at r.q0 - 1 admits only matches that begin before r. At 0 there are
    // none, and the subtraction would turn into a huge offset, so the search goes straight to the
    // wrap from the end.
    at = r.q0 > 0 ? w.body.rfind(what, r.q0 - 1) : std::u32string::npos;
    if (at == std::u32string::npos) at = w.body.rfind(what);
  } else {
    at = w.body.find(what, r.q1);
    if (at == std::u32string::npos) at = w.body.find(what);
  }
  if (at != std::u32string::npos) {
    w.sel = {static_cast<int>(at), static_cast<int>(at + what.size())};
  }
}

void State::Changed() {
  for (auto& c : conns) {
    if (ended) break;
    for (auto it = c->pending.begin(); it != c->pending.end();) {
      Pending& p = it->second;
      p9::Fcall r;
      r.tag = it->first;
      bool answered = false;
      // These stay in pending and get no reply from here, whatever changes.
      if (p.hung || p.orphan) {
        // never
      } else if (p.kind == Kind::Event) {
        Window& w = *p.win;
        if (w.deleted) {
          // A read that waited when the window went.
          r.type = p9::Rerror;
          r.ename = "window shut down";
          answered = true;
        } else if (!w.events.empty()) {
          r.type = p9::Rread;
          // The count is in bytes and may cut an event in two; the remainder stays queued for the
          // next read.
          r.data = w.events.substr(0, p.count);
          w.events.erase(0, r.data.size());
          answered = true;
        }
      } else if (p.kind == Kind::Log) {
        auto& lines = p.log->lines;
        if (!lines.empty()) {
          // One whole line, whatever the count.
          r.type = p9::Rread;
          r.data = std::move(lines.front());
          lines.pop_front();
          answered = true;
        }
      }
      if (!answered) {
        ++it;
        continue;
      }
      // Removed before the reply is sent, so a tag is answered once. p is no longer valid from
      // here on; r holds its own data.
      it = c->pending.erase(it);
      if (r.type == p9::Rread && r.data.size() + kRreadHeader > c->msize) {
        Die("a reply longer than the message size");
        break;
      }
      c->Send(std::move(r));
    }
  }
  // Raised and announced even when no read was answered, so that waiters on cv look at the state
  // again.
  ++version;
  cv.notify_all();
}

void Connection::Send(p9::Fcall f) {
  std::lock_guard lock(out_mu);
  // Once done is set, replies are silently dropped instead of piling up in out.
  if (done) return;
  out.push_back(std::move(f));
  out_cv.notify_all();
}

void Connection::Shutdown() {
  std::lock_guard lock(out_mu);
  // Wakes threads blocked on the socket but does not close it. closed is checked under out_mu so
  // that a descriptor already given up is left alone.
  if (!closed) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace tavelo::testing::acmeimpl
