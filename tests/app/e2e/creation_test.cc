// Creating notes and following Acme's log, with the real program: New in
// the listing opens a note window, the user writes and saves it in Acme,
// and what was saved flows back into the service (renames by Trn
// included). Saves the program must leave alone, refused input and a
// broken log are here too.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "harness.h"
#include "service/client.h"
#include "support/service_files.h"

namespace tavelo::e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
namespace stdfs = std::filesystem;

constexpr char kA[] = "20240101T100000";
constexpr char kB[] = "20240202T100000";
const std::string kFileA = std::string(kA) + "--alpha-note__red.md";
const std::string kFileB = std::string(kB) + "--beta-note.md";
const std::string kLineA = std::string(kA) + " | Alpha note | red\n";
const std::string kLineB = std::string(kB) + " | Beta note | \n";

// Text with the metacharacters of an extended regular expression escaped.
std::string Literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) {
      out += '\\';
    }
    out += c;
  }
  return out;
}

// The block of a new Markdown note followed by body, its date line matched
// loosely.
std::string BlockPattern(const std::string& title, const std::string& tags,
                         const std::string& id, const std::string& sig,
                         const std::string& body = "") {
  return "---\ntitle:      " + Literal(title) +
         "\ndate:       [0-9]{4}-[0-9]{2}-[0-9]{2} [A-Z][a-z]{2} "
         "[0-9]{2}:[0-9]{2}\ntags:       " +
         Literal(tags) + "\nidentifier: " + id +
         "\nsignature:  " + Literal(sig) + "\n---\n\n" + Literal(body);
}

// The identifier at the start of a path's base name, or "".
std::string IdOf(const std::string& path) {
  std::string base = stdfs::path(path).filename().string();
  if (base.size() < 15) return "";
  for (int i = 0; i < 15; ++i) {
    bool ok = i == 8 ? base[i] == 'T'
                     : std::isdigit(static_cast<unsigned char>(base[i]));
    if (!ok) return "";
  }
  return base.substr(0, 15);
}

class Creation : public E2ETest {
 public:
  void SetUp() override {
    E2ETest::SetUp();
    Note("", kA, "Alpha note", {"red"});
    Note("", kB, "Beta note", {});
    ::setenv("NAMESPACE", ns_.c_str(), 1);
  }

  // Starts the instance and waits until its follower reads Acme's log.
  int Start() {
    win_ = StartInstance(run_);
    EXPECT_TRUE(acme_.WaitForLogReader()) << Err();
    return win_;
  }

  void Finish() {
    ASSERT_TRUE(acme_.Delete(win_).has_value());
    EXPECT_EQ(Wait(run_), 0) << Err();
  }

  std::string Err() { return ReadFile(run_.err); }

  void Exec(const std::string& word,
            std::optional<std::string> arg = std::nullopt) {
    auto r = acme_.Execute(win_, word, /*in_tag=*/true, std::move(arg));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    Settle(win_);
  }

  // The windows that were not open in before, once there are n of them
  // and the program has finished filling each (its last message is
  // "show"); fewer when they do not come.
  std::vector<int> AwaitNewWindows(const std::vector<int>& before,
                                   size_t n = 1) {
    std::vector<int> fresh;
    bool ok = acme_.WaitFor([&] {
      fresh.clear();
      for (int w : acme_.Windows()) {
        if (std::find(before.begin(), before.end(), w) != before.end()) {
          continue;
        }
        auto ctl = acme_.CtlMessages(w);
        if (!ctl || ctl->empty() || ctl->back() != "show") return false;
        fresh.push_back(w);
      }
      return fresh.size() >= n;
    });
    EXPECT_TRUE(ok) << "expected " << n << " new windows, got " << fresh.size()
                    << "; stderr:\n"
                    << Err();
    return fresh;
  }

  // Runs New with arg in the listing and returns the note window it
  // opens, or -1.
  int New(const std::string& arg) {
    std::vector<int> before = acme_.Windows();
    Exec("New", arg);
    std::vector<int> w = AwaitNewWindows(before);
    return w.empty() ? -1 : w.front();
  }

