// Finding a block's lines and reading its values, in the quoting rules
// of each form.

#include "note/block.h"

#include "base/strings.h"
#include "base/unicode.h"

namespace tavelo::note {

namespace {

// One line of a content: [begin, end) is its text, next is past its line
// ending ("\n" or "\r\n"; nothing on a last line without one).
struct LineRef {
  size_t begin;
  size_t end;
  size_t next;
};

LineRef LineAt(std::string_view content, size_t pos) {
  const size_t nl = content.find('\n', pos);
  if (nl == std::string_view::npos) {
    return {pos, content.size(), content.size()};
  }
  const size_t end = (nl > pos && content[nl - 1] == '\r') ? nl - 1 : nl;
  return {pos, end, nl + 1};
}

constexpr std::string_view kByteOrderMark = "\xef\xbb\xbf";

// A line's text; the first line without a byte order mark in front.
std::string_view LineText(std::string_view content, const LineRef& l) {
  std::string_view t = content.substr(l.begin, l.end - l.begin);
  if (l.begin == 0 && t.starts_with(kByteOrderMark)) {
    t.remove_prefix(kByteOrderMark.size());
  }
  return t;
}

// Where text(content, l) starts in content.
size_t TextStart(std::string_view content, const LineRef& l) {
  return l.begin + (l.begin == 0 && content.starts_with(kByteOrderMark)
                        ? kByteOrderMark.size()
                        : 0);
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool AllBlanks(std::string_view s) {
  for (char c : s) {
    if (!IsBlank(c)) return false;
  }
  return true;
}

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

bool IsAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A fence line: the fence itself, then nothing but blanks.
bool IsFence(std::string_view line, std::string_view fence) {
  return line.starts_with(fence) && AllBlanks(line.substr(fence.size()));
}

// A plain-text closing line: one or more hyphens, then blanks.
bool IsHyphenLine(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && line[i] == '-') ++i;
  return i > 0 && AllBlanks(line.substr(i));
}

// "key:" at the start of a line (plain-text and YAML key lines): the
// length of the key, or 0.
size_t ColonKey(std::string_view line) {
  if (line.empty() || !IsAlpha(line[0])) return 0;
  size_t i = 1;
  while (i < line.size() && (IsAlpha(line[i]) || IsDigit(line[i]) ||
                             line[i] == '_' || line[i] == '-')) {
    ++i;
  }
  return (i < line.size() && line[i] == ':') ? i : 0;
}

// "#+key:" (an Org keyword line): the length of the key, or 0. A
// "#+begin_..." or "#+end_..." line opens or closes a body block and is
// never a keyword line.
size_t OrgKey(std::string_view line) {
  if (!line.starts_with("#+")) return 0;
  size_t i = 2;
  while (i < line.size() && line[i] != ':' && !IsBlank(line[i])) ++i;
  if (i == 2 || i >= line.size() || line[i] != ':') return 0;
  const std::string_view key = line.substr(2, i - 2);
  if (EqualFold(key.substr(0, std::min<size_t>(6, key.size())), "begin_") ||
      EqualFold(key.substr(0, std::min<size_t>(4, key.size())), "end_")) {
    return 0;
  }
  return i - 2;
}

constexpr std::string_view kOrgKeys[kKeyCount] = {"title", "filetags",
                                                  "identifier", "signature"};
constexpr std::string_view kKeys[kKeyCount] = {"title", "tags", "identifier",
                                               "signature"};

// Which of the four keys line states in the form of type, and where its
// value starts.
std::optional<Key> KeyOf(std::string_view line, FileType type, size_t* value) {
  if (type == FileType::kOrg) {
    const size_t n = OrgKey(line);
    if (n == 0) return std::nullopt;
    for (int k = 0; k < kKeyCount; ++k) {
      if (EqualFold(line.substr(2, n), kOrgKeys[k])) {
        *value = SkipBlanks(line, n + 3);
        return Key(k);
      }
    }
    return std::nullopt;
  }
  for (int k = 0; k < kKeyCount; ++k) {
    if (!line.starts_with(kKeys[k])) continue;
    size_t i = kKeys[k].size();
    if (type == FileType::kMdToml) {
      i = SkipBlanks(line, i);
      if (i >= line.size() || line[i] != '=') continue;
    } else if (i >= line.size() || line[i] != ':') {
      continue;
    }
    *value = SkipBlanks(line, i + 1);
    return Key(k);
  }
  return std::nullopt;
}

// The length of the quoted text at s[0] (a '"' or a "'"), both quotes
// included, on one line; 0 when it is not closed there.
size_t QuotedLength(std::string_view s, FileType type) {
  const char q = s[0];
  for (size_t i = 1; i < s.size() && s[i] != '\n'; ++i) {
    if (q == '"' && s[i] == '\\') {
      ++i;
    } else if (s[i] == q) {
      // YAML doubles a quote inside a single-quoted text.
      if (q == '\'' && type == FileType::kMdYaml && i + 1 < s.size() &&
          s[i + 1] == '\'') {
        ++i;
        continue;
      }
      return i + 1;
    }
  }
  return 0;
}

// Scans a flow list that opens at s[0] == '['; the position of its
// closing ']' or npos. Quoted items may hold brackets and commas; a "#"
// outside quotes (TOML comments in a list over several lines) runs to the
// end of its line.
size_t FlowListEnd(std::string_view s, FileType type) {
  int depth = 0;
  bool item_start = true;  // only blanks since "[" or ","
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if ((c == '"' || c == '\'') && item_start) {
      const size_t len = QuotedLength(s.substr(i), type);
      if (len == 0) return std::string_view::npos;
      i += len - 1;
      item_start = false;
    } else if (c == '#' && (i == 0 || IsBlank(s[i - 1]) || s[i - 1] == '\n' ||
                            s[i - 1] == ',' || s[i - 1] == '[')) {
      while (i + 1 < s.size() && s[i + 1] != '\n') ++i;
    } else if (c == '[') {
      ++depth;
      item_start = true;
    } else if (c == ']') {
      if (--depth == 0) return i;
      item_start = false;
    } else if (c == ',') {
      item_start = true;
    } else if (!IsBlank(c) && c != '\n' && c != '\r') {
      item_start = false;
    }
  }
  return std::string_view::npos;
}

// Whether a line below the opening line of a flow list can hold the
// list's items: quoted texts, bare words, commas, comments and the
// closing bracket. A key line ("key = value", "key: value"), a table
// header, a fence or any other bracket is not one.
bool IsListItemLine(std::string_view t, FileType type) {
  size_t value = 0;
  if (IsFence(t, "---") || IsFence(t, "+++") || KeyOf(t, type, &value)) {
    return false;
  }
  bool item_start = true;  // only blanks since the line's start or ","
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if ((c == '"' || c == '\'') && item_start) {
      const size_t len = QuotedLength(t.substr(i), type);
      if (len == 0) return false;
      i += len - 1;
      item_start = false;
    } else if (c == '#' && (i == 0 || IsBlank(t[i - 1]) || t[i - 1] == ',')) {
      return true;  // a comment runs to the end of the line
    } else if (c == '[' || c == '{' || c == '}' ||
               (type == FileType::kMdToml && c == '=') ||
               (type == FileType::kMdYaml && c == ':' &&
                (i + 1 == t.size() || IsBlank(t[i + 1])))) {
      return false;
    } else if (c == ',') {
      item_start = true;
    } else if (!IsBlank(c)) {
      item_start = false;
    }
  }
  return true;
}

