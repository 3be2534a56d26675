#include "acme/parse.h"

#include <charconv>
#include <climits>

#include "base/unicode.h"

namespace tavelo::acme {

namespace {

// What the bad message looks like, for the error: up to its newline,
// at most 64 bytes.
std::string BadMessage(std::string_view buf) {
  size_t end = std::min(buf.find('\n'), size_t{64});
  return Quote(buf.substr(0, end));
}

bool IsLetter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Reads a decimal number ended by a blank at buf[*i]. Returns 1 when done,
// 0 when buf ends first, -1 when the bytes are not a number and a blank.
int DecimalField(std::string_view buf, size_t* i, int* out) {
  size_t j = *i;
  long long v = 0;
  while (j < buf.size() && buf[j] >= '0' && buf[j] <= '9') {
    v = v * 10 + (buf[j] - '0');
    if (v > INT_MAX) return -1;
    ++j;
  }
  if (j == buf.size()) return 0;
  if (j == *i || buf[j] != ' ') return -1;
  *out = static_cast<int>(v);
  *i = j + 1;
  return 1;
}

// The length of the UTF-8 sequence that lead byte b begins; 1 for a byte
// that begins none.
size_t SequenceLength(unsigned char b) {
  if (b < 0xC2) return 1;  // ASCII, a stray continuation or an overlong lead
  if (b < 0xE0) return 2;
  if (b < 0xF0) return 3;
  if (b < 0xF5) return 4;
  return 1;
}

// Advances *i past one character. Returns false when buf ends inside a
// sequence that may still be completed by more bytes.
bool SkipCharacter(std::string_view buf, size_t* i) {
  size_t n = SequenceLength(static_cast<unsigned char>(buf[*i]));
  for (size_t k = 1; k < n; ++k) {
    if (*i + k == buf.size()) return false;
    if ((static_cast<unsigned char>(buf[*i + k]) & 0xC0) != 0x80) {
      n = 1;  // an invalid sequence: its lead byte stands alone
      break;
    }
  }
  if (n > 1) {
    // Let the decoder judge overlong forms and surrogates; what it refuses
    // counts as one byte, as everywhere else in the program.
    size_t len = 0;
    unicode::Decode(buf, *i, &len);
    n = len > 0 ? len : 1;
  }
  *i += n;
  return true;
}

}  // namespace

Result<size_t> DecodeEventMessage(std::string_view buf, EventMessage* m) {
  if (buf.size() < 2) {
    if (!buf.empty() && !IsLetter(buf[0])) {
      return Fail("malformed event message {}", BadMessage(buf));
    }
    return 0;
  }
  if (!IsLetter(buf[0]) || !IsLetter(buf[1])) {
    return Fail("malformed event message {}", BadMessage(buf));
  }
  EventMessage out;
  out.c1 = buf[0];
  out.c2 = buf[1];
  size_t i = 2;
  for (int* field : {&out.q0, &out.q1, &out.flag, &out.nr}) {
    int r = DecimalField(buf, &i, field);
    if (r == 0) return 0;
    if (r < 0) return Fail("malformed event message {}", BadMessage(buf));
  }
  const size_t text_start = i;
  for (int k = 0; k < out.nr; ++k) {
    if (i == buf.size()) return 0;
    if (!SkipCharacter(buf, &i)) return 0;
  }
  if (i == buf.size()) return 0;
  if (buf[i] != '\n') {
    return Fail("malformed event message {}", BadMessage(buf));
  }
  out.text.assign(buf.substr(text_start, i - text_start));
  *m = std::move(out);
  return i + 1;
}

bool HasExpansion(const EventMessage& m) {
  switch (m.c2) {
    case 'X':
    case 'x':
    case 'L':
    case 'l':
    case 'R':
    case 'r':
      return (m.flag & 2) != 0;
    default:
      return false;
  }
}

bool HasChordedArg(const EventMessage& m) {
  return (m.c2 == 'X' || m.c2 == 'x') && (m.flag & 8) != 0;
}

std::string EncodeWriteBack(const Event& e) {
  return fmt::format("{}{}{} {} \n", e.c1, e.c2, e.orig_q0, e.orig_q1);
}

Result<std::vector<WinInfo>> ParseIndex(std::string_view index) {
  static constexpr std::string_view kMarker = " Del Snarf ";
  std::vector<WinInfo> wins;
  while (!index.empty()) {
    size_t nl = index.find('\n');
    std::string_view line = index.substr(0, nl);
    index.remove_prefix(nl == std::string_view::npos ? index.size() : nl + 1);

    // Five right-aligned numbers, each followed by one blank, then the tag.
    size_t i = 0;
    int id = 0;
    bool dirty = false;
    bool ok = true;
    for (int field = 0; field < 5 && ok; ++field) {
      while (i < line.size() && line[i] == ' ') ++i;
      size_t start = i;
      while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
      if (i == start || i == line.size() || line[i] != ' ') {
        ok = false;
        break;
      }
      if (field == 0) {
        auto [p, ec] =
            std::from_chars(line.data() + start, line.data() + i, id);
        if (ec != std::errc()) ok = false;
      }
      if (field == 4) dirty = line.substr(start, i - start) != "0";
      ++i;
    }
    std::string_view tag = ok ? line.substr(i) : std::string_view();
    size_t marker = tag.find(kMarker);
    if (!ok || marker == std::string_view::npos) {
      return Fail("malformed acme index line {}", Quote(line));
    }
    wins.push_back(WinInfo{id, std::string(tag.substr(0, marker)), dirty});
  }
  return wins;
}

Result<LogEvent> ParseLogLine(std::string_view line) {
  size_t b1 = line.find(' ');
  if (b1 == std::string_view::npos) return Fail("malformed log event");
  size_t b2 = line.find(' ', b1 + 1);
  if (b2 == std::string_view::npos) return Fail("malformed log event");
  std::string_view id = line.substr(0, b1);
  LogEvent e;
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), e.id);
  if (ec != std::errc() || p != id.data() + id.size()) {
    return Fail("malformed log event");
  }
  e.op = std::string(line.substr(b1 + 1, b2 - b1 - 1));
  e.name = std::string(unicode::TrimSpace(line.substr(b2 + 1)));
  return e;
}

}  // namespace tavelo::acme