  std::string Name(int win) { return acme_.Name(win).value_or(""); }

  // Types text at the end of the window's body.
  void Append(int win, const std::string& text) {
    int end = static_cast<int>(Body(win).size());
    ASSERT_TRUE(acme_.Select(win, end, end).has_value());
    ASSERT_TRUE(acme_.Type(win, text).has_value());
  }

  // Replaces the first from in the window's body by typing to.
  void Replace(int win, const std::string& from, const std::string& to) {
    size_t at = Body(win).find(from);
    ASSERT_NE(at, std::string::npos) << from;
    int q = static_cast<int>(at);
    ASSERT_TRUE(
        acme_.Select(win, q, q + static_cast<int>(from.size())).has_value());
    ASSERT_TRUE(acme_.Type(win, to).has_value());
  }

  // Saves the window in Acme and waits until the follower has handled the
  // put and reads the log again.
  void SaveAndSync(int win) {
    size_t before = acme_.LogHistory().size();
    ASSERT_TRUE(acme_.Save(win).has_value());
    ASSERT_TRUE(acme_.WaitFor([&] {
      return acme_.LogHistory().size() > before && acme_.PendingLogReads() > 0;
    })) << Err();
  }

  // Hands the follower a raw log line and waits until it reads again.
  void Inject(const std::string& raw) {
    ASSERT_TRUE(acme_.WaitForLogReader());
    acme_.InjectLogLine(raw);
    ASSERT_TRUE(acme_.WaitFor([&] { return acme_.PendingLogReads() > 0; }));
  }

  std::string Read(const std::string& file) {
    auto r = testfiles::ReadOver9P(file);
    EXPECT_TRUE(r.has_value()) << file << ": " << r.error().message();
    return r.value_or("");
  }

  Result<> Write(const std::string& file, const std::string& data) {
    return testfiles::WriteOver9P(file, data);
  }

  // The identifiers that the service lists, in its order.
  std::vector<std::string> Ids() {
    std::vector<std::string> ids;
    std::istringstream in(Read("index"));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) ids.push_back(line.substr(0, line.find(' ')));
    }
    return ids;
  }

  static void Put(const std::string& path, const std::string& content) {
    stdfs::create_directories(stdfs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  // How many lines of the program's standard error hold text.
  int Count(const std::string& text) {
    std::istringstream in(Err());
    int n = 0;
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) ++n;
    }
    return n;
  }

  Child run_;
  int win_ = -1;
};

TEST_F(Creation, NewOpensAWindowOnTheNotesFileThatTheUserWritesAndSaves) {
  ASSERT_GE(Start(), 0);
  const int note = New("'My note' ==sig work,ideas");
  ASSERT_GE(note, 0);
  const std::string name = Name(note);
  const std::string id = IdOf(name);
  EXPECT_EQ(name, doc_ + "/" + id + "==sig--my-note__work_ideas.md");
  // The name and the block carry the record's own identifier.
  EXPECT_EQ(Read("n/" + id + "/path"), name);
  EXPECT_EQ(Read("n/" + id + "/title"), "My note");
  EXPECT_EQ(Read("n/" + id + "/keywords"), "work,ideas");
  EXPECT_EQ(Read("n/" + id + "/signature"), "sig");

  const std::string block = Body(note);
  EXPECT_THAT(
      block, MatchesRegex(BlockPattern("My note", "[work, ideas]", id, "sig")));
  const int end = static_cast<int>(block.size());
  EXPECT_EQ(acme_.Selection(note).value_or(std::pair{-1, -1}),
            (std::pair{end, end}));
  // The file was made before New was done, and the window read it.
  EXPECT_EQ(ReadFile(name), block);
  EXPECT_EQ(acme_.Dirty(note).value_or(true), false);
  // The listing, refreshed after New, heads with the new note.
  EXPECT_EQ(Body(win_), id + " | My note | work,ideas\n" + kLineB + kLineA);

  ASSERT_TRUE(acme_.Type(note, "Some words.\n").has_value());
  SaveAndSync(note);
  EXPECT_EQ(ReadFile(name), block + "Some words.\n");
  // A name with a signature keeps the follower away: no rename, no
  // second note, no window.
  EXPECT_EQ(Tree(), (std::vector<std::string>{
                        kFileA, kFileB, id + "==sig--my-note__work_ideas.md"}));
  EXPECT_EQ(Ids().size(), 3u);
  EXPECT_EQ(acme_.Windows().size(), 2u);

  Exec("Get");
  EXPECT_EQ(Body(win_), id + " | My note | work,ideas\n" + kLineB + kLineA);
  EXPECT_THAT(Err(), Not(HasSubstr("sync:")));
  Finish();
}

