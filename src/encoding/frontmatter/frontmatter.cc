// Writing and reading the four forms of front matter block.

#include "encoding/frontmatter/frontmatter.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/unicode.h"

namespace tavelo::frontmatter {

namespace {

// The patterns are all ASCII, so matching them byte by byte finds the same
// matches in UTF-8 text, and a value holding bytes that are not valid UTF-8
// is still read (and kept as it is) rather than skipped.
re2::RE2::Options bytes() {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  return options;
}

// The English weekday abbreviations by tm_wday, so the date never depends
// on the locale.
constexpr const char* kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed",
                                      "Thu", "Fri", "Sat"};

// "2024-03-15 Fri 09:30" for the local time of now.
std::string formatDate(std::time_t now) {
  std::tm tm{};
  localtime_r(&now, &tm);
  const char* weekday =
      (tm.tm_wday >= 0 && tm.tm_wday < 7) ? kWeekdays[tm.tm_wday] : "???";
  return fmt::format("{:04d}-{:02d}-{:02d} {} {:02d}:{:02d}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, weekday, tm.tm_hour, tm.tm_min);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Splits text at every occurrence of sep; always at least one piece.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t pos = text.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, pos - start));
    start = pos + 1;
  }
}

// The first group of the leftmost match of re in text, if any.
bool find(const re2::RE2& re, std::string_view text, std::string_view* group) {
  re2::StringPiece piece;
  if (!re2::RE2::PartialMatch(text, re, &piece)) return false;
  *group = std::string_view(piece.data(), piece.size());
  return true;
}

// Sets *field to the trimmed first group of re in text, when it matches.
void findTrimmed(const re2::RE2& re, std::string_view text,
                 std::string* field) {
  std::string_view group;
  if (find(re, text, &group)) field->assign(unicode::TrimSpace(group));
}

// Tags written as "[a, b]": the text between the brackets split at ","
// with every piece trimmed.
void findBracketTags(const re2::RE2& re, std::string_view text,
                     std::vector<std::string>* tags) {
  std::string_view group;
  if (!find(re, text, &group)) return;
  for (const std::string& piece : split(group, ',')) {
    tags->emplace_back(unicode::TrimSpace(piece));
  }
}

// The four field patterns of one Markdown block form.
struct BlockPatterns {
  const re2::RE2& title;
  const re2::RE2& tags;
  const re2::RE2& identifier;
  const re2::RE2& signature;
};

FrontMatter readBlock(const BlockPatterns& p, std::string_view block) {
  FrontMatter fm;
  findTrimmed(p.title, block, &fm.Title);
  findBracketTags(p.tags, block, &fm.Tags);
  findTrimmed(p.identifier, block, &fm.Identifier);
  findTrimmed(p.signature, block, &fm.Signature);
  return fm;
}

FrontMatter readYAML(std::string_view block) {
  static const re2::RE2 title(R"((?m)^title:[ \t]*["']?(.+?)["']?$)", bytes());
  static const re2::RE2 tags(R"((?m)^tags:[ \t]*\[(.+?)\]$)", bytes());
  static const re2::RE2 identifier(R"((?m)^identifier:[ \t]*["']?(.+?)["']?$)",
                                   bytes());
  static const re2::RE2 signature(R"((?m)^signature:[ \t]*["']?(.*?)["']?$)",
                                  bytes());
  return readBlock({title, tags, identifier, signature}, block);
}

FrontMatter readTOML(std::string_view block) {
  static const re2::RE2 title(R"((?m)^title[ \t]*=[ \t]*["']?(.+?)["']?$)",
                              bytes());
  static const re2::RE2 tags(R"((?m)^tags[ \t]*=[ \t]*\[(.+?)\]$)", bytes());
  static const re2::RE2 identifier(
      R"((?m)^identifier[ \t]*=[ \t]*["']?(.+?)["']?$)", bytes());
  static const re2::RE2 signature(
      R"((?m)^signature[ \t]*=[ \t]*["']?(.*?)["']?$)", bytes());
  return readBlock({title, tags, identifier, signature}, block);
}

FrontMatter readOrg(std::string_view content) {
  static const re2::RE2 title(R"((?m)^#\+title:[ \t]*(.+)$)", bytes());
  static const re2::RE2 tags(R"((?m)^#\+filetags:[ \t]*:(.+):$)", bytes());
  static const re2::RE2 identifier(R"((?m)^#\+identifier:[ \t]*(.+)$)",
                                   bytes());
  static const re2::RE2 signature(R"((?m)^#\+signature:[ \t]*(.*)$)", bytes());
  FrontMatter fm;
  findTrimmed(title, content, &fm.Title);
  std::string_view group;
  // The pieces between the colons are kept exactly as written.
  if (find(tags, content, &group)) fm.Tags = split(group, ':');
  findTrimmed(identifier, content, &fm.Identifier);
  findTrimmed(signature, content, &fm.Signature);
  return fm;
}

