#include "note/filter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavelo::note {
namespace {

Metadata note(std::string id, std::string title,
              std::vector<std::string> tags) {
  Metadata m;
  m.identifier = std::move(id);
  m.title = std::move(title);
  m.tags = std::move(tags);
  return m;
}

const Metadata kWork =
    note("20240315T093000", "Work Plan 1.5", {"work", "Projects"});
const Metadata kHome = note("20231224T202400", "Home (two words)", {"home"});
const Metadata kBare = note("20220101T000000", "title: x Title:x", {});

TEST(FilterTest, Matching) {
  struct Case {
    std::string term;
    bool work, home, bare;
  } cases[] = {
      {"work", true, false, false},
      {"WORK", true, false, false},
      {"2023", false, true, false},
      {"date:2024", true, true, false},  // 2024 in 2024 and at 20:24
      {"date:/^2024/", true, false, false},
      {"title:plan", true, false, false},
      {"title:work", true, false, false},
      {"tag:work", true, false, false},
      {"tag:plan", false, false, false},
      {"!tag:work", false, true, true},  // notes without tags included
      {"!work", false, true, true},
      {"tag:/^pro/", true, false, false},
      {"tag:/^ject/", false, false, false},
      {"title:'two words'", false, true, false},
      {"title:\"two words'", false, true, false},
      {"1.5", true, false, false},
      {"1x5", false, false, false},
      {"/1.5/", true, false, false},
      {"(two", false, true, false},
      {"title:/", true, true, true},
      {"title:''", true, true, true},
      {"!title:''", false, false, false},
      {"Title:x", false, false, true},
      {"title:", false, false, true},
      {"/^2022|^2023/", false, true, true},
      {"/plan$/", false, false, false},
      {"\"home\"", false, true, false},
  };
  for (const auto& c : cases) {
    auto f = NewFilter(c.term);
    ASSERT_TRUE(f.has_value()) << c.term << ": " << f.error().message();
    EXPECT_EQ(IsMatch(*f, kWork), c.work) << c.term;
    EXPECT_EQ(IsMatch(*f, kHome), c.home) << c.term;
    EXPECT_EQ(IsMatch(*f, kBare), c.bare) << c.term;
  }
}

TEST(FilterTest, Parts) {
  struct Case {
    std::string term;
    std::string field;
    bool negate;
  } cases[] = {
      {"x", "", false},          {"!tag:work", "tag", true},
      {"date:1", "date", false}, {"Title:x", "", false},
      {"title:", "", false},     {"tag::", "tag", false},
  };
  for (const auto& c : cases) {
    auto f = NewFilter(c.term);
    ASSERT_TRUE(f.has_value()) << c.term;
    EXPECT_EQ(f->field(), c.field) << c.term;
    EXPECT_EQ(f->negate(), c.negate) << c.term;
  }

  // A second "!" is part of the value.
  auto f = NewFilter("!!x");
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->negate());
  EXPECT_FALSE(IsMatch(*f, note("1", "a !x b", {})));
  EXPECT_TRUE(IsMatch(*f, note("1", "a x b", {})));
}

TEST(FilterTest, Errors) {
  struct Case {
    std::string term, want;
  } cases[] = {
      {"!", "invalid filter syntax: "},
      {"", "invalid filter syntax: "},
      {"!a\n", "invalid filter syntax: a\n"},
      {"a\nb", "invalid filter syntax: a\nb"},
      {"title:two words", "title with spaces must be quoted: title:two words"},
      {"!title:a b'", "title with spaces must be quoted: title:a b'"},
      {"tag:/[/", "invalid regex: missing ]: ["},
      {"/a)(b/", "invalid regex: unexpected ): (?i)a)(b"},
  };
  for (const auto& c : cases) {
    auto f = NewFilter(c.term);
    ASSERT_FALSE(f.has_value()) << c.term;
    EXPECT_EQ(f.error().message(), c.want) << c.term;
  }
  // Spaces outside a title term need no quotes.
  EXPECT_TRUE(NewFilter("tag:two words").has_value());
  EXPECT_TRUE(NewFilter("two words").has_value());
}

TEST(FilterTest, UnmadeFilterAcceptsNothing) {
  Filter f;
  EXPECT_FALSE(IsMatch(f, kWork));
  EXPECT_FALSE(IsMatch(f, Metadata{}));
}

TEST(FilterTest, SharedAcrossCopies) {
  auto f = NewFilter("tag:home");
  ASSERT_TRUE(f.has_value());
  Filter copy = *f;
  f = NewFilter("tag:work");
  EXPECT_TRUE(IsMatch(copy, kHome));
  EXPECT_FALSE(IsMatch(copy, kWork));
}

}  // namespace
}  // namespace tavelo::note
