// The service following its notes tree: changes other programs make on
// disk reach the records, the index and the backlinks, the service's own
// changes are not applied twice, and where watching falls short the whole
// tree is reconciled.
#include "service/watch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "note/metadata.h"
#include "service/fixture.h"
#include "store/change.h"
#include "store/loader.h"

namespace tavelo::service::testing {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;

class WatchServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    notes_ = tmp_.path() + "/notes";
    MakeDirs("sub");
    WriteFile("20240101T000001--one.md", Md("One"));
    WriteFile("sub/20240101T000002--two.md",
              Md("Two") + "See tavelo:20240101T000001\n");
  }
  void TearDown() override {
    follower_.reset();
    ServiceTest::TearDown();
  }

  // The service over the tree, and its follower once it has taken the
  // tree in.
  void Follow(TreeFollower::Options options = {}) {
    auto loaded = store::LoadAll(notes_);
    ASSERT_TRUE(loaded);
    Start(std::move(*loaded), {}, notes_);
    options.watch.quiet = milliseconds(20);
    options.watch.longest = milliseconds(200);
    if (options.period == std::chrono::seconds(30)) {
      options.period = std::chrono::hours(1);
    }
    options.log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    };
    follower_ = std::make_unique<TreeFollower>(srv_.get(), std::move(options));
    follower_->WaitForRounds(0, milliseconds(20000));
  }

  // Waits on the service's change notice until holds() is true; false
  // when it is not after a long while.
  bool Until(const std::function<bool()>& holds) {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
      uint64_t seen = srv_->ChangeCount();
      if (holds()) return true;
      (void)srv_->WaitForChange(seen, milliseconds(500));
    }
    return holds();
  }

  std::shared_ptr<note::Metadata> Find(const std::string& id) {
    auto n = srv_->FindNote(id);
    return n ? *n : nullptr;
  }
  bool Has(const std::string& id, const std::string& rel,
           const std::string& title) {
    auto n = Find(id);
    return n && n->path == P(rel) && n->title == title;
  }
  bool Gone(const std::string& id) { return Find(id) == nullptr; }

  // A note written after everything else: once it is in, every change
  // made before it has been applied.
  void Settle() {
    std::string id = "2099010" + std::to_string(1 + markers_ / 10) + "T00000" +
                     std::to_string(markers_ % 10);
    ++markers_;
    WriteFile(id + "--marker.md", Md("Marker"));
    ASSERT_TRUE(Until([&] { return Find(id) != nullptr; }));
  }

  std::string P(const std::string& rel) const { return notes_ + "/" + rel; }
  void MakeDirs(const std::string& rel) {
    std::filesystem::create_directories(P(rel));
  }
  void WriteFile(const std::string& rel, const std::string& text) {
    std::ofstream(P(rel), std::ios::binary) << text;
  }
  void Rename(const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from;
  }
  static std::string Md(const std::string& title) {
    return "---\ntitle: " + title + "\n---\n\nbody\n";
  }
  std::vector<std::string> Logged() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  TempDir tmp_;
  std::string notes_;
  std::unique_ptr<TreeFollower> follower_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
  int markers_ = 0;
};

TEST_F(WatchServiceTest, FollowsWhatOtherProgramsDoToNoteFiles) {
  Follow();
  const std::string one = "20240101T000001", two = "20240101T000002";

  WriteFile("20240101T000003--three.md", Md("Three"));
  EXPECT_TRUE(Until([&] {
    return Has("20240101T000003", "20240101T000003--three.md", "Three");
  })) << "added";

  WriteFile("20240101T000001--one.md", Md("Changed"));
  EXPECT_TRUE(Until([&] {
    return Has(one, "20240101T000001--one.md", "Changed");
  })) << "changed";
  // The index and the lookups answer from the new record.
  EXPECT_THAT(srv_->GetIndexContent(), HasSubstr(Line(one, "Changed")));

  Rename(P("20240101T000001--one.md"), P("20240101T000001--renamed.md"));
  EXPECT_TRUE(Until([&] {
    return Has(one, "20240101T000001--renamed.md", "Changed");
  })) << "renamed";

  MakeDirs("other");
  Rename(P("sub/20240101T000002--two.md"), P("other/20240101T000002--two.md"));
  EXPECT_TRUE(Until([&] {
    return Has(two, "other/20240101T000002--two.md", "Two");
  })) << "moved between subdirectories";
  // The backlinks read the moved file.
  EXPECT_THAT(srv_->GetBacklinks(one), HasSubstr(two));

  // git checkout: the new text renamed over the file.
  WriteFile("other/.checkout-tmp", Md("Checked out"));
  Rename(P("other/.checkout-tmp"), P("other/20240101T000002--two.md"));
  EXPECT_TRUE(Until([&] {
    return Has(two, "other/20240101T000002--two.md", "Checked out");
  })) << "replaced by rename";

  // An editor's save: a temporary file beside it, renamed over it.
  WriteFile("other/20240101T000002--two.md.swp", Md("Saved"));
  Rename(P("other/20240101T000002--two.md.swp"),
         P("other/20240101T000002--two.md"));
  EXPECT_TRUE(Until([&] {
    return Has(two, "other/20240101T000002--two.md", "Saved");
  })) << "saved by an editor";

  ASSERT_EQ(::unlink(P("other/20240101T000002--two.md").c_str()), 0);
  EXPECT_TRUE(Until([&] { return Gone(two); })) << "deleted";
  EXPECT_EQ(srv_->GetBacklinks(one), "");
}

