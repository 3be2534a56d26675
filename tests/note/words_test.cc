#include "note/words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavelo::note {
namespace {

using Words = std::vector<std::string>;

TEST(WordReaderTest, FoldsAndSplits) {
  struct Case {
    std::string text;
    Words words;
  } cases[] = {
      {"", {}},
      {"Hello, World!", {"hello", "world"}},
      {"plan9 and Plan 9", {"plan9", "and", "plan", "9"}},
      // Case folding and accents, in several scripts.
      {"Café CAFÉ cafe", {"cafe", "cafe", "cafe"}},
      {"Straße STRASSE", {"strasse", "strasse"}},
      {"Ærøskøbing", {"aeroskobing"}},
      {"Москва МОСКВА", {"moskva", "moskva"}},
      {"Αθήνα", {"athena"}},
      // Combining marks stay in their word: "e" + U+0301.
      {"cafe\xcc\x81 ok", {"cafe", "ok"}},
      // Apostrophes, dashes, underscores and line breaks separate words.
      {"don't re-read snake_case\nnext",
       {"don", "t", "re", "read", "snake", "case", "next"}},
      // Text without spaces: pairs of characters, one character alone.
      {"東京都", {"東京", "京都"}},
      {"我 東京", {"我", "東京"}},
      {"カタカナ", {"カタ", "タカ", "カナ"}},
      {"東京tokyo駅", {"東京", "tokyo", "駅"}},
      // Bytes that are not UTF-8 separate words.
      {"ab\xff"
       "cd",
       {"ab", "cd"}},
      // Links and code are text like any other.
      {"[[Other Note|see]] `grep -rl`", {"other", "note", "see", "grep", "rl"}},
  };
  WordReader reader;
  for (const Case& c : cases) {
    EXPECT_EQ(reader.Words(c.text), c.words) << c.text;
  }
  // The cache of folded forms gives the same words the second time.
  EXPECT_EQ(reader.Words("Café Москва"), (Words{"cafe", "moskva"}));
}

TEST(WordReaderTest, TellsCjkWords) {
  EXPECT_TRUE(IsCjkWord("東京"));
  EXPECT_TRUE(IsCjkWord("駅"));
  EXPECT_TRUE(IsCjkWord("한국"));
  EXPECT_FALSE(IsCjkWord("tokyo"));
  EXPECT_FALSE(IsCjkWord("moskva"));
  EXPECT_FALSE(IsCjkWord(""));
}

}  // namespace
}  // namespace tavelo::note
