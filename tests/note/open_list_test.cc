// Markdown blocks whose tags list is left open, or whose lines below the
// tags could be read as items: the reader takes no key line, table header
// or fence for a list item, and an edit writes no value that takes in the
// lines below, so an edit sees the lines it wrote, settles after one round
// and drops none of the note's lines.

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "note/edit.h"
#include "note/frontmatter.h"

namespace tavelo::note {
namespace {

using note::FileType;
using note::FrontMatter;

constexpr std::time_t kNow = 1710495000;

// A bracket in a value is what closed an open list before.
FrontMatter values() {
  return FrontMatter{.title = "New ] title",
                     .tags = {"x", "y"},
                     .identifier = "20240315T093000",
                     .signature = "s]g"};
}

std::vector<std::string_view> LinesOf(std::string_view s) {
  std::vector<std::string_view> lines;
  while (!s.empty()) {
    const size_t nl = s.find('\n');
    lines.push_back(s.substr(0, nl));
    if (nl == std::string_view::npos) break;
    s.remove_prefix(nl + 1);
  }
  return lines;
}

// Whether line states one of the keys an edit of `keys` rewrites.
bool IsEditedKeyLine(std::string_view line, unsigned keys) {
  return ((keys & kBlockTitle) && line.starts_with("title")) ||
         ((keys & kBlockTags) && line.starts_with("tags")) ||
         ((keys & kBlockIdentifier) && line.starts_with("identifier")) ||
         ((keys & kBlockSignature) && line.starts_with("signature"));
}

struct OpenListCase {
  std::string name;
  FileType type;
  std::string content;
  unsigned keys;
  std::vector<std::string> tags;  // as read before the edit
  std::string want;               // the content after one edit
  bool no_tags = false;           // the edit sets no tags
};

void PrintTo(const OpenListCase& c, std::ostream* os) { *os << c.name; }

class OpenListTest : public ::testing::TestWithParam<OpenListCase> {};

TEST_P(OpenListTest, EditSettlesAndKeepsEveryLine) {
  const OpenListCase& c = GetParam();
  FrontMatter v = values();
  if (c.no_tags) v.tags.clear();
  auto before = note::UnmarshalBlock(c.content, ".md");
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->file_type, c.type);
  EXPECT_EQ(before->fm.tags, c.tags);

  auto once = EditBlock(c.content, c.type, v, c.keys, kNow);
  ASSERT_TRUE(once.has_value()) << once.error().message();
  ASSERT_TRUE(once->has_value());
  const std::string& out = **once;
  EXPECT_EQ(out, c.want);

  auto twice = EditBlock(out, c.type, v, c.keys, kNow);
  ASSERT_TRUE(twice.has_value());
  EXPECT_FALSE(twice->has_value()) << "second edit gave:\n" << **twice;

  // Every line but those of the keys rewritten is still there, in order.
  const std::vector<std::string_view> got = LinesOf(out);
  size_t at = 0;
  for (std::string_view line : LinesOf(c.content)) {
    if (IsEditedKeyLine(line, c.keys)) continue;
    while (at < got.size() && got[at] != line) ++at;
    ASSERT_LT(at, got.size()) << "line dropped: " << line;
    ++at;
  }

  auto after = note::UnmarshalBlock(out, ".md");
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->file_type, c.type);
  const FrontMatter& old = before->fm;
  EXPECT_EQ(after->fm.title, (c.keys & kBlockTitle) ? v.title : old.title);
  EXPECT_EQ(after->fm.tags, (c.keys & kBlockTags) ? v.tags : old.tags);
  EXPECT_EQ(after->fm.identifier,
            (c.keys & kBlockIdentifier) ? v.identifier : old.identifier);
  EXPECT_EQ(after->fm.signature,
            (c.keys & kBlockSignature) ? v.signature : old.signature);
}

constexpr unsigned kScalars = kBlockTitle | kBlockIdentifier | kBlockSignature;

