/*
 * Exercises the 9P message codec first on strings in memory and then over Unix socket pairs.
 * AllMessages supplies the samples for both the in-memory round trip and the ordered stream test.
 * A round trip can't catch an encoder and a decoder that agree on a wrong layout, so ExactLayouts
 * compares with bytes written out by hand. StreamTest takes a bool that picks ReadFcall or
 * FcallReader behind Read(), so both readers must give the same messages and the same error texts.
 */
#include "9p/fcall.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>

namespace tavelo::p9 {
namespace {

using std::string_literals::operator""s;

// Every message type with its fields filled in, so a field that the
// encoder or the decoder skips shows up as a difference.
std::vector<Fcall> AllMessages() {
  std::vector<Fcall> all;
  // Starts from a default Fcall, so fields that fill leaves alone keep their defaults. Since the
  // round trip compares whole messages, a decoder that sets a field foreign to the type fails too.
  auto add = [&](uint8_t type, uint16_t tag, auto fill) {
    Fcall f;
    f.type = type;
    f.tag = tag;
    fill(f);
    all.push_back(f);
  };
  // The eight bytes of the path all differ, so a swapped or dropped byte changes the value.
  Qid q{QTDIR, 7, 0x0102030405060708ULL};
  add(Tversion, NOTAG, [](Fcall& f) {
    f.msize = 131072;
    f.version = "9P2000";
  });
  add(Rversion, NOTAG, [](Fcall& f) {
    f.msize = 8192;
    f.version = "9P2000";
  });
  add(Tauth, 1, [](Fcall& f) {
    f.afid = 5;
    f.uname = "u";
    f.aname = "a";
  });
  add(Rauth, 1, [&](Fcall& f) { f.qid = q; });
  add(Tattach, 2, [](Fcall& f) {
    f.fid = 0;
    f.afid = NOFID;
    f.uname = "tavelo";
    f.aname = "";
  });
  add(Rattach, 2, [&](Fcall& f) { f.qid = q; });
  add(Terror, 3, [](Fcall&) {});
  add(Rerror, 3, [](Fcall& f) { f.ename = "note not found: x"; });
  add(Tflush, 4, [](Fcall& f) { f.oldtag = 3; });
  add(Rflush, 4, [](Fcall&) {});
  add(Twalk, 5, [](Fcall& f) {
    f.fid = 1;
    f.newfid = 2;
    f.wname = {"n", "20240101T000000", "title"};
  });
  add(Twalk, 5, [](Fcall& f) {
    f.fid = 1;
    f.newfid = 2;
  });  // clone
  add(Rwalk, 5, [&](Fcall& f) { f.wqid = {q, Qid{QTFILE, 0, 9}}; });
  add(Topen, 6, [](Fcall& f) {
    f.fid = 2;
    f.mode = ORDWR | OTRUNC;
  });
  add(Ropen, 6, [&](Fcall& f) {
    f.qid = q;
    f.iounit = 8168;
  });
  add(Tcreate, 7, [](Fcall& f) {
    f.fid = 2;
    f.name = "x";
    f.perm = DMDIR | 0755;
    f.mode = OREAD;
  });
  add(Rcreate, 7, [&](Fcall& f) {
    f.qid = q;
    f.iounit = 1;
  });
  add(Tread, 8, [](Fcall& f) {
    f.fid = 2;
    // Needs more than 32 bits, so an offset cut to four bytes would come back as 0.
    f.offset = 1ULL << 40;
    f.count = 8168;
  });
  // The s suffix keeps the NUL and what follows: 11 bytes, where a plain literal would stop after
  // "hello".
  add(Rread, 8, [](Fcall& f) { f.data = "hello\0world"s; });
  add(Twrite, 9, [](Fcall& f) {
    f.fid = 2;
    f.offset = 3;
    f.data = "d";
  });
  add(Rwrite, 9, [](Fcall& f) { f.count = 1; });
  add(Tclunk, 10, [](Fcall& f) { f.fid = 2; });
  add(Rclunk, 10, [](Fcall&) {});
  add(Tremove, 11, [](Fcall& f) { f.fid = 2; });
  add(Rremove, 11, [](Fcall&) {});
  add(Tstat, 12, [](Fcall& f) { f.fid = 2; });
  Dir d;
  d.name = "title";
  d.length = 12;
  std::string stat = EncodeDir(d);
  add(Rstat, 12, [&](Fcall& f) { f.stat = stat; });
  add(Twstat, 13, [&](Fcall& f) {
    f.fid = 2;
    f.stat = stat;
  });
  add(Rwstat, 13, [](Fcall&) {});
  return all;
}

TEST(FcallTest, EveryMessageRoundTrips) {
  // A set, because Twalk is in the list twice: 29 messages give 28 types, the codes 100 to 127.
  std::set<uint8_t> types;
  for (const Fcall& f : AllMessages()) {
    SCOPED_TRACE(TypeName(f.type));
    types.insert(f.type);
    std::string b = Encode(f);
    auto got = Decode(b);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, f);
  }
  EXPECT_EQ(types.size(), 28u);  // Tversion through Rwstat
}

// Takes ints so that values such as 0xFF can stand in the braces without a narrowing error, and
// pushes them one by one so that zero bytes stay in the string.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

TEST(FcallTest, ExactLayouts) {
  Fcall v;
  v.type = Tversion;
  v.tag = NOTAG;
  v.msize = 8192;
  v.version = "9P2000";
  // The size counts itself: 4 + type 1 + tag 2 + msize 4 + string length 2 + 6 characters = 19.
  // Integers go low byte first, so 8192 (0x2000) is 00 20 00 00.
  EXPECT_EQ(
      Encode(v),
      Bytes({19, 0, 0, 0, 100, 0xFF, 0xFF, 0x00, 0x20, 0, 0, 6, 0}) + "9P2000");

  Fcall w;
  w.type = Twrite;
  w.tag = 0x0102;
  w.fid = 0x0A0B0C0D;
  w.offset = 0x0102030405060708ULL;
  w.data = "hi";
  // Data has a four-byte count where strings have two: 4 + 1 + 2 + fid 4 + offset 8 + count 4 + 2
  // bytes = 25.
  EXPECT_EQ(Encode(w),
            Bytes({25, 0, 0, 0, 118, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A, 8,
                   7,  6, 5, 4, 3,   2,    1,    2,    0,    0,    0}) +
                "hi");

  Fcall r;
  r.type = Rwalk;
  r.tag = 1;
  r.wqid = {Qid{QTDIR, 1, 2}};
  // A qid takes 13 bytes, type 1, version 4 and path 8, after a two-byte qid count: 7 + 2 + 13 =
  // 22.
  EXPECT_EQ(Encode(r), Bytes({22, 0, 0, 0, 111, 1, 0, 1, 0, 0x80, 1,
                              0,  0, 0, 2, 0,   0, 0, 0, 0, 0,    0}));

  // A stat record: size[2] counts the bytes after it; Rstat adds n[2].
  Dir d;
  d.type = 1;
  d.dev = 2;
  d.qid = Qid{QTFILE, 3, 4};
  d.mode = 0644;
  d.atime = 5;
  d.mtime = 6;
  d.length = 7;
  d.name = "n";
  d.uid = "u";
  d.gid = "g";
  d.muid = "";
  // The fixed fields take 39 bytes and the four strings, each with a two-byte length, 3 + 3 + 3 +
  // 2 = 11, hence 50. Mode 0644 is 0x1A4, stored as A4 01.
  std::string rec = Bytes({50, 0, 1, 0, 2, 0, 0,    0, 0, 3, 0, 0, 0, 4, 0,
                           0,  0, 0, 0, 0, 0, 0xA4, 1, 0, 0, 5, 0, 0, 0, 6,
                           0,  0, 0, 7, 0, 0, 0,    0, 0, 0, 0, 1, 0}) +
                    "n" + Bytes({1, 0}) + "u" + Bytes({1, 0}) + "g" +
                    Bytes({0, 0});
  ASSERT_EQ(rec.size(), 52u);
  EXPECT_EQ(EncodeDir(d), rec);
  size_t used = 0;
  // Bytes after the record are no error here: DecodeDir stops at the record's end and reports 52
  // bytes used, so a caller can find where the next one starts.
  auto back = DecodeDir(rec + "next", &used);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, d);
  EXPECT_EQ(used, 52u);

