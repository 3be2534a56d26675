// Splitting search texts into words, sort words, and identifiers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands.h"
#include "app/search.h"

namespace tavelo::app {
namespace {

using Words = std::vector<std::string>;

TEST(ParseArgs, Table) {
  struct Case {
    std::string in;
    Words want;
  };
  const Case cases[] = {
      {"", {}},
      {"   \t\n ", {}},
      {"a b", {"a", "b"}},
      {"  a \t\n\n b  ", {"a", "b"}},
      // Quotes group and vanish; an unclosed quote runs to the end.
      {R"("two words" x)", {"two words", "x"}},
      {R"(ti"tle wi"th)", {"title with"}},
      {R"("open to the end)", {"open to the end"}},
      {R"("")", {}},
      // Escapes only inside quotes, only before a quote or a backslash.
      {R"("say \"hi\"")", {R"(say "hi")"}},
      {R"("a\\b")", {R"(a\b)"}},
      {R"("a\nb")", {R"(a\nb)"}},
      {R"(a\"b)", {R"(a\b)"}},  // outside quotes: the quote still flips
      {R"(\\x)", {R"(\\x)"}},
      // An escaped quote does not end the quoted stretch.
      {R"("x \" y" z)", {R"(x " y)", "z"}},
      // Only blank, tab and newline separate; a carriage return stays in
      // the word until the final trim, which may leave an empty word.
      {"a\rb", {"a\rb"}},
      {"a \r b", {"a", "", "b"}},
      {"\xc2\xa0x\xc2\xa0", {"x"}},  // no-break spaces trimmed at the end
      {"\"  padded  \"", {"padded"}},
      // An invalid byte reads as U+FFFD.
      {"a\xff", {"a\xef\xbf\xbd"}},
      {"tag:x sort:title,desc", {"tag:x", "sort:title,desc"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseArgs(c.in), c.want) << "input: " << c.in;
  }
}

TEST(ParseSearch, SortWordsAndFilterTerms) {
  constexpr auto kAsc = note::SortOrder::kAsc;
  constexpr auto kDesc = note::SortOrder::kDesc;
  constexpr auto kId = note::SortKey::kId;
  constexpr auto kTitle = note::SortKey::kTitle;
  struct Case {
    std::string in;
    std::string query;
    note::SortKey key;
    note::SortOrder order;
    std::string error;  // the refusal, when not empty
  };
  const Case cases[] = {
      {"", "", kId, kDesc, ""},
      {"sort:title", "", kTitle, kAsc, ""},
      {"sort:title,desc", "", kTitle, kDesc, ""},
      {"sort:title,asc sort:id,desc", "", kId, kDesc, ""},
      {"sort:date,desc", "", kId, kDesc, ""},
      {"sort:date", "", kId, kAsc, ""},
      {"sort:title sort:date,desc", "", kId, kDesc, ""},
      // Unknown keys and orders are refused, not ignored.
      {"sort:title,sideways", "", kId, kAsc, "unknown sort order \"sideways\""},
      {"sort:id,bogus", "", kId, kAsc, "unknown sort order \"bogus\""},
      {"sort:nonsense", "", kId, kAsc, "unknown sort key \"nonsense\""},
      {"sort:", "", kId, kAsc, "unknown sort key \"\""},
      {"sort:title,", "", kId, kAsc, "unknown sort order \"\""},
      // Parts after the second are ignored.
      {"sort:date,asc,extra", "", kId, kAsc, ""},
      {"sort:title,desc,x,y", "", kTitle, kDesc, ""},
      {"sort:title,bogus,asc", "", kId, kAsc, "unknown sort order \"bogus\""},
      // Case matters in sort words.
      {"sort:Title,ASC", "", kId, kAsc, "unknown sort key \"Title\""},
      {"Sort:title", "Sort:title", kId, kDesc, ""},
      // Other words are filter terms, joined by single blanks; a quoted
      // word with blanks stays one term, its value quoted again.
      {"  tag:a   sort:title  title:b ", "tag:a title:b", kTitle, kAsc, ""},
      {R"("title:two words")", R"(title:"two words")", kId, kDesc, ""},
      {R"(text:"two words" x)", R"(text:"two words" x)", kId, kDesc, ""},
      {R"(!text:"a b")", R"(!text:"a b")", kId, kDesc, ""},
      {R"("a b")", R"("a b")", kId, kDesc, ""},
      {R"(text:"open)", "", kId, kDesc, R"(unbalanced quote in "text:\"open")"},
      {R"("title:\"two words\"")", R"(title:"two words")", kId, kDesc, ""},
      {"a \r b", "a  b", kId, kDesc, ""},
      {"\r x", " x", kId, kDesc, ""},
  };
  for (const Case& c : cases) {
    Result<SearchRequest> got = ParseSearch(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value()) << "input: " << c.in;
      EXPECT_EQ(got.error().message(), c.error) << "input: " << c.in;
      continue;
    }
    ASSERT_TRUE(got.has_value())
        << "input: " << c.in << ": " << got.error().message();
    EXPECT_EQ(got->filter_query, c.query) << "input: " << c.in;
    EXPECT_EQ(got->sort_by, c.key) << "input: " << c.in;
    EXPECT_EQ(got->order, c.order) << "input: " << c.in;
  }
}

// Swept and chorded arguments of an execute.
TEST(SplitCommand, SweptAndChorded) {
  struct Case {
    std::string text, chorded, name, arg;
  };
  const Case cases[] = {
      {"Look", "", "Look", ""},
      {"Look acme", "", "Look", "acme"},
      {"Look  tag:a  sort:title \n", "", "Look", "tag:a  sort:title"},
      {"Look", "tag:a", "Look", "tag:a"},
      {"Look tag:a", "sort:title", "Look", "tag:a sort:title"},
      {"New 'Title' tags", "", "New", "'Title' tags"},
      {"\tRemove 20240101T120000", "", "Remove", "20240101T120000"},
      {"Links", " 20240101T120000 ", "Links", "20240101T120000"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    Command got = SplitCommand(c.text, c.chorded);
    EXPECT_EQ(got.name, c.name) << c.text;
    EXPECT_EQ(got.arg, c.arg) << c.text;
  }
}

TEST(IsIdentifier, WholeTextOnly) {
  EXPECT_TRUE(note::IsIdentifier("20240315T093000"));
  for (const char* s :
       {"", "20240315T09300", "20240315T0930000", "20240315t093000",
        "x20240315T093000", "20240315T093000 ", "20240315T093000\n",
        "2024031 T093000", "20240315-093000", "２0240315T093000"}) {
    EXPECT_FALSE(note::IsIdentifier(s)) << s;
  }
}

}  // namespace
}  // namespace tavelo::app
