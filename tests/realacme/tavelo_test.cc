// The real tavelo in the real Acme, with the real plumber: what the test
// server cannot show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "realacme/fixture.h"

namespace tavelo::realacme {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kA[] = "20240101T100000";
constexpr char kB[] = "20240202T100000";

class Tavelo : public RealAcmeTest {
 protected:
  void SetUp() override {
    RealAcmeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    path_a_ = Note(kA, "Alpha note", {"red"});
    path_b_ = Note(kB, "Beta note", {"green"});
  }

  static std::string Line(const char* id, const char* title, const char* tags) {
    return std::string(id) + " | " + title + " | " + tags + "\n";
  }

  std::string path_a_, path_b_;
};

TEST_F(Tavelo, StartsWithUserUnsetAndListsTheNotes) {
  // The environment of every client here has no USER.
  for (auto& e : p9_->Env()) ASSERT_FALSE(e.starts_with("USER=")) << e;
  int win = StartTavelo();
  ASSERT_GT(win, 0);
  EXPECT_TRUE(Plan9::WaitFor([&] {
    return Body(win) ==
           Line(kB, "Beta note", "green") + Line(kA, "Alpha note", "red");
  })) << Body(win);
  EXPECT_THAT(TaveloOutput(), Not(HasSubstr("permission denied")));
}

TEST_F(Tavelo, LookFiltersTheListing) {
  int win = StartTavelo();
  ASSERT_GT(win, 0);
  Exec(win, "Look", "tag:red");
  EXPECT_TRUE(Plan9::WaitFor([&] {
    return Body(win) == Line(kA, "Alpha note", "red");
  })) << Body(win)
      << TaveloOutput();
}

// New opens a window for the new note; the user's Put writes its file.
TEST_F(Tavelo, NewOpensANoteWindowThatPutWrites) {
  int win = StartTavelo();
  ASSERT_GT(win, 0);
  Exec(win, "New", "'Gamma idea'");
  std::optional<WinInfo> note;
  ASSERT_TRUE(Plan9::WaitFor([&] {
    for (auto& w : p9_->Windows()) {
      if (w.name.find("--gamma-idea.md") != std::string::npos) note = w;
    }
    return note.has_value();
  })) << TaveloOutput();
  // The window is named first, then filled.
  EXPECT_TRUE(Plan9::WaitFor([&] {
    return Body(note->id).find("title:      Gamma idea\n") != std::string::npos;
  })) << Body(note->id);
  ASSERT_TRUE(
      p9_->Write(std::to_string(note->id) + "/ctl", "put\n").has_value());
  EXPECT_TRUE(Plan9::WaitFor([&] {
    return ReadFile(note->name).find("Gamma idea") != std::string::npos;
  })) << p9_->Errors();
  EXPECT_THAT(p9_->Errors(), Not(HasSubstr("not written")));
  EXPECT_TRUE(Plan9::WaitFor([&] {
    return Body(win).find(" | Gamma idea | ") != std::string::npos;
  })) << Body(win);
}

// A note edited in its window and Put twice: both reach the file, and Acme
// never finds the file changed behind the window's back.
TEST_F(Tavelo, NoteSavedTwiceWithoutModifiedSinceLastRead) {
  ASSERT_GT(StartTavelo(), 0);
  int note = OpenNote(path_a_);
  ASSERT_GT(note, 0);
  const std::string ctl = std::to_string(note) + "/ctl";
  Replace(note, "Body of Alpha note\\.", "First edit.");
  ASSERT_TRUE(p9_->Write(ctl, "put\n").has_value());
  ASSERT_TRUE(Plan9::WaitFor([&] {
    return ReadFile(path_a_).find("First edit.") != std::string::npos;
  }));
  // Whatever tavelo does after the save, it is done before the next edit.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Replace(note, "First edit\\.", "Second edit.");
  ASSERT_TRUE(p9_->Write(ctl, "put\n").has_value());
  EXPECT_TRUE(Plan9::WaitFor([&] {
    return ReadFile(path_a_).find("Second edit.") != std::string::npos;
  })) << ReadFile(path_a_)
      << p9_->Errors();
  EXPECT_THAT(p9_->Errors(), Not(HasSubstr("modified since last read")));
  EXPECT_THAT(p9_->Errors(), Not(HasSubstr("not written")));
}

// A title edited in the note's window and Put: the file takes the new
// name, the window follows it, and the next Put goes to the new file.
TEST_F(Tavelo, TitleEditRenamesTheFileAndTheWindowFollows) {
  ASSERT_GT(StartTavelo(), 0);
  int note = OpenNote(path_a_);
  ASSERT_GT(note, 0);
  const std::string ctl = std::to_string(note) + "/ctl";
  Replace(note, "^title: .*", "title:      Alpha renamed");
  ASSERT_TRUE(p9_->Write(ctl, "put\n").has_value());
  const std::string renamed = p9_->doc() + "/" + kA + "--alpha-renamed__red.md";
  EXPECT_TRUE(Plan9::WaitFor([&] { return std::filesystem::exists(renamed); }))
      << ::testing::PrintToString(Tree()) << TaveloOutput();
  EXPECT_FALSE(std::filesystem::exists(path_a_));
  EXPECT_TRUE(Plan9::WaitFor([&] {
    auto w = p9_->Find(renamed);
    return w && w->id == note;
  })) << "the window is named "
      << p9_->Read(std::to_string(note) + "/tag").value_or("");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Replace(note, "Body of Alpha note\\.", "Edited after the rename.");
  ASSERT_TRUE(p9_->Write(ctl, "put\n").has_value());
  EXPECT_TRUE(Plan9::WaitFor([&] {
    return ReadFile(renamed).find("Edited after the rename.") !=
           std::string::npos;
  })) << p9_->Errors();
  EXPECT_THAT(p9_->Errors(), Not(HasSubstr("modified since last read")));
  // One file per note, and no temporary file left once tavelo is done.
  EXPECT_TRUE(Plan9::WaitFor([&] { return Tree().size() == 2u; }))
      << ::testing::PrintToString(Tree());
}

// A tavelo: link plumbed anywhere opens the note, signed or not, through
// the standard rules and the project's own.
TEST_F(Tavelo, PlumbedLinkOpensASignedNote) {
  const char kS[] = "20240303T100000";
  std::string signed_path = Note(kS, "Signed note", {"blue"}, "sig");
  ASSERT_GT(StartTavelo(), 0);
  // The standard rules alone refuse such a name.
  std::string out;
  EXPECT_NE(p9_->Run({"plumb", signed_path}, &out), 0) << out;
  EXPECT_EQ(p9_->Run({"plumb", std::string("tavelo:") + kS}, &out), 0) << out;
  EXPECT_TRUE(Plan9::WaitFor([&] {
    return p9_->Find(signed_path).has_value();
  })) << ::testing::PrintToString(p9_->Windows().size())
      << out << TaveloOutput();
  auto w = p9_->Find(signed_path);
  if (w) {
    EXPECT_THAT(Body(w->id), HasSubstr("Body of Signed note."));
  }
}

// The lookup that the plumber runs for a link of no note has no terminal:
// its failure reaches Acme's +Errors window through Acme's cons file.
TEST_F(Tavelo, DeadLinkIsReportedInErrors) {
  ASSERT_GT(StartTavelo(), 0);
  std::string out;
  EXPECT_EQ(p9_->Run({"plumb", "tavelo:20991231T235958"}, &out), 0) << out;
  const std::string want =
      "error finding note: no note found with identifier 20991231T235958\n";
  EXPECT_TRUE(Plan9::WaitFor([&] {
    return p9_->Errors().find(want) != std::string::npos;
  })) << p9_->Errors()
      << TaveloOutput();
}

TEST_F(Tavelo, DelEndsTheProgram) {
  int win = StartTavelo();
  ASSERT_GT(win, 0);
  Exec(win, "Del");
  EXPECT_EQ(WaitTavelo(), 0) << TaveloOutput();
  EXPECT_FALSE(p9_->Find("/Tavelo/").has_value());
  listing_ = -1;
}

}  // namespace
}  // namespace tavelo::realacme
