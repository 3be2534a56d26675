// The tavelo program as a user meets it in Acme: start-up, the listing
// window's commands, index editing, the lookup mode and bad input.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "service/client.h"

namespace tavelo::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace stdfs = std::filesystem;

constexpr char kA[] = "20240101T100000";
constexpr char kB[] = "20240202T100000";
constexpr char kC[] = "20240303T100000";

const std::string kLineA = std::string(kA) + " | Alpha note | red,blue\n";
const std::string kLineB = std::string(kB) + " | Beta note | green\n";
const std::string kLineC = std::string(kC) + " | Gamma | \n";
const std::string kAll = kLineC + kLineB + kLineA;

class Tavelo : public E2ETest {
 public:
  void SetUp() override {
    E2ETest::SetUp();
    path_a_ = Note("", kA, "Alpha note", {"red", "blue"});
    path_b_ = Note("projects", kB, "Beta note", {"green"});
    path_c_ = Note("", kC, "Gamma", {});
  }

  // Runs the instance for a test body; ends it by deleting the window.
  int Start() {
    win_ = StartInstance(run_);
    return win_;
  }

  // Deletes the listing window; the program must end with status 0.
  void Finish() {
    ASSERT_TRUE(acme_.Delete(win_).has_value());
    EXPECT_EQ(Wait(run_), 0) << ReadFile(run_.err);
  }

  std::string Err() { return ReadFile(run_.err); }

  // The text of Acme's +Errors window, "" when there is none.
  std::string Errors() {
    std::optional<int> win = acme_.FindByName("+Errors");
    return win ? acme_.Body(*win).value_or("") : "";
  }

  // The running service's index, read directly, with a final newline.
  std::string ServiceIndex() {
    ::setenv("NAMESPACE", ns_.c_str(), 1);
    std::string index;
    auto r = service::With9P([&](p9::Fid& f) -> Result<> {
      auto v = service::ReadFile(f, "index");
      if (!v) return Fail(v.error());
      index = *v + "\n";
      return {};
    });
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return index;
  }

  // The character offset where text first stands in the body.
  int At(const std::string& text) {
    size_t at = Body(win_).find(text);
    EXPECT_NE(at, std::string::npos) << text;
    return static_cast<int>(at);
  }

  // Replaces the first occurrence of from in the body by typing to.
  void Edit(const std::string& from, const std::string& to) {
    int q = At(from);
    ASSERT_TRUE(
        acme_.Select(win_, q, q + static_cast<int>(from.size())).has_value());
    ASSERT_TRUE(acme_.Type(win_, to).has_value());
    Settle(win_);
  }

  void Exec(const std::string& word,
            std::optional<std::string> arg = std::nullopt) {
    auto r = acme_.Execute(win_, word, /*in_tag=*/true, std::move(arg));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    Settle(win_);
  }

  std::string path_a_, path_b_, path_c_;
  Child run_;
  int win_ = -1;
};

TEST_F(Tavelo, StartUpListsNotesNewestFirstWithTagWords) {
  ASSERT_GE(Start(), 0);
  EXPECT_EQ(Body(win_), kAll);
  EXPECT_EQ(Tag(win_), "/Tavelo/ Del Snarf | Look New Put Remove Get Links");
  EXPECT_EQ(acme_.Dirty(win_).value_or(true), false);
  EXPECT_EQ(acme_.Selection(win_).value_or(std::pair{-1, -1}),
            (std::pair{0, 0}));
  EXPECT_EQ(acme_.Windows().size(), 1u);
  EXPECT_EQ(ReadFile(run_.out), "");
  Finish();
}

TEST_F(Tavelo, CommandLine) {
  Child help = Launch({"--help"});
  ASSERT_EQ(Wait(help), 0);
  const std::string usage = ReadFile(help.out);
  EXPECT_THAT(usage, ::testing::StartsWith("Usage: tavelo "));
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // err "" with status 1: the usage
  };
  const Case cases[] = {
      {{"-h"}, 0, usage, ""},
      {{kA}, 1, "", usage},
      {{"--bogus"}, 1, "", usage},
      {{"a", "b"}, 1, "", usage},
      {{"tavelo:x", "y"}, 1, "", usage},
      {{"--help", "--version"}, 1, "", usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Child run = Launch(c.args);
    EXPECT_EQ(Wait(run), c.status);
    EXPECT_EQ(ReadFile(run.out), c.out);
    EXPECT_EQ(ReadFile(run.err), c.err);
  }
  Child version = Launch({"--version"});
  EXPECT_EQ(Wait(version), 0);
  EXPECT_THAT(ReadFile(version.out),
              ::testing::MatchesRegex("tavelo [0-9]+\\.[0-9]+(\\.[0-9]+)*\n"));
  // None of them started an instance.
  EXPECT_TRUE(acme_.Windows().empty());
  EXPECT_FALSE(stdfs::exists(ns_ + "/tavelo"));
}

TEST_F(Tavelo, DelInTheTagEndsTheProgramWithStatusZero) {
  ASSERT_GE(Start(), 0);
  ASSERT_TRUE(acme_.Execute(win_, "Del", /*in_tag=*/true).has_value());
  EXPECT_EQ(Wait(run_), 0) << Err();
  EXPECT_FALSE(acme_.Exists(win_));
}

