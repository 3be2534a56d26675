// Search words, the service's filter and the listing window's text.

#include "app/search.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "acme/acme.h"
#include "app/index_edit.h"
#include "app/redraw.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "note/listing.h"
#include "service/fs.h"

namespace tavelo::app {

// Writes the listing of rs over the window's body and remembers what it
// wrote as drawn; under a watch it stops for the user (false).
static Result<bool> DrawListing(acme::Win& w, note::Results rs,
                                const UserWatch* watch);

std::vector<std::string> ParseArgs(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  bool in_quote = false;
  bool escaped = false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t c = unicode::Decode(s, i, &len);
    i += len;
    if (escaped) {
      unicode::Append(&word, c);
      escaped = false;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_quote) {
        unicode::Append(&word, c);
      } else if (!word.empty()) {
        words.push_back(std::move(word));
        word.clear();
      }
    } else if (c == '"') {
      in_quote = !in_quote;
    } else if (c == '\\' && in_quote && i < s.size() &&
               (s[i] == '"' || s[i] == '\\')) {
      // Drop the backslash; the next character is taken literally.
      escaped = true;
    } else {
      unicode::Append(&word, c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  for (std::string& w : words) w = std::string(unicode::TrimSpace(w));
  return words;
}

namespace {

// The listing window's state: what it shows, and the lines it drew there
// with each line's length in characters, newline included. Guarded by
// ListingMutex.
struct WindowState {
  ListingView view;
  note::Results lines;
  std::vector<uint32_t> chars;
  bool drawn_valid = false;
};

WindowState& State() {
  static WindowState* s = new WindowState;
  return *s;
}

uint32_t CharsOf(std::string_view text) {
  uint32_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string LineText(const note::Metadata& r) {
  std::string line;
  note::AppendLine(line, r);
  return line;
}

// The byte offset of character q of text (its end when shorter).
size_t ByteOf(std::string_view text, int q) {
  size_t i = 0;
  for (int n = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (n == q) return i;
      ++n;
    }
  }
  return text.size();
}

// The character offset where line n of a drawn listing starts.
int StartOf(const std::vector<uint32_t>& chars, size_t n) {
  int64_t q = 0;
  for (size_t i = 0; i < n && i < chars.size(); ++i) q += chars[i];
  return static_cast<int>(q);
}

// The line of a drawn listing that holds character q, and q's place in
// it; nullopt past the end.
std::optional<std::pair<size_t, int>> LineAt(const std::vector<uint32_t>& chars,
                                             int q) {
  int64_t start = 0;
  for (size_t i = 0; i < chars.size(); ++i) {
    if (q < start + chars[i]) return std::pair{i, static_cast<int>(q - start)};
    start += chars[i];
  }
  return std::nullopt;
}

// The cursor's offsets; nullopt when they cannot be read.
std::optional<std::pair<int, int>> Dot(acme::Win& w) {
  if (!w.Ctl("addr=dot")) return std::nullopt;
  Result<std::pair<int, int>> dot = w.ReadAddr();
  if (!dot) return std::nullopt;
  return *dot;
}

void SetDot(acme::Win& w, int q) {
  (void)w.Addr(fmt::format("#{}", q));
  (void)w.Ctl("dot=addr");
}

void SetDrawn(acme::Win& w, note::Results lines, std::vector<uint32_t> chars) {
  WindowState& st = State();
  st.lines = lines;
  st.chars = std::move(chars);
  st.drawn_valid = true;
  // Put alone needs the records in the order of identifiers: they are put
  // in that order when it asks.
  RememberShown(w.id(), std::move(lines));
}

// Marks the window clean after a draw: the listing is what the notes are.
// Under a watch only while the user has edited nothing, and made dirty
// again when an edit came just as it was marked.
void MarkClean(acme::Win& w, const UserWatch* watch) {
  if (watch != nullptr && watch->edited()) return;
  (void)w.Ctl("clean");
  if (watch != nullptr && watch->edited()) (void)w.Ctl("dirty");
}

// How far a full draw came.
struct Written {
  bool cleared = false;  // the body was emptied for the listing
  size_t lines = 0;      // lines written after that
  bool stopped = false;  // stopped for the user
};

// Writes the listing of rs as it is made: the body is emptied through
// data, then the lines are appended through body in requests of the
// largest size cut between lines, so that what the user types meanwhile
// stays where it was typed (and a character cut in two is joined again).
// Under a watch it stops before a request once the user acted. chars
// takes the length of each line written.
Result<Written> WriteLines(acme::Win& w, const note::Results& rs,
                           std::vector<uint32_t>* chars,
                           const UserWatch* watch) {
  Result<size_t> unit = w.IoUnit("body");
  if (!unit) return Fail(std::move(unit.error()));
  Written done;
  auto acted = [&] { return watch != nullptr && watch->acted(); };
  if (acted()) {
    done.stopped = true;
    return done;
  }
  if (Result<> r = w.Addr(","); !r) return Fail(std::move(r.error()));
  if (Result<> r = w.Write("data", ""); !r) return Fail(std::move(r.error()));
  done.cleared = true;
  std::string buf;
  buf.reserve(*unit);
  size_t in_buf = 0;
  auto flush = [&]() -> Result<> {
    if (acted()) {
      done.stopped = true;
      return {};
    }
    if (Result<> r = w.Write("body", buf); !r) return r;
    done.lines += in_buf;
    in_buf = 0;
    buf.clear();
    return {};
  };
  std::string line;
  for (const auto& r : rs) {
    line.clear();
    note::AppendLine(line, *r);
    if (!buf.empty() && buf.size() + line.size() > *unit) {
      if (Result<> f = flush(); !f) return Fail(std::move(f.error()));
      if (done.stopped) break;
    }
    buf += line;
    ++in_buf;
    chars->push_back(CharsOf(line));
  }
  if (!done.stopped && !buf.empty()) {
    if (Result<> f = flush(); !f) return Fail(std::move(f.error()));
  }
  chars->resize(done.lines);
  return done;
}

Result<note::Results> ListingOf(const ListingView& view, bool* cut) {
  if (view.links) {
    return view.out ? service::ListLinks(view.text)
                    : service::ListBacklinks(view.text);
  }
  Result<SearchRequest> req = ParseSearch(view.text);
  if (!req) return Fail(std::move(req.error()));
  return service::ListNotes(req->filter_query, req->sort_by, req->order, cut);
}

Result<> ShowView(acme::Win& w, ListingView view) {
  bool cut = false;
  Result<note::Results> rs = ListingOf(view, &cut);
  if (!rs) return Fail(std::move(rs.error()));
  Result<bool> r = DrawListing(w, std::move(*rs), nullptr);
  if (!r) return Fail(std::move(r.error()));
  State().view = std::move(view);
  if (cut) return Fail("{}", service::ScanBoundText());
  return {};
}

// Whether every double quote that ParseArgs would open is closed.
bool QuotesBalanced(std::string_view s) {
  bool in_quote = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '"') {
      in_quote = !in_quote;
    } else if (s[i] == '\\' && in_quote && i + 1 < s.size() &&
               (s[i + 1] == '"' || s[i + 1] == '\\')) {
      ++i;
    }
  }
  return !in_quote;
}

// A word that held blanks between quotes, quoted again for the filter
// query: "field:value" as field:"value".
std::string Requoted(const std::string& word) {
  if (word.find_first_of(" \t\n") == std::string::npos ||
      word.find_first_of("\"'") != std::string::npos) {
    return word;
  }
  size_t at = 0;
  if (at < word.size() && word[at] == '!') ++at;
  size_t colon = at;
  while (colon < word.size() && word[colon] >= 'a' && word[colon] <= 'z') {
    ++colon;
  }
  if (colon > at && colon < word.size() && word[colon] == ':') {
    return word.substr(0, colon + 1) + '"' + word.substr(colon + 1) + '"';
  }
  return word.substr(0, at) + '"' + word.substr(at) + '"';
}

}  // namespace

