/*
 * Checks the front matter of notes in both directions: Marshal turns a FrontMatter into header
 * text for a type (org, md-yaml, md-toml or txt), and Unmarshal takes text plus a file extension
 * and gives back the fields and the type it recognized. The first tests pin the written text
 * exactly, since the layout itself is the contract. The round trip tests then feed Marshal's
 * output to Unmarshal and compare title, tags, identifier and signature, including the values a
 * form cannot carry. The last tests give Unmarshal handwritten input. The two Markdown types share
 * the extension .md, so there the type has to come from the content.
 */
#include "encoding/frontmatter/frontmatter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

namespace tavelo::frontmatter {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The time_t of a local wall-clock time, so expectations hold in any zone.
std::time_t localTime(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  // The tm struct counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // The templates print only hours and minutes; a nonzero second would show up in the exact
  // comparisons if it were ever written or rounded into the minute.
  tm.tm_sec = 42;
  // A negative value lets mktime work out whether daylight saving applies on that date. With 0, a
  // summer time in a zone that has it would come out an hour off when formatted as local time.
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// The expected texts in the template test spell these values out, so a change here must be made
// there too. The identifier looks like the date used there, but the date line comes from the time
// argument: the weekday test gets its dates from a FrontMatter without an identifier.
FrontMatter sample() {
  return FrontMatter{.Title = "Plan 9",
                     .Tags = {"a", "b"},
                     .Identifier = "20240315T093000",
                     .Signature = "sig"};
}

// One type with both texts expected for it. An empty value keeps its line and the padding after
// the label, so the two texts have the same number of lines.
struct TemplateCase {
  std::string type;
  std::string full;    // sample() on 2024-03-15 (a Friday) at 09:30
  std::string noTags;  // no tags, no signature, same time
};

// Spaces count here: labels are padded so that values line up, which leaves a trailing blank run
// after an empty one. Only org puts the date in square brackets, and every form ends with an empty
// line that separates the header from the note.
TEST(MarshalTest, TemplatesByteForByte) {
  const std::vector<TemplateCase> cases = {
      {"org",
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
      {"md-yaml",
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
      {"md-toml",
       "+++\n"
       "title      = Plan 9\n"
       "date       = 2024-03-15 Fri 09:30\n"
       "tags       = [a, b]\n"
       "identifier = 20240315T093000\n"
       "signature  = sig\n"
       "+++\n"
       "\n",
       "+++\n"
       "title      = Plan 9\n"
       "date       = 2024-03-15 Fri 09:30\n"
       "tags       = \n"
       "identifier = 20240315T093000\n"
       "signature  = \n"
       "+++\n"
       "\n"},
      {"txt",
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
  const std::time_t now = localTime(2024, 3, 15, 9, 30);
  // Clearing the tags must leave nothing at all after the label, not an empty pair of brackets or
  // colons.
  FrontMatter bare = sample();
  bare.Tags.clear();
  bare.Signature.clear();
  for (const TemplateCase& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(Marshal(sample(), c.type, now), c.full);
    EXPECT_EQ(Marshal(bare, c.type, now), c.noTags);
  }
}

TEST(MarshalTest, DateUsesEnglishWeekdaysAndTwentyFourHourClock) {
  // The order matters: 10 March 2024 was a Sunday, so index i is the weekday of day 10 + i. For i
  // = 5 that gives the 15th and Fri, as in the template test.
  const char* weekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  for (int i = 0; i < 7; ++i) {
    // 23:05 tells a 24-hour clock from a 12-hour one, and its minute needs a leading zero.
    const std::time_t t = localTime(2024, 3, 10 + i, 23, 5);
    const std::string want = fmt::format(
        "date:       2024-03-{:02d} {} 23:05\n", 10 + i, weekdays[i]);
    EXPECT_THAT(Marshal(FrontMatter{}, "txt", t), ::testing::HasSubstr(want));
  }
  // Midnight must print as 00:00 rather than 12:00 or 24:00, and month 1 and day 2 must be padded
  // to two digits.
  EXPECT_THAT(Marshal(FrontMatter{}, "md-yaml", localTime(1999, 1, 2, 0, 0)),
              ::testing::HasSubstr("date:       1999-01-02 Sat 00:00\n"));
}

TEST(MarshalTest, ValuesAreInsertedUnchanged) {
  // The values hold what format strings, printf and regex replacements treat as special. If
  // Marshal put them through any such step again, {} or $1 would be replaced or cause an error.
  const FrontMatter fm{.Title = "  \"{} %s $1\\1 'q'  ",
                       .Tags = {"x y", "c,d"},
                       .Identifier = "id",
                       .Signature = "{0}"};
  const std::string got = Marshal(fm, "md-yaml", localTime(2024, 3, 15, 9, 30));
  // The leading newline ties the match to the start of a line. Eight blanks follow the label: six
  // of padding and the two that begin the title.
  EXPECT_THAT(got,
              ::testing::HasSubstr("\ntitle:        \"{} %s $1\\1 'q'  \n"));
  // The comma inside c,d is not escaped, so the written list looks like three tags. The round trip
  // test below shows such a tag coming back split.
  EXPECT_THAT(got, ::testing::HasSubstr("\ntags:       [x y, c,d]\n"));
  EXPECT_THAT(got, ::testing::HasSubstr("\nsignature:  {0}\n"));
}

TEST(MarshalTest, LineBreaksInValuesBecomeBlanks) {
  // Left in place, the line break in the title would put a bare --- on its own line, which could
  // close a YAML block early, and the one in the signature would start a second identifier line.
  const FrontMatter fm{.Title = "Two\n---\nlines",
                       .Tags = {"a\nb"},
                       .Identifier = "id",
                       .Signature = "s\r\nidentifier: x"};
  for (const char* type : {"org", "md-yaml", "md-toml", "txt"}) {
    const std::string got = Marshal(fm, type, localTime(2024, 3, 15, 9, 30));
    auto ext = metadata::fileExtensions(type);
    // Text after the header makes sure that reading stops at the header's end where the form has
    // one.
    auto read = Unmarshal(got + "Body\n", *ext);
    ASSERT_TRUE(read) << type;
    EXPECT_EQ(read->fileType, type);
    EXPECT_EQ(read->fm.Title, "Two --- lines") << type;
    EXPECT_EQ(read->fm.Identifier, "id") << type;
    // Each line break character becomes one blank, so the carriage return and newline pair leaves
    // two.
    EXPECT_EQ(read->fm.Signature, "s  identifier: x") << type;
  }
}

// Type names are matched exactly: md is an extension, not a type, and ORG fails on case. The
// result is an empty string, not a fallback form.
TEST(MarshalTest, UnknownTypeGivesNothing) {
  EXPECT_EQ(Marshal(sample(), "", 0), "");
  EXPECT_EQ(Marshal(sample(), "md", 0), "");
  EXPECT_EQ(Marshal(sample(), "ORG", 0), "");
}

TEST(MarshalTest, UsesTheCurrentTimeWithoutOne) {
  // Only the shape can be checked against the live clock.
  const std::string got = Marshal(sample(), "org");
  // MatchesRegex has to match the whole text, so the (.|\n)* at both ends takes up the lines
  // around the date.
  EXPECT_THAT(got, ::testing::MatchesRegex(
                       "(.|\n)*#\\+date:       \\[[0-9]{4}-[0-9]{2}-[0-9]{2} "
                       "(Sun|Mon|Tue|Wed|Thu|Fri|Sat) [0-9]{2}:[0-9]{2}\\]\n"
                       "(.|\n)*"));
}

// Org wraps the list in colons, so even a single tag has one on each side. An empty list gives an
// empty string in every form, which is why the templates show a bare label.
TEST(FormatTagsTest, Forms) {
  const std::vector<std::string> ab = {"a", "b"};
  EXPECT_EQ(formatTags(ab, "org"), ":a:b:");
  EXPECT_EQ(formatTags(ab, "md-yaml"), "[a, b]");
  EXPECT_EQ(formatTags(ab, "md-toml"), "[a, b]");
  EXPECT_EQ(formatTags(ab, "txt"), "a b");
  // Unlike Marshal, formatTags accepts an empty type and joins with blanks, as for txt.
  EXPECT_EQ(formatTags(ab, ""), "a b");
  EXPECT_EQ(formatTags({"one"}, "org"), ":one:");
  for (const char* type : {"org", "md-yaml", "md-toml", "txt", ""}) {
    EXPECT_EQ(formatTags({}, type), "") << type;
  }
}

// Reading back what was written.
struct RoundTrip {
  std::string name;
  FrontMatter written;
  FrontMatter read;  // what comes back, in every form unless overridden
};

// Picks the extension Unmarshal needs for a type. Both Markdown types end up at .md, so comparing
// fileType afterwards proves that the block's delimiters were told apart.
std::string extOf(const std::string& type) {
  if (type == "org") return ".org";
  if (type == "txt") return ".txt";
  return ".md";
}

// The values include the separators of the forms themselves: a title with a colon, an equals sign
// and brackets, and a signature x==y. They survive only if a line is cut at its first separator
// and the rest is left whole.
TEST(RoundTripTest, PlainValuesComeBackUnchanged) {
  const std::vector<FrontMatter> cases = {
      sample(),
      FrontMatter{.Title = "Ünïcödé title — ok",
                  .Tags = {"émoji", "日本"},
                  .Identifier = "20240101T000000",
                  .Signature = "x==y"},
      FrontMatter{.Title = "only a title",
                  .Tags = {},
                  .Identifier = "i",
                  .Signature = ""},
      FrontMatter{.Title = "a: b = c [d]",
                  .Tags = {"t"},
                  .Identifier = "i",
                  .Signature = "s"},
  };
  for (const char* type : {"org", "md-yaml", "md-toml", "txt"}) {
    for (const FrontMatter& fm : cases) {
      SCOPED_TRACE(std::string(type) + " " + fm.Title);
      // The time is arbitrary, because the date is not among the fields compared.
      auto got = Unmarshal(Marshal(fm, type, 0), extOf(type));
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->fileType, type);
      EXPECT_EQ(got->fm.Title, fm.Title);
      EXPECT_EQ(got->fm.Tags, fm.Tags);
      EXPECT_EQ(got->fm.Identifier, fm.Identifier);
      EXPECT_EQ(got->fm.Signature, fm.Signature);
    }
  }
}

TEST(RoundTripTest, WhatEachFormLoses) {
  // The braces below fill the fields by position: title, tags, identifier, signature.
  struct Case {
    std::string type;
    FrontMatter written;
    FrontMatter read;
  };
  const std::vector<Case> cases = {
      // White space at the ends of values is lost everywhere.
      {"org", {" t ", {}, " i ", " s "}, {"t", {}, "i", "s"}},
      {"txt", {" t ", {}, " i ", " s "}, {"t", {}, "i", "s"}},
      {"md-yaml",
       {" t ", {" a ", "b "}, " i ", " s "},
       {"t", {"a", "b"}, "i", "s"}},
      {"md-toml", {" t ", {" a "}, " i ", " s "}, {"t", {"a"}, "i", "s"}},
      // Markdown forms lose a quote at either end.
      {"md-yaml", {"\"quoted\"", {}, "'i'", "\"s\""}, {"quoted", {}, "i", "s"}},
      {"md-toml", {"'quoted", {}, "i\"", "s"}, {"quoted", {}, "i", "s"}},
      // Org and plain text keep quotes.
      {"org", {"\"q\"", {}, "'i'", "\"s\""}, {"\"q\"", {}, "'i'", "\"s\""}},
      {"txt", {"\"q\"", {}, "i", "s"}, {"\"q\"", {}, "i", "s"}},
      // Tags holding the separator of the form come back split.
      {"md-yaml",
       {"t", {"a,b", "c"}, "i", ""},
       {"t", {"a", "b", "c"}, "i", ""}},
      {"md-toml", {"t", {"a,b"}, "i", ""}, {"t", {"a", "b"}, "i", ""}},
      {"org", {"t", {"a:b", "c"}, "i", ""}, {"t", {"a", "b", "c"}, "i", ""}},
      {"txt", {"t", {"a b", "c"}, "i", ""}, {"t", {"a", "b", "c"}, "i", ""}},
      // Tags with blanks survive the colon and bracket forms.
      {"org", {"t", {"a b"}, "i", ""}, {"t", {"a b"}, "i", ""}},
      {"md-yaml", {"t", {"a b"}, "i", ""}, {"t", {"a b"}, "i", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type + " [" + c.written.Title + "]");
    auto got = Unmarshal(Marshal(c.written, c.type, 0), extOf(c.type));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->fm.Title, c.read.Title);
    EXPECT_EQ(got->fm.Tags, c.read.Tags);
    EXPECT_EQ(got->fm.Identifier, c.read.Identifier);
    EXPECT_EQ(got->fm.Signature, c.read.Signature);
  }
}

TEST(RoundTripTest, EmptyTitleAndIdentifierComeBackEmpty) {
  // In Markdown the empty title line must not swallow the next line.
  for (const char* type : {"org", "md-yaml", "md-toml", "txt"}) {
    SCOPED_TRACE(type);
    // With no values each line is a label and blanks. If skipping blanks ran past the newline, the
    // title would come back as the text of the date line.
    auto got = Unmarshal(Marshal(FrontMatter{}, type, 0), extOf(type));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->fileType, type);
    EXPECT_EQ(got->fm.Title, "");
    // An empty tags value must give no tags, not one empty tag.
    EXPECT_THAT(got->fm.Tags, IsEmpty());
    EXPECT_EQ(got->fm.Identifier, "");
    EXPECT_EQ(got->fm.Signature, "");
  }
}

// An empty type means that no front matter was recognized; the fields are then empty, yet
// Unmarshal still returns a value. The name becomes part of the test name, so it must be unique
// and use only letters, digits and underscores.
struct UnmarshalCase {
  std::string name;
  std::string content;
  std::string ext;
  FrontMatter fm;
  std::string type;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// UnmarshalCase. Without it, a failing parameter would be printed as raw bytes.
void PrintTo(const UnmarshalCase& c, std::ostream* os) { *os << c.name; }

class UnmarshalTest : public ::testing::TestWithParam<UnmarshalCase> {};

// For .org and .txt the extension alone settles the type, so plain text with no fields still
// reports org. For .md a closed block is required, otherwise the type is empty. Extensions match
// in any case, keys only in lower case.
TEST_P(UnmarshalTest, Reads) {
  const UnmarshalCase& c = GetParam();
  auto got = Unmarshal(c.content, c.ext);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->fileType, c.type);
  EXPECT_EQ(got->fm.Title, c.fm.Title);
  EXPECT_EQ(got->fm.Tags, c.fm.Tags);
  EXPECT_EQ(got->fm.Identifier, c.fm.Identifier);
  EXPECT_EQ(got->fm.Signature, c.fm.Signature);
}

// Values are trimmed, which drops the carriage return from a title, but a tags line must end in
// its closing bracket or colon, so one ending in a carriage return gives no tags. Quotes go from a
// Markdown title but stay on tags. In org, ": a :b:" loses its outer colons and splits into " a "
// and "b", blanks kept. A TOML block on the first line beats a later YAML one; further down, YAML
// wins even when it comes second.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnmarshalTest,
    ::testing::Values(
        UnmarshalCase{
            "yaml_quotes",
            "---\ntitle: 'A title'\ntags: [x, \"y\"]\n"
            "identifier: \"20240315T093000\"\nsignature: \"x\"\n---\n",
            ".md",
            {"A title", {"x", "\"y\""}, "20240315T093000", "x"},
            "md-yaml"},
        UnmarshalCase{"yaml_empty_quoted_signature",
                      "---\ntitle: t\nsignature: \"\"\n---\n",
                      ".md",
                      {"t", {}, "", ""},
                      "md-yaml"},
        UnmarshalCase{"yaml_crlf_delimiters",
                      "---\r\ntitle: t\r\n---\r\nbody\r\n",
                      ".md",
                      {},
                      ""},
        UnmarshalCase{"yaml_crlf_inside_lf_delimiters",
                      "---\ntitle: t\r\ntags: [a]\r\n---\n",
                      ".md",
                      {"t", {}, "", ""},
                      "md-yaml"},
        UnmarshalCase{"toml_crlf_delimiters",
                      "+++\r\ntitle = t\r\n+++\r\n",
                      ".md",
                      {},
                      ""},
        UnmarshalCase{"yaml_unbracketed_tags",
                      "---\ntitle: t\ntags: a, b\n---\n",
                      ".md",
                      {"t", {}, "", ""},
                      "md-yaml"},
        UnmarshalCase{"yaml_list_tags",
                      "---\ntitle: t\ntags:\n  - a\n  - b\n---\n",
                      ".md",
                      {"t", {}, "", ""},
                      "md-yaml"},
        UnmarshalCase{"yaml_empty_brackets",
                      "---\ntags: []\n---\n",
                      ".md",
                      {},
                      "md-yaml"},
        UnmarshalCase{"yaml_uppercase_key",
                      "---\nTitle: x\nTAGS: [a]\n---\n",
                      ".md",
                      {},
                      "md-yaml"},
        UnmarshalCase{"yaml_block_on_later_line_loose_close",
                      "intro\n---\ntitle: later\n----- more\n",
                      ".MD",
                      {"later", {}, "", ""},
                      "md-yaml"},
        UnmarshalCase{
            "yaml_fields_outside_block_ignored",
            "title: outside\n---\nidentifier: in\n---\ntitle: after\n",
            ".md",
            {"", {}, "in", ""},
            "md-yaml"},
        UnmarshalCase{"yaml_wins_over_later_toml",
                      "intro\n+++\ntitle = toml\n+++\n---\ntitle: yaml\n---\n",
                      ".md",
                      {"yaml", {}, "", ""},
                      "md-yaml"},
        // Rules in the body of a note whose TOML-style block is at the top.
        UnmarshalCase{"toml_at_top_wins_over_rules_in_body",
                      "+++\ntitle = toml\n+++\n\nA\n---\ntitle: yaml\n---\n",
                      ".md",
                      {"toml", {}, "", ""},
                      "md-toml"},
        UnmarshalCase{"toml_spacing_and_quotes",
                      "+++\ntitle=\"T\"\ntags\t=\t[ a ,b ]\n"
                      "identifier = 'i'\nsignature =\n+++\n",
                      ".md",
                      {"T", {"a", "b"}, "i", ""},
                      "md-toml"},
        UnmarshalCase{"md_without_block", "# Heading\n\nbody\n", ".md", {}, ""},
        UnmarshalCase{"md_unclosed_block", "---\ntitle: t\n", ".md", {}, ""},
        UnmarshalCase{"org_anywhere_and_first_wins",
                      "body\n#+title:  First \n#+title: Second\n"
                      "#+filetags: : a :b:\n#+identifier: id\n",
                      ".Org",
                      {"First", {" a ", "b"}, "id", ""},
                      "org"},
        UnmarshalCase{
            "org_unwrapped_tags", "#+filetags: a b\n", ".org", {}, "org"},
        UnmarshalCase{"org_uppercase_key",
                      "#+TITLE: x\n#+FILETAGS: :a:\n",
                      ".org",
                      {},
                      "org"},
        UnmarshalCase{"org_crlf_tags_not_read",
                      "#+title: t\r\n#+filetags: :a:\r\n",
                      ".org",
                      {"t", {}, "", ""},
                      "org"},
        UnmarshalCase{"org_nothing", "just text", ".org", {}, "org"},
        UnmarshalCase{"txt_tags_fields",
                      "title: t\ntags:  a \t b\u00a0c\nsignature:\n",
                      ".txt",
                      {"t", {"a", "b", "c"}, "", ""},
                      "txt"},
        UnmarshalCase{"txt_empty_tags_line",
                      "title: t\ntags:   \n",
                      ".txt",
                      {"t", {}, "", ""},
                      "txt"},
        UnmarshalCase{"txt_uppercase_key", "Title: x\n", ".TXT", {}, "txt"},
        UnmarshalCase{
            "other_extension", "title: x\n#+title: y\n", ".markdown", {}, ""},
        UnmarshalCase{"no_extension", "title: x\n", "", {}, ""}),
    [](const auto& info) { return info.param.name; });

TEST(UnmarshalRobustnessTest, EmptyAndInvalidUTF8) {
  // The unknown and the empty extension are included so that the path that recognizes nothing also
  // gets empty and malformed input.
  for (const char* ext : {".md", ".org", ".txt", ".x", ""}) {
    SCOPED_TRACE(ext);
    EXPECT_TRUE(Unmarshal("", ext).has_value());
    EXPECT_TRUE(
        Unmarshal("\xff\xfe\x80\n---\n\xc3\n---\n\xe2\x82", ext).has_value());
  }
  // Values holding invalid bytes are read with the bytes kept as they are.
  auto txt = Unmarshal(
      "title: a\xff"
      "b\ntags: \xc3 x\n",
      ".txt");
  ASSERT_TRUE(txt.has_value());
  // The literal is split because b is a hex digit: written together, \xffb would be read as a
  // single escape too large for a char.
  EXPECT_EQ(txt->fm.Title,
            "a\xff"
            "b");
  // The lone \xc3 starts a two-byte UTF-8 character that never finishes. It must not swallow the
  // blank after it, or the two tags would become one.
  EXPECT_THAT(txt->fm.Tags, ElementsAre("\xc3", "x"));
  auto md = Unmarshal("---\ntitle: \"\xfe\"\n---\n", ".md");
  ASSERT_TRUE(md.has_value());
  EXPECT_EQ(md->fileType, "md-yaml");
  // The quotes around the value are removed while the invalid byte between them stays.
  EXPECT_EQ(md->fm.Title, "\xfe");
}

}  // namespace
}  // namespace tavelo::frontmatter
