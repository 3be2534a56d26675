#include "store/watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "store/tree_fixture.h"

namespace tavelo::store {
namespace {

using std::chrono::milliseconds;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

class WatchTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    notes_ = P("notes");
    MakeDirs("notes/sub");
  }

  void StartWatching(WatchOptions options = {}) {
    options.quiet = milliseconds(20);
    options.longest = milliseconds(200);
    auto w = WatchTree(notes_, options);
    ASSERT_TRUE(w) << w.error().message();
    watcher_ = std::move(*w);
  }

  // Takes batches until one names path (every path seen on the way is
  // kept in seen_); false when none did within a long while.
  bool WaitFor(const std::string& path) {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
      auto batch = watcher_->Next(milliseconds(200));
      if (!batch) return false;
      if (batch->overflow) overflowed_ = true;
      for (const auto& p : batch->paths) seen_.push_back(p);
      if (std::ranges::find(batch->paths, path) != batch->paths.end()) {
        return true;
      }
    }
    return false;
  }

  // A note file written as another program would, then a marker note
  // written after it: once the marker is reported, whatever the first
  // write raised has been reported too.
  std::string Marker() {
    std::string rel =
        "notes/20990101T" + std::to_string(100000 + markers_++) + "--marker.md";
    Write(rel, "marker\n");
    return P(rel);
  }

  std::string notes_;
  std::unique_ptr<TreeWatcher> watcher_;
  std::vector<std::string> seen_;
  bool overflowed_ = false;
  int markers_ = 0;
};

TEST_F(WatchTest, ReportsNoteFilesMadeChangedAndRemoved) {
  StartWatching();
  EXPECT_EQ(watcher_->Shortfall(), "");
  EXPECT_FALSE(watcher_->AtWatchLimit());
  Write("notes/20240101T000001--one.md", "---\ntitle: one\n---\n");
  EXPECT_TRUE(WaitFor(P("notes/20240101T000001--one.md")));
  Write("notes/sub/20240101T000002--two.org", "#+title: two\n");
  EXPECT_TRUE(WaitFor(P("notes/sub/20240101T000002--two.org")));
  ASSERT_EQ(::unlink(P("notes/sub/20240101T000002--two.org").c_str()), 0);
  EXPECT_TRUE(WaitFor(P("notes/sub/20240101T000002--two.org")));
}

// The program's own scratch files and files that are no notes say nothing.
TEST_F(WatchTest, LeavesScratchFilesAndOtherNamesOut) {
  StartWatching();
  Write("notes/.tavelo-tmp-abc123", "x");
  Write("notes/.tavelo-bak-20240101T000001--one.md", "x");
  Write("notes/README", "x");
  Write("notes/sub/notes.txt", "x");
  std::string marker = Marker();
  ASSERT_TRUE(WaitFor(marker));
  EXPECT_THAT(seen_, Not(Contains(HasSubstr(".tavelo-"))));
  EXPECT_THAT(seen_, Not(Contains(HasSubstr("README"))));
  EXPECT_THAT(seen_, Not(Contains(HasSubstr("notes.txt"))));
}

// A directory made after the start is watched before it is reported,
// however deep it goes.
TEST_F(WatchTest, WatchesNewDirectories) {
  StartWatching();
  MakeDirs("notes/new/deeper");
  Write("notes/new/deeper/20240101T000003--x.md", "x\n");
  std::string marker = Marker();
  ASSERT_TRUE(WaitFor(marker));
  EXPECT_THAT(seen_, Contains(P("notes/new/")));
  Write("notes/new/deeper/20240101T000004--y.md", "y\n");
  EXPECT_TRUE(WaitFor(P("notes/new/deeper/20240101T000004--y.md")));
}

TEST_F(WatchTest, FollowsDirectoriesRenamedWithinIntoAndOutOfTheTree) {
  MakeDirs("notes/sub/inner");
  MakeDirs("outside/brought/inner");
  StartWatching();

  // Renamed within: changes below it come under the new path.
  ASSERT_EQ(::rename(P("notes/sub").c_str(), P("notes/moved").c_str()), 0);
  ASSERT_TRUE(WaitFor(P("notes/moved/")));
  EXPECT_THAT(seen_, Contains(P("notes/sub/")));
  Write("notes/moved/inner/20240101T000005--a.md", "a\n");
  EXPECT_TRUE(WaitFor(P("notes/moved/inner/20240101T000005--a.md")));

  // Brought in from outside: watched from then on.
  ASSERT_EQ(::rename(P("outside/brought").c_str(), P("notes/brought").c_str()),
            0);
  ASSERT_TRUE(WaitFor(P("notes/brought/")));
  Write("notes/brought/inner/20240101T000006--b.md", "b\n");
  EXPECT_TRUE(WaitFor(P("notes/brought/inner/20240101T000006--b.md")));

  // Taken out: no longer watched.
  ASSERT_EQ(::rename(P("notes/moved").c_str(), P("outside/moved").c_str()), 0);
  ASSERT_TRUE(WaitFor(P("notes/moved/")));
  seen_.clear();
  Write("outside/moved/inner/20240101T000007--c.md", "c\n");
  std::string marker = Marker();
  ASSERT_TRUE(WaitFor(marker));
  EXPECT_THAT(seen_, Not(Contains(HasSubstr("20240101T000007"))));
}

