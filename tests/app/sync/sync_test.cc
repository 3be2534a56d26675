// Note creation and the editor log follower, in one process with the real
// service, the test Acme and the real Trn: what happens when the user runs
// New and when a note file is saved in the editor.
#include "app/sync.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "9p/conn.h"
#include "acme/acme.h"
#include "app/callbacks.h"
#include "app/entry.h"
#include "app/new_note.h"
#include "base/log.h"
#include "note/metadata.h"
#include "service/client.h"
#include "service/fs.h"
#include "support/acme/fake_acme.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/service_files.h"

namespace tavelo::app {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeAcme;
using ::testing::HasSubstr;
using ::testing::Not;

using testfiles::Get;
using testfiles::MakeTempDir;
using testfiles::Put;
using testfiles::Tree;

// Everything the program logs, for the tests to read. Never destroyed:
// threads of the service may still log while the test program exits.
testfiles::LogCapture& Logged() {
  static auto* log = new testfiles::LogCapture;
  return *log;
}

FakeAcme* g_acme = nullptr;

// One service, one test Acme and one follower for the test program.
class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string home = testfiles::UseFreshHomeAndNamespace("sync");
    std::string ns = getenv("NAMESPACE");
    setenv("USER", "tester", 1);
    Logged();
    g_acme = new FakeAcme;
    ASSERT_TRUE(g_acme->Start(ns).has_value());
    auto r = service::StartServer({}, home + "/doc", InstanceCallbacks());
    ASSERT_TRUE(r.has_value()) << r.error().message();
    std::thread(app::WatchAcmeLog).detach();
    ASSERT_TRUE(g_acme->WaitForLogReader());
  }
};

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Environment);

constexpr auto Write = testfiles::WriteOver9P;

// The content of file, or "" when it cannot be read (a note just removed).
std::string Read(const std::string& file) {
  return testfiles::ReadOver9P(file).value_or("");
}

// The identifiers the service lists, in order.
std::vector<std::string> Identifiers() {
  std::vector<std::string> ids;
  std::istringstream in(Read("index"));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) ids.push_back(line.substr(0, line.find(' ')));
  }
  return ids;
}

class SyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // When the tests share one process, a note of the previous test may
    // still be settling (its window opening) under its identifier; new
    // notes here get later ones, so the two can never be confused.
    while (note::GenerateIdentifier() <= last_identifier_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    dir_ = MakeTempDir("syncnotes");
    ASSERT_TRUE(Write("ctl", "cd " + dir_).has_value());
  }
  void TearDown() override {
    for (const auto& id : Identifiers()) {
      last_identifier_ = std::max(last_identifier_, id);
    }
    stdfs::remove_all(dir_);
  }

  static inline std::string last_identifier_;

  // Creates a note through "new" and waits for its window.
  int NewNote(const std::string& text) {
    auto before = Identifiers();
    EXPECT_TRUE(Write("new", text).has_value());
    auto after = Identifiers();
    EXPECT_EQ(after.size(), before.size() + 1);
    std::string id = after.back();
    std::optional<int> win;
    EXPECT_TRUE(g_acme->WaitFor([&] {
      for (int w : g_acme->Windows()) {
        auto name = g_acme->Name(w);
        // Identifiers repeat across tests run in one process; the notes
        // directory does not.
        if (name && name->starts_with(dir_ + "/") &&
            name->find(id) != std::string::npos) {
          // Filled once its last control message, "show", has come.
          auto ctl = g_acme->CtlMessages(w);
          if (ctl && !ctl->empty() && ctl->back() == "show") {
            win = w;
            return true;
          }
        }
      }
      return false;
    }));
    return win.value_or(-1);
  }

  // Saves a window and waits until the follower has handled the put.
  void SaveAndSync(int win) {
    size_t before = g_acme->LogHistory().size();
    ASSERT_TRUE(g_acme->Save(win).has_value());
    // The follower has taken the put once it waits for the next line.
    ASSERT_TRUE(g_acme->WaitFor([&] {
      return g_acme->LogHistory().size() > before &&
             g_acme->PendingLogReads() > 0;
    }));
    // And the windows have followed.
    WaitForWindowWork();
  }

  std::string dir_;
};

