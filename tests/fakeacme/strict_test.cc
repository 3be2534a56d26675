// Where the test Acme refuses what the real Acme refuses: Put over a file
// changed on disk or never read, the attach of another user, messages
// longer than Acme's message size, and a character split across data
// writes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "9p/fcall.h"
#include "9p/namespace.h"
#include "fakeacme/fixture.h"

namespace tavelo::testing {
namespace {

using ::testing::ElementsAre;

class StrictTest : public AcmeTest {
 protected:
  std::string Disk() {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // A new file renamed over the old one, as an atomic rewrite does.
  void Rewrite(const std::string& text) {
    std::ofstream(file_ + ".tmp", std::ios::binary) << text;
    std::filesystem::rename(file_ + ".tmp", file_);
  }
  int PutCount(int id) {
    int n = 0;
    for (auto& l : acme_.LogHistory()) {
      n += l == fmt::format("{} put {}\n", id, file_);
    }
    return n;
  }

  // A window on a new file note.md whose body "v1\n" was put; its ctl and
  // body files stay open in *ctl and *body.
  int PutFirstVersion(p9::Fid* ctl, p9::Fid* body) {
    file_ = dir_ + "/note.md";
    int id = NewWindow(ctl, file_);
    *body = OpenFile(WinPath(id, "body"));
    Write(*body, "v1\n");
    Write(*ctl, "put\n");
    return id;
  }

  std::string file_ = "";
};

TEST_F(StrictTest, PutOverAFileChangedOnDiskIsRefusedOnce) {
  p9::Fid ctl, body;
  int id = PutFirstVersion(&ctl, &body);
  EXPECT_EQ(Disk(), "v1\n");
  EXPECT_TRUE(acme_.NextPutWrites(id).value());

  Rewrite("other\n");
  EXPECT_FALSE(acme_.NextPutWrites(id).value());
  Write(body, "v2\n");
  Write(ctl, "put\n");  // answered as done, and logged, all the same
  EXPECT_EQ(Disk(), "other\n");
  EXPECT_EQ(PutCount(id), 2);
  EXPECT_THAT(acme_.Warnings(id).value(),
              ElementsAre(file_ + " modified since last read"));
  EXPECT_TRUE(acme_.Dirty(id).value());

  // The new identity is recorded: the second Put writes.
  EXPECT_TRUE(acme_.NextPutWrites(id).value());
  Write(ctl, "put\n");
  EXPECT_EQ(Disk(), "v1\nv2\n");
  EXPECT_FALSE(acme_.Dirty(id).value());
}

TEST_F(StrictTest, PutPassesWhenTheFileHoldsWhatWasLastWritten) {
  p9::Fid ctl, body;
  int id = PutFirstVersion(&ctl, &body);
  auto before = acme_.Recorded(id).value();
  Rewrite("v1\n");  // the same bytes in a new file
  EXPECT_NE(acme_.Recorded(id).value().ino, 0u);
  EXPECT_TRUE(acme_.NextPutWrites(id).value());
  Write(body, "v2\n");
  Write(ctl, "put\n");
  EXPECT_EQ(Disk(), "v1\nv2\n");
  EXPECT_TRUE(acme_.Warnings(id).value().empty());
  EXPECT_NE(acme_.Recorded(id).value().ino, before.ino);
}

TEST_F(StrictTest, PutOverAnExistingFileNeverReadIsRefusedOnce) {
  file_ = dir_ + "/note.md";
  std::ofstream(file_) << "old\n";
  p9::Fid ctl;
  int id = NewWindow(&ctl, file_);
  EXPECT_TRUE(acme_.Recorded(id).value().unread);
  p9::Fid body = OpenFile(WinPath(id, "body"));
  Write(body, "new\n");
  Write(ctl, "put\n");
  EXPECT_EQ(Disk(), "old\n");
  EXPECT_THAT(acme_.Warnings(id).value(),
              ElementsAre(file_ + " not written; file already exists"));
  Write(ctl, "put\n");
  EXPECT_EQ(Disk(), "new\n");
  EXPECT_EQ(PutCount(id), 2);
}

TEST_F(StrictTest, GetRereadsAndRecordsTheFile) {
  file_ = dir_ + "/note.md";
  std::ofstream(file_) << "disk\n";
  p9::Fid ctl;
  int id = NewWindow(&ctl, file_);
  Write(ctl, "get\n");
  EXPECT_EQ(acme_.Body(id).value(), "disk\n");
  Rewrite("disk2\n");
  EXPECT_FALSE(acme_.NextPutWrites(id).value());
  Write(ctl, "get\n");
  EXPECT_EQ(acme_.Body(id).value(), "disk2\n");
  EXPECT_TRUE(acme_.NextPutWrites(id).value());

  // A modified window: the first get warns and marks it clean, the second
  // reads.
  p9::Fid body = OpenFile(WinPath(id, "body"));
  Write(body, "x\n");
  Write(ctl, "get\n");
  EXPECT_EQ(acme_.Body(id).value(), "disk2\nx\n");
  EXPECT_FALSE(acme_.Dirty(id).value());
  EXPECT_THAT(acme_.Warnings(id).value(), ElementsAre(file_ + " modified"));
  Write(ctl, "get\n");
  EXPECT_EQ(acme_.Body(id).value(), "disk2\n");
}

TEST_F(StrictTest, NameRenamesWithoutTouchingFiles) {
  file_ = dir_ + "/a.md";
  p9::Fid ctl;
  int id = NewWindow(&ctl, file_);
  Write(ctl, "name " + dir_ + "/b.md\n");
  EXPECT_FALSE(std::filesystem::exists(file_));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/b.md"));
  EXPECT_EQ(acme_.Name(id).value(), dir_ + "/b.md");
}

// A window that follows its file to a new name: Put goes through while the
// file is the one it wrote, moved; after a rewrite it is refused once, as
// a file the window never read.
TEST_F(StrictTest, RenamedWindowWritesOnlyTheFileItKnows) {
  file_ = dir_ + "/a.md";
  p9::Fid ctl;
  int id = NewWindow(&ctl, file_);
  p9::Fid body = OpenFile(WinPath(id, "body"));
  Write(body, "v1\n");
  Write(ctl, "put\n");
  std::filesystem::rename(file_, dir_ + "/b.md");
  Write(ctl, "name " + dir_ + "/b.md\n");
  EXPECT_TRUE(acme_.Recorded(id).value().unread);
  file_ = dir_ + "/b.md";
  EXPECT_TRUE(acme_.NextPutWrites(id).value());
  Rewrite("w1\n");
  EXPECT_FALSE(acme_.NextPutWrites(id).value());
  Write(body, "v2\n");
  Write(ctl, "put\n");
  EXPECT_EQ(Disk(), "w1\n");
  EXPECT_THAT(acme_.Warnings(id).value(),
              ElementsAre(file_ + " not written; file already exists"));
  // What a window that follows its file does: get, then Put writes.
  Write(ctl, "get\n");  // refused once: the window is modified
  Write(ctl, "get\n");
  EXPECT_EQ(acme_.Body(id).value(), "w1\n");
  EXPECT_TRUE(acme_.NextPutWrites(id).value());
}

TEST_F(StrictTest, AttachOnlyAsThePasswordFileUser) {
  for (std::string user :
       {std::string(""), std::string("glenda-x"), p9::UserName() + "x"}) {
    auto conn = p9::Conn::Dial(dir_ + "/acme");
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->Version(8192).has_value());
    auto root = (*conn)->Attach(user, "");
    ASSERT_FALSE(root.has_value()) << user;
    EXPECT_EQ(root.error().message(), "permission denied");
  }
}

TEST_F(StrictTest, MessageSizeIsAtMost8192) {
  for (uint32_t ask : {131072u, 8192u, 4096u}) {
    auto conn = p9::Conn::Dial(dir_ + "/acme");
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->Version(ask).has_value());
    EXPECT_EQ((*conn)->msize(), std::min(ask, 8192u));
  }
}

TEST_F(StrictTest, ALongerMessageEndsTheServer) {
  int id = acme_.CreateWindow("/w/", "text");
  p9::Fid body = OpenFile(WinPath(id, "body"));
  // One message of 8193 bytes, sent raw.
  p9::Fcall w;
  w.type = p9::Twrite;
  w.tag = 1;
  w.fid = body.number();
  w.data = std::string(8193 - 23, 'x');
  std::string msg = p9::Encode(w);
  ASSERT_EQ(msg.size(), 8193u);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, dir_.c_str(), dir_.size());
  std::strcat(addr.sun_path, "/acme");
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_TRUE(p9::WriteFcall(fd,
                             [] {
                               p9::Fcall v;
                               v.type = p9::Tversion;
                               v.tag = p9::NOTAG;
                               v.msize = 65536;
                               v.version = "9P2000";
                               return v;
                             }())
                  .has_value());
  ASSERT_TRUE(p9::ReadFcall(fd, 1 << 16).has_value());
  ASSERT_EQ(::write(fd, msg.data(), msg.size()),
            static_cast<ssize_t>(msg.size()));
  // Every window is lost; nothing answers any more.
  EXPECT_TRUE(acme_.WaitFor([&] { return acme_.Windows().empty(); }));
  EXPECT_FALSE(p9::ReadFcall(fd, 1 << 16).has_value());
  ::close(fd);
  EXPECT_FALSE(body.Read(100).has_value());
  EXPECT_FALSE(p9::Conn::Dial(dir_ + "/acme").has_value());
}

TEST_F(StrictTest, DataDoesNotRejoinASplitCharacterBodyDoes) {
  int id = acme_.CreateWindow("/w/", "");
  p9::Fid addr = OpenFile(WinPath(id, "addr"));
  p9::Fid data = OpenFile(WinPath(id, "data"));
  p9::Fid body = OpenFile(WinPath(id, "body"));
  Write(addr, "$");
  Write(data, "\xc3");
  Write(data, "\xa9");
  EXPECT_EQ(acme_.Body(id).value(), "\xef\xbf\xbd\xef\xbf\xbd");
  Write(body, "\xc3");
  Write(body, "\xa9");
  EXPECT_EQ(acme_.Body(id).value(), "\xef\xbf\xbd\xef\xbf\xbd\xc3\xa9");
}

}  // namespace
}  // namespace tavelo::testing
