/*
 * Tests directory handles that look up subdirectories, stage temporary files and rename them,
 * while refusing links and paths that leave the opened directory. Each test runs twice, with the
 * openat2 switch off and on, and must see the same results both ways. The switch and the operation
 * hook are set through free functions and outlast a Dir, so the fixture resets them after each
 * test.
 */
#include "base/dir.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/files.h"

namespace tavelo::file {
namespace {

using ::testing::HasSubstr;

class DirTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    UseOpenat2ForTesting(GetParam());
    ::mkdir((root_ + "/a").c_str(), 0755);
    ::mkdir((root_ + "/a/b").c_str(), 0755);
    ::mkdir((root_ + "/outside").c_str(), 0755);
    ::symlink((root_ + "/outside").c_str(), (root_ + "/a/away").c_str());
    ::symlink("b", (root_ + "/a/alias").c_str());
  }
  // Runs even when an ASSERT ended the test early. A hook left installed would refer to locals of
  // a finished test.
  void TearDown() override {
    UseOpenat2ForTesting(true);
    SetFileOpHookForTesting(nullptr);
  }
  bool Exists(const std::string& rel) const {
    // lstat looks at the link itself, so a dangling link still counts as existing.
    struct stat st;
    return ::lstat((root_ + "/" + rel).c_str(), &st) == 0;
  }

  testfiles::ScopedTempDir tmp_{"dir"};
  // Initialised from tmp_, which therefore has to be declared first.
  const std::string root_ = tmp_.path();
};

TEST_P(DirTest, SubdirectoriesAreReachedWithoutAnyLink) {
  auto top = Dir::Open(root_ + "/a");
  ASSERT_TRUE(top) << top.error().message();
  auto b = top->Sub("b");
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->path(), root_ + "/a/b");
  // "alias" points to b, inside the tree, and is refused all the same: being a link is enough.
  // "b/../../outside" goes down one level and up two, so it ends beside a.
  struct Case {
    std::string rel;
    std::string why;
  } refused[] = {
      {"away", "symbolic link"},      {"away/x", "symbolic link"},
      {"alias", "symbolic link"},     {"../outside", "outside"},
      {"b/../../outside", "outside"}, {"/etc", "outside"},
  };
  for (const Case& c : refused) {
    auto r = top->Sub(c.rel);
    ASSERT_FALSE(r) << c.rel;
    EXPECT_THAT(r.error().message(), HasSubstr(c.why)) << c.rel;
    // Asking for creation must not loosen the check. If "away/x" were followed here, it would make
    // outside/x.
    EXPECT_FALSE(top->Sub(c.rel, true)) << c.rel;
  }
  EXPECT_FALSE(Exists("outside/x"));
  // Missing directories are made only when asked, and only inside.
  EXPECT_FALSE(top->Sub("b/new/deeper"));
  ASSERT_TRUE(top->Sub("b/new/deeper", true));
  EXPECT_TRUE(Exists("a/b/new/deeper"));
}

TEST_P(DirTest, TheSeamFailsOrWatchesEachOperation) {
  auto top = Dir::Open(root_ + "/a");
  ASSERT_TRUE(top);
  std::vector<std::string> seen;
  // The hook's return value is the errno to fail with, and 0 lets the operation go ahead. Here
  // renames alone fail.
  SetFileOpHookForTesting([&](FileOp op, std::string_view name) {
    seen.emplace_back(name);
    return op == FileOp::kRename ? EIO : 0;
  });
  auto tmp = DirTemp::Create(*top, ".t-");
  ASSERT_TRUE(tmp);
  ASSERT_TRUE(tmp->Write("text"));
  ASSERT_TRUE(tmp->Finish(0640));
  auto r = top->RenameNoReplace(tmp->name(), "c");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(EIO));
  EXPECT_FALSE(Exists("a/c"));
  EXPECT_GE(seen.size(), 3u);
  const std::string name = tmp->name();
  SetFileOpHookForTesting(nullptr);
  // The failed rename left the temporary under its own name, so the same rename works once the
  // hook is gone.
  ASSERT_TRUE(top->RenameNoReplace(name, "c"));
  // A name taken is never replaced.
  std::string left;
  {
    auto again = DirTemp::Create(*top, ".t-");
    ASSERT_TRUE(again);
    left = again->name();
    EXPECT_TRUE(top->RenameNoReplace(left, "c").error().Is(EEXIST));
  }
  // Not kept: gone with its owner.
  EXPECT_FALSE(Exists("a/" + left));
  auto st = top->Stat("c");
  ASSERT_TRUE(st);
  // The mask drops the file type bits. The mode given to Finish came along with the rename.
  EXPECT_EQ(st->st_mode & 07777, 0640u);
}

INSTANTIATE_TEST_SUITE_P(OpenAt2AndWalk, DirTest, ::testing::Bool());

}  // namespace
}  // namespace tavelo::file
