// Writing a block's values in the quoting rules of each form, and its
// date.

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/unicode.h"
#include "note/block.h"

namespace tavelo::note {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Line breaks would end the line early and add lines to the block; a bare
// value has them as blanks.
std::string Bare(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// Whether value is valid UTF-8 throughout.
bool ValidUtf8(std::string_view value) {
  for (size_t i = 0; i < value.size();) {
    size_t len = 0;
    const char32_t c = unicode::Decode(value, i, &len);
    if (c == 0xFFFD && len == 1) return false;
    i += len;
  }
  return true;
}

// Whether a character cannot stand in a plain YAML value (controls, the
// C1 range, the Unicode line and paragraph separators, a byte order mark).
bool YamlNeedsEscape(char32_t c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 ||
         c == 0x2029 || c == 0xFEFF;
}

// Whether value reads back as the same text when written unquoted as a
// YAML value (in a flow list when flow).
bool YamlPlain(std::string_view value, bool flow) {
  // Texts that YAML readers take for null, a boolean, a number or a date.
  static const re2::RE2 special(
      "~|null|Null|NULL|true|True|TRUE|false|False|FALSE|yes|Yes|YES|"
      "no|No|NO|on|On|ON|off|Off|OFF|<<|=|"
      "[-+]?(\\.[0-9]+|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?|"
      "[-+]?0[xX][0-9a-fA-F_]+|[-+]?0o?[0-7_]+|[-+]?0b[01_]+|"
      "[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)|"
      "[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\\.[0-9_]*)?|"
      "[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}([Tt \t].*)?");
  if (value.empty()) return true;
  if (re2::RE2::FullMatch(value, special)) return false;
  static constexpr std::string_view kIndicators = "-?:,[]{}#&*!|>'\"%@`";
  if (kIndicators.find(value[0]) != std::string_view::npos) return false;
  if (IsBlank(value.front()) || IsBlank(value.back())) return false;
  if (value.back() == ':') return false;
  if (value.find(": ") != std::string_view::npos ||
      value.find(":\t") != std::string_view::npos ||
      value.find(" #") != std::string_view::npos ||
      value.find("\t#") != std::string_view::npos) {
    return false;
  }
  if (flow && value.find_first_of(",[]{}") != std::string_view::npos) {
    return false;
  }
  if (flow && value.find(':') != std::string_view::npos) return false;
  for (size_t i = 0; i < value.size();) {
    size_t len = 0;
    const char32_t c = unicode::Decode(value, i, &len);
    if (YamlNeedsEscape(c) || (unicode::IsSpace(c) && c != ' ')) return false;
    i += len;
  }
  return true;
}

// value as a YAML double-quoted text.
std::string YamlQuoted(std::string_view value) {
  std::string out = "\"";
  for (size_t i = 0; i < value.size();) {
    size_t len = 0;
    const char32_t c = unicode::Decode(value, i, &len);
    if (c == 0xFFFD && len == 1) {
      out += value[i];  // a byte that is not UTF-8 stays as it is
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == 0x85) {
      out += "\\N";
    } else if (c == 0x2028) {
      out += "\\L";
    } else if (c == 0x2029) {
      out += "\\P";
    } else if (c == 0xFEFF) {
      out += "\\uFEFF";
    } else if (YamlNeedsEscape(c)) {
      out += fmt::format("\\x{:02X}", unsigned(c));
    } else {
      out += value.substr(i, len);
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string YamlValue(std::string_view value, bool flow) {
  if (!ValidUtf8(value)) {
    // No YAML form holds bytes that are not UTF-8; they are kept as they
    // are, in quotes where a bare value would open a quote or a list.
    std::string bare = Bare(value);
    const size_t lead = bare.find_first_not_of(" \t");
    if (lead != std::string::npos && (bare[lead] == '"' || bare[lead] == '\'' ||
                                      bare[lead] == '[' || bare[lead] == '{')) {
      return YamlQuoted(bare);
    }
    return bare;
  }
  return YamlPlain(value, flow) ? std::string(value) : YamlQuoted(value);
}

// value as a TOML basic string.
std::string TomlQuoted(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if ((unsigned char)c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", unsigned((unsigned char)c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

constexpr int kDaysInMonth[12] = {31, 28, 31, 30, 31, 30,
                                  31, 31, 30, 31, 30, 31};

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The weekday (0 for Sunday) of a date of the proleptic Gregorian calendar.
int Weekday(int y, int m, int d) {
  static constexpr int kOffsets[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (m < 3) y -= 1;
  return (y + y / 4 - y / 100 + y / 400 + kOffsets[m - 1] + d) % 7;
}

// The English weekday abbreviations by tm_wday, so the date never depends
// on the locale.
constexpr const char* kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed",
                                      "Thu", "Fri", "Sat"};

// The key prefixes of a new block, by form: title, date, tags,
// identifier, signature.
struct Prefixes {
  FileType type;
  std::string_view keys[5];
};
constexpr Prefixes kPrefixes[] = {
    {FileType::kOrg,
     {"#+title:      ", "#+date:       ", "#+filetags:   ", "#+identifier: ",
      "#+signature:  "}},
    {FileType::kMdYaml,
     {"title:      ", "date:       ", "tags:       ", "identifier: ",
      "signature:  "}},
    {FileType::kMdToml,
     {"title      = ", "date       = ", "tags       = ", "identifier = ",
      "signature  = "}},
    {FileType::kTxt,
     {"title:      ", "date:       ", "tags:       ", "identifier: ",
      "signature:  "}},
};

}  // namespace

std::string FormatScalar(std::string_view value, FileType type) {
  if (type == FileType::kMdToml) return TomlQuoted(value);
  if (type == FileType::kMdYaml) return YamlValue(value, false);
  return Bare(value);
}

std::string FormatTagsValue(const std::vector<std::string>& all,
                            FileType type) {
  // An empty tag cannot be written in any form; it is left out.
  std::vector<std::string_view> tags;
  for (const std::string& tag : all) {
    if (!tag.empty()) tags.push_back(tag);
  }
  std::string out;
  if (type == FileType::kMdToml || type == FileType::kMdYaml) {
    if (tags.empty()) return type == FileType::kMdToml ? "[]" : "";
    out = "[";
    for (size_t i = 0; i < tags.size(); ++i) {
      if (i > 0) out += ", ";
      out += type == FileType::kMdToml ? TomlQuoted(tags[i])
                                       : YamlValue(tags[i], true);
    }
    return out + "]";
  }
  if (tags.empty()) return "";
  const std::string_view sep = type == FileType::kOrg ? ":" : " ";
  if (type == FileType::kOrg) out = ":";
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += sep;
    out += Bare(tags[i]);
  }
  if (type == FileType::kOrg) out += ":";
  return out;
}

std::string_view KeyPrefix(std::optional<Key> key, FileType type) {
  static constexpr int kIndex[kKeyCount] = {0, 2, 3, 4};
  for (const Prefixes& p : kPrefixes) {
    if (p.type == type) return p.keys[key ? kIndex[int(*key)] : 1];
  }
  return "";
}

bool IdentifierTime(std::string_view id, std::tm* tm) {
  if (id.size() != 15 || id[8] != 'T') return false;
  for (size_t i = 0; i < 15; ++i) {
    if (i != 8 && !IsDigit(id[i])) return false;
  }
  auto num = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; ++i) v = v * 10 + (id[i] - '0');
    return v;
  };
  const int y = num(0, 4), mo = num(4, 2), d = num(6, 2);
  const int h = num(9, 2), mi = num(11, 2), s = num(13, 2);
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return false;
  const int days = kDaysInMonth[mo - 1] + (mo == 2 && LeapYear(y) ? 1 : 0);
  if (d > days) return false;
  *tm = std::tm{};
  tm->tm_year = y - 1900;
  tm->tm_mon = mo - 1;
  tm->tm_mday = d;
  tm->tm_hour = h;
  tm->tm_min = mi;
  tm->tm_sec = s;
  tm->tm_wday = Weekday(y, mo, d);
  return true;
}

std::string FormatDate(std::string_view identifier, std::time_t now,
                       FileType type) {
  std::tm tm{};
  if (!IdentifierTime(identifier, &tm)) localtime_r(&now, &tm);
  if (type == FileType::kMdToml) {
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}",
                       tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
  }
  const char* day =
      (tm.tm_wday >= 0 && tm.tm_wday < 7) ? kWeekdays[tm.tm_wday] : "???";
  std::string date =
      fmt::format("{:04d}-{:02d}-{:02d} {} {:02d}:{:02d}", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, day, tm.tm_hour, tm.tm_min);
  return type == FileType::kOrg ? "[" + date + "]" : date;
}

}  // namespace tavelo::note
