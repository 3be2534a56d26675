// Blocks that cannot be read as their form: a list or a quote never
// closed, a line that is no key, an Org drawer never closed. Such a block
// gives no values, the reader says why, and no edit writes over it or puts
// a second block in front of it.

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "base/log.h"
#include "note/edit.h"
#include "note/frontmatter.h"
#include "note/record.h"

namespace tavelo::note {
namespace {

using note::FileType;
using note::FrontMatter;

// Every edit gets this fixed time, so no result depends on the clock.
constexpr std::time_t kNow = 1710495000;

// Title and signature both hold a "]". Written below a list that is still open, such a bracket
// could pass for its end.
FrontMatter Values() {
  return FrontMatter{.title = "New ] title",
                     .tags = {"x", "y"},
                     .identifier = "20240315T093000",
                     .signature = "s]g"};
}

struct UnreadableCase {
  std::string name;
  std::string ext;
  FileType type;
  std::string content;
  std::string why;  // the reason, as the block gives it
};

// Lets gtest name a failing case by its short name instead of dumping the struct.
void PrintTo(const UnreadableCase& c, std::ostream* os) { *os << c.name; }

class UnreadableBlockTest : public ::testing::TestWithParam<UnreadableCase> {};

TEST_P(UnreadableBlockTest, GivesNoValuesAndIsNeverWritten) {
  const UnreadableCase& c = GetParam();
  // Unreadable is not the same as absent: the call still succeeds and gives the form of the block,
  // with the reason in unreadable and every has_ flag false.
  auto parsed = UnmarshalBlock(c.content, c.ext);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->unreadable, c.why);
  EXPECT_EQ(parsed->file_type, c.type);
  EXPECT_FALSE(parsed->has_title || parsed->has_tags ||
               parsed->has_identifier || parsed->has_signature);
  EXPECT_TRUE(parsed->fm.title.empty() && parsed->fm.tags.empty());

  // Edits of one key and of all keys must be refused alike. The casts give the braced list a
  // single element type, which the loop needs.
  for (unsigned keys :
       {unsigned(kBlockTitle), unsigned(kBlockTags), unsigned(kBlockAll)}) {
    // The result has two levels. The outer one is an error when the edit is refused; the inner one
    // is empty when there is nothing to change. Here the outer one must fail, and its message must
    // carry the same reason the reader gave.
    auto edited = EditBlock(c.content, c.type, Values(), keys, kNow);
    ASSERT_FALSE(edited.has_value()) << keys;
    EXPECT_EQ(edited.error().message(),
              "block cannot be read (" + c.why + "); not editing it");
  }

  // The record is the one the name states, and the log says once which
  // file and why.
  std::vector<std::string> lines;
  // The sink holds a reference to lines, so it is taken out again right after the read, before any
  // ASSERT can leave the function and destroy the vector.
  log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  // The name states the signature after "==", the title after "--" and the tag after "__". Since
  // the block gives nothing, the record must show exactly these, with the hyphen of the title read
  // as a space.
  const std::string path = "/n/20240315T093000==sig--from-name__a" + c.ext;
  const NoteRead read = ReadNote(path, c.content);
  log::SetSink(nullptr);
  EXPECT_EQ(read.record.title, "from name");
  EXPECT_EQ(read.record.tags, std::vector<std::string>{"a"});
  EXPECT_EQ(read.record.signature, "sig");
  // Stops the test here on a wrong count, since lines[0] is read next.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(path + ": block cannot be read (" + c.why + ")"),
            std::string::npos)
      << lines[0];
}

