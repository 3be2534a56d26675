// The root ctl file: splitting and parsing filter queries, the filter and
// what the index shows under it, and cd.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "fixture.h"

namespace tavelo::service::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// Checks the commands written to the root ctl file, from the splitting of a query into terms to
// the index and directory a command leaves behind. The first two tests call the splitter and the
// parser directly; the others start a server, write commands and read files back. The filter and
// the directory live in the server and last from one write to the next, so the order of commands
// within a test matters.
TEST(SplitRespectingQuotes, Terms) {
  // A quote ends only at a mark of its own kind, so title:'it "is" so' stays one term, and the
  // marks are kept in the result. A quote left open takes the rest of the text.
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"   ", {}},
      {"a  b ", {"a", "b"}},
      {"title:\"two words\" tag:x", {"title:\"two words\"", "tag:x"}},
      {"title:'it \"is\" so' y", {"title:'it \"is\" so'", "y"}},
      {"a\tb c", {"a\tb", "c"}},
      {"\"open quote and more", {"\"open quote and more"}},
      {"x\"y z\"w v", {"x\"y z\"w", "v"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(SplitRespectingQuotes(c.text), ElementsAreArray(c.want))
        << c.text;
  }
}

TEST(ParseFilterQuery, Errors) {
  auto none = ParseFilterQuery("   ");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no valid filters provided");
  // The term ok parses, so the error comes from the second one, whose pattern is a lone open
  // parenthesis. One bad term refuses the whole query.
  auto bad = ParseFilterQuery("ok title:/(/");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(),
              StartsWith("invalid filter 'title:/(/': "));
  auto two = ParseFilterQuery("tag:a title:\"b c\"");
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(two->size(), 2u);
}

class CtlTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    Start({Note("20240101T000000", "Alpha one", {"work"}),
           Note("20240202T000000", "Beta", {"work", "home"}),
           Note("20250101T000000", "Gamma", {"home"})},
          {}, doc_.path());
  }
};

TEST_F(CtlTest, FilterGovernsTheIndex) {
  const std::string a = Line("20240101T000000", "Alpha one", "work");
  const std::string b = Line("20240202T000000", "Beta", "work,home");
  const std::string g = Line("20250101T000000", "Gamma", "home");
  Session s = Connect();
  // The steps share one server, so a refused command is checked against the index of the step
  // before. A note must match all terms, title matching ignores case, and date:2025 finds the note
  // whose identifier starts with 2025.
  struct Step {
    std::string command;
    std::string error;  // "" when accepted
    std::string index;  // what the index reads afterwards
  } steps[] = {
      {"filter tag:work", "", a + b},
      {"filter tag:work tag:home", "", b},
      {"filter title:\"alpha one\"", "", a},
      // A refused query leaves the active filter in place.
      {"filter title:/(/", "invalid filter: invalid filter 'title:/(/': ", a},
      {"filter   ", "", a + b + g},
      {"filter date:2025", "", g},
      {"filter tag:nothing", "", ""},
      {"filter", "", a + b + g},
      {"filtertag:home", "", b + g},
      // A tab does not separate terms.
      {"filter tag:work\ttag:home", "", ""},
      {" filter \n", "", a + b + g},
      {"nonsense", "unknown ctl command: nonsense", a + b + g},
      {"Filter x", "unknown ctl command: Filter x", a + b + g},
  };
  for (const Step& st : steps) {
    auto r = Write("ctl", st.command);
    if (st.error.empty()) {
      EXPECT_TRUE(r) << st.command << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << st.command;
      EXPECT_THAT(r.error().message(), StartsWith(st.error)) << st.command;
    }
    // The index is opened anew in each step, since a fid kept open would go on showing the listing
    // of its open.
    EXPECT_EQ(*s.ReadExact("index"), st.index) << st.command;
  }
}

TEST_F(CtlTest, ErrorsQuotingALongCommandStillFitOneMessage) {
  // The error texts quote the command (the filter ones its term twice), so
  // a long one would make an Rerror larger than the agreed message size;
  // it is cut instead, and the connection stays usable.
  Session s = Connect();
  // The term is 6 + 4100 + 5 = 4111 bytes, so quoting it twice takes 8222, more than a message of
  // 8192. The other command also goes over: 21 bytes of "unknown ctl command: " and 8168 more make
  // 8189, where 8183 are left for text.
  const std::string term = "title:" + std::string(4100, 'a') + "\"x y\"";
  struct Case {
    std::string command, prefix;
  } cases[] = {
      {std::string(8168, 'x'), "unknown ctl command: xxx"},
      {"filter " + term,
       "invalid filter: invalid filter '" + term.substr(0, 20)},
  };
  for (const Case& c : cases) {
    // Writing on the session's own connection lets the clunk and the index read below show that
    // this connection outlived the error.
    auto f = s.root.WalkOpen("ctl", p9::OWRITE);
    ASSERT_TRUE(f);
    auto r = f->Write(c.command);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(c.prefix));
    // An Rerror spends 9 bytes besides its text: 4 for the size, 1 for the type, 2 for the tag and
    // 2 for the string's length.
    EXPECT_LE(r.error().message().size(), 8192u - 9);
    EXPECT_TRUE(f->Clunk());
  }
  auto index = s.ReadExact("index");
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(std::count(index->begin(), index->end(), '\n'), 3);
}

