/*
 * Checks that front matter, the block of title, date, tags, identifier and signature at the top of
 * a note, is written and read correctly in its Org, YAML, TOML and plain text forms. MarshalBlock
 * tests compare the written text, and FormatTagsValue is tested by itself. The round-trip tests
 * feed MarshalBlock's output to UnmarshalBlock and compare the fields, which shows what each form
 * can lose. The remaining tests give UnmarshalBlock handwritten content, including damaged or
 * missing blocks, and check the values, the file type and which keys were present.
 */
#include "note/frontmatter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "note/block.h"
#include "note/tag.h"
#include "support/local_time.h"

namespace tavelo::note {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A local time with seconds, which no written date shows.
std::time_t LocalTime(int year, int month, int day, int hour, int minute) {
  // The second is fixed at 42, so a TOML date ending in ":42" must come from a time made here and
  // not from an identifier. The other three forms stop at the minute.
  return testfiles::LocalTime(year, month, day, hour, minute, 42);
}

// Every field is set and the identifier is a valid date and time, so a block made from this has
// the same date whatever time is passed to MarshalBlock.
FrontMatter Sample() {
  return FrontMatter{.title = "Plan 9",
                     .tags = {"a", "b"},
                     .identifier = "20240315T093000",
                     .signature = "sig"};
}

// The expected text of one block form, compared as a whole, so padding, line order and the blank
// line at the end all count.
struct TemplateCase {
  FileType type;
  std::string full;     // sample() on 2024-03-15 (a Friday) at 09:30
  std::string no_tags;  // no tags, no signature, same time
};

// Keys are padded so that the values line up, and an empty value keeps that padding: the YAML line
// for no tags is "tags:" followed by seven blanks. TOML does not allow a key without a value, so
// there the empty forms are [] and "".
TEST(MarshalTest, TemplatesByteForByte) {
  const std::vector<TemplateCase> cases = {
      {FileType::kOrg,
       "#+title:      Plan 9\n"
       "#+date:       [2024-03-15 Fri 09:30]\n"
       "#+filetags:   :a:b:\n"
       "#+identifier: 20240315T093000\n"
       "#+signature:  sig\n"
       "\n",
       "#+title:      Plan 9\n"
       "#+date:       [2024-03-15 Fri 09:30]\n"
       "#+filetags:   \n"
       "#+identifier: 20240315T093000\n"
       "#+signature:  \n"
       "\n"},
      {FileType::kMdYaml,
       "---\n"
       "title:      Plan 9\n"
       "date:       2024-03-15 Fri 09:30\n"
       "tags:       [a, b]\n"
       "identifier: 20240315T093000\n"
       "signature:  sig\n"
       "---\n"
       "\n",
       "---\n"
       "title:      Plan 9\n"
       "date:       2024-03-15 Fri 09:30\n"
       "tags:       \n"
       "identifier: 20240315T093000\n"
       "signature:  \n"
       "---\n"
       "\n"},
      {FileType::kMdToml,
       "+++\n"
       "title      = \"Plan 9\"\n"
       "date       = 2024-03-15T09:30:00\n"
       "tags       = [\"a\", \"b\"]\n"
       "identifier = \"20240315T093000\"\n"
       "signature  = \"sig\"\n"
       "+++\n"
       "\n",
       "+++\n"
       "title      = \"Plan 9\"\n"
       "date       = 2024-03-15T09:30:00\n"
       "tags       = []\n"
       "identifier = \"20240315T093000\"\n"
       "signature  = \"\"\n"
       "+++\n"
       "\n"},
      {FileType::kTxt,
       "title:      Plan 9\n"
       "date:       2024-03-15 Fri 09:30\n"
       "tags:       a b\n"
       "identifier: 20240315T093000\n"
       "signature:  sig\n"
       "---------------------------\n"
       "\n",
       "title:      Plan 9\n"
       "date:       2024-03-15 Fri 09:30\n"
       "tags:       \n"
       "identifier: 20240315T093000\n"
       "signature:  \n"
       "---------------------------\n"
       "\n"},
  };
  // The date is the identifier's: the time given is not used.
  const std::time_t now = LocalTime(2021, 7, 1, 18, 5);
  // Only tags and signature are emptied. The identifier stays, so this block carries the same 2024
  // date as the full one although now lies in 2021.
  FrontMatter bare = Sample();
  bare.tags.clear();
  bare.signature.clear();
  for (const TemplateCase& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(MarshalBlock(Sample(), c.type, now), c.full);
    EXPECT_EQ(MarshalBlock(bare, c.type, now), c.no_tags);
  }
}

TEST(MarshalTest, DateUsesEnglishWeekdaysAndTwentyFourHourClock) {
  const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  for (int i = 0; i < 7; ++i) {
    // 10 March 2024 was a Sunday, so i = 0 to 6 runs through the week in the order of weekdays.
    // For i = 5 the line must read "2024-03-15 Fri 23:05". The front matter is empty, so the date
    // comes from t.
    const std::time_t t = LocalTime(2024, 3, 10 + i, 23, 5);
    const std::string want = fmt::format(
        "date:       2024-03-{:02d} {} 23:05\n", 10 + i, weekdays[i]);
    EXPECT_THAT(MarshalBlock(FrontMatter{}, FileType::kTxt, t),
                ::testing::HasSubstr(want));
  }
  // Midnight is written 00:00, and a single-digit month and day are padded with zeros.
  EXPECT_THAT(MarshalBlock(FrontMatter{}, FileType::kMdYaml,
                           LocalTime(1999, 1, 2, 0, 0)),
              ::testing::HasSubstr("date:       1999-01-02 Sat 00:00\n"));
}

// An identifier supplies the date only if it is a real date and time in exactly the expected
// shape. Otherwise MarshalBlock falls back to the time given and reports no error.
TEST(MarshalTest, DateComesFromTheIdentifierElseTheTimeGiven) {
  const std::time_t now = LocalTime(2024, 3, 15, 9, 30);
  struct Case {
    std::string identifier;
    std::string yaml;  // the date value of the YAML-style block
    std::string toml;
  };
  // The refused rows each break one rule: 2023 has no 29 February, there is no month 13 and no
  // hour 24, "x" stands where "T" belongs, and the last has one digit too many. 20240229 passes
  // because 2024 is a leap year. A fallback shows in the TOML column as second 42.
  const std::vector<Case> cases = {
      {"19990102T000507", "1999-01-02 Sat 00:05", "1999-01-02T00:05:07"},
      {"20240229T235959", "2024-02-29 Thu 23:59", "2024-02-29T23:59:59"},
      {"20000101T120000", "2000-01-01 Sat 12:00", "2000-01-01T12:00:00"},
      // Not identifiers: the time given.
      {"", "2024-03-15 Fri 09:30", "2024-03-15T09:30:42"},
      {"20230229T120000", "2024-03-15 Fri 09:30", "2024-03-15T09:30:42"},
      {"20241301T120000", "2024-03-15 Fri 09:30", "2024-03-15T09:30:42"},
      {"20240101T240000", "2024-03-15 Fri 09:30", "2024-03-15T09:30:42"},
      {"20240101x120000", "2024-03-15 Fri 09:30", "2024-03-15T09:30:42"},
      {"20240101T1200000", "2024-03-15 Fri 09:30", "2024-03-15T09:30:42"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier);
    FrontMatter fm;
    fm.identifier = c.identifier;
    // The line breaks around the expected text tie it to a whole line, so anything extra before
    // the key or after the value fails. Org uses the same date text as YAML, inside square
    // brackets.
    EXPECT_THAT(MarshalBlock(fm, FileType::kMdYaml, now),
                ::testing::HasSubstr("\ndate:       " + c.yaml + "\n"));
    EXPECT_THAT(MarshalBlock(fm, FileType::kOrg, now),
                ::testing::HasSubstr("\n#+date:       [" + c.yaml + "]\n"));
    EXPECT_THAT(MarshalBlock(fm, FileType::kMdToml, now),
                ::testing::HasSubstr("\ndate       = " + c.toml + "\n"));
  }
}

// A title is quoted when YAML would otherwise read it as something else: a comment, a mapping, a
// list, a number, a boolean, null or a date. Quoting more than that would change how ordinary
// titles look in the file, so the rows that stay bare matter as much as the quoted ones.
TEST(MarshalTest, YamlValuesAreQuotedOnlyWhereYamlNeedsIt) {
  struct Case {
    std::string title;
    std::string written;  // what follows "title:      "
  };
  // Position decides in several rows. "C# and" stays bare because its # follows a letter, while
  // "issue #5" has a blank before the # and would lose its end to a comment. "key:value" has no
  // blank after the colon, unlike "a: b". "2024 in review" is plain text, but "1984" alone would
  // be a number. The control character row is split into two literals because the "c" of "char" is
  // a hex digit and would be taken into the \x01 escape.
  const std::vector<Case> cases = {
      {"Plain words", "Plain words"},
      {"a: b = c [d]", "\"a: b = c [d]\""},
      {"C# and C++, in [brackets] {braces}",
       "C# and C++, in [brackets] {braces}"},
      {"It's \"fine\" inside", "It's \"fine\" inside"},
      {"\"starts quoted\"", "\"\\\"starts quoted\\\"\""},
      {"'single'", "\"'single'\""},
      {"issue #5", "\"issue #5\""},
      {"ends in colon:", "\"ends in colon:\""},
      {"key:value", "key:value"},
      {"- dash", "\"- dash\""},
      {"#hash", "\"#hash\""},
      {"* star", "\"* star\""},
      {"& amp", "\"& amp\""},
      {"! bang", "\"! bang\""},
      {"| pipe", "\"| pipe\""},
      {"> gt", "\"> gt\""},
      {"% pct", "\"% pct\""},
      {"@ at", "\"@ at\""},
      {"`tick`", "\"`tick`\""},
      {"[x]", "\"[x]\""},
      {"{x}", "\"{x}\""},
      {"? q", "\"? q\""},
      {"123", "\"123\""},
      {"1.5", "\"1.5\""},
      {"-2e10", "\"-2e10\""},
      {"0x1F", "\"0x1F\""},
      {".inf", "\".inf\""},
      {"true", "\"true\""},
      {"No", "\"No\""},
      {"null", "\"null\""},
      {"~", "\"~\""},
      {"2024-01-01", "\"2024-01-01\""},
      {"12:30", "\"12:30\""},
      {"2024 in review", "2024 in review"},
      {"1984", "\"1984\""},
      {" padded ", "\" padded \""},
      {"tab\there", "\"tab\\there\""},
      {"back\\slash", "back\\slash"},
      {"ctrl\x01"
       "char",
       "\"ctrl\\x01char\""},
      {"line\u2028sep", "\"line\\Lsep\""},
      {"Ünïcödé — 日本", "Ünïcödé — 日本"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    FrontMatter fm;
    fm.title = c.title;
    // Time 0 is enough here, as only the title line is compared.
    EXPECT_THAT(MarshalBlock(fm, FileType::kMdYaml, 0),
                ::testing::HasSubstr("\ntitle:      " + c.written + "\n"));
  }
  // Tags in the flow list: a tag that holds list punctuation is quoted.
  FrontMatter fm;
  // Inside the list the rule is stricter than for a title: "k:v" is quoted here, while the title
  // "key:value" stays bare. A blank alone, as in "b c", needs no quotes because commas separate
  // the items.
  fm.tags = {"a", "b c", "c,d", "[x]", "true", "k:v"};
  EXPECT_THAT(
      MarshalBlock(fm, FileType::kMdYaml, 0),
      ::testing::HasSubstr(
          "\ntags:       [a, b c, \"c,d\", \"[x]\", \"true\", \"k:v\"]\n"));
}

TEST(MarshalTest, TomlValuesAreBasicStrings) {
  const FrontMatter fm{.title = "say \"hi\" \\ tab\t bell\x07 del\x7f",
                       .tags = {"a\"b", "c"},
                       .identifier = "20240315T093000",
                       .signature = "{0}"};
  const std::string got = MarshalBlock(fm, FileType::kMdToml, 0);
  EXPECT_THAT(got,
              ::testing::HasSubstr(
                  "\ntitle      = \"say \\\"hi\\\" \\\\ tab\\t bell\\u0007 "
                  "del\\u007F\"\n"));
  EXPECT_THAT(got,
              ::testing::HasSubstr("\ntags       = [\"a\\\"b\", \"c\"]\n"));
  EXPECT_THAT(got, ::testing::HasSubstr("\nsignature  = \"{0}\"\n"));
}

TEST(MarshalTest, BareFormsNeverBreakTheirLine) {
  // Org and plain text have no quoting: a line break becomes a blank.
  FrontMatter fm;
  // Written as it is, this title would start a second "identifier:" line inside the block. Each
  // break character becomes one blank, so "\r\n" leaves two blanks before "b".
  fm.title = "a\nidentifier: 1\r\nb";
  fm.tags = {"x\ny"};
  for (FileType type : {FileType::kOrg, FileType::kTxt}) {
    const std::string got = MarshalBlock(fm, type, 0);
    const std::string empty = MarshalBlock(FrontMatter{}, type, 0);
    EXPECT_THAT(got, ::testing::HasSubstr("a identifier: 1  b\n")) << type;
    // Comparing with an empty block of the same type shows that neither the title nor the tag
    // "x\ny" added a line.
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'),
              std::count(empty.begin(), empty.end(), '\n'))
        << type;
  }
}

TEST(MarshalTest, UnknownTypeGivesNothing) {
  // A type without a block form gives an empty string, even with every field filled in.
  EXPECT_EQ(MarshalBlock(Sample(), FileType::kNone, 0), "");
}

TEST(MarshalTest, UsesTheCurrentTimeWithoutOne) {
  // Only the shape can be checked against the live clock.
  FrontMatter fm = Sample();
  // With its identifier kept, the block would show the identifier's date and the clock would not
  // be used.
  fm.identifier.clear();
  const std::string got = MarshalBlock(fm, FileType::kOrg);
  // MatchesRegex must match the whole string, so the groups at both ends take up the other lines
  // of the block, line breaks included.
  EXPECT_THAT(got, ::testing::MatchesRegex(
                       "(.|\n)*#\\+date:       \\[[0-9]{4}-[0-9]{2}-[0-9]{2} "
                       "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) [0-9]{2}:[0-9]{2}\\]\n"
                       "(.|\n)*"));
}

// kNone falls back to the plain text form, with tags separated by blanks. An empty list gives an
// empty value and not leftover delimiters such as "::" in Org.
TEST(FormatTagsTest, Forms) {
  const std::vector<std::string> ab = {"a", "b"};
  EXPECT_EQ(FormatTagsValue(ab, FileType::kOrg), ":a:b:");
  EXPECT_EQ(FormatTagsValue(ab, FileType::kMdYaml), "[a, b]");
  EXPECT_EQ(FormatTagsValue(ab, FileType::kMdToml), "[\"a\", \"b\"]");
  EXPECT_EQ(FormatTagsValue(ab, FileType::kTxt), "a b");
  EXPECT_EQ(FormatTagsValue(ab, FileType::kNone), "a b");
  EXPECT_EQ(FormatTagsValue({"one"}, FileType::kOrg), ":one:");
  for (FileType type :
       {FileType::kOrg, FileType::kMdYaml, FileType::kTxt, FileType::kNone}) {
    EXPECT_EQ(FormatTagsValue({}, type), "") << type;
  }
  // TOML is the exception, since a key there must have a value.
  EXPECT_EQ(FormatTagsValue({}, FileType::kMdToml), "[]");
}

// Reading back what was written.
struct RoundTrip {
  std::string name;
  FrontMatter written;
  FrontMatter read;  // what comes back, in every form unless overridden
};

// Both Markdown forms share ".md", so UnmarshalBlock has to tell YAML from TOML by the content of
// the block.
std::string ExtOf(FileType type) {
  if (type == FileType::kOrg) return ".org";
  if (type == FileType::kTxt) return ".txt";
  return ".md";
}

TEST(RoundTripTest, PlainValuesComeBackUnchanged) {
  // The values contain characters that the forms use themselves: "a: b = c [d]" has the YAML and
  // TOML separators and list brackets, and "x==y" has equals signs. The identifier "i" is not a
  // date, yet it must come back as written; only the date line falls back to the time given.
  const std::vector<FrontMatter> cases = {
      Sample(),
      FrontMatter{.title = "Ünïcödé title — ok",
                  .tags = {"émoji", "日本"},
                  .identifier = "20240101T000000",
                  .signature = "x==y"},
      FrontMatter{.title = "only a title",
                  .tags = {},
                  .identifier = "i",
                  .signature = ""},
      FrontMatter{.title = "a: b = c [d]",
                  .tags = {"t"},
                  .identifier = "i",
                  .signature = "s"},
  };
  for (FileType type :
       {FileType::kOrg, FileType::kMdYaml, FileType::kMdToml, FileType::kTxt}) {
    for (const FrontMatter& fm : cases) {
      SCOPED_TRACE(fmt::format("{} {}", FileTypeName(type), fm.title));
      auto got = UnmarshalBlock(MarshalBlock(fm, type, 0), ExtOf(type));
      ASSERT_TRUE(got.has_value());
      // For the two Markdown forms this shows that the kind of fence was recognised, as the
      // extension is the same for both.
      EXPECT_EQ(got->file_type, type);
      EXPECT_EQ(got->fm.title, fm.title);
      EXPECT_EQ(got->fm.tags, fm.tags);
      EXPECT_EQ(got->fm.identifier, fm.identifier);
      EXPECT_EQ(got->fm.signature, fm.signature);
    }
  }
}

// Each row gives the fields in the order title, tags, identifier, signature, first as written and
// then as expected back. Where the two differ, the form has no quoting to protect the value: Org
// trims " t " to "t" and splits the tag "a:b" at its own separator, while YAML returns both "a,b"
// and "c" as separate, unsplit tags.
TEST(RoundTripTest, WhatEachFormLoses) {
  struct Case {
    FileType type;
    FrontMatter written;
    FrontMatter read;
  };
  const std::vector<Case> cases = {
      // The bare forms lose white space at the ends of values.
      {FileType::kOrg, {" t ", {}, " i ", " s "}, {"t", {}, "i", "s"}},
      {FileType::kTxt, {" t ", {}, " i ", " s "}, {"t", {}, "i", "s"}},
      // The Markdown forms quote what would be lost, and keep it.
      {FileType::kMdYaml,
       {" t ", {" a ", "b "}, " i ", " s "},
       {" t ", {" a ", "b "}, " i ", " s "}},
      {FileType::kMdToml,
       {" t ", {" a "}, " i ", " s "},
       {" t ", {" a "}, " i ", " s "}},
      {FileType::kMdYaml,
       {"\"quoted\"", {}, "'i'", "\"s\""},
       {"\"quoted\"", {}, "'i'", "\"s\""}},
      {FileType::kMdToml,
       {"'quoted", {}, "i\"", "s"},
       {"'quoted", {}, "i\"", "s"}},
      {FileType::kMdYaml,
       {"t", {"a,b", "c"}, "i", ""},
       {"t", {"a,b", "c"}, "i", ""}},
      {FileType::kMdToml, {"t", {"a,b"}, "i", ""}, {"t", {"a,b"}, "i", ""}},
      // Org and plain text keep quotes.
      {FileType::kOrg,
       {"\"q\"", {}, "'i'", "\"s\""},
       {"\"q\"", {}, "'i'", "\"s\""}},
      {FileType::kTxt, {"\"q\"", {}, "i", "s"}, {"\"q\"", {}, "i", "s"}},
      // Tags holding the separator of a bare form come back split.
      {FileType::kOrg,
       {"t", {"a:b", "c"}, "i", ""},
       {"t", {"a", "b", "c"}, "i", ""}},
      {FileType::kTxt,
       {"t", {"a b", "c"}, "i", ""},
       {"t", {"a", "b", "c"}, "i", ""}},
      // Tags with blanks survive the colon and bracket forms.
      {FileType::kOrg, {"t", {"a b"}, "i", ""}, {"t", {"a b"}, "i", ""}},
      {FileType::kMdYaml, {"t", {"a b"}, "i", ""}, {"t", {"a b"}, "i", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} [{}]", FileTypeName(c.type), c.written.title));
    auto got =
        UnmarshalBlock(MarshalBlock(c.written, c.type, 0), ExtOf(c.type));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->fm.title, c.read.title);
    // Tags are then read by the tag rule.
    std::vector<std::string> tags;
    // The rows state tags as the block's syntax separates them. UnmarshalBlock also normalizes
    // each tag, so the expected list must go through NormalizeTag before the comparison. What
    // counts here is how many tags come back and where they were split.
    for (const std::string& t : c.read.tags) tags.push_back(NormalizeTag(t));
    EXPECT_EQ(got->fm.tags, tags);
    EXPECT_EQ(got->fm.identifier, c.read.identifier);
    EXPECT_EQ(got->fm.signature, c.read.signature);
  }
}

TEST(RoundTripTest, EmptyTitleAndIdentifierComeBackEmpty) {
  // In Markdown the empty title line must not swallow the next line.
  for (FileType type :
       {FileType::kOrg, FileType::kMdYaml, FileType::kMdToml, FileType::kTxt}) {
    SCOPED_TRACE(type);
    // With no identifier the date line is made from time 0. In YAML that line follows the empty
    // title directly, so a reader that skipped line breaks while looking for the value would
    // return the date line as the title.
    auto got =
        UnmarshalBlock(MarshalBlock(FrontMatter{}, type, 0), ExtOf(type));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->file_type, type);
    EXPECT_EQ(got->fm.title, "");
    EXPECT_THAT(got->fm.tags, IsEmpty());
    EXPECT_EQ(got->fm.identifier, "");
    EXPECT_EQ(got->fm.signature, "");
  }
}