  Fcall s;
  s.type = Rstat;
  s.tag = 0;
  s.stat = rec;
  // Two counts in a row: n is 52, the whole record, while the record's own size says 50. The
  // message is 7 + 2 + 52 = 61 bytes.
  EXPECT_EQ(Encode(s), Bytes({61, 0, 0, 0, 125, 0, 0, 52, 0}) + rec);
}

// Puts a correct size in front of a body that starts at the type byte. With the outer length
// right, Decode gets as far as the fault inside the body that a case is about.
std::string WithSize(std::string body) {
  uint32_t n = static_cast<uint32_t>(body.size() + 4);
  return Bytes({static_cast<int>(n & 0xFF), static_cast<int>((n >> 8) & 0xFF),
                static_cast<int>((n >> 16) & 0xFF),
                static_cast<int>(n >> 24)}) +
         body;
}

TEST(FcallTest, MalformedMessagesAreErrors) {
  Fcall attach;
  attach.type = Tattach;
  attach.fid = 1;
  attach.uname = "tavelo";
  std::string good = Encode(attach);

  // All 17 names are present and well formed, as are the 17 qids below, so the count alone, one
  // above the protocol's limit of 16, is at fault.
  std::string walk17 = Bytes({110, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 17, 0});
  for (int i = 0; i < 17; ++i) walk17 += Bytes({1, 0}) + "a";
  std::string rwalk17 = Bytes({111, 1, 0, 17, 0}) + std::string(17 * 13, '\0');

  // The first four entries break the header or the outer size; the others have a right size and a
  // bad body. Types 99 and 128 sit just outside the valid codes on either side.
  struct Case {
    const char* name;
    std::string msg;
    const char* want;  // part of the error text
  } cases[] = {
      {"empty", "", "too short"},
      {"shorter than a header", good.substr(0, 6), "too short"},
      {"truncated", good.substr(0, good.size() - 1), "does not match"},
      {"size 4 GiB", Bytes({0xFF, 0xFF, 0xFF, 0xFF}) + good.substr(4),
       "does not match"},
      {"string past end", WithSize(Bytes({107, 1, 0, 10, 0}) + "abc"),
       "past end"},
      {"fields past end", WithSize(Bytes({116, 1, 0, 1, 0, 0, 0})), "past end"},
      {"data count past end",
       WithSize(Bytes({117, 1, 0, 0xFF, 0xFF, 0, 0}) + "xy"), "past end"},
      {"17 walk names", WithSize(walk17), "too many names"},
      {"17 walk qids", WithSize(rwalk17), "too many qids"},
      {"unknown type 99", WithSize(Bytes({99, 1, 0})),
       "unknown message type 99"},
      {"unknown type 128", WithSize(Bytes({128, 1, 0})),
       "unknown message type 128"},
      {"trailing bytes", WithSize(good.substr(4) + "x"), "1 trailing bytes"},
      {"trailing after empty reply", WithSize(Bytes({121, 1, 0, 0})),
       "trailing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Decode(c.msg);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find(c.want), std::string::npos)
        << got.error().message();
  }
}

TEST(FcallTest, MalformedStatRecords) {
  Dir d;
  d.name = "x";
  std::string rec = EncodeDir(d);
  EXPECT_FALSE(DecodeDir(rec.substr(0, rec.size() - 1)).has_value());
  // A size that claims fewer bytes than the fields take.
  std::string short_size = rec;
  // The right value is rec.size() - 2, since the size leaves out its own two bytes; this is one
  // less. Patching the low byte is enough for a record this short.
  short_size[0] = static_cast<char>(rec.size() - 3);
  EXPECT_FALSE(DecodeDir(short_size).has_value());
  // Bytes inside the record after the last field.
  std::string longer = rec + "z";
  // Matches the lengthened string exactly, so the leftover "z" is the only thing wrong.
  longer[0] = static_cast<char>(rec.size() - 1);
  EXPECT_FALSE(DecodeDir(longer).has_value());
  EXPECT_FALSE(DecodeDir("").has_value());
}

TEST(FcallTest, TypeNames) {
  EXPECT_EQ(TypeName(Tversion), "Tversion");
  EXPECT_EQ(TypeName(Twalk), "Twalk");
  EXPECT_EQ(TypeName(Rwstat), "Rwstat");
  EXPECT_EQ(TypeName(99), "unknown");
  EXPECT_EQ(TypeName(128), "unknown");
}

// Reading from a stream, through the plain reader and the buffered one.
class StreamTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { CloseAll(); }

  // A fresh stream (closing the old one).
  void Reset() {
    CloseAll();
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    rd_ = sv[0];
    wr_ = sv[1];
    // Rebuilt with each socket pair, because a buffering reader is tied to its descriptor and
    // could still hold bytes of the old stream.
    buffered_ = std::make_unique<FcallReader>(rd_, kMax);
  }
  void CloseAll() {
    if (rd_ >= 0) ::close(rd_);
    if (wr_ >= 0) ::close(wr_);
    // Marks both ends closed, so a second call can't close a descriptor number that has since been
    // given to another file.
    rd_ = wr_ = -1;
  }

  Result<Fcall> Read() {
    return GetParam() ? buffered_->Next() : ReadFcall(rd_, kMax);
  }
  // Writes from the reading thread, so it suits only short input that fits in the socket buffer; a
  // larger write would block with nobody reading.
  void Send(std::string_view b) {
    ASSERT_EQ(::write(wr_, b.data(), b.size()), static_cast<ssize_t>(b.size()));
  }
  void Hangup() {
    ::close(wr_);
    wr_ = -1;
  }

  static constexpr uint32_t kMax = 131072;
  int rd_ = -1, wr_ = -1;
  std::unique_ptr<FcallReader> buffered_;
};