// Where the lines that may continue a flow list end: the start of the
// first line from pos on that is no item line, or stop.
size_t ListLinesEnd(std::string_view content, size_t pos, size_t stop,
                    FileType type) {
  while (pos < stop) {
    const LineRef l = LineAt(content, pos);
    if (!IsListItemLine(LineText(content, l), type)) return l.begin;
    pos = l.next;
  }
  return stop;
}

// The line ranges between first (inclusive) and stop (exclusive) as
// key lines of the form; tags may take the lines below their key.
void ReadKeyLines(std::string_view content, size_t first, size_t stop,
                  FileType type, Block* block) {
  size_t pos = first;
  while (pos < stop) {
    const LineRef l = LineAt(content, pos);
    pos = l.next;
    if (type == FileType::kMdToml && LineText(content, l).starts_with('[')) {
      // A TOML table header: the keys below it are the table's, and the
      // block's own keys go above it.
      block->insert = l.begin;
      return;
    }
    size_t value = 0;
    const std::optional<Key> key = KeyOf(LineText(content, l), type, &value);
    if (!key || block->keys[int(*key)]) continue;
    KeyLine kl;
    kl.begin = l.begin;
    kl.value = TextStart(content, l) + value;
    kl.end = l.end;
    if (*key == Key::kTags &&
        (type == FileType::kMdYaml || type == FileType::kMdToml)) {
      const std::string_view rest =
          unicode::TrimSpace(content.substr(kl.value, l.end - kl.value));
      if (rest.starts_with('[') &&
          FlowListEnd(content.substr(kl.value, l.end - kl.value), type) ==
              std::string_view::npos) {
        // A list over several lines: up to the line that closes it. A
        // list still open at a line that holds no items (a key line, a
        // table header) or at the block's end is not closed, and its key
        // line is read alone.
        const size_t bound = ListLinesEnd(content, pos, stop, type);
        const std::string_view tail =
            content.substr(kl.value, bound - kl.value);
        const size_t close = FlowListEnd(tail, type);
        if (close != std::string_view::npos) {
          const LineRef last = LineAt(content, kl.value + close);
          kl.end = last.end;
          pos = last.next;
        }
      } else if (type == FileType::kMdYaml &&
                 (rest.empty() || rest[0] == '#')) {
        // The YAML block list: "- item" lines under the key.
        while (pos < stop) {
          const LineRef item = LineAt(content, pos);
          const std::string_view t = LineText(content, item);
          const size_t dash = SkipBlanks(t, 0);
          if (dash >= t.size() || t[dash] != '-' ||
              (dash + 1 < t.size() && !IsBlank(t[dash + 1]))) {
            break;
          }
          if (kl.item_prefix.empty()) {
            kl.item_prefix = std::string(t.substr(0, SkipBlanks(t, dash + 1)));
            if (kl.item_prefix.back() == '-') kl.item_prefix += ' ';
          }
          kl.end = item.end;
          pos = item.next;
        }
      }
    }
    block->keys[int(*key)] = std::move(kl);
  }
}