TEST_F(Creation, SavesCarryTheBlockIntoTheServiceAndTrnNamesTheFile) {
  ASSERT_GE(Start(), 0);
  const int note = New("'Plain note' work");
  ASSERT_GE(note, 0);
  const std::string id = IdOf(Name(note));
  const std::string first = id + "--plain-note__work.md";
  EXPECT_EQ(Name(note), doc_ + "/" + first);

  // The first save: the name is already the one the scheme builds.
  Append(note, "Body text.\n");
  SaveAndSync(note);
  EXPECT_EQ(Tree(), (std::vector<std::string>{kFileA, kFileB, first}));
  std::string text = ReadFile(doc_ + "/" + first);
  EXPECT_THAT(text, MatchesRegex(BlockPattern("Plain note", "[work]", id, "",
                                              "Body text.\n")));
  Exec("Get");
  EXPECT_EQ(Body(win_), id + " | Plain note | work\n" + kLineB + kLineA);

  // The user edits title and tags in the block and saves again: the
  // service takes them, and Trn gives the file its new name.
  Replace(note, "Plain note", "Second thoughts");
  Replace(note, "[work]", "[work, later]");
  SaveAndSync(note);
  const std::string second = id + "--second-thoughts__work_later.md";
  EXPECT_EQ(Tree(), (std::vector<std::string>{kFileA, kFileB, second}))
      << Err();
  text = ReadFile(doc_ + "/" + second);
  EXPECT_THAT(text,
              MatchesRegex(BlockPattern("Second thoughts", "[work, later]", id,
                                        "", "Body text.\n")));
  EXPECT_EQ(Read("n/" + id + "/title"), "Second thoughts");
  EXPECT_EQ(Read("n/" + id + "/keywords"), "work,later");
  EXPECT_EQ(Read("n/" + id + "/path"), doc_ + "/" + second);
  // One note, one window: the save made no second note.
  EXPECT_EQ(Ids().size(), 3u);
  EXPECT_EQ(acme_.Windows().size(), 2u);

  // The window follows its file and, being clean, re-reads it.
  EXPECT_EQ(Name(note), doc_ + "/" + second);
  std::vector<std::string> ctl =
      acme_.CtlMessages(note).value_or(std::vector<std::string>{});
  auto named = std::find(ctl.begin(), ctl.end(), "name " + doc_ + "/" + second);
  ASSERT_NE(named, ctl.end());
  EXPECT_NE(std::find(named, ctl.end(), "get"), ctl.end());

  Exec("Get");
  EXPECT_EQ(Body(win_),
            id + " | Second thoughts | work,later\n" + kLineB + kLineA);
  EXPECT_THAT(Err(), Not(HasSubstr("sync: failed to sync")));
  EXPECT_THAT(Err(), Not(HasSubstr("sync: failed to register")));
  Finish();
}

