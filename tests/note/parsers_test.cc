// The Markdown blocks as real TOML and YAML readers see them: every block
// written, whole or by an edit, parses and gives back exactly the values.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include <optional>
#include <string>
#include <vector>

#include "note/edit.h"
#include "note/frontmatter.h"
#include "note/tag.h"

namespace tavelo::note {
namespace {

// The titles mix plain text with leading YAML indicators, quotes, backslashes, control bytes,
// look-alikes of numbers, dates, booleans and null, and words that resemble a fence. Two entries
// are split into adjacent literals because a hex escape takes every hex digit after it: "\x01char"
// in one piece would read the c as part of the escape, and "\x07del" would swallow d and e.
const std::vector<std::string> kTitles = {
    "",
    "Plain words",
    "\"starts with a quote",
    "'single quoted'",
    "ends with a quote\"",
    "holds: a colon",
    "holds #hash",
    "ends in colon:",
    "key:value",
    "C# and C++",
    "- a dash",
    "-dash",
    "? question",
    "#hash first",
    "[brackets] after",
    "{braces}",
    "a, b, c",
    "*star",
    "&anchor",
    "!tag",
    "|pipe",
    ">folded",
    "%percent",
    "@at",
    "`backtick`",
    "123",
    "1.5",
    "-2e10",
    "0x1F",
    "0o17",
    "017",
    "1_000",
    ".inf",
    ".NaN",
    "true",
    "False",
    "yes",
    "No",
    "on",
    "null",
    "~",
    "2024-01-01",
    "2024-01-01 10:00:00",
    "12:30",
    "=",
    "<<",
    "  padded  ",
    "tab\there",
    "back\\slash \\n",
    "C:\\path\\to",
    "a'b\"c",
    "it's",
    "$1 and ${x}",
    "Ünïcödé — 日本語",
    "emoji \xf0\x9f\x8e\x89",
    "nbsp\xc2\xa0inside",
    "line\xe2\x80\xa8separator",
    "ctrl\x01"
    "char",
    "bell\x07"
    "del\x7f",
    "--- not a fence",
    "+++ not a fence",
    "...",
};

// These are raw tags, including ones with spaces, commas and brackets that could break a list
// apart. ExpectReadsBack wants them unchanged from the TOML or YAML library, but normalized from
// UnmarshalBlock.
const std::vector<std::vector<std::string>> kTags = {
    {},
    {"a", "b"},
    {"with space"},
    {"comma,tag"},
    {"[x]", "{y}"},
    {"123", "true", "null"},
    {"quote\"d", "'s"},
    {"ünï", "日本"},
    {"#hash", "a #b"},
    {"a: b", "k:v"},
    {"-dash", "- item"},
};

const std::vector<std::string> kSignatures = {"", "sig", "x==y", "\"q\"",
                                              "a: b"};

// The index wraps around each list on its own, so any i is valid. For i = 12 the title is "?
// question", the tags are entry 12 % 11 = 1, {"a", "b"}, and the signature is entry 12 % 5 = 2,
// "x==y". As 11 and 5 share no factor, the 62 cases pair every tag list with every signature.
FrontMatter value(size_t i) {
  return FrontMatter{.title = kTitles[i % kTitles.size()],
                     .tags = kTags[i % kTags.size()],
                     .identifier = "20240315T093000",
                     .signature = kSignatures[i % kSignatures.size()]};
}

// The text between the fence lines of a block at the top of content.
std::string inner(const std::string& content, const std::string& fence) {
  EXPECT_TRUE(content.starts_with(fence + "\n")) << content;
  const size_t start = fence.size() + 1;
  // The search starts on the newline that ends the opening fence, so an empty block is found too:
  // in "+++\n+++\n" start is 4, the match is at 3, and the result is the empty text.
  const size_t end = content.find("\n" + fence + "\n", start - 1);
  // ASSERT_NE can't be used in a function that returns a value, so the failure is recorded here
  // and the next line returns early.
  EXPECT_NE(end, std::string::npos) << content;
  if (end == std::string::npos) return "";
  // The extra one keeps the newline of the last inner line.
  return content.substr(start, end + 1 - start);
}

// What a block says as the real readers give it.
struct Read {
  std::string title, identifier, signature;
  std::vector<std::string> tags;
};

// Syntax errors and values of the wrong type both end as nullopt, with the reason in *error; on
// success *error is left untouched.
std::optional<Read> ReadToml(const std::string& text, std::string* error) {
  try {
    toml::table t = toml::parse(text);
    Read r;
    // A key that is not there stands for the empty value, as it does for
    // this program; a key that is there must be a string.
    for (const char* key : {"title", "identifier", "signature"}) {
      // This check has to come before the value_or calls below, which would turn a bare number
      // such as title = 123 into the empty default and hide the wrong type.
      if (t.contains(key) && !t[key].is_string()) {
        *error = std::string(key) + " is not a string";
        return std::nullopt;
      }
    }
    r.title = t["title"].value_or(std::string());
    r.identifier = t["identifier"].value_or(std::string());
    r.signature = t["signature"].value_or(std::string());
    // as_array gives null both for a missing key and for a value of another type; the contains
    // test on the next line tells the two apart.
    const toml::array* tags = t["tags"].as_array();
    if (t.contains("tags") && !tags) {
      *error = "tags is not an array";
      return std::nullopt;
    }
    for (const toml::node& tag : tags ? *tags : toml::array{}) {
      // An item that is no string becomes a marker instead of being dropped, so the comparison of
      // the lists fails and shows where it was.
      r.tags.push_back(tag.value_or(std::string("<not a string>")));
    }
    // A block without a date fails here as well, because the view of a missing key has none of
    // these types.
    if (!t["date"].is_date_time() && !t["date"].is_date() &&
        !t["date"].is_string()) {
      *error = "date is neither a date-time nor a string";
      return std::nullopt;
    }
    return r;
  } catch (const toml::parse_error& e) {
    *error = std::string(e.description());
    return std::nullopt;
  }
}

// A YAML scalar as a text: null (an empty value) is the empty text.
std::string YamlText(const YAML::Node& n) {
  // A title written as a bare ~ or null arrives here as a null node and becomes empty, so the
  // comparison with the wanted "~" or "null" fails, which is how missing quotes on those two show
  // up.
  if (!n || n.IsNull()) return "";
  // The text of a scalar comes back whatever type it might resolve to, so a bare 123 and a quoted
  // one look the same here. YamlQuotesWhatYamlWouldMisread looks at the tag for that reason. A
  // list or map throws, and ReadYaml catches it.
  return n.as<std::string>();
}

std::optional<Read> ReadYaml(const std::string& text, std::string* error) {
  try {
    YAML::Node doc = YAML::Load(text);
    Read r;
    r.title = YamlText(doc["title"]);
    r.identifier = YamlText(doc["identifier"]);
    r.signature = YamlText(doc["signature"]);
    const YAML::Node tags = doc["tags"];
    // A missing key and a key with nothing after it both leave the list empty.
    if (tags && !tags.IsNull()) {
      if (!tags.IsSequence()) {
        *error = "tags is not a list";
        return std::nullopt;
      }
      for (const YAML::Node& tag : tags) r.tags.push_back(YamlText(tag));
    }
    // The date is required, but only its being a scalar is checked, not its form.
    if (!doc["date"].IsScalar()) {
      *error = "date is not a scalar";
      return std::nullopt;
    }
    return r;
  } catch (const YAML::Exception& e) {
    *error = e.what();
    return std::nullopt;
  }
}

// Reads one block twice, with the library for its format and with UnmarshalBlock, and compares
// both results with fm. The type passed in picks the fence and the library; UnmarshalBlock gets
// only the text and must find the type itself.
void ExpectReadsBack(const std::string& content, FileType type,
                     const FrontMatter& fm) {
  SCOPED_TRACE(content);
  const std::string fence = type == FileType::kMdToml ? "+++" : "---";
  std::string error;
  const std::optional<Read> r = type == FileType::kMdToml
                                    ? ReadToml(inner(content, fence), &error)
                                    : ReadYaml(inner(content, fence), &error);
  // A failed ASSERT leaves only this helper, so the loops in the tests go on to their next value.
  ASSERT_TRUE(r.has_value()) << error;
  EXPECT_EQ(r->title, fm.title);
  EXPECT_EQ(r->tags, fm.tags);
  EXPECT_EQ(r->identifier, fm.identifier);
  EXPECT_EQ(r->signature, fm.signature);
  // This program reads the same values.
  auto ours = UnmarshalBlock(content, ".md");
  ASSERT_TRUE(ours.has_value());
  EXPECT_EQ(ours->file_type, type);
  EXPECT_EQ(ours->fm.title, fm.title);
  // Tags as the tag rule reads them.
  std::vector<std::string> tags;
  for (const std::string& t : fm.tags) {
    // A tag that normalizes to nothing is left out of the expected list, not kept as an empty
    // entry.
    if (std::string tag = NormalizeTag(t); !tag.empty()) tags.push_back(tag);
  }
  EXPECT_EQ(ours->fm.tags, tags);
  EXPECT_EQ(ours->fm.identifier, fm.identifier);
  EXPECT_EQ(ours->fm.signature, fm.signature);
}

// The longest list sets the count, so each entry of all three is used at least once while value()
// repeats the shorter ones.
size_t CaseCount() {
  return std::max({kTitles.size(), kTags.size(), kSignatures.size()});
}

TEST(RealParserTest, NewBlocksParse) {
  for (FileType type : {FileType::kMdYaml, FileType::kMdToml}) {
    for (size_t i = 0; i < CaseCount(); ++i) {
      const FrontMatter fm = value(i);
      ExpectReadsBack(MarshalBlock(fm, type, 0) + "Body\n", type, fm);
    }
  }
}

// Blocks that other tools wrote, edited to each value: the edited lines
// parse, and the other keys keep their values.
TEST(RealParserTest, EditedBlocksParseAndKeepOtherKeys) {
  // The [params] table comes last because in TOML every key after a table header belongs to that
  // table: a title line written below it would read as params.title.
  const std::string toml =
      "+++\ntitle = \"Old\"\ndate = 2020-01-01T10:00:00\ndraft = false\n"
      "tags = [\"x\"]\nidentifier = \"20200101T100000\"\nsignature = \"\"\n"
      "[params]\nk = \"v\"\n+++\n\nBody\n";
  // Here the tags stand one to a line, so an edit has to replace several lines, and there is no
  // signature key, so a signature has to be added.
  const std::string yaml =
      "---\ntitle: Old\ndate: 2020-01-01\nauthor: me\ntags:\n  - x\n"
      "identifier: 20200101T100000\n---\n\nBody\n";
  // Blocks that lack the keys: the lines are added.
  const std::string toml_bare = "+++\ndate = 2020-01-01T10:00:00\n+++\n";
  const std::string yaml_bare = "---\ndate: 2020-01-01\nauthor: me\n---\n";
  for (size_t i = 0; i < CaseCount(); ++i) {
    const FrontMatter fm = value(i);
    for (const auto& [type, content] :
         std::vector<std::pair<FileType, std::string>>{
             {FileType::kMdToml, toml},
             {FileType::kMdToml, toml_bare},
             {FileType::kMdYaml, yaml},
             {FileType::kMdYaml, yaml_bare}}) {
      auto edited = note::EditBlock(content, type, fm, note::kBlockAll, 0);
      ASSERT_TRUE(edited.has_value());
      // The outer optional tells whether the edit worked; an empty inner one leaves the original
      // content to be checked against fm.
      const std::string out = edited->value_or(content);
      ExpectReadsBack(out, type, fm);
      if (type == FileType::kMdToml && content == toml) {
        toml::table t = toml::parse(inner(out, "+++"));
        // The default is the opposite of the value in the block, so a lost draft key fails the
        // check too.
        EXPECT_EQ(t["draft"].value_or(true), false);
        EXPECT_EQ(t["params"]["k"].value_or(std::string()), "v");
      }
      // Both YAML samples carry the author key, so no check on the content is needed, unlike draft
      // and params, which only the full TOML sample has.
      if (type == FileType::kMdYaml) {
        EXPECT_EQ(YAML::Load(inner(out, "---"))["author"].as<std::string>(),
                  "me");
      }
    }
  }
}

// Ordinary values stay bare in YAML; values a YAML reader would take for
// another type, or not read as written, are quoted.
TEST(RealParserTest, YamlQuotesWhatYamlWouldMisread) {
  // These hold special characters where YAML gives them no meaning: a colon or # without a space
  // beside it, an apostrophe inside a word, commas outside a flow list.
  const std::vector<std::string> bare = {"Plain words", "C# and C++",
                                         "key:value",   "2024 in review",
                                         "it's",        "a, b, c"};
  const std::vector<std::string> quoted = {"123",
                                           "1.5",
                                           "true",
                                           "yes",
                                           "No",
                                           "null",
                                           "~",
                                           "2024-01-01",
                                           "12:30",
                                           "holds: a colon",
                                           "holds #hash",
                                           "'single quoted'",
                                           "\"starts with a quote",
                                           "  padded  ",
                                           "- a dash",
                                           ".inf",
                                           "0x1F"};
  for (const std::string& title : bare) {
    FrontMatter fm;
    fm.title = title;
    // The newlines on both sides pin the whole line, so a quote around the title would break the
    // match.
    EXPECT_THAT(MarshalBlock(fm, FileType::kMdYaml, 0),
                ::testing::HasSubstr("\ntitle:      " + title + "\n"));
  }
  for (const std::string& title : quoted) {
    FrontMatter fm;
    fm.title = title;
    YAML::Node doc =
        YAML::Load(inner(MarshalBlock(fm, FileType::kMdYaml, 0), "---"));
    // yaml-cpp gives quoted scalars the tag "!" and plain ones "?". The text comparison below
    // would pass for a bare 123, so this line is what proves the quotes.
    EXPECT_EQ(doc["title"].Tag(), "!") << title;  // a quoted scalar
    EXPECT_EQ(doc["title"].as<std::string>(), title);
  }
}

// Tags lists written over several lines, as hand-written blocks have
// them: read as the real readers read them, and kept by an edit of
// another key.
TEST(RealParserTest, ListsOverSeveralLinesReadAsWritten) {
  // Each case puts something in the list that could mislead a line-based scan: a bracket inside
  // quotes, a comment or blank line between items, a trailing comma, or an item with = or : on a
  // continuation line. The expected tags below match by index.
  const std::vector<std::pair<FileType, std::string>> cases = {
      {FileType::kMdToml,
       "+++\ndate = 2024-01-01\ntags = [\n  \"a\",  # first\n\n"
       "  'b, c', \"d]\",\n]\nidentifier = \"20240315T093000\"\n+++\n"},
      {FileType::kMdToml,
       "+++\ndate = 2024-01-01\ntags = [\"a\",\n        \"b=c\"]  # end\n"
       "identifier = \"20240315T093000\"\n+++\n"},
      {FileType::kMdYaml,
       "---\ndate: 2024-01-01\ntags: [a,\n  'b, c', \"d]\",\n]\n"
       "identifier: 20240315T093000\n---\n"},
      {FileType::kMdYaml,
       "---\ndate: 2024-01-01\ntags: [\n  a, # first\n  b=c, x:y\n  ]\n"
       "identifier: 20240315T093000\n---\n"},
  };
  const std::vector<std::vector<std::string>> tags = {{"a", "b, c", "d]"},
                                                      {"a", "b=c"},
                                                      {"a", "b, c", "d]"},
                                                      {"a", "b=c", "x:y"}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& [type, content] = cases[i];
    FrontMatter fm{.title = "",
                   .tags = tags[i],
                   .identifier = "20240315T093000",
                   .signature = ""};
    // The blocks have neither title nor signature, so both are expected to be empty.
    ExpectReadsBack(content, type, fm);
    fm.title = "New ] title";
    auto edited = note::EditBlock(content, type, fm, note::kBlockTitle, 0);
    // The title key is missing, so the edit must yield new text; an empty inner optional would be
    // a failure here.
    ASSERT_TRUE(edited.has_value() && edited->has_value());
    ExpectReadsBack(**edited, type, fm);
    // The last 4 characters are the closing fence and its newline. All text before them must
    // survive byte for byte, comments and line breaks included, so the new title can only come
    // after the existing lines.
    EXPECT_TRUE((*edited)->starts_with(content.substr(0, content.size() - 4)))
        << **edited;
  }
}

}  // namespace
}  // namespace tavelo::note
