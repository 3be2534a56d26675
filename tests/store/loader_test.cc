/*
 * Checks the path from a directory of files to note records. LoadAll walks the tree, clears up
 * what interrupted changes left, reads the head of each note and returns the records in walk
 * order. RecordFromHead and HeadingTitle are tested on strings, as they decide where a title, tags
 * and signature come from. ExtractMetadata and ExtractFrontMatter read one file, and differ in
 * what they do when it cannot be read.
 */
#include "store/loader.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/unicode.h"
#include "store/change.h"
#include "store/tree_fixture.h"

namespace tavelo::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Keeps the order of the results, so a comparison with ElementsAre also checks the walk order.
std::vector<std::string> Paths(const note::Results& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r->path);
  return out;
}

using LoadAllTest = TreeTest;

TEST_F(LoadAllTest, WalksDepthFirstInByteOrder) {
  // Names chosen so that byte order, a walk that lists files before
  // subdirectories and readdir order all disagree.
  Write("a0/20240101T000009--nine.txt", "");
  // Names are compared within one directory, so a comes before a.d. Sorting whole paths would
  // reverse them, because '.' (0x2E) is less than '/' (0x2F).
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
  // image.png, README.md and notes.txt are missing here because their names carry no identifier;
  // the one inside notes.txt does not count. Hidden directories are walked like others.
  EXPECT_THAT(Paths(*got), ElementsAre(P(".hidden/20240101T000005--five.txt"),
                                       P("0early/20240101T000001--one.md"),
                                       P("20240101T000002--two.md"),
                                       P("20240101T000003--three.md"),
                                       P("Zdir/20240101T000004--four.txt"),
                                       P("a/20240101T000006--six.org"),
                                       P("a/b/20240101T000007--seven.md"),
                                       P("a.d/20240101T000008--eight.md"),
                                       P("a0/20240101T000009--nine.txt")));
  EXPECT_EQ((*got)[0]->identifier, "20240101T000005");
  EXPECT_EQ((*got)[0]->title, "five");
}