TEST_F(Tavelo, SecondStartIsRefused) {
  ASSERT_GE(Start(), 0);
  Child second = Launch({});
  EXPECT_EQ(Wait(second), 1);
  EXPECT_THAT(ReadFile(second.err),
              HasSubstr("Tavelo already running in this namespace"));
  EXPECT_EQ(acme_.Windows().size(), 1u);
  // The first instance still serves.
  Exec("Look");
  EXPECT_EQ(Body(win_), kAll);
  Finish();
}

TEST_F(Tavelo, RestartAfterKillClearsTheSocketAndReusesTheWindow) {
  ASSERT_GE(Start(), 0);
  const int first = win_;
  ::kill(run_.pid, SIGKILL);
  EXPECT_EQ(Wait(run_), 128 + SIGKILL);
  ASSERT_TRUE(acme_.WaitFor([&] { return acme_.EventOpenCount(first) == 0; }));
  // Someone edited the left-over window meanwhile.
  ASSERT_TRUE(acme_.Select(first, 0, 0).has_value());
  ASSERT_TRUE(acme_.Type(first, "stale text\n").has_value());

  ASSERT_GE(Start(), 0);
  EXPECT_EQ(win_, first);
  EXPECT_EQ(acme_.Windows().size(), 1u);
  EXPECT_EQ(Body(win_), kAll);
  // The user's typing left " Undo" in the tag; the words come once more.
  EXPECT_THAT(Tag(win_), ::testing::StartsWith("/Tavelo/ Del Snarf"));
  EXPECT_THAT(Tag(win_),
              ::testing::EndsWith(
                  " | Look New Put Remove Get LinksNew Put Remove Get Links"));
  EXPECT_EQ(acme_.Dirty(win_).value_or(true), false);
  Finish();
}

TEST_F(Tavelo, ReusesAWindowLeftOpenAndSkipsOthers) {
  const int other = acme_.CreateWindow("/Tavelo/x", "x");
  const int left = acme_.CreateWindow("/Tavelo/", "old listing\n");
  ASSERT_GE(Start(), 0);
  EXPECT_EQ(win_, left);
  EXPECT_EQ(acme_.Windows(), (std::vector<int>{other, left}));
  EXPECT_EQ(Body(win_), kAll);
  EXPECT_EQ(Body(other), "x");
  Finish();
}

TEST_F(Tavelo, LookOnAnIdentifierPlumbsItOtherLooksGoBackToAcme) {
  ASSERT_GE(Start(), 0);
  ASSERT_TRUE(acme_.LookAt(win_, At(kB) + 3).has_value());
  Settle(win_);
  EXPECT_EQ(Plumbed(), std::vector<std::string>{std::string("tavelo:") + kB});
  EXPECT_EQ(acme_.Selection(win_).value_or(std::pair{-1, -1}),
            (std::pair{0, 0}));

  // A title word: Acme's own look finds it.
  ASSERT_TRUE(acme_.Look(win_, "Gamma").has_value());
  Settle(win_);
  EXPECT_EQ(acme_.Selection(win_).value_or(std::pair{-1, -1}),
            (std::pair{At("Gamma"), At("Gamma") + 5}));
  // An identifier with more text after it is no identifier.
  const int q = At(kA);
  ASSERT_TRUE(acme_.LookRange(win_, q, q + 17).has_value());
  Settle(win_);
  EXPECT_EQ(Plumbed().size(), 1u);
  EXPECT_EQ(Body(win_), kAll);
  Finish();
}

TEST_F(Tavelo, PlumbFailureIsLoggedAndTheLoopGoesOn) {
  std::filesystem::remove(bin_ + "/plumb");
  {
    std::ofstream plumb(bin_ + "/plumb");
    plumb << "#!/bin/sh\nexit 3\n";
  }
  ::chmod((bin_ + "/plumb").c_str(), 0755);
  ASSERT_GE(Start(), 0);
  ASSERT_TRUE(acme_.LookAt(win_, At(kC)).has_value());
  Settle(win_);
  EXPECT_THAT(Err(), HasSubstr(std::string("Look: failed to plumb tavelo:") +
                               kC + ": exit status 3\n"));
  Exec("Look", "sort:title");
  EXPECT_EQ(Body(win_), kLineA + kLineB + kLineC);
  Finish();
}

TEST_F(Tavelo, LookSearchesAndSorts) {
  ASSERT_GE(Start(), 0);
  Exec("Look", "sort:title,desc");
  EXPECT_EQ(Body(win_), kLineC + kLineB + kLineA);
  Exec("Look", "sort:title");
  EXPECT_EQ(Body(win_), kLineA + kLineB + kLineC);
  Exec("Look", "tag:green");
  EXPECT_EQ(Body(win_), kLineB);
  Exec("Look", "title:note sort:date,asc");
  EXPECT_EQ(Body(win_), kLineA + kLineB);
  Exec("Look", R"("title:\"beta note\"")");
  EXPECT_EQ(Body(win_), kLineB);
  EXPECT_EQ(acme_.Selection(win_).value_or(std::pair{-1, -1}),
            (std::pair{0, 0}));

  // A refused term: logged, the window keeps the last result.
  Exec("Look", "title:/(/");
  // A line of the logger: date, time, message.
  EXPECT_THAT(Err(),
              ::testing::ContainsRegex(
                  "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                  "Look: invalid filter 'title:/\\(/': invalid regex: "
                  "missing \\)"));
  EXPECT_EQ(Body(win_), kLineB);

  // No argument: every note again, newest first, filter cleared.
  Exec("Look");
  EXPECT_EQ(Body(win_), kAll);
  Finish();
}

