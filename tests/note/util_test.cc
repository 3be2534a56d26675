/*
 * Checks how front matter is edited inside a note's text, in Org, YAML, TOML and plain-text form.
 * EditBlock gives a result in two layers: the outer one holds an error or success, and on success
 * the inner one holds the whole new content, or nothing if the note already says the wanted
 * values. Tests therefore check the outer layer before the inner. Tables of notes drive two shared
 * tests, single tests cover special rules, and a generated mix checks the general ones. Expected
 * text is either spelled out or made by MarshalBlock, and UnmarshalBlock reads edited notes back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "note/apply.h"
#include "note/block.h"
#include "note/edit.h"
#include "note/frontmatter.h"
#include "support/local_time.h"
#include "support/rng.h"

namespace tavelo::note {
namespace {

using note::FileType;
using note::FrontMatter;
using ::testing::HasSubstr;

// A fixed time handed to the edits in place of the clock, so expected text does not depend on when
// the tests run. It is the same moment as the identifier in Sample.
const std::time_t kNow = testfiles::LocalTime(2024, 3, 15, 9, 30);

// Fills all four fields, so an edit with a narrower key mask shows at once if it writes a key it
// was not asked for.
FrontMatter Sample() {
  return FrontMatter{.title = "New title",
                     .tags = {"a", "b"},
                     .identifier = "20240315T093000",
                     .signature = "sig"};
}

// Both Markdown forms map to ".md", so the reader is not told whether to expect YAML or TOML and
// has to tell from the content.
std::string ExtOf(FileType type) {
  if (type == FileType::kOrg) return ".org";
  if (type == FileType::kTxt) return ".txt";
  return ".md";
}

// Reads a note through its file extension, so checks that use it also cover the reader's view of
// an edited note and not just the bytes written.
FrontMatter read(std::string_view content, FileType type) {
  auto parsed = note::UnmarshalBlock(content, ExtOf(type));
  EXPECT_TRUE(parsed.has_value());
  return parsed->fm;
}

// A note's content, checked byte for byte after the title changes to
// "New title", and left alone (std::nullopt) by an edit that sets what
// the block already says.
struct EditCase {
  // Becomes the last part of the test's name, so it must be unique within its suite and hold only
  // letters, digits and underscores.
  std::string name;
  FileType type;
  std::string content;
  std::string retitled;  // the whole content after the title change;
                         // empty: a new block goes in front
};

// GoogleTest finds this by argument lookup when it prints a parameter. Without it, a failure would
// show the struct as a dump of raw bytes.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

// Carries the parameter only and has no state of its own. Both TEST_P bodies below run once for
// each case of each suite instantiated on this fixture.
class EditTest : public ::testing::TestWithParam<EditCase> {};

TEST_P(EditTest, TitleChangeTouchesOnlyTheTitleLine) {
  const EditCase& c = GetParam();
  // Starting from what the note already says makes the title the only value that differs. A note
  // without a block has nothing to read, and the same values then fill the new block.
  FrontMatter values = read(c.content, c.type);
  values.title = "New title";
  auto got = EditBlock(c.content, c.type, values, kBlockTitle, kNow);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_TRUE(got->has_value());
  // For a note without a block, the wanted text is a newly made block followed directly by the old
  // content, whole and unchanged, even if that content starts with an empty line.
  const std::string want =
      c.retitled.empty() ? note::MarshalBlock(values, c.type, kNow) + c.content
                         : c.retitled;
  EXPECT_EQ(**got, want);
  // The edited block reads back with the new title and the rest as it was.
  FrontMatter back = read(**got, c.type);
  EXPECT_EQ(back.title, "New title");
  EXPECT_EQ(back.tags, values.tags);
  EXPECT_EQ(back.identifier, values.identifier);
  EXPECT_EQ(back.signature, values.signature);
  // Setting every key again changes nothing more.
  auto again = EditBlock(**got, c.type, back, kBlockAll, kNow);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->has_value()) << **again;
}

TEST_P(EditTest, NoOpEditLeavesTheContentAlone) {
  const EditCase& c = GetParam();
  // Asking for a key on a note without a block puts a new block in front, so such a case cannot be
  // a no-op and is left to the test above.
  if (c.retitled.empty()) return;  // no block: nothing to agree with
  // Values go from the reader straight back to the writer. Odd but readable spellings, such as
  // "title:Old" or a quoted title, must count as equal to their value and not be tidied up.
  const FrontMatter values = read(c.content, c.type);
  auto got = EditBlock(c.content, c.type, values, kBlockAll, kNow);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_FALSE(got->has_value()) << **got;
}

// An Org block has to start on the first line, after a byte order mark if there is one: a heading
// or an empty line before "#+title:" means there is no block. A second "#+title:" inside a source
// block or after a comment is body text and stays. The blanks between colon and value, the case of
// the key and the line endings survive, and a missing final newline is not added.
INSTANTIATE_TEST_SUITE_P(
    Org, EditTest,
    ::testing::Values(
        EditCase{"unknown_keywords_and_date_kept", FileType::kOrg,
                 "#+title:      Old\n"
                 "#+date:       [2020-01-01 Wed 10:00]\n"
                 "#+filetags:   :x:\n"
                 "#+identifier: 20200101T100000\n"
                 "#+startup: overview\n"
                 "#+options: toc:nil\n"
                 "\n* Heading\nBody\n",
                 "#+title:      New title\n"
                 "#+date:       [2020-01-01 Wed 10:00]\n"
                 "#+filetags:   :x:\n"
                 "#+identifier: 20200101T100000\n"
                 "#+startup: overview\n"
                 "#+options: toc:nil\n"
                 "\n* Heading\nBody\n"},
        EditCase{"source_block_right_under", FileType::kOrg,
                 "#+title: Old\n#+identifier: 20200101T100000\n"
                 "#+begin_src sh\n#+title: inside\n#+end_src\n",
                 "#+title: New title\n#+identifier: 20200101T100000\n"
                 "#+begin_src sh\n#+title: inside\n#+end_src\n"},
        EditCase{
            "upper_case_source_block", FileType::kOrg,
            "#+title: Old\n#+BEGIN_SRC: x\n#+title: in\n#+END_SRC\n",
            "#+title: New title\n#+BEGIN_SRC: x\n#+title: in\n#+END_SRC\n"},
        EditCase{"no_final_newline_no_body", FileType::kOrg,
                 "#+title: Old\n#+filetags: :x:",
                 "#+title: New title\n#+filetags: :x:"},
        EditCase{"title_last_without_newline", FileType::kOrg, "#+title: Old",
                 "#+title: New title"},
        EditCase{"upper_case_keys", FileType::kOrg,
                 "#+TITLE: Old\n#+FILETAGS: :a:\n\nBody",
                 "#+TITLE: New title\n#+FILETAGS: :a:\n\nBody"},
        EditCase{
            "crlf", FileType::kOrg,
            "#+title: Old\r\n#+identifier: 20200101T100000\r\n\r\nBody\r\n",
            "#+title: New title\r\n#+identifier: 20200101T100000\r\n\r\n"
            "Body\r\n"},
        EditCase{"comment_ends_block", FileType::kOrg,
                 "#+title: Old\n# a comment\n#+title: body\n",
                 "#+title: New title\n# a comment\n#+title: body\n"},
        EditCase{"byte_order_mark", FileType::kOrg,
                 "\xef\xbb\xbf#+title: Old\n",
                 "\xef\xbb\xbf#+title: New title\n"},
        EditCase{"no_block", FileType::kOrg, "* Heading\n#+title: x\nBody\n",
                 ""},
        EditCase{"leading_empty_line", FileType::kOrg, "\n#+title: x\n", ""},
        EditCase{"empty", FileType::kOrg, "", ""}),
    [](const auto& info) { return info.param.name; });

// A YAML block needs its opening fence on the first line, so a rule further down in the body does
// not start one, and a "title:" after the closing fence is left alone. Fences may carry trailing
// blanks. The new value is written without quotes where it needs none: a quoted title with a
// comment after it becomes plain "title: New title", and "title:Old" gains the blank that YAML
// wants after the colon.
INSTANTIATE_TEST_SUITE_P(
    Yaml, EditTest,
    ::testing::Values(
        EditCase{"unknown_keys_comments_rules_kept", FileType::kMdYaml,
                 "---\n"
                 "title: Old\n"
                 "date: 2020-01-01\n"
                 "author: me\n"
                 "aliases: [a]\n"
                 "# comment\n"
                 "tags: [x, y]\n"
                 "identifier: 20200101T100000\n"
                 "---\n"
                 "\nBody\n---\ntitle: rule\n---\n",
                 "---\n"
                 "title: New title\n"
                 "date: 2020-01-01\n"
                 "author: me\n"
                 "aliases: [a]\n"
                 "# comment\n"
                 "tags: [x, y]\n"
                 "identifier: 20200101T100000\n"
                 "---\n"
                 "\nBody\n---\ntitle: rule\n---\n"},
        EditCase{"fences_with_trailing_blanks", FileType::kMdYaml,
                 "--- \ntitle:   \"Old\"\n---  \nBody\n--- \nmore\n",
                 "--- \ntitle:   New title\n---  \nBody\n--- \nmore\n"},
        EditCase{"single_quoted", FileType::kMdYaml,
                 "---\ntitle: 'It''s old' # kept? no: the value changes\n---\n",
                 "---\ntitle: New title\n---\n"},
        EditCase{
            "block_list_tags_kept", FileType::kMdYaml,
            "---\ntitle: Old\ntags:\n  - a\n  - b\nidentifier: i\n---\nBody\n",
            "---\ntitle: New title\ntags:\n  - a\n  - b\nidentifier: i\n---\n"
            "Body\n"},
        EditCase{
            "aligned_old_block", FileType::kMdYaml,
            "---\ntitle:      Old\ndate:       2020-01-01 Wed 10:00\n"
            "tags:       [a, b]\nidentifier: 20200101T100000\n"
            "signature:  \n---\n\nBody\n",
            "---\ntitle:      New title\ndate:       2020-01-01 Wed 10:00\n"
            "tags:       [a, b]\nidentifier: 20200101T100000\n"
            "signature:  \n---\n\nBody\n"},
        EditCase{"no_blank_after_colon", FileType::kMdYaml,
                 "---\ntitle:Old\n---\n", "---\ntitle: New title\n---\n"},
        EditCase{"no_final_newline_no_body", FileType::kMdYaml,
                 "---\ntitle: Old\n---", "---\ntitle: New title\n---"},
        EditCase{"crlf", FileType::kMdYaml,
                 "---\r\ntitle: Old\r\n---\r\nBody\r\n",
                 "---\r\ntitle: New title\r\n---\r\nBody\r\n"},
        EditCase{"byte_order_mark", FileType::kMdYaml,
                 "\xef\xbb\xbf---\ntitle: Old\n---\n",
                 "\xef\xbb\xbf---\ntitle: New title\n---\n"},
        EditCase{"rule_in_body_without_block", FileType::kMdYaml,
                 "Intro\n\n---\n\ntitle: x\n---\n", ""},
        EditCase{"heading_only", FileType::kMdYaml, "# Heading\n\nBody\n", ""}),
    [](const auto& info) { return info.param.name; });

// TOML strings need quotes, so a bare "Old words" becomes "New title" in double quotes, as does a
// title in single quotes. Blanks around the equals sign stay as they were: "title='Old'" turns
// into title="New title" with none added. A tag list over several lines has to be stepped over
// whole to reach a title below it, and table lines are kept.
INSTANTIATE_TEST_SUITE_P(
    Toml, EditTest,
    ::testing::Values(
        EditCase{"unknown_keys_and_tables_kept", FileType::kMdToml,
                 "+++\ntitle = \"Old\"\ndate = 2020-01-01T10:00:00\n"
                 "draft = true\ntags = [\"a\", \"b\"]\n[params]\nx = 1\n"
                 "+++\n\nBody\n+++\n",
                 "+++\ntitle = \"New title\"\ndate = 2020-01-01T10:00:00\n"
                 "draft = true\ntags = [\"a\", \"b\"]\n[params]\nx = 1\n"
                 "+++\n\nBody\n+++\n"},
        // Blocks this program wrote before it wrote TOML: a changed line
        // becomes valid, the others stay as they are.
        EditCase{
            "old_bare_block", FileType::kMdToml,
            "+++\ntitle      = Old words\ndate       = 2020-01-01 Wed 10:00\n"
            "tags       = [a, b]\nidentifier = 20200101T100000\n"
            "signature  = \n+++\n\nBody\n",
            "+++\ntitle      = \"New title\"\n"
            "date       = 2020-01-01 Wed 10:00\n"
            "tags       = [a, b]\nidentifier = 20200101T100000\n"
            "signature  = \n+++\n\nBody\n"},
        EditCase{"literal_string", FileType::kMdToml, "+++\ntitle='Old'\n+++\n",
                 "+++\ntitle=\"New title\"\n+++\n"},
        EditCase{"multiline_tags_kept", FileType::kMdToml,
                 "+++\ntags = [\n  \"a\",\n  \"b\",\n]\ntitle = \"Old\"\n+++\n",
                 "+++\ntags = [\n  \"a\",\n  \"b\",\n]\ntitle = \"New title\"\n"
                 "+++\n"},
        EditCase{"trailing_blank_fences", FileType::kMdToml,
                 "+++ \ntitle = \"Old\"\n+++ \nBody\n",
                 "+++ \ntitle = \"New title\"\n+++ \nBody\n"},
        EditCase{"no_final_newline", FileType::kMdToml,
                 "+++\ntitle = \"Old\"\n+++",
                 "+++\ntitle = \"New title\"\n+++"},
        EditCase{"no_block", FileType::kMdToml, "Body\n+++\n", ""}),
    [](const auto& info) { return info.param.name; });

// The plain-text form has no opening fence. A block is a run of field lines from the top, closed
// by a line of hyphens, of which one is enough. An empty line or a line of prose before the
// hyphens breaks the run, and a run holding just foreign fields such as "Subject: x" does not
// count. In those cases a new block goes in front.
INSTANTIATE_TEST_SUITE_P(
    PlainText, EditTest,
    ::testing::Values(
        EditCase{"unknown_keys_and_rules_kept", FileType::kTxt,
                 "title:      Old\ndate:       2020-01-01 Wed 10:00\n"
                 "author: me\ntags:       a b\nidentifier: 20200101T100000\n"
                 "signature:  \n---------------------------\n\nBody\n-----\n"
                 "title: rule\n",
                 "title:      New title\ndate:       2020-01-01 Wed 10:00\n"
                 "author: me\ntags:       a b\nidentifier: 20200101T100000\n"
                 "signature:  \n---------------------------\n\nBody\n-----\n"
                 "title: rule\n"},
        EditCase{"short_hyphen_line", FileType::kTxt, "title: Old\n-\nBody",
                 "title: New title\n-\nBody"},
        EditCase{"no_final_newline", FileType::kTxt, "title: Old\n---",
                 "title: New title\n---"},
        EditCase{"crlf", FileType::kTxt, "title: Old\r\n---\r\nBody\r\n",
                 "title: New title\r\n---\r\nBody\r\n"},
        // A "title:" line without a hyphen line under its fields is body
        // text: the hyphen line further down never makes it a block.
        EditCase{"hyphen_line_only_in_body", FileType::kTxt,
                 "title: Old\n\nFirst paragraph.\n-----\nSecond.\n", ""},
        EditCase{"prose_line_before_hyphens", FileType::kTxt,
                 "title: Old\nsome words here\n---\nrest\n", ""},
        EditCase{"fields_of_others_only", FileType::kTxt,
                 "Subject: x\n---\nBody\n", ""},
        EditCase{"empty", FileType::kTxt, "", ""}),
    [](const auto& info) { return info.param.name; });

// Keys that a block lacks are added at its end, in the layout of a new
// block; everything else stays.
TEST(EditBlockTest, MissingKeysAreAddedAtTheEndOfTheBlock) {
  struct Case {
    FileType type;
    std::string content;
    std::string want;
  };
  // The first Org case puts the new lines after "#+startup:" but before the empty line that ends
  // the block. The second has no final newline, so one is needed before the first added line, or
  // it would run on from the title. In TOML the new keys must go above "[params]", since a key
  // below a table header belongs to that table. The plain-text case shows that added lines take
  // over the note's CRLF endings.
  const std::vector<Case> cases = {
      {FileType::kOrg, "#+title: Old\n#+startup: x\n\nBody\n",
       "#+title: Old\n#+startup: x\n#+filetags:   :a:b:\n"
       "#+identifier: 20240315T093000\n#+signature:  sig\n\nBody\n"},
      {FileType::kOrg, "#+title: Old",
       "#+title: Old\n#+filetags:   :a:b:\n#+identifier: 20240315T093000\n"
       "#+signature:  sig\n"},
      {FileType::kMdYaml, "---\ntitle: Old\nauthor: me\n---\nBody\n",
       "---\ntitle: Old\nauthor: me\ntags:       [a, b]\n"
       "identifier: 20240315T093000\nsignature:  sig\n---\nBody\n"},
      {FileType::kMdToml, "+++\ntitle = \"Old\"\n[params]\nx = 1\n+++\n",
       "+++\ntitle = \"Old\"\ntags       = [\"a\", \"b\"]\n"
       "identifier = \"20240315T093000\"\nsignature  = \"sig\"\n[params]\n"
       "x = 1\n+++\n"},
      {FileType::kTxt, "title: Old\r\n---\r\n",
       "title: Old\r\ntags:       a b\r\nidentifier: 20240315T093000\r\n"
       "signature:  sig\r\n---\r\n"},
  };
  FrontMatter values = Sample();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(FileTypeName(c.type)) + ": " + c.content);
    // The title is left out of the mask, so "Old" has to stay although the values say "New title".
    auto got = EditBlock(c.content, c.type, values,
                         kBlockTags | kBlockIdentifier | kBlockSignature, kNow);
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ(**got, c.want);
  }
  // A missing key reads as empty: setting it empty adds nothing.
  auto none = EditBlock(
      "---\ntitle: Old\n---\n", FileType::kMdYaml,
      FrontMatter{
          .title = "Old", .tags = {}, .identifier = "", .signature = ""},
      kBlockAll, kNow);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST(EditBlockTest, OnlyTheKeysAskedForChange) {
  const std::string content =
      "---\ntitle: Old\ntags: [x]\nidentifier: 20200101T100000\n"
      "signature: s\n---\n";
  // These values differ from the content in all four keys, so a write outside the mask would show
  // up in the compared text.
  FrontMatter values = Sample();
  auto tags = EditBlock(content, FileType::kMdYaml, values, kBlockTags, kNow);
  ASSERT_TRUE(tags.has_value() && tags->has_value());
  EXPECT_EQ(**tags,
            "---\ntitle: Old\ntags: [a, b]\nidentifier: 20200101T100000\n"
            "signature: s\n---\n");
  auto sig =
      EditBlock(content, FileType::kMdYaml, values, kBlockSignature, kNow);
  ASSERT_TRUE(sig.has_value() && sig->has_value());
  EXPECT_EQ(**sig,
            "---\ntitle: Old\ntags: [x]\nidentifier: 20200101T100000\n"
            "signature: sig\n---\n");
  // Keys not asked for never count as differing.
  values.title = "Old";
  // Only the title agrees now. Tags, identifier and signature still differ from the note, and that
  // must not turn this into a change.
  auto title = EditBlock(content, FileType::kMdYaml, values, kBlockTitle, kNow);
  ASSERT_TRUE(title.has_value());
  EXPECT_FALSE(title->has_value());
}

// What a form cannot hold exactly is no change: the file would read the
// same after the edit, so it is not touched again and again.
TEST(EditBlockTest, ValuesThatReadBackTheSameAreNoChange) {
  struct Case {
    FileType type;
    std::string content;
    FrontMatter values;
  };
  // The comparison has to be made on what would be read back, not on the raw values. In Org the
  // tag "a:b" is written as ":a:b:" and reads as two tags, just as "a b" does in plain text.
  // Blanks around a title are lost in reading, and empty tags are dropped. In the last case a list
  // with one empty tag equals no tags at all, so no key is added.
  const std::vector<Case> cases = {
      {FileType::kOrg,
       "#+title: x\n#+filetags: :a:b:\n",
       {" x ", {"a", "", "b"}, "", ""}},
      {FileType::kOrg, "#+filetags: :a:b:\n", {"", {"a:b"}, "", ""}},
      {FileType::kTxt, "title: x\ntags: a b\n---\n", {"x\t", {"a b"}, "", ""}},
      {FileType::kMdYaml,
       "---\ntags: [a, b]\n---\n",
       {"", {"", "a", "b", ""}, "", ""}},
      {FileType::kMdToml,
       "+++\ntags = [\"a\"]\n+++\n",
       {"", {"a", ""}, "", ""}},
      {FileType::kMdYaml, "---\ntitle: x\n---\n", {"x", {""}, "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    auto got = EditBlock(c.content, c.type, c.values, kBlockAll, kNow);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value()) << **got;
  }
  // Empty tags are left out of what is written.
  auto list =
      EditBlock("---\ntags:\n  - a\n---\n", FileType::kMdYaml,
                FrontMatter{"", {"", "b", ""}, "", ""}, kBlockTags, kNow);
  // Of the three tags given, only "b" is written, as a single list item with the indentation the
  // old item had.
  ASSERT_TRUE(list.has_value() && list->has_value());
  EXPECT_EQ(**list, "---\ntags:\n  - b\n---\n");
}

TEST(EditBlockTest, TagsKeepTheirListForm) {
  FrontMatter values = Sample();
  values.tags = {"c", "d e"};
  struct Case {
    FileType type;
    std::string content;
    std::string want;
  };
  // A YAML list with one item to a line stays that way and keeps its indentation, two blanks or
  // none, while an inline list stays inline. The TOML list over several lines is the exception and
  // is folded into one line. The tag "d e" shows where quotes are needed: TOML has them, and YAML
  // does without.
  const std::vector<Case> cases = {
      {FileType::kMdYaml, "---\ntags:\n  - a\n  - b\ntitle: t\n---\n",
       "---\ntags:\n  - c\n  - d e\ntitle: t\n---\n"},
      {FileType::kMdYaml, "---\ntags:\n- a\n---\n",
       "---\ntags:\n- c\n- d e\n---\n"},
      {FileType::kMdYaml, "---\ntags: [\"a\"]\n---\n",
       "---\ntags: [c, d e]\n---\n"},
      {FileType::kMdToml, "+++\ntags = [\n  \"a\",\n]\n+++\n",
       "+++\ntags = [\"c\", \"d e\"]\n+++\n"},
      {FileType::kOrg, "#+filetags: :a:\n", "#+filetags: :c:d e:\n"},
      {FileType::kTxt, "tags: a\n---\n", "tags: c d e\n---\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    auto got = EditBlock(c.content, c.type, values, kBlockTags, kNow);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_EQ(**got, c.want);
  }
  // Emptied tags in the list form.
  values.tags.clear();
  auto got = EditBlock("---\ntags:\n  - a\nx: 1\n---\n", FileType::kMdYaml,
                       values, kBlockTags, kNow);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, "---\ntags:\nx: 1\n---\n");
}

TEST(EditBlockTest, ANewBlockIsDatedByTheIdentifierNeverNow) {
  const FrontMatter values{.title = "T",
                           .tags = {},
                           .identifier = "19990102T030405",
                           .signature = ""};
  for (FileType type :
       {FileType::kOrg, FileType::kMdYaml, FileType::kMdToml, FileType::kTxt}) {
    SCOPED_TRACE(type);
    // Asks for the title only, yet a note without a block gets a complete one, identifier
    // included.
    auto got = EditBlock("Body\n", type, values, kBlockTitle, kNow);
    ASSERT_TRUE(got.has_value() && got->has_value());
    // Passes time 0 here and kNow above. The two can only be equal if neither time reaches the
    // text, because the identifier already supplies the date.
    EXPECT_EQ(**got, note::MarshalBlock(values, type, 0) + "Body\n");
    // The identifier itself has no hyphens in its date, so this spelling must come from the
    // block's date line.
    EXPECT_THAT(**got, HasSubstr("1999-01-02"));
    EXPECT_THAT(**got, ::testing::Not(HasSubstr("2024")));
  }
}

// The new-note window writes Marshal's block; every later edit of the
// same record, by any writer, gives those same bytes.
TEST(EditBlockTest, SameRecordSameBytes) {
  FrontMatter first = Sample();
  first.signature = "";
  FrontMatter second = first;
  // A colon followed by a blank cannot stand in an unquoted YAML value, so this title forces
  // quotes. Going back to the first title must drop them again.
  second.title = "Second: a title";
  second.tags = {"z"};
  second.signature = "s";
  for (FileType type :
       {FileType::kOrg, FileType::kMdYaml, FileType::kMdToml, FileType::kTxt}) {
    SCOPED_TRACE(type);
    // Has a list item and a rule, both starting with hyphens, to catch a search for the block's
    // end that runs on into the body.
    const std::string body = "Body line\n\n- item\n---\nafter rule\n";
    const std::string made = note::MarshalBlock(first, type, 0) + body;
    auto fresh = EditBlock(body, type, first, kBlockAll, kNow);
    ASSERT_TRUE(fresh.has_value() && fresh->has_value());
    EXPECT_EQ(**fresh, made);
    auto same = EditBlock(made, type, first, kBlockAll, kNow);
    ASSERT_TRUE(same.has_value());
    EXPECT_FALSE(same->has_value());
    // Runs a day later than the other edits. The expected block is made with time 0, so a date
    // line stamped during the edit would fail here.
    auto changed = EditBlock(made, type, second, kBlockAll, kNow + 86400);
    ASSERT_TRUE(changed.has_value() && changed->has_value());
    EXPECT_EQ(**changed, note::MarshalBlock(second, type, 0) + body);
    // Undoes the change, including a signature set back to empty and a tag list grown from one to
    // two. Matching the first bytes shows that editing leaves no trace of what was there between.
    auto back = EditBlock(**changed, type, first, kBlockAll, kNow);
    ASSERT_TRUE(back.has_value() && back->has_value());
    EXPECT_EQ(**back, made);
  }
}

TEST(EditBlockTest, MarkdownIsEditedInTheFormItHas) {
  // The type says YAML, but the fences in the note are TOML's. The form found wins, so the value
  // is written with an equals sign and quotes instead of a YAML line.
  auto got = EditBlock("+++\ntitle = \"Old\"\n+++\nBody\n", FileType::kMdYaml,
                       Sample(), kBlockTitle, kNow);
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, "+++\ntitle = \"New title\"\n+++\nBody\n");
}

TEST(EditBlockTest, LineBreaksInValuesAreRefused) {
  const std::string content = "---\ntitle: Old\n---\n";
  struct Case {
    unsigned key;
    FrontMatter values;
    std::string message;
  };
  // Written as it stands, the first title would become two lines, and the second would read as an
  // identifier of its own. A lone carriage return counts as a break too, and so does a break at
  // the end of a value or one that is the entire value. The message names the field at fault.
  const std::vector<Case> cases = {
      {kBlockTitle,
       {"x\nidentifier: 1", {}, "", ""},
       "title holds a line break"},
      {kBlockTags, {"", {"a", "b\r"}, "", ""}, "tag holds a line break"},
      {kBlockIdentifier, {"", {}, "1\n", ""}, "identifier holds a line break"},
      {kBlockSignature, {"", {}, "", "\n"}, "signature holds a line break"},
  };
  for (const Case& c : cases) {
    // The content is a YAML note, so for Org it has no block at all. The refusal must come for a
    // new block just as for an edited one.
    for (FileType type : {FileType::kOrg, FileType::kMdYaml, FileType::kMdToml,
                          FileType::kTxt}) {
      auto got = EditBlock(content, type, c.values, c.key, kNow);
      ASSERT_FALSE(got.has_value()) << type;
      EXPECT_EQ(got.error().message(), c.message);
    }
  }
  // A key not asked for is not checked.
  auto other =
      EditBlock(content, FileType::kMdYaml, cases[0].values, kBlockTags, kNow);
  EXPECT_TRUE(other.has_value());
}

TEST(EditBlockTest, DollarAndBackslashInValuesAreCopied) {
  FrontMatter fm = Sample();
  // Holds sequences that regular-expression replacement treats as references to matched groups,
  // such as "$1" and "\1". If a value were passed as a replacement pattern, these would be
  // expanded or dropped instead of copied.
  fm.title = "costs $1 and \\1 and $0 ${x} \\0 & done";
  fm.signature = "$2";
  const std::vector<std::pair<FileType, std::string>> cases = {
      {FileType::kOrg, "#+title: Old\n#+signature: x\n\nBody\n"},
      {FileType::kMdYaml, "---\ntitle: Old\nsignature: x\n---\n\nBody\n"},
      {FileType::kMdToml, "+++\ntitle = Old\nsignature = x\n+++\n\nBody\n"},
      {FileType::kTxt, "title: Old\nsignature: x\n---\n\nBody\n"},
  };
  for (const auto& [type, content] : cases) {
    SCOPED_TRACE(type);
    auto got =
        EditBlock(content, type, fm, kBlockTitle | kBlockSignature, kNow);
    ASSERT_TRUE(got.has_value() && got->has_value());
    // Looks for one backslash only, because TOML escapes it as two and the shorter text matches
    // both spellings. The exact value is checked below, after reading the note back.
    EXPECT_THAT(**got, HasSubstr("$1 and \\"));
    EXPECT_THAT(**got, HasSubstr("\n\nBody\n"));
    const FrontMatter back = read(**got, type);
    EXPECT_EQ(back.title, fm.title);
    EXPECT_EQ(back.signature, "$2");
  }
}

TEST(EditBlockTest, UnsupportedFileType) {
  auto got = EditBlock("Body\n", FileType::kNone, Sample(), kBlockAll, kNow);
  ASSERT_FALSE(got.has_value());
  // The message ends after the colon and blank because kNone adds no name to it.
  EXPECT_EQ(got.error().message(), "unsupported file type: ");
}

TEST(EditBlockTest, InvalidUTF8IsKeptAndBlocksAreStillFound) {
  // Both the old title and the body hold bytes that are not valid UTF-8. The title's are replaced
  // by the edit, but the body's must come through untouched, so the text has to be handled as
  // bytes and not decoded and encoded again.
  const std::vector<std::pair<FileType, std::string>> cases = {
      {FileType::kOrg, "#+title: \xff\xfe\n\n\xc3\x28 body\n"},
      {FileType::kMdYaml, "---\ntitle: \xff\n---\n\n\xc3\x28 body\n"},
      {FileType::kMdToml, "+++\ntitle = \x80\n+++\n\n\xc3\x28 body\n"},
      {FileType::kTxt, "title: \xe2\x82\ntags: \xff\n---\n\n\xc3\x28 body\n"},
  };
  for (const auto& [type, content] : cases) {
    SCOPED_TRACE(type);
    auto got = EditBlock(content, type, Sample(), kBlockTitle, kNow);
    ASSERT_TRUE(got.has_value() && got->has_value());
    EXPECT_THAT(**got, HasSubstr("New title"));
    EXPECT_THAT(**got, ::testing::EndsWith("\n\n\xc3\x28 body\n"));
    EXPECT_EQ(read(**got, type).title, "New title");
    // Garbage without any block is kept whole.
    const std::string junk = std::string("\xff\xfe\x00\x80\n\n---\xc3", 9);
    auto prefixed = EditBlock(junk, type, Sample(), kBlockAll, kNow);
    ASSERT_TRUE(prefixed.has_value() && prefixed->has_value());
    EXPECT_EQ(**prefixed, note::MarshalBlock(Sample(), type, kNow) + junk);
  }
}

// Generated notes made of block-like and body-like lines: whatever the
// mix, an edit changes the value asked for and nothing the reader sees
// besides, keeps the body after the block, and a second edit is a no-op.
TEST(EditBlockTest, GeneratedNotes) {
  // Mixes key lines of all four forms with near misses and unfinished pieces, such as "tags = ["
  // without its closing bracket. Some lines mean one thing in one form and something else in
  // another: "# comment" can stand inside a YAML block but ends an Org one.
  const std::vector<std::string> lines = {"---",
                                          "--- ",
                                          "----",
                                          "+++",
                                          "+++\t",
                                          "---------------------------",
                                          "-",
                                          "",
                                          " ",
                                          "title: Old",
                                          "title:",
                                          "title: \"q \\\" x\"",
                                          "title: 'it''s'",
                                          "title = \"Old\"",
                                          "title = 'lit'",
                                          "title = bare",
                                          "tags: [a, b]",
                                          "tags: [\"a\", 'b c']",
                                          "tags:",
                                          "  - x",
                                          "- y",
                                          "tags = [",
                                          "  \"m\",",
                                          "]",
                                          "tags = [\"a\"]",
                                          "tags: a, b",
                                          "identifier: 20240101T000000",
                                          "identifier = \"20240101T000000\"",
                                          "signature:",
                                          "signature = \"\"",
                                          "date: 2020-01-01",
                                          "author: me",
                                          "# comment",
                                          "[params]",
                                          "#+title: Old",
                                          "#+TITLE: Up",
                                          "#+filetags: :a:b:",
                                          "#+filetags: a b",
                                          "#+identifier: 1",
                                          "#+signature:",
                                          "#+startup: overview",
                                          "#+begin_src sh",
                                          "#+end_src",
                                          "* Heading",
                                          "# Heading",
                                          "Body text.",
                                          "key: value",
                                          "a: b: c",
                                          "\xff\xfe",
                                          "title: \xc3"};
  // The seed is fixed, so a failing round comes up again with the same note on the next run.
  tavelo::testing::Rng rng(20240315);
  // Openings and closings that make the lines between them a block of
  // some form, more often than chance would.
  const std::vector<std::string> fences = {"---", "+++", "#+title: x",
                                           "title: x", ""};
  for (int round = 0; round < 400; ++round) {
    std::string content;
    // One line ending is chosen for the entire note, so the generated notes are either all CRLF or
    // all LF outside their lines' own text.
    const std::string eol = rng.Below(5) == 0 ? "\r\n" : "\n";
    const std::string& fence = rng.Pick(fences);
    if (!fence.empty()) content += fence + eol;
    for (int part = 0; part < 2; ++part) {
      const int n = rng.Between(0, 6);
      for (int i = 0; i < n; ++i) content += rng.Pick(lines) + eol;
      // Only the first part may be followed by a closing fence, so the lines of the second part
      // usually act as the body. Leaving the fence out now and then gives blocks that are opened
      // but not closed.
      if (part == 0 && rng.Below(4) != 0) {
        // TOML needs the same fence at both ends. Hyphens serve the other openings, since they
        // close both a YAML block and a plain-text one.
        content += fence.starts_with("+") ? "+++" : "---";
        content += eol;
      }
    }
    if (rng.Below(3) == 0 && !content.empty()) {
      // Removes the whole line ending, two bytes for CRLF, so that no stray carriage return is
      // left at the end. Whatever was added last ended with it, so a note that is not empty has
      // one to remove.
      content.resize(content.size() - eol.size());  // no final newline
    }
    // Each note is edited as each type, not just the one its opening suggests, so text that looks
    // like a block in a foreign form is tried as well.
    for (FileType type : {FileType::kOrg, FileType::kMdYaml, FileType::kMdToml,
                          FileType::kTxt}) {
      SCOPED_TRACE(std::string(FileTypeName(type)) + ": " + content);
      auto before = note::UnmarshalBlock(content, ExtOf(type));
      ASSERT_TRUE(before.has_value());
      FrontMatter values = before->fm;
      // The first title has a colon and a "#" after a blank, both of which need quotes in YAML,
      // and the second needs none there. Neither can be read from the generated lines, so the edit
      // always has something to change.
      values.title = rng.Below(2) ? "Brand: new #title" : "plain new";
      auto got = EditBlock(content, type, values, kBlockTitle, kNow);
      if (!before->unreadable.empty()) {
        // A block that cannot be read is never written over.
        EXPECT_FALSE(got.has_value());
        // The reader must not claim a title or tags from a block it could not read, or a caller
        // might take the empty values for real ones.
        EXPECT_FALSE(before->has_title || before->has_tags);
        continue;
      }
      ASSERT_TRUE(got.has_value()) << got.error().message();
      ASSERT_TRUE(got->has_value());
      auto after = note::UnmarshalBlock(**got, ExtOf(type));
      ASSERT_TRUE(after.has_value());
      EXPECT_EQ(after->fm.title, values.title);
      EXPECT_TRUE(after->has_title);
      // Searches the content from before the edit, so the offsets used below fit that text and not
      // the new one.
      const auto block = note::FindBlock(content, type);
      if (block) {
        EXPECT_EQ(after->fm.tags, before->fm.tags);
        EXPECT_EQ(after->fm.identifier, before->fm.identifier);
        EXPECT_EQ(after->fm.signature, before->fm.signature);
        // Values alone would not show a key that was added or lost, because a missing key reads as
        // empty. The flags tell the two apart.
        EXPECT_EQ(after->has_tags, before->has_tags);
        EXPECT_EQ(after->has_identifier, before->has_identifier);
        EXPECT_EQ(after->has_signature, before->has_signature);
        // Every byte but the title's value stays.
        const auto& title = block->keys[int(note::Key::kTitle)];
        // With a title present, the bytes from its value to its end are the only ones that may go.
        // Without one, both offsets are the insert point, so nothing may be lost and the title
        // line is pure addition. For a span from 7 to 10, for instance, the result must begin with
        // the first 7 old bytes and end with all those from offset 10 on.
        const size_t from = title ? title->value : block->insert;
        const size_t to = title ? title->end : block->insert;
        const std::string_view out = **got;
        EXPECT_TRUE(out.starts_with(std::string_view(content).substr(0, from)));
        EXPECT_TRUE(out.ends_with(std::string_view(content).substr(to)));
      } else {
        EXPECT_EQ(**got, note::MarshalBlock(values, type, kNow) + content);
      }
      // Uses the values read from the edited note with all keys asked for, so a value that does
      // not survive writing and reading would show as one more change.
      auto again = EditBlock(**got, type, after->fm, kBlockAll, kNow);
      ASSERT_TRUE(again.has_value());
      EXPECT_FALSE(again->has_value()) << **again;
    }
  }
}

// Apply is EditBlock for every key: the date and the lines of other keys
// stay, where the old whole-block rewrite stamped the time and dropped
// them.
TEST(ApplyTest, WritesTheRecordInPlace) {
  const std::string content =
      "---\ntitle: Old\ndate: 2020-01-01 Wed 10:00\nauthor: me\n---\n\nBody\n";
  // Apply returns the text itself and not an optional inside the result, so one dereference is
  // enough here.
  auto got = Apply(content, Sample(), FileType::kMdYaml, kNow);
  ASSERT_TRUE(got.has_value());
  // The lines already there keep their layout, and the foreign "author:" key stays. The three
  // missing keys are added below it in the padded layout of a new block.
  EXPECT_EQ(*got,
            "---\ntitle: New title\ndate: 2020-01-01 Wed 10:00\nauthor: me\n"
            "tags:       [a, b]\nidentifier: 20240315T093000\n"
            "signature:  sig\n---\n\nBody\n");
  // An hour later and with nothing to change, Apply hands back the same content, where EditBlock
  // would give an empty inner value.
  auto same = Apply(*got, Sample(), FileType::kMdYaml, kNow + 3600);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(*same, *got);
  // Leaves the time out. The identifier in Sample dates the new block, so the result can be
  // compared with a block made for time 0.
  auto fresh = Apply("Body\n", Sample(), FileType::kTxt);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, note::MarshalBlock(Sample(), FileType::kTxt, 0) + "Body\n");
  auto bad = Apply("Body\n", Sample(), FileType::kNone);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "unsupported file type: ");
}

}  // namespace
}  // namespace tavelo::note