INSTANTIATE_TEST_SUITE_P(
    Toml, OpenListTest,
    ::testing::Values(
        OpenListCase{"open_to_the_fence",
                     FileType::kMdToml,
                     "+++\ntags = [\n+++\n",
                     kScalars,
                     {},
                     "+++\ntags = [\ntitle      = \"New ] title\"\n"
                     "identifier = \"20240315T093000\"\n"
                     "signature  = \"s]g\"\n+++\n"},
        OpenListCase{"items_then_the_fence",
                     FileType::kMdToml,
                     "+++\ntags = [\n  \"a\",\n  \"b\",\n+++\nBody\n",
                     kScalars,
                     {},
                     "+++\ntags = [\n  \"a\",\n  \"b\",\n"
                     "title      = \"New ] title\"\n"
                     "identifier = \"20240315T093000\"\n"
                     "signature  = \"s]g\"\n+++\nBody\n"},
        // The comment hides the quote and bracket after it; a bracket in
        // the identifier below closed the list.
        OpenListCase{"comment_then_key_line_with_bracket",
                     FileType::kMdToml,
                     "+++\ntitle = \"Old\"\ntags = [\"a\", #b\"]\n"
                     "identifier = \"1]\"\n+++\n",
                     kScalars,
                     {"a"},
                     "+++\ntitle = \"New ] title\"\ntags = [\"a\", #b\"]\n"
                     "identifier = \"20240315T093000\"\n"
                     "signature  = \"s]g\"\n+++\n"},
        OpenListCase{"key_lines_then_a_bracket",
                     FileType::kMdToml,
                     "+++\ntags = [\n  \"a\",\ntitle = \"Old\"\n"
                     "signature = \"s\"\n]\n+++\n",
                     kScalars,
                     {},
                     "+++\ntags = [\n  \"a\",\ntitle = \"New ] title\"\n"
                     "signature = \"s]g\"\n]\n"
                     "identifier = \"20240315T093000\"\n+++\n"},
        OpenListCase{"table_header_below",
                     FileType::kMdToml,
                     "+++\ntags = [\n  \"a\",\n[params]\nx = [1]\n]\n+++\n",
                     kScalars,
                     {},
                     "+++\ntags = [\n  \"a\",\ntitle      = \"New ] title\"\n"
                     "identifier = \"20240315T093000\"\n"
                     "signature  = \"s]g\"\n[params]\nx = [1]\n]\n+++\n"},
        OpenListCase{"tags_rewritten_items_kept",
                     FileType::kMdToml,
                     "+++\ntags = [\n  \"a\",\ntitle = \"Old\"\n+++\n",
                     kBlockAll,
                     {},
                     "+++\ntags = [\"x\", \"y\"]\n  \"a\",\n"
                     "title = \"New ] title\"\n"
                     "identifier = \"20240315T093000\"\n"
                     "signature  = \"s]g\"\n+++\n"},
        OpenListCase{"crlf",
                     FileType::kMdToml,
                     "+++\r\ntags = [\r\n  \"a\",\r\n+++\r\n",
                     kBlockTitle,
                     {},
                     "+++\r\ntags = [\r\n  \"a\",\r\n"
                     "title      = \"New ] title\"\r\n+++\r\n"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    Yaml, OpenListTest,
    ::testing::Values(
        OpenListCase{"open_to_the_fence",
                     FileType::kMdYaml,
                     "---\ntags: [\n---\n",
                     kScalars,
                     {},
                     "---\ntags: [\ntitle:      New ] title\n"
                     "identifier: 20240315T093000\nsignature:  s]g\n---\n"},
        OpenListCase{"items_then_the_fence",
                     FileType::kMdYaml,
                     "---\ntags: [a,\n  b\n---\n",
                     kScalars,
                     {"a"},
                     "---\ntags: [a,\n  b\ntitle:      New ] title\n"
                     "identifier: 20240315T093000\nsignature:  s]g\n---\n"},
        // An inner bracket keeps the list open past its own line.
        OpenListCase{"inner_bracket",
                     FileType::kMdYaml,
                     "---\ntags: [ga[mma, delta]\nidentifier: 1\n---\n",
                     kScalars,
                     {"ga[mma", "delta]"},
                     "---\ntags: [ga[mma, delta]\nidentifier: 20240315T093000\n"
                     "title:      New ] title\nsignature:  s]g\n---\n"},
        OpenListCase{"key_lines_then_a_bracket",
                     FileType::kMdYaml,
                     "---\ntags: [\n  a,\ntitle: Old\nauthor: me\n]\n---\n",
                     kScalars,
                     {},
                     "---\ntags: [\n  a,\ntitle: New ] title\nauthor: me\n]\n"
                     "identifier: 20240315T093000\nsignature:  s]g\n---\n"},
        // A key with no blank after its colon is still a key line.
        OpenListCase{"tight_key_line",
                     FileType::kMdYaml,
                     "---\ntags: [\n  a,\ntitle:Old\n]\n---\n",
                     kBlockTitle,
                     {},
                     "---\ntags: [\n  a,\ntitle: New ] title\n]\n---\n"},
        OpenListCase{"tags_rewritten_items_kept",
                     FileType::kMdYaml,
                     "---\ntags: [\n  a,\n---\n",
                     kBlockAll,
                     {},
                     "---\ntags: [x, y]\n  a,\ntitle:      New ] title\n"
                     "identifier: 20240315T093000\nsignature:  s]g\n---\n"},
        // No tags over "- item" lines: written so that the lines stay out.
        OpenListCase{"emptied_above_item_lines",
                     FileType::kMdYaml,
                     "---\ntags: a, b\n- c\n  - d\ntitle: t\n---\n",
                     kBlockTags,
                     {"a", "b"},
                     "---\ntags: []\n- c\n  - d\ntitle: t\n---\n",
                     true},
        OpenListCase{"emptied_flow_list_above_item_line",
                     FileType::kMdYaml,
                     "---\ntags:[a]\n-\n---\n",
                     kBlockTags,
                     {"a"},
                     "---\ntags: []\n-\n---\n",
                     true},
        OpenListCase{"emptied_above_other_lines",
                     FileType::kMdYaml,
                     "---\ntags: [a]\ntitle: t\n---\n",
                     kBlockTags,
                     {"a"},
                     "---\ntags: \ntitle: t\n---\n",
                     true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tavelo::note
