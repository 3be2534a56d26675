// The listing window's New, Remove and Put in a window of the test Acme,
// against the service of this process with its socket moved away: each
// command reaches the service in process, and what it does and logs is
// what it did when it went through the service's files.

#include "app/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "acme/acme.h"
#include "app/frontend/acme_env.h"
#include "app/index_edit.h"
#include "app/search.h"
#include "note/metadata.h"
#include "service/fs.h"
#include "support/acme/fake_acme.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/service_files.h"

namespace tavelo::app {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kA = "20240101T100000";
constexpr const char* kB = "20240202T100000";
constexpr const char* kC = "20240303T100000";
constexpr const char* kNone = "20991231T235959";

// One row: what is done to the notes once the listing is drawn, the
// command, the lines it logs (without their time; "{B}" stands for the
// path of note B's file), and what must hold afterwards.
struct CommandCase {
  const char* name;
  std::function<void()> before;
  std::function<void(acme::Win&)> run;
  std::vector<std::string> want_logged;
  std::function<void()> check;
};

class CommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The service was started by this program's environment, in the
    // namespace directory that NAMESPACE names.
    acme_ = &FrontendAcme();
    log_ = new testfiles::LogCapture;
  }
  static void TearDownTestSuite() { delete log_; }

  // A fresh tree of three notes loaded into the service, and a listing
  // window that shows it.
  void Load() {
    dir_ = testfiles::MakeTempDir("commands-tree");
    dirs_.push_back(dir_);
    path_a_ = dir_ + "/" + kA + "--alpha__red_blue.txt";
    path_b_ = dir_ + "/" + kB + "--beta__green.txt";
    path_c_ = dir_ + "/" + kC + "--gamma.txt";
    for (const std::string& p : {path_a_, path_b_, path_c_}) {
      std::ofstream(p) << "some text\n";
    }
    ASSERT_TRUE(testfiles::WriteOver9P("ctl", "cd " + dir_).has_value());
    auto w = acme::Win::New();
    ASSERT_TRUE(w.has_value()) << w.error().message();
    win_ = std::move(*w);
    RefreshWindowWithDefaults(*win_, "Get");
  }

  void TearDown() override {
    for (const std::string& d : dirs_) {
      std::error_code ec;
      stdfs::remove_all(d, ec);
    }
  }

  std::string Body() { return acme_->Body(win_->id()).value_or(""); }

  // Replaces the first occurrence of from in the body by typing to.
  void Edit(const std::string& from, const std::string& to) {
    const size_t at = Body().find(from);
    ASSERT_NE(at, std::string::npos) << from;
    const int q = static_cast<int>(at);
    ASSERT_TRUE(acme_->Select(win_->id(), q, q + static_cast<int>(from.size()))
                    .has_value());
    ASSERT_TRUE(acme_->Type(win_->id(), to).has_value());
  }

  // The lines that run logs, each without its time prefix.
  static std::vector<std::string> LoggedBy(const std::function<void()>& run) {
    const size_t from = log_->text().size();
    run();
    std::istringstream in(log_->text().substr(from));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line.substr(log::TimePrefix().size()));
    }
    return lines;
  }

  // The note's file made a directory: the service can neither rewrite it
  // nor delete it.
  static void Block(const std::string& path) {
    stdfs::remove(path);
    stdfs::create_directory(path);
  }

  static std::shared_ptr<const note::Metadata> Note(const char* id) {
    auto n = service::FindNote(id);
    return n ? *n : nullptr;
  }

  static inline testing::FakeAcme* acme_ = nullptr;
  static inline testfiles::LogCapture* log_ = nullptr;
  std::shared_ptr<acme::Win> win_;
  std::string dir_, path_a_, path_b_, path_c_;
  std::vector<std::string> dirs_;
};