TEST_F(Creation, SubdirectoryNamedInTheTitle) {
  struct Case {
    std::string arg;
    std::string file;   // below doc/, with ID for the identifier
    std::string title;  // as the service keeps it
  };
  const Case cases[] = {
      {"'projects/:Plan'", "projects/ID--plan.md", "Plan"},
      // Only the first "/:" splits; the rest is title.
      {"'a/b/:Deep/:er'", "a/b/ID--deeper.md", "Deep/:er"},
      // A lone slash is the notes directory itself.
      {"'/:Top'", "ID--top.md", "Top"},
      // A leading slash still names a directory below the notes.
      {"'/tmp/:Rooted'", "tmp/ID--rooted.md", "Rooted"},
      // A slash without a colon is part of the title.
      {"'either/or'", "ID--eitheror.md", "either/or"},
      // The blank after "/:" stays in the name's title part.
      {"'blank/: Lead'", "blank/ID---lead.md", "Lead"},
  };
  ASSERT_GE(Start(), 0);
  int plan = -1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    const int note = New(c.arg);
    ASSERT_GE(note, 0);
    if (plan < 0) plan = note;
    const std::string id = IdOf(Name(note));
    std::string file = c.file;
    file.replace(file.find("ID"), 2, id);
    EXPECT_EQ(Name(note), doc_ + "/" + file);
    EXPECT_TRUE(stdfs::is_directory(stdfs::path(Name(note)).parent_path()));
    EXPECT_EQ(Read("n/" + id + "/path"), doc_ + "/" + file);
    EXPECT_EQ(Read("n/" + id + "/title"), c.title);
    EXPECT_THAT(Body(note), HasSubstr("\nidentifier: " + id + "\n"));
  }

  // Saved, the note in the new subdirectory syncs like any other: a title
  // edit renames it within its directory.
  const std::string id = IdOf(Name(plan));
  Replace(plan, "title:      Plan", "title:      Plan B");
  SaveAndSync(plan);
  const std::vector<std::string> tree = Tree();
  EXPECT_NE(
      std::find(tree.begin(), tree.end(), "projects/" + id + "--plan-b.md"),
      tree.end())
      << Err();
  EXPECT_EQ(std::find(tree.begin(), tree.end(), "projects/" + id + "--plan.md"),
            tree.end());
  EXPECT_EQ(Read("n/" + id + "/path"),
            doc_ + "/projects/" + id + "--plan-b.md");
  Finish();
}

TEST_F(Creation, DirectoriesOutsideTheNotesAreRefused) {
  ASSERT_GE(Start(), 0);
  const std::vector<std::string> home = {"doc"};
  const std::vector<std::string> refused = {"'../:x'", "'../outside/:x'",
                                            "'../doc2/:x'", "'sub/../../:x'",
                                            "'sub/../../doc2/:x'"};
  for (const std::string& arg : refused) {
    SCOPED_TRACE(arg);
    Exec("New", arg);
  }
  // Each is refused before anything is recorded, and says why.
  EXPECT_EQ(Count("New: failed to create note: path traversal attempt: "
                  "directory outside base"),
            static_cast<int>(refused.size()))
      << Err();
  const int ok = New("'Fine'");
  ASSERT_GE(ok, 0);
  EXPECT_EQ(acme_.Windows().size(), 2u);
  EXPECT_EQ(Ids().size(), 3u);
  // Nothing was made, inside or outside the notes directory.
  std::vector<std::string> entries;
  for (auto& e : stdfs::directory_iterator(home_)) {
    entries.push_back(e.path().filename().string());
  }
  EXPECT_EQ(entries, home);
  EXPECT_FALSE(stdfs::exists(doc_ + "/sub"));
  EXPECT_EQ(Tree().size(), 3u);
  Finish();
}

TEST_F(Creation, ADirectoryLinkedOutsideTheNotesIsRefused) {
  ASSERT_GE(Start(), 0);
  const std::string outside = home_ + "/outside";
  stdfs::create_directory(outside);
  stdfs::create_directory_symlink(outside, doc_ + "/linkdir");
  const std::vector<std::string> refused = {"'linkdir/:x'",
                                            "'linkdir/deeper/:x'"};
  for (const std::string& arg : refused) Exec("New", arg);
  EXPECT_EQ(Count("New: failed to create note: path traversal attempt: "
                  "directory outside base"),
            static_cast<int>(refused.size()))
      << Err();
  const int ok = New("'Fine'");
  ASSERT_GE(ok, 0);
  EXPECT_EQ(Ids().size(), 3u);
  // Nothing was made through the link.
  EXPECT_TRUE(stdfs::is_empty(outside));
  Finish();
}

