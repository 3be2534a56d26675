// Where the test Acme ends, hangs or answers as the real Acme does for a
// client's faults and for the odd corners of its files: the requests that
// kill Acme end the whole server, those that Acme never answers stay
// unanswered, and the results that surprise are the same.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

#include "9p/fcall.h"
#include "9p/namespace.h"
#include "fakeacme/fixture.h"

namespace tavelo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One connection that speaks 9P by hand, one request at a time, with the
// tags and fids the test chooses. Fid 0 is the root.
class Raw {
 public:
  explicit Raw(const std::string& sock) : reader_(Dial(sock), 1 << 16) {
    p9::Fcall v;
    v.type = p9::Tversion;
    v.tag = p9::NOTAG;
    v.msize = 8192;
    v.version = "9P2000";
    auto r = Call(v);
    EXPECT_TRUE(r && r->type == p9::Rversion);
    p9::Fcall a;
    a.type = p9::Tattach;
    a.fid = 0;
    a.afid = p9::NOFID;
    a.uname = p9::UserName();
    r = Call(a);
    EXPECT_TRUE(r && r->type == p9::Rattach);
  }
  ~Raw() { ::close(fd_); }

  void Send(p9::Fcall t, uint16_t tag = 0) {
    if (t.type != p9::Tversion) t.tag = tag ? tag : next_tag_++;
    EXPECT_TRUE(p9::WriteFcall(fd_, t).has_value());
  }
  Result<p9::Fcall> Recv() { return reader_.Next(); }
  Result<p9::Fcall> Call(p9::Fcall t, uint16_t tag = 0) {
    Send(std::move(t), tag);
    return Recv();
  }

  // The reply's error text, "" for a reply of the expected type, or what
  // went wrong on the stream.
  std::string Answer(p9::Fcall t, uint16_t tag = 0) {
    uint8_t want = t.type + 1;
    auto r = Call(std::move(t), tag);
    if (!r) return "no answer: " + r.error().message();
    if (r->type == p9::Rerror) return r->ename;
    return r->type == want ? "" : "unexpected reply";
  }

  static p9::Fcall Walk(uint32_t fid, uint32_t newfid,
                        std::vector<std::string> names) {
    p9::Fcall t;
    t.type = p9::Twalk;
    t.fid = fid;
    t.newfid = newfid;
    t.wname = std::move(names);
    return t;
  }
  static p9::Fcall Open(uint32_t fid, uint8_t mode = p9::ORDWR) {
    p9::Fcall t;
    t.type = p9::Topen;
    t.fid = fid;
    t.mode = mode;
    return t;
  }
  static p9::Fcall Read(uint32_t fid, uint32_t count, uint64_t offset = 0) {
    p9::Fcall t;
    t.type = p9::Tread;
    t.fid = fid;
    t.count = count;
    t.offset = offset;
    return t;
  }
  static p9::Fcall Write(uint32_t fid, std::string data) {
    p9::Fcall t;
    t.type = p9::Twrite;
    t.fid = fid;
    t.data = std::move(data);
    return t;
  }
  static p9::Fcall Of(uint8_t type, uint32_t fid) {
    p9::Fcall t;
    t.type = type;
    t.fid = fid;
    return t;
  }

  // Walks fid to path from the root and opens it.
  void OpenAt(uint32_t fid, std::vector<std::string> path,
              uint8_t mode = p9::ORDWR) {
    EXPECT_EQ(Answer(Walk(0, fid, std::move(path))), "");
    EXPECT_EQ(Answer(Open(fid, mode)), "");
  }

 private:
  int Dial(const std::string& sock) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock.data(), sock.size());
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
              0);
    return fd_;
  }

  int fd_ = -1;
  p9::FcallReader reader_;
  uint16_t next_tag_ = 1;
};

class FaultTest : public AcmeTest {
 protected:
  std::string Win(int id) { return std::to_string(id); }
};