Result<SearchRequest> ParseSearch(std::string_view search_text) {
  static constexpr std::string_view kSortPrefix = "sort:";
  if (!QuotesBalanced(search_text)) {
    return Fail("unbalanced quote in {}", Quote(search_text));
  }
  SearchRequest req;
  bool first = true;
  for (const std::string& raw : ParseArgs(search_text)) {
    const std::string word = Requoted(raw);
    if (word.starts_with(kSortPrefix)) {
      Result<> r =
          note::ApplySortWord(std::string_view(word).substr(kSortPrefix.size()),
                              &req.sort_by, &req.order);
      if (!r) return Fail(std::move(r.error()));
      continue;
    }
    if (!first) req.filter_query.push_back(' ');
    req.filter_query.append(word);
    first = false;
  }
  return req;
}

std::mutex& ListingMutex() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

Result<> ShowSearch(acme::Win& w, std::string_view search_text) {
  return ShowView(w, ListingView{false, std::string(search_text)});
}

Result<> ShowLinks(acme::Win& w, const std::string& identifier, bool out) {
  return ShowView(w, ListingView{true, identifier, out});
}

bool IsScanBound(const Error& err) {
  return err.message() == service::ScanBoundText();
}

namespace {

// Draws rs in full; the cursor stays on the line of the note it was on,
// or on the same line number.
Result<bool> DrawKeepingLine(acme::Win& w, note::Results rs,
                             const UserWatch* watch) {
  WindowState& st = State();
  std::string id;
  std::optional<size_t> line;
  int place = 0;
  // Only a hint for the cursor: the lines last drawn, even when the window
  // no longer holds them whole.
  if (!st.lines.empty()) {
    if (std::optional<std::pair<int, int>> dot = Dot(w)) {
      if (auto at = LineAt(st.chars, dot->first)) {
        line = at->first;
        place = at->second;
        id = st.lines[at->first]->identifier;
      }
    }
  }
  Result<bool> done = DrawListing(w, std::move(rs), watch);
  if (!done || !*done || !line || st.lines.empty()) return done;
  size_t to = std::min(*line, st.lines.size() - 1);
  for (size_t i = 0; i < st.lines.size(); ++i) {
    if (st.lines[i]->identifier == id) {
      to = i;
      break;
    }
  }
  // The same character of the note's line; the line's start for another.
  if (st.lines[to]->identifier != id) place = 0;
  SetDot(w, StartOf(st.chars, to) +
                std::min(place, static_cast<int>(st.chars[to]) - 1));
  return done;
}

// Lines [from, to) of rs in pieces of at most unit bytes, cut between
// lines: the first and last line of each.
std::vector<std::pair<size_t, size_t>> Pieces(const note::Results& rs,
                                              size_t from, size_t to,
                                              size_t unit) {
  std::vector<std::pair<size_t, size_t>> pieces;
  size_t bytes = 0;
  for (size_t i = from; i < to; ++i) {
    size_t n = LineText(*rs[i]).size();
    if (pieces.empty() || bytes + n > unit) {
      pieces.emplace_back(i, i + 1);
      bytes = n;
    } else {
      pieces.back().second = i + 1;
      bytes += n;
    }
  }
  return pieces;
}

// What one edit came to.
enum class Edited { kDone, kStopped, kMoved };

// Edits the window's lines where the drawn listing and now differ, hunk by
// hunk from the bottom, each line by an address of its own text. While
// it works the window shows old's lines [0, i) and then now's lines from
// j on; that is what it drew when it stops.
Result<bool> ApplyHunks(acme::Win& w, const note::Results& now,
                        const std::vector<Hunk>& hunks,
                        const UserWatch& watch) {
  WindowState& st = State();
  const note::Results old = st.lines;
  const std::vector<uint32_t> oc = st.chars;
  Result<size_t> unit = w.IoUnit("data");
  if (!unit) return Fail(std::move(unit.error()));

  // The new lines' lengths, and where each hunk's first old line starts.
  std::vector<uint32_t> nc(now.size());
  std::vector<int> at(hunks.size());
  {
    size_t oi = 0, nj = 0;
    int64_t q = 0;
    for (size_t k = 0; k < hunks.size(); ++k) {
      const Hunk& h = hunks[k];
      for (; oi < h.old_begin; ++oi, ++nj) {
        nc[nj] = oc[oi];
        q += oc[oi];
      }
      at[k] = static_cast<int>(q);
      for (; oi < h.old_end; ++oi) q += oc[oi];
      for (; nj < h.new_end; ++nj) nc[nj] = CharsOf(LineText(*now[nj]));
    }
    for (; oi < old.size(); ++oi, ++nj) nc[nj] = oc[oi];
  }

  // The cursor, when it is on a line that is rewritten.
  std::optional<std::pair<size_t, int>> cursor;  // old line, place in it
  std::optional<size_t> cursor_hunk;
  if (std::optional<std::pair<int, int>> dot = Dot(w)) {
    cursor = LineAt(oc, dot->first);
    for (size_t k = 0; cursor && k < hunks.size(); ++k) {
      if (cursor->first >= hunks[k].old_begin &&
          cursor->first < hunks[k].old_end) {
        cursor_hunk = k;
      }
    }
  }

  size_t i = old.size(), j = now.size();
  auto drawn = [&] {
    note::Results lines(old.begin(), old.begin() + i);
    lines.insert(lines.end(), now.begin() + j, now.end());
    std::vector<uint32_t> chars(oc.begin(), oc.begin() + i);
    chars.insert(chars.end(), nc.begin() + j, nc.end());
    SetDrawn(w, std::move(lines), std::move(chars));
  };
  auto edit = [&](const std::string& addr,
                  std::string_view text) -> Result<Edited> {
    if (watch.acted()) return Edited::kStopped;
    if (Result<> a = w.Addr(addr); !a) {
      if (watch.acted()) return Edited::kStopped;
      if (a.error().message() == "address out of range") return Edited::kMoved;
      return Fail(std::move(a.error()));
    }
    if (watch.acted()) return Edited::kStopped;
    if (Result<> d = w.Write("data", text); !d)
      return Fail(std::move(d.error()));
    return Edited::kDone;
  };

  Edited end = Edited::kDone;
  Result<> failed;
  for (size_t k = hunks.size(); k-- > 0 && end == Edited::kDone && failed;) {
    const Hunk& h = hunks[k];
    i = h.old_end;
    j = h.new_end;
    const int q0 = at[k];
    auto step = [&](const std::string& addr, std::string_view text) {
      Result<Edited> e = edit(addr, text);
      if (!e) {
        failed = Fail(std::move(e.error()));
        return false;
      }
      end = *e;
      return end == Edited::kDone;
    };
    // The old lines but the first go, from the bottom.
    bool ok = true;
    if (h.old_end > h.old_begin) {
      int q = q0;
      for (size_t l = h.old_begin; l + 1 < h.old_end; ++l) q += oc[l];
      for (size_t l = h.old_end - 1; ok && l > h.old_begin; --l) {
        ok = step(
            acme::LineAddress(q, LineText(*old[l]), acme::LinePart::kWhole),
            "");
        if (ok) i = l;
        q -= oc[l - 1];
      }
    }
    bool replace = h.old_end > h.old_begin;
    std::vector<std::pair<size_t, size_t>> pieces =
        Pieces(now, h.new_begin, h.new_end, *unit);
    for (size_t p = pieces.size(); ok && p-- > 0;) {
      std::string text;
      for (size_t l = pieces[p].first; l < pieces[p].second; ++l)
        note::AppendLine(text, *now[l]);
      std::string addr;
      if (replace) {
        addr = acme::LineAddress(q0, LineText(*old[h.old_begin]),
                                 acme::LinePart::kWhole);
      } else if (j < now.size()) {
        addr = acme::LineAddress(q0, LineText(*now[j]), acme::LinePart::kStart);
      } else {
        addr = acme::LineAddress(q0 - static_cast<int>(oc[i - 1]),
                                 LineText(*old[i - 1]), acme::LinePart::kEnd);
      }
      ok = step(addr, text);
      if (ok) {
        if (replace) i = h.old_begin;
        replace = false;
        j = pieces[p].first;
      }
    }
    if (ok && replace) {
      ok = step(acme::LineAddress(q0, LineText(*old[h.old_begin]),
                                  acme::LinePart::kWhole),
                "");
      if (ok) i = h.old_begin;
    }
  }
  if (failed && end == Edited::kDone) {
    i = 0;
    j = 0;
  }
  const bool wrote = i != old.size() || j != now.size();
  drawn();
  if (!failed) return Fail(std::move(failed.error()));
  if (end == Edited::kMoved) {
    // The window does not hold the text drawn: someone else changed it,
    // or the user's typing is not reported yet. It is drawn again in full
    // on the next round, when it is still clean then.
    st.drawn_valid = false;
    if (wrote) MarkClean(w, &watch);
    return false;
  }
  if (end == Edited::kDone && cursor_hunk) {
    // The cursor's note, wherever it went, else where its line was.
    const Hunk& h = hunks[*cursor_hunk];
    const std::string& id = old[cursor->first]->identifier;
    std::optional<size_t> m;
    for (size_t n = h.new_begin; n < h.new_end && !m; ++n) {
      if (now[n]->identifier == id) m = n;
    }
    for (size_t n = 0; n < now.size() && !m; ++n) {
      if (now[n]->identifier == id) m = n;
    }
    int to = m ? StartOf(nc, *m) +
                     std::min(cursor->second, static_cast<int>(nc[*m]) - 1)
               : StartOf(nc, h.new_begin);
    if (!watch.acted()) SetDot(w, to);
  }
  MarkClean(w, &watch);
  return end == Edited::kDone;
}

}  // namespace