TEST_F(Creation, SavedFileTheServiceDoesNotKnowIsRegisteredAsItself) {
  ASSERT_GE(Start(), 0);
  const std::string id = "20200101T101010";
  const std::string file = doc_ + "/" + id + "--found-by-hand__x_y.md";
  const std::string content =
      "---\ntitle:      Found by hand\n---\n\nWritten elsewhere.\n";
  const int found = acme_.CreateWindow(file, content);
  const size_t windows = acme_.Windows().size();
  SaveAndSync(found);

  // The file's own identifier, values and path; no other note, no window.
  EXPECT_EQ(Ids(), (std::vector<std::string>{kA, kB, id}));
  EXPECT_EQ(Read("n/" + id + "/path"), file);
  EXPECT_EQ(Read("n/" + id + "/title"), "Found by hand");
  EXPECT_EQ(Read("n/" + id + "/keywords"), "x,y");
  EXPECT_EQ(acme_.Windows().size(), windows);
  // The saved file is left as it is.
  EXPECT_EQ(ReadFile(file), content);
  Exec("Look");
  EXPECT_THAT(Body(win_), HasSubstr(id + " | Found by hand | x,y\n"));
  Finish();
}

TEST_F(Creation, SavesOutsideTheNotesChangeNothing) {
  ASSERT_GE(Start(), 0);
  const std::vector<std::string> files = {
      root_ + "/outside/20200101T101010--outside.md",
      // A sibling whose name begins with the notes directory's name.
      home_ + "/doc2/20200101T101010--sibling.md",
      home_ + "/doc-old/20200101T101010--sibling.md",
      doc_ + "/notes-without-identifier.md",
      doc_ + "/x20200101T101010--almost.md",
  };
  const std::string content = "---\ntitle:      Hands off\n---\n";
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    stdfs::create_directories(stdfs::path(f).parent_path());
    const int w = acme_.CreateWindow(f, content);
    SaveAndSync(w);
    EXPECT_EQ(ReadFile(f), content);
  }
  // An unknown note saved after them does get registered: the follower
  // still works, and has passed over all of the above.
  const std::string last = doc_ + "/20200202T202020--last.md";
  const int w = acme_.CreateWindow(last, "# Last\n");
  SaveAndSync(w);
  const std::vector<std::string> ids = Ids();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[2], "20200202T202020");
  EXPECT_EQ(Read("n/" + ids[2] + "/title"), "Last");
  EXPECT_EQ(acme_.Windows().size(), 1u + files.size() + 1);
  EXPECT_EQ(Tree(),
            (std::vector<std::string>{"20200202T202020--last.md", kFileA,
                                      kFileB, "notes-without-identifier.md",
                                      "x20200101T101010--almost.md"}));
  EXPECT_THAT(Err(), Not(HasSubstr("sync:")));
  Finish();
}

TEST_F(Creation, ANoteLinkingToAnotherIsInItsBacklinks) {
  ASSERT_GE(Start(), 0);
  EXPECT_EQ(Read(std::string("n/") + kA + "/backlinks"), "");
  const int note = New("'Linker' refs");
  ASSERT_GE(note, 0);
  const std::string id = IdOf(Name(note));
  Append(note, std::string("See tavelo:") + kA + " for the first one.\n");
  SaveAndSync(note);
  EXPECT_EQ(Read(std::string("n/") + kA + "/backlinks"),
            id + " | Linker | refs");
  // Nothing links to the others.
  EXPECT_EQ(Read(std::string("n/") + kB + "/backlinks"), "");
  EXPECT_EQ(Read("n/" + id + "/backlinks"), "");
  Finish();
}