TEST_P(StreamTest, ReadsMessagesInOrderThenCleanEOF) {
  std::vector<Fcall> all = AllMessages();
  Fcall big;
  big.type = Rread;
  big.tag = 9;
  big.data = std::string(100000, 'b');  // larger than the initial buffer
  all.push_back(big);
  std::string stream;
  for (const Fcall& f : all) stream += Encode(f);
  // Writing needs its own thread: the stream is over 100000 bytes, and a write blocks when the
  // socket buffer is full until the loop below drains it.
  std::thread writer([&] {
    // Odd-sized pieces, so messages arrive cut at every kind of place.
    for (size_t i = 0; i < stream.size(); i += 777) {
      std::string_view piece = std::string_view(stream).substr(i, 777);
      ASSERT_EQ(::write(wr_, piece.data(), piece.size()),
                static_cast<ssize_t>(piece.size()));
    }
    // Without the close, the last Read would wait for more input instead of seeing the end.
    Hangup();
  });
  for (const Fcall& f : all) {
    auto got = Read();
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, f);
  }
  writer.join();
  auto end = Read();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(end.error().IsEOF());
  EXPECT_EQ(end.error().message(), "EOF");
}

TEST_P(StreamTest, DisconnectMidMessageIsNotEOF) {
  Fcall f;
  f.type = Rerror;
  f.ename = "some text";
  std::string b = Encode(f);
  // The cuts fall inside the size field, right after it, and one byte before the end (17 of 18
  // bytes).
  for (size_t cut : {size_t{2}, size_t{4}, b.size() - 1}) {
    SCOPED_TRACE(cut);
    Reset();
    Send(b.substr(0, cut));
    Hangup();
    auto got = Read();
    ASSERT_FALSE(got.has_value());
    EXPECT_FALSE(got.error().IsEOF());
    EXPECT_EQ(got.error().message(), "unexpected EOF");
  }
}