TEST_F(SyncTest, NewNoteOpensAWindowOnItsFileThatSavesAndSyncs) {
  int win = NewNote("'My note' ==sig work,ideas");
  ASSERT_GE(win, 0);
  std::string id = Identifiers().back();
  std::string path = dir_ + "/" + id + "==sig--my-note__work_ideas.md";
  EXPECT_EQ(*g_acme->Name(win), path);
  EXPECT_EQ(Read("n/" + id + "/path"), path);
  std::string body = *g_acme->Body(win);
  EXPECT_TRUE(body.starts_with("---\ntitle:      My note\n")) << body;
  EXPECT_THAT(body, HasSubstr("tags:       [work, ideas]\n"));
  EXPECT_THAT(body, HasSubstr("identifier: " + id + "\n"));
  EXPECT_THAT(body, HasSubstr("signature:  sig\n"));
  // The file was made before "new" was answered, and the window read it.
  EXPECT_EQ(Get(path), body);
  EXPECT_EQ(g_acme->Dirty(win).value_or(true), false);
  // The cursor stands after the block.
  int chars = static_cast<int>(body.size());
  EXPECT_EQ(g_acme->Selection(win)->first, chars);

  ASSERT_TRUE(g_acme->Type(win, "Some words.\n").has_value());
  SaveAndSync(win);
  EXPECT_EQ(Get(path), body + "Some words.\n");
  EXPECT_TRUE(g_acme->Warnings(win)->empty());
  // A signature in the name keeps the follower away: nothing renamed,
  // no second note.
  EXPECT_EQ(Tree(dir_),
            std::vector<std::string>{stdfs::path(path).filename().string()});
  EXPECT_EQ(Identifiers().size(), 1u);
}

TEST_F(SyncTest, SavedTitleEditRenamesTheFile) {
  int win = NewNote("'First title' work");
  ASSERT_GE(win, 0);
  std::string id = Identifiers().back();
  SaveAndSync(win);
  ASSERT_EQ(Tree(dir_),
            std::vector<std::string>{id + "--first-title__work.md"});
  // Edit the title line in the window and save again.
  std::string body = *g_acme->Body(win);
  int at = static_cast<int>(body.find("First title"));
  ASSERT_TRUE(g_acme->Select(win, at, at + 11).has_value());
  ASSERT_TRUE(g_acme->Type(win, "Second title").has_value());
  SaveAndSync(win);
  EXPECT_EQ(Tree(dir_),
            std::vector<std::string>{id + "--second-title__work.md"});
  EXPECT_EQ(Read("n/" + id + "/title"), "Second title");
  EXPECT_THAT(Get(dir_ + "/" + id + "--second-title__work.md"),
              HasSubstr("title:      Second title\n"));
  // The window follows its file, so the next save writes the same note.
  EXPECT_EQ(*g_acme->Name(win), dir_ + "/" + id + "--second-title__work.md");
  int end = static_cast<int>(g_acme->Body(win)->size());
  ASSERT_TRUE(g_acme->Select(win, end, end).has_value());
  ASSERT_TRUE(g_acme->Type(win, "More.\n").has_value());
  SaveAndSync(win);
  EXPECT_EQ(Tree(dir_),
            std::vector<std::string>{id + "--second-title__work.md"});
  EXPECT_THAT(Get(dir_ + "/" + id + "--second-title__work.md"),
              HasSubstr("More.\n"));
}

TEST_F(SyncTest, SubdirectoryTitlesStayInsideTheNotesDirectory) {
  int win = NewNote("'projects/:Plan'");
  ASSERT_GE(win, 0);
  std::string id = Identifiers().back();
  EXPECT_TRUE(stdfs::is_directory(dir_ + "/projects"));
  EXPECT_EQ(Read("n/" + id + "/title"), "Plan");
  EXPECT_EQ(*g_acme->Name(win), dir_ + "/projects/" + id + "--plan.md");

  // Climbing out, or into a sibling named like the notes directory, is
  // refused before anything is recorded: no directory, no note, no window.
  std::string sibling = stdfs::path(dir_).filename().string() + "2";
  for (const std::string& title :
       std::vector<std::string>{"'../:x'", "'../" + sibling + "/:x'"}) {
    SCOPED_TRACE(title);
    size_t windows = g_acme->Windows().size();
    auto r = Write("new", title);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "path traversal attempt: directory outside base");
    EXPECT_EQ(Identifiers(), std::vector<std::string>{id});
    WaitForWindowWork();
    EXPECT_EQ(g_acme->Windows().size(), windows);
  }
  EXPECT_FALSE(stdfs::exists(stdfs::path(dir_).parent_path() / sibling));
}

TEST_F(SyncTest, NoteCreationReachesTheServiceInProcess) {
  int win = NewNote("'Without socket'");
  ASSERT_GE(win, 0);
  std::string id = Identifiers().back();
  const std::string path = dir_ + "/" + id + "--without-socket.md";
  {
    testfiles::SocketAway away;
    ASSERT_FALSE(testfiles::ReadOver9P("index").has_value());
    // Made again: the record read and the path stored with no connection.
    Result<> r = HandleNewEvent(id);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    auto note = service::FindNote(id);
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ((*note)->path, path);
    EXPECT_EQ(*g_acme->Name(win), path);
  }
}

TEST_F(SyncTest, TwoNewNotesInQuickSuccession) {
  int a = NewNote("'One'");
  int b = NewNote("'Two'");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  EXPECT_NE(a, b);
  auto ids = Identifiers();
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_NE(ids[0], ids[1]);
}

