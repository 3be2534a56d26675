/*
 * Runs the client helpers against a small 9P server living in the same process, reached through a
 * Unix socket in a temporary directory. Constructing a FakeService sets NAMESPACE, which is how
 * With9P finds the socket, so the service must exist before the first call. With9P then dials,
 * negotiates the version, attaches and hands a root fid to the callback, where ReadFile, WriteFile
 * and ReadFields do their work. The server answers from a fixed map and records handshakes, walks
 * and writes. Tests compare that record with what the helpers returned, and a live fid count of 0
 * shows that each fid was clunked.
 */
#include "service/client.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "9p/conn.h"
#include "9p/fcall.h"

namespace tavelo::service {
namespace {

using p9::Fcall;

// A temporary namespace directory, set as NAMESPACE for one test.
class TempNamespace {
 public:
  // mkdtemp replaces the X's in place, so the template has to be a writable array. NAMESPACE
  // belongs to the whole process, so two of these must not be alive at once: the later one would
  // redirect the clients of the earlier.
  TempNamespace() {
    char tmpl[] = "/tmp/tavelo-client-test.XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    setenv("NAMESPACE", dir.c_str(), 1);
  }
  // The socket goes first because rmdir removes only an empty directory. Unlinking is harmless
  // where no socket was ever bound.
  ~TempNamespace() {
    ::unlink((dir + "/tavelo").c_str());
    ::rmdir(dir.c_str());
    unsetenv("NAMESPACE");
  }
  std::string dir;
};

// A small note service posted as "tavelo" in a temporary namespace: a
// fixed set of files (directories are implied by the paths), msize 8192,
// and a record of what the clients did.
class FakeService {
 public:
  // One Twrite as it arrived, with the fid already resolved to its path. Pieces are not merged, so
  // a test can check how the client split its data.
  struct Write {
    std::string path;
    uint64_t offset;
    std::string data;
  };

