// Search words, the service's filter and the listing window's text.

#include "app/search.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "acme/acme.h"
#include "app/index_edit.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "note/listing.h"
#include "service/fs.h"

namespace tavelo::app {

// Writes the listing of rs over the window's body and remembers rs as
// drawn. text, when given, is that listing made already; else it is made
// and written a message at a time, and never held whole.
static Result<> DrawListing(acme::Win& w, note::Results rs,
                            const std::string* text);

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

// The listing window's state: what it shows and a digest of the text it
// was last given. Guarded by ListingMutex.
struct WindowState {
  ListingView view;
  uint64_t drawn_hash = 0;
  size_t drawn_size = 0;
  bool drawn_valid = false;
};

WindowState& State() {
  static WindowState* s = new WindowState;
  return *s;
}

// The characters of text up to byte offset end.
int CharsIn(std::string_view text, size_t end) {
  int n = 0;
  for (size_t i = 0; i < end && i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++n;
  }
  return n;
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

// FNV-1a over a text, which may come in pieces: Digest(b, Digest(a)) is
// the digest of a and b together.
constexpr uint64_t kDigestStart = 14695981039346656037ull;

uint64_t Digest(std::string_view text, uint64_t h = kDigestStart) {
  for (char c : text) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  return h;
}

// Writes the listing of rs to the window's data file as it is made, in
// requests of the largest size, cut only between characters; digest and
// size take in what was written.
Result<> StreamListing(acme::Win& w, const note::Results& rs, uint64_t* digest,
                       size_t* size) {
  Result<size_t> unit = w.IoUnit("data");
  if (!unit) return Fail(std::move(unit.error()));
  std::string buf;
  buf.reserve(*unit + 256);
  bool wrote = false;
  auto flush = [&](size_t n) -> Result<> {
    std::string_view piece(buf.data(), n);
    if (Result<> r = w.Write("data", piece); !r) return r;
    *digest = Digest(piece, *digest);
    *size += n;
    buf.erase(0, n);
    wrote = true;
    return {};
  };
  for (const auto& r : rs) {
    note::AppendLine(buf, *r);
    while (buf.size() >= *unit) {
      // Back up to the start of a character cut in two, if any.
      size_t n = *unit;
      while (n > 0 && *unit - n < 3 &&
             (static_cast<unsigned char>(buf[n]) & 0xC0) == 0x80) {
        --n;
      }
      if ((static_cast<unsigned char>(buf[n]) & 0xC0) == 0x80) n = *unit;
      if (Result<> f = flush(n); !f) return f;
    }
  }
  // An empty listing is still written: it clears the body.
  if (!buf.empty() || !wrote) return flush(buf.size());
  return {};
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
  if (Result<> r = DrawListing(w, std::move(*rs), nullptr); !r) return r;
  State().view = std::move(view);
  if (cut) return Fail("{}", service::ScanBoundText());
  return {};
}

}  // namespace

namespace {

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

Result<> Redraw(acme::Win& w, bool keep_line) {
  Result<note::Results> rs = ListingOf(State().view, nullptr);
  if (!rs) return Fail(std::move(rs.error()));
  if (!keep_line) return DrawListing(w, std::move(*rs), nullptr);

  const std::string text = note::MarshalListing(*rs);
  WindowState& st = State();
  if (st.drawn_valid && st.drawn_size == text.size() &&
      st.drawn_hash == Digest(text)) {
    return {};
  }
  // The note on the cursor's line, and the line's number, before.
  std::string id;
  size_t line = 0;
  (void)w.Ctl("addr=dot");
  Result<std::pair<int, int>> dot = w.ReadAddr();
  Result<std::string> body = w.ReadAll("body");
  if (dot && body) {
    size_t at = ByteOf(*body, dot->first);
    size_t start = body->rfind('\n', at == 0 ? 0 : at - 1);
    start = (start == std::string::npos || at == 0) ? 0 : start + 1;
    line = static_cast<size_t>(
        std::count(body->begin(), body->begin() + start, '\n'));
    id = body->substr(start, body->find(" | ", start) - start);
  }
  if (Result<> r = DrawListing(w, std::move(*rs), &text); !r) return r;
  // The same note's line if it is still listed, else the same line number.
  size_t to = std::string::npos;
  if (note::IsIdentifier(id)) {
    const std::string head = id + " | ";
    if (text.starts_with(head)) {
      to = 0;
    } else if (size_t p = text.find("\n" + head); p != std::string::npos) {
      to = p + 1;
    }
  }
  if (to == std::string::npos) {
    to = 0;
    for (size_t n = 0; n < line; ++n) {
      size_t nl = text.find('\n', to);
      if (nl == std::string::npos || nl + 1 >= text.size()) break;
      to = nl + 1;
    }
  }
  (void)w.Addr(fmt::format("#{}", CharsIn(text, to)));
  (void)w.Ctl("dot=addr");
  return {};
}

Result<> RefreshWindow(acme::Win& w, const note::Results& rs) {
  return DrawListing(w, rs, nullptr);
}

static Result<> DrawListing(acme::Win& w, note::Results rs,
                            const std::string* text) {
  WindowState& st = State();
  // What the window drew before is gone with the text written over it.
  RememberDrawn(w.id(), {});
  (void)w.Addr(",");
  uint64_t digest = kDigestStart;
  size_t size = 0;
  Result<> drawn;
  if (text != nullptr) {
    digest = Digest(*text);
    size = text->size();
    drawn = w.Write("data", *text);
  } else {
    drawn = StreamListing(w, rs, &digest, &size);
  }
  // Put compares the user's edits with what was drawn here. When the text
  // did not reach the window, what it shows is not this listing.
  if (drawn) {
    st.drawn_hash = digest;
    st.drawn_size = size;
    st.drawn_valid = true;
    // Put alone needs the records in the order of identifiers: they are
    // put in that order when it asks.
    RememberShown(w.id(), std::move(rs));
  } else {
    RememberDrawn(w.id(), {});
    st.drawn_valid = false;
  }
  // The listing is what the notes are: nothing of it is unsaved.
  (void)w.Ctl("clean");
  if (!drawn) return Wrapf(std::move(drawn.error()), "failed to write listing");
  return {};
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
