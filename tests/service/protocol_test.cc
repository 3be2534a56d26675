// The 9P2000 details that clients rely on, over the real socket: version
// limits and resets, flush, truncation by wstat, and requests read through
// a buffer.

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "fixture.h"

namespace tavelo::service::testing {
namespace {

class ProtocolTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    Start({Note("20240101T000000", "first", {"a"})});
  }

  static p9::Fcall Version(uint32_t msize) {
    p9::Fcall t;
    t.type = p9::Tversion;
    t.tag = p9::NOTAG;
    t.msize = msize;
    t.version = "9P2000";
    return t;
  }

  // A stat record that changes nothing ("don't touch" in every field).
  static p9::Dir NullDir() {
    p9::Dir d;
    d.type = 0xFFFF;
    d.dev = ~uint32_t{0};
    d.qid = p9::Qid{0xFF, ~uint32_t{0}, ~uint64_t{0}};
    d.mode = d.atime = d.mtime = ~uint32_t{0};
    d.length = ~uint64_t{0};
    return d;
  }

  static p9::Fcall Wstat(uint32_t fid, const p9::Dir& d) {
    p9::Fcall t;
    t.type = p9::Twstat;
    t.fid = fid;
    t.stat = p9::EncodeDir(d);
    return t;
  }
};

TEST_F(ProtocolTest, VersionRefusesAMessageSizeBelow256) {
  Session s = Connect();
  auto small = s.Rpc(Version(255));
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(), "msize 255 is too small (at least 256)");
  // The refused version changed nothing: the fids are still there.
  EXPECT_TRUE(s.root.Stat());
  auto least = s.Rpc(Version(256));
  ASSERT_TRUE(least) << least.error().message();
  EXPECT_EQ(least->msize, 256u);
}

TEST_F(ProtocolTest, VersionClunksEveryFid) {
  Session s = Connect();
  auto title = s.root.WalkOpen("n/20240101T000000/title", p9::OREAD);
  ASSERT_TRUE(title);
  ASSERT_TRUE(s.Rpc(Version(8192)));
  for (uint32_t fid : {s.root.number(), title->number()}) {
    p9::Fcall t;
    t.type = p9::Tstat;
    t.fid = fid;
    auto r = s.Rpc(t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "fid not found");
  }
  // The numbers are free for a new session on the same connection.
  p9::Fcall att;
  att.type = p9::Tattach;
  att.fid = title->number();
  att.afid = p9::NOFID;
  EXPECT_TRUE(s.Rpc(att));
}

TEST_F(ProtocolTest, FlushIsAcknowledged) {
  Session s = Connect();
  p9::Fcall t;
  t.type = p9::Tflush;
  t.oldtag = 7;
  auto r = s.Rpc(t);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->type, p9::Rflush);
  // The connection goes on as before.
  EXPECT_TRUE(s.root.Stat());
}

TEST_F(ProtocolTest, WstatOfLengthZeroOnAWritableFileIsANoOp) {
  Session s = Connect();
  auto path_before = s.ReadExact("n/20240101T000000/path");
  ASSERT_TRUE(path_before);
  p9::Dir truncate = NullDir();
  truncate.length = 0;
  for (const char* path :
       {"n/20240101T000000/title", "n/20240101T000000/keywords",
        "n/20240101T000000/signature", "n/20240101T000000/path",
        "n/20240101T000000/ctl", "new", "ctl"}) {
    auto f = s.root.Walk(path);
    ASSERT_TRUE(f) << path;
    auto r = s.Rpc(Wstat(f->number(), truncate));
    EXPECT_TRUE(r) << path << ": " << (r ? "" : r.error().message());
    EXPECT_TRUE(f->Clunk());
  }
  // Nothing was changed by it.
  EXPECT_EQ(s.ReadExact("n/20240101T000000/title"), "first");
  EXPECT_EQ(s.ReadExact("n/20240101T000000/keywords"), "a");
  EXPECT_EQ(s.ReadExact("n/20240101T000000/path"), *path_before);

  // A read-only file or a directory is not truncated either.
  for (const char* path : {"index", "dir", "n", "n/20240101T000000",
                           "n/20240101T000000/backlinks"}) {
    auto f = s.root.Walk(path);
    ASSERT_TRUE(f) << path;
    auto r = s.Rpc(Wstat(f->number(), truncate));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), "permission denied") << path;
    EXPECT_TRUE(f->Clunk());
  }
}

TEST_F(ProtocolTest, EveryOtherWstatIsRefused) {
  Session s = Connect();
  auto f = s.root.Walk("n/20240101T000000/title");
  ASSERT_TRUE(f);
  auto with = [](auto change) {
    p9::Dir d = NullDir();
    change(d);
    return d;
  };
  const p9::Dir refused[] = {
      with([](p9::Dir& d) { d.length = 3; }),
      with([](p9::Dir&) {}),  // a "sync" that asks for nothing
      with([](p9::Dir& d) { d.length = 0, d.mode = 0600; }),
      with([](p9::Dir& d) { d.length = 0, d.mtime = 12345; }),
      with([](p9::Dir& d) { d.length = 0, d.name = "other"; }),
      with([](p9::Dir& d) { d.length = 0, d.uid = "someone"; }),
      with([](p9::Dir& d) { d.length = 0, d.qid.path = 1; }),
  };
  for (const p9::Dir& d : refused) {
    auto r = s.Rpc(Wstat(f->number(), d));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "operation not supported");
  }
  p9::Dir truncate = NullDir();
  truncate.length = 0;
  auto unknown = s.Rpc(Wstat(4242, truncate));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "fid not found");
  EXPECT_EQ(s.ReadExact("n/20240101T000000/title"), "first");
}

// The read system calls of this whole process so far, or -1 where the
// kernel does not count them.
long ReadCalls() {
  std::ifstream io("/proc/self/io");
  std::string key;
  long value;
  while (io >> key >> value) {
    if (key == "syscr:") return value;
  }
  return -1;
}

TEST_F(ProtocolTest, RequestsThatArriveTogetherCostOneRead) {
  if (ReadCalls() < 0) GTEST_SKIP() << "no read counts in /proc/self/io";
  int fd = RawConnect();
  ASSERT_GE(fd, 0);
  // Many small requests in one write; the replies are taken with recv,
  // which the read count leaves out, so what is counted is the service's.
  constexpr int kRequests = 200;
  std::string batch;
  for (int i = 0; i < kRequests; ++i) {
    p9::Fcall t;
    t.type = p9::Tclunk;
    t.tag = static_cast<uint16_t>(i);
    t.fid = 1000 + i;
    batch += p9::Encode(t);
  }
  p9::Fcall rclunk;
  rclunk.type = p9::Rclunk;
  const size_t reply_size = p9::Encode(rclunk).size();
  const long before = ReadCalls();
  ASSERT_EQ(::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(batch.size()));
  std::string replies(reply_size * kRequests, '\0');
  ASSERT_EQ(::recv(fd, replies.data(), replies.size(), MSG_WAITALL),
            static_cast<ssize_t>(replies.size()));
  const long used = ReadCalls() - before;
  ::close(fd);
  // Two reads per message would be 400; a buffer takes them in a few.
  EXPECT_LT(used, kRequests / 10) << used << " reads";
  for (int i = 0; i < kRequests; ++i) {
    auto r = p9::Decode(
        std::string_view(replies).substr(i * reply_size, reply_size));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->type, p9::Rclunk);
    EXPECT_EQ(r->tag, i);
  }
}

}  // namespace
}  // namespace tavelo::service::testing