TEST_F(Tavelo, GetReloadsAfterChangesByHand) {
  ASSERT_GE(Start(), 0);
  // Get while a search result is shown lists every note again.
  Exec("Look", "tag:green");
  ASSERT_EQ(Body(win_), kLineB);
  Exec("Get");
  EXPECT_EQ(Body(win_), kAll);

  // A renamed note with a new title, and a deleted one.
  std::string renamed = doc_ + "/" + kA + "--first-one__red.md";
  stdfs::rename(path_a_, renamed);
  std::string text = ReadFile(renamed);
  text.replace(text.find("Alpha note"), 10, "First one");
  text.replace(text.find("[red, blue]"), 11, "[red]");
  std::ofstream(renamed) << text;
  stdfs::remove(path_c_);

  Exec("Get");
  EXPECT_EQ(Body(win_), kLineB + std::string(kA) + " | First one | red\n")
      << Err();
  EXPECT_EQ(acme_.Selection(win_).value_or(std::pair{-1, -1}),
            (std::pair{0, 0}));
  // The lookup now finds the new path.
  Child lookup = Launch({std::string("tavelo:") + kA});
  EXPECT_EQ(Wait(lookup), 0) << ReadFile(lookup.err);
  EXPECT_EQ(ReadFile(lookup.out), renamed + "\n");
  Finish();
}

TEST_F(Tavelo, RemoveDeletesTheNoteAndKeepsTheSelection) {
  ASSERT_GE(Start(), 0);
  // The selection on the third line stays at its offsets, whatever text
  // lies there after the first line went.
  const int q = At(kLineA);
  ASSERT_TRUE(acme_.Select(win_, q + 2, q + 7).has_value());
  Exec("Remove", kC);
  EXPECT_EQ(Body(win_), kLineB + kLineA);
  EXPECT_FALSE(stdfs::exists(path_c_));
  EXPECT_EQ(Tree().size(), 2u);

  // An identifier that no note has: logged, and the listing refreshed.
  Exec("Remove", "20991231T235959");
  EXPECT_THAT(Err(), HasSubstr("failed to delete file: "));
  EXPECT_EQ(Body(win_), kLineB + kLineA);
  EXPECT_EQ(acme_.Selection(win_).value_or(std::pair{-1, -1}),
            (std::pair{q + 2, q + 7}));

  // Only an identifier names a note: a path that would reach another
  // file of the service is refused before anything is written.
  for (const std::string& arg :
       {std::string(kB) + "/../../", std::string("..")}) {
    Exec("Remove", arg);
    EXPECT_THAT(
        Err(), HasSubstr("Remove: \"" + arg + "\" is not a note identifier\n"));
  }
  EXPECT_EQ(Tree().size(), 2u);
  EXPECT_EQ(Body(win_), kLineB + kLineA);
  Finish();
}

TEST_F(Tavelo, NewAndRemoveWithoutArgumentDoNothing) {
  ASSERT_GE(Start(), 0);
  auto before = acme_.CtlMessages(win_).value_or(std::vector<std::string>{});
  Exec("Remove");
  Exec("New");
  EXPECT_EQ(acme_.CtlMessages(win_).value_or(std::vector<std::string>{}),
            before);
  EXPECT_EQ(acme_.Warnings(win_).value_or(std::vector<std::string>{"?"}),
            std::vector<std::string>{});
  EXPECT_EQ(Body(win_), kAll);
  EXPECT_EQ(Tree().size(), 3u);
  Finish();
}

TEST_F(Tavelo, NewCreatesANoteInTheService) {
  ASSERT_GE(Start(), 0);
  Exec("New", "  'Fresh idea' ==draft idea,todo  ");
  std::string body = Body(win_);
  EXPECT_THAT(body, HasSubstr(" | Fresh idea | idea,todo\n"));
  // Newest first: the new note heads the listing.
  EXPECT_EQ(body.find(" | Fresh idea | "), 15u);
  EXPECT_EQ(body.substr(body.find('\n') + 1), kAll);

  Exec("New", "no quotes");
  EXPECT_THAT(Err(), HasSubstr("failed to create note: title must be "
                               "single-quoted"));
  EXPECT_EQ(Body(win_), body);
  Finish();
}

TEST_F(Tavelo, PutRenamesEditedNotes) {
  ASSERT_GE(Start(), 0);
  Edit("Alpha note", "Alpha renamed");
  Edit("green", "green,work");
  auto ctl_before =
      acme_.CtlMessages(win_).value_or(std::vector<std::string>{});
  const std::string edited = Body(win_);
  Exec("Put");

  EXPECT_EQ(Tree(),
            (std::vector<std::string>{
                std::string(kA) + "--alpha-renamed__red_blue.md",
                std::string(kC) + "--gamma.md",
                std::string("projects/") + kB + "--beta-note__green_work.md"}));
  EXPECT_THAT(ReadFile(doc_ + "/" + kA + "--alpha-renamed__red_blue.md"),
              HasSubstr("title:      Alpha renamed\n"));
  EXPECT_THAT(ReadFile(doc_ + "/projects/" + kB + "--beta-note__green_work.md"),
              HasSubstr("tags:       [green, work]\n"));
  // The window keeps the user's text and is clean again.
  EXPECT_EQ(Body(win_), edited);
  ctl_before.push_back("clean");
  EXPECT_EQ(acme_.CtlMessages(win_).value_or(std::vector<std::string>{}),
            ctl_before);
  EXPECT_EQ(acme_.Dirty(win_).value_or(true), false);
  EXPECT_THAT(Err(), Not(HasSubstr("Put:")));

  // A second Put of the same text writes nothing more.
  Exec("Put");
  EXPECT_THAT(Err(), Not(HasSubstr("Put:")));

  // The service agrees: a fresh listing shows the edits.
  Exec("Look");
  EXPECT_EQ(Body(win_), kLineC + std::string(kB) +
                            " | Beta note | green,work\n" + kA +
                            " | Alpha renamed | red,blue\n");
  EXPECT_EQ(acme_.Dirty(win_).value_or(true), false);
  Finish();
}