TEST_F(FaultTest, WhatKillsAcmeEndsTheWholeServer) {
  // Each case acts on a window whose body holds 9000 bytes and ends with
  // the request under test, sent last; "" for a case that Acme survives,
  // with the reply's error text in survives_with.
  struct Case {
    std::string name;
    std::function<void(Raw&, FakeAcme&, int)> act;
    bool dies;
    std::string survives_with = "";
  };
  auto events = [](Raw& r, FakeAcme& acme, int id, int clicks) {
    r.OpenAt(5, {std::to_string(id), "event"});
    for (int i = 0; i < clicks; ++i) ASSERT_TRUE(acme.ExecuteAt(id, 3, false));
  };
  const std::vector<Case> cases = {
      {"open of a fid never walked",
       [](Raw& r, FakeAcme&, int) { r.Send(Raw::Open(77)); }, true},
      {"open of the new fid of a failed walk",
       [](Raw& r, FakeAcme&, int) {
         EXPECT_EQ(r.Answer(Raw::Walk(0, 5, {"nosuch"})),
                   "file does not exist");
         r.Send(Raw::Open(5));
       },
       true},
      {"open of a clunked fid",
       [](Raw& r, FakeAcme&, int id) {
         EXPECT_EQ(r.Answer(Raw::Walk(0, 5, {std::to_string(id), "body"})), "");
         EXPECT_EQ(r.Answer(Raw::Of(p9::Tclunk, 5)), "");
         r.Send(Raw::Open(5));
       },
       true},
      {"create of a fid never walked",
       [](Raw& r, FakeAcme&, int) { r.Send(Raw::Of(p9::Tcreate, 9)); }, true},
      {"create of a fid held",
       [](Raw& r, FakeAcme&, int) { r.Send(Raw::Of(p9::Tcreate, 0)); }, false,
       "permission denied"},
      {"read of 8182 bytes of the body",
       [](Raw& r, FakeAcme&, int id) {
         r.OpenAt(5, {std::to_string(id), "body"});
         r.Send(Raw::Read(5, 8182));
       },
       true},
      {"read of 8181 bytes of the body",
       [](Raw& r, FakeAcme&, int id) {
         r.OpenAt(5, {std::to_string(id), "body"});
         r.Send(Raw::Read(5, 8181));
       },
       false},
      {"read of 8182 bytes near the body's end",
       [](Raw& r, FakeAcme&, int id) {
         r.OpenAt(5, {std::to_string(id), "body"});
         r.Send(Raw::Read(5, 8182, 1000));
       },
       false},
      {"read of 8182 bytes of the data",
       [](Raw& r, FakeAcme&, int id) {
         r.OpenAt(5, {std::to_string(id), "data"});
         r.Send(Raw::Read(5, 8182));
       },
       true},
      {"read of 8192 bytes of many queued events",
       [&](Raw& r, FakeAcme& acme, int id) {
         events(r, acme, id, 1000);
         r.Send(Raw::Read(5, 8192));
       },
       true},
      {"read of 8168 bytes of many queued events",
       [&](Raw& r, FakeAcme& acme, int id) {
         events(r, acme, id, 1000);
         r.Send(Raw::Read(5, 8168));
       },
       false},
      {"unlock without lock",
       [](Raw& r, FakeAcme&, int id) {
         r.OpenAt(5, {std::to_string(id), "ctl"});
         r.Send(Raw::Write(5, "unlock\n"));
       },
       true},
      {"unlock after lock",
       [](Raw& r, FakeAcme&, int id) {
         r.OpenAt(5, {std::to_string(id), "ctl"});
         EXPECT_EQ(r.Answer(Raw::Write(5, "lock\n")), "");
         r.Send(Raw::Write(5, "unlock\n"));
       },
       false},
      {"a walk to new from a window walked to in the same walk",
       [](Raw& r, FakeAcme&, int id) {
         r.Send(Raw::Walk(0, 5, {std::to_string(id), "new"}));
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAcme acme;
    const std::string dir = dir_ + "/case" + std::to_string(n++);
    ASSERT_TRUE(acme.Start(dir).has_value());
    int id = acme.CreateWindow("/w/", std::string(9000, 'x'));
    Raw raw(acme.SocketPath());
    c.act(raw, acme, id);
    auto reply = raw.Recv();
    if (c.dies) {
      // Nothing answers; every window is lost; nobody can dial.
      EXPECT_FALSE(reply.has_value());
      EXPECT_TRUE(acme.Ended());
      EXPECT_TRUE(acme.Windows().empty());
      EXPECT_FALSE(p9::Conn::Dial(dir + "/acme").has_value());
    } else {
      ASSERT_TRUE(reply.has_value()) << reply.error().message();
      EXPECT_EQ(reply->type == p9::Rerror ? reply->ename : "", c.survives_with);
      EXPECT_FALSE(acme.Ended()) << acme.EndReason();
      EXPECT_TRUE(acme.Exists(id));
    }
  }
}

TEST_F(FaultTest, ASecondLockWedgesTheWindowForGood) {
  int id = acme_.CreateWindow("/w/", "text");
  int other = acme_.CreateWindow("/other/", "more");
  Raw a(acme_.SocketPath()), b(acme_.SocketPath()), c(acme_.SocketPath());
  a.OpenAt(1, {Win(id), "ctl"});
  b.OpenAt(1, {Win(id), "ctl"});
  EXPECT_EQ(a.Answer(Raw::Write(1, "lock\n")), "");

  b.Send(Raw::Write(1, "lock\n"));
  EXPECT_TRUE(acme_.WaitFor([&] { return acme_.UnansweredRequests() == 1; }));
  // Even the holder's unlock waits now, and so does an open of the body.
  a.Send(Raw::Write(1, "unlock\n"));
  EXPECT_EQ(c.Answer(Raw::Walk(0, 1, {Win(id), "body"})), "");
  c.Send(Raw::Open(1));
  EXPECT_TRUE(acme_.WaitFor([&] { return acme_.UnansweredRequests() == 3; }));
  // What does not need the window is answered: the index, other windows.
  c.OpenAt(2, {"index"}, p9::OREAD);
  auto index = c.Call(Raw::Read(2, 8000));
  ASSERT_TRUE(index.has_value());
  EXPECT_THAT(index->data, HasSubstr("/other/"));
  c.OpenAt(3, {Win(other), "body"});
  auto body = c.Call(Raw::Read(3, 8000));
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(body->data, "more");
  EXPECT_FALSE(acme_.Ended());
}

TEST_F(FaultTest, TheLockGoesWithTheFidThatHoldsIt) {
  int id = acme_.CreateWindow("/w/", "text");
  Raw a(acme_.SocketPath()), b(acme_.SocketPath());
  a.OpenAt(1, {Win(id), "ctl"});
  b.OpenAt(1, {Win(id), "ctl"});
  EXPECT_EQ(a.Answer(Raw::Write(1, "lock\n")), "");
  EXPECT_EQ(a.Answer(Raw::Of(p9::Tclunk, 1)), "");
  EXPECT_EQ(b.Answer(Raw::Write(1, "lock\n")), "");
  EXPECT_EQ(b.Answer(Raw::Write(1, "unlock\n")), "");
  EXPECT_EQ(acme_.UnansweredRequests(), 0);
}

TEST_F(FaultTest, AReadWhoseFidIsClunkedIsNeverAnsweredAndKeepsItsTag) {
  int id = acme_.CreateWindow("/w/", "text");
  Raw r(acme_.SocketPath());
  r.OpenAt(1, {Win(id), "event"});
  r.Send(Raw::Read(1, 8000), /*tag=*/40);
  ASSERT_TRUE(acme_.WaitForEventReader(id));
  // Another request with the tag of the waiting read is refused.
  EXPECT_EQ(r.Answer(Raw::Read(1, 8000), /*tag=*/40), "duplicate tag");

  EXPECT_EQ(r.Answer(Raw::Of(p9::Tclunk, 1)), "");
  EXPECT_EQ(acme_.PendingEventReads(id), 0);
  EXPECT_EQ(acme_.UnansweredRequests(), 1);
  // A new reader gets the window's events; the old read still waits, and
  // its tag stays taken.
  r.OpenAt(2, {Win(id), "event"});
  ASSERT_TRUE(acme_.LookAt(id, 1));
  auto e = r.Call(Raw::Read(2, 8000), /*tag=*/41);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->tag, 41);
  EXPECT_THAT(e->data, HasSubstr("ML1 1 2 0 \n"));
  EXPECT_EQ(r.Answer(Raw::Read(2, 8000), /*tag=*/40), "duplicate tag");
  EXPECT_EQ(acme_.UnansweredRequests(), 1);
}

TEST_F(FaultTest, ARemoveBreaksLaterWalksOfEveryConnection) {
  int id = acme_.CreateWindow("/w/", "text");
  Raw r(acme_.SocketPath());
  EXPECT_EQ(r.Answer(Raw::Walk(0, 1, {Win(id), "body"})), "");
  EXPECT_EQ(r.Answer(Raw::Of(p9::Tremove, 1)), "permission denied");
  EXPECT_EQ(r.Answer(Raw::Walk(0, 2, {"index"})), "newfid already in use");
  EXPECT_EQ(r.Answer(Raw::Walk(0, 3, {Win(id)})), "newfid already in use");
  // Other connections too, new ones included; the removed fid keeps its
  // window, so a deletion is not logged.
  Raw other(acme_.SocketPath());
  EXPECT_EQ(other.Answer(Raw::Walk(0, 2, {"index"})), "newfid already in use");
  ASSERT_TRUE(acme_.Delete(id));
  EXPECT_THAT(acme_.LogHistory().back(), Not(HasSubstr(" del ")));
}

TEST_F(FaultTest, AWalkToNewMakesAWindow) {
  Raw r(acme_.SocketPath());
  EXPECT_EQ(r.Answer(Raw::Walk(0, 1, {"new"})), "");
  ASSERT_EQ(acme_.Windows().size(), 1u);
  int id = acme_.Windows()[0];
  EXPECT_EQ(acme_.LogHistory().back(), fmt::format("{} new \n", id));
  // It stays when the fid goes, and a walk that fails past "new" makes
  // one all the same.
  EXPECT_EQ(r.Answer(Raw::Of(p9::Tclunk, 1)), "");
  auto partial = r.Call(Raw::Walk(0, 2, {"new", "nosuch"}));
  ASSERT_TRUE(partial.has_value());
  EXPECT_EQ(partial->type, p9::Rwalk);
  EXPECT_EQ(partial->wqid.size(), 1u);
  EXPECT_EQ(acme_.Windows().size(), 2u);
  // new/ctl in one walk, then opened: one window.
  r.OpenAt(3, {"new", "ctl"});
  EXPECT_EQ(acme_.Windows().size(), 3u);
}

TEST_F(FaultTest, DelIsLoggedWhenTheLastFidOfTheWindowGoes) {
  int id = acme_.CreateWindow("/w/", "text");
  Raw r(acme_.SocketPath());
  // Walked to, never opened.
  EXPECT_EQ(r.Answer(Raw::Walk(0, 1, {Win(id)})), "");
  EXPECT_EQ(r.Answer(Raw::Walk(0, 2, {Win(id), "tag"})), "");
  ASSERT_TRUE(acme_.Delete(id));
  EXPECT_EQ(r.Answer(Raw::Of(p9::Tclunk, 1)), "");
  EXPECT_THAT(acme_.LogHistory().back(), Not(HasSubstr(" del ")));
  EXPECT_EQ(r.Answer(Raw::Of(p9::Tclunk, 2)), "");
  EXPECT_EQ(acme_.LogHistory().back(), fmt::format("{} del /w/\n", id));
}

TEST_F(FaultTest, LogReadsGiveOneWholeLineWhateverTheCount) {
  int id = acme_.CreateWindow("/a/long/name/", "");
  Raw r(acme_.SocketPath());
  r.OpenAt(1, {"log"}, p9::OREAD);
  r.Send(Raw::Read(1, 3));
  ASSERT_TRUE(acme_.WaitForLogReader());
  ASSERT_TRUE(acme_.Focus(id));
  auto line = r.Recv();
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->data, fmt::format("{} focus /a/long/name/\n", id));
}

