// The reconcile of the paths a watcher saw change, checked against what a
// load of the whole tree finds after the same change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/log.h"
#include "store/loader.h"
#include "store/reconcile.h"
#include "store/tree_fixture.h"

namespace tavelo::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What a comparison of two trees looks at. Row holds neither signature nor aliases, so a
// difference in those alone does not fail a test here.
struct Row {
  std::string id, path, title;
  std::vector<std::string> tags;
  bool operator==(const Row&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and prints rows with it when a comparison
// fails. Tags are compared but not printed.
void PrintTo(const Row& r, std::ostream* os) {
  *os << r.id << " " << r.path << " " << Quote(r.title);
}

class WatchPathsTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    notes_ = P("notes");
    MakeDirs("notes/a");
    MakeDirs("notes/b");
    MakeDirs("outside");
    // The sink holds this fixture's address, so TearDown has to clear it before the fixture is
    // destroyed.
    log::SetSink([this](std::string_view l) { log_.emplace_back(l); });
  }
  void TearDown() override { log::SetSink(nullptr); }

  // EXPECT rather than ASSERT, because a fatal assertion can only stand in a function that returns
  // void. A failed load is recorded and gives an empty result.
  note::Results Load() {
    auto loaded = LoadAll(notes_);
    EXPECT_TRUE(loaded) << loaded.error().message();
    return loaded ? *loaded : note::Results{};
  }

  // current with what got found put in place.
  static note::Results Applied(note::Results current, Reconciled got) {
    // Records are matched by pointer, not by identifier. The match gets a new object instead of
    // being written to, since current shares its records with the caller's results, and the tests
    // apply several outcomes to the same starting records.
    for (auto& [rec, values] : got.updates) {
      for (auto& n : current) {
        if (n == rec) n = std::make_shared<note::Metadata>(values);
      }
    }
    // This also goes by pointer, so a record replaced by the loop above would no longer be found
    // here.
    std::erase_if(current, [&](const auto& n) {
      return std::ranges::find(got.gone, n) != got.gone.end();
    });
    // New notes go to the end, out of identifier order; Rows sorts before anything is compared.
    for (auto& n : got.fresh) current.push_back(n);
    return current;
  }

  // What Get makes of current and the tree as it is now.
  note::Results Gotten(const note::Results& current) {
    // Applies the updates, gone and fresh lists and leaves got->records unused, so both kinds of
    // reconcile are judged by the same steps.
    auto got = Reconcile(notes_, current);
    EXPECT_TRUE(got) << got.error().message();
    return got ? Applied(current, *got) : note::Results{};
  }

  std::vector<Row> Rows(const note::Results& rs) const {
    std::vector<Row> out;
    for (const auto& r : rs) {
      // The extra one drops the slash: notes_ + "/a/x.md" becomes "a/x.md". Every record needs a
      // path below notes_; an empty one would make substr throw.
      out.push_back({r->identifier, r->path.substr(notes_.size() + 1), r->title,
                     r->tags});
    }
    std::ranges::sort(out, {}, &Row::id);
    return out;
  }

  static std::string Md(const std::string& title) {
    return "---\ntitle: " + title + "\n---\n\nbody\n";
  }

  // Both names are relative to the fixture's root, not to notes_, so a move can cross between
  // notes and outside. A file already at the new name is replaced, which the checkout and editor
  // cases rely on.
  void Rename(const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(P(from).c_str(), P(to).c_str()), 0) << from;
  }

  std::string notes_;
  // Gathers lines from the whole test, those of Load and Gotten included, so a count has to be
  // checked before further calls may log.
  std::vector<std::string> log_;
};

