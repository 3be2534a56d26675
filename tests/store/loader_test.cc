#include "store/loader.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include <re2/re2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/unicode.h"
#include "store/tree_fixture.h"

namespace tavelo::disk {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> Paths(const metadata::Results& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r->Path);
  return out;
}

using LoadAllTest = TreeTest;

TEST_F(LoadAllTest, WalksDepthFirstInByteOrder) {
  // Names chosen so that byte order, a walk that lists files before
  // subdirectories and readdir order all disagree.
  Write("a0/20240101T000009--nine.txt", "");
  Write("a.d/20240101T000008--eight.md", "");
  Write("a/b/20240101T000007--seven.md", "");
  Write("a/20240101T000006--six.org", "");
  Write("a/image.png", "");
  Write("Zdir/20240101T000004--four.txt", "");
  Write("20240101T000003--three.md", "");
  Write("20240101T000002--two.md", "");
  Write("0early/20240101T000001--one.md", "");
  Write(".hidden/20240101T000005--five.txt", "");
  Write("README.md", "# Not a note\n");
  Write("notes.txt", "tavelo:20240101T000001\n");

  auto got = LoadAll(root_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(Paths(*got),
              ElementsAre(P(".hidden/20240101T000005--five.txt"),
                          P("0early/20240101T000001--one.md"),
                          P("20240101T000002--two.md"),
                          P("20240101T000003--three.md"),
                          P("Zdir/20240101T000004--four.txt"),
                          P("a/20240101T000006--six.org"),
                          P("a/b/20240101T000007--seven.md"),
                          P("a.d/20240101T000008--eight.md"),
                          P("a0/20240101T000009--nine.txt")));
  EXPECT_EQ((*got)[0]->Identifier, "20240101T000005");
  EXPECT_EQ((*got)[0]->Title, "five");
}

TEST_F(LoadAllTest, LeftoverTemporaryFilesOfRewritesGo) {
  // What a rewrite cut short leaves beside its note, at any depth; other
  // hidden files stay.
  Write("20240101T000001--kept.md", "# Kept\n");
  Write(".tavelo-tmp-Ab12Cd", "---\ntitle: half\n");
  Write("sub/.tavelo-tmp-x9Y8z7", "");
  Write(".hidden", "mine\n");
  auto got = LoadAll(root_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(Paths(*got), ElementsAre(P("20240101T000001--kept.md")));
  EXPECT_THAT(List(root_), ElementsAre(".hidden", "20240101T000001--kept.md",
                                       "sub"));
  EXPECT_THAT(List(root_ + "/sub"), ElementsAre());
}

TEST_F(LoadAllTest, RecordsCarryNameFieldsAndContentTitles) {
  Write("20240101T000001==sig--from-name__a_b.md",
        "---\ntitle:      \"From Block\"\ntags:       [x, y]\n---\n\nbody\n");
  Write("20240101T000002--org-name.org", "#+title: Org Title\n* Heading\n");
  Write("20240101T000003--txt-name.txt", "title:      Ignored\n");
  Write("20240101T000004--picture-name.jpg", "# Not read\n");
  Write("20240101T000005.md", "no title here\n");
  // Two files with one identifier give two records.
  Write("20240101T000006--first.md", "");
  Write("sub/20240101T000006--second.md", "");

  auto got = LoadAll(root_);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 7u);
  const auto& md = *(*got)[0];
  EXPECT_EQ(md.Identifier, "20240101T000001");
  EXPECT_EQ(md.Signature, "sig");
  EXPECT_EQ(md.Title, "From Block");
  EXPECT_THAT(md.Tags, ElementsAre("a", "b"));  // tags come from the name
  EXPECT_EQ((*got)[1]->Title, "Org Title");
  EXPECT_EQ((*got)[2]->Title, "txt name");
  EXPECT_EQ((*got)[3]->Title, "picture name");
  EXPECT_EQ((*got)[4]->Title, "");
  EXPECT_EQ((*got)[5]->Identifier, (*got)[6]->Identifier);
  EXPECT_NE((*got)[5].get(), (*got)[6].get());
}

TEST_F(LoadAllTest, SymbolicLinksAreFilesAndNotFollowed) {
  Write("real/20240101T000001--real.md", "# Real Title\n");
  Write("elsewhere/20240101T000009--behind-link.md", "");
  // A link to a directory is not walked; named like a note it is loaded
  // as one, with the title from its name since it cannot be read.
  Symlink(P("elsewhere"), "20240101T000002--dir-link.md");
  // A dangling link cannot be read either.
  Symlink(P("missing.md"), "20240101T000003--dangling-link.md");
  // A link to a note is read through.
  Symlink(P("real/20240101T000001--real.md"), "20240101T000004--file-link.md");

  auto got = LoadAll(root_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(Paths(*got),
              ElementsAre(P("20240101T000002--dir-link.md"),
                          P("20240101T000003--dangling-link.md"),
                          P("20240101T000004--file-link.md"),
                          P("elsewhere/20240101T000009--behind-link.md"),
                          P("real/20240101T000001--real.md")));
  EXPECT_EQ((*got)[0]->Title, "dir link");
  EXPECT_EQ((*got)[1]->Title, "dangling link");
  EXPECT_EQ((*got)[2]->Title, "Real Title");
}

TEST_F(LoadAllTest, PathsKeepTheFormOfDir) {
  Write("notes/sub/20240101T000001--x.txt", "");
  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  struct Case {
    std::string dir;
    std::string want;
  };
  const Case cases[] = {
      {"notes", "notes/sub/20240101T000001--x.txt"},
      {"notes/", "notes/sub/20240101T000001--x.txt"},
      {"./notes", "./notes/sub/20240101T000001--x.txt"},
      {"notes/sub", "notes/sub/20240101T000001--x.txt"},
  };
  for (const auto& c : cases) {
    auto got = LoadAll(c.dir);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_THAT(Paths(*got), ElementsAre(c.want)) << c.dir;
  }
  ASSERT_EQ(::chdir(old), 0);
}

TEST_F(LoadAllTest, EmptyDirectoryGivesNoNotes) {
  auto got = LoadAll(root_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->empty());
}

TEST_F(LoadAllTest, WalkErrorsEndTheLoad) {
  Write("file.txt", "");
  struct Case {
    std::string dir;
    std::string want;
  };
  const Case cases[] = {
      {P("missing"), "failed to walk directory: lstat " + P("missing") +
                         ": no such file or directory"},
      {P("file.txt/sub"), "failed to walk directory: lstat " +
                              P("file.txt/sub") + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto got = LoadAll(c.dir);
    ASSERT_FALSE(got) << c.dir;
    EXPECT_EQ(got.error().message(), c.want);
    EXPECT_TRUE(got.error().Is(c.dir.ends_with("missing") ? ENOENT : ENOTDIR));
  }
}

TEST(ExtractTitleTest, PatternsByExtension) {
  struct Case {
    std::string content;
    std::string ext;
    std::string want;
  };
  const Case cases[] = {
      {"#+title: Alpha\n* Beta\n", ".org", "Alpha"},
      {"intro\n* Beta\n** Gamma\n", ".org", "Beta"},
      {"** Deep  \t\n", ".org", "Deep"},
      // \s* runs across the newline of an empty title line.
      {"#+title:\n\n  Next line\n* Beta\n", ".org", "Next line"},
      {"#+title: Upper\n", ".ORG", "Upper"},
      {"---\ntitle: \"Quoted\"\n---\n# Heading\n", ".md", "Quoted"},
      {"---\ntitle: 'Single'\n---\n", ".md", "'Single'"},
      // Quotes go before blanks, so trailing blanks keep the closing quote.
      {"---\ntitle: \"Quoted\"  \n---\n", ".md", "Quoted\""},
      {"---\ndate: x\ntitle:    Spaced Out   \ntags: []\n---\n", ".md",
       "Spaced Out"},
      {"+++\ntitle = Toml\n+++\n\n# From Heading\n", ".md", "From Heading"},
      {"## Second level\n# Top level\n", ".md", "Top level"},
      // A title line outside a fenced block is not a block title.
      {"title: Loose\n", ".md", ""},
      {"title: Plain\n", ".txt", ""},
      {"# Heading\n", ".jpg", ""},
      {"#+title: x\n", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extractTitleFromContent(c.content, c.ext), c.want)
        << Quote(c.content) << " " << c.ext;
  }
}

// The loader finds titles without asking RE2 for groups; on many small
// random texts it must agree with the plain group search of each pattern.
TEST(ExtractTitleTest, AgreesWithPlainPatternSearch) {
  static const re2::RE2 orgTitle(R"((?m)^#\+title:\s*(.+)$)");
  static const re2::RE2 orgHeading(R"((?m)^\*+\s+(.+)$)");
  static const re2::RE2 mdBlock(R"((?ms)^---\n.*?^title:\s*(.+?)$.*?^---)");
  static const re2::RE2 mdHeading(R"((?m)^#\s+(.+)$)");
  auto group = [](const std::string& text, const re2::RE2& re,
                  std::string* g) {
    return re2::RE2::PartialMatch(text, re, g);
  };
  auto trim = [](std::string_view s) {
    return std::string(unicode::TrimSpace(s));
  };
  auto want = [&](const std::string& text, std::string_view ext) {
    std::string g;
    if (ext == ".org") {
      if (group(text, orgTitle, &g) || group(text, orgHeading, &g)) {
        return trim(g);
      }
      return std::string();
    }
    if (group(text, mdBlock, &g)) {
      size_t b = g.find_first_not_of('"');
      if (b == std::string::npos) return std::string();
      return trim(g.substr(b, g.find_last_not_of('"') - b + 1));
    }
    return group(text, mdHeading, &g) ? trim(g) : std::string();
  };
  // Pieces that make the patterns match, almost match and overlap.
  const std::vector<std::string> pieces = {
      "---\n", "---", "\n", " ", "\t", "title:", "title: ", "#", "# ",
      "#+title:", "#+title: ", "*", "** ", "\"", "x", "Ab", "\r\n", "-"};
  uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    int n = static_cast<int>(next() % 14);
    for (int k = 0; k < n; ++k) text += pieces[next() % pieces.size()];
    for (std::string_view ext : {".md", ".org"}) {
      ASSERT_EQ(extractTitleFromContent(text, ext), want(text, ext))
          << Quote(text) << " " << ext;
    }
  }
}

using ExtractTest = TreeTest;

TEST_F(ExtractTest, MetadataOfOneFile) {
  Write("20240101T120000.md", "plain body\n");
  Write("20240101T120001--name-title.md",
        "---\ntitle: Content Title\n---\n");
  auto bare = ExtractMetadata(P("20240101T120000.md"));
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->Path, P("20240101T120000.md"));
  EXPECT_EQ((*bare)->Identifier, "20240101T120000");
  EXPECT_EQ((*bare)->Title, "");
  auto titled = ExtractMetadata(P("20240101T120001--name-title.md"));
  ASSERT_TRUE(titled);
  EXPECT_EQ((*titled)->Title, "Content Title");
  // An unreadable file still gives its record, with the name's title.
  auto missing = ExtractMetadata(P("20240101T120002--gone-away.org"));
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)->Identifier, "20240101T120002");
  EXPECT_EQ((*missing)->Title, "gone away");
}

