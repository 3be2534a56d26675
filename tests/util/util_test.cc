/*
 * Checks Apply, which puts a freshly made front matter block at the head of a note and drops the
 * old block when it recognises one there. Three tables, one for each family of formats, feed a
 * single parameterised test, and the plain tests after them cover literal copying, repeated use,
 * time, refused types and invalid bytes. Most expected blocks come from frontmatter::Marshal with
 * the same values and time, so what is tested is mainly where the old block ends and which bytes
 * of the note survive, not the block's layout.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "encoding/frontmatter/frontmatter.h"
#include "util/apply.h"

namespace tavelo::util {
namespace {

using metadata::FrontMatter;

// std::tm counts years from 1900 and months from 0, so 2024 and 3 become 124 and 2. A negative
// tm_isdst lets mktime work out whether daylight saving applies, so the result reads as the given
// wall-clock time in the machine's own zone.
std::time_t localTime(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// The same moment as the Identifier in sample(). The tests that spell out a date rely on it being
// 09:30 local time on a Friday.
const std::time_t kNow = localTime(2024, 3, 15, 9, 30);

// Returns a new value on each call, so a test can change its copy without touching the others.
FrontMatter sample() {
  return FrontMatter{.Title = "New title",
                     .Tags = {"a", "b"},
                     .Identifier = "20240315T093000",
                     .Signature = "sig"};
}

std::string blockFor(const std::string& type) {
  return frontmatter::Marshal(sample(), type, kNow);
}

// The name becomes part of the test's name, so it may hold only letters, digits and underscores
// and must be unique within its table.
struct ApplyCase {
  std::string name;
  std::string type;
  std::string content;
  std::string rest;  // what must follow the new block
  // The user's keyword lines that stay between the new block's lines and
  // its empty line (Org only).
  std::string kept = "";
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ApplyCase. Without it a failure would show the raw bytes of the struct.
void PrintTo(const ApplyCase& c, std::ostream* os) { *os << c.name; }

// The tables' tests are registered under a prefix, such as Org/ApplyTest, so they don't clash with
// the plain TEST(ApplyTest, ...) tests below, which don't use this fixture.
class ApplyTest : public ::testing::TestWithParam<ApplyCase> {};

TEST_P(ApplyTest, ReplacesOrPrepends) {
  const ApplyCase& c = GetParam();
  auto got = Apply(c.content, sample(), c.type, kNow);
  // ASSERT leaves the test on failure, so *got is not read when there is no value.
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::string block = blockFor(c.type);
  // The block ends with its empty line, whose newline is the last byte. Inserting at size() - 1
  // puts the kept lines just before it: "X\n\n" has size 3, and "K\n" inserted at 2 gives
  // "X\nK\n\n".
  if (!c.kept.empty()) block.insert(block.size() - 1, c.kept);
  EXPECT_EQ(*got, block + c.rest);
}

// Org has no closing fence: the block ends at the first line that is not a keyword line, and the
// empty lines after it go too. Leading empty lines are dropped even when no block follows. Keyword
// lines the new block doesn't write itself are kept, in order and with their case.
INSTANTIATE_TEST_SUITE_P(
    Org, ApplyTest,
    ::testing::Values(
        ApplyCase{"body_first_line", "org", "Body text\n#+title: x\n",
                  "Body text\n#+title: x\n"},
        ApplyCase{"block_blank_body", "org",
                  "#+title:      Old\n#+date:       [2020-01-01 Wed 10:00]\n"
                  "#+filetags:   :x:\n#+identifier: 1\n#+signature:  \n\n"
                  "Body\nmore\n",
                  "Body\nmore\n"},
        ApplyCase{"block_many_blanks_body", "org", "#+title: Old\n\n\n\nBody",
                  "Body"},
        ApplyCase{"block_then_body_directly", "org", "#+title: Old\nBody\n",
                  "Body\n"},
        ApplyCase{"other_keyword_lines_replaced", "org",
                  "#+title: Old\n#+author: me\n#+STARTUP: overview\n\nBody\n",
                  "Body\n", "#+author: me\n#+STARTUP: overview\n"},
        ApplyCase{"keyword_lines_of_a_note_without_block", "org",
                  "\n#+startup: fold\n\n* Heading\ntext\n", "* Heading\ntext\n",
                  "#+startup: fold\n"},
        ApplyCase{"blank_line_of_spaces_kept", "org",
                  "#+title: Old\n\n   \nBody\n", "   \nBody\n"},
        ApplyCase{"only_block_with_final_newline", "org", "#+title: Old\n", ""},
        ApplyCase{
            "only_block_without_final_newline", "org",
            "#+title: Old\n#+filetags: :x:", "#+title: Old\n#+filetags: :x:"},
        ApplyCase{"leading_empty_line", "org", "\n#+title: Old\n\nBody",
                  "Body"},
        ApplyCase{"leading_empty_line_then_body", "org", "\nBody\n", "Body\n"},
        ApplyCase{"empty", "org", "", ""},
        // A line holding only a carriage return is not empty: it ends the
        // block and stays.
        ApplyCase{"crlf_keyword_lines", "org", "#+title: Old\r\n\r\nBody\r\n",
                  "\r\nBody\r\n"}),
    [](const auto& info) { return info.param.name; });

// The opening fence must be the first bytes of the note, and the closing one a line of exactly
// three characters ended by a newline. Otherwise the whole content stays below the new block.
// Unlike in Org, extra keys go with the old block.
INSTANTIATE_TEST_SUITE_P(
    Markdown, ApplyTest,
    ::testing::Values(
        ApplyCase{"yaml_three_empty_lines", "md-yaml",
                  "---\ntitle: Old\ntags: [x]\n---\n\n\n\nBody\n", "Body\n"},
        ApplyCase{"yaml_no_empty_line", "md-yaml", "---\ntitle: Old\n---\nBody",
                  "Body"},
        ApplyCase{"yaml_extra_keys_replaced", "md-yaml",
                  "---\ntitle: Old\nauthor: me\n---\n\nBody\n", "Body\n"},
        ApplyCase{"yaml_only_first_block", "md-yaml",
                  "---\ntitle: Old\n---\n\nBody\n---\nnot a block\n---\n",
                  "Body\n---\nnot a block\n---\n"},
        ApplyCase{"yaml_no_block", "md-yaml", "# Heading\n\nBody\n",
                  "# Heading\n\nBody\n"},
        ApplyCase{"yaml_block_not_at_start", "md-yaml",
                  "\n---\ntitle: Old\n---\nBody\n",
                  "\n---\ntitle: Old\n---\nBody\n"},
        ApplyCase{"yaml_loose_close_not_found", "md-yaml",
                  "---\ntitle: Old\n----\nBody\n",
                  "---\ntitle: Old\n----\nBody\n"},
        ApplyCase{"yaml_crlf_not_found", "md-yaml",
                  "---\r\ntitle: Old\r\n---\r\nBody\r\n",
                  "---\r\ntitle: Old\r\n---\r\nBody\r\n"},
        ApplyCase{"yaml_unclosed_at_end", "md-yaml", "---\ntitle: Old\n---",
                  "---\ntitle: Old\n---"},
        ApplyCase{"toml_block", "md-toml", "+++\ntitle = Old\n+++\n\n\nBody\n",
                  "Body\n"},
        ApplyCase{"toml_does_not_take_yaml", "md-toml",
                  "---\ntitle: Old\n---\nBody\n",
                  "---\ntitle: Old\n---\nBody\n"},
        ApplyCase{"empty_yaml", "md-yaml", "", ""},
        ApplyCase{"empty_toml", "md-toml", "", ""}),
    [](const auto& info) { return info.param.name; });

// A block here is a title line first, then only key lines, then a line of hyphens, of which one is
// enough. An empty line or prose before the hyphens means there is no block, so nothing is
// removed.
INSTANTIATE_TEST_SUITE_P(
    PlainText, ApplyTest,
    ::testing::Values(
        ApplyCase{"block_replaced", "txt",
                  "title:      Old\ndate:       x\ntags:       \n"
                  "identifier: 1\nsignature:  \n"
                  "---------------------------\n\n\nBody\n",
                  "Body\n"},
        ApplyCase{"short_hyphen_line", "txt", "title: Old\n-\nBody", "Body"},
        ApplyCase{"extra_key_replaced", "txt",
                  "title: Old\nauthor-name: me\n---\n\nBody\n", "Body\n"},
        ApplyCase{"no_title_first", "txt", "Body\ntitle: x\n---\n",
                  "Body\ntitle: x\n---\n"},
        // A "title:" line without a hyphen line below it: the first hyphen
        // line is far down in the body, and the body text above it stays.
        ApplyCase{"hyphen_line_only_in_body", "txt",
                  "title: Old\n\nFirst paragraph.\n-----\nSecond.\n",
                  "title: Old\n\nFirst paragraph.\n-----\nSecond.\n"},
        ApplyCase{"prose_line_before_hyphens", "txt",
                  "title: Old\nsome words here\n---\nrest\n",
                  "title: Old\nsome words here\n---\nrest\n"},
        ApplyCase{"empty_txt", "txt", "", ""}),
    [](const auto& info) { return info.param.name; });

// These values look like group references in a regular expression's replacement text. If they were
// expanded, the title would lose or gain text.
TEST(ApplyLiteralTest, DollarAndBackslashInValuesAreCopied) {
  FrontMatter fm = sample();
  fm.Title = "costs $1 and \\1 and $0 ${x} \\0 & done";
  fm.Signature = "$2";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"org", "#+title: Old\n\nBody\n"},
      {"md-yaml", "---\ntitle: Old\n---\n\nBody\n"},
      {"md-toml", "+++\ntitle = Old\n+++\n\nBody\n"},
      {"txt", "title: Old\n---\n\nBody\n"},
  };
  for (const auto& [type, content] : cases) {
    SCOPED_TRACE(type);
    auto got = Apply(content, fm, type, kNow);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, frontmatter::Marshal(fm, type, kNow) + "Body\n");
    // Unmarshal takes a file extension, not a type name, and both Markdown types share .md, so
    // only the content tells YAML from TOML here.
    auto back = frontmatter::Unmarshal(*got, type == "org"   ? ".org"
                                             : type == "txt" ? ".txt"
                                                             : ".md");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->fm.Title, fm.Title);
    EXPECT_EQ(back->fm.Signature, "$2");
  }
}

TEST(ApplyTest, ReapplyingReplacesInsteadOfStacking) {
  FrontMatter first = sample();
  FrontMatter second{.Title = "Second",
                     .Tags = {"z"},
                     .Identifier = "20240315T093000",
                     .Signature = ""};
  // The "---" line is a trap: a search for the old block's end that ran past the block would take
  // part of the body with it.
  const std::string body = "Body line\n\n- item\n---\nafter rule\n";
  for (const char* type : {"org", "md-yaml", "md-toml", "txt"}) {
    SCOPED_TRACE(type);
    auto once = Apply(body, first, type, kNow);
    ASSERT_TRUE(once.has_value());
    EXPECT_EQ(*once, frontmatter::Marshal(first, type, kNow) + body);
    // The second call must remove exactly what the first one wrote. The title, tags, signature and
    // time all differ, so any leftover line would show.
    auto twice = Apply(*once, second, type, kNow + 3600);
    ASSERT_TRUE(twice.has_value());
    EXPECT_EQ(*twice, frontmatter::Marshal(second, type, kNow + 3600) + body);
  }
}

TEST(ApplyTest, EachRewriteStampsItsOwnTime) {
  auto a = Apply("Body\n", sample(), "md-yaml", kNow);
  auto b = Apply(*a, sample(), "md-yaml", kNow + 60);
  ASSERT_TRUE(b.has_value());
  EXPECT_THAT(*a, ::testing::HasSubstr("date:       2024-03-15 Fri 09:30\n"));
  EXPECT_THAT(*b, ::testing::HasSubstr("date:       2024-03-15 Fri 09:31\n"));
  // Proves that the old date line is gone, not just joined by a new one. The identifier holds
  // 093000 without a colon, so it can't match.
  EXPECT_THAT(*b, ::testing::Not(::testing::HasSubstr("09:30")));
}

// Type names must match exactly, including case, and the message repeats the refused name as
// given.
TEST(ApplyTest, UnsupportedFileType) {
  for (const char* type : {"", "md", "markdown", "ORG", "yaml"}) {
    auto got = Apply("Body\n", sample(), type, kNow);
    ASSERT_FALSE(got.has_value()) << type;
    EXPECT_EQ(got.error().message(),
              std::string("unsupported file type: ") + type);
  }
}

// Without a time argument the date can't be predicted, so only the text before its value and the
// end of the result are compared.
TEST(ApplyTest, CurrentTimeVariant) {
  auto got = Apply("Body\n", sample(), "txt");
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(*got,
              ::testing::StartsWith("title:      New title\ndate:       "));
  EXPECT_THAT(*got,
              ::testing::EndsWith("---------------------------\n\nBody\n"));
}

// The bytes include ones that never occur in UTF-8, a lone continuation byte, a cut-off sequence
// and a lead byte followed by "(". Finding the block must not depend on valid text, and the body's
// bytes must come through unchanged.
TEST(ApplyTest, InvalidUTF8IsKeptAndBlocksAreStillFound) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"org", "#+title: \xff\xfe\n\n\xc3\x28 body\n"},
      {"md-yaml", "---\ntitle: \xff\n---\n\n\xc3\x28 body\n"},
      {"md-toml", "+++\ntitle = \x80\n+++\n\n\xc3\x28 body\n"},
      {"txt", "title: \xe2\x82\ntags: \xff\n---\n\n\xc3\x28 body\n"},
  };
  for (const auto& [type, content] : cases) {
    SCOPED_TRACE(type);
    auto got = Apply(content, sample(), type, kNow);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, blockFor(type) + "\xc3\x28 body\n");
    // Garbage without any block is kept whole.
    const std::string junk = "\xff\xfe\x00\x80\n\n---\xc3";
    auto prefixed = Apply(junk, sample(), type, kNow);
    ASSERT_TRUE(prefixed.has_value());
    EXPECT_EQ(*prefixed, blockFor(type) + junk);
  }
}

}  // namespace
}  // namespace tavelo::util
