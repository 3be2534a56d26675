// The file tree: walks and their qids, stat records, directory listings
// read in small pieces, and reads at offsets.

#include <set>

#include "fixture.h"

namespace tavelo::service::testing {
namespace {

using ::testing::ElementsAre;

class TreeTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    Start({Note("20240101T000000", "first", {"a", "b"}),
           Note("20240202T000000", "hello", {}, "/notes/second.org"),
           Note("20240101T000000", "duplicate")});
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
  static p9::Fcall Op(uint8_t type, uint32_t fid) {
    p9::Fcall t;
    t.type = type;
    t.fid = fid;
    return t;
  }
};

TEST_F(TreeTest, WalkReturnsTheQidOfEveryStep) {
  Session s = Connect();
  auto r = s.Rpc(Walk(s.root.number(), 50, {"n", "20240202T000000", "title"}));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(r->wqid, ElementsAre(p9::Qid{p9::QTDIR, 0, 999996},
                                   p9::Qid{p9::QTDIR, 0, 2},
                                   p9::Qid{p9::QTFILE, 0, 1000001 + 100 + 1}));

  struct Case {
    std::vector<std::string> names;
    uint64_t qid;
    uint8_t type;
  } cases[] = {
      {{"index"}, 999999, p9::QTFILE},
      {{"new"}, 999997, p9::QTFILE},
      {{"ctl"}, 999995, p9::QTFILE},
      {{"dir"}, 999994, p9::QTFILE},
      {{"n"}, 999996, p9::QTDIR},
      // A shared identifier reaches the first note with it.
      {{"n", "20240101T000000"}, 1, p9::QTDIR},
      {{"n", "20240101T000000", "backlinks"}, 1000001 + 5, p9::QTFILE},
      {{"n", "20240202T000000", "path"}, 1000101, p9::QTFILE},
  };
  for (const Case& c : cases) {
    auto w = s.Rpc(Walk(s.root.number(), 51, c.names));
    ASSERT_TRUE(w) << c.names.back() << ": " << w.error().message();
    ASSERT_EQ(w->wqid.size(), c.names.size());
    EXPECT_EQ(w->wqid.back().path, c.qid) << c.names.back();
    EXPECT_EQ(w->wqid.back().type, c.type) << c.names.back();
    ASSERT_TRUE(s.Rpc(Op(p9::Tclunk, 51)));
  }
}

TEST_F(TreeTest, AWalkThatFailsLaterAnswersTheStepsTaken) {
  Session s = Connect();
  struct Case {
    std::vector<std::string> names;
    size_t walked;  // 0: refused with an error
  } cases[] = {
      {{".."}, 0},  // no special names
      {{"."}, 0},
      {{"nope"}, 0},
      {{"index", "title"}, 1},             // nothing below a file
      {{"n", "20991231T000000"}, 1},       // no such note
      {{"n", "20240101T000000", "x"}, 2},  // not a note file
      {{"n", "20240101T000000", "title", "more"}, 3},
  };
  for (const Case& c : cases) {
    auto w = s.Rpc(Walk(s.root.number(), 60, c.names));
    if (c.walked == 0) {
      ASSERT_FALSE(w) << c.names.back();
      EXPECT_EQ(w.error().message(), "file not found");
    } else {
      ASSERT_TRUE(w) << c.names.back() << ": " << w.error().message();
      EXPECT_EQ(w->wqid.size(), c.walked) << c.names.back();
    }
    // Either way the new fid was not made.
    auto st = s.Rpc(Op(p9::Tstat, 60));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "fid not found");
  }
  // The qids are those of the steps that succeeded.
  auto w = s.Rpc(Walk(s.root.number(), 60, {"n", "20240202T000000", "x"}));
  ASSERT_TRUE(w);
  EXPECT_THAT(w->wqid, ElementsAre(p9::Qid{p9::QTDIR, 0, 999996},
                                   p9::Qid{p9::QTDIR, 0, 2}));
  // A partial walk of a fid onto itself leaves it where it was.
  auto self = s.root.Walk("n");
  ASSERT_TRUE(self);
  auto partial =
      s.Rpc(Walk(self->number(), self->number(), {"20240202T000000", "x"}));
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->wqid.size(), 1u);
  auto st = self->Stat();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->name, "n");

  auto unknown = s.Rpc(Walk(12345, 61, {"index"}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "fid not found");
}