TEST_F(WatchPathsTest, AgreesWithAFullLoadAfterEachKindOfChange) {
  struct Case {
    std::string name;
    std::function<void()> change;
    // What a watcher would name for the change: both ends of a move within the tree, but just the
    // inside end when a directory enters or leaves it.
    std::vector<std::string> paths;  // relative to the tree's parent
  } cases[] = {
      {"added",
       [this] { Write("notes/20240101T000009--new.md", Md("New")); },
       {"notes/20240101T000009--new.md"}},
      {"block changed",
       [this] { Write("notes/20240101T000001--one.md", Md("Changed")); },
       {"notes/20240101T000001--one.md"}},
      {"renamed",
       [this] {
         Rename("notes/20240101T000001--one.md",
                "notes/20240101T000001--uno.md");
       },
       {"notes/20240101T000001--one.md", "notes/20240101T000001--uno.md"}},
      {"moved between subdirectories",
       [this] {
         Rename("notes/a/20240101T000002--two.md",
                "notes/b/20240101T000002--two.md");
       },
       {"notes/a/20240101T000002--two.md", "notes/b/20240101T000002--two.md"}},
      {"deleted",
       [this] {
         ASSERT_EQ(::unlink(P("notes/a/20240101T000002--two.md").c_str()), 0);
       },
       {"notes/a/20240101T000002--two.md"}},
      {"replaced by a rename over it (git checkout)",
       [this] {
         // The temporary name is not among the paths; just the note that was replaced is.
         Write("notes/.git-tmp", Md("Checked out"));
         Rename("notes/.git-tmp", "notes/20240101T000001--one.md");
       },
       {"notes/20240101T000001--one.md"}},
      {"an editor's save through a temporary file",
       [this] {
         // Here the temporary name is reported too, though no file has it any more by the time of
         // the reconcile.
         Write("notes/a/20240101T000002--two.md~", Md("Saved"));
         Rename("notes/a/20240101T000002--two.md~",
                "notes/a/20240101T000002--two.md");
       },
       {"notes/a/20240101T000002--two.md~", "notes/a/20240101T000002--two.md"}},
      {"directory moved out",
       [this] { Rename("notes/b", "outside/b"); },
       {"notes/b"}},
      {"directory moved in",
       [this] {
         // The one path given is notes/c, so both notes must be found by going down into it, the
         // second one a level deeper.
         Write("outside/c/20240101T000007--seven.md", Md("Seven"));
         Write("outside/c/deep/20240101T000008--eight.org", "#+title: Eight\n");
         Rename("outside/c", "notes/c");
       },
       {"notes/c"}},
      {"the whole tree, after a loss of events",
       [this] {
         // A deletion, an edit and an addition at once, with the notes directory itself as the
         // single path.
         ASSERT_EQ(::unlink(P("notes/a/20240101T000002--two.md").c_str()), 0);
         Write("notes/b/20240101T000003--three__x.md", Md("Drei"));
         Write("notes/c/20240101T000009--new.md", Md("New"));
       },
       {"notes"}},
      {"directory moved within",
       [this] { Rename("notes/b", "notes/a/b"); },
       {"notes/b", "notes/a/b"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the same four notes. Without the removal, files added or moved by an
    // earlier case would show up in the next one's loads.
    std::filesystem::remove_all(notes_);
    std::filesystem::remove_all(P("outside"));
    MakeDirs("outside");
    Write("notes/20240101T000001--one.md", Md("One"));
    Write("notes/a/20240101T000002--two.md", Md("Two"));
    Write("notes/b/20240101T000003--three__x.md", Md("Three"));
    Write("notes/b/20240101T000004--four.txt", "title: Four\n");
    // Taken before the change, so it stands for the records a running program still holds when the
    // paths are reported.
    note::Results before = Load();
    c.change();
    std::vector<std::string> paths;
    for (const auto& p : c.paths) paths.push_back(P(p));
    auto got = ReconcilePaths(notes_, paths, before);
    ASSERT_TRUE(got) << got.error().message();
    // The full load reads the tree with no earlier records, while Gotten starts from the same old
    // ones; the reconcile by paths has to match both.
    EXPECT_EQ(Rows(Applied(before, *got)), Rows(Load()));
    EXPECT_EQ(Rows(Applied(before, *got)), Rows(Gotten(before)));
  }
}

TEST_F(WatchPathsTest, AFileThatAgreesWithItsRecordChangesNothing) {
  Write("notes/20240101T000001--one.md", Md("One"));
  note::Results before = Load();
  // Rewritten with the same block, as the program's own rewrite leaves it.
  Write("notes/20240101T000001--one.md", Md("One"));
  auto got =
      ReconcilePaths(notes_, {P("notes/20240101T000001--one.md")}, before);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->updates.empty());
  EXPECT_TRUE(got->fresh.empty());
  EXPECT_TRUE(got->gone.empty());
}

// Another file with a held identifier: the first in walk order counts, as
// in a load, and the other one is logged.
TEST_F(WatchPathsTest, TwoFilesWithOneIdentifierAreWeighedInWalkOrder) {
  Write("notes/b/20240101T000001--held.md", Md("Held"));
  note::Results before = Load();

  // Directory c comes after b in walk order, so the held record stays and the new file is counted
  // as a duplicate.
  Write("notes/c/20240101T000001--later.md", Md("Later"));
  auto later =
      ReconcilePaths(notes_, {P("notes/c/20240101T000001--later.md")}, before);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->duplicates, 1u);
  // Checked before Gotten runs, since a full reconcile logs the duplicate as well.
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_THAT(log_[0], HasSubstr("notes/c/20240101T000001--later.md has the "
                                 "identifier of"));
  EXPECT_EQ(Rows(Applied(before, *later)), Rows(Gotten(before)));

  // Directory a comes before b, so this file takes the identifier over from the held one. Three
  // files now share it, and before still describes the one in b.
  Write("notes/a/20240101T000001--earlier.md", Md("Earlier"));
  auto earlier = ReconcilePaths(notes_, {P("notes/a")}, before);
  ASSERT_TRUE(earlier);
  EXPECT_EQ(Rows(Applied(before, *earlier)), Rows(Gotten(before)));
  EXPECT_THAT(
      Rows(Applied(before, *earlier)),
      ElementsAre(Row{
          "20240101T000001", "a/20240101T000001--earlier.md", "Earlier", {}}));
}

