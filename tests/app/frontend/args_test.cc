// Splitting search texts into words, sort words, and identifiers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands.h"
#include "app/search.h"

namespace tavelo {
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
    EXPECT_EQ(parseArgs(c.in), c.want) << "input: " << c.in;
  }
}

TEST(ParseSearch, SortWordsAndFilterTerms) {
  using metadata::SortOrderAsc;
  using metadata::SortOrderDesc;
  struct Case {
    std::string in;
    std::string query;
    std::string key;
    metadata::SortOrder order;
  };
  const Case cases[] = {
      {"", "", "id", SortOrderDesc},
      {"sort:title", "", "title", SortOrderAsc},
      {"sort:title,desc", "", "title", SortOrderDesc},
      {"sort:title,sideways", "", "title", SortOrderDesc},
      {"sort:title,asc sort:id,bogus", "", "id", SortOrderAsc},
      {"sort:nonsense", "", "id", SortOrderAsc},
      {"sort:", "", "id", SortOrderAsc},
      {"sort:date,desc", "", "id", SortOrderDesc},
      {"sort:date,asc,extra,parts", "", "id", SortOrderAsc},
      {"sort:title sort:date,desc", "", "id", SortOrderDesc},
      {"sort:title,", "", "title", SortOrderDesc},
      // Case matters in sort words.
      {"sort:Title,ASC", "", "id", SortOrderDesc},
      {"Sort:title", "Sort:title", "id", SortOrderDesc},
      // Other words go to the service, joined by single blanks; the pieces
      // of a quoted word arrive as separate terms.
      {"  tag:a   sort:title  title:b ", "tag:a title:b", "title",
       SortOrderAsc},
      {R"("title:two words")", "title:two words", "id", SortOrderDesc},
      {R"("title:\"two words\"")", R"(title:"two words")", "id",
       SortOrderDesc},
      {"a \r b", "a  b", "id", SortOrderDesc},
      {"\r x", " x", "id", SortOrderDesc},
  };
  for (const Case& c : cases) {
    searchRequest got = parseSearch(c.in);
    EXPECT_EQ(got.filterQuery, c.query) << "input: " << c.in;
    EXPECT_EQ(got.sortBy, c.key) << "input: " << c.in;
    EXPECT_EQ(got.order, c.order) << "input: " << c.in;
  }
}

TEST(IsIdentifier, WholeTextOnly) {
  EXPECT_TRUE(metadata::IsIdentifier("20240315T093000"));
  for (const char* s :
       {"", "20240315T09300", "20240315T0930000", "20240315t093000",
        "x20240315T093000", "20240315T093000 ", "20240315T093000\n",
        "2024031 T093000", "20240315-093000", "２0240315T093000"}) {
    EXPECT_FALSE(metadata::IsIdentifier(s)) << s;
  }
}

}  // namespace
}  // namespace tavelo