TEST_F(Tavelo, PutRefusesBrokenListings) {
  struct Case {
    const char* name;
    std::function<void(Tavelo&)> edit;
    std::string log;
  };
  const Case cases[] = {
      {"a deleted line", [](Tavelo& t) { t.Edit(kLineB + kLineA, kLineB); },
       std::string("Put: ") + kA +
           ": line removed from the listing; note left alone"},
      {"a bad tag", [](Tavelo& t) { t.Edit("red,blue", "Red Blue"); },
       "Put: failed to parse window: line 3: tags must be comma-delimited "
       "lowercase unicode words (no spaces): got 'Red Blue'"},
      {"a line without its bars",
       [](Tavelo& t) { t.Edit(" | Gamma | ", " Gamma "); },
       "Put: failed to parse window: line 1: expected 3 columns, got 1"},
  };
  ASSERT_GE(Start(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("Look");
    c.edit(*this);
    const std::string edited = Body(win_);
    Exec("Put");
    EXPECT_THAT(Err(), HasSubstr(c.log));
    EXPECT_EQ(Body(win_), edited);
  }
  EXPECT_EQ(Tree(),
            (std::vector<std::string>{
                std::string(kA) + "--alpha-note__red_blue.md",
                std::string(kC) + "--gamma.md",
                std::string("projects/") + kB + "--beta-note__green.md"}));
  Finish();
}

TEST_F(Tavelo, PutInAFilteredListingAppliesTheLinesShown) {
  ASSERT_GE(Start(), 0);
  Exec("Look", "tag:green");
  ASSERT_EQ(Body(win_), kLineB);
  EXPECT_EQ(acme_.Dirty(win_).value_or(true), false);
  Edit("Beta note", "Beta edited");
  Exec("Put");
  EXPECT_THAT(Err(), Not(HasSubstr("Put:")));
  EXPECT_EQ(Tree(),
            (std::vector<std::string>{
                std::string(kA) + "--alpha-note__red_blue.md",
                std::string(kC) + "--gamma.md",
                std::string("projects/") + kB + "--beta-edited__green.md"}));
  Finish();
}

TEST_F(Tavelo, PutReportsAChangedIdentifierAndAppliesTheOtherLines) {
  ASSERT_GE(Start(), 0);
  Edit("Gamma", "Gamma ray");
  Edit(kB, "20991231T235959");
  Edit("Alpha note", "Also applied");
  Exec("Put");
  EXPECT_THAT(Err(), HasSubstr(std::string("Put: ") + kB +
                               ": line removed from the listing; note left "
                               "alone\n"));
  EXPECT_THAT(Err(), HasSubstr("Put: 20991231T235959: not a line of the "
                               "listing as drawn; not applied\n"));
  EXPECT_EQ(Tree(),
            (std::vector<std::string>{
                std::string(kA) + "--also-applied__red_blue.md",
                std::string(kC) + "--gamma-ray.md",
                std::string("projects/") + kB + "--beta-note__green.md"}));
  Finish();
}

TEST_F(Tavelo, PutOfAStaleListingLeavesNotesChangedElsewhereAlone) {
  ASSERT_GE(Start(), 0);
  // The user edits two lines; the window has unsaved edits, so the change
  // below is not drawn into it.
  Edit("Gamma", "Gamma ray");
  Edit("red,blue", "red");
  // Another client renames Alpha after the listing was drawn.
  ::setenv("NAMESPACE", ns_.c_str(), 1);
  ASSERT_TRUE(service::With9P([&](p9::Fid& f) {
                return service::WriteFile(f, std::string("n/") + kA + "/title",
                                          "Renamed elsewhere");
              }).has_value());
  const std::string renamed =
      std::string(kA) + "--renamed-elsewhere__red_blue.md";
  ASSERT_EQ(Tree()[0], renamed);

  // The edit of Gamma's line goes through; the edit of Alpha's stale line
  // is reported and not applied, and Alpha keeps its new title.
  Exec("Put");
  EXPECT_EQ(Tree(),
            (std::vector<std::string>{
                renamed, std::string(kC) + "--gamma-ray.md",
                std::string("projects/") + kB + "--beta-note__green.md"}));
  EXPECT_THAT(Err(), HasSubstr(std::string("Put: ") + kA +
                               ": changed since the listing was drawn; not "
                               "applied\n"));
  EXPECT_THAT(Err(), Not(HasSubstr(std::string("Put: ") + kC)));
  EXPECT_THAT(ServiceIndex(),
              HasSubstr(std::string(kA) + " | Renamed elsewhere | red,blue\n"));
  Finish();
}

TEST_F(Tavelo, PutRenamesEveryWindowOnTheFileAndRereadsTheCleanOnes) {
  const std::string content = ReadFile(path_a_);
  const int clean = acme_.CreateWindow(path_a_, content);
  const int dirty = acme_.CreateWindow(path_a_, content);
  const int other = acme_.CreateWindow(path_c_, ReadFile(path_c_));
  ASSERT_TRUE(acme_.Select(dirty, 0, 0).has_value());
  ASSERT_TRUE(acme_.Type(dirty, "typed ").has_value());
  ASSERT_GE(Start(), 0);
  Edit("Alpha note", "Alpha moved");
  Exec("Put");
  const std::string moved = doc_ + "/" + kA + "--alpha-moved__red_blue.md";
  ASSERT_TRUE(stdfs::exists(moved));
  for (int w : {clean, dirty}) {
    EXPECT_EQ(acme_.Name(w).value_or(""), moved) << w;
  }
  EXPECT_EQ(acme_.Name(other).value_or(""), path_c_);
  auto ctl = [&](int w) {
    return acme_.CtlMessages(w).value_or(std::vector<std::string>{});
  };
  EXPECT_EQ(ctl(clean), (std::vector<std::string>{"name " + moved, "get"}));
  // A window with unsaved changes is renamed, never re-read.
  EXPECT_EQ(ctl(dirty), (std::vector<std::string>{"name " + moved}));
  EXPECT_EQ(acme_.Dirty(dirty).value_or(false), true);
  EXPECT_TRUE(ctl(other).empty());
  Finish();
}

TEST_F(Tavelo, PutRereadsTheCleanWindowsOnAFileRewrittenUnderItsName) {
  const int clean = acme_.CreateWindow(path_c_, ReadFile(path_c_));
  ASSERT_GE(Start(), 0);
  // The name is built from the lower-cased title: it stays.
  Edit("Gamma", "GAMMA");
  Exec("Put");
  ASSERT_THAT(ReadFile(path_c_), HasSubstr("title:      GAMMA\n"));
  EXPECT_EQ(acme_.Name(clean).value_or(""), path_c_);
  EXPECT_EQ(acme_.CtlMessages(clean).value_or(std::vector<std::string>{}),
            std::vector<std::string>{"get"});
  Finish();
}

TEST_F(Tavelo, LookupModePrintsAndPlumbsThePath) {
  ASSERT_GE(Start(), 0);
  Exec("Look", "tag:green");
  Child lookup = Launch({std::string("tavelo:") + kA});
  EXPECT_EQ(Wait(lookup), 0) << ReadFile(lookup.err);
  EXPECT_EQ(ReadFile(lookup.out), path_a_ + "\n");
  EXPECT_EQ(Plumbed(), std::vector<std::string>{"-d edit " + path_a_});
  EXPECT_EQ(acme_.Windows().size(), 1u);

  // Run without a terminal, as the plumber runs it, the lookup tells its
  // failure in Acme's +Errors window.
  Child missing = Launch({"tavelo:20991231T235959"});
  EXPECT_EQ(Wait(missing), 1);
  EXPECT_EQ(Errors(),
            "error finding note: no note found with identifier "
            "20991231T235959\n");
  EXPECT_EQ(ReadFile(missing.err), "");
  EXPECT_EQ(ReadFile(missing.out), "");
  EXPECT_EQ(Plumbed().size(), 1u);

  // The lookups never set the filter.
  EXPECT_EQ(ServiceIndex(), kLineA + kLineC + kLineB);
  Finish();
}

TEST_F(Tavelo, LookupModeWithoutAnInstance) {
  Child lookup = Launch({std::string("tavelo:") + kA});
  EXPECT_EQ(Wait(lookup), 1);
  EXPECT_THAT(Errors(),
              ::testing::StartsWith("error finding note: failed to connect "
                                    "to tavelo service: "));
  EXPECT_EQ(ReadFile(lookup.err), "");
  EXPECT_EQ(ReadFile(lookup.out), "");
  EXPECT_TRUE(Plumbed().empty());
  // The +Errors window alone.
  EXPECT_EQ(acme_.Windows().size(), 1u);
}

TEST_F(Tavelo, LookupFailuresGoToStandardErrorWithoutAcme) {
  acme_.Stop();
  Child lookup = Launch({std::string("tavelo:") + kA});
  EXPECT_EQ(Wait(lookup), 1);
  EXPECT_THAT(ReadFile(lookup.err),
              ::testing::StartsWith("error finding note: failed to connect "
                                    "to tavelo service: "));
  EXPECT_THAT(ReadFile(lookup.err), ::testing::EndsWith("\n"));
  EXPECT_EQ(ReadFile(lookup.out), "");
}

TEST_F(Tavelo, TaveloDirChoosesTheNotesDirectory) {
  const std::string other = root_ + "/other notes";
  std::filesystem::create_directories(other);
  std::ofstream(other + "/20240505T120000--elsewhere.md")
      << "---\ntitle: Elsewhere\nidentifier: 20240505T120000\n---\n";
  extra_env_ = {"TAVELO_DIR=" + other + "/"};
  ASSERT_GE(Start(), 0);
  EXPECT_EQ(Body(win_), "20240505T120000 | Elsewhere | \n");
  ::setenv("NAMESPACE", ns_.c_str(), 1);
  std::string dir;
  ASSERT_TRUE(service::With9P([&](p9::Fid& f) -> Result<> {
                auto d = service::ReadFile(f, "dir");
                if (!d) return Fail(d.error());
                dir = *d;
                return {};
              }).has_value());
  EXPECT_EQ(dir, other);
  Finish();
}

TEST_F(Tavelo, NoAcmeInTheNamespace) {
  acme_.Stop();
  Child run = Launch({});
  EXPECT_EQ(Wait(run), 1);
  EXPECT_THAT(ReadFile(run.err),
              HasSubstr("tavelo: cannot reach acme in " + ns_ + ": "));
}

TEST_F(Tavelo, AListingOfManyMessagesArrivesWholeAndPutStillWorks) {
  // Titles of two-byte characters of every length: the listing's requests
  // are cut at each place of a character, and each cut must fall between
  // two characters.
  for (int i = 0; i < 400; ++i) {
    std::string title = "n" + std::to_string(i) + " ";
    for (int k = 0; k < i % 37; ++k) title += "\u00e9";
    Note("many", fmt::format("20230101T{:06d}", i), title, {"x"});
  }
  ASSERT_GE(Start(), 0);
  // The service's lines, newest first, as the window lists them.
  std::vector<std::string> lines;
  std::istringstream in(ServiceIndex());
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line + "\n");
  }
  std::sort(lines.rbegin(), lines.rend());
  std::string want;
  for (const std::string& line : lines) want += line;
  ASSERT_GT(want.size(), 3u * 8192);
  EXPECT_TRUE(Body(win_) == want) << Body(win_).size() << " " << want.size();
  Exec("Look", "sort:title");
  Exec("Look");
  EXPECT_TRUE(Body(win_) == want) << Body(win_).size() << " " << want.size();
  // The records drawn for Put are those of the lines shown.
  Edit("Alpha note", "Alpha far");
  Exec("Put");
  EXPECT_THAT(Err(), Not(HasSubstr("Put:")));
  EXPECT_TRUE(stdfs::exists(doc_ + "/" + kA + "--alpha-far__red_blue.md"));
  Finish();
}