TEST_F(LoadAllTest, LeftoverTemporaryFilesOfRewritesGo) {
  // What a rewrite cut short leaves beside its note, at any depth; other
  // hidden files stay.
  Write("20240101T000001--kept.md", "# Kept\n");
  // Neither leftover has a note of its own beside it; the prefix of the name is enough for the
  // load to remove it.
  Write(".tavelo-tmp-Ab12Cd", "---\ntitle: half\n");
  Write("sub/.tavelo-tmp-x9Y8z7", "");
  Write(".hidden", "mine\n");
  auto got = LoadAll(root_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_THAT(Paths(*got), ElementsAre(P("20240101T000001--kept.md")));
  EXPECT_THAT(List(root_),
              ElementsAre(".hidden", "20240101T000001--kept.md", "sub"));
  // The leftover is gone but the directory it emptied stays.
  EXPECT_THAT(List(root_ + "/sub"), ElementsAre());
}

TEST_F(LoadAllTest, RecordsCarryNameFieldsAndContentTitles) {
  Write("20240101T000001==sig--from-name__a_b.md",
        "---\ntitle:      \"From Block\"\ntags:       [x, y]\n---\n\nbody\n");
  Write("20240101T000002--org-name.org", "#+title: Org Title\n* Heading\n");
  // No closing line of hyphens: no block.
  Write("20240101T000003--txt-name.txt", "title:      Ignored\n");
  // A picture's content is not searched for a heading, so the title has to come from the name.
  Write("20240101T000004--picture-name.jpg", "# Not read\n");
  Write("20240101T000005.md", "no title here\n");
  // Two files with one identifier give two records.
  Write("20240101T000006--first.md", "");
  Write("sub/20240101T000006--second.md", "");

  auto got = LoadAll(root_);
  ASSERT_TRUE(got) << got.error().message();
  // Seven files give seven records, the two with one identifier included. Byte order puts the
  // top-level files first and sub last, which fixes the indexes below.
  ASSERT_EQ(got->size(), 7u);
  const auto& md = *(*got)[0];
  EXPECT_EQ(md.identifier, "20240101T000001");
  EXPECT_EQ(md.signature, "sig");
  EXPECT_EQ(md.title, "From Block");
  EXPECT_THAT(md.tags, ElementsAre("x", "y"));  // the block's, not the name's
  EXPECT_EQ((*got)[1]->title, "Org Title");
  EXPECT_EQ((*got)[2]->title, "txt name");
  EXPECT_EQ((*got)[3]->title, "picture name");
  EXPECT_EQ((*got)[4]->title, "");
  EXPECT_EQ((*got)[5]->identifier, (*got)[6]->identifier);
  // The records are separate objects, not one shared by both files.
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
  // The note in elsewhere appears once, under its real directory, and not a second time below the
  // link that leads there.
  EXPECT_THAT(Paths(*got),
              ElementsAre(P("20240101T000002--dir-link.md"),
                          P("20240101T000003--dangling-link.md"),
                          P("20240101T000004--file-link.md"),
                          P("elsewhere/20240101T000009--behind-link.md"),
                          P("real/20240101T000001--real.md")));
  EXPECT_EQ((*got)[0]->title, "dir link");
  EXPECT_EQ((*got)[1]->title, "dangling link");
  EXPECT_EQ((*got)[2]->title, "Real Title");
}

TEST_F(LoadAllTest, PathsKeepTheFormOfDir) {
  Write("notes/sub/20240101T000001--x.txt", "");
  char old[PATH_MAX];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // Relative arguments need a known working directory, so the test moves to the root and goes back
  // at the end for the tests that follow.
  ASSERT_EQ(::chdir(root_.c_str()), 0);
  struct Case {
    std::string dir;
    std::string want;
  };
  // A trailing slash is not doubled in the results and a leading "./" is not dropped, so callers
  // can compare paths with the form they passed in.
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
  // A tree without notes is a success with no records, not an error.
  EXPECT_TRUE(got->empty());
}

TEST_F(LoadAllTest, WalkErrorsEndTheLoad) {
  Write("file.txt", "");
  struct Case {
    std::string dir;
    std::string want;
  };
  // The second path goes through a regular file, so lstat reports ENOTDIR where the first gives
  // ENOENT. The message and the error number are both checked.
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

// Enough notes in enough directories that the heads are read in several
// batches on several threads: the records and the log lines still come in
// walk order, and each directory's backups are put back before its notes
// are read.
TEST_F(LoadAllTest, ManyNotesLoadInWalkOrder) {
  std::vector<std::string> want_paths, want_titles, want_skips, broken;
  int k = 0;
  for (int d = 0; d < 90; ++d) {
    for (int i = 0; i < 12; ++i, ++k) {
      // The padded directory and time make byte order equal to the order of k: the last note, k =
      // 1079, is d89/20240101T001759--n.md. The expected lists can therefore be filled in this
      // loop without sorting.
      const std::string rel = fmt::format(
          "d{:02d}/20240101T00{:02d}{:02d}--n.md", d, k / 60, k % 60);
      const std::string title = fmt::format("Title {}", k);
      // Nine notes, in d00, d10 and so on to d80, exist only as a backup. The temporary file has
      // to be there too: without it the load takes the note for removed and drops the backup.
      if (i == 5 && d % 10 == 0) {
        // The backup and the temporary file of a change cut short: the
        // backup is the note again.
        const size_t slash = rel.find('/');
        Write(rel.substr(0, slash + 1) + std::string(kBackupPrefix) +
                  rel.substr(slash + 1),
              "# " + title + "\n");
        Write(rel.substr(0, slash + 1) + std::string(kTempPrefix) + "aB3dE5",
              "# half");
      } else {
        Write(rel, "# " + title + "\n");
      }
      // This picks k = 3, 40, 77 and so on, 30 notes in all. k = 965 is also one of the backups
      // (d80, i = 5), so that note is first put back and then fails to open.
      if (k % 37 == 3) {
        broken.push_back(P(rel));
        want_skips.push_back("skipping " + P(rel) + ": ");
        continue;
      }
      want_paths.push_back(P(rel));
      want_titles.push_back(title);
    }
  }
  // Each broken note turns into a link just before it is opened, so its
  // open fails as an unreadable file's would; the hook runs on the reading
  // threads.
  SetWalkOpenHookForTesting([&](const std::string& p) {
    // broken was filled in walk order, so it is already sorted as binary_search needs. Nothing
    // changes it during the load, so the reading threads can share it without a lock.
    if (std::binary_search(broken.begin(), broken.end(), p)) {
      ::unlink(p.c_str());
      ::symlink("/", p.c_str());
    }
  });
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view line) { lines.emplace_back(line); });
  auto got = LoadAll(root_);
  log::SetSink(nullptr);
  // The hook refers to the local broken, so it is cleared before the test returns.
  SetWalkOpenHookForTesting(nullptr);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Paths(*got), want_paths);
  std::vector<std::string> titles;
  for (const auto& r : *got) titles.push_back(r->title);
  EXPECT_EQ(titles, want_titles);
  // One line for each broken note and none for the restored backups or the removed temporary
  // files.
  ASSERT_EQ(lines.size(), want_skips.size()) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_THAT(lines[i], HasSubstr(want_skips[i])) << i;
    // The first newline is also the last character, so each call of the sink brings exactly one
    // whole line.
    EXPECT_EQ(lines[i].find('\n'), lines[i].size() - 1) << lines[i];
  }
}

