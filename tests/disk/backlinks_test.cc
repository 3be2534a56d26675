/*
 * Tests the search for notes that link to an identifier, on real files in a temporary tree. A test
 * writes notes, loads their records with LoadAll and passes both the root and the records to
 * FindBacklinks, whose results are compared with those records. The search runs outside commands,
 * so the fixture puts the project's tool directory at the front of PATH and restores the old value
 * afterwards.
 */
#include "disk/backlinks.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "disk/loader.h"
#include "disk/tree_fixture.h"

namespace tavelo::disk {
namespace {

using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

constexpr const char* kTarget = "20240101T120000";

class BacklinksTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    // The pipeline runs "9" from PATH; the stand-in serves the Plan 9
    // tools installed on this machine.
    const char* old = std::getenv("PATH");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    oldPath_ = old ? old : "";
    std::string path = TAVELO_SOURCE_DIR "/tests/support/bin";
    // With an empty old value, the colon would leave an empty entry at the end, which the search
    // takes as the current directory.
    if (!oldPath_.empty()) path += ":" + oldPath_;
    ::setenv("PATH", path.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    TreeTest::TearDown();
  }

  // The record of allNotes whose path ends in rel.
  std::shared_ptr<metadata::Metadata> Note(const metadata::Results& all,
                                           const std::string& rel) {
    for (const auto& n : all) {
      if (n->Path == P(rel)) return n;
    }
    // The failure is recorded here, and the null returned then fails the caller's comparison as
    // well.
    ADD_FAILURE() << "no record for " << rel;
    return nullptr;
  }

  // Comparing addresses shows that the results are the very records passed in, not equal copies,
  // and that repeats are kept. The pointers are valid only while the records live.
  static std::vector<const metadata::Metadata*> Ptrs(
      const metadata::Results& rs) {
    std::vector<const metadata::Metadata*> out;
    for (const auto& r : rs) out.push_back(r.get());
    return out;
  }

  std::string oldPath_;
};

TEST_F(BacklinksTest, FindsLinkingNotesAndMapsThemToRecords) {
  const std::string link = std::string("tavelo:") + kTarget;
  Write("20240101T120000--target.md", "I link to myself: " + link + "\n");
  // Two links in one file still give one result.
  Write("20240102T000000--twice.org", link + " and again " + link + "\n");
  // Two files with one identifier: both map to the first record.
  Write("20240103T000000--dup-one.txt", "see " + link + "\n");
  Write("sub/20240103T000000--dup-two.md", "see " + link + "\n");
  // No delimiter is needed after the identifier.
  Write("sub/deeper/20240104T000000--suffix.md", link + "1\n");
  // Not searched, not found, or not mapped to a record.
  Write("20240105T000000--upper.MD", link + "\n");
  Write("with blank/20240106T000000--spaced.md", link + "\n");
  Write("20240107T000000--unlisted.md", link + "\n");
  Write("plain.md", link + "\n");
  Write("20240108T000000--prefix-only.md", "tavelo:20240101T12000\n");
  Write("20240109T000000--image.jpg", link + "\n");

  auto loaded = LoadAll(root_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  metadata::Results all;
  for (const auto& n : *loaded) {
    // The file stays on disk and contains the link, but its record is withheld, so the search can
    // find it and still has nothing to map it to.
    if (n->Identifier != "20240107T000000") all.push_back(n);
  }

  auto got = FindBacklinks(kTarget, root_, all);
  auto dup = Note(all, "20240103T000000--dup-one.txt");
  // The target is listed because it links to itself. dup appears twice, once for each file with
  // that identifier, though both stand for the same record.
  std::vector<const metadata::Metadata*> want = {
      Note(all, "20240101T120000--target.md").get(),
      Note(all, "20240102T000000--twice.org").get(),
      dup.get(),
      dup.get(),
      Note(all, "sub/deeper/20240104T000000--suffix.md").get(),
  };
  // The order is the listing's, which follows the directory's own order.
  EXPECT_THAT(Ptrs(got), UnorderedElementsAreArray(want));
}

TEST_F(BacklinksTest, NoLinksGiveAnEmptyResult) {
  Write("20240101T120000--target.md", "nothing here\n");
  // This note links to its own identifier, so a search that accepted just any link would wrongly
  // return it.
  Write("20240102T000000--other.md", "tavelo:20240102T000000\n");
  auto loaded = LoadAll(root_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_THAT(FindBacklinks(kTarget, root_, *loaded), IsEmpty());
  EXPECT_THAT(FindBacklinks(kTarget, P("missing"), *loaded), IsEmpty());
}

TEST_F(BacklinksTest, MissingCommandGivesAnEmptyResult) {
  // The note links to itself and would be found if the command ran, so an empty result can only
  // come from the missing command.
  Write("20240101T120000--target.md", std::string("tavelo:") + kTarget);
  auto loaded = LoadAll(root_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  // PATH is then replaced, not extended, so no directory with the tools remains in it. TearDown
  // puts the old value back.
  MakeDirs("emptybin");
  ::setenv("PATH", P("emptybin").c_str(), 1);
  EXPECT_THAT(FindBacklinks(kTarget, root_, *loaded), IsEmpty());
}

}  // namespace
}  // namespace tavelo::disk