TEST_F(Creation, TwoNewCommandsInQuickSuccession) {
  ASSERT_GE(Start(), 0);
  std::vector<int> before = acme_.Windows();
  ASSERT_TRUE(acme_.Execute(win_, "New", true, "'One'").has_value());
  ASSERT_TRUE(acme_.Execute(win_, "New", true, "'Two'").has_value());
  Settle(win_);
  std::vector<int> fresh = AwaitNewWindows(before, 2);
  ASSERT_EQ(fresh.size(), 2u);
  std::vector<std::string> names = {Name(fresh[0]), Name(fresh[1])};
  std::sort(names.begin(), names.end(), [](auto& a, auto& b) {
    return a.find("--one") != std::string::npos &&
           b.find("--one") == std::string::npos;
  });
  const std::string one = IdOf(names[0]), two = IdOf(names[1]);
  EXPECT_EQ(names[0], doc_ + "/" + one + "--one.md");
  EXPECT_EQ(names[1], doc_ + "/" + two + "--two.md");
  EXPECT_NE(one, two);
  EXPECT_EQ(Ids(), (std::vector<std::string>{kA, kB, one, two}));
  // Each is saved to a file of its own and stays one note.
  for (int w : fresh) SaveAndSync(w);
  EXPECT_EQ(Tree(), (std::vector<std::string>{kFileA, kFileB, one + "--one.md",
                                              two + "--two.md"}));
  Exec("Get");
  EXPECT_EQ(Body(win_),
            two + " | Two | \n" + one + " | One | \n" + kLineB + kLineA);
  Finish();
}

TEST_F(Creation, MalformedLogLineIsLoggedAndTheLogReopened) {
  ASSERT_GE(Start(), 0);
  for (const std::string raw : {"garbage\n", "12 put\n"}) {
    SCOPED_TRACE(raw);
    const int seen = Count("sync: error reading acme log: ");
    Inject(raw);
    ASSERT_TRUE(acme_.WaitFor(
        [&] { return Count("sync: error reading acme log: ") > seen; }));
  }
  EXPECT_THAT(Err(), ContainsRegex("(^|\n)[0-9]{4}/[0-9]{2}/[0-9]{2} "
                                   "[0-9]{2}:[0-9]{2}:[0-9]{2} sync: error "
                                   "reading acme log: malformed log event\n"));
  EXPECT_EQ(Count("sync: error reading acme log: malformed log event"), 2);
  EXPECT_EQ(Count("sync: failed to open acme log"), 0);

  // The follower goes on: a later save still syncs.
  const int note = New("'After the noise'");
  ASSERT_GE(note, 0);
  const std::string id = IdOf(Name(note));
  Replace(note, "After the noise", "After all");
  SaveAndSync(note);
  EXPECT_EQ(Read("n/" + id + "/title"), "After all");
  EXPECT_EQ(Tree(),
            (std::vector<std::string>{kFileA, kFileB, id + "--after-all.md"}));
  Finish();
}

// --- Bad input.

TEST_F(Creation, NewRefusesBadTitlesAndTags) {
  struct Case {
    std::string arg, log;
  };
  const std::string kTags =
      "tags must be comma-delimited lowercase unicode words (no spaces)";
  const Case cases[] = {
      {"'It's mine'", kTags},  // the title ends at the second quote
      {"''", "title cannot be empty"},
      {"'' tag", "title cannot be empty"},
      {"'Unclosed", "title must be single-quoted (missing closing quote)"},
      {"Bare words", "title must be single-quoted"},
      {"\"Double\"", "title must be single-quoted"},
      {"'T' Work", kTags},
      {"'T' a, b", kTags},
      {"'T' a,,b", kTags},
      {"'T' a,", kTags},
      {"'T' ==sig Work", kTags},
  };
  ASSERT_GE(Start(), 0);
  const std::string listing = Body(win_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arg);
    const int seen = Count("failed to create note: ");
    Exec("New", c.arg);
    EXPECT_EQ(Count("failed to create note: "), seen + 1);
    EXPECT_THAT(Err(),
                ::testing::EndsWith("failed to create note: " + c.log + "\n"));
    EXPECT_EQ(Body(win_), listing);
  }
  EXPECT_EQ(Ids(), (std::vector<std::string>{kA, kB}));
  EXPECT_EQ(acme_.Windows().size(), 1u);
  EXPECT_EQ(Tree(), (std::vector<std::string>{kFileA, kFileB}));
  Finish();
}

