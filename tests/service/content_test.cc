// What each file of the tree reads as.

#include <atomic>
#include <thread>

#include "base/unicode.h"
#include "fixture.h"
#include "note/listing.h"

namespace tavelo::service::testing {
namespace {

// Checks over 9P the exact bytes the service's files give for known notes: at rest, after writes
// and a deletion, and while other connections change titles. SetUp hands the server three records,
// and a test then calls Connect, which needs the server already listening. Session reads return
// exact bytes, while Read and Write go through the client operations, so a test can hold a fid
// open as the note changes behind it. The threaded test starts the server with notes of its own.
class ContentTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // Note() takes no signature, so the field is set here before the server gets the record.
    auto signed_ = Note("20240303T000000", "signed", {"x"});
    signed_->signature = "sig";
    Start({Note("20240101T000000", "first", {"a", "b"}),
           Note("20240202T000000", "", {}, "/notes/untitled.txt"), signed_},
          {}, "/home/u/doc");
  }
};

TEST_F(ContentTest, EveryFile) {
  Session s = Connect();
  struct Case {
    std::string path, want;
  } cases[] = {
      {"index", Line("20240101T000000", "first", "a,b") +
                    Line("20240202T000000", "(untitled)") +
                    Line("20240303T000000", "signed", "x")},
      {"dir", "/home/u/doc"},
      {"new", ""},
      {"ctl", ""},
      {"n/20240202T000000/path", "/notes/untitled.txt"},
      {"n/20240101T000000/title", "first"},
      {"n/20240101T000000/keywords", "a,b"},
      {"n/20240101T000000/signature", ""},
      {"n/20240101T000000/ctl", ""},
      {"n/20240202T000000/title", ""},
      {"n/20240202T000000/keywords", ""},
      {"n/20240303T000000/signature", "sig"},
  };
  for (const Case& c : cases) {
    auto got = s.ReadExact(c.path);
    ASSERT_TRUE(got) << c.path << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.path;
    // The same through the client operations, trimmed.
    auto trimmed = Read(c.path);
    ASSERT_TRUE(trimmed) << c.path;
    // The index ends in a newline that the client read drops, so the expected text is trimmed as
    // well.
    EXPECT_EQ(*trimmed, std::string(unicode::TrimSpace(c.want))) << c.path;
  }
  // A large listing read in small pieces is the listing.
  auto pieces = s.ReadExact("index", 7);
  // The first line alone is 30 bytes and spans five requests of 7, so pieces end in the middle of
  // lines.
  ASSERT_TRUE(pieces);
  EXPECT_EQ(*pieces, srv_->GetIndexContent());
}

TEST_F(ContentTest, AnOpenFileKeepsTheStateOfItsOpen) {
  Session s = Connect();
  const std::string before = srv_->GetIndexContent();
  auto f = s.root.WalkOpen("index", p9::OREAD);
  ASSERT_TRUE(f);
  auto title = s.root.WalkOpen("n/20240101T000000/title", p9::OREAD);
  ASSERT_TRUE(title);
  auto head = f->ReadAt(0, 10);
  ASSERT_TRUE(head);
  // This title is 20 bytes longer than "first", so in a fresh listing the later lines move by 20,
  // and a fid that did not hold to its open would return other text at the old offsets.
  ASSERT_TRUE(Write("n/20240101T000000/title", "a much longer first title"));
  ASSERT_TRUE(Write("ctl", "filter tag:x"));
  ASSERT_TRUE(Write("n/20240303T000000/title", "two  lines"));
  const std::string now = Line("20240303T000000", "two  lines", "x");
  EXPECT_EQ(srv_->GetIndexContent(), now);
  // Every piece, the empty read past the end included, is of the listing
  // of the open, and so is the length a stat of the fid reports.
  for (uint64_t offset = 0; offset <= before.size() + 1; ++offset) {
    for (uint32_t count : {1u, 3u, 16u, 1000u}) {
      auto piece = f->ReadAt(offset, count);
      ASSERT_TRUE(piece);
      // The listing is 91 bytes and offsets run to 92. The size is tested first because substr
      // gives an empty string at 91 but throws at 92.
      EXPECT_EQ(*piece,
                offset < before.size() ? before.substr(offset, count) : "")
          << offset << " " << count;
    }
  }
  auto d = f->Stat();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->length, before.size());
  auto old = title->ReadAt(0, 100);
  ASSERT_TRUE(old);
  EXPECT_EQ(*old, "first");
  // A new open sees the state of its moment.
  auto filtered = s.ReadExact("index", 5);
  ASSERT_TRUE(filtered);
  EXPECT_EQ(*filtered, now);
  ASSERT_TRUE(Write("ctl", "filter"));
  auto all = s.ReadExact("index", 5);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, Line("20240101T000000", "a much longer first title", "a,b") +
                      Line("20240202T000000", "(untitled)") + now);
}

