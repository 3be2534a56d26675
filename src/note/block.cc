// Finding a block's lines and reading its values, in the quoting rules
// of each form.

#include "note/block.h"

#include <algorithm>
#include <string>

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

// Where a key line's value is kept while a block is read: one of the four
// keys, or one of the other names.
constexpr int kKeywordsSlot = kKeyCount;  // "keywords", read as tags
constexpr int kAliasesSlot = kKeyCount + 1;
constexpr int kNoSlot = -1;

// The key that text opens with, followed by the form's separator (":" or
// blanks and "="): the position of its value, or npos.
size_t AfterKey(std::string_view line, std::string_view key, FileType type) {
  if (!line.starts_with(key)) return std::string_view::npos;
  size_t i = key.size();
  if (type == FileType::kMdToml) {
    i = SkipBlanks(line, i);
    if (i >= line.size() || line[i] != '=') return std::string_view::npos;
  } else if (i >= line.size() || line[i] != ':') {
    return std::string_view::npos;
  }
  return SkipBlanks(line, i + 1);
}

// Which key of the program's line states in the form of type, or
// kNoSlot; *value is set to where its value starts.
int SlotOf(std::string_view line, FileType type, size_t* value) {
  if (type == FileType::kOrg) {
    const size_t n = OrgKey(line);
    if (n == 0) return kNoSlot;
    for (int k = 0; k < kKeyCount; ++k) {
      if (EqualFold(line.substr(2, n), kOrgKeys[k])) {
        *value = SkipBlanks(line, n + 3);
        return k;
      }
    }
    return kNoSlot;
  }
  for (int k = 0; k < kKeyCount; ++k) {
    const size_t v = AfterKey(line, kKeys[k], type);
    if (v != std::string_view::npos) {
      *value = v;
      return k;
    }
  }
  if (size_t v = AfterKey(line, "keywords", type);
      v != std::string_view::npos) {
    *value = v;
    return kKeywordsSlot;
  }
  if (type == FileType::kTxt) return kNoSlot;
  if (size_t v = AfterKey(line, "aliases", type); v != std::string_view::npos) {
    *value = v;
    return kAliasesSlot;
  }
  return kNoSlot;
}