TEST_F(SyncTest, OwnWindowIsShownAgainAndAClosedOneReopens) {
  int win = NewNote("'Reuse me'");
  ASSERT_GE(win, 0);
  std::string id = Identifiers().back();
  size_t windows = g_acme->Windows().size();
  ASSERT_TRUE(g_acme->Type(win, "typed").has_value());
  // The window this process opened for the file is found by name and
  // shown; what the user typed stays.
  ASSERT_TRUE(HandleNewEvent(id).has_value());
  EXPECT_EQ(g_acme->Windows().size(), windows);
  EXPECT_THAT(*g_acme->Body(win), HasSubstr("typed"));
  SaveAndSync(win);
  ASSERT_TRUE(g_acme->Delete(win).has_value());
  // Once it is gone, a new window reads the file.
  ASSERT_TRUE(HandleNewEvent(id).has_value());
  EXPECT_EQ(g_acme->Windows().size(), windows);
  auto again = g_acme->FindByName(dir_ + "/" + id + "--reuse-me.md");
  ASSERT_TRUE(again.has_value());
  EXPECT_THAT(*g_acme->Body(*again), HasSubstr("typed"));
  EXPECT_EQ(g_acme->Dirty(*again).value_or(true), false);
}

TEST_F(SyncTest, UnknownNoteFileIsRegisteredAsItself) {
  const std::string id = "20200101T101010";
  const std::string file = dir_ + "/" + id + "--found-by-hand__x_y.md";
  const std::string text = "---\ntitle:      Found by hand\n---\n\nbody\n";
  Put(file, text);
  int win = g_acme->CreateWindow(file, text);
  size_t windows = g_acme->Windows().size();
  SaveAndSync(win);
  ASSERT_TRUE(g_acme->WaitFor([] { return Identifiers().size() == 1; }));
  EXPECT_EQ(Identifiers().back(), id);
  EXPECT_EQ(Read("n/" + id + "/path"), file);
  EXPECT_EQ(Read("n/" + id + "/title"), "Found by hand");
  EXPECT_EQ(Read("n/" + id + "/keywords"), "x,y");
  // No second note, no window for one, and the file as the user wrote it.
  EXPECT_EQ(g_acme->Windows().size(), windows);
  EXPECT_EQ(Tree(dir_), std::vector<std::string>{stdfs::path(file).filename()});
  EXPECT_EQ(Get(file), text);

  // Another file with the same identifier is reported and left out; the
  // note keeps its file and values.
  const std::string copy = dir_ + "/" + id + "--a-copy.md";
  const std::string other = "---\ntitle:      A copy\n---\n";
  Put(copy, other);
  int second = g_acme->CreateWindow(copy, other);
  SaveAndSync(second);
  ASSERT_TRUE(g_acme->WaitFor([&] {
    return Logged().text().find("sync: " + copy + " has the identifier of " +
                                file + "; not registered") != std::string::npos;
  }));
  EXPECT_EQ(Identifiers(), std::vector<std::string>{id});
  EXPECT_EQ(Read("n/" + id + "/path"), file);
  EXPECT_EQ(Read("n/" + id + "/title"), "Found by hand");
  EXPECT_EQ(Get(copy), other);
  EXPECT_EQ(Get(file), text);

  // A second save of the registered file syncs it as a known note.
  SaveAndSync(win);
  EXPECT_EQ(Identifiers(), std::vector<std::string>{id});
}

TEST_F(SyncTest, RegisteringRefusesWhatIsNotANoteInsideTheDirectory) {
  const std::string outside = MakeTempDir("syncreg");
  const std::string target = outside + "/20200101T101010--outside.md";
  Put(target, "# outside\n");
  const std::string link = dir_ + "/20200101T101011--link.md";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  struct Case {
    std::string path, want;
  } cases[] = {
      {target, "is outside the notes directory"},
      {link, "is a link to a file outside the notes directory"},
      {dir_ + "/no-identifier.md", "is not a note file name"},
      {dir_ + "/20200101T101012--missing.md", "no such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = service::RegisterFile(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_THAT(r.error().message(), HasSubstr(c.want)) << c.path;
  }
  EXPECT_TRUE(Identifiers().empty());
  EXPECT_EQ(Get(target), "# outside\n");
  stdfs::remove_all(outside);
}

TEST_F(SyncTest, FilesOutsideOrWithoutIdentifierChangeNothing) {
  std::string outside = MakeTempDir("syncout");
  std::string sibling = dir_ + "2";
  stdfs::create_directories(sibling);
  std::vector<std::string> files = {
      outside + "/20200101T101010--outside.md",
      sibling + "/20200101T101010--sibling.md",
      dir_ + "/notes-without-identifier.md",
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    Put(f, "---\ntitle:      x\n---\n");
    int win = g_acme->CreateWindow(f, "---\ntitle:      x\n---\n");
    SaveAndSync(win);
    EXPECT_TRUE(Identifiers().empty());
  }
  EXPECT_TRUE(stdfs::exists(files[0]));
  stdfs::remove_all(outside);
  stdfs::remove_all(sibling);
}

TEST_F(SyncTest, MalformedLogLineIsLoggedAndTheFollowerGoesOn) {
  g_acme->InjectLogLine("garbage\n");
  ASSERT_TRUE(g_acme->WaitFor([] {
    return Logged().text().find(
               "sync: error reading acme log: malformed log event") !=
           std::string::npos;
  }));
  ASSERT_TRUE(g_acme->WaitForLogReader());
  // Still following: a saved unknown note is registered.
  std::string file = dir_ + "/20200101T101010--after.md";
  Put(file, "");
  int win = g_acme->CreateWindow(file, "# After\n");
  SaveAndSync(win);
  ASSERT_TRUE(g_acme->WaitFor([] { return Identifiers().size() == 1; }));
}

TEST(IdentifierTest, IdentifierFollowedByAPartOfTheName) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/d/20240101T120000--x.md", "20240101T120000"},
      {"20240101T120000--", "20240101T120000"},
      {"/d/20240101T120000==sig--x.md", "20240101T120000"},
      {"/d/20240101T120000__tag.md", "20240101T120000"},
      {"/d/20240101T120000.md", "20240101T120000"},
      // A name that begins with an identifier names a note, as the loader
      // reads it, whatever follows.
      {"/d/20240101T1200001--x.md", "20240101T120000"},
      {"/d/20240101T120000-x.md", "20240101T120000"},
      {"/d/20240101T120000=x.md", "20240101T120000"},
      {"/d/x20240101T120000--x.md", ""},
      {"/20240101T120000--dir/x.md", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(note::NameIdentifier(c.path), c.want) << c.path;
  }
}

