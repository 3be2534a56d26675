// A note's backlinks, searched in the notes directory on disk: computed
// once per open, never for a stat or a listing.

#include <fstream>

#include "fixture.h"

namespace tavelo::service::testing {
namespace {

class BacklinksTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    target_ = notes_.path() + "/20240101T000000--target.md";
    linker_ = notes_.path() + "/20240202T000000--linker__x.md";
    other_ = notes_.path() + "/20240303T000000--other.org";
    std::ofstream(target_) << "# target\n";
    std::ofstream(linker_) << "see tavelo:20240101T000000 here\n";
    std::ofstream(other_) << "nothing\n";
    Start({Note("20240101T000000", "target", {}, target_),
           Note("20240202T000000", "linker", {"x"}, linker_),
           Note("20240303T000000", "other", {}, other_)},
          {}, notes_.path());
  }

  TempDir notes_;
  std::string target_, linker_, other_;
};

TEST_F(BacklinksTest, ReadListsTheLinkingNotes) {
  Session s = Connect();
  auto links = s.ReadExact("n/20240101T000000/backlinks");
  ASSERT_TRUE(links) << links.error().message();
  EXPECT_EQ(*links, Line("20240202T000000", "linker", "x"));
  auto none = s.ReadExact("n/20240303T000000/backlinks");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
  // A fid walked before its note went away reads as empty.
  auto f = s.root.WalkOpen("n/20240101T000000/backlinks", p9::OREAD);
  ASSERT_TRUE(f);
  ASSERT_TRUE(Write("n/20240101T000000/ctl", "d"));
  auto gone = f->Read(8000);
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, "");
  EXPECT_TRUE(f->Clunk());
}

TEST_F(BacklinksTest, ContentIsTakenOncePerOpen) {
  Session s = Connect();
  auto f = s.root.WalkOpen("n/20240101T000000/backlinks", p9::OREAD);
  ASSERT_TRUE(f);
  const std::string before = Line("20240202T000000", "linker", "x");
  auto head = f->Read(5);
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, before.substr(0, 5));

  // A link made meanwhile (a save the service hears of) does not show in
  // the reads of this open.
  std::ofstream(other_) << "now tavelo:20240101T000000\n";
  ASSERT_TRUE(srv_->Reread("20240303T000000"));
  auto rest = f->Read(8000);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*head + *rest, before);
  auto end = f->Read(8000);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, "");
  // A stat of this fid tells the length it reads.
  auto d = f->Stat();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->length, before.size());

  // The next open sees it.
  ASSERT_TRUE(f->Open(p9::OREAD));
  std::string after;
  for (;;) {
    auto chunk = f->Read(8000);
    ASSERT_TRUE(chunk);
    if (chunk->empty()) break;
    after += *chunk;
  }
  EXPECT_EQ(after, before + Line("20240303T000000", "other"));
  EXPECT_TRUE(f->Clunk());
}

TEST_F(BacklinksTest, StatAndListingDoNotSearch) {
  Session s = Connect();
  // The content is not empty, but nothing that only looks at the file
  // computes it: the length is 0 until a read on the fid has taken it.
  auto f = s.root.Walk("n/20240101T000000/backlinks");
  ASSERT_TRUE(f);
  auto d = f->Stat();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->length, 0u);
  EXPECT_EQ(d->mode, 0444u);
  EXPECT_TRUE(f->Clunk());

  auto dir = s.root.WalkOpen("n/20240101T000000", p9::OREAD);
  ASSERT_TRUE(dir);
  auto listing = dir->Read(8000);
  ASSERT_TRUE(listing);
  std::string_view b = *listing;
  bool seen = false;
  while (!b.empty()) {
    size_t used = 0;
    auto e = p9::DecodeDir(b, &used);
    ASSERT_TRUE(e);
    if (e->name == "backlinks") {
      seen = true;
      EXPECT_EQ(e->length, 0u);
    }
    b.remove_prefix(used);
  }
  EXPECT_TRUE(seen);
  EXPECT_TRUE(dir->Clunk());
}

}  // namespace
}  // namespace tavelo::service::testing
