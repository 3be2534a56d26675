// Events of the test Acme: their formats for the user's actions and for
// writes through the files, write-back, Acme's own actions, and waiting
// reads on a shared connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "9p/fcall.h"
#include "9p/namespace.h"
#include "fakeacme/fixture.h"

namespace tavelo::testing {
namespace {

using ::testing::HasSubstr;

// A window "/Tst/" whose tag reads "/Tst/ Del Snarf | Look Foo", body
// "REPLACED text", with event open.
class EventTest : public AcmeTest {
 protected:
  void SetUp() override {
    AcmeTest::SetUp();
    win_ = acme_.CreateWindow("/Tst/", "REPLACED text");
    event_ = OpenFile(WinPath(win_, "event"));
    tag_ = OpenFile(WinPath(win_, "tag"));
    Write(tag_, "Foo");
    EXPECT_EQ(ReadEvents(event_, win_), "Ei23 26 0 3 Foo\n");
  }

  int win_ = 0;
  p9::Fid event_, tag_;
};

TEST_F(EventTest, ExecuteSequences) {
  struct Case {
    int q;
    std::optional<std::string> arg;
    std::string want;
  };
  const Case cases[] = {
      // A word that is not Acme's: expansion only.
      {25, std::nullopt, "Mx25 25 2 0 \nMx23 26 0 3 Foo\n"},
      // One of Acme's commands.
      {21, std::nullopt, "Mx21 21 3 0 \nMx18 22 0 4 Look\n"},
      // Chorded with the selected REPLACED.
      {25, "REPLACED",
       "Mx25 25 10 0 \nMx23 26 0 3 Foo\nMx0 0 0 8 REPLACED\n"
       "Mx0 0 0 11 /Tst/:#0,#8\n"},
  };
  ASSERT_TRUE(acme_.Select(win_, 0, 8).has_value());
  for (const auto& c : cases) {
    ASSERT_TRUE(acme_.ExecuteAt(win_, c.q, true, c.arg).has_value());
    EXPECT_EQ(ReadEvents(event_, win_), c.want) << c.q;
  }
  // The word form points inside the word.
  ASSERT_TRUE(acme_.Execute(win_, "Del", true).has_value());
  EXPECT_EQ(ReadEvents(event_, win_), "Mx7 7 3 0 \nMx6 9 0 3 Del\n");
  EXPECT_TRUE(acme_.Exists(win_));  // reported, not acted on
}

TEST_F(EventTest, LookInsideSelectionExpandsToIt) {
  ASSERT_TRUE(acme_.Select(win_, 2, 5).has_value());
  ASSERT_TRUE(acme_.LookAt(win_, 3).has_value());
  EXPECT_EQ(ReadEvents(event_, win_), "ML3 3 2 0 \nML2 5 0 3 PLA\n");
  ASSERT_TRUE(acme_.LookRange(win_, 9, 13).has_value());
  EXPECT_EQ(ReadEvents(event_, win_), "ML9 13 0 4 text\n");
  ASSERT_TRUE(acme_.ExecuteRange(win_, 0, 8, false).has_value());
  EXPECT_EQ(ReadEvents(event_, win_), "MX0 8 0 8 REPLACED\n");
}

TEST_F(EventTest, LongTextsAreSentEmpty) {
  p9::Fid body = OpenFile(WinPath(win_, "body"));
  std::string long_text(300, 'a');
  Write(body, long_text);
  // The window becomes modified: Put appears in the tag.
  EXPECT_EQ(ReadEvents(event_, win_), "EI13 313 0 0 \nEi16 20 0 4 Put \n");
  ASSERT_TRUE(acme_.ExecuteRange(win_, 13, 313, false).has_value());
  EXPECT_EQ(ReadEvents(event_, win_), "MX13 313 0 0 \n");
  ASSERT_TRUE(acme_.Select(win_, 13, 313).has_value());
  ASSERT_TRUE(acme_.ExecuteAt(win_, 29, true, "").has_value());
  EXPECT_EQ(ReadEvents(event_, win_),
            "Mx29 29 10 0 \nMx27 30 0 3 Foo\nMx0 0 0 0 \n"
            "Mx0 0 0 14 /Tst/:#13,#313\n");
}

TEST_F(EventTest, FileWritesAreReported) {
  p9::Fid ctl = OpenFile(WinPath(win_, "ctl"));
  p9::Fid addr = OpenFile(WinPath(win_, "addr"));
  p9::Fid data = OpenFile(WinPath(win_, "data"), p9::OWRITE);
  p9::Fid body = OpenFile(WinPath(win_, "body"));
  Write(addr, ",");
  Write(data, "");
  EXPECT_EQ(ReadEvents(event_, win_), "FD0 13 0 0 \nEi16 20 0 4 Put \n");
  Write(ctl, "clean\n");
  // Acme rewriting the tag: the old middle deleted.
  EXPECT_EQ(ReadEvents(event_, win_), "Ed16 20 0 0 \n");
  Write(addr, "0");
  Write(ctl, "dirty\n");
  (void)ReadEvents(event_, win_);
  Write(data, "héllo wörld\n");
  EXPECT_EQ(ReadEvents(event_, win_), "FI0 12 0 12 héllo wörld\n\n");
  Write(body, "more\n");
  EXPECT_EQ(ReadEvents(event_, win_), "EI12 17 0 5 more\n\n");
}

TEST_F(EventTest, TypingIsReportedKeyByKey) {
  ASSERT_TRUE(acme_.Select(win_, 0, 8).has_value());
  ASSERT_TRUE(acme_.Type(win_, "hé").has_value());
  EXPECT_EQ(ReadEvents(event_, win_),
            "Ei16 21 0 5 Undo \nKD0 8 0 0 \nKI0 1 0 1 h\n"
            "Ei21 25 0 4 Put \nKI1 2 0 1 é\n");
  EXPECT_EQ(acme_.Body(win_).value(), "hé text");
  EXPECT_EQ(acme_.Selection(win_).value(), std::pair(2, 2));
  EXPECT_TRUE(acme_.Dirty(win_).value());
  EXPECT_EQ(acme_.Tag(win_).value(), "/Tst/ Del Snarf Undo Put | Look Foo");
}

TEST_F(EventTest, WrittenBackDelDeletesAndEndsTheReader) {
  ASSERT_TRUE(acme_.ExecuteAt(win_, 7, true).has_value());
  EXPECT_EQ(ReadEvents(event_, win_), "Mx7 7 3 0 \nMx6 9 0 3 Del\n");
  Write(event_, "Mx7 7 \n");
  EXPECT_FALSE(acme_.Exists(win_));
  auto r = event_.Read(8192);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "deleted window");
  // "del" is logged when the last open file of the window closes.
  EXPECT_THAT(acme_.LogHistory().back(), ::testing::Not(HasSubstr(" del ")));
  ASSERT_TRUE(event_.Clunk().has_value());
  EXPECT_THAT(acme_.LogHistory().back(), ::testing::Not(HasSubstr(" del ")));
  ASSERT_TRUE(tag_.Clunk().has_value());
  EXPECT_THAT(acme_.LogHistory().back(), HasSubstr(" del /Tst/\n"));
}

TEST_F(EventTest, WriteBackOnlyTakesExecutesAndLooks) {
  const char* refused[] = {"Ed17 27 \n", "MI0 1 \n",     "KD0 1 \n",
                           "Mx7\n",      "Mx7 7 3 0 \n", "Mx7 900 \n",
                           "x",          "M?7 7 \n",     "Mx7 7 x\n"};
  for (const char* text : refused) {
    EXPECT_EQ(WriteError(event_, text), "bad event syntax") << text;
  }
  // A client carries on after a refusal: a look written back searches.
  Write(event_, "ML9 13 \n");
  EXPECT_TRUE(acme_.Exists(win_));
  Write(event_, "Mx25 25 \n");  // not Acme's: nothing happens
  ASSERT_TRUE(acme_.Select(win_, 0, 0).has_value());
  Write(event_, "ML2 2 \n");  // expands to REPLACED, found only there
  EXPECT_EQ(acme_.Selection(win_).value(), std::pair(0, 8));
  EXPECT_TRUE(acme_.Exists(win_));
}

TEST_F(AcmeTest, WithoutEventReaderAcmeActsItself) {
  std::string file = dir_ + "/saved.txt";
  int win = acme_.CreateWindow(file, "one two one");
  ASSERT_TRUE(acme_.Select(win, 0, 3).has_value());
  ASSERT_TRUE(acme_.Look(win, "one").has_value());  // inside the selection
  EXPECT_EQ(acme_.Selection(win).value(), std::pair(8, 11));

  ASSERT_TRUE(acme_.Type(win, "!").has_value());
  ASSERT_TRUE(acme_.Execute(win, "Put", true).has_value());
  EXPECT_FALSE(acme_.Dirty(win).value());
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "one two !");