Result<> Redraw(acme::Win& w, bool keep_line) {
  Result<note::Results> rs = ListingOf(State().view, nullptr);
  if (!rs) return Fail(std::move(rs.error()));
  Result<bool> done = keep_line ? DrawKeepingLine(w, std::move(*rs), nullptr)
                                : DrawListing(w, std::move(*rs), nullptr);
  if (!done) return Fail(std::move(done.error()));
  return {};
}

Result<bool> RedrawChanges(acme::Win& w, const UserWatch& watch) {
  Result<note::Results> rs = ListingOf(State().view, nullptr);
  if (!rs) return Fail(std::move(rs.error()));
  WindowState& st = State();
  if (!st.drawn_valid || st.lines.empty() || rs->empty()) {
    return DrawKeepingLine(w, std::move(*rs), &watch);
  }
  std::vector<Hunk> hunks = DiffListings(st.lines, *rs);
  if (hunks.empty()) {
    // The same text, perhaps of new records.
    SetDrawn(w, std::move(*rs), st.chars);
    return true;
  }
  size_t gone = 0, came = 0;
  for (const Hunk& h : hunks) {
    gone += h.old_end - h.old_begin;
    came += h.new_end - h.new_begin;
  }
  if (2 * std::max(gone, came) > std::max(st.lines.size(), rs->size())) {
    return DrawKeepingLine(w, std::move(*rs), &watch);
  }
  return ApplyHunks(w, *rs, hunks, watch);
}