TEST_P(StreamTest, SizeOutOfRangeFailsWithoutReadingTheBody) {
  // The writer stays open and sends no body: a reader that tried to read
  // (or allocate) the announced size would block here instead of failing.
  Send(Bytes({0xFF, 0xFF, 0xFF, 0xFF}));
  auto got = Read();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "message size 4294967295 exceeds limit 131072");

  Reset();
  // A size of 4 covers just the size field itself; type and tag bring the least possible message
  // to 7.
  Send(Bytes({4, 0, 0, 0}));
  auto small = Read();
  ASSERT_FALSE(small.has_value());
  EXPECT_EQ(small.error().message(), "message size 4 too small");
}

TEST_P(StreamTest, UndecodableMessageIsAnError) {
  // The size is right, so the failure comes from decoding and not from reading the stream.
  Send(WithSize(Bytes({99, 0, 0})));
  auto got = Read();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "unknown message type 99");
}

INSTANTIATE_TEST_SUITE_P(Readers, StreamTest, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "Buffered" : "Plain";
                         });

TEST(WriteFcallTest, WritesWholeMessageAndReportsGonePeer) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fcall f;
  f.type = Twrite;
  f.tag = 3;
  f.data = std::string(300000, 'w');  // more than one socket buffer
  std::thread writer([&] { EXPECT_TRUE(WriteFcall(sv[1], f).has_value()); });
  // The limit, 1048576, leaves room for the message of 300023 bytes.
  auto got = ReadFcall(sv[0], 1 << 20);
  writer.join();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, f);
  ::close(sv[0]);
  // The peer is gone: an error, not SIGPIPE killing the test.
  auto r = WriteFcall(sv[1], f);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Is(EPIPE)) << r.error().message();
  ::close(sv[1]);
}

}  // namespace
}  // namespace tavelo::p9