TEST_F(Tavelo, FirstListingShowsATitleWithABar) {
  Note("", "20240404T100000", "Odd | title", {});
  ASSERT_GE(Start(), 0);
  EXPECT_THAT(Body(win_), HasSubstr("20240404T100000 | Odd | title | \n"));
  EXPECT_THAT(Body(win_), HasSubstr(kLineA));
  Finish();
}

TEST_F(Tavelo, LongTextsAndAnythingTypedKeepTheLoopGoing) {
  ASSERT_GE(Start(), 0);
  const std::string word(300, 'w');
  ASSERT_TRUE(acme_.Select(win_, 0, 0).has_value());
  ASSERT_TRUE(acme_.Type(win_, word + " \xe2\x98\x83 |||\n").has_value());
  Settle(win_);
  // Acme sends no text past 256 characters; the events go back to Acme.
  ASSERT_TRUE(acme_.ExecuteRange(win_, 0, 300, /*in_tag=*/false).has_value());
  Settle(win_);
  ASSERT_TRUE(acme_.LookRange(win_, 0, 300).has_value());
  Settle(win_);
  ASSERT_TRUE(acme_.ExecuteRange(win_, 0, 306, false).has_value());
  Settle(win_);
  Exec("Put");
  // "WORD ☃ |||" reads as a line of a note the listing never showed.
  EXPECT_THAT(Err(), HasSubstr("not a line of the listing as drawn"));
  EXPECT_TRUE(Plumbed().empty());
  // A chorded argument past 256 characters arrives empty: all notes.
  Exec("Look", "title:" + word);
  EXPECT_EQ(Body(win_), kAll);
  Finish();
}

