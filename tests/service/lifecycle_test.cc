// Posting the service and serving connections: the namespace directory and
// socket rules, a second instance, a stale socket, version and the requests
// the service refuses, the peer check, concurrent connections, and bytes
// that cannot be decoded, which end only their own connection.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "fixture.h"

namespace tavelo::service::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class LifecycleTest : public ServiceTest {};

TEST_F(LifecycleTest, SocketIsTheUsersAlone) {
  Start({});
  struct ::stat st;
  ASSERT_EQ(::stat(SocketPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Stopping removes the socket file.
  Stop();
  EXPECT_NE(::stat(SocketPath().c_str(), &st), 0);
}

TEST_F(LifecycleTest, NamespaceDirectoryIsMadePrivateOrRefused) {
  std::string missing = ns_.path() + "/made";
  Server s({}, "/notes", {});
  ASSERT_TRUE(s.Listen(missing));
  struct ::stat st;
  ASSERT_EQ(::stat(missing.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  s.Stop();

  std::string open = ns_.path() + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  Server t({}, "/notes", {});
  auto r = t.Listen(open);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "namespace directory " + open +
                " is open to group or others (mode 0755); it must be 0700");
  EXPECT_NE(::access((open + "/tavelo").c_str(), F_OK), 0);

  Server u({}, "/notes", {});
  auto e = u.Listen("");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "failed to get namespace");
}

TEST_F(LifecycleTest, NamespaceDirectoryOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  std::string other = ns_.path() + "/other";
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  Server s({}, "/notes", {});
  auto r = s.Listen(other);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "namespace directory " + other +
                                     " is owned by uid 65534, not by uid 0");
}

TEST_F(LifecycleTest, SecondInstanceIsRefusedAndLeavesTheFirstAlone) {
  Start({Note("20240101T000000", "kept")});
  Server second({}, "/elsewhere", {});
  auto r = second.Listen(ns_.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Tavelo already running in this namespace");
  second.Stop();
  auto index = Read("index");
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(*index, "20240101T000000 | kept |");
}

TEST_F(LifecycleTest, AFirstInstanceWithoutItsSocketStillKeepsASecondOut) {
  Start({Note("20240101T000000", "kept")});
  // Someone removed the socket: the first instance lives on, holding its
  // lock, and no second one starts beside it.
  ASSERT_EQ(::unlink(SocketPath().c_str()), 0);
  Server second({}, "/elsewhere", {});
  auto r = second.Listen(ns_.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Tavelo already running in this namespace");
  struct ::stat st;
  EXPECT_NE(::lstat(SocketPath().c_str(), &st), 0);
  second.Stop();
  // Once the first has stopped, a new instance starts.
  Stop();
  Server third({Note("20240101T000000", "next")}, "/notes", {});
  ASSERT_TRUE(third.Listen(ns_.path()));
  EXPECT_EQ(*Read("index"), "20240101T000000 | next |");
}

// A service in a child process whose descriptor limit leaves room for two
// connections: the connections beyond wait until others end, and every
// one of them is served in the end by the same socket.
TEST_F(LifecycleTest, AcceptWaitsOutTheDescriptorLimit) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Under the sanitizers the child at its descriptor limit fails inside
  // their runtimes (threads after fork of a threaded process under
  // ThreadSanitizer; a type check of fmt's buffer under UBSan), not in
  // the service: the plain build runs this test.
  GTEST_SKIP() << "not run under the sanitizers";
#endif
  int err[2], ready[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(err[1], STDERR_FILENO);
    Server child({Note("20240101T000000", "limited")}, "/notes", {});
    if (!child.Listen(ns_.path())) ::_exit(10);
    // Exactly two descriptors are left free, whatever else the process
    // holds: fill the table under a limit, then give two back.
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(11);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_cur, 1024);
    if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(11);
    std::vector<int> filler;
    for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0;) filler.push_back(fd);
    if (errno != EMFILE || filler.size() < 2) ::_exit(12);
    ::close(filler.back());
    filler.pop_back();
    ::close(filler.back());
    filler.pop_back();
    if (::write(ready[1], "r", 1) != 1) ::_exit(13);
    for (;;) ::pause();
  }
  ::close(err[1]);
  struct Child {
    pid_t pid;
    ~Child() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } child{pid};
  // Ready once its descriptor table is full but for two.
  ::close(ready[1]);
  char r = 0;
  ASSERT_EQ(::read(ready[0], &r, 1), 1) << "the child service did not start";
  ::close(ready[0]);

  p9::Fcall v;
  v.type = p9::Tversion;
  v.tag = p9::NOTAG;
  v.msize = 8192;
  v.version = "9P2000";
  const std::string hello = p9::Encode(v);
  constexpr int kClients = 12;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    int fd = RawConnect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(hello.size()));
    fds.push_back(fd);
  }
  // Each answered client hangs up, which makes room for the next.
  int answered = 0;
  while (answered < kClients) {
    std::vector<pollfd> waiting;
    for (int fd : fds) {
      if (fd >= 0) waiting.push_back({fd, POLLIN, 0});
    }
    ASSERT_GT(::poll(waiting.data(), waiting.size(), 30000), 0)
        << answered << " of " << kClients << " answered";
    for (const pollfd& p : waiting) {
      if ((p.revents & POLLIN) == 0) continue;
      char buf[64];
      ASSERT_GT(::read(p.fd, buf, sizeof buf), 0);
      ::close(p.fd);
      std::replace(fds.begin(), fds.end(), p.fd, -1);
      ++answered;
    }
  }
  struct ::stat st;
  EXPECT_EQ(::lstat(SocketPath().c_str(), &st), 0);
  auto index = Read("index");
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(*index, "20240101T000000 | limited |");

  ::kill(pid, SIGKILL);
  std::string log;
  char buf[512];
  for (ssize_t n; (n = ::read(err[0], buf, sizeof buf)) > 0;)
    log.append(buf, n);
  ::close(err[0]);
  EXPECT_THAT(log, HasSubstr("tavelo fs: accept error: accept: too many open "
                             "files; waiting to accept\n"));
  EXPECT_THAT(log, HasSubstr("tavelo fs: accepting again\n"));
  // Once per burst, not once per try.
  size_t bursts = 0;
  for (size_t at = 0; (at = log.find("accept error", at)) != std::string::npos;
       ++at) {
    ++bursts;
  }
  EXPECT_LE(bursts, static_cast<size_t>(kClients));
}

