/*
 * Runs the 9P client (Conn, Fid, ClunkGuard) against a scripted server on the other end of a
 * socketpair. A test supplies a handler, calls the client and then compares its results, and often
 * the server's log, with what the protocol asks for. The server thread logs a request before
 * handling it, so once the client has its reply the request is in the log. State that a handler
 * changes belongs to the server thread alone and needs no lock; the log is shared and has one.
 */
#include "9p/conn.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "9p/fcall.h"

namespace tavelo::p9 {
namespace {

// A 9P server on the other end of a socketpair, run on a thread of its
// own. The handler sees every request and answers with Reply whenever it
// likes, so replies can come in any order. Every request is logged.
class FakeServer {
 public:
  using Handler = std::function<void(FakeServer&, const Fcall&)>;
  // Called (on the server thread) whenever no request is waiting.
  using Idle = std::function<void(FakeServer&)>;

  explicit FakeServer(Handler handler, Idle idle = {})
      : handler_(std::move(handler)), idle_(std::move(idle)) {
    // sv[0] becomes the client's end, owned through conn; sv[1] stays with the server, which
    // closes it in the destructor.
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    conn = Conn::Adopt(sv[0]);
    fd_ = sv[1];
    // Started in the body rather than in the initializer list: mu_ and log_ are declared after
    // thread_, and the thread uses both, so they must be constructed first.
    thread_ = std::thread([this] {
      for (;;) {
        // Idle runs just before a read that would block. Requests that the handler held back can
        // be answered there; without that, client and server could wait for each other forever.
        if (idle_ && !Readable()) idle_(*this);
        auto t = ReadFcall(fd_, 1 << 20);
        if (!t) break;
        {
          // The lock ends before the handler runs, so a slow handler does not block Log in the
          // test thread.
          std::lock_guard lock(mu_);
          log_.push_back(*t);
        }
        handler_(*this, *t);
      }
    });
  }

  ~FakeServer() {
    // The order matters: the shutdown ends a ReadFcall that blocks, which lets the join return,
    // and the descriptor is closed only when the thread can no longer use it.
    Hangup();
    thread_.join();
    ::close(fd_);
  }

  void Reply(const Fcall& t, Fcall r) {
    // The client pairs replies with requests by tag, so copying the tag of t is what lets a
    // handler answer a request long after it came, and in any order.
    r.tag = t.tag;
    EXPECT_TRUE(WriteFcall(fd_, r).has_value());
  }

  // Shutdown rather than close: the client sees the end of the stream, while the descriptor number
  // stays taken until the server thread has been joined. A handler may therefore call this on the
  // server thread itself.
  void Hangup() { ::shutdown(fd_, SHUT_RDWR); }

  std::vector<Fcall> Log(uint8_t type) {
    // The server thread may be appending at this moment, so the matches are copied out under the
    // lock, in order of arrival.
    std::lock_guard lock(mu_);
    std::vector<Fcall> out;
    for (const Fcall& f : log_) {
      if (f.type == type) out.push_back(f);
    }
    return out;
  }

  std::shared_ptr<Conn> conn;

 private:
  bool Readable() {
    pollfd p{fd_, POLLIN, 0};
    // A timeout of 0 only looks. A hangup counts as readable too, so the loop goes on to
    // ReadFcall, which then fails and ends the thread.
    return ::poll(&p, 1, 0) > 0;
  }