// One piece of content with its extension and the fields and type expected from it. The name
// becomes part of the test's name, so it must be unique and consist of letters, digits and
// underscores.
struct UnmarshalCase {
  std::string name;
  std::string content;
  std::string ext;
  FrontMatter fm;
  FileType type;
};

// GoogleTest finds this overload by argument type and uses it to print the parameter, so a failing
// case is shown by its name and not as a dump of the struct.
void PrintTo(const UnmarshalCase& c, std::ostream* os) { *os << c.name; }

class UnmarshalTest : public ::testing::TestWithParam<UnmarshalCase> {};

// A result is required for every case, including content with no block or an unclosed one.
// UnmarshalBlock reports those through empty fields and the file type, not as an error.
TEST_P(UnmarshalTest, Reads) {
  const UnmarshalCase& c = GetParam();
  auto got = UnmarshalBlock(c.content, c.ext);
  ASSERT_TRUE(got.has_value());
  // An .org or .txt file keeps its type even when no block is found. An .md file is kNone unless
  // its first line is a fence, and an unclosed YAML fence still gives kMdYaml with empty fields.
  // Extensions are compared without regard to case, as ".Org" and ".TXT" show.
  EXPECT_EQ(got->file_type, c.type);
  EXPECT_EQ(got->fm.title, c.fm.title);
  // Tags are split first and normalized afterwards. The bare YAML value "a, b" gives two tags,
  // while the quoted TOML item "b, c" is one tag and loses its comma and blank to become "bc".
  // Plain text splits at blanks, tabs and the no-break space U+00A0.
  EXPECT_EQ(got->fm.tags, c.fm.tags);
  EXPECT_EQ(got->fm.identifier, c.fm.identifier);
  EXPECT_EQ(got->fm.signature, c.fm.signature);
}

