/*
 * Checks how NewFilter turns a search term into a Filter and how IsMatch applies it to a note's
 * Metadata. The tests are mostly tables: a row's term goes through NewFilter, which gives back
 * either a filter or an error with a message, and the outcome is compared with the row. The
 * matching tests share three constant notes. Terms on text, links or the is: field are parsed here
 * too, but they need an index and match nothing through IsMatch.
 */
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

// "Plan" is in the title but in no tag, so title:plan matches and tag:plan does not. The capitals
// in "Projects" and "Plan" make the lower-case terms depend on matching that ignores case.
const Metadata kWork =
    note("20240315T093000", "Work Plan 1.5", {"work", "Projects"});
const Metadata kHome = note("20231224T202400", "Home (two words)", {"home"});
// This title holds text shaped like terms, so "title:" and "Title:x" can be found in it literally
// when they are not taken as field searches.
const Metadata kBare = note("20220101T000000", "title: x Title:x", {});

// A plain value is matched literally, so "(two" needs no closing bracket, while a value between
// slashes is a regex. A lone slash after title: acts like an empty value: no title here holds a
// slash, yet all three match. An anchor in a tag regex works on a single tag, so /^pro/ finds the
// second tag "Projects".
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
    // The message is streamed only when the assertion fails, so error() is not called on a result
    // that holds a filter.
    ASSERT_TRUE(f.has_value()) << c.term << ": " << f.error().message();
    EXPECT_EQ(IsMatch(*f, kWork), c.work) << c.term;
    EXPECT_EQ(IsMatch(*f, kHome), c.home) << c.term;
    EXPECT_EQ(IsMatch(*f, kBare), c.bare) << c.term;
  }
}

// Field names are case-sensitive and need a value after the colon. "Title:x" and "title:"
// therefore have no field, while "tag::" is a tag search.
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
  // The first "!" negates and leaves "!x" as the value. The title "a !x b" contains it and is
  // refused; "a x b" does not and is accepted.
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->negate());
  EXPECT_FALSE(IsMatch(*f, note("1", "a !x b", {})));
  EXPECT_TRUE(IsMatch(*f, note("1", "a x b", {})));
}

// Messages quote the term after its leading "!" is removed, so "!a\n" is reported as "a\n". The
// (?i) in the last row shows that patterns are compiled to ignore case.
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
  // A default-constructed filter must not act like an empty value, which matches every title in
  // the Matching test.
  Filter f;
  EXPECT_FALSE(IsMatch(f, kWork));
  EXPECT_FALSE(IsMatch(f, Metadata{}));
}

TEST(FilterTest, SharedAcrossCopies) {
  auto f = NewFilter("tag:home");
  ASSERT_TRUE(f.has_value());
  Filter copy = *f;
  // Assigning a new filter to f must leave the earlier copy searching for "home".
  f = NewFilter("tag:work");
  EXPECT_TRUE(IsMatch(copy, kHome));
  EXPECT_FALSE(IsMatch(copy, kWork));
}

}  // namespace
}  // namespace tavelo::note

namespace tavelo::note {
namespace {

// Words are folded to lower case without accents, and "東京都" becomes the overlapping pairs "東京" and
// "京都", searched as a phrase. For rows outside text:, mode and words are fillers that the loop
// does not compare.
TEST(FilterTest, TextAndLinkTerms) {
  using W = std::vector<std::string>;
  struct Case {
    std::string term;
    std::string field;
    TextMode mode;
    W words;
    std::string value;
  } cases[] = {
      {"text:Plan", "text", TextMode::kWord, {"plan"}, ""},
      {"text:CAFÉ", "text", TextMode::kWord, {"cafe"}, ""},
      {"text:plan*", "text", TextMode::kPrefix, {"plan"}, ""},
      {"text:\"Two  words\"", "text", TextMode::kPhrase, {"two", "words"}, ""},
      {"text:'a b'", "text", TextMode::kPhrase, {"a", "b"}, ""},
      // A quoted star is a word's end, not a prefix.
      {"text:\"plan*\"", "text", TextMode::kWord, {"plan"}, ""},
      {"text:東京都", "text", TextMode::kPhrase, {"東京", "京都"}, ""},
      {"text:/pl[a]n/", "text", TextMode::kRegex, {}, ""},
      {"!text:x", "text", TextMode::kWord, {"x"}, ""},
      {"links:20240101T120000",
       "links",
       TextMode::kWord,
       {},
       "20240101T120000"},
      {"linkedby:20240101T120000",
       "linkedby",
       TextMode::kWord,
       {},
       "20240101T120000"},
      {"is:orphan", "is", TextMode::kWord, {}, "orphan"},
      {"is:broken", "is", TextMode::kWord, {}, "broken"},
  };
  for (const Case& c : cases) {
    auto f = NewFilter(c.term);
    ASSERT_TRUE(f) << c.term << ": " << f.error().message();
    EXPECT_EQ(f->field(), c.field) << c.term;
    EXPECT_TRUE(NeedsIndex(*f)) << c.term;
    // This holds for "!text:x" as well: a negated term that needs the index must not turn into a
    // match when only metadata is at hand.
    EXPECT_FALSE(IsMatch(*f, kWork)) << c.term;
    EXPECT_EQ(f->value(), c.value) << c.term;
    if (c.field == "text") {
      EXPECT_EQ(f->text_mode(), c.mode) << c.term;
      EXPECT_EQ(f->words(), c.words) << c.term;
    }
  }
  auto re = NewFilter("text:/pl[a]n/");
  ASSERT_TRUE(re);
  // pattern() gives the text between the slashes, without the (?i) that shows up in regex errors.
  EXPECT_EQ(re->pattern(), "pl[a]n");
  ASSERT_NE(re->regex(), nullptr);
  EXPECT_FALSE(NeedsIndex(*NewFilter("title:x")));
}

// An unknown lower-case name before a colon is an error, unlike "Title:x", which the Parts test
// accepts as a plain value. Links terms need a full identifier, so "2024" is refused although
// date:2024 is a valid term.
TEST(FilterTest, RefusedTextAndLinkTerms) {
  struct Case {
    std::string term;
    std::string error;
  } cases[] = {
      {"text:/a(/", "invalid regex: missing ): (?i)a("},
      {"text:!!", "no word in text:!!"},
      {"text:two wo*", "prefix must be one word: text:two wo*"},
      {"links:plan", "not a note identifier: plan"},
      {"linkedby:2024", "not a note identifier: 2024"},
      {"is:lonely", "unknown is: value \"lonely\""},
      {"txt:plan", "unknown term \"txt:\""},
      {"!body:x", "unknown term \"body:\""},
  };
  for (const Case& c : cases) {
    auto f = NewFilter(c.term);
    ASSERT_FALSE(f) << c.term;
    EXPECT_EQ(f.error().message(), c.error) << c.term;
  }
  // A quoted value is never a field.
  EXPECT_TRUE(NewFilter("\"txt:plan\""));
}

}  // namespace
}  // namespace tavelo::note