  // The socket is bound and listening before the constructor returns, so a test may dial at once:
  // a connection made before the thread reaches accept4 waits in the backlog.
  FakeService() {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = ns_.dir + "/tavelo";
    std::strcpy(addr.sun_path, path.c_str());
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
              0);
    EXPECT_EQ(::listen(listen_, 16), 0);
    accept_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) break;
        // The lock covers both lists, since connections() and the destructor look at conns_ from
        // another thread.
        std::lock_guard lock(mu_);
        conns_.push_back(fd);
        threads_.emplace_back([this, fd] { Serve(fd); });
      }
    });
  }

  // The order matters. Shutting down the listener makes accept4 fail, which ends the accept loop.
  // Once that thread is joined, no connection can be added. Shutting down the connections then
  // wakes the Serve threads blocked in a read, and the descriptors are closed only after those
  // threads have ended, so no number is reused while a thread still holds it.
  ~FakeService() {
    ::shutdown(listen_, SHUT_RDWR);
    accept_.join();
    {
      std::lock_guard lock(mu_);
      for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
    }
    // Joined without mu_, because a Serve thread may still need that lock to finish its current
    // message.
    for (auto& t : threads_) t.join();
    for (int fd : conns_) ::close(fd);
    ::close(listen_);
  }

  // Set up before the first connection.
  std::map<std::string, std::string> files;
  // Paths that walk and open normally but answer a read with Rerror, so that a failure can be
  // placed after the client already holds a fid.
  std::set<std::string> failing_reads;
  std::string version_reply = "9P2000";
  // Empty means that the attach is accepted; otherwise this is the text of the Rerror.
  std::string attach_error;

  std::vector<Write> writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }
  std::vector<std::string> walks() {
    std::lock_guard lock(mu_);
    return walks_;
  }
  std::vector<Fcall> handshakes() {
    std::lock_guard lock(mu_);
    return handshakes_;
  }
  // Counted over all connections. A connection that ends without clunking leaves its fids in the
  // count, so a leak stays visible.
  int live_fids() { return live_fids_.load(); }
  // Descriptors stay in conns_ until destruction, so this is the number of connections accepted so
  // far, not of those still open.
  int connections() {
    std::lock_guard lock(mu_);
    return static_cast<int>(conns_.size());
  }
  const std::string& dir() const { return ns_.dir; }

 private:
  // The empty path is the root. A directory exists if some file lies below it: with "n/1/title" in
  // the map, "n" is looked up as "n/" and lower_bound lands on that file. The added slash keeps a
  // file such as "new" from making "n" a directory.
  bool Exists(const std::string& p) {
    if (p.empty() || files.contains(p)) return true;
    auto it = files.lower_bound(p + "/");
    return it != files.end() && it->first.starts_with(p + "/");
  }

  // Answers one connection, one message at a time, until a read or write fails. The fid table is
  // local because fid numbers have meaning only within their connection.
  void Serve(int fd) {
    std::map<uint32_t, std::string> fids;
    for (;;) {
      auto t = p9::ReadFcall(fd, 8192);
      if (!t) break;
      Fcall r;
      r.tag = t->tag;
      // Fills in the reply without sending it; the shared WriteFcall after the switch does that,
      // and the connection stays usable.
      auto fail = [&](std::string text) {
        r.type = p9::Rerror;
        r.ename = std::move(text);
      };
      switch (t->type) {
        case p9::Tversion: {
          std::lock_guard lock(mu_);
          handshakes_.push_back(*t);
          r.type = p9::Rversion;
          // The smaller size wins: an offer of 131072 is answered with 8192.
          r.msize = std::min<uint32_t>(t->msize, 8192);
          r.version = version_reply;
          break;
        }
        case p9::Tattach: {
          std::lock_guard lock(mu_);
          handshakes_.push_back(*t);
          if (!attach_error.empty()) {
            fail(attach_error);
            break;
          }
          if (fids.emplace(t->fid, "").second) ++live_fids_;
          r.type = p9::Rattach;
          r.qid.type = p9::QTDIR;
          break;
        }
        case p9::Twalk: {
          std::string p = fids.at(t->fid);
          bool ok = true;
          for (const auto& name : t->wname) {
            p += (p.empty() ? "" : "/") + name;
            if (!Exists(p)) {
              fail("file not found: " + p);
              ok = false;
              break;
            }
          }
          {
            // Recorded for failed walks too, with the path up to and including the element that
            // was not found.
            std::lock_guard lock(mu_);
            walks_.push_back(p);
          }
          if (!ok) break;
          r.type = p9::Rwalk;
          r.wqid.resize(t->wname.size());
          // Tested before the assignment below inserts the entry. A walk that reuses an existing
          // fid moves it and must not be counted again.
          if (!fids.contains(t->newfid)) ++live_fids_;
          fids[t->newfid] = p;
          break;
        }
        case p9::Topen:
          r.type = p9::Ropen;
          break;
        case p9::Tread: {
          const std::string& p = fids.at(t->fid);
          if (failing_reads.contains(p)) {
            fail("read failed: " + p);
            break;
          }
          const std::string& content = files.at(p);
          r.type = p9::Rread;
          // An offset at or past the end gives an empty reply, which tells the reader that the
          // file is finished.
          if (t->offset < content.size()) {
            r.data = content.substr(t->offset, t->count);
          }
          break;
        }
        case p9::Twrite: {
          // Writes are only recorded; the contents in files stay as the test set them.
          std::lock_guard lock(mu_);
          writes_.push_back({fids.at(t->fid), t->offset, t->data});
          r.type = p9::Rwrite;
          r.count = static_cast<uint32_t>(t->data.size());
          break;
        }
        case p9::Tclunk:
          // The count drops before the reply is sent, so a client that has received Rclunk already
          // sees the new value. Clunking an unknown fid leaves it alone.
          if (fids.erase(t->fid)) --live_fids_;
          r.type = p9::Rclunk;
          break;
        default:
          fail("operation not supported");
      }
      if (!p9::WriteFcall(fd, r)) break;
    }
  }

  // Declared first because the constructor needs its directory for the socket path; it is also
  // destroyed last.
  TempNamespace ns_;
  int listen_ = -1;
  std::thread accept_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::vector<Write> writes_;
  std::vector<std::string> walks_;
  std::vector<Fcall> handshakes_;
  std::atomic<int> live_fids_ = 0;
};

constexpr char kId[] = "20240101T120000";

std::string Field(std::string_view name) {
  return std::string("n/") + kId + "/" + std::string(name);
}