TEST_F(TreeTest, AWalkToAFidInUseIsRefused) {
  Session s = Connect();
  auto index = s.root.Walk("index");
  ASSERT_TRUE(index);
  // Neither a walk with names nor a clone may take another fid's number.
  for (std::vector<std::string> names :
       {std::vector<std::string>{"dir"}, std::vector<std::string>{}}) {
    auto w = s.Rpc(Walk(s.root.number(), index->number(), names));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "fid already in use");
  }
  // The fid still names what it named.
  auto st = index->Stat();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->name, "index");
  // Once clunked, its number is free again.
  const uint32_t n = index->number();
  ASSERT_TRUE(s.Rpc(Op(p9::Tclunk, n)));
  EXPECT_TRUE(s.Rpc(Walk(s.root.number(), n, {"dir"})));
}

TEST_F(TreeTest, WalkWithoutNamesClonesEvenAFile) {
  Session s = Connect();
  auto f = s.root.Walk("n/20240202T000000/title");
  ASSERT_TRUE(f);
  auto c = s.Rpc(Walk(f->number(), 70, {}));
  ASSERT_TRUE(c);
  EXPECT_TRUE(c->wqid.empty());
  p9::Fcall read = Op(p9::Tread, 70);
  read.count = 100;
  auto r = s.Rpc(read);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data, "hello");
  // Walking a fid onto itself replaces it.
  ASSERT_TRUE(s.Rpc(Walk(70, 70, {})));
}

TEST_F(TreeTest, StatRecords) {
  Session s = Connect();
  auto root = s.root.Stat();
  ASSERT_TRUE(root);
  EXPECT_EQ(root->name, ".");
  EXPECT_EQ(root->mode, p9::DMDIR | 0555);
  EXPECT_EQ(root->qid, (p9::Qid{p9::QTDIR, 0, 0}));
  EXPECT_EQ(root->uid, "tavelo");
  EXPECT_EQ(root->gid, "tavelo");
  EXPECT_EQ(root->muid, "tavelo");

  struct Case {
    std::string path, name;
    uint32_t mode;
    uint64_t length;
  } cases[] = {
      // The mode is the one the directory listing gives.
      {"ctl", "ctl", 0200, 0},
      {"new", "new", 0222, 0},
      {"index", "index", 0444,
       Line("20240101T000000", "first", "a,b").size() +
           Line("20240202T000000", "hello").size() +
           Line("20240101T000000", "duplicate").size()},
      {"dir", "dir", 0444, 6},
      {"n", "n", p9::DMDIR | 0555, 0},
      {"n/20240202T000000", "20240202T000000", p9::DMDIR | 0555, 0},
      {"n/20240202T000000/path", "path", 0644, 17},
      {"n/20240202T000000/title", "title", 0644, 5},
      {"n/20240101T000000/keywords", "keywords", 0644, 3},
      {"n/20240101T000000/signature", "signature", 0644, 0},
      {"n/20240101T000000/ctl", "ctl", 0200, 0},
      {"n/20240101T000000/backlinks", "backlinks", 0444, 0},
  };
  for (const Case& c : cases) {
    auto f = s.root.Walk(c.path);
    ASSERT_TRUE(f) << c.path;
    auto d = f->Stat();
    ASSERT_TRUE(d) << c.path;
    EXPECT_EQ(d->name, c.name);
    EXPECT_EQ(d->mode, c.mode) << c.path;
    EXPECT_EQ(d->length, c.length) << c.path;
    EXPECT_EQ(d->qid, f->qid()) << c.path;
    ASSERT_TRUE(f->Clunk());
  }
}

// Reads a directory from offset 0 on, each time at the previous offset
// plus the bytes returned, and decodes the records.
std::vector<p9::Dir> ReadDir(p9::Fid& root, const std::string& path,
                             uint32_t count) {
  std::vector<p9::Dir> out;
  auto f = root.WalkOpen(path, p9::OREAD);
  EXPECT_TRUE(f);
  if (!f) return out;
  p9::ClunkGuard guard(*f);
  for (int i = 0; i < 1000; ++i) {
    auto chunk = f->Read(count);
    EXPECT_TRUE(chunk);
    if (!chunk || chunk->empty()) break;
    EXPECT_LE(chunk->size(), count);
    std::string_view b = *chunk;
    while (!b.empty()) {
      size_t used = 0;
      auto d = p9::DecodeDir(b, &used);
      EXPECT_TRUE(d) << "a record was cut";
      if (!d) return out;
      out.push_back(*d);
      b.remove_prefix(used);
    }
  }
  return out;
}