FrontMatter readText(std::string_view content) {
  static const re2::RE2 title(R"((?m)^title:[ \t]*(.+)$)", bytes());
  static const re2::RE2 tags(R"((?m)^tags:[ \t]*(.+)$)", bytes());
  static const re2::RE2 identifier(R"((?m)^identifier:[ \t]*(.+)$)", bytes());
  static const re2::RE2 signature(R"((?m)^signature:[ \t]*(.*)$)", bytes());
  FrontMatter fm;
  findTrimmed(title, content, &fm.Title);
  std::string_view group;
  if (find(tags, content, &group)) fm.Tags = unicode::Fields(group);
  findTrimmed(identifier, content, &fm.Identifier);
  findTrimmed(signature, content, &fm.Signature);
  return fm;
}

}  // namespace

std::string formatTags(const std::vector<std::string>& tags,
                       std::string_view fileType) {
  if (tags.empty()) return "";
  if (fileType == "org") return ":" + join(tags, ":") + ":";
  if (fileType == "md-yaml" || fileType == "md-toml") {
    return "[" + join(tags, ", ") + "]";
  }
  return join(tags, " ");
}

std::string Marshal(const FrontMatter& fm, std::string_view fileType) {
  return Marshal(fm, fileType, std::time(nullptr));
}

std::string Marshal(const FrontMatter& fm, std::string_view fileType,
                    std::time_t now) {
  // Each form: the text before each of the five values, then the text that
  // closes the block. Values go in unchanged, never quoted or escaped.
  struct Form {
    std::string_view type;
    std::string_view keys[5];
    std::string_view end;
  };
  static constexpr Form kForms[] = {
      {"org",
       {"#+title:      ", "\n#+date:       ", "\n#+filetags:   ",
        "\n#+identifier: ", "\n#+signature:  "},
       "\n\n"},
      {"md-yaml",
       {"---\ntitle:      ", "\ndate:       ", "\ntags:       ",
        "\nidentifier: ", "\nsignature:  "},
       "\n---\n\n"},
      {"md-toml",
       {"+++\ntitle      = ", "\ndate       = ", "\ntags       = ",
        "\nidentifier = ", "\nsignature  = "},
       "\n+++\n\n"},
      {"txt",
       {"title:      ", "\ndate:       ", "\ntags:       ", "\nidentifier: ",
        "\nsignature:  "},
       "\n---------------------------\n\n"},
  };
  for (const Form& form : kForms) {
    if (form.type != fileType) continue;
    std::string date = formatDate(now);
    if (fileType == "org") date = "[" + date + "]";
    const std::string tags = formatTags(fm.Tags, fileType);
    const std::string_view values[5] = {fm.Title, date, tags, fm.Identifier,
                                        fm.Signature};
    std::string out;
    for (int i = 0; i < 5; ++i) {
      out += form.keys[i];
      // Each value stays on its key's line: a line break inside one would
      // end the block early or pass for other keys' lines.
      for (char c : values[i]) out += c == '\n' || c == '\r' ? ' ' : c;
    }
    out += form.end;
    return out;
  }
  return "";
}

Result<Parsed> Unmarshal(std::string_view content, std::string_view ext) {
  static const re2::RE2 yamlBlock(R"((?ms)^---\n(.*?)\n---)", bytes());
  static const re2::RE2 tomlBlock(R"((?ms)^\+\+\+\n(.*?)\n\+\+\+)", bytes());
  const std::string lower = unicode::ToLower(ext);
  Parsed parsed;
  std::string_view block;
  if (lower == ".md") {
    // A TOML-style block at the very top is the note's own; a Markdown
    // body may well hold "---" rules that would pass for a YAML block.
    const bool tomlFirst = content.starts_with("+++\n") &&
                           find(tomlBlock, content, &block) &&
                           block.data() == content.data() + 4;
    if (tomlFirst) {
      parsed.fm = readTOML(block);
      parsed.fileType = "md-toml";
    } else if (find(yamlBlock, content, &block)) {
      parsed.fm = readYAML(block);
      parsed.fileType = "md-yaml";
    } else if (find(tomlBlock, content, &block)) {
      parsed.fm = readTOML(block);
      parsed.fileType = "md-toml";
    }
  } else if (lower == ".org") {
    parsed.fm = readOrg(content);
    parsed.fileType = "org";
  } else if (lower == ".txt") {
    parsed.fm = readText(content);
    parsed.fileType = "txt";
  }
  return parsed;
}

}  // namespace tavelo::frontmatter
