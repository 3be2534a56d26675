#include "store/backlinks.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "store/loader.h"
#include "store/tree_fixture.h"

namespace tavelo::store {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr const char* kTarget = "20240101T120000";
const std::string kLink = std::string("tavelo:") + kTarget;

class BacklinksTest : public TreeTest {
 protected:
  // The record of all whose path ends in rel.
  std::shared_ptr<note::Metadata> Note(const note::Results& all,
                                       const std::string& rel) {
    for (const auto& n : all) {
      if (n->path == P(rel)) return n;
    }
    ADD_FAILURE() << "no record for " << rel;
    return nullptr;
  }

  static std::vector<const note::Metadata*> Ptrs(const note::Results& rs) {
    std::vector<const note::Metadata*> out;
    for (const auto& r : rs) out.push_back(r.get());
    return out;
  }
};

TEST_F(BacklinksTest, FindsLinkingNotesAndMapsThemToRecords) {
  Write("20240101T120000--target.md", "I link to myself: " + kLink + "\n");
  Write("20240102T000000--twice.org", kLink + " and again " + kLink + "\n");
  // Two files with one identifier: both map to the first record.
  Write("20240103T000000--dup-one.txt", "see " + kLink + "\n");
  Write("sub/20240103T000000--dup-two.md", "see " + kLink + "\n");
  // No delimiter is needed after the identifier.
  Write("sub/deeper/20240104T000000--suffix.md", kLink + "1\n");
  // A blank in the path is a path like any other.
  Write("with blank/20240106T000000--spaced.md", kLink + "\n");
  // Not searched, not found, or not mapped to a record.
  Write("20240105T000000--upper.MD", kLink + "\n");
  Write("20240107T000000--unlisted.md", kLink + "\n");
  Write("plain.md", kLink + "\n");
  Write("20240108T000000--prefix-only.md", "tavelo:20240101T12000\n");
  Write("20240109T000000--image.jpg", kLink + "\n");
  Write("20240110T000000--other.md", "tavelo:20240101T120001\n");

  auto loaded = LoadAll(root_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  note::Results all;
  for (const auto& n : *loaded) {
    if (n->identifier != "20240107T000000") all.push_back(n);
  }

  auto got = FindBacklinks(kTarget, root_, all);
  auto dup = Note(all, "20240103T000000--dup-one.txt");
  // In the byte order of the files' paths.
  EXPECT_THAT(
      Ptrs(got),
      ElementsAre(Note(all, "20240101T120000--target.md").get(),
                  Note(all, "20240102T000000--twice.org").get(), dup.get(),
                  dup.get(),
                  Note(all, "sub/deeper/20240104T000000--suffix.md").get(),
                  Note(all, "with blank/20240106T000000--spaced.md").get()));
}

TEST_F(BacklinksTest, NoLinksGiveAnEmptyResult) {
  Write("20240101T120000--target.md", "nothing here\n");
  Write("20240102T000000--other.md", "tavelo:20240102T000000\n");
  auto loaded = LoadAll(root_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_THAT(FindBacklinks(kTarget, root_, *loaded), IsEmpty());
  EXPECT_THAT(FindBacklinks(kTarget, P("missing"), *loaded), IsEmpty());
  EXPECT_THAT(FindBacklinks(kTarget, "", *loaded), IsEmpty());
}

TEST_F(BacklinksTest, FindsALinkWhereverItFallsInALargeFile) {
  // Offsets around the reader's chunk boundaries (64 KiB), so that a link
  // lies before, across and after them.
  const size_t kChunk = 64 * 1024;
  const size_t offsets[] = {0,           kChunk - 30,    kChunk - 21,
                            kChunk - 11, kChunk - 1,     kChunk,
                            kChunk + 1,  3 * kChunk - 5, 5 * kChunk + 17};
  std::vector<std::string> want;
  for (size_t i = 0; i < std::size(offsets); ++i) {
    std::string text(offsets[i], 'x');
    text += kLink;
    text += std::string(100, 'y');
    std::string name = fmt::format("big{}.md", i);
    Write(name, text);
    want.push_back(name);
  }
  // A link cut off by the end of the file, at and off a boundary, and the
  // start of a link repeated across a boundary.
  std::string cut(kChunk - 7, 'x');
  Write("cut-at-boundary.md", cut + kLink.substr(0, kLink.size() - 1));
  Write("cut-later.md", std::string(2 * kChunk + 3, 'x') + kLink.substr(0, 10));
  Write("near-miss.md", std::string(kChunk - 10, 'x') + "tavelo:tavelo:2024" +
                            "0101T12000 " + kLink.substr(0, 20));
  std::sort(want.begin(), want.end());
  EXPECT_THAT(FilesLinkingTo(kTarget, root_), ElementsAreArray(want));
}

TEST_F(BacklinksTest, ReadsOnlyRegularFilesAndNeverWalksInCircles) {
  Write("a.md", kLink);
  Write("dir.md/inside.txt", kLink);  // a directory with a searched name
  ASSERT_EQ(::mkfifo(P("fifo.md").c_str(), 0600), 0);  // would block a read
  Symlink(P("a.md"), "link-to-file.md");
  Symlink(P("nowhere.md"), "broken.md");
  Symlink(root_, "loop");  // a directory link is not walked into
  Write("hidden/.dot.org", kLink);
  EXPECT_THAT(FilesLinkingTo(kTarget, root_),
              ElementsAre("a.md", "dir.md/inside.txt", "hidden/.dot.org",
                          "link-to-file.md"));
}

TEST_F(BacklinksTest, SkipsWhatItCannotRead) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every file";
  Write("open.md", kLink);
  Write("closed.md", kLink);
  Write("shut/inner.md", kLink);
  ASSERT_EQ(::chmod(P("closed.md").c_str(), 0), 0);
  ASSERT_EQ(::chmod(P("shut").c_str(), 0), 0);
  EXPECT_THAT(FilesLinkingTo(kTarget, root_), ElementsAre("open.md"));
  ::chmod(P("shut").c_str(), 0755);
}

TEST_F(BacklinksTest, ManyFilesAreSearchedInParallelWithTheSameResult) {
  std::vector<std::string> want;
  for (int i = 0; i < 1500; ++i) {
    std::string name = fmt::format("d{}/2024{:04d}T000000--n.md", i % 7, i);
    bool links = i % 3 == 0;
    Write(name, links ? "body " + kLink + "\n" : "body tavelo:2\n");
    if (links) want.push_back(name);
  }
  std::sort(want.begin(), want.end());
  EXPECT_THAT(FilesLinkingTo(kTarget, root_), ElementsAreArray(want));
}

}  // namespace
}  // namespace tavelo::store