// The service's socket in the test namespace.
bool Posted(const std::string& ns) { return stdfs::exists(ns + "/tavelo"); }

TEST_F(Tavelo, StartsWithUserUnset) {
  with_user_ = false;
  ASSERT_GE(Start(), 0) << Err();
  EXPECT_EQ(Body(win_), kAll);
  Finish();
}

TEST_F(Tavelo, SweptAndChordedFormsOfEachCommand) {
  const std::string d = "20240505T100000";
  {
    std::ofstream(doc_ + "/" + d + "--delta.md")
        << "---\ntitle: Delta\nidentifier: " << d
        << "\n---\n\nSee tavelo:" << kA << ".\n";
  }
  const std::string line_d = d + " | Delta | \n";
  ASSERT_GE(Start(), 0);
  struct Case {
    std::string swept;                 // the whole swept text
    std::optional<std::string> chord;  // with the command word alone
    std::function<bool()> done;
  };
  auto body_is = [&](std::string want) {
    return [this, want] { return Body(win_) == want; };
  };
  auto listed = [&](std::string what, bool want) {
    return [this, what, want] {
      return (Body(win_).find(what) != std::string::npos) == want;
    };
  };
  const Case cases[] = {
      {"Look tag:green", std::nullopt, body_is(kLineB)},
      {"Look", "title:gamma", body_is(kLineC)},
      {"Look tag:green", "sort:title", body_is(kLineB)},
      {"Links " + std::string(kA), std::nullopt, body_is(line_d)},
      {"Look", std::nullopt, body_is(line_d + kAll)},
      {"Links", std::string(kA), body_is(line_d)},
      {"Look", std::nullopt, body_is(line_d + kAll)},
      {"New 'Swept one' x", std::nullopt, listed(" | Swept one | x\n", true)},
      {"New", "'Chorded one'", listed(" | Chorded one | \n", true)},
      {"Remove " + std::string(kC), std::nullopt, listed(kLineC, false)},
      {"Remove", std::string(kB), listed(kLineB, false)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.swept + (c.chord ? " + " + *c.chord : ""));
    if (c.swept.find(' ') == std::string::npos) {
      Exec(c.swept, c.chord);
    } else {
      // Typed at the end of the body and swept with button 2.
      std::string body = Body(win_);
      int end = static_cast<int>(body.size());
      ASSERT_TRUE(acme_.Select(win_, end, end).has_value());
      ASSERT_TRUE(acme_.Type(win_, c.swept).has_value());
      Settle(win_);
      ASSERT_TRUE(acme_
                      .ExecuteRange(win_, end,
                                    end + static_cast<int>(c.swept.size()),
                                    /*in_tag=*/false, c.chord)
                      .has_value());
      Settle(win_);
    }
    EXPECT_TRUE(acme_.WaitFor(c.done)) << Body(win_) << Err();
    EXPECT_EQ(acme_.Dirty(win_).value_or(true), false);
  }
  EXPECT_FALSE(stdfs::exists(path_b_));
  EXPECT_FALSE(stdfs::exists(path_c_));
  EXPECT_THAT(Err(), Not(HasSubstr(": ")));  // no command failed
  Finish();
}