// Which of the four keys line states in the form of type, and where its
// value starts.
std::optional<Key> KeyOf(std::string_view line, FileType type, size_t* value) {
  const int slot = SlotOf(line, type, value);
  if (slot < 0 || slot >= kKeyCount) return std::nullopt;
  return Key(slot);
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

// The number of the line that holds content[at], from 1.
size_t LineNumber(std::string_view content, size_t at) {
  size_t n = 1;
  for (size_t i = 0; i < at && i < content.size(); ++i) n += content[i] == '\n';
  return n;
}

// Notes why the block cannot be read; the first reason is kept.
void Unreadable(Block* block, std::string_view content, size_t at,
                std::string_view why) {
  if (!block->unreadable.empty()) return;
  block->unreadable =
      std::string("line ") + std::to_string(LineNumber(content, at)) + ": ";
  block->unreadable += why;
}

// Keeps kl as the line of slot, unless an earlier line holds it.
void Keep(Block* block, std::optional<KeyLine>* keywords, int slot,
          KeyLine kl) {
  std::optional<KeyLine>* to = slot < kKeyCount        ? &block->keys[slot]
                               : slot == kKeywordsSlot ? keywords
                                                       : &block->aliases;
  if (!*to) *to = std::move(kl);
}

// A "keywords" line stands for the tags when there is no "tags" line.
void TakeKeywords(Block* block, std::optional<KeyLine>* keywords) {
  if (!block->keys[int(Key::kTags)] && *keywords) {
    block->keys[int(Key::kTags)] = std::move(*keywords);
  }
}

bool IsTomlBareKeyChar(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '_' || c == '-';
}

// The position just past the "=" of a TOML key line ("key =", "a.b =",
// "\"quoted key\" ="), or npos.
size_t TomlKeyEnd(std::string_view t) {
  size_t i = SkipBlanks(t, 0);
  for (;;) {
    if (i >= t.size()) return std::string_view::npos;
    if (t[i] == '"' || t[i] == '\'') {
      const size_t len = QuotedLength(t.substr(i), FileType::kMdToml);
      if (len == 0) return std::string_view::npos;
      i += len;
    } else {
      const size_t from = i;
      while (i < t.size() && IsTomlBareKeyChar(t[i])) ++i;
      if (i == from) return std::string_view::npos;
    }
    i = SkipBlanks(t, i);
    if (i < t.size() && t[i] == '.') {
      i = SkipBlanks(t, i + 1);
      continue;
    }
    if (i < t.size() && t[i] == '=') return i + 1;
    return std::string_view::npos;
  }
}

// Where the TOML value that starts at content[value], on the line l, ends:
// the end of its line, or of the line that closes a list or a multi-line
// string; npos, with the reason in *why, when it is never closed.
size_t TomlValueEnd(std::string_view content, size_t value, const LineRef& l,
                    size_t stop, std::string_view* why) {
  const std::string_view rest =
      unicode::TrimSpace(content.substr(value, l.end - value));
  if (rest.starts_with("\"\"\"") || rest.starts_with("'''")) {
    const std::string_view delim = rest.substr(0, 3);
    const size_t close = content.find(delim, value + 3);
    if (close == std::string_view::npos || close >= stop) {
      *why = "multi-line string not closed";
      return std::string_view::npos;
    }
    return close < l.end ? l.end : LineAt(content, close).end;
  }
  if (rest.starts_with('"') || rest.starts_with('\'')) {
    if (QuotedLength(rest, FileType::kMdToml) == 0) {
      *why = "quote not closed";
      return std::string_view::npos;
    }
    return l.end;
  }
  if (rest.starts_with('[')) {
    if (FlowListEnd(content.substr(value, l.end - value), FileType::kMdToml) !=
        std::string_view::npos) {
      return l.end;
    }
    const size_t bound = ListLinesEnd(content, l.next, stop, FileType::kMdToml);
    const size_t close =
        FlowListEnd(content.substr(value, bound - value), FileType::kMdToml);
    if (close == std::string_view::npos) {
      *why = "list not closed";
      return std::string_view::npos;
    }
    return LineAt(content, value + close).end;
  }
  if (rest.starts_with('{') && rest.find('}') == std::string_view::npos) {
    *why = "table not closed";
    return std::string_view::npos;
  }
  return l.end;
}

// The TOML lines between first (inclusive) and stop (exclusive): the
// program's keys above the first table header; every line is checked.
void ReadTomlLines(std::string_view content, size_t first, size_t stop,
                   Block* block) {
  std::optional<KeyLine> keywords;
  bool in_table = false;
  for (size_t pos = first; pos < stop;) {
    const LineRef l = LineAt(content, pos);
    pos = l.next;
    const std::string_view t = LineText(content, l);
    const size_t lead = SkipBlanks(t, 0);
    if (lead == t.size() || t[lead] == '#') continue;
    if (t[lead] == '[') {
      // A table header: the keys below it are the table's, and the
      // block's own keys go above it.
      if (!in_table) block->insert = l.begin;
      in_table = true;
      continue;
    }
    const size_t eq = TomlKeyEnd(t);
    if (eq == std::string_view::npos) {
      Unreadable(block, content, l.begin, "not a key line");
      return;
    }
    const size_t start = TextStart(content, l);
    std::string_view why;
    const size_t end =
        TomlValueEnd(content, start + SkipBlanks(t, eq), l, stop, &why);
    if (end == std::string_view::npos) {
      Unreadable(block, content, l.begin, why);
      return;
    }
    pos = LineAt(content, end).next;
    if (in_table) continue;
    size_t value = 0;
    const int slot = SlotOf(t, FileType::kMdToml, &value);
    if (slot == kNoSlot) continue;
    KeyLine kl;
    kl.begin = l.begin;
    kl.value = start + value;
    kl.end = end;
    Keep(block, &keywords, slot, std::move(kl));
  }
  TakeKeywords(block, &keywords);
}

// Whether a YAML line at the left margin opens a key: a plain or quoted
// key, then ":" with a blank or the line's end after it.
bool IsYamlKeyLine(std::string_view t) {
  if (t.empty()) return false;
  size_t i = 0;
  if (t[0] == '"' || t[0] == '\'') {
    i = QuotedLength(t, FileType::kMdYaml);
    if (i == 0) return false;
    i = SkipBlanks(t, i);
    return i < t.size() && t[i] == ':' &&
           (i + 1 == t.size() || IsBlank(t[i + 1]));
  }
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>%@`";
  if (kIndicators.find(t[0]) != std::string_view::npos) return false;
  for (; i < t.size(); ++i) {
    if (t[i] == ':' && (i + 1 == t.size() || IsBlank(t[i + 1]))) return true;
    if (t[i] == '#' && i > 0 && IsBlank(t[i - 1])) return false;
  }
  return false;
}

// Where the value of the YAML key line t starts (after ": " and blanks).
size_t YamlValueStart(std::string_view t) {
  size_t i = 0;
  if (t[0] == '"' || t[0] == '\'') i = QuotedLength(t, FileType::kMdYaml);
  for (; i < t.size(); ++i) {
    if (t[i] == ':' && (i + 1 == t.size() || IsBlank(t[i + 1]))) break;
  }
  return SkipBlanks(t, i + 1);
}

// Where the quoted YAML text at content[from] ends (past its closing
// quote), looking no further than stop; npos when it is not closed.
size_t YamlQuotedEnd(std::string_view content, size_t from, size_t stop) {
  const char q = content[from];
  for (size_t i = from + 1; i < stop; ++i) {
    if (q == '"' && content[i] == '\\') {
      ++i;
    } else if (content[i] == q) {
      if (q == '\'' && i + 1 < stop && content[i + 1] == '\'') {
        ++i;
        continue;
      }
      return i + 1;
    }
  }
  return std::string_view::npos;
}

// Checks a YAML value that runs from content[value] to end: a quote or a
// flow list it opens must close there.
void CheckYamlValue(std::string_view content, size_t value, size_t end,
                    Block* block) {
  const std::string_view v = content.substr(value, end - value);
  const size_t lead = v.find_first_not_of(" \t");
  if (lead == std::string_view::npos) return;
  const char c = v[lead];
  if ((c == '"' || c == '\'') &&
      YamlQuotedEnd(content, value + lead, end) == std::string_view::npos) {
    Unreadable(block, content, value, "quote not closed");
  } else if (c == '[' && FlowListEnd(v.substr(lead), FileType::kMdYaml) ==
                             std::string_view::npos) {
    Unreadable(block, content, value, "list not closed");
  }
}

// Whether t, once its indentation is gone, is a "- item" line.
bool IsYamlItem(std::string_view t) {
  const size_t dash = SkipBlanks(t, 0);
  return dash < t.size() && t[dash] == '-' &&
         (dash + 1 == t.size() || IsBlank(t[dash + 1]));
}

// The YAML lines between first (inclusive) and stop (exclusive). Each key
// at the left margin owns the lines below it up to the next one.
void ReadYamlLines(std::string_view content, size_t first, size_t stop,
                   Block* block) {
  std::optional<KeyLine> keywords;
  KeyLine other;              // the line of a key of other tools
  KeyLine* open = nullptr;    // the key whose lines are being read
  bool open_empty = false;    // its own line holds no value
  bool open_literal = false;  // its value is a block scalar
  auto close = [&] {
    if (open != nullptr) CheckYamlValue(content, open->value, open->end, block);
  };
  for (size_t pos = first; pos < stop;) {
    const LineRef l = LineAt(content, pos);
    pos = l.next;
    const std::string_view t = LineText(content, l);
    if (AllBlanks(t) || t[0] == '#') continue;
    if (IsBlank(t[0])) {
      if (open == nullptr) {
        Unreadable(block, content, l.begin, "indented line without a key");
        return;
      }
      const size_t lead = SkipBlanks(t, 0);
      if (t.substr(0, lead).find('\t') != std::string_view::npos &&
          !open_literal) {
        Unreadable(block, content, l.begin, "tab in indentation");
        return;
      }
      // A comment below a value that is no block scalar is a line of its
      // own, not part of the value.
      if (t[lead] != '#' || open_literal) open->end = l.end;
      continue;
    }
    if (IsYamlItem(t)) {
      if (open == nullptr || !open_empty) {
        Unreadable(block, content, l.begin, "list item without a key");
        return;
      }
      open->end = l.end;
      continue;
    }
    size_t value = 0;
    const int slot = SlotOf(t, FileType::kMdYaml, &value);
    // One of the program's keys with no blank after its colon, as blocks
    // edited by hand have it, is still its key line.
    if (slot == kNoSlot && !IsYamlKeyLine(t)) {
      Unreadable(block, content, l.begin, "not a key line");
      return;
    }
    close();
    if (slot == kNoSlot) value = YamlValueStart(t);
    KeyLine kl;
    kl.begin = l.begin;
    kl.value = TextStart(content, l) + value;
    kl.end = l.end;
    std::optional<KeyLine>* kept = slot == kNoSlot         ? nullptr
                                   : slot < kKeyCount      ? &block->keys[slot]
                                   : slot == kKeywordsSlot ? &keywords
                                                           : &block->aliases;
    if (kept != nullptr && !*kept) {
      *kept = std::move(kl);
      open = &**kept;
    } else {
      other = std::move(kl);
      open = &other;
    }
    const std::string_view rest = t.substr(value);
    open_empty = rest.empty() || rest[0] == '#';
    open_literal = !rest.empty() && (rest[0] == '|' || rest[0] == '>');
    if (rest.starts_with('[') &&
        FlowListEnd(rest, FileType::kMdYaml) == std::string_view::npos) {
      // A flow list over several lines runs to its closing bracket,
      // wherever its lines stand.
      const size_t close = FlowListEnd(
          content.substr(open->value, stop - open->value), FileType::kMdYaml);
      if (close == std::string_view::npos) {
        Unreadable(block, content, l.begin, "list not closed");
        return;
      }
      const LineRef last = LineAt(content, open->value + close);
      open->end = last.end;
      pos = last.next;
    }
  }
  close();
  TakeKeywords(block, &keywords);
  // The text in front of the items of a "- item" list.
  for (std::optional<KeyLine>* kl :
       {&block->keys[int(Key::kTags)], &block->aliases}) {
    if (!*kl) continue;
    KeyLine& line = **kl;
    const LineRef own_line = LineAt(content, line.begin);
    const std::string_view own = unicode::TrimSpace(
        content.substr(line.value, own_line.end - line.value));
    if (!own.empty() && own[0] != '#') continue;
    for (size_t pos = own_line.next; pos < line.end;) {
      const LineRef item = LineAt(content, pos);
      pos = item.next;
      const std::string_view it = LineText(content, item);
      if (!IsYamlItem(it)) continue;
      const size_t dash = SkipBlanks(it, 0);
      line.item_prefix = std::string(it.substr(0, SkipBlanks(it, dash + 1)));
      if (line.item_prefix.back() == '-') line.item_prefix += ' ';
      break;
    }
  }
}

// The line ranges between first (inclusive) and stop (exclusive) as
// key lines of the form.
void ReadKeyLines(std::string_view content, size_t first, size_t stop,
                  FileType type, Block* block) {
  if (type == FileType::kMdYaml) {
    return ReadYamlLines(content, first, stop, block);
  }
  if (type == FileType::kMdToml) {
    return ReadTomlLines(content, first, stop, block);
  }
  std::optional<KeyLine> keywords;
  for (size_t pos = first; pos < stop;) {
    const LineRef l = LineAt(content, pos);
    pos = l.next;
    size_t value = 0;
    const int slot = SlotOf(LineText(content, l), type, &value);
    if (slot == kNoSlot) continue;
    KeyLine kl;
    kl.begin = l.begin;
    kl.value = TextStart(content, l) + value;
    kl.end = l.end;
    Keep(block, &keywords, slot, std::move(kl));
  }
  TakeKeywords(block, &keywords);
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
  // A fence never closed: a new block in front of it would give the file
  // two openings.
  Block block;
  block.type = type;
  block.eol = std::string(content.substr(open.end, open.next - open.end));
  block.insert = block.end = content.size();
  Unreadable(&block, content, 0, "block not closed");
  return block;
}

std::string_view EolOf(std::string_view content, const LineRef& l) {
  return l.next == l.end ? "\n" : content.substr(l.end, l.next - l.end);
}

// An Org comment line: "#" alone or followed by a blank.
bool IsOrgComment(std::string_view t) {
  return t.starts_with('#') && (t.size() == 1 || IsBlank(t[1]));
}

// Whether t, trimmed, is word in any case (":PROPERTIES:", ":END:").
bool IsDrawerLine(std::string_view t, std::string_view word) {
  return EqualFold(unicode::TrimSpace(t), word);
}

// Org: comment lines, an optional file-level property drawer, then the
// keyword lines, with comment lines among them.
std::optional<Block> FindOrg(std::string_view content) {
  Block block;
  block.type = FileType::kOrg;
  block.eol = std::string(EolOf(content, LineAt(content, 0)));
  size_t pos = 0;
  while (pos < content.size()) {
    const LineRef l = LineAt(content, pos);
    if (!IsOrgComment(LineText(content, l))) break;
    pos = l.next;
  }
  std::optional<LineRef> last;  // the drawer's last line, then the last
                                // keyword line
  if (pos < content.size() &&
      IsDrawerLine(LineText(content, LineAt(content, pos)), ":PROPERTIES:")) {
    const size_t open = pos;
    for (pos = LineAt(content, pos).next; !last;) {
      if (pos >= content.size()) {
        Unreadable(&block, content, open, "property drawer not closed");
        block.end = block.insert = content.size();
        return block;
      }
      const LineRef l = LineAt(content, pos);
      const std::string_view t = LineText(content, l);
      if (IsDrawerLine(t, ":END:")) {
        last = l;
      } else if (const size_t lead = SkipBlanks(t, 0);
                 !block.aliases &&
                 EqualFold(t.substr(lead, 14), ":ROAM_ALIASES:")) {
        KeyLine kl;
        kl.begin = l.begin;
        kl.value = TextStart(content, l) + SkipBlanks(t, lead + 14);
        kl.end = l.end;
        block.aliases = std::move(kl);
      }
      pos = l.next;
    }
  }
  const size_t first = pos;
  while (pos < content.size()) {
    const LineRef l = LineAt(content, pos);
    const std::string_view t = LineText(content, l);
    if (OrgKey(t) != 0) {
      last = l;
    } else if (!IsOrgComment(t)) {
      break;
    }
    pos = l.next;
  }
  if (!last) return std::nullopt;
  block.end = last->next;
  block.insert = last->next;
  block.insert_needs_eol = last->next == last->end;
  ReadKeyLines(content, first, last->next, FileType::kOrg, &block);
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

// The lines of content from pos to end, each without its line ending.
std::vector<std::string_view> LinesOf(std::string_view content, size_t pos,
                                      size_t end) {
  std::vector<std::string_view> lines;
  while (pos < end) {
    const LineRef l = LineAt(content, pos);
    lines.push_back(content.substr(l.begin, std::min(l.end, end) - l.begin));
    pos = l.next;
  }
  return lines;
}

// Lines folded as YAML folds a value over several lines: each line
// trimmed, two lines joined by a blank, each empty line between them a
// line break.
std::string Fold(const std::vector<std::string_view>& lines) {
  std::string out;
  size_t breaks = 0;
  bool any = false;
  for (std::string_view raw : lines) {
    const std::string_view t = unicode::TrimSpace(raw);
    if (t.empty()) {
      if (any) ++breaks;
      continue;
    }
    if (any) out += breaks > 0 ? std::string(breaks, '\n') : " ";
    out += t;
    breaks = 0;
    any = true;
  }
  return out;
}

// A YAML block scalar: header is its "|" or ">" line's value, lines the
// lines below it.
std::string BlockScalar(std::string_view header,
                        const std::vector<std::string_view>& lines) {
  const bool folded = header[0] == '>';
  size_t indent = 0;
  for (char c : header.substr(1)) {
    if (c >= '1' && c <= '9') indent = size_t(c - '0');
    if (IsBlank(c) || c == '#') break;
  }
  if (indent == 0) {
    for (std::string_view l : lines) {
      if (!AllBlanks(l)) {
        indent = SkipBlanks(l, 0);
        break;
      }
    }
  }
  std::string out;
  bool prev_text = false;  // the last line was text of the usual indent
  bool pending = false;    // a line break is owed before the next text
  size_t empties = 0;
  for (std::string_view l : lines) {
    if (AllBlanks(l) && l.size() <= indent) {
      ++empties;
      continue;
    }
    if (SkipBlanks(l, 0) < indent) break;  // less indented: the value ends
    const std::string_view text = l.substr(indent);
    const bool more = IsBlank(text[0]);
    if (pending) {
      // Folding joins two lines of the usual indent with a blank, or
      // with one break for each empty line between them; every other
      // break is kept.
      if (folded && prev_text && !more) {
        out += empties == 0 ? std::string(" ") : std::string(empties, '\n');
      } else {
        out.append(1 + empties, '\n');
      }
    }
    out += text;
    pending = true;
    prev_text = !more;
    empties = 0;
  }
  return out;
}

// A YAML plain value as written on one line, without its comment.
std::string_view PlainYaml(std::string_view s) {
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == '#' && IsBlank(s[i - 1]))
      return unicode::TrimSpace(s.substr(0, i));
  }
  return unicode::TrimSpace(s);
}

// A YAML value that may run over several lines, with line breaks read as
// blanks (a title or a signature is one line).
std::string ReadYamlValue(std::string_view content, const KeyLine& line) {
  const LineRef own = LineAt(content, line.begin);
  const size_t own_end = std::min(own.end, line.end);
  const std::string_view head =
      unicode::TrimSpace(content.substr(line.value, own_end - line.value));
  if (own.next >= line.end) return ReadMarkdownValue(head, FileType::kMdYaml);
  std::string out;
  if (head.starts_with('[')) {
    out = std::string(content.substr(line.value, line.end - line.value));
  } else if (head.starts_with('|') || head.starts_with('>')) {
    out = BlockScalar(head, LinesOf(content, own.next, line.end));
  } else if (head.starts_with('"') || head.starts_with('\'')) {
    std::vector<std::string_view> lines =
        LinesOf(content, line.value, line.end);
    const std::string folded = Fold(lines);
    if (!Unquote(folded, FileType::kMdYaml, &out)) {
      out = ReadMarkdownValue(head, FileType::kMdYaml);
    }
  } else {
    std::vector<std::string_view> lines;
    if (!head.empty() && head[0] != '#') lines.push_back(head);
    for (std::string_view l : LinesOf(content, own.next, line.end)) {
      if (!unicode::TrimSpace(l).starts_with('#')) lines.push_back(l);
    }
    out = Fold(lines);
  }
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return std::string(unicode::TrimSpace(out));
}

// The items of a list value at line: "- item" lines, a flow list, or a
// single text of comma-separated pieces.
std::vector<std::string> ReadList(std::string_view content, const KeyLine& line,
                                  FileType type) {
  std::vector<std::string> items;
  if (!line.item_prefix.empty()) {
    for (size_t pos = LineAt(content, line.begin).next; pos < line.end;) {
      const LineRef l = LineAt(content, pos);
      pos = l.next;
      const std::string_view t = LineText(content, l);
      if (!IsYamlItem(t)) continue;  // a comment, a blank line
      const std::string_view raw =
          unicode::TrimSpace(t.substr(SkipBlanks(t, 0) + 1));
      std::string item = raw.starts_with('"') || raw.starts_with('\'')
                             ? ReadMarkdownValue(raw, type)
                             : std::string(PlainYaml(raw));
      if (!item.empty()) items.push_back(std::move(item));
    }
    return items;
  }
  const std::string_view raw =
      content.substr(line.value, line.end - line.value);
  const std::string_view s = unicode::TrimSpace(raw);
  if (s.empty()) return items;
  if (s[0] == '[') return ReadFlowList(s, type);
  // A single text: its comma-separated pieces.
  const std::string value = type == FileType::kMdYaml
                                ? ReadYamlValue(content, line)
                                : ReadMarkdownValue(s, type);
  for (std::string_view raw_piece : strings::Split(value, ',')) {
    const std::string_view piece = unicode::TrimSpace(raw_piece);
    if (!piece.empty()) items.emplace_back(piece);
  }
  return items;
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
  if (type == FileType::kMdYaml) return ReadYamlValue(content, line);
  const std::string_view raw =
      content.substr(line.value, line.end - line.value);
  if (type == FileType::kMdToml) {
    const std::string_view s = unicode::TrimSpace(raw);
    if (s.starts_with("\"\"\"") || s.starts_with("'''")) {
      // A multi-line string: its lines, a line break after the opening
      // delimiter dropped, read as one line.
      const size_t close = s.find(s.substr(0, 3), 3);
      std::string out(s.substr(
          3, (close == std::string_view::npos ? s.size() : close) - 3));
      for (char& c : out) {
        if (c == '\n' || c == '\r') c = ' ';
      }
      return std::string(unicode::TrimSpace(out));
    }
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
  return ReadList(content, line, type);
}

std::vector<std::string> ReadAliases(std::string_view content,
                                     const KeyLine& line, FileType type) {
  if (type != FileType::kOrg) return ReadList(content, line, type);
  // org-roam: words, or texts in double quotes, separated by blanks.
  const std::string_view s = content.substr(line.value, line.end - line.value);
  std::vector<std::string> aliases;
  for (size_t i = 0; i < s.size();) {
    i = SkipBlanks(s, i);
    if (i >= s.size()) break;
    std::string item;
    if (s[i] == '"') {
      size_t len = 0;
      if (!UnquoteDouble(s.substr(i), FileType::kMdToml, &item, &len)) {
        item = std::string(s.substr(i + 1));
        len = s.size() - i;
      }
      i += len;
    } else {
      const size_t from = i;
      while (i < s.size() && !IsBlank(s[i])) ++i;
      item = std::string(s.substr(from, i - from));
    }
    if (!item.empty()) aliases.push_back(std::move(item));
  }
  return aliases;
}

}  // namespace tavelo::note