TEST_F(ExtractTest, FrontMatterOfOneFile) {
  Write("20240101T120000--t.MD",
        "---\ntitle:      Hello\ntags:       [a, b]\n"
        "identifier: 20240101T120000\nsignature:  s\n---\n\nbody\n");
  auto got = ExtractFrontMatter(P("20240101T120000--t.MD"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->fileType, "md-yaml");
  EXPECT_EQ(got->fm.Title, "Hello");
  EXPECT_THAT(got->fm.Tags, ElementsAre("a", "b"));
  EXPECT_EQ(got->fm.Identifier, "20240101T120000");
  EXPECT_EQ(got->fm.Signature, "s");

  auto missing = ExtractFrontMatter(P("none.md"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to read file: open " + P("none.md") +
                ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(ENOENT));
}

class UpdateTest : public TreeTest {
 protected:
  static constexpr const char* kNote = "20240101T120000--old.md";
  static constexpr const char* kOld =
      "---\ntitle:      Old\ndate:       x\ntags:       \n"
      "identifier: 20240101T120000\nsignature:  \n---\n\nThe body.\n";

  metadata::FrontMatter NewFm() const {
    metadata::FrontMatter fm;
    fm.Title = "New";
    fm.Tags = {"a", "b"};
    fm.Identifier = "20240101T120000";
    return fm;
  }
};

TEST_F(UpdateTest, RewritesBlockKeepingBodyAndMode) {
  Write(kNote, kOld);
  ASSERT_EQ(::chmod(P(kNote).c_str(), 0640), 0);
  auto r = UpdateFrontMatter(P(kNote), NewFm(), "md-yaml");
  ASSERT_TRUE(r) << r.error().message();
  std::string now = Read(P(kNote));
  EXPECT_THAT(now, StartsWith("---\ntitle:      New\ndate:       "));
  EXPECT_THAT(now, HasSubstr("\ntags:       [a, b]\n"));
  EXPECT_TRUE(now.ends_with("\n---\n\nThe body.\n")) << now;
  struct stat st;
  ASSERT_EQ(::stat(P(kNote).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_THAT(List(root_), ElementsAre(kNote));  // no temporary file left
}

TEST_F(UpdateTest, ReplacesTheFileBehindASymbolicLink) {
  Write(std::string("store/") + kNote, kOld);
  MakeDirs("notes");
  Symlink("../store/" + std::string(kNote), std::string("notes/") + kNote);
  auto r = UpdateFrontMatter(P(std::string("notes/") + kNote), NewFm(),
                             "md-yaml");
  ASSERT_TRUE(r) << r.error().message();
  struct stat st;
  ASSERT_EQ(::lstat(P(std::string("notes/") + kNote).c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_THAT(Read(P(std::string("store/") + kNote)),
              StartsWith("---\ntitle:      New\n"));
  EXPECT_THAT(List(P("notes")), ElementsAre(kNote));
  EXPECT_THAT(List(P("store")), ElementsAre(kNote));
}

TEST_F(UpdateTest, FailuresLeaveTheFileUntouched) {
  Write(kNote, kOld);
  Write("20240101T120001--secret.md.gpg", "\x85\x02binary");

  // No front matter support: nothing happens, not even a read.
  EXPECT_TRUE(UpdateFrontMatter(P("20240101T120001--secret.md.gpg"), NewFm(),
                                "md-yaml"));
  EXPECT_TRUE(UpdateFrontMatter(P("gone.gpg"), NewFm(), "md-yaml"));
  EXPECT_EQ(Read(P("20240101T120001--secret.md.gpg")), "\x85\x02binary");

  auto unsupported = UpdateFrontMatter(P(kNote), NewFm(), "");
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message(),
            "failed to apply front matter: unsupported file type: ");
  EXPECT_EQ(Read(P(kNote)), kOld);

  auto missing = UpdateFrontMatter(P("gone.md"), NewFm(), "md-yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to read file: open " + P("gone.md") +
                ": no such file or directory");
  EXPECT_THAT(List(root_),
              ElementsAre(kNote, "20240101T120001--secret.md.gpg"));
}

TEST_F(UpdateTest, FailedWriteLeavesTheNoteIntact) {
  Write(kNote, kOld);
  // In a child whose file size limit is far below the new text, writing
  // the new content fails part way; the note must survive byte for byte.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {32, 32};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto r = UpdateFrontMatter(P(kNote), NewFm(), "md-yaml");
    std::string msg = r ? "ok" : r.error().message();
    (void)!::write(fds[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string msg;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) msg.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));

  EXPECT_THAT(msg, StartsWith("write " + root_ + "/."));
  EXPECT_THAT(msg, HasSubstr(": file too large"));
  EXPECT_EQ(Read(P(kNote)), kOld);
  EXPECT_THAT(List(root_), ElementsAre(kNote));
}

}  // namespace
}  // namespace tavelo::disk