TEST(With9PTest, DialsVersionsAttachesAndClunksRoot) {
  FakeService svc;
  int calls = 0;
  auto r = With9P([&](p9::Fid& root) -> Result<> {
    ++calls;
    EXPECT_TRUE(root.valid());
    EXPECT_EQ(root.conn()->msize(), 8192u);
    EXPECT_EQ(svc.live_fids(), 1);
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(calls, 1);
  auto hs = svc.handshakes();
  ASSERT_EQ(hs.size(), 2u);
  EXPECT_EQ(hs[0].type, p9::Tversion);
  EXPECT_EQ(hs[0].msize, 131072u);
  EXPECT_EQ(hs[0].version, "9P2000");
  EXPECT_EQ(hs[1].type, p9::Tattach);
  EXPECT_EQ(hs[1].afid, p9::NOFID);
  EXPECT_EQ(hs[1].uname, "tavelo");
  EXPECT_EQ(hs[1].aname, "");
  EXPECT_EQ(svc.live_fids(), 0);
}

TEST(With9PTest, ReturnsTheFunctionsErrorUnchanged) {
  FakeService svc;
  auto r = With9P(
      [](p9::Fid&) -> Result<> { return Fail(Error::Sys(EACCES, "my own")); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "my own: permission denied");
  EXPECT_EQ(r.error().errnum(), EACCES);  // not wrapped
  EXPECT_EQ(r.error().cause(), nullptr);
  EXPECT_EQ(svc.live_fids(), 0);
}

// One failure for each stage: dialling, version and attach. Each block ends its own namespace
// before the next one sets NAMESPACE again. The callback must not run when the handshake fails.
TEST(With9PTest, ConnectionFailures) {
  {
    TempNamespace empty;  // nothing listens here
    auto r = With9P([](p9::Fid&) -> Result<> { return {}; });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "failed to connect to tavelo service: dial unix " + empty.dir +
                  "/tavelo: connect: no such file or directory");
    EXPECT_TRUE(r.error().Is(ENOENT));
  }
  {
    FakeService svc;
    svc.version_reply = "unknown";
    bool called = false;
    auto r = With9P([&](p9::Fid&) -> Result<> {
      called = true;
      return {};
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "failed to connect to tavelo service: invalid version unknown "
              "in Rversion");
    EXPECT_FALSE(called);
  }
  {
    FakeService svc;
    svc.attach_error = "no attach today";
    bool called = false;
    auto r = With9P([&](p9::Fid&) -> Result<> {
      called = true;
      return {};
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "failed to attach: no attach today");
    EXPECT_FALSE(called);
  }
}

TEST(ReadFileTest, ReturnsTrimmedWholeContent) {
  FakeService svc;
  // More than two messages of 8192 bytes can carry. The distinct first and last bytes would show a
  // lost or misplaced end.
  std::string big(20000, 'b');
  big[0] = '<';
  big[19999] = '>';
  svc.files = {
      {Field("title"), "  x \n"},
      {Field("path"), ""},
      {"index", "\xC2\xA0\t line one\nline two\xE2\x80\x83\n\n"},
      {"big", big},
  };
  std::map<std::string, std::string> got;
  auto r = With9P([&](p9::Fid& root) -> Result<> {
    for (std::string p : {Field("title"), Field("path"), std::string("index"),
                          std::string("big")}) {
      auto v = ReadFile(root, p);
      if (!v) return Fail(v.error());
      got[p] = *v;
    }
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(got[Field("title")], "x");
  EXPECT_EQ(got[Field("path")], "");
  EXPECT_EQ(got["index"], "line one\nline two");
  EXPECT_EQ(got["big"], big);  // several reads, stitched together
  EXPECT_EQ(svc.live_fids(), 0);
}

TEST(ReadFileTest, FailuresComeBackUnwrappedAndFidsAreClunked) {
  FakeService svc;
  svc.files = {{"index", "a"}, {"broken", "b"}};
  svc.failing_reads = {"broken"};
  auto r = With9P([&](p9::Fid& root) -> Result<> {
    auto missing = ReadFile(root, "nope");
    EXPECT_FALSE(missing.has_value());
    if (!missing) {
      EXPECT_EQ(missing.error().message(), "file not found: nope");
    }
    // The walk and open succeed here, so ReadFile holds a fid when the read fails and has to clunk
    // it on the error path.
    auto broken = ReadFile(root, "broken");
    EXPECT_FALSE(broken.has_value());
    if (!broken) {
      EXPECT_EQ(broken.error().message(), "read failed: broken");
    }
    // No file lies below "n" in this service, so the walk already stops at the first element and
    // the error names just that.
    auto wmissing = WriteFile(root, "n/none/title", "x");
    EXPECT_FALSE(wmissing.has_value());
    if (!wmissing) {
      EXPECT_EQ(wmissing.error().message(), "file not found: n");
    }
    EXPECT_EQ(svc.live_fids(), 1);  // only the root is left
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(svc.live_fids(), 0);
}

TEST(WriteFileTest, SendsDataUnchangedInPiecesAtIncreasingOffsets) {
  FakeService svc;
  svc.files = {{"new", ""}, {"ctl", ""}, {Field("title"), ""}};
  std::string big(20000, 'w');
  // This is the first byte of the second piece, so joining the pieces in the wrong order would not
  // give back the same string.
  big[8168] = 'X';
  auto r = With9P([&](p9::Fid& root) -> Result<> {
    if (auto w = WriteFile(root, "ctl", ""); !w) return w;
    if (auto w = WriteFile(root, Field("title"), "  A title \n"); !w) return w;
    return WriteFile(root, "new", big);
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  auto w = svc.writes();
  // One write for ctl, one for the title and three for the big file: 8168 + 8168 + 3664 = 20000
  // bytes.
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[0].path, "ctl");  // empty data: exactly one empty write
  EXPECT_EQ(w[0].offset, 0u);
  EXPECT_EQ(w[0].data, "");
  EXPECT_EQ(w[1].path, Field("title"));
  EXPECT_EQ(w[1].data, "  A title \n");
  EXPECT_EQ(w[2].offset, 0u);
  EXPECT_EQ(w[3].offset, 8168u);
  EXPECT_EQ(w[4].offset, 16336u);
  EXPECT_EQ(w[2].data.size(), 8168u);
  EXPECT_EQ(w[4].data.size(), 20000u - 2 * 8168);
  EXPECT_EQ(w[2].data + w[3].data + w[4].data, big);
  EXPECT_EQ(svc.live_fids(), 0);
}

TEST(ReadFieldsTest, ReadsEachFieldTrimmed) {
  FakeService svc;
  svc.files = {{Field("title"), " T \n"},
               {Field("keywords"), "a,b\n"},
               {Field("path"), "/doc/x.md\n"}};
  std::map<std::string, std::string> got, none;
  auto r = With9P([&](p9::Fid& root) -> Result<> {
    auto all = ReadFields(root, kId, {"title", "keywords", "path"});
    if (!all) return Fail(all.error());
    got = *all;
    // An empty list of names is a success with an empty map, not an error.
    auto empty = ReadFields(root, kId, {});
    if (!empty) return Fail(empty.error());
    none = *empty;
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(got,
            (std::map<std::string, std::string>{
                {"title", "T"}, {"keywords", "a,b"}, {"path", "/doc/x.md"}}));
  EXPECT_TRUE(none.empty());
}

TEST(ReadFieldsTest, FirstFailureNamesTheFieldAndStops) {
  FakeService svc;
  svc.files = {{Field("title"), "T"}};
  auto r = With9P([&](p9::Fid& root) -> Result<> {
    auto v = ReadFields(root, "20991231T000000", {"title", "path"});
    // An unexpected success becomes an error with another text, so the message check below fails
    // instead of passing unnoticed.
    if (v) return Fail("expected a failure");
    return Fail(v.error());
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "failed to read title: file not found: n/20991231T000000");
  // The open failure stays reachable under the context.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "file not found: n/20991231T000000");
  for (const std::string& w : svc.walks()) {
    EXPECT_EQ(w.find("path"), std::string::npos) << w;  // never read
  }
  EXPECT_EQ(svc.live_fids(), 0);
}

// Each call dials anew, so 8 threads with 25 calls make 200 connections. Results are tallied in an
// atomic and checked after the join.
TEST(With9PTest, ManyThreadsEachWithTheirOwnConnection) {
  FakeService svc;
  svc.files = {{"index", " listing \n"}};
  constexpr int kThreads = 8, kCalls = 25;
  std::atomic<int> ok = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < kCalls; ++k) {
        std::string got;
        auto r = With9P([&](p9::Fid& root) -> Result<> {
          auto v = ReadFile(root, "index");
          if (!v) return Fail(v.error());
          got = *v;
          return {};
        });
        if (r && got == "listing") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  EXPECT_EQ(svc.connections(), kThreads * kCalls);
  EXPECT_EQ(svc.live_fids(), 0);
}

}  // namespace
}  // namespace tavelo::service
