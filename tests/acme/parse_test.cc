/*
 * Feeds literal strings to the readers and writers of acme's text formats: event messages, the
 * event write-back, the index listing and log lines. Decoding an event has three outcomes: a whole
 * message gives the number of bytes used, a cut-off one gives 0, and one that no further bytes
 * could mend gives an error. A caller can therefore advance through a buffer by the result and
 * wait on 0. Index and log parsing take complete text, so there a short line is an error.
 */
#include "acme/parse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavelo::acme {
namespace {

// The wire bytes and the fields they must give. nr counts characters, so text.size() may exceed
// it: the case with nr 12 holds 14 bytes of text, and with its 12-byte header and closing newline
// the decoder must use 27.
struct WholeCase {
  std::string wire;
  char c1, c2;
  int q0, q1, flag, nr;
  std::string text;
};

TEST(DecodeEventMessage, WholeMessages) {
  const std::vector<WholeCase> cases = {
      {"Mx25 25 2 0 \n", 'M', 'x', 25, 25, 2, 0, ""},
      {"Mx23 26 0 3 Foo\n", 'M', 'x', 23, 26, 0, 3, "Foo"},
      // The count is in characters and the text may end in a newline.
      {"FI0 12 0 12 h\xc3\xa9llo w\xc3\xb6rld\n\n", 'F', 'I', 0, 12, 0, 12,
       "h\xc3\xa9llo w\xc3\xb6rld\n"},
      {"Mx0 0 0 11 /Tst/:#0,#8\n", 'M', 'x', 0, 0, 0, 11, "/Tst/:#0,#8"},
      // Four-byte characters and a text that holds blanks and digits.
      {"KI3 5 0 3 \xf0\x9f\x98\x80 1\n", 'K', 'I', 3, 5, 0, 3,
       "\xf0\x9f\x98\x80 1"},
      // A byte that is not UTF-8 counts as one character.
      {"Ki0 2 0 2 \xff"
       "a\n",
       'K', 'i', 0, 2, 0, 2,
       "\xff"
       "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    EventMessage m;
    auto used = DecodeEventMessage(c.wire, &m);
    ASSERT_TRUE(used.has_value()) << used.error().message();
    EXPECT_EQ(*used, c.wire.size());
    EXPECT_EQ(m.c1, c.c1);
    EXPECT_EQ(m.c2, c.c2);
    EXPECT_EQ(m.q0, c.q0);
    EXPECT_EQ(m.q1, c.q1);
    EXPECT_EQ(m.flag, c.flag);
    EXPECT_EQ(m.nr, c.nr);
    EXPECT_EQ(m.text, c.text);
  }
}

TEST(DecodeEventMessage, EveryPrefixAsksForMore) {
  // The header takes 10 bytes and the three characters take 1, 2 and 4, so some prefixes stop
  // inside a character. At n = 12 the text ends in a lone \xc3, which must wait for its second
  // byte and not count as a stray one; at n = 17 just the closing newline is missing.
  const std::string wire = "ML2 5 0 3 P\xc3\xa9\xf0\x9f\x98\x80\n";
  for (size_t n = 0; n < wire.size(); ++n) {
    EventMessage m;
    auto used = DecodeEventMessage(std::string_view(wire).substr(0, n), &m);
    ASSERT_TRUE(used.has_value()) << n << ": " << used.error().message();
    EXPECT_EQ(*used, 0u) << n;
  }
}

TEST(DecodeEventMessage, TakesOnlyTheFirstOfSeveral) {
  const std::string first = "Mx21 21 3 0 \n";
  const std::string wire = first + "Mx18 22 0 4 Look\nEd17 2";
  EventMessage m;
  auto used = DecodeEventMessage(wire, &m);
  ASSERT_TRUE(used.has_value());
  ASSERT_EQ(*used, first.size());
  // The same m is decoded into again, so the first message's empty text and q0 of 21 must give
  // way.
  used = DecodeEventMessage(std::string_view(wire).substr(first.size()), &m);
  ASSERT_TRUE(used.has_value());
  EXPECT_EQ(m.text, "Look");
  EXPECT_EQ(m.q0, 18);
}

TEST(DecodeEventMessage, Malformed) {
  const std::vector<std::string> cases = {
      "1x2 3 0 0 \n",            // origin not a letter
      "M 2 3 0 0 \n",            // type missing
      "Mx-1 3 0 0 \n",           // negative offset
      "Mx2  3 0 0 \n",           // two blanks
      "Mxa 3 0 0 \n",            // not a number
      "Mx2 3 0 1 ab\n",          // more text than the count
      "Mx2 3 0 0 x\n",           // text with a count of 0
      "Mx2 3 0 99999999999 \n",  // count past any int
      "\n",
  };
  for (const auto& c : cases) {
    EventMessage m;
    auto used = DecodeEventMessage(c, &m);
    // A result of 0 would be wrong too, since it asks for more input. EXPECT lets the loop go on,
    // so the error is read only where there is one.
    EXPECT_FALSE(used.has_value()) << Quote(c);
    if (!used) {
      EXPECT_NE(used.error().message().find("malformed event message"),
                std::string::npos);
    }
  }
}

TEST(EventFollowUps, ByTypeAndFlag) {
  struct Case {
    char c2;
    int flag;
    bool expansion, chord;
  };
  // Bit 2 announces an expansion for x, l and r in either case, bit 8 a chorded argument for x and
  // X alone. So X with 10 = 2 + 8 has both, l with 6 = 2 + 4 has the expansion, and L with 8 has
  // neither.
  const Case cases[] = {
      {'x', 2, true, false},  {'X', 10, true, true},  {'x', 8, false, true},
      {'L', 2, true, false},  {'l', 6, true, false},  {'L', 8, false, false},
      {'x', 1, false, false}, {'I', 2, false, false}, {'D', 8, false, false},
      {'R', 2, true, false},  {'r', 6, true, false},  {'R', 8, false, false},
      {'r', 0, false, false},
  };
  for (const auto& c : cases) {
    EventMessage m;
    m.c2 = c.c2;
    m.flag = c.flag;
    EXPECT_EQ(HasExpansion(m), c.expansion) << c.c2 << c.flag;
    EXPECT_EQ(HasChordedArg(m), c.chord) << c.c2 << c.flag;
  }
}

TEST(EncodeWriteBack, UsesTheFirstOffsets) {
  // q0 to q1 covers the three characters of Del, while the orig pair is the empty range at 48 that
  // must be sent back.
  Event e;
  e.c1 = 'M';
  e.c2 = 'x';
  e.q0 = 47;
  e.q1 = 50;
  e.orig_q0 = 48;
  e.orig_q1 = 48;
  e.text = "Del";
  EXPECT_EQ(EncodeWriteBack(e), "Mx48 48 \n");
}

TEST(ParseIndex, Windows) {
  // The name ends at the first " Del Snarf" of the tag. Window 12 has that text twice and a blank
  // in its name; window 5 starts with it, which leaves the name empty.
  const std::string index =
      "          3          44          72           0           0 /Tavelo/ "
      "Del Snarf | Look New Put Remove Get\n"
      "          5          17           0           0           0  Del "
      "Snarf | Look \n"
      "         12          60          10           0           1 /tmp/a "
      "note/x.md Del Snarf Undo Put | Look  Del Snarf \n";
  auto wins = ParseIndex(index);
  ASSERT_TRUE(wins.has_value()) << wins.error().message();
  ASSERT_EQ(wins->size(), 3u);
  EXPECT_EQ((*wins)[0].id, 3);
  EXPECT_EQ((*wins)[0].name, "/Tavelo/");
  EXPECT_EQ((*wins)[1].id, 5);
  EXPECT_EQ((*wins)[1].name, "");
  EXPECT_EQ((*wins)[2].id, 12);
  EXPECT_EQ((*wins)[2].name, "/tmp/a note/x.md");
  // The fifth number is the modified flag.
  EXPECT_FALSE((*wins)[0].dirty);
  EXPECT_TRUE((*wins)[2].dirty);

  auto empty = ParseIndex("");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(ParseIndex, BadLineFailsTheListing) {
  const std::string good =
      "          3          44          72           0           0 /Tavelo/ "
      "Del Snarf | Look \n";
  const std::vector<std::string> bad = {
      // The user edited the tag so that it no longer reads " Del Snarf ".
      "          4          20           0           0           0 /x/ Del "
      "| Look \n",
      "garbage\n",
      "          4          20           0           0\n",
  };
  for (const auto& line : bad) {
    // The good line comes first, so a parser that returned the windows read so far would be
    // caught.
    auto wins = ParseIndex(good + line);
    EXPECT_FALSE(wins.has_value()) << Quote(line);
  }
}

TEST(ParseLogLine, Fields) {
  struct Case {
    std::string line;
    int id;
    std::string op, name;
  };
  // The blank after the op is required even when no name follows. Blanks around the name are
  // dropped, those inside it stay.
  const std::vector<Case> cases = {
      {"5 new ", 5, "new", ""},
      {"4 focus /Tst/", 4, "focus", "/Tst/"},
      {"5 put /tmp/exp notes/20240101T120000--hello world.md", 5, "put",
       "/tmp/exp notes/20240101T120000--hello world.md"},
      {"7 del  /tmp/x.md \t", 7, "del", "/tmp/x.md"},
  };
  for (const auto& c : cases) {
    auto e = ParseLogLine(c.line);
    ASSERT_TRUE(e.has_value()) << Quote(c.line) << e.error().message();
    EXPECT_EQ(e->id, c.id);
    EXPECT_EQ(e->op, c.op);
    EXPECT_EQ(e->name, c.name);
  }
}

TEST(ParseLogLine, Malformed) {
  for (std::string line : {"", "5", "5 new", "x new /a"}) {
    auto e = ParseLogLine(line);
    ASSERT_FALSE(e.has_value()) << Quote(line);
    EXPECT_EQ(e.error().message(), "malformed log event");
  }
}

}  // namespace
}  // namespace tavelo::acme