INSTANTIATE_TEST_SUITE_P(
    Forms, UnreadableBlockTest,
    ::testing::Values(
        UnreadableCase{"toml_open_to_the_fence", ".md", FileType::kMdToml,
                       "+++\ntags = [\n+++\n", "line 2: list not closed"},
        UnreadableCase{"toml_items_then_the_fence", ".md", FileType::kMdToml,
                       "+++\ntags = [\n  \"a\",\n  \"b\",\n+++\nBody\n",
                       "line 2: list not closed"},
        UnreadableCase{"toml_key_lines_inside_a_list", ".md", FileType::kMdToml,
                       "+++\ntags = [\n  \"a\",\ntitle = \"Old\"\n]\n+++\n",
                       "line 2: list not closed"},
        UnreadableCase{"toml_comment_hides_the_bracket", ".md",
                       FileType::kMdToml,
                       "+++\ntitle = \"Old\"\ntags = [\"a\", #b\"]\n"
                       "identifier = \"1]\"\n+++\n",
                       "line 3: list not closed"},
        UnreadableCase{"toml_quote_not_closed", ".md", FileType::kMdToml,
                       "+++\ntitle = \"Old\ndate = 2024-01-01\n+++\n",
                       "line 2: quote not closed"},
        UnreadableCase{"toml_line_without_equals", ".md", FileType::kMdToml,
                       "+++\ntitle = \"Old\"\njust some words\n+++\n",
                       "line 3: not a key line"},
        UnreadableCase{"toml_crlf", ".md", FileType::kMdToml,
                       "+++\r\ntags = [\r\n  \"a\",\r\n+++\r\n",
                       "line 2: list not closed"},
        UnreadableCase{"yaml_never_closed", ".md", FileType::kMdYaml,
                       "---\ntitle: Old\n", "line 1: block not closed"},
        UnreadableCase{"yaml_loose_closing_line", ".md", FileType::kMdYaml,
                       "---\ntitle: Old\n----\nBody\n",
                       "line 1: block not closed"},
        UnreadableCase{"toml_never_closed", ".md", FileType::kMdToml,
                       "+++\ntitle = \"Old\"\n\nBody\n",
                       "line 1: block not closed"},
        UnreadableCase{"yaml_open_to_the_fence", ".md", FileType::kMdYaml,
                       "---\ntags: [\n---\n", "line 2: list not closed"},
        UnreadableCase{"yaml_items_then_the_fence", ".md", FileType::kMdYaml,
                       "---\ntags: [a,\n  b\n---\n", "line 2: list not closed"},
        UnreadableCase{"yaml_text_line", ".md", FileType::kMdYaml,
                       "---\ntitle: Old\nthis is not yaml\n---\nBody\n",
                       "line 3: not a key line"},
        UnreadableCase{"yaml_item_under_a_value", ".md", FileType::kMdYaml,
                       "---\ntags: a, b\n- c\ntitle: t\n---\n",
                       "line 3: list item without a key"},
        UnreadableCase{"yaml_quote_not_closed", ".md", FileType::kMdYaml,
                       "---\ntitle: \"Old\nauthor: me\n---\n",
                       "line 2: quote not closed"},
        UnreadableCase{"yaml_indented_first_line", ".md", FileType::kMdYaml,
                       "---\n  title: Old\n---\n",
                       "line 2: indented line without a key"},
        UnreadableCase{"yaml_tab_indentation", ".md", FileType::kMdYaml,
                       "---\ntags:\n\t- a\n---\n",
                       "line 3: tab in indentation"},
        UnreadableCase{"org_drawer_not_closed", ".org", FileType::kOrg,
                       ":PROPERTIES:\n:ID: x\n#+title: Old\n\nBody\n",
                       "line 1: property drawer not closed"}),
    [](const auto& info) { return info.param.name; });

// A value emptied above lines that would read as its items is written so
// that they stay out of it.
TEST(EmptiedValueTest, KeepsTheLinesBelowOutOfTheValue) {
  // Only the tags are asked for, so the title line has to come through unchanged.
  auto got = EditBlock("---\ntags: [a]\ntitle: t\n---\n", FileType::kMdYaml,
                       FrontMatter{"t", {}, "", ""}, kBlockTags, kNow);
  // The outer check says the edit was not refused, the inner one that there is new text to
  // compare.
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ(**got, "---\ntags: \ntitle: t\n---\n");
}

// What an edit writes can always be read again: a value with bytes that
// are not UTF-8 that would open a quote or a list is written quoted.
TEST(EmptiedValueTest, WrittenValuesNeverMakeTheBlockUnreadable) {
  // The first literal is split because a \x escape takes every hex digit that follows: "\x86an"
  // would read the a as part of the number.
  for (std::string title : {"[\x86"
                            "an",
                            "\"\xff", "{\xfe",
                            "'\x80"
                            "x"}) {
    SCOPED_TRACE(title);
    auto got = EditBlock("---\ntitle: Old\n---\n", FileType::kMdYaml,
                         FrontMatter{title, {}, "", ""}, kBlockTitle, kNow);
    ASSERT_TRUE(got.has_value() && got->has_value());
    // The text just written goes back through the reader, and the title must return byte for byte,
    // invalid bytes included.
    auto read = UnmarshalBlock(**got, ".md");
    EXPECT_TRUE(read->unreadable.empty()) << read->unreadable << **got;
    EXPECT_EQ(read->fm.title, title);
    // The block now states this title already, so the second edit must succeed with an empty inner
    // value, meaning no change.
    auto again = EditBlock(**got, FileType::kMdYaml,
                           FrontMatter{title, {}, "", ""}, kBlockTitle, kNow);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->has_value());
  }
}

}  // namespace
}  // namespace tavelo::note
