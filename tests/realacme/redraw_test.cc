// The listing kept current in the real Acme when the notes change
// elsewhere: only the changed lines are written, through addresses that
// Acme resolves, and what the user types meanwhile stays where it was
// typed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "9p/conn.h"
#include "9p/namespace.h"
#include "realacme/fixture.h"

namespace tavelo::realacme {
namespace {

namespace stdfs = std::filesystem;

class Redraw : public RealAcmeTest {
 protected:
  // Writes data to the service's file at path, as another 9P client.
  void WriteService(const std::string& path, const std::string& data) {
    auto conn = p9::Conn::Dial(p9_->ns() + "/tavelo");
    ASSERT_TRUE(conn.has_value()) << conn.error().message();
    ASSERT_TRUE((*conn)->Version(8192).has_value());
    auto root = (*conn)->Attach(p9::UserName(), "");
    ASSERT_TRUE(root.has_value()) << root.error().message();
    auto f = root->WalkOpen(path, p9::OWRITE | p9::OTRUNC);
    ASSERT_TRUE(f.has_value()) << path << ": " << f.error().message();
    auto w = f->Write(data);
    ASSERT_TRUE(w.has_value()) << path << ": " << w.error().message();
    (void)f->Clunk();
  }

  bool Dirty(int win) {
    for (const WinInfo& w : p9_->Windows()) {
      if (w.id == win) return w.dirty;
    }
    return false;
  }

  // The cursor of win, as character offsets.
  std::pair<int, int> Dot(int win) {
    auto root = p9_->Acme();
    if (!root) return {-1, -1};
    const std::string dir = std::to_string(win) + "/";
    auto addr = root->WalkOpen(dir + "addr", p9::ORDWR);
    auto ctl = root->WalkOpen(dir + "ctl", p9::ORDWR);
    if (!addr || !ctl || !ctl->Write("addr=dot\n")) return {-1, -1};
    std::string text = addr->Read(64).value_or("");
    (void)addr->Clunk();
    (void)ctl->Clunk();
    int q0 = -1, q1 = -1;
    if (std::sscanf(text.c_str(), "%d %d", &q0, &q1) != 2) return {-1, -1};
    return {q0, q1};
  }

  void SetDot(int win, int q) {
    auto root = p9_->Acme();
    ASSERT_TRUE(root.has_value());
    const std::string dir = std::to_string(win) + "/";
    auto addr = root->WalkOpen(dir + "addr", p9::ORDWR);
    auto ctl = root->WalkOpen(dir + "ctl", p9::ORDWR);
    ASSERT_TRUE(addr && ctl);
    ASSERT_TRUE(addr->Write("#" + std::to_string(q)).has_value());
    ASSERT_TRUE(ctl->Write("dot=addr\n").has_value());
    (void)addr->Clunk();
    (void)ctl->Clunk();
  }