TEST_F(WatchServiceTest, FollowsDirectoriesMovedOutAndIn) {
  Follow();
  const std::string outside = tmp_.path() + "/outside";
  Rename(P("sub"), outside);
  EXPECT_TRUE(Until([&] { return Gone("20240101T000002"); }));

  std::filesystem::create_directories(outside + "/deep");
  std::ofstream(outside + "/deep/20240101T000004--four.org", std::ios::binary)
      << "#+title: Four\n";
  Rename(outside, P("back"));
  EXPECT_TRUE(Until([&] {
    return Has("20240101T000002", "back/20240101T000002--two.md", "Two") &&
           Has("20240101T000004", "back/deep/20240101T000004--four.org",
               "Four");
  }));
  // And watched from then on.
  WriteFile("back/deep/20240101T000004--four.org", "#+title: Vier\n");
  EXPECT_TRUE(Until([&] {
    return Has("20240101T000004", "back/deep/20240101T000004--four.org",
               "Vier");
  }));
}

// The service's own rewrite comes back from the watcher and finds the
// record already as the file says: nothing is applied.
TEST_F(WatchServiceTest, TheServicesOwnRewriteIsNotAppliedTwice) {
  Follow();
  const std::string one = "20240101T000001";
  ASSERT_TRUE(srv_->WriteField(one, NoteField::kTitle, "Own title"));
  auto after = Find(one);
  ASSERT_TRUE(after);
  ASSERT_EQ(after->path, P("20240101T000001--own-title.md"));
  const uint64_t written = store::FileReplacements();
  Settle();
  EXPECT_EQ(Find(one), after) << "the record was replaced again";
  EXPECT_EQ(store::FileReplacements(), written);
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(notes_)) {
    names.push_back(e.path().filename());
  }
  EXPECT_THAT(names,
              ::testing::Not(::testing::Contains(HasSubstr(".tavelo-"))));
}

// The batches of the service's own changes come while it goes on changing
// the same note: each waits for the change at hand to end, which then
// finds its record where it left it and succeeds.
TEST_F(WatchServiceTest, BatchesWaitForTheServicesChangeOfTheNote) {
  TreeFollower::Options options;
  Follow(options);
  follower_.reset();
  options.watch.quiet = milliseconds(0);
  options.watch.longest = milliseconds(0);
  options.being_written = {};
  follower_ = std::make_unique<TreeFollower>(srv_.get(), options);
  follower_->WaitForRounds(0, milliseconds(20000));
  const std::string one = "20240101T000001";
  for (int i = 0; i < 300; ++i) {
    auto w = srv_->WriteField(one, NoteField::kTitle,
                              "Title " + std::to_string(i % 7));
    ASSERT_TRUE(w) << "write " << i << ": " << w.error().message();
  }
}

// A file renamed on disk while the service changes the same note: at the
// end there is one file, and its record names it and holds its block.
TEST_F(WatchServiceTest, AChangeOnDiskRacingTheServicesChangeOfTheNote) {
  Follow();
  const std::string one = "20240101T000001";
  std::atomic<bool> done{false};
  std::thread outside([&] {
    for (int i = 0; i < 40 && !done.load(); ++i) {
      for (const auto& e : std::filesystem::directory_iterator(notes_)) {
        std::string name = e.path().filename();
        if (!name.starts_with(one + "--")) continue;
        std::error_code ec;
        std::filesystem::rename(
            e.path(), P(one + "--outside-" + std::to_string(i) + ".md"), ec);
        break;
      }
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < 40; ++i) {
    // A write may find its file renamed away meanwhile and fail: that is
    // a refusal, never a lost file.
    (void)srv_->WriteField(one, NoteField::kTitle,
                           "Title " + std::to_string(i));
  }
  done.store(true);
  outside.join();
  Settle();
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(notes_)) {
    std::string name = e.path().filename();
    if (name.starts_with(one)) files.push_back(e.path());
  }
  ASSERT_EQ(files.size(), 1u);
  auto rec = Find(one);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->path, files[0]);
  auto parsed = store::ExtractFrontMatter(files[0]);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(rec->title, parsed->fm.title);
}