// Notes that are already on disk, loaded into the service, each open in a
// window of the test Acme as Acme would have read it.
class SavedNoteTest : public SyncTest {
 protected:
  // Writes the files, loads the tree and opens a window on each.
  std::vector<int> Load(
      const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, content] : files) Put(dir_ + "/" + name, content);
    EXPECT_TRUE(Write("ctl", "cd " + dir_).has_value());
    std::vector<int> wins;
    for (const auto& [name, content] : files) {
      wins.push_back(g_acme->CreateWindow(dir_ + "/" + name, content));
    }
    return wins;
  }

  // Replaces the first from in the window's body by typing to.
  void Replace(int win, const std::string& from, const std::string& to) {
    std::string body = *g_acme->Body(win);
    size_t at = body.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    // Offsets count characters; the test texts are ASCII.
    int q = static_cast<int>(at);
    ASSERT_TRUE(
        g_acme->Select(win, q, q + static_cast<int>(from.size())).has_value());
    ASSERT_TRUE(g_acme->Type(win, to).has_value());
  }

  std::string Fields(const std::string& id) {
    return Read("n/" + id + "/title") + " | " + Read("n/" + id + "/keywords") +
           " | " + Read("n/" + id + "/signature");
  }

  std::vector<std::string> Ctl(int win) {
    return g_acme->CtlMessages(win).value_or(std::vector<std::string>{});
  }
};

constexpr char kId[] = "20230101T090000";

std::string YamlBlock(const std::string& title, const std::string& tags,
                      const std::string& signature) {
  return "---\ntitle:      " + title +
         "\ndate:       2023-01-01 Sun 09:00\ntags:       " + tags +
         "\nidentifier: " + kId + "\nsignature:  " + signature +
         "\n---\n\nBody.\n";
}