  Handler handler_;
  Idle idle_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Fcall> log_;
};

// Leaves the tag unset; FakeServer::Reply fills it in from the request.
Fcall Reply(uint8_t type) {
  Fcall r;
  r.type = type;
  return r;
}

Fcall ErrorReply(std::string text) {
  Fcall r = Reply(Rerror);
  r.ename = std::move(text);
  return r;
}

// The usual answers: msize 8192; walks stop at a name "missing" (an
// Rerror when it is the first name); reads return count bytes of 'r'.
void Answer(FakeServer& s, const Fcall& t) {
  switch (t.type) {
    case Tversion: {
      Fcall r = Reply(Rversion);
      r.msize = 8192;
      r.version = "9P2000";
      return s.Reply(t, r);
    }
    case Tattach:
      return s.Reply(t, Reply(Rattach));
    case Twalk: {
      Fcall r = Reply(Rwalk);
      for (const auto& name : t.wname) {
        if (name == "missing") break;
        // Qid paths count from 1 within one message: a walk of "a/b" gives 1 and 2, and the next
        // Twalk starts at 1 again.
        r.wqid.push_back(Qid{QTFILE, 0, r.wqid.size() + 1});
      }
      // No qids is an error only when names were asked for. A walk without names is a clone, and
      // its empty Rwalk means success.
      if (!t.wname.empty() && r.wqid.empty()) {
        return s.Reply(t, ErrorReply("no such file"));
      }
      return s.Reply(t, r);
    }
    case Topen:
      return s.Reply(t, Reply(Ropen));
    case Tread: {
      Fcall r = Reply(Rread);
      r.data = std::string(t.count, 'r');
      return s.Reply(t, r);
    }
    case Twrite: {
      Fcall r = Reply(Rwrite);
      r.count = static_cast<uint32_t>(t.data.size());
      return s.Reply(t, r);
    }
    case Tclunk:
      return s.Reply(t, Reply(Rclunk));
    default:
      return s.Reply(t, ErrorReply("operation not supported"));
  }
}

Fid Connect(FakeServer& s) {
  // The version exchange has to come first, since it opens a 9P session and settles the message
  // size. The checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  auto v = s.conn->Version();
  EXPECT_TRUE(v.has_value()) << v.error().message();
  auto root = s.conn->Attach("tavelo", "");
  EXPECT_TRUE(root.has_value()) << root.error().message();
  return std::move(*root);
}

// n fids, each opened on the file "f" for reading; fewer when an open
// fails.
std::vector<Fid> OpenEach(Fid& root, int n) {
  std::vector<Fid> fids;
  for (int i = 0; i < n; ++i) {
    auto f = root.WalkOpen("f", OREAD);
    EXPECT_TRUE(f.has_value()) << f.error().message();
    if (!f) break;
    fids.push_back(std::move(*f));
  }
  return fids;
}

// The client offers an msize of 131072, so the cases sit on both sides of that bound: the server
// may answer with the same or less, but 131073 is refused, as is 0. A version other than exactly
// "9P2000" fails as well, even the extended "9P2000.u".
TEST(ConnTest, VersionNegotiation) {
  struct Case {
    uint32_t msize;
    std::string version;
    std::string error;  // empty: success
  } cases[] = {
      {8192, "9P2000", ""},
      {131072, "9P2000", ""},
      {131073, "9P2000", "invalid msize 131073 in Rversion"},
      {8192, "unknown", "invalid version unknown in Rversion"},
      {8192, "9P2000.u", "invalid version 9P2000.u in Rversion"},
      {0, "9P2000", "invalid msize 0 in Rversion"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.msize);
    FakeServer s([&](FakeServer& s, const Fcall& t) {
      Fcall r = Reply(Rversion);
      r.msize = c.msize;
      r.version = c.version;
      s.Reply(t, r);
    });
    auto v = s.conn->Version();
    if (c.error.empty()) {
      ASSERT_TRUE(v.has_value()) << v.error().message();
      EXPECT_EQ(s.conn->msize(), c.msize);
      // For example, an msize of 8192 leaves 8168 bytes of data for one message.
      EXPECT_EQ(s.conn->IoUnit(), c.msize - 24);
    } else {
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error().message(), c.error);
    }
    auto sent = s.Log(Tversion);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].tag, NOTAG);
    EXPECT_EQ(sent[0].msize, 131072u);
    EXPECT_EQ(sent[0].version, "9P2000");
  }

  FakeServer refused(
      [](FakeServer& s, const Fcall& t) { s.Reply(t, ErrorReply("go away")); });
  auto v = refused.conn->Version();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error().message(), "go away");
}