// Double quotes take escapes, so \x41 reads as "A"; in YAML single quotes '' stands for one quote,
// and a TOML literal such as 'C:\x' keeps its backslash. Keys are case-sensitive in YAML and plain
// text but not in Org. When Org repeats a key the first one counts. In TOML a table header ends
// the block's own keys, so an identifier under [params] is not read. Org reads only the unbroken
// run of keyword lines at the top.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnmarshalTest,
    ::testing::Values(
        UnmarshalCase{
            "yaml_quotes",
            "---\ntitle: 'A title'\ntags: [x, \"y\"]\n"
            "identifier: \"20240315T093000\"\nsignature: \"x\"\n---\n",
            ".md",
            {"A title", {"x", "y"}, "20240315T093000", "x"},
            FileType::kMdYaml},
        UnmarshalCase{"yaml_escapes",
                      "---\ntitle: \"say \\\"hi\\\" \\\\ \\u00e9\\x41\\t.\"\n"
                      "signature: 'it''s'\n---\n",
                      ".md",
                      {"say \"hi\" \\ \u00e9A\t.", {}, "", "it's"},
                      FileType::kMdYaml},
        UnmarshalCase{"yaml_quoted_then_comment",
                      "---\ntitle: \"x\"  # a comment\n"
                      "tags: [\"a\", 'b'] # more\n---\n",
                      ".md",
                      {"x", {"a", "b"}, "", ""},
                      FileType::kMdYaml},
        // Old bare values: a quote that does not close the value is not
        // quoting; a bare value keeps quotes inside it.
        UnmarshalCase{"yaml_bare_old_values",
                      "---\ntitle:      Say \"hi\"\n"
                      "identifier: 20240315T093000\n"
                      "signature:  it's: here\n---\n",
                      ".md",
                      {"Say \"hi\"", {}, "20240315T093000", "it's: here"},
                      FileType::kMdYaml},
        UnmarshalCase{"yaml_empty_quoted_signature",
                      "---\ntitle: t\nsignature: \"\"\n---\n",
                      ".md",
                      {"t", {}, "", ""},
                      FileType::kMdYaml},
        UnmarshalCase{"yaml_crlf",
                      "---\r\ntitle: t\r\ntags: [a]\r\n---\r\nbody\r\n",
                      ".md",
                      {"t", {"a"}, "", ""},
                      FileType::kMdYaml},
        UnmarshalCase{"yaml_crlf_inside_lf_delimiters",
                      "---\ntitle: t\r\ntags: [a]\r\n---\n",
                      ".md",
                      {"t", {"a"}, "", ""},
                      FileType::kMdYaml},
        UnmarshalCase{"toml_crlf",
                      "+++\r\ntitle = t\r\n+++\r\n",
                      ".md",
                      {"t", {}, "", ""},
                      FileType::kMdToml},
        UnmarshalCase{"fences_with_trailing_blanks",
                      "--- \ntitle: t\n---\t \nbody\n",
                      ".md",
                      {"t", {}, "", ""},
                      FileType::kMdYaml},
        UnmarshalCase{"yaml_unbracketed_tags",
                      "---\ntitle: t\ntags: a, b\n---\n",
                      ".md",
                      {"t", {"a", "b"}, "", ""},
                      FileType::kMdYaml},
        UnmarshalCase{"yaml_block_list_tags",
                      "---\ntitle: t\ntags:\n  - a\n  - \"b c\"\n- d\n"
                      "identifier: i\n---\n",
                      ".md",
                      {"t", {"a", "bc", "d"}, "i", ""},
                      FileType::kMdYaml},
        UnmarshalCase{"yaml_empty_brackets",
                      "---\ntags: []\n---\n",
                      ".md",
                      {},
                      FileType::kMdYaml},
        UnmarshalCase{"yaml_uppercase_key",
                      "---\nTitle: x\nTAGS: [a]\n---\n",
                      ".md",
                      {},
                      FileType::kMdYaml},
        // A block is at the top or nowhere; a rule and what follows it is
        // body text.
        UnmarshalCase{"block_not_at_top_is_body",
                      "intro\n---\ntitle: later\n---\n",
                      ".MD",
                      {},
                      FileType::kNone},
        // A block never closed gives nothing (and is never edited).
        UnmarshalCase{"loose_closing_line_is_not_a_fence",
                      "---\ntitle: t\n----- more\n",
                      ".md",
                      {},
                      FileType::kMdYaml},
        UnmarshalCase{"first_block_at_top_wins",
                      "+++\ntitle = toml\n+++\n---\ntitle: yaml\n---\n",
                      ".md",
                      {"toml", {}, "", ""},
                      FileType::kMdToml},
        UnmarshalCase{"body_lines_never_read",
                      "---\nidentifier: in\n---\ntitle: after\n---\n",
                      ".md",
                      {"", {}, "in", ""},
                      FileType::kMdYaml},
        UnmarshalCase{"toml_spacing_and_quotes",
                      "+++\ntitle=\"T\"\ntags\t=\t[ a ,b ]\n"
                      "identifier = 'i'\nsignature =\n+++\n",
                      ".md",
                      {"T", {"a", "b"}, "i", ""},
                      FileType::kMdToml},
        UnmarshalCase{
            "toml_escapes_and_literals",
            "+++\ntitle = \"a \\\"b\\\" \\\\ \\u00e9\\U0001F600\"\n"
            "identifier = '20240315T093000'\n"
            "signature = 'C:\\x'\n+++\n",
            ".md",
            {"a \"b\" \\ \u00e9\U0001F600", {}, "20240315T093000", "C:\\x"},
            FileType::kMdToml},
        UnmarshalCase{"toml_multiline_array",
                      "+++\ntags = [\n  \"a\",  # first\n  \"b, c\",\n]\n"
                      "title = \"t\"\n+++\n",
                      ".md",
                      {"t", {"a", "bc"}, "", ""},
                      FileType::kMdToml},
        UnmarshalCase{"toml_table_keys_are_not_the_blocks",
                      "+++\ntitle = \"t\"\n[params]\nidentifier = \"x\"\n+++\n",
                      ".md",
                      {"t", {}, "", ""},
                      FileType::kMdToml},
        UnmarshalCase{"md_without_block",
                      "# Heading\n\nbody\n",
                      ".md",
                      {},
                      FileType::kNone},
        UnmarshalCase{"md_unclosed_block",
                      "---\ntitle: t\n",
                      ".md",
                      {},
                      FileType::kMdYaml},
        UnmarshalCase{"org_first_wins",
                      "#+title:  First \n#+title: Second\n"
                      "#+filetags: : a :b:\n#+identifier: id\n",
                      ".Org",
                      {"First", {"a", "b"}, "id", ""},
                      FileType::kOrg},
        UnmarshalCase{"org_block_is_the_leading_run",
                      "#+title: t\n#+begin_src sh\n#+identifier: no\n"
                      "#+end_src\n\n#+signature: no\n",
                      ".org",
                      {"t", {}, "", ""},
                      FileType::kOrg},
        UnmarshalCase{"org_keywords_below_body_text_are_body",
                      "body\n#+title: x\n",
                      ".org",
                      {},
                      FileType::kOrg},
        UnmarshalCase{"org_unwrapped_tags",
                      "#+filetags: a b\n",
                      ".org",
                      {"", {"a", "b"}, "", ""},
                      FileType::kOrg},
        // Org keywords are case-insensitive.
        UnmarshalCase{"org_uppercase_key",
                      "#+TITLE: x\n#+FILETAGS: :a:\n",
                      ".org",
                      {"x", {"a"}, "", ""},
                      FileType::kOrg},
        UnmarshalCase{"org_crlf",
                      "#+title: t\r\n#+filetags: :a:\r\n",
                      ".org",
                      {"t", {"a"}, "", ""},
                      FileType::kOrg},
        UnmarshalCase{"org_nothing", "just text", ".org", {}, FileType::kOrg},
        UnmarshalCase{"txt_tags_fields",
                      "title: t\ntags:  a \t b\u00a0c\nsignature:\n---\n",
                      ".txt",
                      {"t", {"a", "b", "c"}, "", ""},
                      FileType::kTxt},
        UnmarshalCase{"txt_empty_tags_line",
                      "title: t\ntags:   \n---\n",
                      ".txt",
                      {"t", {}, "", ""},
                      FileType::kTxt},
        UnmarshalCase{"txt_without_hyphen_line_is_body",
                      "title: t\n\nbody\n",
                      ".txt",
                      {},
                      FileType::kTxt},
        UnmarshalCase{
            "txt_uppercase_key", "Title: x\n---\n", ".TXT", {}, FileType::kTxt},
        UnmarshalCase{"other_extension",
                      "title: x\n#+title: y\n",
                      ".markdown",
                      {},
                      FileType::kNone},
        UnmarshalCase{"no_extension", "title: x\n", "", {}, FileType::kNone}),
    [](const auto& info) { return info.param.name; });