TEST_F(CtlTest, FilteredViewIsTakenWhenTheFilterIsSet) {
  ASSERT_TRUE(Write("ctl", "filter tag:work"));
  // A note made afterwards is missing; a changed title shows although it
  // no longer matches what was asked.
  ASSERT_TRUE(Write("new", "'Delta' work"));
  ASSERT_TRUE(Write("n/20240101T000000/keywords", "other"));
  ASSERT_TRUE(Write("n/20240202T000000/title", "Beta two"));
  EXPECT_EQ(*Read("index"), Line("20240101T000000", "Alpha one", "other") +
                                "20240202T000000 | Beta two | work,home");
  ASSERT_TRUE(Write("ctl", "filter"));
  auto all = Read("index");
  ASSERT_TRUE(all);
  // With Delta there are four notes, and the trimmed text has three newlines between their lines.
  EXPECT_EQ(std::count(all->begin(), all->end(), '\n'), 3);
}

class CdTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    Start({Note("20240101T000000", "old")});
    // README carries no identifier and does not become a note, so the index of this directory has
    // two lines.
    for (const char* name : {"20230101T101010--first-note__a.md",
                             "20230202T101010--second.txt", "README"}) {
      std::ofstream(notes_.path() + "/" + name) << "text\n";
    }
  }
  TempDir notes_;
};

TEST_F(CdTest, SwitchesDirectoryAndClearsTheFilter) {
  ASSERT_TRUE(Write("ctl", "filter title:old"));
  // No directory named sub exists, so the path has to be reduced as text before it is looked up on
  // disk.
  ASSERT_TRUE(Write("ctl", "cd " + notes_.path() + "/./sub/.."));
  EXPECT_EQ(*Read("dir"), notes_.path());
  EXPECT_EQ(srv_->GetTaveloDir(), notes_.path());
  auto index = Read("index");
  ASSERT_TRUE(index);
  EXPECT_THAT(*index, StartsWith("20230101T101010 | "));
  EXPECT_EQ(std::count(index->begin(), index->end(), '\n'), 1);
  auto path = Read("n/20230202T101010/path");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, notes_.path() + "/20230202T101010--second.txt");
  EXPECT_FALSE(Read("n/20240101T000000/title"));
}

TEST_F(CdTest, RefusedChangesLeaveEverythingAsItWas) {
  std::string file = notes_.path() + "/README";
  // The paths with control characters do not exist either, yet the error is not the one from stat,
  // so the characters are checked first. In "\x01x" the escape ends before the last x, which is no
  // hexadecimal digit.
  struct Case {
    std::string command, error;
  } cases[] = {
      {"cd", "unknown ctl command: cd"},
      {"cd   ", "unknown ctl command: cd"},
      {"CD /tmp", "unknown ctl command: CD /tmp"},
      {"cd " + file, "cd: " + file + " is not a directory"},
      {"cd " + notes_.path() + "/missing",
       "cd: stat " + notes_.path() + "/missing: no such file or directory"},
      {"cd " + notes_.path() + "\x01x", "cd: path holds a control character"},
      {"cd " + notes_.path() + "\nx", "cd: path holds a control character"},
  };
  for (const Case& c : cases) {
    auto r = Write("ctl", c.command);
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_EQ(*Read("dir"), "/notes");
  EXPECT_EQ(*Read("index"), "20240101T000000 | old |");
}

TEST_F(CdTest, ARelativePathIsTakenFromTheNotesDirectory) {
  std::filesystem::create_directory(notes_.path() + "/inner");
  std::ofstream(notes_.path() + "/inner/20250101T101010--inside.md") << "x\n";
  ASSERT_TRUE(Write("ctl", "cd " + notes_.path()));
  // This relies on the cd before it: inner is looked up in the directory the service now has, not
  // in the working directory of the process.
  ASSERT_TRUE(Write("ctl", "cd inner"));
  EXPECT_EQ(*Read("dir"), notes_.path() + "/inner");
  ASSERT_TRUE(Write("ctl", "cd .."));
  EXPECT_EQ(*Read("dir"), notes_.path());
}

TEST_F(CdTest, TildeIsHome) {
  const char* saved = std::getenv("HOME");
  // The value is copied because the pointer from getenv may not stay valid once HOME changes;
  // saved is later only tested for null.
  std::string home = saved ? saved : "";
  ::unsetenv("HOME");
  auto r = Write("ctl", "cd ~");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cd: cannot expand ~ (HOME not set)");
  ::setenv("HOME", notes_.path().c_str(), 1);
  // No note has this title, so the index would be empty if the filter outlived the cd; two notes
  // show instead, with one newline after trimming.
  ASSERT_TRUE(Write("ctl", "filter title:none"));
  EXPECT_TRUE(Write("ctl", "cd ~"));
  EXPECT_EQ(*Read("dir"), notes_.path());
  auto index = Read("index");
  EXPECT_EQ(std::count(index->begin(), index->end(), '\n'), 1);
  if (saved) {
    ::setenv("HOME", home.c_str(), 1);
  }
}

}  // namespace
}  // namespace tavelo::service::testing