std::optional<Block> FindFenced(std::string_view content,
                                std::string_view fence, FileType type) {
  const LineRef open = LineAt(content, 0);
  if (open.next == open.end || !IsFence(LineText(content, open), fence)) {
    return std::nullopt;
  }
  for (size_t pos = open.next; pos < content.size();) {
    const LineRef l = LineAt(content, pos);
    if (IsFence(LineText(content, l), fence)) {
      Block block;
      block.type = type;
      block.eol = std::string(content.substr(open.end, open.next - open.end));
      block.insert = l.begin;
      block.end = l.next;
      ReadKeyLines(content, open.next, l.begin, type, &block);
      return block;
    }
    pos = l.next;
  }
  return std::nullopt;
}

std::string_view EolOf(std::string_view content, const LineRef& l) {
  return l.next == l.end ? "\n" : content.substr(l.end, l.next - l.end);
}

std::optional<Block> FindOrg(std::string_view content) {
  size_t pos = 0;
  std::optional<LineRef> last;
  while (pos < content.size()) {
    const LineRef l = LineAt(content, pos);
    if (OrgKey(LineText(content, l)) == 0) break;
    last = l;
    pos = l.next;
  }
  if (!last) return std::nullopt;
  Block block;
  block.type = FileType::kOrg;
  block.eol = std::string(EolOf(content, LineAt(content, 0)));
  block.end = last->next;
  block.insert = last->next;
  block.insert_needs_eol = last->next == last->end;
  ReadKeyLines(content, 0, last->next, FileType::kOrg, &block);
  return block;
}

bool IsKnownTextKey(std::string_view key) {
  return key == "title" || key == "date" || key == "tags" ||
         key == "identifier" || key == "signature";
}

// Plain text: "key: value" lines (one of them a key of the program's)
// closed by a line of hyphens. Without the hyphen line there is no block:
// body text is never taken for one.
std::optional<Block> FindText(std::string_view content) {
  size_t pos = 0;
  bool known = false;
  while (pos < content.size()) {
    const LineRef l = LineAt(content, pos);
    const std::string_view t = LineText(content, l);
    if (pos > 0 && IsHyphenLine(t)) {
      if (!known) return std::nullopt;
      Block block;
      block.type = FileType::kTxt;
      block.eol = std::string(EolOf(content, LineAt(content, 0)));
      block.insert = l.begin;
      block.end = l.next;
      ReadKeyLines(content, 0, l.begin, FileType::kTxt, &block);
      return block;
    }
    const size_t n = ColonKey(t);
    if (n == 0) return std::nullopt;
    known = known || IsKnownTextKey(t.substr(0, n));
    pos = l.next;
  }
  return std::nullopt;
}

