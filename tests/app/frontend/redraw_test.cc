// The listing window brought up to date after the notes changed
// elsewhere, in a window of the test Acme: after each change the window
// holds what a full draw of the listing would, its cursor on the same
// note, and Put works against what it now shows; typing during a redraw
// stays where it was typed.

#include "app/redraw.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "acme/acme.h"
#include "app/frontend/acme_env.h"
#include "app/index_edit.h"
#include "app/search.h"
#include "note/listing.h"
#include "note/metadata.h"
#include "service/fs.h"
#include "support/files.h"
#include "support/service_files.h"

namespace tavelo::app {
namespace {

namespace stdfs = std::filesystem;

constexpr int kNotes = 12;

// Two seconds apart, so that a note can come between two of them.
std::string Id(int i) { return fmt::format("20240101T1000{:02}", 2 * i); }

UserWatch Never() {
  return UserWatch{[] { return false; }, [] { return false; }};
}

class RedrawTest : public ::testing::Test {
 public:
  // Writes a note file into the tree.
  void File(const std::string& name) {
    std::ofstream(dir_ + "/" + name) << "x\n";
  }

 protected:
  void SetUp() override { Load(); }
  void TearDown() override { Unload(); }

  // A fresh tree of kNotes notes in the service, and a new window.
  void Load() {
    FrontendAcme();  // posted before the first window is asked for
    dir_ = testfiles::MakeTempDir("redraw-tree");
    for (int i = 0; i < kNotes; ++i) {
      // One title of letters that take more than one byte.
      std::string slug = i == 4 ? "ünïcödé-✓" : fmt::format("note-{}", i);
      File(fmt::format("{}--{}__{}.txt", Id(i), slug, i % 2 ? "odd" : "even"));
    }
    ASSERT_TRUE(testfiles::WriteOver9P("ctl", "cd " + dir_).has_value());
    auto w = acme::Win::New();
    ASSERT_TRUE(w.has_value()) << w.error().message();
    win_ = std::move(*w);
  }
  void Unload() {
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }

  acme::Win& W() { return *win_; }
  std::string Body() { return FrontendAcme().Body(win_->id()).value_or(""); }
  bool Dirty() { return FrontendAcme().Dirty(win_->id()).value_or(false); }

  // The listing that a full draw of search shows now.
  static std::string Full(const std::string& search) {
    auto req = ParseSearch(search);
    EXPECT_TRUE(req.has_value());
    auto rs = service::ListNotes(req->filter_query, req->sort_by, req->order);
    EXPECT_TRUE(rs.has_value());
    return note::MarshalListing(rs.value_or(note::Results{}));
  }

  // The cursor at character at of the line of the note id.
  void CursorOn(const std::string& id, int at) {
    const std::string body = Body();
    size_t line = body.starts_with(id) ? 0 : body.find("\n" + id) + 1;
    ASSERT_NE(line, std::string::npos);
    const int q = Chars(body.substr(0, line)) + at;
    ASSERT_TRUE(FrontendAcme().Select(win_->id(), q, q).has_value());
  }

  // The note on the cursor's line, and the cursor's place in that line.
  std::pair<std::string, int> Cursor() {
    const std::string body = Body();
    auto sel = FrontendAcme().Selection(win_->id());
    if (!sel) return {"", -1};
    size_t at = 0;
    for (int n = 0; at < body.size(); ++at) {
      if ((static_cast<unsigned char>(body[at]) & 0xC0) == 0x80) continue;
      if (n++ == sel->first) break;
    }
    size_t nl = at == 0 ? std::string::npos : body.rfind('\n', at - 1);
    size_t start = nl == std::string::npos ? 0 : nl + 1;
    return {body.substr(start, 15), Chars(body.substr(start, at - start))};
  }

  static int Chars(std::string_view s) {
    int n = 0;
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
  }

  Result<bool> RedrawNow(const UserWatch& watch = Never()) {
    std::lock_guard lock(ListingMutex());
    return RedrawChanges(W(), watch);
  }