TEST_F(SavedNoteTest, ANoteWithoutABlockKeepsItsTitleTagsAndName) {
  const std::string id = kId;
  struct Case {
    std::string name, content;
  } cases[] = {
      {id + "--org-heading__work_home.org", "* Org heading\n\nText.\n"},
      {id + "--md-heading__work.md", "# Markdown heading\n\nText.\n"},
      {id + "--plain__work.txt", "Text.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    int win = Load({{c.name, c.content}})[0];
    const std::string before = Fields(id);
    ASSERT_THAT(before, HasSubstr(" | work"));
    Replace(win, "Text", "Edited text");
    SaveAndSync(win);
    EXPECT_EQ(Fields(id), before);
    EXPECT_EQ(Tree(dir_), std::vector<std::string>{c.name});
    EXPECT_EQ(*g_acme->Name(win), dir_ + "/" + c.name);
    EXPECT_THAT(Logged().text(), Not(HasSubstr(c.name)));
    (void)g_acme->Delete(win);
  }
}

TEST_F(SavedNoteTest, ABlockWithoutATagsLineLeavesTheTagsAlone) {
  const std::string name = std::string(kId) + "--only-title__work.md";
  int win = Load({{name, "---\ntitle:      Only title\n---\n\nBody.\n"}})[0];
  ASSERT_EQ(Read(std::string("n/") + kId + "/keywords"), "work");
  Replace(win, "Only title", "New title");
  SaveAndSync(win);
  EXPECT_EQ(Read(std::string("n/") + kId + "/title"), "New title");
  EXPECT_EQ(Read(std::string("n/") + kId + "/keywords"), "work");
  EXPECT_EQ(Tree(dir_), std::vector<std::string>{std::string(kId) +
                                                 "--new-title__work.md"});
}

TEST_F(SavedNoteTest, ASignedNoteSyncsTitleTagsAndSignature) {
  const std::string id = kId;
  int win = Load({{id + "==sig--signed__work.md",
                   YamlBlock("Signed", "[work]", "sig")}})[0];
  ASSERT_EQ(Fields(id), "Signed | work | sig");
  Replace(win, "Signed", "Signed and edited");
  Replace(win, "[work]", "[work, more]");
  SaveAndSync(win);
  EXPECT_EQ(Fields(id), "Signed and edited | work,more | sig");
  const std::string renamed = id + "==sig--signed-and-edited__work_more.md";
  EXPECT_EQ(Tree(dir_), std::vector<std::string>{renamed});
  EXPECT_EQ(*g_acme->Name(win), dir_ + "/" + renamed);

  // A signature edited in the block is carried too.
  Replace(win, "signature:  sig", "signature:  other");
  SaveAndSync(win);
  EXPECT_EQ(Fields(id), "Signed and edited | work,more | other");
  EXPECT_EQ(Tree(dir_), std::vector<std::string>{
                            id + "==other--signed-and-edited__work_more.md"});
}

// Tags are read by the tag rule on a save as at start-up: "Work" is the
// tag work; a tag it leaves nothing of is skipped with one log line, and
// the rest of the save goes through.
TEST_F(SavedNoteTest, TagsAreReadByTheTagRuleAndTheSaveGoesThrough) {
  const std::string id = kId;
  const std::string name = id + "--tagged__work.md";
  int win = Load({{name, YamlBlock("Tagged", "[work]", "")}})[0];
  Replace(win, "Tagged", "Retitled");
  Replace(win, "[work]", "[Work, x y, \"!!\"]");
  SaveAndSync(win);
  EXPECT_EQ(Fields(id), "Retitled | work,xy | ");
  EXPECT_EQ(Tree(dir_),
            std::vector<std::string>{id + "--retitled__work_xy.md"});
  const std::string log = Logged().text();
  const std::string line = "skipping tags with no letter or digit: \"!!\"";
  ASSERT_THAT(log, HasSubstr(line));
  EXPECT_EQ(log.find(line), log.rfind(line)) << log;
  EXPECT_THAT(log, Not(HasSubstr("failed to sync")));
}

// org-roam writes its property drawer first and the keywords below it:
// the title there is the note's, and a save of an edited title renames
// the file, with the drawer still first and one title line.
TEST_F(SavedNoteTest, AnOrgTitleBelowTheDrawerIsSyncedAndRenames) {
  const std::string id = kId;
  const std::string drawer =
      ":PROPERTIES:\n:ID:       3f9b2c1e-7a4d-4e8b-9c2f-1d5e6a7b8c90\n"
      ":END:\n";
  int win = Load({{id + "--drawer-first__x.org",
                   drawer + "#+title: Drawer first\n#+filetags: :x:\n\n"
                            "Body.\n"}})[0];
  ASSERT_EQ(Fields(id), "Drawer first | x | ");
  Replace(win, "Drawer first", "Drawer moved");
  SaveAndSync(win);
  EXPECT_EQ(Fields(id), "Drawer moved | x | ");
  const std::string renamed = id + "--drawer-moved__x.org";
  ASSERT_EQ(Tree(dir_), std::vector<std::string>{renamed});
  const std::string content = Get(dir_ + "/" + renamed);
  EXPECT_TRUE(content.starts_with(drawer + "#+title: Drawer moved\n"))
      << content;
  EXPECT_EQ(content.find("#+title"), content.rfind("#+title")) << content;
}

// A save carries the block's aliases into the note, with the change it
// makes for the other values; one that changed only the aliases makes a
// change too, and the file stays as the editor wrote it.
TEST_F(SavedNoteTest, ASaveCarriesTheBlocksAliasesIntoTheNote) {
  using Strings = std::vector<std::string>;
  const std::string id = kId;
  const std::string name = id + "--aliased__work.md";
  int win = Load({{name,
                   "---\ntitle:      Aliased\ntags:       [work]\n"
                   "aliases:    [first]\nidentifier: " +
                       id + "\n---\n\nBody.\n"}})[0];
  auto aliases = [&] {
    auto note = service::FindNote(id);
    return note ? (*note)->aliases : Strings{"no such note"};
  };
  ASSERT_EQ(aliases(), Strings{"first"});

  // Only an alias gained.
  Replace(win, "[first]", "[first, \"second one\"]");
  SaveAndSync(win);
  EXPECT_EQ(aliases(), (Strings{"first", "second one"}));
  EXPECT_EQ(Tree(dir_), Strings{name});
  EXPECT_EQ(Get(dir_ + "/" + name), *g_acme->Body(win));
  EXPECT_TRUE(Ctl(win).empty());

  // Aliases and the title in one save.
  Replace(win, "[first, \"second one\"]", "[third]");
  Replace(win, "Aliased", "Retitled");
  SaveAndSync(win);
  EXPECT_EQ(aliases(), Strings{"third"});
  EXPECT_EQ(Fields(id), "Retitled | work | ");
  const std::string renamed = id + "--retitled__work.md";
  EXPECT_EQ(Tree(dir_), Strings{renamed});

  // The key gone: no aliases, as the loader reads the file.
  Replace(win, "aliases:    [third]", "see-also:   [third]");
  SaveAndSync(win);
  EXPECT_EQ(aliases(), Strings{});
  EXPECT_EQ(Tree(dir_), Strings{renamed});
  EXPECT_THAT(Logged().text(), Not(HasSubstr(renamed)));
}

TEST_F(SavedNoteTest, ASaveRenamesEveryWindowOnTheFileAndRereadsTheCleanOnes) {
  const std::string id = kId;
  const std::string name = id + "--shared__work.md";
  const std::string content = YamlBlock("Shared", "[work]", "");
  std::vector<int> wins = Load({{name, content}});
  const int saving = wins[0];
  const int clean = g_acme->CreateWindow(dir_ + "/" + name, content);
  const int dirty = g_acme->CreateWindow(dir_ + "/" + name, content);
  ASSERT_TRUE(g_acme->Select(dirty, 0, 0).has_value());
  ASSERT_TRUE(g_acme->Type(dirty, "unsaved ").has_value());

  Replace(saving, "Shared", "Moved");
  SaveAndSync(saving);
  const std::string moved = dir_ + "/" + id + "--moved__work.md";
  EXPECT_EQ(Tree(dir_), std::vector<std::string>{id + "--moved__work.md"});
  for (int w : {saving, clean, dirty}) {
    EXPECT_EQ(*g_acme->Name(w), moved) << w;
  }
  EXPECT_EQ(Ctl(clean), (std::vector<std::string>{"name " + moved, "get"}));
  EXPECT_EQ(Ctl(saving), (std::vector<std::string>{"name " + moved, "get"}));
  // Unsaved changes are never thrown away by a re-read.
  EXPECT_EQ(Ctl(dirty), (std::vector<std::string>{"name " + moved}));
  EXPECT_EQ(g_acme->Dirty(dirty).value_or(false), true);
}

TEST_F(SavedNoteTest, ASaveIsSyncedWithNoConnectionToTheService) {
  const std::string id = kId;
  int win = Load({{id + "--in-process__work.md",
                   YamlBlock("In process", "[work]", "")}})[0];
  Replace(win, "In process", "No socket");
  Replace(win, "[work]", "[work, away]");
  const std::string renamed = id + "--no-socket__work_away.md";
  {
    testfiles::SocketAway away;
    ASSERT_FALSE(testfiles::ReadOver9P("index").has_value());
    SaveAndSync(win);
    auto note = service::FindNote(id);
    ASSERT_TRUE(note.has_value()) << note.error().message();
    EXPECT_EQ((*note)->title, "No socket");
    EXPECT_EQ((*note)->tags, (std::vector<std::string>{"work", "away"}));
    EXPECT_EQ((*note)->path, dir_ + "/" + renamed);
  }
  EXPECT_EQ(Tree(dir_), std::vector<std::string>{renamed});
  EXPECT_THAT(Get(dir_ + "/" + renamed), HasSubstr("title:      No socket\n"));
  EXPECT_EQ(*g_acme->Name(win), dir_ + "/" + renamed);
  EXPECT_THAT(Logged().text(), Not(HasSubstr(renamed)));
}

TEST_F(SavedNoteTest, AnUnchangedSaveTouchesNothing) {
  const std::string id = kId;
  const std::string name = id + "--same__work.md";
  int win = Load({{name, YamlBlock("Same", "[work]", "")}})[0];
  Replace(win, "Body.", "Body, edited.");
  SaveAndSync(win);
  EXPECT_EQ(Tree(dir_), std::vector<std::string>{name});
  EXPECT_EQ(Get(dir_ + "/" + name),
            YamlBlock("Same", "[work]", "")
                .replace(YamlBlock("Same", "[work]", "").find("Body."), 5,
                         "Body, edited."));
  // Nothing changed on disk after Acme's own write: no window is re-read.
  EXPECT_TRUE(Ctl(win).empty());
}

TEST_F(SavedNoteTest, TheMovedFileCallbackFollowsARenameMadeElsewhere) {
  const std::string id = kId;
  const std::string name = id + "--elsewhere__work.md";
  const std::string content = YamlBlock("Elsewhere", "[work]", "");
  const int clean = Load({{name, content}})[0];
  const int dirty = g_acme->CreateWindow(dir_ + "/" + name, content);
  const int other = g_acme->CreateWindow(dir_ + "/unrelated.md", "x\n");
  ASSERT_TRUE(g_acme->Select(dirty, 0, 0).has_value());
  ASSERT_TRUE(g_acme->Type(dirty, "unsaved ").has_value());
  // What the service calls after a rename made through 9P.
  const std::string moved = dir_ + "/" + id + "--renamed__work.md";
  stdfs::rename(dir_ + "/" + name, moved);
  InstanceCallbacks().on_moved(dir_ + "/" + name, moved);
  WaitForWindowWork();
  EXPECT_EQ(*g_acme->Name(clean), moved);
  EXPECT_EQ(*g_acme->Name(dirty), moved);
  EXPECT_EQ(Ctl(clean), (std::vector<std::string>{"name " + moved, "get"}));
  EXPECT_EQ(Ctl(dirty), (std::vector<std::string>{"name " + moved}));
  EXPECT_TRUE(Ctl(other).empty());
}

}  // namespace
}  // namespace tavelo::app