TEST_F(Creation, SavedTitlesThatNewCannotTakeAreRegistered) {
  ASSERT_GE(Start(), 0);
  // "new" refuses a quote in a title; a saved file is registered as it
  // is, whatever its title.
  const std::string file = doc_ + "/20200101T101010--its-mine.md";
  const std::string content = "---\ntitle:      It's mine\n---\n";
  const int w = acme_.CreateWindow(file, content);
  SaveAndSync(w);
  EXPECT_EQ(Ids(), (std::vector<std::string>{kA, kB, "20200101T101010"}));
  EXPECT_EQ(Read("n/20200101T101010/title"), "It's mine");
  EXPECT_EQ(ReadFile(file), content);
  EXPECT_EQ(acme_.Windows().size(), 2u);
  EXPECT_THAT(Err(), Not(HasSubstr("sync:")));
  Finish();
}

TEST_F(Creation, QuotesAndEmptyTitlesThatNewTakes) {
  ASSERT_GE(Start(), 0);
  // Double quotes pass New and come back whole: the title is written
  // bare (valid YAML as it is) and read back as written.
  const int quoted = New("'Say \"hi\"'");
  ASSERT_GE(quoted, 0);
  const std::string qid = IdOf(Name(quoted));
  EXPECT_EQ(Name(quoted), doc_ + "/" + qid + "--say-hi.md");
  EXPECT_THAT(Body(quoted), HasSubstr("title:      Say \"hi\"\n"));
  SaveAndSync(quoted);
  EXPECT_EQ(Read("n/" + qid + "/title"), "Say \"hi\"");
  EXPECT_TRUE(stdfs::exists(doc_ + "/" + qid + "--say-hi.md"));

  // Nothing after "/:": an empty title, a name with an empty title part.
  const int empty = New("'drafts/:'");
  ASSERT_GE(empty, 0);
  const std::string eid = IdOf(Name(empty));
  EXPECT_EQ(Name(empty), doc_ + "/drafts/" + eid + "--.md");
  EXPECT_EQ(Read("n/" + eid + "/title"), "");
  Append(empty, "Untitled thoughts.\n");
  SaveAndSync(empty);
  EXPECT_EQ(Tree(),
            (std::vector<std::string>{kFileA, kFileB, qid + "--say-hi.md",
                                      "drafts/" + eid + "--.md"}))
      << Err();
  EXPECT_THAT(ReadFile(doc_ + "/drafts/" + eid + "--.md"),
              HasSubstr("Untitled thoughts.\n"));
  EXPECT_EQ(Ids().size(), 4u) << Read("index") << Err();
  Finish();
}

TEST_F(Creation, FileThatVanishesBetweenSaveAndSync) {
  ASSERT_GE(Start(), 0);
  const int note = New("'Gone soon'");
  ASSERT_GE(note, 0);
  const std::string path = Name(note);
  const std::string id = IdOf(path);
  SaveAndSync(note);
  ASSERT_TRUE(stdfs::exists(path));

  // A known note: the sync fails and is logged; the record stays.
  stdfs::remove(path);
  Inject(std::to_string(note) + " put " + path + "\n");
  EXPECT_THAT(Err(), HasSubstr("sync: failed to sync " + path +
                               ": failed to read file: "));
  EXPECT_EQ(Read("n/" + id + "/title"), "Gone soon");
  EXPECT_EQ(Read("n/" + id + "/path"), path);

  // An unknown one: there is no file to register; nothing changes.
  const std::string unknown = doc_ + "/20200101T101010--never-there__x.md";
  const size_t windows = acme_.Windows().size();
  Inject("99 put " + unknown + "\n");
  EXPECT_THAT(Err(), HasSubstr("sync: failed to register " + unknown + ": "));
  EXPECT_EQ(Ids(), (std::vector<std::string>{kA, kB, id}));
  EXPECT_EQ(acme_.Windows().size(), windows);
  EXPECT_EQ(Tree(), (std::vector<std::string>{kFileA, kFileB}));
  Finish();
}