TEST_F(TreeTest, StatAndListingAgreeOnEveryMode) {
  Session s = Connect();
  for (std::string dir : {"", "n/20240202T000000"}) {
    for (const p9::Dir& e : ReadDir(s.root, dir, 8000)) {
      std::string path = dir.empty() ? e.name : dir + "/" + e.name;
      auto f = s.root.Walk(path);
      ASSERT_TRUE(f) << path;
      auto d = f->Stat();
      ASSERT_TRUE(d) << path;
      EXPECT_EQ(d->mode, e.mode) << path;
      EXPECT_EQ(d->qid, e.qid) << path;
      EXPECT_TRUE(f->Clunk());
    }
  }
}

TEST_F(TreeTest, RootListing) {
  Session s = Connect();
  auto entries = ReadDir(s.root, "", 8000);
  ASSERT_EQ(entries.size(), 8u);
  struct Want {
    std::string name;
    uint64_t qid;
    uint32_t mode;
    uint64_t length;
  } want[] = {{"index", 999999, 0444, 0},         {"new", 999997, 0222, 0},
              {"ctl", 999995, 0200, 0},           {"dir", 999994, 0444, 6},
              {"n", 999996, p9::DMDIR | 0555, 0}, {"search", 999993, 0666, 0},
              {"broken", 999992, 0444, 0},        {"orphans", 999991, 0444, 0}};
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(entries[i].name, want[i].name);
    EXPECT_EQ(entries[i].qid.path, want[i].qid);
    EXPECT_EQ(entries[i].mode, want[i].mode);
    EXPECT_EQ(entries[i].length, want[i].length);
    EXPECT_EQ(entries[i].uid, "tavelo");
  }
  // Read one record at a time (a count below two of them), the listing is
  // the same.
  EXPECT_EQ(ReadDir(s.root, "", 80).size(), 8u);
}

TEST_F(TreeTest, NotesListingInSmallReadsHasEveryNoteOnceAndWhole) {
  Stop();
  note::Results many;
  for (int i = 0; i < 40; ++i) {
    many.push_back(Note(fmt::format("20240101T0000{:02d}", i), "t"));
  }
  Start(many, {}, doc_.path());
  Session s = Connect();
  // One record is 67 bytes plus the 15 of the name: a count of 200 holds
  // two of them.
  auto entries = ReadDir(s.root, "n", 200);
  ASSERT_EQ(entries.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(entries[i].name, many[i]->identifier);
    EXPECT_EQ(entries[i].qid, (p9::Qid{p9::QTDIR, 0, uint64_t(i) + 1}));
    EXPECT_EQ(entries[i].mode, p9::DMDIR | 0555);
  }
  // A count below one record gives nothing.
  auto f = s.root.WalkOpen("n", p9::OREAD);
  ASSERT_TRUE(f);
  auto tiny = f->ReadAt(0, 50);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(*tiny, "");
  auto past = f->ReadAt(1 << 20, 8000);
  ASSERT_TRUE(past);
  EXPECT_EQ(*past, "");
}

// The names in a piece of a directory listing.
std::vector<std::string> Names(std::string_view b) {
  std::vector<std::string> out;
  while (!b.empty()) {
    size_t used = 0;
    auto d = p9::DecodeDir(b, &used);
    EXPECT_TRUE(d) << "a record was cut";
    if (!d) break;
    out.push_back(d->name);
    b.remove_prefix(used);
  }
  return out;
}

TEST_F(TreeTest, NotesListingIsTheStateOfItsFirstRead) {
  Stop();
  note::Results many;
  for (int i = 0; i < 10; ++i) {
    many.push_back(Note(fmt::format("20240101T0000{:02d}", i), "t"));
  }
  Start(many, {}, doc_.path());
  Session s = Connect();
  auto f = s.root.WalkOpen("n", p9::OREAD);
  ASSERT_TRUE(f);
  auto first = f->Read(200);  // two records
  ASSERT_TRUE(first);
  std::vector<std::string> seen = Names(*first);
  ASSERT_EQ(seen.size(), 2u);
  // Notes come and go while the listing is read.
  ASSERT_TRUE(Write("n/20240101T000000/ctl", "d"));
  ASSERT_TRUE(Write("n/20240101T000005/ctl", "d"));
  ASSERT_TRUE(Write("new", "'later'"));
  for (;;) {
    auto chunk = f->Read(200);
    ASSERT_TRUE(chunk);
    if (chunk->empty()) break;
    for (std::string& n : Names(*chunk)) seen.push_back(std::move(n));
  }
  std::vector<std::string> want;
  for (const auto& n : many) want.push_back(n->identifier);
  EXPECT_EQ(seen, want);
  // An offset inside a record starts at the next one.
  auto inside = f->ReadAt(90, 200);
  ASSERT_TRUE(inside);
  EXPECT_EQ(Names(*inside), (std::vector<std::string>{many[2]->identifier,
                                                      many[3]->identifier}));
  // A new read from the start lists the notes of now.
  auto now = ReadDir(s.root, "n", 8000);
  ASSERT_EQ(now.size(), 9u);
  EXPECT_EQ(now[0].name, "20240101T000001");
}

