/*
 * Checks the base helpers with fixed inputs and exact results: error wrapping, quoting, splitting,
 * Unicode text and path handling. The tests share no state, so they can run in whatever order.
 * Most are tables whose rows print their input on failure, and a bad row does not stop the rows
 * after it.
 */
#include <gtest/gtest.h>

#include "base/error.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace tavelo {
namespace {

TEST(ErrorTest, WrapKeepsCauseReachable) {
  Error sys = Error::Sys(EADDRINUSE, "listen unix /tmp/x");
  // Prefixes stack with the newest in front and the system's text stays last. Is must still find
  // the errno through both layers.
  Error wrapped = Error::Wrap(Error::Wrap(sys, "inner"), "outer");
  EXPECT_EQ(wrapped.message(),
            "outer: inner: listen unix /tmp/x: address already in use");
  EXPECT_TRUE(wrapped.Is(EADDRINUSE));
  EXPECT_FALSE(wrapped.Is(ENOENT));
  EXPECT_FALSE(wrapped.IsEOF());
  EXPECT_TRUE(Error::Wrap(Error::EndOfFile(), "read").IsEOF());
  EXPECT_EQ(Error::EndOfFile().message(), "EOF");
}

// Valid UTF-8 such as é passes unchanged, while 0xff, which can begin no sequence, is written as
// the four characters \xff.
TEST(QuoteTest, EscapesLikeGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("\x01", 1), "\"\\x01\""},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},
      {"bad\xff", "\"bad\\xff\""},
      // Overlong forms and surrogates are bytes; a U+FFFD in the text stays.
      {"\xc0\xaf", "\"\\xc0\\xaf\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// The pieces number one more than the separators: "" gives one empty piece, "," two and "a,,b"
// three.
TEST(StringsTest, SplitKeepsEmptyPieces) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string_view in;
    V want;
  } cases[] = {
      {"", {""}},          {"a", {"a"}},
      {"a,b", {"a", "b"}}, {"a,,b", {"a", "", "b"}},
      {",", {"", ""}},     {"a,", {"a", ""}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(strings::Split(c.in, ','), c.want) << c.in;
}

TEST(UnicodeTest, LowerTrimFields) {
  EXPECT_EQ(unicode::ToLower("ABC ÀÉ"), "abc àé");
  // The stray byte 0xff is kept, and the letter after it is still lowered.
  EXPECT_EQ(unicode::ToLower("x\xffY"), "x\xffy");
  EXPECT_EQ(unicode::TrimSpace("\u00a0 \t x y \r\n\u3000"), "x y");
  EXPECT_EQ(unicode::TrimSpace(" \n "), "");
  EXPECT_EQ(unicode::Fields(" a\tb  c\n"),
            (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_TRUE(unicode::IsLl(U'é'));
  EXPECT_TRUE(unicode::IsLo(U'日'));
  EXPECT_TRUE(unicode::IsNd(U'٣'));
  EXPECT_FALSE(unicode::IsLl(U'A'));
}

TEST(PathTest, CleanJoinDirBaseRel) {
  struct Case {
    std::string in, want;
  } clean[] = {{"", "."},       {"a//b/./c/..", "a/b"},
               {"/../x", "/x"}, {"../../a", "../../a"},
               {"/", "/"},      {"a/", "a"}};
  for (const auto& c : clean) EXPECT_EQ(path::Clean(c.in), c.want) << c.in;
  EXPECT_EQ(path::Join("/d", "sub/x.md"), "/d/sub/x.md");
  EXPECT_EQ(path::Dir("x.md"), ".");
  EXPECT_EQ(path::Dir("/d/sub/x.md"), "/d/sub");
  EXPECT_EQ(path::Base("/d/sub/"), "sub");
  EXPECT_EQ(*path::Rel("/d", "/d/a/b"), "a/b");
  // The shared part is nothing but the root, so the result climbs out of d first.
  EXPECT_EQ(*path::Rel("/d", "/e"), "../e");
  EXPECT_EQ(*path::Rel("/d", "/d"), ".");
  EXPECT_TRUE(path::IsWithin("/d", "/d/x"));
  // "/d2/x" starts with the characters "/d", so a plain prefix comparison would accept it. The
  // match has to end at a whole path component.
  EXPECT_FALSE(path::IsWithin("/d", "/d2/x"));
}

}  // namespace
}  // namespace tavelo
