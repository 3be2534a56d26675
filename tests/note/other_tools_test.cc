// Notes as other tools write them (org-roam, zk, Obsidian, Hugo, Jekyll,
// notes written by hand), kept byte for byte in fixtures/other-tools. Each
// is read for the values it states; a title change, a tag change and a
// save with the values as read touch no byte outside the lines of the
// values that change; what is written still parses with real TOML and YAML
// readers; and the same save made again changes nothing.

#include <gtest/gtest.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/log.h"
#include "note/block.h"
#include "note/edit.h"
#include "note/frontmatter.h"
#include "note/record.h"
#include "note/tag.h"

namespace tavelo::note {
namespace {

namespace stdfs = std::filesystem;
using Strings = std::vector<std::string>;

// The same time goes into an edit and its repeat, so the check that a second save changes nothing
// cannot fail because of the clock.
constexpr std::time_t kNow = 1710495000;

// The build has to define TAVELO_SOURCE_DIR. Starting from it keeps the tests independent of the
// directory they are run in.
const stdfs::path kDir =
    stdfs::path(TAVELO_SOURCE_DIR) / "tests/note/fixtures/other-tools";

// Opens in binary mode so that CRLF line endings and byte order marks arrive unchanged. A file
// that cannot be opened gives an empty string, which the fixture test rejects.
std::string Slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// What a fixture's block states.
struct Want {
  // The form UnmarshalBlock must report; kNone stands for a file in which no block was found.
  FileType type;
  std::string title;
  Strings tags;
  // The defaults from here on let an entry in the table stop after its tags.
  Strings aliases = {};
  std::string identifier = "";
  std::string signature = "";
  // When set, the entry leaves its values empty, as a block that cannot be read gives none, and
  // the test expects edits to fail.
  bool unreadable = false;
};

// Built on first use and never deleted, so nothing is destroyed at exit. The map keeps the names
// sorted, which the comparison with the directory listing relies on. A name entered twice would
// leave only one of its entries.
const std::map<std::string, Want>& Fixtures() {
  static const auto* const m = new std::map<std::string, Want>{
      {"org-roam-drawer-first.org", {FileType::kOrg, "Drawer first", {"x"}}},
      {"org-roam-aliases.org",
       {FileType::kOrg,
        "Emacs Lisp basics",
        {"emacs", "programming"},
        {"Emacs Lisp", "elisp"}}},
      {"org-roam-no-tags.org", {FileType::kOrg, "A note without tags", {}}},
      {"org-roam-drawer-only.org", {FileType::kOrg, "", {}}},
      {"org-roam-comments-above.org",
       {FileType::kOrg, "Comments above the drawer", {"archive", "old"}}},
      {"org-roam-daily.org", {FileType::kOrg, "2024-03-15", {}}},
      {"org-roam-upper-keywords.org",
       {FileType::kOrg, "Upper case keywords", {"work", "project"}}},
      {"org-roam-crlf.org",
       {FileType::kOrg, "Written on Windows", {"windows"}}},
      {"org-roam-drawer-lower.org",
       {FileType::kOrg, "Lower-case drawer", {"misc"}}},
      {"org-roam-ref-note.org",
       {FileType::kOrg, "Literate Programming", {"reading", "books"}}},
      {"org-plain-keywords.org",
       {FileType::kOrg, "Plain org note", {"a", "b"}}},
      {"org-denote.org",
       {FileType::kOrg,
        "Denote style",
        {"denote", "style"},
        {},
        "20240315T093000",
        "1a"}},
      {"org-heading-only.org", {FileType::kOrg, "", {}}},
      {"zk-keywords.md",
       {FileType::kMdYaml, "Zettel with keywords", {"zettel", "method"}}},
      {"zk-keywords-list.md",
       {FileType::kMdYaml, "Keywords as a list", {"reading", "notes"}}},
      {"zk-tags.md", {FileType::kMdYaml, "Plain zk note", {"journal"}}},
      {"zk-no-frontmatter.md", {FileType::kNone, "", {}}},
      {"zk-aliases.md",
       {FileType::kMdYaml,
        "Graph theory",
        {"math"},
        {"graphs", "network theory"}}},
      {"zk-keywords-both.md", {FileType::kMdYaml, "Both keys", {"primary"}}},
      {"obsidian-list-tags.md",
       {FileType::kMdYaml, "", {"project", "active"}, {"Proj A"}}},
      {"obsidian-comments-in-list.md",
       {FileType::kMdYaml, "Comments between items", {"home", "todo"}}},
      {"obsidian-inline-tags.md",
       {FileType::kMdYaml, "", {"daily", "journal"}}},
      {"obsidian-folded-title.md",
       {FileType::kMdYaml,
        "A long title that was folded over two lines",
        {"writing"}}},
      {"obsidian-literal-title.md",
       {FileType::kMdYaml, "Literal title", {"poetry"}}},
      {"obsidian-properties.md",
       {FileType::kMdYaml, "Reading list", {"books", "sf"}}},
      {"obsidian-bom.md",
       {FileType::kMdYaml, "Saved with a byte order mark", {"bom"}}},
      {"obsidian-crlf.md",
       {FileType::kMdYaml, "Windows line endings", {"crlf", "windows"}}},
      {"obsidian-no-title.md", {FileType::kMdYaml, "", {"untitled"}}},
      {"obsidian-empty-tags.md", {FileType::kMdYaml, "Nothing tagged", {}}},
      {"obsidian-tag-with-slash.md",
       {FileType::kMdYaml, "Nested tag", {"areahome", "statusopen"}}},
      {"obsidian-title-indicator.md", {FileType::kMdYaml, "Keep my line", {}}},
      {"obsidian-indent-indicator.md",
       {FileType::kMdYaml, "Indented more than usual", {"odd"}}},
      {"obsidian-multiline-plain.md",
       {FileType::kMdYaml, "Title on the line below", {"plain"}}},
      {"obsidian-quoted-folded.md",
       {FileType::kMdYaml, "A quoted title over two lines", {"quoted"}}},
      {"obsidian-flow-multiline.md",
       {FileType::kMdYaml, "Flow list over lines", {"one", "two", "three"}}},
      {"hugo-toml-params.md",
       {FileType::kMdToml, "Hugo post", {"hugo", "static"}}},
      {"hugo-toml-no-tags.md", {FileType::kMdToml, "Literal string title", {}}},
      {"hugo-toml-multiline-tags.md",
       {FileType::kMdToml, "Tags over lines", {"one", "two"}}},
      {"hugo-toml-keywords.md",
       {FileType::kMdToml,
        "Keywords in Hugo",
        {"seo", "meta"},
        {"/old/path/", "/older/"}}},
      {"hugo-toml-datetime-local.md",
       {FileType::kMdToml, "Local date-time", {}}},
      {"hugo-toml-crlf.md", {FileType::kMdToml, "CRLF in TOML", {"crlf"}}},
      {"hugo-toml-array-tables.md",
       {FileType::kMdToml, "Array of tables", {"resources"}}},
      {"hugo-toml-bom.md", {FileType::kMdToml, "BOM and TOML", {}}},
      {"hugo-yaml.md", {FileType::kMdYaml, "Hugo with YAML", {"yaml", "hugo"}}},
      {"jekyll-post.md",
       {FileType::kMdYaml, "Welcome to Jekyll!", {"welcome", "intro"}}},
      {"jekyll-tags-string.md",
       {FileType::kMdYaml, "Tags as one string", {"ruby", "rails"}}},
      {"jekyll-permalink.md", {FileType::kMdYaml, "About", {}}},
      {"jekyll-excerpt.md",
       {FileType::kMdYaml, "With an excerpt", {"life", "code"}}},
      {"jekyll-single-quoted.md",
       {FileType::kMdYaml, "It's quoted", {"single"}}},
      {"plain-handwritten.txt",
       {FileType::kTxt, "Shopping list", {"home", "errands"}}},
      {"plain-denote.txt",
       {FileType::kTxt,
        "Denote plain text",
        {"plain", "text"},
        {},
        "20240315T093000"}},
      {"plain-no-block.txt", {FileType::kTxt, "", {}}},
      {"plain-crlf.txt", {FileType::kTxt, "DOS file", {"dos"}}},
      {"handwritten-yaml-minimal.md", {FileType::kMdYaml, "Minimal", {}}},
      {"handwritten-yaml-comments.md",
       {FileType::kMdYaml, "Hand written", {"a", "b"}}},
      {"handwritten-no-newline-at-end.md",
       {FileType::kMdYaml, "No final newline", {"end"}}},
      {"handwritten-md-no-block.md", {FileType::kNone, "", {}}},
      {"bad-toml.md", {FileType::kMdToml, "", {}, {}, "", "", true}},
      {"bad-yaml.md", {FileType::kMdYaml, "", {}, {}, "", "", true}},
      {"bad-org-drawer.org", {FileType::kOrg, "", {}, {}, "", "", true}},
  };
  return *m;
}

// Includes the dot, as in ".md". A name without a dot would make substr throw, so each fixture
// needs an extension.
std::string ExtOf(const std::string& name) {
  return name.substr(name.rfind('.'));
}

// The form an edit of the file is asked in (a Markdown file without a
// block gets a new block of the YAML form).
FileType EditType(const std::string& name, FileType read) {
  if (read != FileType::kNone) return read;
  // Dereferenced without a check, so the extension must be one that FileTypeForExtension knows.
  return *FileTypeForExtension(ExtOf(name));
}

// The text between the fence lines of a Markdown block, line endings and
// a byte order mark as they are.
std::optional<std::string> Inner(std::string_view content) {
  // Skips the three bytes of a UTF-8 byte order mark; otherwise they would be taken for the fence
  // below.
  if (content.starts_with("\xef\xbb\xbf")) content.remove_prefix(3);
  // Whatever the first three bytes are becomes the fence, so callers should pass only content that
  // has a Markdown block.
  const std::string_view fence = content.substr(0, 3);
  size_t pos = content.find('\n');
  if (pos == std::string_view::npos) return std::nullopt;
  const size_t start = pos + 1;
  for (pos = start; pos < content.size();) {
    size_t nl = content.find('\n', pos);
    // On a last line without a newline nl is npos, and substr cuts the oversized count at the end
    // of the content.
    std::string_view line = content.substr(pos, nl - pos);
    // The \r is dropped for the comparison only; the text that is returned keeps it.
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Ends just before the closing fence and keeps the newline in front of it. For "---\ntitle:
    // t\n---\n" start is 4 and pos is 13, which gives "title: t\n".
    if (line == fence) return std::string(content.substr(start, pos - start));
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

// The title and tags as a real reader of the form takes them, made one
// line and put through the tag rule as every reader of notes does; nothing,
// with the reason, when the block does not parse.
struct RealRead {
  std::string title;
  Strings tags;
};

// Each line break character becomes one space, so "a\r\nb" comes out with two spaces in the
// middle. Only spaces are trimmed at the ends; tabs stay.
std::string OneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  const size_t b = s.find_first_not_of(' ');
  // Text with nothing but spaces has no first character to cut from, and passing npos on to substr
  // would throw.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(' ') + 1 - b);
}

// A tag that the rule reduces to nothing is dropped. Duplicates are kept, so a tag written twice
// shows up in the comparison.
void AddTag(Strings* tags, const std::string& raw) {
  if (std::string tag = NormalizeTag(raw); !tag.empty()) tags->push_back(tag);
}

// A tags value written as one text: its comma-separated pieces.
void AddTagText(Strings* tags, const std::string& text) {
  // Pieces are cut at the commas alone: "a, b" gives "a" and " b", and the space is left to
  // NormalizeTag.
  std::stringstream in(text);
  for (std::string piece; std::getline(in, piece, ',');) AddTag(tags, piece);
}

// Gives an independent reading to hold against that of UnmarshalBlock. On failure error is set and
// nothing is returned; on success error is left as it was. Any type other than kMdToml is read as
// YAML.
std::optional<RealRead> Real(std::string_view content, FileType type,
                             std::string* error) {
  const std::optional<std::string> text = Inner(content);
  if (!text) {
    *error = "no block";
    return std::nullopt;
  }
  RealRead r;
  if (type == FileType::kMdToml) {
    try {
      toml::table t = toml::parse(*text);
      // A title that is missing or is not a string becomes the empty string.
      r.title = OneLine(t["title"].value_or(std::string()));
      // The keywords count only when there is no tags key at all; an empty tags list still wins
      // over them.
      const char* key = t.contains("tags") ? "tags" : "keywords";
      if (const toml::array* a = t[key].as_array()) {
        // An element that is not a string turns into an empty one, which AddTag then drops.
        for (const auto& v : *a) AddTag(&r.tags, v.value_or(std::string()));
      }
    } catch (const toml::parse_error& e) {
      *error = std::string(e.description());
      return std::nullopt;
    }
    return r;
  }
  try {
    // Both Load and the as<> conversions below throw types derived from YAML::Exception, so a
    // value of the wrong shape ends in the same catch as a syntax error.
    YAML::Node doc = YAML::Load(*text);
    // A key with nothing after its colon is null in YAML. It is left as an empty title, as a
    // missing key is.
    if (doc["title"] && !doc["title"].IsNull()) {
      r.title = OneLine(doc["title"].as<std::string>());
    }
    const char* key = doc["tags"] ? "tags" : "keywords";
    const YAML::Node tags = doc[key];
    // YAML tags may be a sequence or one text split at its commas. A null value is neither of
    // these and gives no tags.
    if (tags && tags.IsSequence()) {
      for (const YAML::Node& t : tags) AddTag(&r.tags, t.as<std::string>());
    } else if (tags && tags.IsScalar()) {
      AddTagText(&r.tags, tags.as<std::string>());
    }
  } catch (const YAML::Exception& e) {
    *error = e.what();
    return std::nullopt;
  }
  return r;
}

// How many lines of content state key in the form of type, in any
// spelling the reader takes.
size_t KeyLines(std::string_view content, FileType type, std::string_view key) {
  // The whole content is scanned, not just the block, so a body line that starts like the key is
  // counted as well.
  size_t n = 0;
  for (size_t pos = 0; pos <= content.size();) {
    const size_t nl = content.find('\n', pos);
    std::string line(content.substr(pos, nl - pos));
    // A byte order mark would hide a key on the first line, where formats without a fence can have
    // one.
    if (pos == 0 && line.starts_with("\xef\xbb\xbf")) line.erase(0, 3);
    if (type == FileType::kOrg) {
      // Org keywords may be in upper case, so "#+TITLE:" has to count as a title line. The other
      // forms are compared as written.
      std::transform(line.begin(), line.end(), line.begin(), ::tolower);
      // Org states its tags under another keyword, "#+filetags:".
      const std::string org_key = key == "tags" ? "filetags" : std::string(key);
      n += line.starts_with("#+" + org_key + ":");
    } else if (type == FileType::kMdToml) {
      // The space or equals sign after the key keeps longer names out: "titles = 1" is no title
      // line. The comparison adds 1 or 0 to the count.
      n += line.starts_with(std::string(key) + " ") ||
           line.starts_with(std::string(key) + "=");
    } else {
      n += line.starts_with(std::string(key) + ":");
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return n;
}

// The bytes of content that an edit of key may change: its value's lines,
// or the place where its line is added.
std::pair<size_t, size_t> Span(std::string_view content, FileType type,
                               Key key) {
  // The range is half-open and holds offsets into content as it was before the edit. A key that is
  // missing gives an empty range at the place of insertion, so both sides of it must survive in
  // full.
  const std::optional<Block> block = FindBlock(content, type);
  if (!block) return {0, 0};
  if (const auto& line = block->keys[int(key)]) {
    return {line->value, line->end};
  }
  return {block->insert, block->insert};
}

// One edit of a fixture: the bytes outside the value's lines stay, the
// value reads back, the real reader agrees, no key gets a second line,
// and the same edit made again changes nothing.
void CheckEdit(const std::string& name, const std::string& content,
               FileType type, const FrontMatter& values, unsigned keys,
               Key key) {
  // The mask keys and the single key have to name the same value: one steers the edit, the other
  // picks the bytes that may differ. The other fields of values must be as the file states them,
  // since title and tags are both compared whichever was edited.
  SCOPED_TRACE(name + (key == Key::kTitle ? ": title" : ": tags"));
  auto got = EditBlock(content, type, values, keys, kNow);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  const std::string& out = **got;
  // Asked of the content before the edit, because afterwards there is a block in either case.
  const bool had_block = FindBlock(content, type).has_value();
  if (had_block) {
    const auto [from, to] = Span(content, type, key);
    EXPECT_EQ(out.substr(0, from), content.substr(0, from));
    // Guards the unsigned subtraction below against wrapping round when the result is shorter than
    // the part that must remain.
    ASSERT_GE(out.size(), content.size() - to);
    // The tail is measured from the end because the new value may differ in length. With 100 bytes
    // of content and a range of 10 to 20, the last 80 bytes of the result must equal bytes 20 to
    // 100.
    EXPECT_EQ(out.substr(out.size() - (content.size() - to)),
              content.substr(to));
  } else {
    // A new block goes in front, so the old content must follow it whole.
    EXPECT_TRUE(out.ends_with(content)) << out;
  }
  auto read = UnmarshalBlock(out, ExtOf(name));
  ASSERT_TRUE(read.has_value());
  EXPECT_TRUE(read->unreadable.empty()) << read->unreadable << "\n" << out;
  EXPECT_EQ(read->fm.title, values.title) << out;
  EXPECT_EQ(read->fm.tags, values.tags) << out;
  for (std::string_view k : {"title", "tags", "identifier", "signature"}) {
    // Uses the form as read from the result, since a Markdown file that had no block now has one.
    // A second line for a key would mean the edit added one instead of changing the line in place.
    EXPECT_LE(KeyLines(out, read->file_type, k), 1u) << k << "\n" << out;
  }
  // A file that states its tags only under keywords must keep doing so; a tags line added beside
  // them would leave two sources for one value.
  if (KeyLines(content, type, "keywords") > 0 &&
      KeyLines(content, type, "tags") == 0) {
    EXPECT_EQ(KeyLines(out, type, "tags"), 0u) << out;
  }
  if (type == FileType::kOrg) {
    // Nothing but comments stands above a file-level drawer.
    const size_t drawer = out.find(":PROPERTIES:");
    // Applies where something stands above the drawer and the file already has "#+" lines. The
    // offsets are compared, so the first such line of the result has to come after the drawer.
    if (drawer != std::string::npos && content.find(":PROPERTIES:") != 0 &&
        content.find("#+") != std::string::npos) {
      EXPECT_GT(out.find("#+"), drawer) << out;
    } else if (drawer == 0) {
      EXPECT_EQ(out.find("#+"), out.find("#+", drawer)) << out;
    }
  }
  if (read->file_type == FileType::kMdYaml ||
      read->file_type == FileType::kMdToml) {
    // Only the two Markdown forms have a library reader to compare with. It must find the same
    // title and tags in the written text as UnmarshalBlock did.
    std::string error;
    const std::optional<RealRead> real = Real(out, read->file_type, &error);
    ASSERT_TRUE(real.has_value()) << error << "\n" << out;
    EXPECT_EQ(real->title, values.title) << out;
    EXPECT_EQ(real->tags, values.tags) << out;
  }
  // The same values are now in the text, so the inner result must be empty. The message
  // dereferences it only when the check has failed, which is when it holds text.
  auto again = EditBlock(out, type, values, keys, kNow);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value()) << **again;
}

TEST(OtherToolsTest, FixturesReadAndEditInPlace) {
  Strings on_disk;
  for (const auto& entry : stdfs::directory_iterator(kDir)) {
    on_disk.push_back(entry.path().filename().string());
  }
  std::sort(on_disk.begin(), on_disk.end());
  Strings listed;
  for (const auto& [name, want] : Fixtures()) listed.push_back(name);
  // Both lists are in string order, one by the sort above and one by the map, so they can be
  // compared directly. A file without an entry and an entry without a file both fail here.
  EXPECT_EQ(on_disk, listed) << "every fixture needs its values here";

  for (const auto& [name, want] : Fixtures()) {
    SCOPED_TRACE(name);
    const std::string content = Slurp(kDir / name);
    ASSERT_FALSE(content.empty());
    auto parsed = UnmarshalBlock(content, ExtOf(name));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->file_type, want.type);
    // Both sides are booleans: the reason must be empty exactly when the entry is not marked
    // unreadable.
    EXPECT_EQ(parsed->unreadable.empty(), !want.unreadable)
        << parsed->unreadable;
    EXPECT_EQ(parsed->fm.title, want.title);
    EXPECT_EQ(parsed->fm.tags, want.tags);
    EXPECT_EQ(parsed->aliases, want.aliases);
    EXPECT_EQ(parsed->fm.identifier, want.identifier);
    EXPECT_EQ(parsed->fm.signature, want.signature);
    const FileType type = EditType(name, parsed->file_type);
    if (want.unreadable) {
      for (unsigned keys : {unsigned(kBlockTitle), unsigned(kBlockAll)}) {
        // Tests the outer result, so an edit that succeeded with nothing to change would not pass
        // for a refusal.
        EXPECT_FALSE(EditBlock(content, type, parsed->fm, keys, kNow));
      }
      continue;
    }
    if (type == FileType::kMdYaml || type == FileType::kMdToml) {
      // A file without a block has nothing between fences, and Real would report that as an error.
      if (parsed->file_type != FileType::kNone) {
        std::string error;
        EXPECT_TRUE(Real(content, type, &error).has_value()) << error;
      }
    }
    // A save of the values as read changes nothing.
    if (FindBlock(content, type)) {
      // All keys are asked for at once, so a value that is written differently but means the same
      // must be left alone too, not put into another style.
      auto same = EditBlock(content, type, parsed->fm, kBlockAll, kNow);
      ASSERT_TRUE(same.has_value()) << same.error().message();
      EXPECT_FALSE(same->has_value()) << **same;
    }
    // Starts from the values as read, so the title is the only difference that CheckEdit sees.
    FrontMatter retitled = parsed->fm;
    // Holds a colon with a space, a " #", quotes and brackets, which YAML could take as a mapping,
    // a comment or a list if they were written without care.
    retitled.title = "Renamed: a #1 \"note\" - [draft]";
    CheckEdit(name, content, type, retitled, kBlockTitle, Key::kTitle);
    // Begins again from the values as read, and the edit gets the original content, so the new
    // title from above plays no part. In some YAML readers a bare yes is a boolean.
    FrontMatter retagged = parsed->fm;
    retagged.tags = {"changed", "yes"};
    CheckEdit(name, content, type, retagged, kBlockTags, Key::kTags);
  }
}

// Values YAML writes over several lines (block scalars with every
// indicator, folded plain and quoted texts, "- item" lists with comments
// and blank lines between) are read whole and, when they change, replaced
// whole by the new value in a form yaml-cpp reads back exactly; the other
// keys and comments stay.
TEST(OtherToolsTest, YamlValuesOverSeveralLinesAreReplacedWhole) {
  // Each entry is a complete title value with its last newline, ready to be set between other
  // lines of a block.
  const Strings titles_as_written = {
      "title: |\n  Old\n  lines\n",
      "title: |-\n  Old\n",
      "title: |+\n  Old\n\n",
      "title: >\n  Old\n  folded\n\n  more\n",
      "title: >-\n  Old\n",
      "title: |2\n   Old\n",
      "title: >-  # a comment\n  Old\n",
      "title:\n  Old plain\n  continued\n",
      "title: \"Old\n  quoted\"\n",
      "title: 'Old\n  single'\n",
  };
  // Mostly texts that plain YAML would take for something else: indicators, numbers, dates, null
  // words, comments. "ends in space " must keep its last space, which an unquoted value would
  // lose.
  const Strings titles = {
      "",          "Plain",   "\"quote", "holds: colon", "#hash",
      "- dash",    "a, b",    "yes",     "123",          "2024-01-01",
      "null",      "~",       "|pipe",   ">gt",          "ends in space ",
      "tab\there", "ünïcödé", "[x] y",   "{y}",          "key:value",
      "@at",       "%pct",    "`tick",   "!bang",        "*star",
      "&amp",      "a # b",   "x\\y"};
  // None of these equals the {"a", "b"} of the content, so each one is a real change. The empty
  // set checks that the old items are removed and not left below the key.
  const std::vector<Strings> tag_sets = {
      {"a"}, {"yes", "no"}, {"123", "null"}, {}, {"日本", "été"}};
  for (const std::string& form : titles_as_written) {
    const std::string content =
        "---\n# kept\n" + form +
        "tags:\n  # one\n  - a\n\n  # two\n  - b\nauthor: me\n---\nBody\n";
    SCOPED_TRACE(content);
    auto before = UnmarshalBlock(content, ".md");
    ASSERT_TRUE(before.has_value());
    ASSERT_TRUE(before->unreadable.empty()) << before->unreadable;
    ASSERT_EQ(before->fm.tags, (Strings{"a", "b"}));
    // Only the start is compared, because each form reads its further lines in its own way.
    ASSERT_TRUE(before->fm.title.starts_with("Old")) << before->fm.title;
    for (const std::string& title : titles) {
      FrontMatter v = before->fm;
      v.title = title;
      auto got = EditBlock(content, FileType::kMdYaml, v, kBlockTitle, kNow);
      ASSERT_TRUE(got.has_value() && got->has_value()) << title;
      const std::string& out = **got;
      // Taken from the original content, so the range covers all lines of the old value. If a
      // leftover line such as "  folded" remained, the checks below would find a wrong title or a
      // block that does not parse.
      const auto [from, to] = Span(content, FileType::kMdYaml, Key::kTitle);
      EXPECT_EQ(out.substr(0, from), content.substr(0, from));
      EXPECT_TRUE(out.ends_with(content.substr(to))) << out;
      YAML::Node doc = YAML::Load(*Inner(out));
      const YAML::Node t = doc["title"];
      // An empty title may be written as nothing or as empty quotes, so null counts as "". The
      // titles "null" and "~" must be quoted: written plain they would be null, give "" here and
      // fail.
      EXPECT_EQ(t.IsNull() ? "" : t.as<std::string>(), title) << out;
      EXPECT_EQ(doc["author"].as<std::string>(), "me");
      // The list under the title must still have both its items, along with the comments and the
      // blank line between them.
      EXPECT_EQ(doc["tags"].size(), 2u);
      auto read = UnmarshalBlock(out, ".md");
      EXPECT_EQ(read->fm.title, title) << out;
      // Asks for all keys although only the title was edited, so the tags list over several lines
      // must also be seen as unchanged.
      auto again = EditBlock(out, FileType::kMdYaml, v, kBlockAll, kNow);
      ASSERT_TRUE(again.has_value());
      EXPECT_FALSE(again->has_value()) << **again;
    }
    for (const Strings& tags : tag_sets) {
      FrontMatter v = before->fm;
      v.tags = tags;
      auto got = EditBlock(content, FileType::kMdYaml, v, kBlockTags, kNow);
      ASSERT_TRUE(got.has_value() && got->has_value());
      const std::string& out = **got;
      const auto [from, to] = Span(content, FileType::kMdYaml, Key::kTags);
      EXPECT_EQ(out.substr(0, from), content.substr(0, from));
      EXPECT_TRUE(out.ends_with(content.substr(to))) << out;
      YAML::Node doc = YAML::Load(*Inner(out));
      // The tags are compared as yaml-cpp gives them, without NormalizeTag, so a stray quote or
      // space in the written text would show.
      Strings real;
      // An emptied value may come back as null, which is no sequence; real then stays empty and
      // matches the empty set.
      if (doc["tags"].IsSequence()) {
        for (const YAML::Node& n : doc["tags"]) {
          real.push_back(n.as<std::string>());
        }
      }
      EXPECT_EQ(real, tags) << out;
      EXPECT_EQ(UnmarshalBlock(out, ".md")->fm.tags, tags) << out;
      EXPECT_EQ(doc["author"].as<std::string>(), "me");
    }
  }
}

// Org: the keyword lines below the drawer are the block, wherever the
// drawer and the comments above it put them; a key's line is edited where
// it is, a missing one goes below the keyword lines or the drawer.
TEST(OtherToolsTest, OrgKeywordsBelowTheDrawerAreEditedInPlace) {
  // An edited line keeps its own spacing, while an added one is written with a padded "#+title:
  // ". The drawer without a final newline gets one before the new line. Where the title is stated
  // twice, the first line is edited and "#+TITLE: Second" stays as it is.
  struct Case {
    std::string content, want;
  } cases[] = {
      {":PROPERTIES:\n:ID: 1\n:END:\n#+title: Old\n#+filetags: :x:\n\nBody\n",
       ":PROPERTIES:\n:ID: 1\n:END:\n#+title: New\n#+filetags: :x:\n\nBody\n"},
      {":PROPERTIES:\n:ID: 1\n:END:\n#+filetags: :x:\n\nBody\n",
       ":PROPERTIES:\n:ID: 1\n:END:\n#+filetags: :x:\n#+title:      New\n"
       "\nBody\n"},
      {":PROPERTIES:\n:ID: 1\n:END:\n\n* Body\n",
       ":PROPERTIES:\n:ID: 1\n:END:\n#+title:      New\n\n* Body\n"},
      {":PROPERTIES:\n:ID: 1\n:END:",
       ":PROPERTIES:\n:ID: 1\n:END:\n#+title:      New\n"},
      {"# c\n:PROPERTIES:\n:ID: 1\n:END:\n#+title: Old\n# between\n"
       "#+TITLE: Second\n",
       "# c\n:PROPERTIES:\n:ID: 1\n:END:\n#+title: New\n# between\n"
       "#+TITLE: Second\n"},
      {"#+title: Old\n:PROPERTIES:\n:ID: 1\n:END:\n",
       "#+title: New\n:PROPERTIES:\n:ID: 1\n:END:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    // The tag is in the values but not in the mask, so the contents without a filetags line must
    // not gain one.
    FrontMatter v{"New", {"x"}, "", ""};
    auto got = EditBlock(c.content, FileType::kOrg, v, kBlockTitle, kNow);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, c.want);
    auto read = UnmarshalBlock(**got, ".org");
    EXPECT_EQ(read->fm.title, "New");
  }
}

// The record every reader takes from a fixture: the title from the first
// heading where the block has none, the rest from the name.
TEST(OtherToolsTest, RecordsTakeWhatTheBlockLeavesFromHeadingAndName) {
  // In bad-yaml.md the title and the tag both come from the file name, as the block cannot be
  // read.
  struct Case {
    std::string fixture, title;
    Strings tags, aliases;
  } cases[] = {
      {"org-roam-drawer-only.org", "Heading only", {"n"}, {}},
      {"obsidian-no-title.md", "Heading gives the title", {"untitled"}, {}},
      {"org-roam-aliases.org",
       "Emacs Lisp basics",
       {"emacs", "programming"},
       {"Emacs Lisp", "elisp"}},
      {"bad-yaml.md", "from name", {"n"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    // The name states an identifier, the title "from name" and the tag "n", each different from
    // what the fixtures state, so the source of every value can be told. Only the extension is
    // taken from the fixture.
    const std::string path =
        "/doc/20240315T093000--from-name__n" + ExtOf(c.fixture);
    std::vector<std::string> lines;
    log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
    const NoteRead read = ReadNote(path, Slurp(kDir / c.fixture));
    // Must come before lines goes out of scope, since the sink writes to it by reference.
    log::SetSink(nullptr);
    EXPECT_EQ(read.record.identifier, "20240315T093000");
    EXPECT_EQ(read.record.title, c.title);
    EXPECT_EQ(read.record.tags, c.tags);
    EXPECT_EQ(read.record.aliases, c.aliases);
    // An unreadable block is logged once per read; a block that merely lacks a title or tags is no
    // reason for a log line.
    EXPECT_EQ(lines.size(), c.fixture.starts_with("bad-") ? 1u : 0u);
  }
}

}  // namespace
}  // namespace tavelo::note