  // A modified window survives the first Del.
  ASSERT_TRUE(acme_.Type(win, "?").has_value());
  ASSERT_TRUE(acme_.Execute(win, "Del", true).has_value());
  EXPECT_TRUE(acme_.Exists(win));
  EXPECT_EQ(acme_.Warnings(win).value().back(), file + " modified");
  ASSERT_TRUE(acme_.Execute(win, "Del", true).has_value());
  EXPECT_FALSE(acme_.Exists(win));
}

// Raw 9P on a socket, to see replies in the order they come.
class RawClient {
 public:
  explicit RawClient(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
              0);
  }
  ~RawClient() { ::close(fd_); }

  void Send(p9::Fcall f) { ASSERT_TRUE(p9::WriteFcall(fd_, f).has_value()); }
  p9::Fcall Next() {
    auto f = p9::ReadFcall(fd_, 1 << 16);
    EXPECT_TRUE(f.has_value());
    return f.value_or(p9::Fcall{});
  }
  // Whether a reply is waiting to be read.
  bool Ready() {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  p9::Fcall Rpc(p9::Fcall f) {
    Send(f);
    return Next();
  }

 private:
  int fd_ = -1;
};

p9::Fcall T(uint8_t type, uint16_t tag) {
  p9::Fcall f;
  f.type = type;
  f.tag = tag;
  return f;
}