// After lost events the whole tree is reconciled: a record out of step
// with its file, which no event names, is put right.
TEST_F(WatchServiceTest, AnOverflowReconcilesTheWholeTree) {
  Follow();
  const std::string one = "20240101T000001";
  // The record replaced stays alive: the service's identifier index views
  // its identifier.
  std::shared_ptr<note::Metadata> held;
  {
    std::unique_lock state(srv_->mu);
    held = srv_->notes[0];
    auto stale = std::make_shared<note::Metadata>(*srv_->notes[0]);
    ASSERT_EQ(stale->identifier, one);
    stale->title = "Stale";
    srv_->notes[0] = stale;
  }
  follower_->InjectOverflowForTesting();
  EXPECT_TRUE(Until([&] { return Find(one) && Find(one)->title == "One"; }));
  follower_->InjectOverflowForTesting();
  Settle();
  int told = 0;
  for (const auto& l : Logged())
    told += l.find("overflowed") != std::string::npos;
  EXPECT_EQ(told, 1);
}

// Past the limit of watches the unwatched directories are reconciled
// every period, and the log says once why and what to do.
TEST_F(WatchServiceTest, PastTheWatchLimitTheTreeIsReconciledPeriodically) {
  TreeFollower::Options options;
  options.watch.max_watches = 1;  // the top only
  options.period = milliseconds(100);
  Follow(options);
  WriteFile("sub/20240101T000005--unwatched.md", Md("Unwatched"));
  EXPECT_TRUE(Until([&] {
    return Has("20240101T000005", "sub/20240101T000005--unwatched.md",
               "Unwatched");
  }));
  WriteFile("sub/20240101T000005--unwatched.md", Md("Again"));
  EXPECT_TRUE(Until([&] {
    return Has("20240101T000005", "sub/20240101T000005--unwatched.md", "Again");
  }));
  int told = 0;
  for (const auto& l : Logged()) {
    if (l.find("max_user_watches") != std::string::npos) {
      ++told;
      EXPECT_THAT(l, HasSubstr("limit of inotify watches"));
    }
  }
  EXPECT_EQ(told, 1);
}

// Without a watch at all (here: the directory is not there yet) the tree
// is reconciled every period, and watching is tried again then.
TEST_F(WatchServiceTest, WithoutAWatchTheTreeIsReconciledPeriodically) {
  const std::string later = tmp_.path() + "/later";
  Start({}, {}, later);
  TreeFollower::Options options;
  options.period = milliseconds(100);
  options.log = [this](std::string_view line) {
    std::lock_guard lock(log_mu_);
    log_.emplace_back(line);
  };
  follower_ = std::make_unique<TreeFollower>(srv_.get(), options);
  follower_->WaitForRounds(0, milliseconds(20000));
  std::filesystem::create_directories(later);
  std::ofstream(later + "/20240101T000007--late.md", std::ios::binary)
      << Md("Late");
  EXPECT_TRUE(Until([&] { return Find("20240101T000007") != nullptr; }));
  // Watched by now or soon: a change is followed either way.
  std::ofstream(later + "/20240101T000007--late.md", std::ios::binary)
      << Md("Later");
  EXPECT_TRUE(Until([&] {
    auto n = Find("20240101T000007");
    return n && n->title == "Later";
  }));
  int told = 0;
  for (const auto& l : Logged()) {
    if (l.find("failed to watch") != std::string::npos) {
      ++told;
      EXPECT_THAT(l, HasSubstr("every 0.1 s"));
    }
  }
  EXPECT_EQ(told, 1);
}

// A cd moves the watch to the new directory.
TEST_F(WatchServiceTest, FollowsTheDirectoryAfterCd) {
  Follow();
  const std::string other = tmp_.path() + "/other";
  std::filesystem::create_directories(other);
  ASSERT_TRUE(Write("ctl", "cd " + other));
  const uint64_t seen = follower_->Rounds();
  // Rounds after the cd run on the new directory's watch.
  follower_->WaitForRounds(seen + 1, milliseconds(20000));
  std::ofstream(other + "/20240101T000006--there.md", std::ios::binary)
      << Md("There");
  EXPECT_TRUE(Until([&] {
    auto n = Find("20240101T000006");
    return n && n->title == "There";
  }));
}

// However many paths a batch names, it is one change of the records.
TEST_F(WatchServiceTest, ABatchIsOneChangeNotice) {
  auto loaded = store::LoadAll(notes_);
  ASSERT_TRUE(loaded);
  Start(std::move(*loaded), {}, notes_);
  std::vector<std::string> paths;
  for (int i = 0; i < 300; ++i) {
    std::string rel = "sub/20240201T" + std::to_string(100000 + i) + "--n.md";
    WriteFile(rel, Md("N"));
    paths.push_back(P(rel));
  }
  const uint64_t before = srv_->ChangeCount();
  auto r = srv_->ReconcilePaths(paths, {});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->added, 300u);
  EXPECT_EQ(srv_->ChangeCount(), before + 1);
  // Nothing new: no notice at all.
  auto again = srv_->ReconcilePaths(paths, {});
  ASSERT_TRUE(again);
  EXPECT_EQ(srv_->ChangeCount(), before + 1);
}

}  // namespace
}  // namespace tavelo::service::testing