// A link to a directory outside the tree is not watched through.
TEST_F(WatchTest, DoesNotWatchThroughLinks) {
  MakeDirs("outside");
  Symlink(P("outside"), "notes/link");
  StartWatching();
  Write("outside/20240101T000008--far.md", "far\n");
  std::string marker = Marker();
  ASSERT_TRUE(WaitFor(marker));
  EXPECT_THAT(seen_, Not(Contains(HasSubstr("20240101T000008"))));
}

TEST_F(WatchTest, ReportsTheLimitOfWatchesAndStillWatchesWhatItCan) {
  MakeDirs("notes/sub2");
  WatchOptions options;
  options.max_watches = 2;
  StartWatching(options);
  EXPECT_THAT(watcher_->Shortfall(), HasSubstr("limit of inotify watches"));
  EXPECT_TRUE(watcher_->AtWatchLimit());
  Write("notes/20240101T000009--top.md", "top\n");
  EXPECT_TRUE(WaitFor(P("notes/20240101T000009--top.md")));
}

TEST_F(WatchTest, AnOverflowAsksForTheWholeTree) {
  StartWatching();
  watcher_->InjectOverflowForTesting();
  auto batch = watcher_->Next(milliseconds(20000));
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->overflow);
}

// What is queued when the watcher looks is one batch, however much.
TEST_F(WatchTest, ABurstOfChangesIsOneBatch) {
  StartWatching();
  for (int i = 0; i < 200; ++i) {
    Write("notes/sub/20240102T" + std::to_string(100000 + i) + "--n.md", "n\n");
  }
  auto batch = watcher_->Next(milliseconds(20000));
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->paths.size(), 200u);
  EXPECT_FALSE(batch->overflow);
}

TEST_F(WatchTest, StopEndsAWait) {
  StartWatching();
  std::thread stopper([&] { watcher_->Stop(); });
  EXPECT_FALSE(watcher_->Next(std::nullopt));
  stopper.join();
}

TEST(WatchPaths, WalkOrderAndTopmost) {
  struct Case {
    std::vector<std::string> in, want;
  } cases[] = {
      {{"/n/b", "/n/a"}, {"/n/a", "/n/b"}},
      // A directory comes before what lies in it, and stands for it.
      {{"/n/a/x", "/n/a", "/n/a.md"}, {"/n/a", "/n/a.md"}},
      // Element by element: "a" and all below it come before "a-b".
      {{"/n/a-b", "/n/a/z"}, {"/n/a/z", "/n/a-b"}},
      {{"/n/x", "/n/x", "/n/xy"}, {"/n/x", "/n/xy"}},
  };
  for (auto& c : cases) {
    std::vector<std::string> got = c.in;
    KeepTopmost(&got);
    EXPECT_EQ(got, c.want);
  }
  EXPECT_TRUE(WalkOrderLess("/n/a/z", "/n/a-b"));
  EXPECT_FALSE(WalkOrderLess("/n/a-b", "/n/a/z"));
  EXPECT_TRUE(WalkOrderLess("/n/a", "/n/a/b"));
  EXPECT_FALSE(WalkOrderLess("/n/a", "/n/a"));
}

TEST(WatchFileSystems, NetworkAndUserSpaceOnesReportNoOutsideChanges) {
  EXPECT_EQ(FileSystemWithoutEvents(0x6969), "nfs");
  EXPECT_EQ(FileSystemWithoutEvents(0x65735546), "fuse");
  EXPECT_EQ(FileSystemWithoutEvents(static_cast<long>(0xff534d42)), "cifs");
  EXPECT_EQ(FileSystemWithoutEvents(0xEF53), "");      // ext4
  EXPECT_EQ(FileSystemWithoutEvents(0x01021994), "");  // tmpfs
}

}  // namespace
}  // namespace tavelo::store