TEST_F(AcmeTest, WaitingReadDoesNotHoldUpTheConnectionAndFlushCancelsIt) {
  int win = acme_.CreateWindow("/w/", "text");
  RawClient c(dir_ + "/acme");
  auto v = T(p9::Tversion, p9::NOTAG);
  v.msize = 65536;
  v.version = "9P2000";
  EXPECT_EQ(c.Rpc(v).msize, 8192u);
  auto a = T(p9::Tattach, 1);
  a.fid = 0;
  a.afid = p9::NOFID;
  a.uname = p9::UserName();
  ASSERT_EQ(c.Rpc(a).type, p9::Rattach);
  auto walk = [&](uint32_t newfid, std::vector<std::string> names) {
    auto w = T(p9::Twalk, 2);
    w.fid = 0;
    w.newfid = newfid;
    w.wname = std::move(names);
    ASSERT_EQ(c.Rpc(w).type, p9::Rwalk);
    auto o = T(p9::Topen, 3);
    o.fid = newfid;
    o.mode = p9::ORDWR;
    ASSERT_EQ(c.Rpc(o).type, p9::Ropen);
  };
  walk(1, {std::to_string(win), "event"});
  walk(2, {std::to_string(win), "body"});

  auto read = [](uint16_t tag, uint32_t fid) {
    auto r = T(p9::Tread, tag);
    r.fid = fid;
    r.count = 8192;
    return r;
  };
  c.Send(read(10, 1));  // waits: no event yet
  ASSERT_TRUE(acme_.WaitForEventReader(win));
  auto body = c.Rpc(read(11, 2));
  EXPECT_EQ(body.tag, 11);
  EXPECT_EQ(body.data, "text");

  auto flush = T(p9::Tflush, 12);
  flush.oldtag = 10;
  EXPECT_EQ(c.Rpc(flush).type, p9::Rflush);
  EXPECT_EQ(acme_.PendingEventReads(win), 0);

  // A new waiting read gets the next event; the flushed one gets nothing.
  c.Send(read(13, 1));
  ASSERT_TRUE(acme_.WaitForEventReader(win));
  ASSERT_TRUE(acme_.LookRange(win, 0, 4).has_value());
  auto ev = c.Next();
  EXPECT_EQ(ev.tag, 13);
  EXPECT_EQ(ev.data, "ML0 4 0 4 text\n");
  EXPECT_FALSE(c.Ready());
}

TEST_F(AcmeTest, ClientConnWaitsAndServesAtOnce) {
  // The project's own client on one connection: a thread blocked in an
  // event read while the test thread keeps working on the same Conn.
  int win = acme_.CreateWindow("/w/", "abc");
  p9::Fid event = OpenFile(WinPath(win, "event"));
  std::string got;
  std::thread reader([&] { got = event.Read(8192).value_or("error"); });
  ASSERT_TRUE(acme_.WaitForEventReader(win));
  p9::Fid body = OpenFile(WinPath(win, "body"));
  EXPECT_EQ(ReadAll(body), "abc");
  Write(body, "d");
  reader.join();
  EXPECT_EQ(got, "EI3 4 0 1 d\nEi14 18 0 4 Put \n");
}

}  // namespace
}  // namespace tavelo::testing