TEST_F(LifecycleTest, StaleSocketIsRemoved) {
  // A socket file with nobody behind it, as a crashed process leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, SocketPath().data(), SocketPath().size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ::close(fd);
  Start({Note("20240101T000000", "fresh")});
  auto index = Read("index");
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(*index, "20240101T000000 | fresh |");
}

TEST_F(LifecycleTest, WhatIsNotASocketIsLeftAlone) {
  // A regular file, a directory and a link to a file outside, each where
  // the socket goes: none is replaced, and the start fails saying why.
  const std::string outside = ns_.path() + "/outside";
  { std::ofstream(outside) << "keep me\n"; }
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    bool is_dir;
  } cases[] = {
      {"regular file",
       [](const std::string& p) { std::ofstream(p) << "user data\n"; }, false},
      {"directory",
       [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       true},
      {"link to a file",
       [&](const std::string& p) {
         ASSERT_EQ(::symlink(outside.c_str(), p.c_str()), 0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove_all(SocketPath(), ec);
    c.make(SocketPath());
    struct ::stat before;
    ASSERT_EQ(::lstat(SocketPath().c_str(), &before), 0);
    Server s({}, "/notes", {});
    auto r = s.Listen(ns_.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "failed to listen on socket: " + SocketPath() +
                  " exists and is not a socket; remove "
                  "it to start Tavelo");
    s.Stop();
    struct ::stat after;
    ASSERT_EQ(::lstat(SocketPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (!c.is_dir) {
      std::ifstream in(SocketPath());
      std::string text((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(text, S_ISLNK(before.st_mode) ? "keep me\n" : "user data\n");
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(SocketPath(), ec);
}

TEST_F(LifecycleTest, VersionAuthAttachAndRefusedRequests) {
  Start({Note("20240101T000000", "x")});
  Session s = Connect();
  struct Case {
    uint32_t msize;
    std::string version;
    uint32_t want;
  } versions[] = {{65536, "9P2000", 8192},
                  {4096, "9P2000", 4096},
                  {8192, "9P2000.u", 8192},
                  {0xFFFFFFFF, "whatever", 8192}};
  for (const Case& c : versions) {
    p9::Fcall t;
    t.type = p9::Tversion;
    t.msize = c.msize;
    t.version = c.version;
    auto r = s.Rpc(t);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->msize, c.want);
    EXPECT_EQ(r->version, "9P2000");
  }
  // A version clunks every fid: attach again.
  auto root = s.conn->Attach("tavelo", "");
  ASSERT_TRUE(root) << root.error().message();
  s.root = std::move(*root);

  p9::Fcall auth;
  auth.type = p9::Tauth;
  auth.afid = 5;
  auto a = s.Rpc(auth);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "tavelo: authentication not required");

  auto f = s.root.Walk("index");
  ASSERT_TRUE(f);
  for (uint8_t type : {p9::Tcreate, p9::Tremove, p9::Twstat}) {
    p9::Fcall t;
    t.type = type;
    t.fid = f->number();
    t.stat = p9::EncodeDir(p9::Dir{});
    auto r = s.Rpc(t);
    ASSERT_FALSE(r) << int(type);
    EXPECT_EQ(r.error().message(), "operation not supported");
  }
  // Tremove left the fid in place.
  EXPECT_TRUE(f->Stat());

  // A second attach under the same number replaces the first.
  p9::Fcall att;
  att.type = p9::Tattach;
  att.fid = f->number();
  att.afid = p9::NOFID;
  auto r = s.Rpc(att);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->qid, (p9::Qid{p9::QTDIR, 0, 0}));
  auto st = f->Stat();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->name, ".");
}

// Bytes that the codec cannot decode: each ends its own connection only,
// with one read-error line.
TEST_F(LifecycleTest, UndecodableBytesEndOnlyTheirConnection) {
  Start({Note("20240101T000000", "safe")});
  auto le16 = [](std::string& b, uint16_t v) {
    b.push_back(char(v & 0xFF));
    b.push_back(char(v >> 8));
  };
  auto le32 = [&](std::string& b, uint32_t v) {
    le16(b, uint16_t(v & 0xFFFF));
    le16(b, uint16_t(v >> 16));
  };
  auto message = [&](uint8_t type, const std::string& body) {
    std::string b;
    le32(b, uint32_t(7 + body.size()));
    b.push_back(char(type));
    le16(b, 1);
    return b + body;
  };
  std::string walk17;
  le32(walk17, 0);
  le32(walk17, 1);
  le16(walk17, 17);
  for (int i = 0; i < 17; ++i) {
    le16(walk17, 1);
    walk17 += "n";
  }
  std::string long_string;
  le32(long_string, 8192);
  le16(long_string, 100);
  long_string += "9P2000";
  std::string four_gib;
  le32(four_gib, 0xFFFFFFFF);
  four_gib += "\x64\x01\x00";

  struct Case {
    const char* name;
    std::string bytes;
    bool hang_up;  // close our sending side after the bytes
  } cases[] = {
      {"truncated fields", message(p9::Tclunk, "\x01\x02"), false},
      {"size of 4 GiB", four_gib, false},
      {"string past the end", message(p9::Tversion, long_string), false},
      {"17 walk names", message(p9::Twalk, walk17), false},
      {"unknown type", message(200, "abcd"), false},
      {"R-message type out of range", message(99, ""), false},
      {"disconnect mid-message",
       message(p9::Tclunk, std::string("\x01\x00\x00\x00", 4)).substr(0, 6),
       true},
  };

  // A connection that stays up across all of them.
  Session bystander = Connect();
  for (const Case& c : cases) {
    size_t before = Diagnostics().size();
    int fd = RawConnect();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, c.bytes.data(), c.bytes.size()),
              ssize_t(c.bytes.size()));
    if (c.hang_up) ::shutdown(fd, SHUT_WR);
    // The service closes the connection: no reply, just the end.
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1) << c.name;
    char buf[64];
    EXPECT_LE(::read(fd, buf, sizeof buf), 0) << c.name;
    ::close(fd);
    std::string lines = Diagnostics().substr(before);
    EXPECT_THAT(lines, StartsWith("tavelo fs: read error: ")) << c.name;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << c.name;

    auto again = bystander.ReadExact("index");
    ASSERT_TRUE(again) << c.name;
    EXPECT_EQ(*again, Line("20240101T000000", "safe"));
  }
  // A clean hang-up before any byte is not reported.
  size_t before = Diagnostics().size();
  int fd = RawConnect();
  ::close(fd);
  ASSERT_TRUE(Read("index"));
  EXPECT_EQ(Diagnostics().size(), before);
}

TEST_F(LifecycleTest, ConnectionsOfAnotherUserAreClosedAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Start({});
  // Let the other user reach the socket; the service checked the directory
  // when it started and checks every peer from then on.
  ASSERT_EQ(::chmod(ns_.path().c_str(), 0711), 0);
  ASSERT_EQ(::chmod(SocketPath().c_str(), 0666), 0);
  p9::Fcall v;
  v.type = p9::Tversion;
  v.tag = p9::NOTAG;
  v.msize = 8192;
  v.version = "9P2000";
  const std::string bytes = p9::Encode(v);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, SocketPath().data(), SocketPath().size());

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Only system calls from here on.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::_exit(11);
    }
    // The service may have closed it already: no SIGPIPE for that.
    (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    char buf[64];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::_exit(n > 0 ? 12 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setuid, 11 connect, 12 answered";
  EXPECT_THAT(Diagnostics(),
              HasSubstr("tavelo fs: refused connection from uid 65534"));
  // The user's own connections are served as before.
  EXPECT_TRUE(Read("index"));
}

TEST_F(LifecycleTest, ConcurrentConnections) {
  note::Results notes;
  for (int i = 0; i < 8; ++i) {
    notes.push_back(Note(fmt::format("20240101T00000{}", i), "start"));
  }
  Start(notes);
  // One connection holds a fid open the whole time; the others come and go.
  Session held = Connect();
  auto f = held.root.WalkOpen("index", p9::OREAD);
  ASSERT_TRUE(f);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::string id = fmt::format("20240101T00000{}", t);
      for (int i = 0; i < 25; ++i) {
        std::string title = fmt::format("title {} {}", t, i);
        if (!Write("n/" + id + "/title", title)) ++failures;
        auto got = Read("n/" + id + "/title");
        if (!got || *got != title) ++failures;
        if (!Read("index")) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // The fid held open reads the listing of its open; a new one the latest.
  auto r = f->ReadAt(0, 8000);
  ASSERT_TRUE(r);
  EXPECT_THAT(*r, HasSubstr("20240101T000003 | start |"));
  auto fresh = held.ReadExact("index");
  ASSERT_TRUE(fresh);
  EXPECT_THAT(*fresh, HasSubstr("20240101T000003 | title 3 24 |"));
  EXPECT_EQ(Diagnostics(), "");
}

}  // namespace
}  // namespace tavelo::service::testing