class ReadersTest : public ServiceTest {};

TEST_F(ReadersTest, SmallReadsOfTheIndexGetOneListingWhileTitlesChange) {
  constexpr int kNotes = 6, kReaders = 6, kWriters = 3;
  note::Results notes;
  for (int i = 0; i < kNotes; ++i) {
    notes.push_back(Note(fmt::format("20240101T00000{}", i), "x"));
  }
  Start(notes);
  std::atomic<bool> done{false};
  std::atomic<int> writes{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    // w is captured by value because the loop variable changes while the thread runs; the flag and
    // the counter are shared by reference and so are atomic.
    writers.emplace_back([&, w] {
      Session s = Connect();
      // Title lengths stay within 1 to 23: with w = 0 the first ones are 1, 8, 15, 22 and 6.
      for (int i = 0; !done; ++i) {
        // Titles of changing lengths move every later line of the listing.
        std::string title(static_cast<size_t>(1 + (i * 7 + w) % 23), 'x');
        std::string id = fmt::format("20240101T00000{}", (i + w) % kNotes);
        auto f = s.root.WalkOpen("n/" + id + "/title", p9::OWRITE);
        if (!f || !f->Write(title) || !f->Clunk()) break;
        ++writes;
      }
    });
  }
  std::atomic<int> torn{0}, reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      Session s = Connect();
      for (int i = 0; i < 40; ++i) {
        // Each reader asks for 5 to 10 bytes, less than one line, so a listing takes many requests
        // and titles can change between them.
        auto text = s.ReadExact("index", 5 + static_cast<uint32_t>(r));
        if (!text) {
          ++torn;
          continue;
        }
        ++reads;
        // One listing: every note once, in order, each line whole.
        auto rs = note::UnmarshalListing(*text);
        bool whole = rs && rs->size() == size_t{kNotes};
        // Testing whole first keeps a listing that failed to parse, or has the wrong number of
        // notes, from being indexed.
        for (int n = 0; whole && n < kNotes; ++n) {
          const auto& rec = *(*rs)[n];
          whole = rec.identifier == fmt::format("20240101T00000{}", n) &&
                  rec.title.find_first_not_of('x') == std::string::npos;
        }
        if (!whole) ++torn;
      }
    });
  }
  // Readers end after 40 rounds, but writers loop until done is set, so the flag has to be set
  // between the two joins. This also lets writers run until the last reader ends.
  for (auto& t : readers) t.join();
  done = true;
  for (auto& t : writers) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(reads.load(), kReaders * 40);
  EXPECT_GT(writes.load(), 0);
}

// A fid that writes must see its own change, unlike one that was open while the write came through
// another fid.
TEST_F(ContentTest, AWriteThroughTheFidIsReadBackThroughIt) {
  Session s = Connect();
  auto f = s.root.WalkOpen("n/20240101T000000/title", p9::ORDWR);
  ASSERT_TRUE(f);
  auto first = f->ReadAt(0, 100);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "first");
  ASSERT_TRUE(f->Write("renamed"));
  auto again = f->ReadAt(0, 100);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, "renamed");
}

TEST_F(ContentTest, FilesOfADeletedNoteReadEmpty) {
  Session s = Connect();
  // Both fids are walked while the note exists, and title is left unopened, so its Open further
  // down meets a note already deleted.
  auto title = s.root.Walk("n/20240101T000000/title");
  ASSERT_TRUE(title);
  auto dir = s.root.Walk("n/20240101T000000");
  ASSERT_TRUE(dir);
  ASSERT_TRUE(Write("n/20240101T000000/ctl", "d"));
  // The note directory still walks and lists its files, at position -1.
  auto orphan = dir->Walk("title");
  ASSERT_TRUE(orphan) << orphan.error().message();
  // Position -1 takes 100 off 1000001 and title adds 1, which makes 999902.
  EXPECT_EQ(orphan->qid().path, 1000001u - 100 + 1);
  auto listing = dir->WalkOpen("", p9::OREAD);
  ASSERT_TRUE(listing);
  auto records = listing->ReadAt(0, 8000);
  ASSERT_TRUE(records);
  size_t used = 0, count = 0;
  // Directory records come back to back. DecodeDir stores the size of one in used, and the loop's
  // step then cuts that much off the front.
  for (std::string_view b = *records; !b.empty(); b.remove_prefix(used)) {
    auto d = p9::DecodeDir(b, &used);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->length, 0u);
    ++count;
  }
  EXPECT_EQ(count, 7u);
  ASSERT_TRUE(title->Open(p9::OREAD));
  auto r = title->ReadAt(0, 100);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, "");
  auto d = title->Stat();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->length, 0u);
  // The walk itself is refused now.
  auto w = s.root.Walk("n/20240101T000000");
  ASSERT_FALSE(w);
}

}  // namespace
}  // namespace tavelo::service::testing