void AdoptBody(acme::Win& w, std::string_view body,
               const note::Results& records) {
  WindowState& st = State();
  std::vector<uint32_t> chars;
  chars.reserve(records.size());
  for (size_t at = 0; at < body.size();) {
    size_t nl = body.find('\n', at);
    size_t end = nl == std::string_view::npos ? body.size() : nl + 1;
    std::string_view line = body.substr(at, end - at);
    at = end;
    // A blank line is no line of the listing: drawn again in full next
    // time.
    if (unicode::TrimSpace(line).empty()) {
      st.drawn_valid = false;
      return;
    }
    chars.push_back(CharsOf(line));
  }
  if (chars.size() != records.size()) {
    st.drawn_valid = false;
    return;
  }
  st.lines = records;
  st.chars = std::move(chars);
  st.drawn_valid = true;
  (void)w;
}

std::string IdentifierAtCursor(acme::Win& w) {
  WindowState& st = State();
  std::optional<std::pair<int, int>> dot = Dot(w);
  if (!dot) return "";
  if (Result<bool> modified = w.Modified();
      modified && !*modified && st.drawn_valid) {
    auto at = LineAt(st.chars, dot->first);
    if (!at) return "";
    return st.lines[at->first]->identifier;
  }
  Result<std::string> body = w.ReadAll("body");
  if (!body) return "";
  size_t at = ByteOf(*body, dot->first);
  size_t nl = at == 0 ? std::string::npos : body->rfind('\n', at - 1);
  size_t start = nl == std::string::npos ? 0 : nl + 1;
  size_t end = body->find(" | ", start);
  if (end == std::string::npos) return "";
  std::string id = body->substr(start, end - start);
  return note::IsIdentifier(id) ? id : "";
}