TEST(ConnTest, AttachSendsNoAuthFid) {
  FakeServer s(Answer);
  Fid root = Connect(s);
  EXPECT_TRUE(root.valid());
  auto sent = s.Log(Tattach);
  ASSERT_EQ(sent.size(), 1u);
  // NOFID as afid tells the server that the client attaches without authentication.
  EXPECT_EQ(sent[0].afid, NOFID);
  EXPECT_EQ(sent[0].uname, "tavelo");
  EXPECT_EQ(sent[0].aname, "");
  EXPECT_EQ(sent[0].fid, root.number());
}

TEST(ConnTest, WalkSplitsIntoMessagesOfSixteenNames) {
  FakeServer s(Answer);
  Fid root = Connect(s);
  std::vector<std::string> names;
  std::string path = "/";
  for (int i = 0; i < 40; ++i) {
    names.push_back("e" + std::to_string(i));
    // The separators take turns, giving "/e0/./e1//e2/e3/./" and so on. Empty and "." elements
    // must vanish, or the names sent would differ from names and the 40 would not split into 16,
    // 16 and 8.
    path += names.back() + (i % 3 == 0 ? "/./" : i % 3 == 1 ? "//" : "/");
  }
  auto f = root.Walk(path);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  auto walks = s.Log(Twalk);
  ASSERT_EQ(walks.size(), 3u);
  EXPECT_EQ(walks[0].fid, root.number());
  std::vector<std::string> sent;
  for (size_t i = 0; i < walks.size(); ++i) {
    EXPECT_EQ(walks[i].newfid, f->number());
    if (i > 0) {
      // The first message walks from root to the new fid; the later ones walk that fid onward in
      // place, so root itself never moves.
      EXPECT_EQ(walks[i].fid, f->number());
    }
    sent.insert(sent.end(), walks[i].wname.begin(), walks[i].wname.end());
  }
  EXPECT_EQ(walks[0].wname.size(), 16u);
  EXPECT_EQ(walks[1].wname.size(), 16u);
  EXPECT_EQ(walks[2].wname.size(), 8u);
  EXPECT_EQ(sent, names);
  EXPECT_EQ(f->qid().path, 8u);  // the last qid of the last message
}

TEST(ConnTest, WalkWithoutNamesClones) {
  FakeServer s(Answer);
  Fid root = Connect(s);
  // Four spellings of a path with no real element. They must give a second fid for the same file,
  // not root's own number, or clunking it would end root.
  for (std::string_view path : {"", ".", "/", "./"}) {
    auto f = root.Walk(path);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    EXPECT_NE(f->number(), root.number());
    ASSERT_TRUE(f->Clunk().has_value());
  }
  for (const Fcall& w : s.Log(Twalk)) EXPECT_TRUE(w.wname.empty());
}

TEST(ConnTest, FailedWalks) {
  FakeServer s(Answer);
  Fid root = Connect(s);

  auto first = root.Walk("missing/x");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "no such file");

  // The server walks "a" and stops, so one qid comes back for three names. That is a successful
  // Rwalk in the protocol, and the client has to notice the shortfall itself and word the error.
  auto short_walk = root.Walk("a/missing/b");
  ASSERT_FALSE(short_walk.has_value());
  EXPECT_EQ(short_walk.error().message(), "file 'a/missing/b' not found");
  // newfid was never made, so nothing to clunk.
  EXPECT_TRUE(s.Log(Tclunk).empty());

  // A short walk in the second message leaves the fid made by the first
  // one, which must be clunked.
  std::string deep;
  // 17 times "d" and then "missing" make 18 names: 16 go in the first message and succeed, and the
  // second carries "d" and "missing", of which only "d" is walked.
  for (int i = 0; i < 17; ++i) deep += "d/";
  deep += "missing";
  auto late = root.Walk(deep);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "file '" + deep + "' not found");
  auto walks = s.Log(Twalk);
  auto clunks = s.Log(Tclunk);
  ASSERT_EQ(clunks.size(), 1u);
  EXPECT_EQ(clunks[0].fid, walks.back().newfid);

  // Every failed walk gave its number back.
  auto ok = root.Walk("a");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->number(), walks[0].newfid);
}