// Which keys a block states, empty values included; nothing without a
// block, and nothing for lines of the body.
TEST(UnmarshalTest, SaysWhichKeysTheBlockHas) {
  struct Case {
    std::string content;
    std::string ext;
    std::string has;  // t(itle) g (tags) i(dentifier) s(ignature)
  };
  // Keys outside the block must not count. In the TOML row the title below [x] belongs to a table,
  // in the first Org row the title comes after a blank line, and "title: x" in a .txt file without
  // a line of hyphens is body text.
  const std::vector<Case> cases = {
      {"---\ntitle:\ntags: []\nidentifier: ''\nsignature:\n---\n", ".md",
       "tgis"},
      {"---\ntitle: x\n---\ntags: [a]\n", ".md", "t"},
      {"---\ntags:\n  - a\n---\n", ".md", "g"},
      {"+++\nidentifier = \"\"\n[x]\ntitle = \"no\"\n+++\n", ".md", "i"},
      {"# Heading\n\nsignature: x\n", ".md", ""},
      {"#+signature:\n#+FILETAGS:\n\n#+title: body\n", ".org", "gs"},
      {"* Heading\n#+title: x\n", ".org", ""},
      {"title:\nidentifier: 1\n---\n", ".txt", "ti"},
      {"title: x\n\nbody\n", ".txt", ""},
      {"title: x\n", ".markdown", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    auto got = UnmarshalBlock(c.content, c.ext);
    ASSERT_TRUE(got.has_value());
    // The letters are added in the fixed order t, g, i, s, whatever the order in the content. The
    // Org row lists signature before filetags and still expects "gs".
    std::string has;
    if (got->has_title) has += 't';
    if (got->has_tags) has += 'g';
    if (got->has_identifier) has += 'i';
    if (got->has_signature) has += 's';
    EXPECT_EQ(has, c.has);
  }
}

TEST(UnmarshalTest, ByteOrderMarkBeforeTheBlock) {
  // The UTF-8 byte order mark. It stands before the first fence or key, so unless it is skipped
  // the first line no longer begins with what the reader looks for and the title is lost.
  const std::string bom = "\xef\xbb\xbf";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {bom + "---\ntitle: t\n---\n", ".md"},
      {bom + "+++\ntitle = \"t\"\n+++\n", ".md"},
      {bom + "#+title: t\n", ".org"},
      {bom + "title: t\n---\n", ".txt"},
  };
  for (const auto& [content, ext] : cases) {
    auto got = UnmarshalBlock(content, ext);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->fm.title, "t") << content;
  }
}