// --- Reading values ---------------------------------------------------

void AppendHex(std::string* out, std::string_view digits, bool* ok) {
  char32_t c = 0;
  for (char d : digits) {
    c <<= 4;
    if (d >= '0' && d <= '9') {
      c |= char32_t(d - '0');
    } else if (d >= 'a' && d <= 'f') {
      c |= char32_t(d - 'a' + 10);
    } else if (d >= 'A' && d <= 'F') {
      c |= char32_t(d - 'A' + 10);
    } else {
      *ok = false;
      return;
    }
  }
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    *ok = false;
    return;
  }
  unicode::Append(out, c);
}

// Undoes a double-quoted text starting at s[0] == '"' (YAML or TOML
// escapes); *len is set to its length with both quotes. False when it is
// not closed on the line or holds an escape that the form does not have.
bool UnquoteDouble(std::string_view s, FileType type, std::string* out,
                   size_t* len) {
  const bool yaml = type == FileType::kMdYaml;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      *len = i + 1;
      return true;
    }
    if (c != '\\') {
      *out += c;
      continue;
    }
    if (++i >= s.size()) return false;
    const char e = s[i];
    size_t hex = 0;
    switch (e) {
      case 'b':
        *out += '\b';
        break;
      case 't':
        *out += '\t';
        break;
      case 'n':
        *out += '\n';
        break;
      case 'f':
        *out += '\f';
        break;
      case 'r':
        *out += '\r';
        break;
      case 'e':
        *out += '\x1b';
        break;
      case '"':
        *out += '"';
        break;
      case '\\':
        *out += '\\';
        break;
      case 'u':
        hex = 4;
        break;
      case 'U':
        hex = 8;
        break;
      default:
        if (!yaml) return false;
        switch (e) {
          case '0':
            *out += '\0';
            break;
          case 'a':
            *out += '\a';
            break;
          case 'v':
            *out += '\v';
            break;
          case '/':
            *out += '/';
            break;
          case ' ':
            *out += ' ';
            break;
          case '\t':
            *out += '\t';
            break;
          case 'N':
            *out += "\xc2\x85";
            break;
          case '_':
            *out += "\xc2\xa0";
            break;
          case 'L':
            *out += "\xe2\x80\xa8";
            break;
          case 'P':
            *out += "\xe2\x80\xa9";
            break;
          case 'x':
            hex = 2;
            break;
          default:
            return false;
        }
    }
    if (hex > 0) {
      if (i + hex >= s.size()) return false;
      bool ok = true;
      AppendHex(out, s.substr(i + 1, hex), &ok);
      if (!ok) return false;
      i += hex;
    }
  }
  return false;
}

// A single-quoted text: YAML doubles a quote inside; a TOML literal
// string has no escapes at all.
bool UnquoteSingle(std::string_view s, FileType type, std::string* out,
                   size_t* len) {
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] != '\'') {
      *out += s[i];
      continue;
    }
    if (type == FileType::kMdYaml && i + 1 < s.size() && s[i + 1] == '\'') {
      *out += '\'';
      ++i;
      continue;
    }
    *len = i + 1;
    return true;
  }
  return false;
}

// A quoted value with nothing after it but blanks and a comment.
bool Unquote(std::string_view s, FileType type, std::string* out) {
  size_t len = 0;
  const bool closed = s[0] == '"' ? UnquoteDouble(s, type, out, &len)
                                  : UnquoteSingle(s, type, out, &len);
  if (!closed) return false;
  const std::string_view rest = unicode::TrimSpace(s.substr(len));
  return rest.empty() || rest[0] == '#';
}