TEST(ConnTest, FidNumbersAreReusedAfterClunk) {
  FakeServer s(Answer);
  Fid root = Connect(s);
  auto a = root.Walk("a");
  auto b = root.Walk("b");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->number(), b->number());
  EXPECT_NE(a->number(), root.number());
  // Taken before the clunk, which makes the fid invalid. b still holds its number, so the number
  // that c gets can be compared with the freed one alone.
  uint32_t freed = a->number();
  ASSERT_TRUE(a->Clunk().has_value());
  EXPECT_FALSE(a->valid());
  EXPECT_FALSE(a->Clunk().has_value());  // a second clunk sends nothing
  EXPECT_EQ(s.Log(Tclunk).size(), 1u);
  auto c = root.Walk("c");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->number(), freed);
}

TEST(ConnTest, ClunkGuardClunksOnScopeExit) {
  FakeServer s(Answer);
  Fid root = Connect(s);
  uint32_t n;
  {
    auto f = root.Walk("x");
    ASSERT_TRUE(f.has_value());
    // Declared after f, so the guard is destroyed first and can still clunk a live fid.
    ClunkGuard guard(*f);
    n = f->number();
  }
  {
    auto f = root.Walk("y");
    ASSERT_TRUE(f.has_value());
    ClunkGuard guard(*f);
    ASSERT_TRUE(f->Clunk().has_value());  // already clunked: not twice
  }
  auto clunks = s.Log(Tclunk);
  // One clunk from each block. The second walk may reuse the number that the first one freed, so
  // it is the count that shows y was not clunked twice.
  ASSERT_EQ(clunks.size(), 2u);
  EXPECT_EQ(clunks[0].fid, n);
}

TEST(ConnTest, ReadsAndWritesInPiecesAtIncreasingOffsets) {
  std::string file = "hello";
  FakeServer s([&](FakeServer& s, const Fcall& t) {
    if (t.type == Tread) {
      Fcall r = Reply(Rread);
      // At most 2 bytes a reply, whatever was asked for. Past the last byte the data stays empty,
      // which is how 9P marks the end of a file and what ends the read loop below.
      if (t.offset < file.size()) r.data = file.substr(t.offset, 2);
      return s.Reply(t, r);
    }
    Answer(s, t);
  });
  Fid root = Connect(s);
  auto f = root.WalkOpen("f", ORDWR);
  ASSERT_TRUE(f.has_value()) << f.error().message();

  std::string got;
  for (;;) {
    auto chunk = f->Read(100000);
    ASSERT_TRUE(chunk.has_value()) << chunk.error().message();
    if (chunk->empty()) break;
    got += *chunk;
  }
  EXPECT_EQ(got, "hello");
  auto reads = s.Log(Tread);
  ASSERT_EQ(reads.size(), 4u);
  // "he", "ll" and "o" move the offset to 2, 4 and 5; the fourth read, at 5, gets nothing. A short
  // reply is handed out as it is, not filled up by further requests.
  const uint64_t offsets[] = {0, 2, 4, 5};
  for (size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i].offset, offsets[i]);
    EXPECT_EQ(reads[i].count, 8192u - 24);  // capped at msize - 24
  }

  // The reads left the offset at 5, and the writes are expected to start at 0.
  f->set_offset(0);
  std::string data(20000, 'w');
  // Marks the first byte of the second piece. The first two pieces are equally long, so with
  // nothing but 'w' in them a swap would go unnoticed.
  data[8168] = 'X';
  ASSERT_TRUE(f->Write(data).has_value());
  ASSERT_TRUE(f->Write("").has_value());
  auto writes = s.Log(Twrite);
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[0].offset, 0u);
  EXPECT_EQ(writes[1].offset, 8168u);
  EXPECT_EQ(writes[2].offset, 16336u);
  EXPECT_EQ(writes[0].data.size(), 8168u);
  EXPECT_EQ(writes[1].data.size(), 8168u);
  // 20000 bytes less two pieces of 8168 leave 3664.
  EXPECT_EQ(writes[2].data.size(), 3664u);
  EXPECT_EQ(writes[0].data + writes[1].data + writes[2].data, data);
  EXPECT_EQ(writes[3].offset, 20000u);
  EXPECT_EQ(writes[3].data, "");  // empty data is still one Twrite
}