TEST(UnmarshalRobustnessTest, EmptyAndInvalidUTF8) {
  for (const char* ext : {".md", ".org", ".txt", ".x", ""}) {
    SCOPED_TRACE(ext);
    EXPECT_TRUE(UnmarshalBlock("", ext).has_value());
    // The content mixes bytes that are not valid UTF-8 with fence lines and ends in the middle of
    // a character. For every extension the call must still return a result and not an error.
    EXPECT_TRUE(UnmarshalBlock("\xff\xfe\x80\n---\n\xc3\n---\n\xe2\x82", ext)
                    .has_value());
  }
  // Values holding invalid bytes are read with the bytes kept as they are.
  auto txt = UnmarshalBlock(
      "title: a\xff"
      "b\ntags: \xc3 x\n---\n",
      ".txt");
  ASSERT_TRUE(txt.has_value());
  EXPECT_EQ(txt->fm.title,
            "a\xff"
            "b");
  // A tag the tag rule leaves nothing of is skipped, and said so.
  EXPECT_THAT(txt->fm.tags, ElementsAre("x"));
  // The skipped tag is reported with its original byte, while "x" on the same line is still read.
  EXPECT_THAT(txt->skipped_tags, ElementsAre("\xc3"));
  // The same holds for a quoted value: the invalid byte passes through the handling of quotes and
  // escapes unchanged.
  auto md = UnmarshalBlock("---\ntitle: \"\xfe\"\n---\n", ".md");
  ASSERT_TRUE(md.has_value());
  EXPECT_EQ(md->file_type, FileType::kMdYaml);
  EXPECT_EQ(md->fm.title, "\xfe");
}

}  // namespace
}  // namespace tavelo::note