TEST_F(CommandsTest, NewRemoveAndPutWorkWithoutTheSocket) {
  const std::string a = kA, b = kB, c = kC, none = kNone;
  auto nothing = [] {};
  const CommandCase cases[] = {
      {"New makes the note and lists it",
       nothing,
       [](acme::Win& w) { HandleNew(w, "  'Fresh idea' ==draft idea,todo  "); },
       {},
       [&] {
         EXPECT_THAT(Body(), HasSubstr(" | Fresh idea | idea,todo\n"));
         auto rs = service::ListNotes("title:Fresh", note::SortKey::kId,
                                      note::SortOrder::kAsc);
         ASSERT_TRUE(rs.has_value());
         ASSERT_EQ(rs->size(), 1u);
         EXPECT_EQ((*rs)[0]->signature, "draft");
         EXPECT_EQ((*rs)[0]->path, "");
       }},
      {"New with a title longer than one 9P message",
       nothing,
       [](acme::Win& w) { HandleNew(w, "'" + std::string(9000, 'x') + "' a"); },
       {},
       [&] {
         auto rs = service::ListNotes("tag:a", note::SortKey::kId,
                                      note::SortOrder::kAsc);
         ASSERT_TRUE(rs.has_value());
         ASSERT_EQ(rs->size(), 1u);
         EXPECT_EQ((*rs)[0]->title, std::string(9000, 'x'));
       }},
      {"New without quotes",
       nothing,
       [](acme::Win& w) { HandleNew(w, "no quotes"); },
       {"New: failed to create note: title must be single-quoted"},
       nothing},
      {"New with a tag outside the rule",
       nothing,
       [](acme::Win& w) { HandleNew(w, "'Title' Bad"); },
       {"New: failed to create note: tags must be comma-delimited lowercase "
        "unicode words (no spaces)"},
       nothing},
      {"Remove deletes the file and the record",
       nothing,
       [](acme::Win& w) { HandleRemove(w, kC); },
       {},
       [&] {
         EXPECT_FALSE(stdfs::exists(path_c_));
         EXPECT_EQ(Note(kC), nullptr);
         EXPECT_THAT(Body(), Not(HasSubstr(c)));
         EXPECT_THAT(Body(), HasSubstr(b + " | beta | green\n"));
       }},
      {"Remove of an identifier that no note has",
       nothing,
       [](acme::Win& w) { HandleRemove(w, kNone); },
       {"Remove: failed to delete file: file 'n/" + none + "/ctl' not found"},
       nothing},
      {"Remove of a note whose file cannot be deleted",
       [&] { Block(path_b_); },
       [](acme::Win& w) { HandleRemove(w, kB); },
       {"Remove: failed to delete file: {B} is not a regular file"},
       [&] { EXPECT_NE(Note(kB), nullptr); }},
      {"Put retitles and retags",
       [&] {
         Edit("alpha", "Alpha two");
         Edit("green", "green,work");
       },
       [](acme::Win& w) { HandlePut(w); },
       {},
       [&] {
         EXPECT_TRUE(
             stdfs::exists(dir_ + "/" + a + "--alpha-two__red_blue.txt"));
         EXPECT_TRUE(stdfs::exists(dir_ + "/" + b + "--beta__green_work.txt"));
         ASSERT_NE(Note(kA), nullptr);
         EXPECT_EQ(Note(kA)->title, "Alpha two");
         EXPECT_EQ(Note(kB)->tags, (std::vector<std::string>{"green", "work"}));
         EXPECT_FALSE(acme_->Dirty(win_->id()).value_or(true));
       }},
      {"Put of a note removed since the listing was drawn",
       [&] {
         ASSERT_TRUE(
             testfiles::WriteOver9P("n/" + a + "/ctl", "d").has_value());
         Edit("alpha", "Alpha two");
       },
       [](acme::Win& w) { HandlePut(w); },
       {"Put: " + a + ": cannot read the note: file 'n/" + a +
        "/path' not found; not applied"},
       nothing},
      {"Put of a title that the service refuses",
       [&] {
         Block(path_b_);
         Edit("beta", "Beta two");
       },
       [](acme::Win& w) { HandlePut(w); },
       {"Put: " + b + ": title refused: {B} is not a regular file; " +
        "not applied"},
       [&] {
         ASSERT_NE(Note(kB), nullptr);
         EXPECT_EQ(Note(kB)->title, "beta");
       }},
  };
  for (const CommandCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Load();
    tc.before();
    std::vector<std::string> logged = LoggedBy([&] {
      testfiles::SocketAway away;
      ASSERT_FALSE(testfiles::ReadOver9P("index").has_value());
      tc.run(*win_);
    });
    std::vector<std::string> want = tc.want_logged;
    for (std::string& line : want) {
      if (size_t at = line.find("{B}"); at != std::string::npos) {
        line.replace(at, 3, path_b_);
      }
    }
    EXPECT_EQ(logged, want);
    tc.check();
  }
}

}  // namespace
}  // namespace tavelo::app