// What a change of the program may be doing meanwhile is left alone, and
// only the notes admitted are acted on.
TEST_F(WatchPathsTest, LeavesScratchFilesAndActsOnAdmittedNotesOnly) {
  Write("notes/a/20240101T000001--one.md", Md("One"));
  note::Results before = Load();
  // Both scratch files hold a valid title block, so it is their names that must keep them out.
  Write("notes/a/.tavelo-tmp-Ab12Cd", Md("half written"));
  Write("notes/a/.tavelo-bak-20240101T000001--one.md", Md("One"));
  Write("notes/a/20240101T000001--one.md", Md("Uno"));
  Write("notes/a/20240101T000002--two.md", Md("Two"));
  std::vector<std::string> asked;
  auto got = ReconcilePaths(notes_, {P("notes/a")}, before,
                            [&](const std::vector<std::string>& ids) {
                              // The callback gets the identifiers found and returns the records to
                              // act on. The second one has no record in before and therefore comes
                              // out as fresh.
                              asked = ids;
                              return before;
                            });
  ASSERT_TRUE(got);
  EXPECT_THAT(asked, ElementsAre("20240101T000001", "20240101T000002"));
  EXPECT_EQ(got->updates.size(), 1u);
  EXPECT_EQ(got->fresh.size(), 1u);
  EXPECT_EQ(Read(P("notes/a/.tavelo-tmp-Ab12Cd")), Md("half written"));
  EXPECT_EQ(Read(P("notes/a/.tavelo-bak-20240101T000001--one.md")), Md("One"));
}

// A path reached through a link to a directory outside is not read.
TEST_F(WatchPathsTest, DoesNotReadThroughLinkedDirectories) {
  Write("outside/20240101T000005--far.md", Md("Far"));
  Symlink(P("outside"), "notes/link");
  // Tries the file below the link and the link itself. With no records to start from, anything
  // read would appear in fresh.
  auto got = ReconcilePaths(
      notes_, {P("notes/link/20240101T000005--far.md"), P("notes/link")}, {});
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->fresh.empty());
}

// A record whose file is gone but still being written stays, as in Get.
TEST_F(WatchPathsTest, KeepsARecordWhoseFileIsBeingWritten) {
  Write("notes/20240101T000001--one.md", Md("One"));
  note::Results before = Load();
  ASSERT_EQ(::unlink(P("notes/20240101T000001--one.md").c_str()), 0);
  // The empty fourth argument leaves out the admitting callback; the last one says of each record
  // whether its file is still being written.
  auto kept = ReconcilePaths(notes_, {P("notes/20240101T000001--one.md")},
                             before, {}, [](const auto&) { return true; });
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->gone.empty());
  // The same records and the same missing file, now without that predicate, so the record is given
  // up.
  auto dropped =
      ReconcilePaths(notes_, {P("notes/20240101T000001--one.md")}, before);
  ASSERT_TRUE(dropped);
  EXPECT_EQ(dropped->gone.size(), 1u);
}

}  // namespace
}  // namespace tavelo::store