TEST_F(Creation, NotesDirectorySwitchedWhileANoteIsOpen) {
  const std::string other = root_ + "/other";
  constexpr char kO[] = "20230303T100000";
  Put(other + "/" + kO + "--elsewhere.md",
      "---\ntitle:      Elsewhere\n---\n\nOther tree.\n");
  ASSERT_GE(Start(), 0);
  const int note = New("'Pending' work");
  ASSERT_GE(note, 0);
  const std::string path = Name(note);
  const std::string id = IdOf(path);
  Append(note, "Written before the switch.\n");

  ASSERT_TRUE(Write("ctl", "cd " + other).has_value());
  Replace(note, "title:      Pending", "title:      Pending more");
  const std::string edited = Body(note);
  // The file lies outside the served directory now: saved by Acme, left
  // alone by the follower.
  SaveAndSync(note);
  EXPECT_EQ(ReadFile(path), edited);
  EXPECT_EQ(Ids(), std::vector<std::string>{kO});
  EXPECT_EQ(acme_.Windows().size(), 2u);
  EXPECT_EQ(Tree(), (std::vector<std::string>{kFileA, kFileB,
                                              id + "--pending__work.md"}));
  Exec("Look");
  EXPECT_EQ(Body(win_), std::string(kO) + " | Elsewhere | \n");

  // A New now goes to the new directory.
  const int there = New("'Over there'");
  ASSERT_GE(there, 0);
  EXPECT_EQ(stdfs::path(Name(there)).parent_path().string(), other);

  // Back home, the saved note is loaded with what the user wrote.
  ASSERT_TRUE(Write("ctl", "cd " + doc_).has_value());
  EXPECT_EQ(Read("n/" + id + "/title"), "Pending more");
  EXPECT_EQ(ReadFile(path), edited);
  EXPECT_THAT(ReadFile(other + "/" + kO + "--elsewhere.md"),
              HasSubstr("Other tree.\n"));
  Finish();
}

// --- Without Acme.

TEST_F(Creation, NoAcmeToStartWith) {
  acme_.Stop();
  Child run = Launch({});
  EXPECT_EQ(Wait(run), 1);
  const std::string err = ReadFile(run.err);
  // A line of the logger, with Acme's error.
  EXPECT_THAT(err, ContainsRegex("(^|\n)[0-9/]{10} [0-9:]{8} tavelo: cannot "
                                 "reach acme in " +
                                 Literal(ns_) + ": .*acme"));
  // The follower may or may not have got as far as its own line before the
  // program ended; if it did, it is this one.
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.find("sync: ") == std::string::npos) continue;
    EXPECT_THAT(line, ContainsRegex("^[0-9/]{10} [0-9:]{8} sync: failed to "
                                    "open acme log: .+"));
  }
  EXPECT_EQ(Tree(), (std::vector<std::string>{kFileA, kFileB}));
}

TEST_F(Creation, AcmeGoingAwayEndsTheProgram) {
  ASSERT_GE(Start(), 0);
  acme_.Stop();
  const int status = Wait(run_);
  EXPECT_EQ(status, 0) << Err();
  std::istringstream in(Err());
  for (std::string line; std::getline(in, line);) {
    if (line.find("sync: ") == std::string::npos) continue;
    EXPECT_THAT(line, ContainsRegex("sync: (error reading|failed to open) "
                                    "acme log: .+"));
  }
  EXPECT_EQ(Tree(), (std::vector<std::string>{kFileA, kFileB}));
}

}  // namespace
}  // namespace tavelo::e2e