TEST(ConnTest, ErrorsAndWrongReplies) {
  FakeServer s([](FakeServer& s, const Fcall& t) {
    if (t.type == Tread) return s.Reply(t, ErrorReply("read-only field"));
    if (t.type == Twrite) return s.Reply(t, Reply(Rread));
    if (t.type == Tstat) {
      Fcall r = Reply(Rstat);
      Dir d;
      d.name = "title";
      d.qid = Qid{QTFILE, 0, 42};
      d.mode = 0644;
      r.stat = EncodeDir(d);
      return s.Reply(t, r);
    }
    Answer(s, t);
  });
  Fid root = Connect(s);
  auto f = root.WalkOpen("f", ORDWR);
  ASSERT_TRUE(f.has_value());
  auto r = f->Read(10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "read-only field");
  // The tag fits but the type does not, so the client must check both. The Stat that follows shows
  // that neither this nor the Rerror before it makes the fid or the connection unusable.
  auto w = f->Write("x");
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "unexpected Rread in reply to Twrite");
  auto st = f->Stat();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(st->name, "title");
  EXPECT_EQ(st->qid.path, 42u);

  // An open that fails clunks the walked fid.
  FakeServer no_open([](FakeServer& s, const Fcall& t) {
    if (t.type == Topen) return s.Reply(t, ErrorReply("permission denied"));
    Answer(s, t);
  });
  Fid root2 = Connect(no_open);
  auto g = root2.WalkOpen("f", OWRITE);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().message(), "permission denied");
  ASSERT_EQ(no_open.Log(Tclunk).size(), 1u);
  EXPECT_EQ(no_open.Log(Tclunk)[0].fid, no_open.Log(Twalk)[0].newfid);
}

TEST(ConnTest, ConcurrentRequestsGetTheirOwnRepliesOutOfOrder) {
  constexpr int kThreads = 4;
  std::vector<Fcall> held;
  FakeServer s([&](FakeServer& s, const Fcall& t) {
    if (t.type != Tread) return Answer(s, t);
    held.push_back(t);
    // Nothing is answered until all four reads are in. A client that sent one request at a time
    // would hang here, so getting past this point shows that the reads overlap.
    if (held.size() < kThreads) return;
    // Answer the last request first.
    for (auto it = held.rbegin(); it != held.rend(); ++it) {
      Fcall r = Reply(Rread);
      // The reply names the fid it is meant for, so a reply that reached the wrong thread shows up
      // in got.
      r.data = "fid " + std::to_string(it->fid);
      s.Reply(*it, r);
    }
  });
  Fid root = Connect(s);
  std::vector<Fid> fids = OpenEach(root, kThreads);
  ASSERT_EQ(fids.size(), size_t{kThreads});
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      auto r = fids[i].Read(100);
      got[i] = r ? *r : r.error().message();
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint16_t> tags;
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(got[i], "fid " + std::to_string(fids[i].number()));
  }
  for (const Fcall& r : s.Log(Tread)) tags.insert(r.tag);
  // All four reads were outstanding at once, so no two of them may share a tag.
  EXPECT_EQ(tags.size(), static_cast<size_t>(kThreads));
}

// The editor pattern: one thread sits in a read that the server answers
// only much later, while another thread goes on with many requests.
TEST(ConnTest, BlockedReadDoesNotHoldUpOtherRequests) {
  std::optional<Fcall> held;
  FakeServer s([&](FakeServer& s, const Fcall& t) {
    if (t.type == Tread) {
      held = t;
      return;
    }
    // The write that releases the read gets its own answer too: the held Rread goes out first,
    // then Answer sends the Rwrite.
    if (t.type == Twrite && t.data == "release") {
      Fcall r = Reply(Rread);
      r.data = "event";
      s.Reply(*held, r);
    }
    Answer(s, t);
  });
  Fid root = Connect(s);
  auto ev = root.WalkOpen("event", OREAD);
  auto ctl = root.WalkOpen("ctl", OWRITE);
  ASSERT_TRUE(ev && ctl);
  std::string got;
  std::thread reader([&] {
    auto r = ev->Read(100);
    got = r ? *r : r.error().message();
  });
  // Each round needs two replies while the read is unanswered. If the waiting reader kept the
  // stream to itself, the first walk would never return.
  for (int i = 0; i < 200; ++i) {
    auto f = root.Walk("x");
    ASSERT_TRUE(f.has_value()) << f.error().message();
    ASSERT_TRUE(f->Clunk().has_value());
  }
  ASSERT_TRUE(ctl->Write("release").has_value());
  reader.join();
  EXPECT_EQ(got, "event");
}

