// Saves in the real Acme racing the program's own changes of the same
// note: a 9P metadata write, a second save of the same window, the
// listing's Put, a rename from the listing while the window has unsaved
// edits, a window opened through a link to the notes directory. After
// each trial: one file of the note, the saved text in it, and the window
// naming it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "9p/conn.h"
#include "realacme/fixture.h"

namespace tavelo::realacme {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kId[] = "20240101T100000";
constexpr int kTrials = 50;

class Race : public RealAcmeTest {
 protected:
  void SetUp() override {
    RealAcmeTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    path_ = Note(kId, "Racing note", {"red"});
  }

  // Writes data to a file of the tavelo service, as a script does.
  Result<> WriteService(const std::string& file, const std::string& data) {
    auto conn = p9::Conn::Dial(p9_->ns() + "/tavelo");
    if (!conn) return Fail(conn.error());
    if (auto v = (*conn)->Version(); !v) return Fail(v.error());
    auto root = (*conn)->Attach("tavelo", "");
    if (!root) return Fail(root.error());
    auto f = root->WalkOpen(file, p9::OWRITE);
    if (!f) return Fail(f.error());
    auto w = f->Write(data);
    (void)f->Clunk();
    (*conn)->Close();
    if (!w) return Fail(w.error());
    return {};
  }

  // The note's files below doc/.
  std::vector<std::string> NoteFiles() {
    std::vector<std::string> out;
    for (const std::string& f : Tree()) {
      if (f.starts_with(kId)) out.push_back(f);
    }
    return out;
  }

  // Waits until the note is one file that holds marker and the window is
  // clean, names it and shows marker. A window found modified again
  // afterwards, holding the user's text, is put once more, as the user
  // would.
  ::testing::AssertionResult Settled(int win, const std::string& marker) {
    const std::string ctl = std::to_string(win) + "/ctl";
    std::string why;
    bool ok = Plan9::WaitFor(
        [&] {
          std::vector<std::string> files = NoteFiles();
          auto info = p9_->Windows();
          std::optional<WinInfo> w;
          for (auto& i : info) {
            if (i.id == win) w = i;
          }
          if (!w) {
            why = "the window is gone";
            return false;
          }
          if (files.size() != 1) {
            why = "files: " + ::testing::PrintToString(files);
            return false;
          }
          const std::string p = p9_->doc() + "/" + files[0];
          if (w->name != p) {
            why = "the window is named " + w->name + ", the file is " + p;
            return false;
          }
          const bool shown = Body(win).find(marker) != std::string::npos;
          if (w->dirty && shown) {
            why = "the window is modified";
            (void)p9_->Write(ctl, "put\n");
            return false;
          }
          if (ReadFile(p).find(marker) == std::string::npos) {
            why = p + " lacks " + marker + ":\n" + ReadFile(p);
            return false;
          }
          if (!shown || w->dirty) {
            why = "the window holds:\n" + Body(win);
            return false;
          }
          return true;
        },
        std::chrono::seconds(20));
    if (ok) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << why << "\n" << TaveloOutput();
  }

  // The window's current text: the line of the marker replaced by marker.
  void Mark(int win, const std::string& marker) {
    Replace(win, "^Mark.*|^Body of .*", marker);
  }

  std::string path_;
};

// A save racing a 9P keywords write of the same note, 0 to 150 ms apart.
TEST_F(Race, SaveAgainstANinePWrite) {
  ASSERT_GT(StartTavelo(), 0);
  const int win = OpenNote(path_);
  ASSERT_GT(win, 0);
  const std::string ctl = std::to_string(win) + "/ctl";
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    const std::string marker = "Mark " + std::to_string(trial) + ".";
    Mark(win, marker);
    const auto delay = std::chrono::milliseconds(trial * 150 / kTrials);
    std::thread writer([&, trial] {
      std::this_thread::sleep_for(delay);
      (void)WriteService(std::string("n/") + kId + "/keywords",
                         trial % 2 == 0 ? "red,blue" : "red");
    });
    ASSERT_TRUE(p9_->Write(ctl, "put\n").has_value());
    writer.join();
    ASSERT_TRUE(Settled(win, marker));
  }
}

// Two saves of one window, 0 to 100 ms apart, the first changing the
// title (so the file is renamed under the second).
TEST_F(Race, TwoSavesOfOneWindow) {
  ASSERT_GT(StartTavelo(), 0);
  const int win = OpenNote(path_);
  ASSERT_GT(win, 0);
  const std::string ctl = std::to_string(win) + "/ctl";
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    Replace(win, "^title: .*", "title:      Title " + std::to_string(trial));
    ASSERT_TRUE(p9_->Write(ctl, "put\n").has_value());
    std::this_thread::sleep_for(
        std::chrono::milliseconds(trial * 100 / kTrials));
    const std::string marker = "Mark " + std::to_string(trial) + ".";
    Mark(win, marker);
    ASSERT_TRUE(p9_->Write(ctl, "put\n").has_value());
    ASSERT_TRUE(Settled(win, marker));
  }
}

