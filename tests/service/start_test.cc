// The process-wide service: the entry points before and after it starts.
// The only test in this program that starts it, since it lives until the
// process ends.

#include <chrono>
#include <future>

#include "fixture.h"
#include "service/fs.h"

namespace tavelo::service::testing {
namespace {

TEST(StartServer, TheProcessWideService) {
  static bool ran = false;
  if (ran) GTEST_SKIP() << "the process-wide service starts once a process";
  ran = true;
  EXPECT_EQ(GetTaveloDir(), "");
  auto early = RegisterFile("/nowhere/x.txt");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "server not running");
  // The in-process calls likewise.
  EXPECT_EQ(ChangeCount(), 0u);
  EXPECT_EQ(WaitForChange(0).error().message(), "server not running");
  EXPECT_EQ(FindNote("20240101T000000").error().message(),
            "server not running");
  EXPECT_EQ(
      WriteField("20240101T000000", NoteField::kTitle, "x").error().message(),
      "server not running");

  TempDir ns;
  ::setenv("NAMESPACE", ns.path().c_str(), 1);
  auto started =
      StartServer({Note("20240101T000000", "old", {"t"})}, "/home/u/doc", {});
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(GetTaveloDir(), "/home/u/doc");

  auto again = StartServer({}, "/elsewhere", {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "server already running");

  std::string title;
  ASSERT_TRUE(service::With9P([&](p9::Fid& root) -> Result<> {
    auto t = service::ReadFile(root, "n/20240101T000000/title");
    if (!t) return Fail(t.error());
    title = *t;
    return {};
  }));
  EXPECT_EQ(title, "old");

  // A write in process is seen over 9P, and its change is told to a
  // waiter.
  const uint64_t seen = ChangeCount();
  std::future<Result<uint64_t>> told =
      std::async(std::launch::async, [seen] { return WaitForChange(seen); });
  ASSERT_TRUE(WriteField("20240101T000000", NoteField::kTitle, " new \n"));
  ASSERT_EQ(told.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  Result<uint64_t> now = told.get();
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(*now, seen + 1);
  auto note = FindNote("20240101T000000");
  ASSERT_TRUE(note) << note.error().message();
  EXPECT_EQ((*note)->title, "new");
  EXPECT_EQ(*testfiles::ReadOver9P("n/20240101T000000/title"), "new");
  EXPECT_EQ(FindNote("20991231T235959").error().message(),
            "note not found: 20991231T235959");
}

}  // namespace
}  // namespace tavelo::service::testing