TEST(ConnTest, ManyThreadsWithShuffledReplies) {
  constexpr int kThreads = 8, kRounds = 200;
  std::vector<Fcall> pending;
  std::mt19937 rng(7);
  FakeServer s(
      [&](FakeServer& s, const Fcall& t) {
        if (t.type != Tread) return Answer(s, t);
        pending.push_back(t);
      },
      // Whenever the stream is quiet, answer everything held, shuffled.
      [&](FakeServer& s) {
        std::shuffle(pending.begin(), pending.end(), rng);
        for (const Fcall& t : pending) {
          Fcall r = Reply(Rread);
          // Fid and offset together name one read: for fid 3 at offset 0 the text is "3@0", whose
          // 3 bytes move the next read to offset 3. A late reply to an earlier read of the same
          // fid is thus caught as well.
          r.data = std::to_string(t.fid) + "@" + std::to_string(t.offset);
          s.Reply(t, r);
        }
        // Both callbacks run on the server thread, so pending needs no lock; emptying it keeps a
        // request from being answered twice.
        pending.clear();
      });
  Fid root = Connect(s);
  std::vector<Fid> fids = OpenEach(root, kThreads);
  ASSERT_EQ(fids.size(), size_t{kThreads});
  std::atomic<int> wrong = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < kRounds; ++k) {
        // Read before the call, because Read moves the offset on by the length of the reply.
        uint64_t off = fids[i].offset();
        auto r = fids[i].Read(100);
        std::string want =
            std::to_string(fids[i].number()) + "@" + std::to_string(off);
        if (!r || *r != want) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ConnTest, BrokenStreamFailsEveryWaiterAndLaterRequests) {
  constexpr int kThreads = 3;
  int reads = 0;
  FakeServer s([&](FakeServer& s, const Fcall& t) {
    if (t.type != Tread) return Answer(s, t);
    // Hanging up only at the third read means that all three requests have been sent and none
    // answered, so one broken stream has to wake several waiters.
    if (++reads == kThreads) s.Hangup();
  });
  Fid root = Connect(s);
  std::vector<Fid> fids = OpenEach(root, kThreads);
  ASSERT_EQ(fids.size(), size_t{kThreads});
  std::atomic<int> failed = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      if (!fids[i].Read(10)) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), kThreads);
  auto later = root.Walk("x");
  ASSERT_FALSE(later.has_value());
  // The connection stays failed: a request made after the break reports the end of the stream
  // instead of waiting for a reply.
  EXPECT_EQ(later.error().message(), "EOF");
}

TEST(ConnTest, CloseWakesABlockedRead) {
  FakeServer s([](FakeServer& s, const Fcall& t) {
    if (t.type != Tread) Answer(s, t);  // reads are never answered
  });
  Fid root = Connect(s);
  auto ev = root.WalkOpen("event", OREAD);
  ASSERT_TRUE(ev.has_value());
  std::string got;
  std::thread reader([&] {
    auto r = ev->Read(100);
    got = r ? "data" : r.error().message();
  });
  while (s.Log(Tread).empty()) std::this_thread::yield();
  // Called once the server has logged the read, so a request is really outstanding. It must come
  // before the join, as nothing else would end the read. The message differs from the "EOF" of a
  // server that hangs up.
  s.conn->Close();
  reader.join();
  EXPECT_EQ(got, "connection closed");
}

}  // namespace
}  // namespace tavelo::p9