TEST_F(Tavelo, EveryCommandLeavesTheWindowClean) {
  ASSERT_GE(Start(), 0);
  auto clean = [&] { return !acme_.Dirty(win_).value_or(true); };
  const std::vector<std::pair<std::string, std::optional<std::string>>> cmds = {
      {"Look", "sort:title"}, {"Look", "sort:bogus"}, {"Get", std::nullopt},
      {"New", "'Fresh'"},     {"Links", kA},          {"Look", std::nullopt},
      {"Remove", kC}};
  for (const auto& [word, arg] : cmds) {
    SCOPED_TRACE(word);
    // Something typed first: the command's redraw makes the window clean.
    ASSERT_TRUE(acme_.Select(win_, 0, 0).has_value());
    ASSERT_TRUE(acme_.Type(win_, "x").has_value());
    Settle(win_);
    if (word == "Look" && arg == "sort:bogus") {
      // A refused search leaves the window as it was, typing and all.
      Exec(word, arg);
      EXPECT_THAT(Err(), HasSubstr("Look: unknown sort key \"bogus\"\n"));
      Exec("Look");
    } else {
      Exec(word, arg);
    }
    EXPECT_TRUE(clean()) << Err();
  }
  // Put after an edit.
  Edit("Alpha note", "Alpha renamed");
  ASSERT_FALSE(clean());
  Exec("Put");
  EXPECT_TRUE(clean()) << Err();
  Finish();
}

TEST_F(Tavelo, ListingFollowsChangesMadeElsewhere) {
  ASSERT_GE(Start(), 0);
  Exec("Look", "sort:title");
  ASSERT_EQ(Body(win_), kLineA + kLineB + kLineC);
  // The cursor on Beta's line.
  const int q = At(kLineB);
  ASSERT_TRUE(acme_.Select(win_, q + 3, q + 3).has_value());

  // Another client renames Alpha: it sorts after Beta now.
  ::setenv("NAMESPACE", ns_.c_str(), 1);
  ASSERT_TRUE(service::With9P([&](p9::Fid& f) {
                return service::WriteFile(f, std::string("n/") + kA + "/title",
                                          "Zeta");
              }).has_value());
  const std::string line_z = std::string(kA) + " | Zeta | red,blue\n";
  // Redrawn and clean, the cursor following Beta's line to the top, at
  // the same character of it.
  auto redrawn = [&] {
    return Body(win_) == kLineB + kLineC + line_z &&
           !acme_.Dirty(win_).value_or(true) &&
           acme_.Selection(win_).value_or(std::pair{-1, -1}) == std::pair{3, 3};
  };
  EXPECT_TRUE(acme_.WaitFor(redrawn)) << Body(win_);

  // A note saved by hand and a Get: the search stays sort:title.
  std::string text = ReadFile(path_c_);
  text.replace(text.find("Gamma"), 5, "Aardvark");
  std::ofstream(path_c_) << text;
  Exec("Get");
  EXPECT_TRUE(acme_.WaitFor([&] {
    return Body(win_).starts_with(std::string(kC) + " | Aardvark");
  })) << Body(win_);

  // Another client moves the service to another notes directory.
  const std::string other = home_ + "/other";
  stdfs::create_directories(other);
  std::ofstream(other + "/20230101T100000--elsewhere.txt") << "x\n";
  ASSERT_TRUE(service::With9P([&](p9::Fid& f) {
                return service::WriteFile(f, "ctl", "cd " + other);
              }).has_value());
  EXPECT_TRUE(acme_.WaitFor([&] {
    return Body(win_) == "20230101T100000 | elsewhere | \n" &&
           !acme_.Dirty(win_).value_or(true);
  })) << Body(win_);
  Finish();
}