// One value of a Markdown form: quoted, or bare as this program used to
// write them. A quote that does not form a valid quoted value is dropped
// from either end, as the old reader did.
std::string ReadMarkdownValue(std::string_view raw, FileType type) {
  std::string_view s = unicode::TrimSpace(raw);
  if (s.empty()) return "";
  if (s[0] == '"' || s[0] == '\'') {
    std::string out;
    if (Unquote(s, type, &out)) return out;
    s.remove_prefix(1);
    if (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
    return std::string(unicode::TrimSpace(s));
  }
  return std::string(s);
}

// The items of a flow list "[a, "b", 'c']"; empty items are dropped.
std::vector<std::string> ReadFlowList(std::string_view s, FileType type) {
  const size_t close = FlowListEnd(s, type);
  const std::string_view inner =
      s.substr(1, (close == std::string_view::npos ? s.size() : close) - 1);
  std::vector<std::string> tags;
  std::string item;  // the current item as written
  auto flush = [&] {
    std::string value = ReadMarkdownValue(item, type);
    if (!value.empty()) tags.push_back(std::move(value));
    item.clear();
  };
  for (size_t i = 0; i < inner.size(); ++i) {
    const char c = inner[i];
    if ((c == '"' || c == '\'') && unicode::TrimSpace(item).empty()) {
      // A quoted item is copied whole, for the item's reader to undo.
      size_t len = QuotedLength(inner.substr(i), type);
      if (len == 0) len = inner.size() - i;
      item.append(inner.substr(i, len));
      i += len - 1;
    } else if (c == '#' &&
               (item.empty() || IsBlank(item.back()) || item.back() == '\n')) {
      // A comment, in a list written over several lines.
      while (i + 1 < inner.size() && inner[i + 1] != '\n') ++i;
    } else if (c == ',') {
      flush();
    } else {
      item += c;
    }
  }
  flush();
  return tags;
}

}  // namespace

std::optional<Block> FindBlock(std::string_view content, FileType file_type) {
  if (file_type == FileType::kOrg) return FindOrg(content);
  if (file_type == FileType::kTxt) return FindText(content);
  if (file_type == FileType::kMdYaml || file_type == FileType::kMdToml) {
    if (auto b = FindFenced(content, "---", FileType::kMdYaml)) return b;
    return FindFenced(content, "+++", FileType::kMdToml);
  }
  return std::nullopt;
}

std::string ReadScalar(std::string_view content, const KeyLine& line,
                       FileType type) {
  const std::string_view raw =
      content.substr(line.value, line.end - line.value);
  if (type == FileType::kMdYaml || type == FileType::kMdToml) {
    return ReadMarkdownValue(raw, type);
  }
  return std::string(unicode::TrimSpace(raw));
}

std::vector<std::string> ReadTags(std::string_view content, const KeyLine& line,
                                  FileType type) {
  const std::string_view raw =
      content.substr(line.value, line.end - line.value);
  std::vector<std::string> tags;
  if (type == FileType::kTxt) return unicode::Fields(raw);
  if (type == FileType::kOrg) {
    const std::string_view s = unicode::TrimSpace(raw);
    if (s.size() >= 2 && s.front() == ':' && s.back() == ':') {
      // ":a:b:": the pieces between the colons, kept as written.
      size_t start = 1;
      for (;;) {
        const size_t colon = s.find(':', start);
        if (colon == std::string_view::npos) break;
        if (colon > start) tags.emplace_back(s.substr(start, colon - start));
        start = colon + 1;
      }
      return tags;
    }
    // Tags that someone wrote without the enclosing colons.
    for (const std::string& word : unicode::Fields(s)) {
      size_t start = 0;
      for (;;) {
        const size_t colon = word.find(':', start);
        const std::string piece = word.substr(start, colon - start);
        if (!piece.empty()) tags.push_back(piece);
        if (colon == std::string::npos) break;
        start = colon + 1;
      }
    }
    return tags;
  }
  if (!line.item_prefix.empty()) {
    // "- item" lines.
    for (size_t pos = LineAt(content, line.begin).next; pos < line.end;) {
      const LineRef l = LineAt(content, pos);
      const std::string_view t = LineText(content, l);
      const size_t dash = t.find('-');
      std::string item = ReadMarkdownValue(t.substr(dash + 1), type);
      if (!item.empty()) tags.push_back(std::move(item));
      pos = l.next;
    }
    return tags;
  }
  const std::string_view s = unicode::TrimSpace(raw);
  if (s.empty()) return tags;
  if (s[0] == '[') return ReadFlowList(s, type);
  // A single text: its comma-separated pieces.
  const std::string value = ReadMarkdownValue(s, type);
  for (std::string_view raw_piece : strings::Split(value, ',')) {
    const std::string_view piece = unicode::TrimSpace(raw_piece);
    if (!piece.empty()) tags.emplace_back(piece);
  }
  return tags;
}

}  // namespace tavelo::note
