/*
 * Checks the text form of a listing, one note to a line as identifier, title and tags between
 * pipes, in both directions. Records built by rec go through MarshalListing, and the text comes
 * back through UnmarshalListing or ReadListing. ReadListing returns the skipped lines beside the
 * records, while UnmarshalListing returns the records and the skips are seen through the log sink.
 * That sink is shared by the whole process, so the test that sets it also has to clear it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "note/listing.h"

namespace tavelo::note {
namespace {

using note::Metadata;
using note::Results;
using Tags = std::vector<std::string>;

// Path and signature stay empty unless a test sets them.
std::shared_ptr<Metadata> rec(std::string id, std::string title, Tags tags) {
  auto m = std::make_shared<Metadata>();
  m->identifier = std::move(id);
  m->title = std::move(title);
  m->tags = std::move(tags);
  return m;
}

TEST(MarshalTest, Lines) {
  EXPECT_EQ(MarshalListing({}), "");
  auto with_all = rec("20240315T093000", "Plan 9", {"acme", "editor"});
  with_all->path = "/doc/x.md";
  with_all->signature = "sig";
  // The path and signature set above must not appear in the text. The writer neither escapes the
  // pipe in "a | b" nor refuses the tag "Z", although the reader rejects uppercase tags.
  EXPECT_EQ(MarshalListing({with_all, rec("20240316T000000", "", {}),
                            rec("20240317T000000", "a | b", {"x,y", "Z"})}),
            "20240315T093000 | Plan 9 | acme,editor\n"
            "20240316T000000 | (untitled) | \n"
            "20240317T000000 | a | b | x,y,Z\n");
}

TEST(UnmarshalTest, RoundTrip) {
  Results in = {rec("20240315T093000", "Plan 9", {"acme", "editor"}),
                rec("20240316T000000", "", {}),
                rec("20240317T000000", "日本", {}),
                rec("20240318T000000", "  spaced  ", {"日本語", "٣٤", "é"})};
  auto out = UnmarshalListing(MarshalListing(in));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->size(), 4u);
  // Two titles don't come back as given: an empty one returns as its "(untitled)" placeholder, and
  // outer spaces are trimmed.
  const std::string titles[] = {"Plan 9", "(untitled)", "日本", "spaced"};
  for (size_t i = 0; i < 4; i++) {
    const Metadata& m = *(*out)[i];
    EXPECT_EQ(m.identifier, in[i]->identifier);
    EXPECT_EQ(m.title, titles[i]);
    EXPECT_EQ(m.tags, in[i]->tags);
    EXPECT_EQ(m.path, "");
    EXPECT_EQ(m.signature, "");
  }
}

TEST(UnmarshalTest, Accepted) {
  // Titles are not compared here. The inputs show what the reader tolerates: blank lines, CRLF
  // ends, pipes without spaces, an identifier of any shape, and no-break or ideographic spaces at
  // the ends of a line.
  struct Case {
    std::string in;
    std::vector<std::pair<std::string, Tags>> want;  // identifier, tags
  } cases[] = {
      {"", {}},
      {" \n\r\n\t\n", {}},
      {"a | t | x\r\nb | t | \r\n", {{"a", {"x"}}, {"b", {}}}},
      {"\n\n  a|t|x,y  \n\n\nb | | \n", {{"a", {"x", "y"}}, {"b", {}}}},
      {"not-an-id | t | 1,2", {{"not-an-id", {"1", "2"}}}},
      {"a | t | 日本語,한국어,٣", {{"a", {"日本語", "한국어", "٣"}}}},
      {"a | t | \xc3\xa9t\xc3\xa9", {{"a", {"été"}}}},
      {"\u00a0a | t | x\u3000", {{"a", {"x"}}}},
  };
  for (const auto& c : cases) {
    auto out = UnmarshalListing(c.in);
    ASSERT_TRUE(out.has_value())
        << Quote(c.in) << ": " << out.error().message();
    ASSERT_EQ(out->size(), c.want.size()) << Quote(c.in);
    for (size_t i = 0; i < c.want.size(); i++) {
      EXPECT_EQ((*out)[i]->identifier, c.want[i].first);
      EXPECT_EQ((*out)[i]->tags, c.want[i].second);
    }
  }
}

TEST(UnmarshalTest, AnyTitleRoundTrips) {
  // Pipes in a title need no escape because the first pipe of a line ends the identifier and the
  // last one starts the tags. "id | a | b | x,y" therefore gives the title "a | b".
  const std::string titles[] = {"a | b",  "a | b | c",  "|",
                                "| lead", "trail |",    "x|y",
                                "a |",    "(untitled)", "| a | b |"};
  // Without tags the title "a |" is written as "id | a | | ". The empty last column must still
  // count as the tags, or the title would lose its own pipe.
  for (const Tags& tags : {Tags{}, Tags{"x", "y"}}) {
    Results in;
    // All records share one identifier, so this also shows that duplicates are kept apart and in
    // order.
    for (const std::string& t : titles) in.push_back(rec("id", t, tags));
    Listing got = ReadListing(MarshalListing(in));
    EXPECT_TRUE(got.skipped.empty());
    ASSERT_EQ(got.records.size(), std::size(titles));
    for (size_t i = 0; i < std::size(titles); i++) {
      EXPECT_EQ(got.records[i]->identifier, "id");
      EXPECT_EQ(got.records[i]->title, titles[i]);
      EXPECT_EQ(got.records[i]->tags, tags);
    }
  }
  // A line feed in a title does not split the note's line.
  Listing nl = ReadListing(MarshalListing({rec("id", "two\nlines\r", {"t"})}));
  ASSERT_EQ(nl.records.size(), 1u);
  EXPECT_TRUE(nl.skipped.empty());
  // The line feed has become a space, and the carriage return at the end is gone.
  EXPECT_EQ(nl.records[0]->title, "two lines");
}

TEST(UnmarshalTest, BadLinesAreSkippedAndNamed) {
  const std::string tags_err =
      ": tags must be comma-delimited lowercase unicode words (no spaces): "
      "got '";
  // With too few columns the identifier is still taken from before the first pipe, and it is empty
  // when there is no pipe. A bad byte is escaped where the whole line is quoted, but stays raw in
  // the identifier and in the tags message. The decomposed é is refused, though Accepted takes the
  // composed one.
  struct Case {
    std::string in;
    std::string id, reason;  // of the one skipped line; "" for none
  } cases[] = {
      {"just text", "",
       "line 1: expected 3 columns, got 1 (line: \"just text\")"},
      {"a\xff | b", "a\xff",
       "line 1: expected 3 columns, got 2 (line: \"a\\xff | b\")"},
      {"||", "", "line 1: identifier cannot be empty"},
      {" | t | x", "", "line 1: identifier cannot be empty"},
      {"a | t | a, b", "a", "line 1" + tags_err + "a, b'"},
      {"a | t | A", "a", "line 1" + tags_err + "A'"},
      {"a | t | a_b", "a", "line 1" + tags_err + "a_b'"},
      {"a | t | a-b", "a", "line 1" + tags_err + "a-b'"},
      {"a | t | ,a", "a", "line 1" + tags_err + ",a'"},
      {"a | t | a,", "a", "line 1" + tags_err + "a,'"},
      {"a | t | a,,b", "a", "line 1" + tags_err + "a,,b'"},
      {"a | t | e\xcc\x81", "a", "line 1" + tags_err + "e\xcc\x81'"},
      {"a | t | ǅ", "a", "line 1" + tags_err + "ǅ'"},
      {"a | t | x\xff", "a", "line 1" + tags_err + "x\xff'"},
      {"a | \"q\"\\\t | x | y", "", ""},
      {"a | t | x", "", ""},
  };
  for (const auto& c : cases) {
    // The bad line sits between two good ones, after a blank line that
    // counts in the numbering.
    std::string text = "g1 | one | \n\n" + c.in + "\ng2 | two | t\n";
    Listing got = ReadListing(text);
    std::vector<std::string> ids;
    for (const auto& r : got.records) ids.push_back(r->identifier);
    if (c.reason.empty()) {
      EXPECT_TRUE(got.skipped.empty()) << Quote(c.in);
      // The tested line is good here, so it counts along with g1 and g2.
      EXPECT_EQ(ids.size(), 3u) << Quote(c.in);
      continue;
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"g1", "g2"})) << Quote(c.in);
    ASSERT_EQ(got.skipped.size(), 1u) << Quote(c.in);
    EXPECT_EQ(got.skipped[0].line, 3u);
    EXPECT_EQ(got.skipped[0].identifier, c.id) << Quote(c.in);
    std::string want = c.reason;
    want.replace(0, 6, "line 3");
    EXPECT_EQ(got.skipped[0].reason, want) << Quote(c.in);
  }
}

TEST(UnmarshalTest, LogsEachSkippedLineOnce) {
  std::vector<std::string> logged;
  log::SetSink([&](std::string_view line) { logged.emplace_back(line); });
  auto out = UnmarshalListing("a | t | A\nb | t | x\njunk\n");
  // The sink holds a reference to the local vector, so it is removed before the first ASSERT,
  // which could return and leave later log lines writing to a dead object.
  log::SetSink(nullptr);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0]->identifier, "b");
  ASSERT_EQ(logged.size(), 2u);
  // A skipped line with an identifier is logged under it; "junk" has none, so the second message
  // gives the line number instead.
  EXPECT_NE(logged[0].find("listing: skipped the line of a: line 1: tags"),
            std::string::npos)
      << logged[0];
  EXPECT_NE(logged[1].find("listing: skipped line 3: expected 3 columns"),
            std::string::npos)
      << logged[1];
}

TEST(UnmarshalTest, HugeListing) {
  Results in;
  for (int i = 0; i < 20000; i++)
    in.push_back(rec(std::to_string(i), std::string(50, 't'),
                     {"tag", std::to_string(i)}));
  // One tag of 1 MiB makes a single very long line after the 20000 short ones.
  in.push_back(rec("big", "x", {std::string(1 << 20, 'z')}));
  auto out = UnmarshalListing(MarshalListing(in));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->size(), in.size());
  // Finding the long tag in the last record, and tag "123" at index 123, shows that the order is
  // kept.
  EXPECT_EQ(out->back()->tags[0].size(), size_t{1} << 20);
  EXPECT_EQ((*out)[123]->tags, (Tags{"tag", "123"}));
}

}  // namespace
}  // namespace tavelo::note