  std::string dir_;
  std::shared_ptr<acme::Win> win_;
};

void Title(int i, const std::string& title) {
  auto r = service::WriteField(Id(i), service::NoteField::kTitle, title);
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

void Tags(int i, const std::string& tags) {
  auto r = service::WriteField(Id(i), service::NoteField::kKeywords, tags);
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

// One row: the search shown, the change made to the notes, and the note
// the cursor is on before (it stays on that note, at the same character
// of its line, while the note is listed).
struct ChangeCase {
  const char* name;
  std::string search;
  std::function<void(RedrawTest&)> change;
  int cursor_note;
};

TEST_F(RedrawTest, EveryChangeEndsAsAFullDraw) {
  // Dots leave the file name short.
  const std::string long_title = "Long" + std::string(240, '.');
  const ChangeCase cases[] = {
      {"a title in the middle", "", [](auto&) { Title(6, "Changed"); }, 2},
      {"the first and the last line", "",
       [](auto&) {
         Title(kNotes - 1, "Top");
         Title(0, "Bottom");
       },
       6},
      {"the cursor's own line", "", [](auto&) { Title(7, "Here now"); }, 7},
      {"below letters of several bytes", "",
       [](auto&) { Title(2, "After unicode"); }, 4},
      {"the characters of regular expressions", "",
       [](auto&) { Title(5, "a.b*c+d?e^f$g|h/i\\j[k](l){m}"); }, 3},
      {"a title too long for one expression", "",
       [&](auto&) { Title(8, long_title); }, 8},
      {"tags", "", [](auto&) { Tags(3, "new,tags"); }, 9},
      {"a note gone", "",
       [](auto&) { ASSERT_TRUE(service::DeleteNote(Id(5)).has_value()); }, 4},
      {"the cursor's note gone", "",
       [](auto&) { ASSERT_TRUE(service::DeleteNote(Id(5)).has_value()); }, 5},
      {"notes added at the top, the middle and the end", "",
       [](RedrawTest& t) {
         t.File("20250101T100000--newest.txt");
         t.File("20240101T100005--between.txt");
         t.File("20200101T100000--oldest.txt");
         ASSERT_TRUE(service::Reconcile().has_value());
       },
       6},
      {"a title moving a note across the listing", "sort:title",
       [](auto&) { Title(0, "zzz last"); }, 0},
      {"a note leaving and one entering a search", "tag:odd",
       [](auto&) {
         Tags(3, "even");
         Tags(4, "odd");
       },
       7},
      {"nothing at all", "", [](auto&) {}, 1},
      {"most of the listing", "",
       [](auto&) {
         for (int i = 0; i < kNotes - 2; ++i) Title(i, fmt::format("T{}", i));
       },
       11},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Unload();
    Load();
    {
      std::lock_guard lock(ListingMutex());
      ASSERT_TRUE(ShowSearch(W(), c.search).has_value());
    }
    ASSERT_EQ(Body(), Full(c.search));
    const std::string id = Id(c.cursor_note);
    CursorOn(id, 3);
    c.change(*this);
    if (HasFatalFailure()) return;
    auto done = RedrawNow();
    ASSERT_TRUE(done.has_value()) << done.error().message();
    EXPECT_TRUE(*done);
    EXPECT_EQ(Body(), Full(c.search));
    EXPECT_FALSE(Dirty());
    if (Full(c.search).find(id) != std::string::npos) {
      EXPECT_EQ(Cursor(), std::pair(id, 3));
    }
    // Put works against what the window shows now.
    auto drawn = DrawnFor(W().id());
    ASSERT_TRUE(drawn.has_value());
    auto shown = note::ReadListing(Body());
    EXPECT_THAT(ApplyListingEdits(*drawn, shown.records), ::testing::IsEmpty());
  }
}

// The user types above lines still to be rewritten, unseen by the redraw:
// each line is still found by its own text, and the typing stays.
TEST_F(RedrawTest, TypingAboveTheEditsMovesNothing) {
  {
    std::lock_guard lock(ListingMutex());
    ASSERT_TRUE(ShowSearch(W(), "").has_value());
  }
  Title(2, "Low");
  Title(9, "High");
  // Before the address of the second edit (the upper one): typing at the
  // top of the body shifts the line it is for.
  ASSERT_TRUE(
      FrontendAcme().TypeBeforeWrite(W().id(), 2, 0, "TYPED").has_value());
  auto done = RedrawNow();
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(Body(), "TYPED" + Full(""));
}

// Typing during a long full draw: the draw stops at once, the typing stays
// in its line, every line shown is as drawn, the window stays modified,
// and a Put then reads what the window shows.
TEST_F(RedrawTest, TypingDuringALongDrawStopsIt) {
  {
    std::lock_guard lock(ListingMutex());
    ASSERT_TRUE(ShowSearch(W(), "").has_value());
  }
  const std::string other = testfiles::MakeTempDir("redraw-other");
  for (int i = 0; i < 2000; ++i) {
    std::ofstream(fmt::format("{}/20230101T{:06}--other-{}.txt", other, i, i))
        << "x\n";
  }
  ASSERT_TRUE(testfiles::WriteOver9P("ctl", "cd " + other).has_value());
  const std::string want = Full("");
  // Typed inside the title of the third line, before the fourth request of
  // appended text.
  const int q = static_cast<int>(want.find('\n', want.find('\n') + 1) + 1) + 20;
  ASSERT_TRUE(
      FrontendAcme().TypeBeforeWrite(W().id(), 4, q, "TYPED").has_value());
  auto typed = [&] { return Body().find("TYPED") != std::string::npos; };
  auto done = RedrawNow(UserWatch{typed, typed});
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_FALSE(*done);
  std::string body = Body();
  ASSERT_EQ(body.substr(q, 5), "TYPED");
  body.erase(q, 5);
  EXPECT_TRUE(want.starts_with(body) && body.ends_with("\n"));
  EXPECT_LT(body.size(), want.size());
  EXPECT_TRUE(Dirty());
  // What Put compares with is what was drawn: the typed title is the one
  // edit it finds.
  auto drawn = DrawnFor(W().id());
  ASSERT_TRUE(drawn.has_value());
  auto report = ApplyListingEdits(*drawn, note::ReadListing(Body()).records);
  EXPECT_THAT(report, ::testing::IsEmpty());
  EXPECT_THAT(Full(""), ::testing::HasSubstr("TYPED"));
  std::error_code ec;
  stdfs::remove_all(other, ec);
}

}  // namespace
}  // namespace tavelo::app