namespace tavelo::app {
namespace {

// While Acme answers nothing (a mouse button held down), writes to notes
// with windows are still answered: the windows follow once Acme answers.
TEST_F(SavedNoteTest, RepliesDoNotWaitForAcme) {
  const std::string a = "20230101T090001", b = "20230101T090002";
  const std::vector<int> wins =
      Load({{a + "--first.md", YamlBlock("First", "[]", "")},
            {b + "--second.md", YamlBlock("Second", "[]", "")}});
  // Released before the writes are waited for, whatever fails.
  std::future<Result<>> first, second;
  g_acme->HoldIndexReads(true);
  struct Release {
    ~Release() { g_acme->HoldIndexReads(false); }
  } release;
  first = std::async(std::launch::async,
                     [&] { return Write("n/" + a + "/title", "Uno"); });
  ASSERT_EQ(first.wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  ASSERT_TRUE(first.get().has_value());
  // The window thread now waits for Acme's index; another note's change
  // is not held up behind it.
  ASSERT_TRUE(g_acme->WaitFor([] { return g_acme->PendingIndexReads() > 0; }));
  second = std::async(std::launch::async,
                      [&] { return Write("n/" + b + "/title", "Dos"); });
  ASSERT_EQ(second.wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  ASSERT_TRUE(second.get().has_value());
  EXPECT_EQ(Read("n/" + b + "/path"), dir_ + "/" + b + "--dos.md");
  EXPECT_EQ(*g_acme->Name(wins[1]), dir_ + "/" + b + "--second.md");
  EXPECT_GT(g_acme->PendingIndexReads(), 0);

  g_acme->HoldIndexReads(false);
  WaitForWindowWork();
  EXPECT_EQ(*g_acme->Name(wins[0]), dir_ + "/" + a + "--uno.md");
  EXPECT_EQ(*g_acme->Name(wins[1]), dir_ + "/" + b + "--dos.md");
}

}  // namespace
}  // namespace tavelo::app

namespace tavelo::app {
namespace {

// Saves a window and waits until the follower has handled the put, not
// for the windows to follow (Acme may be holding them).
void SaveOnly(int win) {
  size_t before = g_acme->LogHistory().size();
  ASSERT_TRUE(g_acme->Save(win).has_value());
  ASSERT_TRUE(g_acme->WaitFor([&] {
    return g_acme->LogHistory().size() > before &&
           g_acme->PendingLogReads() > 0;
  }));
}

// The window saves again by its old name before it could follow the
// rename of its first save: the second save is the note, in one file.
TEST_F(SavedNoteTest, ASaveByTheOldNameIsTheNewestVersionOfTheNote) {
  const std::string id = kId;
  const std::string name = id + "--first__work.md";
  const int win = Load({{name, YamlBlock("First", "[work]", "")}})[0];
  // Acme answers nothing for now: the window keeps its old name.
  g_acme->HoldIndexReads(true);
  struct Release {
    ~Release() { g_acme->HoldIndexReads(false); }
  } release;
  Replace(win, "First", "Second");
  SaveOnly(win);
  const std::string second = id + "--second__work.md";
  ASSERT_EQ(Tree(dir_), std::vector<std::string>{second});
  ASSERT_EQ(*g_acme->Name(win), dir_ + "/" + name);

  Replace(win, "Body.", "Body, saved twice.");
  SaveOnly(win);
  EXPECT_EQ(Tree(dir_), std::vector<std::string>{second});
  EXPECT_THAT(Get(dir_ + "/" + second), HasSubstr("Body, saved twice."));
  EXPECT_EQ(Read("n/" + id + "/path"), dir_ + "/" + second);
  EXPECT_EQ(Read("n/" + id + "/title"), "Second");

  g_acme->HoldIndexReads(false);
  WaitForWindowWork();
  EXPECT_EQ(*g_acme->Name(win), dir_ + "/" + second);
  EXPECT_EQ(g_acme->NextPutWrites(win).value_or(false), true);
  EXPECT_THAT(Logged().text(), Not(HasSubstr("has the identifier of")));
}

// A save by the old name while the note was retitled over 9P: the save
// is the note, under the name its block gives.
TEST_F(SavedNoteTest, ASaveAfterAWriteOverTheNinePIsKeptInOneFile) {
  const std::string id = kId;
  const std::string name = id + "--first__work.md";
  const int win = Load({{name, YamlBlock("First", "[work]", "")}})[0];
  g_acme->HoldIndexReads(true);
  struct Release {
    ~Release() { g_acme->HoldIndexReads(false); }
  } release;
  ASSERT_TRUE(Write("n/" + id + "/keywords", "home").has_value());
  ASSERT_EQ(Tree(dir_), std::vector<std::string>{id + "--first__home.md"});
  Replace(win, "Body.", "Typed meanwhile.");
  SaveOnly(win);
  EXPECT_EQ(Tree(dir_), std::vector<std::string>{name});
  EXPECT_THAT(Get(dir_ + "/" + name), HasSubstr("Typed meanwhile."));
  EXPECT_EQ(Read("n/" + id + "/path"), dir_ + "/" + name);
  g_acme->HoldIndexReads(false);
  WaitForWindowWork();
  EXPECT_EQ(*g_acme->Name(win), dir_ + "/" + name);
}

}  // namespace
}  // namespace tavelo::app

namespace tavelo::app {
namespace {

// A retitle while the note's window has unsaved edits: the window takes
// the new name and the new title line among its edits, stays modified,
// and its Put writes both.
TEST_F(SavedNoteTest, ADirtyWindowTakesTheNewBlockAndKeepsItsEdits) {
  const std::string id = kId;
  const int win =
      Load({{id + "--first__work.md", YamlBlock("First", "[work]", "")}})[0];
  Replace(win, "Body.", "Unsaved words é.");
  ASSERT_TRUE(Write("n/" + id + "/title", "Renamed").has_value());
  ASSERT_TRUE(Write("n/" + id + "/keywords", "work,home").has_value());
  WaitForWindowWork();
  const std::string renamed = dir_ + "/" + id + "--renamed__work_home.md";
  EXPECT_EQ(*g_acme->Name(win), renamed);
  EXPECT_EQ(g_acme->Dirty(win).value_or(false), true);
  const std::string body = *g_acme->Body(win);
  EXPECT_THAT(body, HasSubstr("title:      Renamed\n"));
  EXPECT_THAT(body, HasSubstr("tags:       [work, home]\n"));
  EXPECT_THAT(body, HasSubstr("Unsaved words é."));
  EXPECT_EQ(body,
            YamlBlock("Renamed", "[work, home]", "")
                .replace(YamlBlock("Renamed", "[work, home]", "").find("Body."),
                         5, "Unsaved words é."));

  // The file was rewritten since the window read it: Acme warns once, as
  // it does, and the user's next Put writes.
  size_t logged = g_acme->LogHistory().size();
  (void)g_acme->Save(win);
  ASSERT_TRUE(g_acme->WaitFor([&] {
    return g_acme->LogHistory().size() > logged &&
           g_acme->PendingLogReads() > 0;
  }));
  WaitForWindowWork();
  if (Get(renamed) != body) {
    EXPECT_THAT(
        ::testing::PrintToString(*g_acme->Warnings(win)),
        ::testing::AnyOf(HasSubstr("modified since last read"),
                         HasSubstr("not written; file already exists")));
    SaveAndSync(win);
  }
  EXPECT_EQ(Tree(dir_), std::vector<std::string>{
                            std::filesystem::path(renamed).filename()});
  EXPECT_EQ(Get(renamed), body);
  EXPECT_EQ(Read("n/" + id + "/title"), "Renamed");
  EXPECT_EQ(Read("n/" + id + "/keywords"), "work,home");
}

// A window opened through a link to the notes directory is on the note
// too: it follows a rename in its own spelling, and its save is the note.
TEST_F(SavedNoteTest, AWindowThroughALinkFollowsTheNote) {
  const std::string id = kId;
  const std::string name = id + "--first__work.md";
  Load({{name, YamlBlock("First", "[work]", "")}});
  const std::string link = dir_ + "-link";
  std::filesystem::create_directory_symlink(dir_, link);
  struct Unlink {
    std::string p;
    ~Unlink() { std::filesystem::remove(p); }
  } unlink{link};
  const int win =
      g_acme->CreateWindow(link + "/" + name, YamlBlock("First", "[work]", ""));
  ASSERT_TRUE(Write("n/" + id + "/title", "Moved").has_value());
  WaitForWindowWork();
  const std::string moved = id + "--moved__work.md";
  EXPECT_EQ(*g_acme->Name(win), link + "/" + moved);
  Replace(win, "Body.", "Saved through the link.");
  SaveAndSync(win);
  EXPECT_EQ(Tree(dir_), std::vector<std::string>{moved});
  EXPECT_THAT(Get(dir_ + "/" + moved), HasSubstr("Saved through the link."));
  EXPECT_EQ(Read("n/" + id + "/path"), dir_ + "/" + moved);
}

}  // namespace
}  // namespace tavelo::app
