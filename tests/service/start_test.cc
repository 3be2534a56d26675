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
  auto early = RegisterFile("/nowhere/x.txt");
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
  auto started =
      StartServer({Note("20240101T000000", "old", {"t"})}, "/home/u/doc", cb);
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(GetTaveloDir(), "/home/u/doc");

  auto again = StartServer({}, "/elsewhere", {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "server already running");

  std::string title;
  ASSERT_TRUE(client::With9P([&](p9::Fid& root) -> Result<> {
    auto t = client::ReadFile(root, "n/20240101T000000/title");
    if (!t) return Fail(t.error());
    title = *t;
    return {};
  }));
  EXPECT_EQ(title, "old");
  EXPECT_EQ(updates.load(), 0);
}

}  // namespace
}  // namespace tavelo::fs::testing