TEST_F(Tavelo, LinksShowsTheNotesLinkingToTheCursorsNote) {
  const std::string d = "20240505T100000", e = "20240606T100000";
  std::ofstream(doc_ + "/" + d + "--delta.md")
      << "---\ntitle: Delta\nidentifier: " << d << "\n---\n\ntavelo:" << kB
      << "\n";
  std::ofstream(doc_ + "/" + e + "--epsilon.md")
      << "---\ntitle: Epsilon\nidentifier: " << e
      << "\n---\n\nsee tavelo:" << kB << " and tavelo:" << kA << "\n";
  ASSERT_GE(Start(), 0);
  const std::string line_d = d + " | Delta | \n";
  const std::string line_e = e + " | Epsilon | \n";
  // The identifier on the cursor's line.
  const int q = At(kLineB);
  ASSERT_TRUE(acme_.Select(win_, q + 20, q + 20).has_value());
  Exec("Links");
  EXPECT_EQ(Body(win_), line_e + line_d) << Err();
  // Button 3 on a line opens that note as usual.
  ASSERT_TRUE(acme_.LookAt(win_, At(d) + 2).has_value());
  Settle(win_);
  EXPECT_EQ(Plumbed(), std::vector<std::string>{"tavelo:" + d});
  // No note, no identifier, no cursor line: one line each, window kept.
  Exec("Links", "20991231T235959");
  Exec("Links", "nonsense");
  EXPECT_THAT(Err(), HasSubstr("Links: note not found: 20991231T235959\n"));
  EXPECT_THAT(Err(),
              HasSubstr("Links: \"nonsense\" is not a note identifier\n"));
  EXPECT_EQ(Body(win_), line_e + line_d);
  Exec("Look");
  EXPECT_EQ(Body(win_), line_e + line_d + kAll);
  Finish();
}

TEST_F(Tavelo, LookupExitStatuses) {
  ASSERT_GE(Start(), 0);
  ::setenv("NAMESPACE", ns_.c_str(), 1);
  ASSERT_TRUE(service::With9P([&](p9::Fid& f) {
                return service::WriteFile(f, "ctl", "filter tag:green");
              }).has_value());
  struct Case {
    std::string arg;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {std::string("tavelo:") + kA, 0, path_a_ + "\n", ""},
      {"tavelo:20991231T235959", 1, "",
       "error finding note: no note found with identifier 20991231T235959\n"},
      {"tavelo:2024", 1, "",
       "error finding note: \"2024\" is not a note identifier\n"},
      {std::string("tavelo:") + kA + "/path", 1, "",
       "error finding note: \"" + std::string(kA) +
           "/path\" is not a note identifier\n"},
      {"tavelo:", 1, "", "error finding note: \"\" is not a note identifier\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    const std::string before = Errors();
    Child run = Launch({c.arg});
    EXPECT_EQ(Wait(run), c.status);
    EXPECT_EQ(ReadFile(run.out), c.out);
    EXPECT_EQ(Errors(), before + c.err);
    EXPECT_EQ(ReadFile(run.err), "");
  }
  EXPECT_EQ(Plumbed(), std::vector<std::string>{"-d edit " + path_a_});
  // The shared filter is as the other client left it.
  EXPECT_EQ(ServiceIndex(), kLineB);

  // A plumb that fails.
  std::filesystem::remove(bin_ + "/plumb");
  std::ofstream(bin_ + "/plumb")
      << "#!/bin/sh\necho 'no matching plumb rule' >&2\nexit 1\n";
  ::chmod((bin_ + "/plumb").c_str(), 0755);
  Child failed = Launch({std::string("tavelo:") + kB});
  EXPECT_EQ(Wait(failed), 1);
  EXPECT_EQ(ReadFile(failed.out), path_b_ + "\n");
  EXPECT_THAT(Errors(), HasSubstr("error plumbing note: exit status 1\n"));
  Finish();
}

TEST_F(Tavelo, SixteenLookupsInParallelEachOpenTheirNote) {
  std::vector<std::string> ids, paths;
  for (int i = 0; i < 16; ++i) {
    ids.push_back(fmt::format("20250101T1000{:02}", i));
    paths.push_back(Note("many", ids.back(), fmt::format("Many {}", i), {}));
  }
  ASSERT_GE(Start(), 0);
  std::vector<Child> runs;
  for (const std::string& id : ids) runs.push_back(Launch({"tavelo:" + id}));
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_EQ(Wait(runs[i]), 0) << ReadFile(runs[i].err);
    EXPECT_EQ(ReadFile(runs[i].out), paths[i] + "\n");
  }
  std::vector<std::string> plumbed = Plumbed();
  std::sort(plumbed.begin(), plumbed.end());
  std::vector<std::string> want;
  for (const std::string& p : paths) want.push_back("-d edit " + p);
  std::sort(want.begin(), want.end());
  EXPECT_EQ(plumbed, want);
  Finish();
}

TEST_F(Tavelo, TheSocketGoesWithEveryWayOfEnding) {
  for (int sig : {0, SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    ASSERT_GE(Start(), 0);
    ASSERT_TRUE(Posted(ns_));
    if (sig == 0) {
      ASSERT_TRUE(acme_.Execute(win_, "Del", /*in_tag=*/true).has_value());
    } else {
      ASSERT_EQ(::kill(run_.pid, sig), 0);
    }
    EXPECT_EQ(Wait(run_), 0) << Err();
    EXPECT_FALSE(Posted(ns_));
    if (acme_.Exists(win_)) {
      ASSERT_TRUE(acme_.Delete(win_).has_value());
    }
  }
  // A start that fails posts nothing...
  acme_.Stop();
  Child run = Launch({});
  EXPECT_EQ(Wait(run), 1);
  EXPECT_FALSE(Posted(ns_));
}

TEST_F(Tavelo, ARefusedSecondStartLeavesTheFirstPosted) {
  ASSERT_GE(Start(), 0);
  Child second = Launch({});
  EXPECT_EQ(Wait(second), 1);
  EXPECT_TRUE(Posted(ns_));
  EXPECT_EQ(acme_.Windows().size(), 1u);
  Finish();
  EXPECT_FALSE(Posted(ns_));
}

}  // namespace
}  // namespace tavelo::e2e
