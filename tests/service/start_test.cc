// The process-wide service: the entry points before and after it starts.
// The only test in this program that starts it, since it lives until the
// process ends.

#include "fixture.h"
#include "service/fs.h"

namespace tavelo::fs::testing {
namespace {

TEST(StartServer, TheProcessWideService) {
  static bool ran = false;
  if (ran) GTEST_SKIP() << "the process-wide service starts once a process";
  ran = true;
  EXPECT_EQ(GetTaveloDir(), "");
  auto early = UpdateMetadataFromDisk("x", "t", "", "");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "server not running");

  TempDir ns;
  ::setenv("NAMESPACE", ns.path().c_str(), 1);
  std::atomic<int> updates{0};
  Callbacks cb;
  cb.OnUpdate = [&](const std::string&) -> Result<> {
    ++updates;
    return {};
  };
  auto started = StartServer({Note("20240101T000000", "old", {"t"})},
                             "/home/u/doc", cb);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(GetTaveloDir(), "/home/u/doc");

  auto again = StartServer({}, "/elsewhere", {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "server already running");

  ASSERT_TRUE(UpdateMetadataFromDisk("20240101T000000", "New title",
                                     " a , b,, c ", "sig"));
  std::string fields;
  ASSERT_TRUE(client::With9P([&](p9::Fid& root) -> Result<> {
    auto f = client::ReadFields(root, "20240101T000000",
                                {"title", "keywords", "signature"});
    if (!f) return Fail(f.error());
    fields = (*f)["title"] + "|" + (*f)["keywords"] + "|" + (*f)["signature"];
    return {};
  }));
  EXPECT_EQ(fields, "New title|a,b,,c|sig");
  EXPECT_EQ(updates.load(), 0);

  ASSERT_TRUE(UpdateMetadataFromDisk("20240101T000000", "t", "", ""));
  auto tags = client::With9P([&](p9::Fid& root) -> Result<> {
    auto k = client::ReadFile(root, "n/20240101T000000/keywords");
    if (!k) return Fail(k.error());
    if (!k->empty()) return Fail("tags left: {}", *k);
    return {};
  });
  EXPECT_TRUE(tags) << tags.error().message();

  auto missing = UpdateMetadataFromDisk("20991231T000000", "t", "", "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "note not found: 20991231T000000");
}

}  // namespace
}  // namespace tavelo::fs::testing