// A save racing the listing's Put of a new title for the same note.
TEST_F(Race, SaveAgainstTheListingsPut) {
  const int listing = StartTavelo();
  ASSERT_GT(listing, 0);
  const int win = OpenNote(path_);
  ASSERT_GT(win, 0);
  const std::string ctl = std::to_string(win) + "/ctl";
  for (int trial = 0; trial < kTrials; ++trial) {
    SCOPED_TRACE(trial);
    // The listing shows the note as the service has it now.
    Exec(listing, "Look");
    ASSERT_TRUE(Plan9::WaitFor([&] {
      return Body(listing).find(kId) != std::string::npos &&
             !p9_->Windows().empty();
    }));
    Replace(listing, std::string("^") + kId + " \\| [^|]*\\|",
            std::string(kId) + " | Listed " + std::to_string(trial) + " |");
    const std::string marker = "Mark " + std::to_string(trial) + ".";
    Mark(win, marker);
    const auto delay = std::chrono::milliseconds(trial * 150 / kTrials);
    std::thread saver([&] {
      std::this_thread::sleep_for(delay);
      (void)p9_->Write(ctl, "put\n");
    });
    Exec(listing, "Put");
    saver.join();
    ASSERT_TRUE(Settled(win, marker));
  }
}

// A rename from the listing while the note's window has unsaved edits;
// then the window's Put: the new block and the edits, both in one file.
TEST_F(Race, RenameWhileTheWindowHasUnsavedEdits) {
  const int listing = StartTavelo();
  ASSERT_GT(listing, 0);
  const int win = OpenNote(path_);
  ASSERT_GT(win, 0);
  Replace(win, "^Body of .*", "Unsaved words.");
  ASSERT_TRUE(Plan9::WaitFor(
      [&] { return Body(listing).find(kId) != std::string::npos; }));
  Replace(listing, std::string("^") + kId + " \\| [^|]*\\|",
          std::string(kId) + " | Renamed in the listing |");
  Exec(listing, "Put");
  const std::string renamed =
      p9_->doc() + "/" + kId + "--renamed-in-the-listing__red.md";
  ASSERT_TRUE(Plan9::WaitFor([&] {
    auto w = p9_->Find(renamed);
    return w && w->id == win &&
           Body(win).find("title:      Renamed in the listing\n") !=
               std::string::npos;
  })) << Body(win)
      << TaveloOutput();
  EXPECT_THAT(Body(win), HasSubstr("Unsaved words."));
  // Acme may warn once that the file changed since the window read it (or
  // that the renamed window's file exists); the user puts again, and the
  // window's text, new block and edits, is the note.
  const std::string ctl = std::to_string(win) + "/ctl";
  ASSERT_TRUE(p9_->Write(ctl, "put\n").has_value());
  EXPECT_TRUE(Plan9::WaitFor([&] {
    if (ReadFile(renamed).find("Unsaved words.") != std::string::npos) {
      return NoteFiles() ==
             std::vector<std::string>{stdfs::path(renamed).filename().string()};
    }
    const std::string errors = p9_->Errors();
    if (errors.find("modified since last read") != std::string::npos ||
        errors.find("not written; file already exists") != std::string::npos) {
      (void)p9_->Write(ctl, "put\n");
    }
    return false;
  })) << ::testing::PrintToString(NoteFiles())
      << p9_->Errors();
  EXPECT_THAT(ReadFile(renamed),
              HasSubstr("title:      Renamed in the listing\n"));
}

// A window opened through a link to the notes directory, then a rename
// over 9P and a save from that window: one file.
TEST_F(Race, AWindowThroughALinkToTheNotes) {
  ASSERT_GT(StartTavelo(), 0);
  const std::string link = p9_->home() + "/doc-link";
  stdfs::remove(link);
  stdfs::create_directory_symlink(p9_->doc(), link);
  const std::string base = stdfs::path(path_).filename().string();
  const int win = OpenNote(link + "/" + base);
  ASSERT_GT(win, 0);
  ASSERT_TRUE(
      WriteService(std::string("n/") + kId + "/title", "Through a link"));
  const std::string moved = std::string(kId) + "--through-a-link__red.md";
  ASSERT_TRUE(Plan9::WaitFor([&] {
    auto w = p9_->Find(link + "/" + moved);
    return w && w->id == win;
  })) << TaveloOutput();
  Mark(win, "Saved through the link.");
  ASSERT_TRUE(p9_->Write(std::to_string(win) + "/ctl", "put\n").has_value());
  EXPECT_TRUE(Plan9::WaitFor([&] {
    return NoteFiles() == std::vector<std::string>{moved} &&
           ReadFile(p9_->doc() + "/" + moved).find("Saved through the link.") !=
               std::string::npos;
  })) << ::testing::PrintToString(NoteFiles())
      << p9_->Errors();
  stdfs::remove(link);
}

}  // namespace
}  // namespace tavelo::realacme