TEST_F(TreeTest, NotesListingNumbersASharedIdentifierByItsFirstNote) {
  // The fixture's third note shares the first one's identifier: its entry
  // carries the same qid that a walk to that identifier gives.
  Session s = Connect();
  auto entries = ReadDir(s.root, "n", 8000);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].qid.path, 1u);
  EXPECT_EQ(entries[1].qid.path, 2u);
  EXPECT_EQ(entries[2].qid.path, 1u);
  auto w = s.root.Walk("n/20240101T000000");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->qid().path, 1u);
  EXPECT_TRUE(w->Clunk());
}

TEST_F(TreeTest, ReadsNeverExceedTheMessageSize) {
  Stop();
  note::Results many;
  for (int i = 0; i < 500; ++i) {
    many.push_back(Note(fmt::format("20240101T{:06d}", i), "some title"));
  }
  Start(many);
  Session s = Connect();
  // A count far above msize minus 24 (a client that ignores the agreed
  // size) gets at most that much, and a directory read still whole
  // records.
  for (const char* path : {"index", "n"}) {
    auto f = s.root.WalkOpen(path, p9::OREAD);
    ASSERT_TRUE(f);
    p9::Fcall t;
    t.type = p9::Tread;
    t.fid = f->number();
    t.count = 60000;
    auto r = s.Rpc(t);
    ASSERT_TRUE(r) << path << ": " << r.error().message();
    EXPECT_GT(r->data.size(), 0u) << path;
    EXPECT_LE(r->data.size(), 8192u - p9::IOHDRSZ) << path;
    if (std::string(path) == "n") {
      std::string_view b = r->data;
      while (!b.empty()) {
        size_t used = 0;
        ASSERT_TRUE(p9::DecodeDir(b, &used)) << "a record was cut";
        b.remove_prefix(used);
      }
    }
    EXPECT_TRUE(f->Clunk());
  }
}

TEST_F(TreeTest, NoteDirectoryListing) {
  Session s = Connect();
  auto entries = ReadDir(s.root, "n/20240202T000000", 100);
  ASSERT_EQ(entries.size(), 7u);
  const std::string names[] = {"path", "title",     "keywords", "signature",
                               "ctl",  "backlinks", "links"};
  const uint32_t modes[] = {0644, 0644, 0644, 0644, 0200, 0444, 0444};
  const uint64_t lengths[] = {17, 5, 0, 0, 0, 0, 0};
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(entries[i].name, names[i]);
    EXPECT_EQ(entries[i].mode, modes[i]) << names[i];
    EXPECT_EQ(entries[i].length, lengths[i]) << names[i];
    EXPECT_EQ(entries[i].qid, (p9::Qid{p9::QTFILE, 0, 1000101 + i}));
  }
}

TEST_F(TreeTest, ReadsAtOffsets) {
  Session s = Connect();
  // Never opened, and opened for writing only: reads still work.
  auto f = s.root.Walk("n/20240202T000000/title");
  ASSERT_TRUE(f);
  struct Case {
    uint64_t offset;
    uint32_t count;
    std::string want;
  } cases[] = {{0, 2, "he"},
               {3, 100, "lo"},
               {5, 10, ""},
               {4, 0, ""},
               {~uint64_t{0} - 3, 10, ""}};
  for (const Case& c : cases) {
    auto r = f->ReadAt(c.offset, c.count);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << c.offset;
  }
  ASSERT_TRUE(f->Open(p9::OWRITE));
  auto r = f->ReadAt(0, 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "hello");
}

TEST_F(TreeTest, UnknownFidsAndTheOtherRequests) {
  Session s = Connect();
  for (uint8_t type : {p9::Topen, p9::Tread, p9::Twrite, p9::Tstat}) {
    auto r = s.Rpc(Op(type, 999));
    ASSERT_FALSE(r) << int(type);
    EXPECT_EQ(r.error().message(), "fid not found");
  }
  // Clunking a number never used succeeds.
  EXPECT_TRUE(s.Rpc(Op(p9::Tclunk, 999)));
}

}  // namespace
}  // namespace tavelo::service::testing