  // The user types text at character q of win's body: Acme's window
  // changes (written here through its files) and the keyboard event goes
  // to the window's client, which then waits for the next one.
  void Type(int win, int q, const std::string& text) {
    auto root = p9_->Acme();
    ASSERT_TRUE(root.has_value());
    const std::string dir = std::to_string(win) + "/";
    auto addr = root->WalkOpen(dir + "addr", p9::ORDWR);
    auto data = root->WalkOpen(dir + "data", p9::ORDWR);
    ASSERT_TRUE(addr && data);
    ASSERT_TRUE(addr->Write("#" + std::to_string(q)).has_value());
    ASSERT_TRUE(data->Write(text).has_value());
    (void)addr->Clunk();
    (void)data->Clunk();
    const int n = static_cast<int>(text.size());
    ASSERT_TRUE(p9_->proxy()
                    .Inject(win,
                            fmt::format("KI{} {} 0 {} {}\n", q, q + n, n, text),
                            std::chrono::seconds(10))
                    .has_value());
    ASSERT_TRUE(Plan9::WaitFor([&] { return p9_->proxy().Reading(win); }));
  }
};

std::string Line(const std::string& id, const std::string& title,
                 const std::string& tags) {
  return id + " | " + title + " | " + tags + "\n";
}

// Titles full of the characters of Acme's regular expressions change one
// after another: each time the window is written one line's worth, ends
// as the whole listing would be drawn, stays clean, and keeps its cursor.
TEST_F(Redraw, ATitleChangeRewritesItsLineOnly) {
  std::vector<std::string> ids;
  for (int i = 0; i < 40; ++i) {
    ids.push_back(fmt::format("20240101T1000{:02}", i));
    Note(ids.back(), fmt::format("Note {}", i), {"t"});
  }
  int win = StartTavelo();
  ASSERT_GT(win, 0);
  // Newest first.
  std::vector<std::string> lines;
  for (int i = 39; i >= 0; --i) {
    lines.push_back(Line(ids[i], fmt::format("Note {}", i), "t"));
  }
  auto joined = [&] {
    std::string s;
    for (const std::string& l : lines) s += l;
    return s;
  };
  ASSERT_TRUE(Plan9::WaitFor([&] { return Body(win) == joined(); }))
      << Body(win);
  // The cursor inside line 3; it stays at that character of the line.
  auto in_line3 = [&] {
    return static_cast<int>(lines[0].size() + lines[1].size()) + 5;
  };
  SetDot(win, in_line3());

  const std::pair<int, const char*> changes[] = {
      {30, "a.b*c+d?e^f$g|h/i\\j[k](l){m}"},  // line 10
      {30, "a.b*c+d?e^f$g|h/i\\j[k](l){m} again"},
      {39, "first (line) [0]"},
      {0, "last / line"},
  };
  for (const auto& [n, title] : changes) {
    SCOPED_TRACE(title);
    const size_t before = p9_->proxy().Written(win);
    WriteService("n/" + ids[n] + "/title", title);
    lines[39 - n] = Line(ids[n], title, "t");
    EXPECT_TRUE(Plan9::WaitFor([&] { return Body(win) == joined(); }))
        << Body(win) << TaveloOutput();
    EXPECT_TRUE(Plan9::WaitFor([&] { return !Dirty(win); }));
    EXPECT_LE(p9_->proxy().Written(win) - before, lines[39 - n].size());
    EXPECT_EQ(Dot(win), std::pair(in_line3(), in_line3()));
  }
  EXPECT_THAT(TaveloOutput(), ::testing::Not(::testing::HasSubstr("redraw")));
}

// The notes directory changes under a long listing, which is drawn again
// in full; the user types into line 3 while it is drawn. The typing stays
// in line 3, the redraw stops there and the window stays modified.
TEST_F(Redraw, TypingDuringALongRedrawStaysWhereTyped) {
  for (int i = 0; i < 3; ++i) {
    Note(fmt::format("2024010{}T100000", i + 1), fmt::format("Old {}", i), {});
  }
  const std::string other = p9_->home() + "/other";
  stdfs::create_directories(other);
  constexpr int kNotes = 3000;
  std::string want;  // the new listing, newest first
  for (int i = kNotes - 1; i >= 0; --i) {
    const std::string id = fmt::format("20230101T{:06}", i);
    std::ofstream(other + "/" + id + "--other-note-" + std::to_string(i) +
                  ".txt")
        << "x\n";
    want += Line(id, "other note " + std::to_string(i), "");
  }
  int win = StartTavelo();
  ASSERT_GT(win, 0);
  ASSERT_TRUE(Plan9::WaitFor([&] { return !Body(win).empty(); }));

  // The redraw is held at its fifth request of appended text, and the user
  // types while it waits.
  p9_->proxy().HoldWrite(win, "body", 5);
  WriteService("ctl", "cd " + other);
  ASSERT_TRUE(Plan9::WaitFor([&] { return p9_->proxy().Holding(); }))
      << Body(win) << TaveloOutput();
  const std::string shown = Body(win);
  size_t line3 = shown.find('\n', shown.find('\n') + 1) + 1;
  ASSERT_EQ(shown.substr(0, line3), want.substr(0, line3));
  const int q = static_cast<int>(line3) + 20;  // inside the title
  Type(win, q, "TYPED");
  p9_->proxy().Release();

  // The typing in line 3, every other line as drawn, and no more drawn
  // once the user typed: the redraw stopped.
  auto typed_in_place = [&] {
    std::string body = Body(win);
    if (body.substr(q, 5) != "TYPED") return false;
    body.erase(q, 5);
    return want.starts_with(body) && body.ends_with("\n");
  };
  EXPECT_TRUE(Plan9::WaitFor([&] { return typed_in_place() && Dirty(win); }))
      << Body(win).substr(0, 400) << TaveloOutput();
  // The listing is drawn again only once the user's edit is put: the
  // redraw looks at the window every 200 ms meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(typed_in_place()) << Body(win).substr(0, 400);
  EXPECT_LT(Body(win).size(), want.size());
  EXPECT_TRUE(Dirty(win));
}

}  // namespace
}  // namespace tavelo::realacme