Result<> RefreshWindow(acme::Win& w, const note::Results& rs) {
  Result<bool> done = DrawListing(w, rs, nullptr);
  if (!done) return Fail(std::move(done.error()));
  return {};
}

static Result<bool> DrawListing(acme::Win& w, note::Results rs,
                                const UserWatch* watch) {
  WindowState& st = State();
  std::vector<uint32_t> chars;
  Result<Written> written = WriteLines(w, rs, &chars, watch);
  if (written && !written->cleared) return false;  // the window unchanged
  if (written) {
    rs.resize(written->lines);
    SetDrawn(w, std::move(rs), std::move(chars));
  } else {
    // Put compares the user's edits with what was drawn: the window shows
    // none of this listing whole.
    RememberDrawn(w.id(), {});
    st.drawn_valid = false;
  }
  MarkClean(w, watch);
  if (!written) {
    return Wrapf(std::move(written.error()), "failed to write listing");
  }
  return !written->stopped;
}

void RefreshWindowWithDefaults(acme::Win& w, std::string_view command) {
  if (Result<> r = ShowSearch(w, ""); !r)
    log::Printf("{}: {}", command, r.error());
}

void CursorToTop(acme::Win& w) {
  (void)w.Addr("#0");
  (void)w.Ctl("dot=addr\nshow");
}

}  // namespace tavelo::app