// A process that may open few files still loads every note of a wide
// tree: the load holds no more directories open than it can spare.
TEST_F(LoadAllTest, FewDescriptorsStillLoadEveryNote) {
  constexpr int kDirs = 90, kPerDir = 12;
  for (int d = 0; d < kDirs; ++d) {
    for (int i = 0; i < kPerDir; ++i) {
      // The same 12 identifiers return in every directory. Records are not merged by identifier,
      // so 90 * 12 = 1080 are still expected.
      Write(fmt::format("d{:02d}/20240101T0000{:02d}--n.md", d, i), "# T\n");
    }
  }
  // A lowered hard limit cannot be raised again without privilege, so it is set in a child and the
  // later tests keep theirs.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // 16 descriptors, with the standard streams among them, are far fewer than the 90 directories,
    // so a load that kept each directory open would run out.
    struct rlimit rl = {16, 16};
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) ::_exit(2);
    // A note that cannot be opened is skipped with a log line, so a count of zero shows that no
    // open failed on the way.
    size_t lines = 0;
    log::SetSink([&](std::string_view) { ++lines; });
    auto got = LoadAll(root_);
    ::_exit(got && got->size() == size_t{kDirs * kPerDir} && lines == 0 ? 0
                                                                        : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Status 2 means the limit could not be set, 1 that notes were missing or something was logged.
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// One reading for every reader: the block's values where it has the key,
// else the first heading (title only), else the name.
TEST(RecordFromHeadTest, BlockThenHeadingThenName) {
  // Each source is chosen field by field: in the first case the title comes from the block and the
  // tag n from the name, since the block has no tags.
  struct Case {
    std::string name;
    std::string content;
    std::string title;
    std::vector<std::string> tags;
    std::string signature;
  };
  // Tags come out in lower case, so :a:B: gives a and b, and the extension matches in either case.
  // An org heading counts at any level, but in Markdown "## Second level" is passed over for "#
  // Top level". Text files and pictures have no headings at all.
  const Case cases[] = {
      {"20240101T120000--name__n.org",
       "#+title: Alpha\n* Beta\n",
       "Alpha",
       {"n"},
       ""},
      {"20240101T120000--name__n.org",
       "intro\n* Beta\n** Gamma\n",
       "Beta",
       {"n"},
       ""},
      {"20240101T120000--name.org", "** Deep  \t\n", "Deep", {}, ""},
      {"20240101T120000--name.ORG", "#+title: Upper\n", "Upper", {}, ""},
      {"20240101T120000--name.org",
       "#+filetags: :a:B:\n\n* Head\n",
       "Head",
       {"a", "b"},
       ""},
      {"20240101T120000--name__x.md",
       "---\ntitle: \"Quoted\"\ntags: [\"q\", \"R\"]\n---\n# Heading\n",
       "Quoted",
       {"q", "r"},
       ""},
      {"20240101T120000--name.md",
       "---\ntitle: 'Single'\n---\n",
       "Single",
       {},
       ""},
      {"20240101T120000--name.md",
       "+++\ntitle = \"Toml | bar\"\ntags = [\"t\"]\n+++\n\n# From Heading\n",
       "Toml | bar",
       {"t"},
       ""},
      {"20240101T120000--name.md",
       "+++\ndate = 2024-01-01\n+++\n# Heading\n",
       "Heading",
       {},
       ""},
      {"20240101T120000--name.md",
       "## Second level\n# Top level\n",
       "Top level",
       {},
       ""},
      {"20240101T120000--from-name__a.md",
       "no heading\n",
       "from name",
       {"a"},
       ""},
      {"20240101T120000--name.txt",
       "title:      Plain text\ntags:       x  y\nsignature:  sig\n"
       "---------------------------\n\nbody\n",
       "Plain text",
       {"x", "y"},
       "sig"},
      {"20240101T120000==named--name.txt",
       "# Not a heading here\n",
       "name",
       {},
       "named"},
      {"20240101T120000--name__tag.jpg", "# Heading\n", "name", {"tag"}, ""},
      // A block title line present but empty is the block's value.
      {"20240101T120000--name.md",
       "---\ntitle: \"\"\n---\n# Heading\n",
       "",
       {},
       ""},
  };
  for (const auto& c : cases) {
    // The content is passed in, so nothing has to exist under /n/; the path serves for the name
    // and its extension.
    note::Metadata md = RecordFromHead("/n/" + c.name, c.content);
    EXPECT_EQ(md.identifier, "20240101T120000") << c.name;
    EXPECT_EQ(md.title, c.title) << c.name << " " << Quote(c.content);
    EXPECT_EQ(md.tags, c.tags) << c.name << " " << Quote(c.content);
    EXPECT_EQ(md.signature, c.signature) << c.name << " " << Quote(c.content);
  }
}

TEST(HeadingTitleTest, OnlyRealHeadings) {
  struct Case {
    std::string content, ext, want;
  };
  // A heading needs a blank after its marks, and a tab will do: "*bold*" and "#hashtag" are
  // ordinary text while "#\tTab" gives "Tab". Marks with nothing but blanks after them give an
  // empty title, and a last line without a newline still counts.
  const Case cases[] = {
      {"*bold* text\n* Real\n", ".org", "Real"},    {"*\n*  \n", ".org", ""},
      {"#hashtag\n## Two\n#\tTab\n", ".md", "Tab"}, {"# Heading\n", ".txt", ""},
      {"no newline\n# Last", ".md", "Last"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HeadingTitle(c.content, c.ext), c.want) << Quote(c.content);
  }
}

using ExtractTest = TreeTest;

TEST_F(ExtractTest, MetadataOfOneFile) {
  Write("20240101T120000.md", "plain body\n");
  Write("20240101T120001--name-title.md", "---\ntitle: Content Title\n---\n");
  auto bare = ExtractMetadata(root_, P("20240101T120000.md"));
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)->path, P("20240101T120000.md"));
  EXPECT_EQ((*bare)->identifier, "20240101T120000");
  // With neither a block, a heading nor a title in the name, the title is empty and the record is
  // still returned.
  EXPECT_EQ((*bare)->title, "");
  auto titled = ExtractMetadata(root_, P("20240101T120001--name-title.md"));
  ASSERT_TRUE(titled);
  EXPECT_EQ((*titled)->title, "Content Title");
  // A file that cannot be read still gives its record, with the name's
  // title; one that is not there gives none.
  ASSERT_EQ(::mkfifo(P("20240101T120002--not-read.org").c_str(), 0600), 0);
  // No one writes to this FIFO, so the call has to return without waiting for data.
  auto fifo = ExtractMetadata(root_, P("20240101T120002--not-read.org"));
  ASSERT_TRUE(fifo);
  EXPECT_EQ((*fifo)->identifier, "20240101T120002");
  EXPECT_EQ((*fifo)->title, "not read");
  auto missing = ExtractMetadata(root_, P("20240101T120003--gone-away.org"));
  ASSERT_FALSE(missing);
  // IsNoteGone lets a caller tell a file that has vanished from one that is there but cannot be
  // read.
  EXPECT_TRUE(IsNoteGone(missing.error()));
}

TEST_F(ExtractTest, FrontMatterOfOneFile) {
  Write("20240101T120000--t.MD",
        "---\ntitle:      Hello\ntags:       [a, b]\n"
        "identifier: 20240101T120000\nsignature:  s\n---\n\nbody\n");
  auto got = ExtractFrontMatter(P("20240101T120000--t.MD"));
  ASSERT_TRUE(got) << got.error().message();
  // The extension .MD is recognised like .md, and the opening line of hyphens marks the block as
  // YAML.
  EXPECT_EQ(got->file_type, note::FileType::kMdYaml);
  EXPECT_EQ(got->fm.title, "Hello");
  EXPECT_THAT(got->fm.tags, ElementsAre("a", "b"));
  EXPECT_EQ(got->fm.identifier, "20240101T120000");
  EXPECT_EQ(got->fm.signature, "s");

  // Unlike ExtractMetadata, this call takes no notes directory. A missing file comes back as an
  // error that keeps both the path and ENOENT.
  auto missing = ExtractFrontMatter(P("none.md"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to read file: open " +
                                           P("none.md") +
                                           ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(ENOENT));
}

}  // namespace
}  // namespace tavelo::store