TEST_F(AcmeTest, NulBytesAreDropped) {
  std::string file = dir_ + "/with-nul.txt";
  std::ofstream(file, std::ios::binary) << std::string("a\0b\n", 4);
  p9::Fid ctl;
  int id = NewWindow(&ctl, file);
  Write(ctl, "get\n");
  EXPECT_EQ(acme_.Body(id).value(), "ab\n");
  p9::Fid body = OpenFile(WinPath(id, "body"));
  Write(body, std::string("c\0d\n", 4));
  p9::Fid addr = OpenFile(WinPath(id, "addr"));
  p9::Fid data = OpenFile(WinPath(id, "data"));
  Write(addr, "$");
  Write(data, std::string("\0e\n", 3));
  p9::Fid tag = OpenFile(WinPath(id, "tag"));
  Write(tag, std::string("G\0o", 3));
  EXPECT_EQ(acme_.Body(id).value(), "ab\ncd\ne\n");
  EXPECT_THAT(acme_.Tag(id).value(), HasSubstr("| Look Go"));
  // So a Put after a get writes the file without them.
  Write(ctl, "put\n");
  std::ifstream in(file, std::ios::binary);
  std::string disk((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(disk, "ab\ncd\ne\n");
}

TEST_F(AcmeTest, AnInvalidByteNearTheEndSwallowsTheRestOfTheWrite) {
  p9::Fid ctl;
  int id = NewWindow(&ctl);
  p9::Fid body = OpenFile(WinPath(id, "body"));
  p9::Fid tag = OpenFile(WinPath(id, "tag"));
  // Far from the end it is one U+FFFD; within the last three bytes it is
  // taken for the start of a character still to come.
  Write(body,
        "a\xff"
        "bcdef\n");
  EXPECT_EQ(acme_.Body(id).value(),
            "a\xef\xbf\xbd"
            "bcdef\n");
  Write(body,
        "gh\xff"
        "ij");
  EXPECT_EQ(acme_.Body(id).value(),
            "a\xef\xbf\xbd"
            "bcdef\ngh");
  Write(tag, "Go\x80");
  EXPECT_EQ(acme_.Tag(id).value(), " Del Snarf | Look Go");
}

TEST_F(AcmeTest, ReadsCutCharactersAsAcmeDoes) {
  int id = acme_.CreateWindow("/w/", "\xc3\xa9llo\n");
  p9::Fid body = OpenFile(WinPath(id, "body"));
  // A body read may end inside a character.
  EXPECT_EQ(body.ReadAt(0, 1).value(), "\xc3");
  EXPECT_EQ(body.ReadAt(1, 100).value(), "\xa9llo\n");

  // A data read takes whole characters only: none when the first does not
  // fit, which is not the end of the text.
  p9::Fid addr = OpenFile(WinPath(id, "addr"));
  p9::Fid data = OpenFile(WinPath(id, "data"));
  Write(addr, "#0,#3");
  EXPECT_EQ(data.ReadAt(0, 1).value(), "");
  EXPECT_EQ(acme_.Addr(id).value(), std::pair(0, 0));
  Write(addr, "#0,#3");
  EXPECT_EQ(data.ReadAt(0, 3).value(), "\xc3\xa9l");
  // After a data read the address is the empty range at its end, so a
  // data write inserts there.
  EXPECT_EQ(acme_.Addr(id).value(), std::pair(2, 2));
  Write(data, "X");
  EXPECT_EQ(acme_.Body(id).value(), "\xc3\xa9lXlo\n");
}

TEST_F(AcmeTest, AMinusSignInAnAddressIsBadSyntax) {
  int id = acme_.CreateWindow("/w/", "text\n");
  p9::Fid addr = OpenFile(WinPath(id, "addr"));
  p9::Fid data = OpenFile(WinPath(id, "data"));
  Write(addr, "#2");
  EXPECT_EQ(WriteError(addr, "#-1"), "bad address syntax");
  EXPECT_EQ(WriteError(addr, "#1,#-1"), "bad address syntax");
  // The address is left as it was, and data goes on working.
  EXPECT_EQ(acme_.Addr(id).value(), std::pair(2, 2));
  Write(data, "X");
  EXPECT_EQ(acme_.Body(id).value(), "teXxt\n");
}

TEST_F(AcmeTest, EventsQueuedBeforeACloseComeOnTheNextOpen) {
  int id = acme_.CreateWindow("/w/", "some text\n");
  p9::Fid event = OpenFile(WinPath(id, "event"));
  ASSERT_TRUE(acme_.Execute(id, "text", false).has_value());
  ASSERT_TRUE(event.Clunk().has_value());
  // The clicks left by the last reader are the next reader's first events.
  p9::Fid again = OpenFile(WinPath(id, "event"));
  EXPECT_EQ(again.Read(8000).value(), "MX6 6 2 0 \nMX5 9 0 4 text\n");
}

}  // namespace
}  // namespace tavelo::testing
