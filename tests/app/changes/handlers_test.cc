// The service's changes of note files in every block form, the reload and
// Trn, against real files and the real service running in this process.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "9p/conn.h"
#include "app/callbacks.h"
#include "base/log.h"
#include "note/metadata.h"
#include "service/client.h"
#include "service/fs.h"
#include "store/loader.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/service_files.h"

namespace tavelo::app {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;

using testfiles::Get;
using testfiles::LogCapture;
using testfiles::MakeTempDir;
using testfiles::Put;
using testfiles::Tree;

// Starts the service once for this test program, with Trn from the build on
// PATH.
class ServiceEnvironment : public ::testing::Environment {
 public:
  // The fresh home comes first because the path handed to StartServer is built from it. A fatal
  // failure here makes gtest run no test at all.
  void SetUp() override {
    std::string home = testfiles::UseFreshHomeAndNamespace("handlers");
    auto r = service::StartServer({}, home + "/doc", service::Callbacks{});
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
};

// Initialising this constant registers the environment before main runs the tests; nothing else
// uses it. gtest takes ownership of the object and deletes it.
const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

constexpr auto Write = testfiles::WriteOver9P;
constexpr auto Read = testfiles::MustReadOver9P;

// A fresh notes tree that the service switches to.
class HandlersTest : public ::testing::Test {
 protected:
  // The service is not told of the new directory yet: a test first puts its files there and then
  // calls Load. One service is shared by all tests, so until that call it is still on the tree it
  // had before.
  void SetUp() override { dir_ = MakeTempDir("notes"); }
  void TearDown() override { stdfs::remove_all(dir_); }

  // Switches the service to the tree as it is now.
  void Load() {
    auto r = Write("ctl", "cd " + dir_);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  std::string dir_;
};

// The four blocks state the same title, tag, identifier and empty signature, so a test can swap
// the form and expect the same file name. Tests edit copies by searching for texts such as "Old
// title" and "[a]", so a change of wording here breaks them.
const char kOrg[] =
    "#+title:      Old title\n#+date:       [2024-01-01 Mon 12:00]\n"
    "#+filetags:   :a:\n#+identifier: 20240101T120000\n"
    "#+signature:  \n\nBody text.\n";
const char kYaml[] =
    "---\ntitle:      Old title\ndate:       2024-01-01 Mon 12:00\n"
    "tags:       [a]\nidentifier: 20240101T120000\nsignature:  \n---\n\n"
    "Body text.\n";
const char kToml[] =
    "+++\ntitle      = Old title\ndate       = 2024-01-01 Mon 12:00\n"
    "tags       = [a]\nidentifier = 20240101T120000\nsignature  = \n+++\n\n"
    "Body text.\n";
const char kTxt[] =
    "title:      Old title\ndate:       2024-01-01 Mon 12:00\n"
    "tags:       a\nidentifier: 20240101T120000\nsignature:  \n"
    "---------------------------\n\nBody text.\n";

// title_line is the title line expected after the change, without its newline. It differs by form:
// the TOML title stands unquoted in kToml but is written back in quotes.
struct FormCase {
  std::string ext, content, title_line;
};

TEST_F(HandlersTest, TitleChangeRenamesAndRewritesEveryForm) {
  const FormCase cases[] = {
      {".org", kOrg, "#+title:      New Title"},
      {".md", kYaml, "title:      New Title"},
      {".md", kToml, "title      = \"New Title\""},
      {".txt", kTxt, "title:      New Title"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title_line + c.ext);
    // The cases share one directory and one identifier, so the file of the case before must go
    // before the service loads the next.
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    std::string old = dir_ + "/20240101T120000--old-title__a" + c.ext;
    Put(old, c.content);
    Load();
    ASSERT_TRUE(Write("n/20240101T120000/title", "New Title").has_value());
    std::string want = dir_ + "/20240101T120000--new-title__a" + c.ext;
    // Comparing the whole listing also shows that the old name is gone and that no extra file is
    // left beside the new one.
    EXPECT_EQ(Tree(dir_),
              std::vector<std::string>{stdfs::path(want).filename().string()});
    std::string content = Get(want);
    EXPECT_THAT(content, HasSubstr(c.title_line + "\n"));
    EXPECT_THAT(content, HasSubstr("Body text.\n"));
    EXPECT_EQ(Read("n/20240101T120000/path"), want);
  }
}

// Every change of a note takes its aliases from the block as it then is:
// here another editor changes them on disk, and a title written over 9P,
// then "r", carry what the block says into the record.
TEST_F(HandlersTest, AChangeTakesTheAliasesTheBlockThenStates) {
  using Strings = std::vector<std::string>;
  const std::string id = "20240101T120000";
  auto aliases = [&] {
    auto note = service::FindNote(id);
    // A failed lookup gives a value that no check expects, so it cannot pass for the empty alias
    // list at the end.
    return note ? (*note)->aliases : Strings{"no such note"};
  };
  auto with_aliases = [](std::string yaml, const std::string& line) {
    return yaml.insert(yaml.find("identifier:"), line);
  };
  const std::string old = dir_ + "/" + id + "--old-title__a.md";
  Put(old, with_aliases(kYaml, "aliases:    [before]\n"));
  Load();
  ASSERT_EQ(aliases(), Strings{"before"});

  // The file now uses the multi-line list form, and Load is not called again: only the title write
  // can bring the new aliases into the record.
  Put(old, with_aliases(kYaml, "aliases:\n  - Other name\n  - second\n"));
  ASSERT_TRUE(Write("n/" + id + "/title", "New Title").has_value());
  EXPECT_EQ(aliases(), (Strings{"Other name", "second"}));
  const std::string renamed = dir_ + "/" + id + "--new-title__a.md";
  ASSERT_EQ(Read("n/" + id + "/path"), renamed);

  std::string unaliased = Get(renamed);
  // Renaming the key leaves its items under a key that gives no aliases; 8 is the length of
  // "aliases:". The "r" must then empty the record's list and leave the file as it is.
  unaliased.replace(unaliased.find("aliases:"), 8, "see-also:");
  Put(renamed, unaliased);
  ASSERT_TRUE(Write("n/" + id + "/ctl", "r").has_value());
  EXPECT_EQ(aliases(), Strings{});
  EXPECT_EQ(Get(renamed), unaliased);
}

TEST_F(HandlersTest, TagsAndSignatureRenameInSubdirectory) {
  std::string old = dir_ + "/projects/20240101T120000--old-title__a.md";
  Put(old, kYaml);
  Load();
  ASSERT_TRUE(Write("n/20240101T120000/keywords", " x , y ").has_value());
  // This write must start from the path the first one left in the record, as the file has been
  // renamed by then. The name takes the folded form rev==2, while the block keeps Rev 2 as
  // written.
  ASSERT_TRUE(Write("n/20240101T120000/signature", "Rev 2").has_value());
  std::string want =
      dir_ + "/projects/20240101T120000==rev==2--old-title__x_y.md";
  EXPECT_EQ(Tree(dir_),
            std::vector<std::string>{
                "projects/20240101T120000==rev==2--old-title__x_y.md"});
  std::string content = Get(want);
  EXPECT_THAT(content, HasSubstr("tags:       [x, y]\n"));
  EXPECT_THAT(content, HasSubstr("signature:  Rev 2\n"));
  EXPECT_EQ(Read("n/20240101T120000/path"), want);
}

TEST_F(HandlersTest, UpperCaseExtensionIsNormalised) {
  Put(dir_ + "/20240101T120000--old-title__a.ORG", kOrg);
  Load();
  // The title written is the one the note already has, so only the extension changes: a write
  // rebuilds the name even when its value is the same.
  ASSERT_TRUE(Write("n/20240101T120000/title", "Old title").has_value());
  EXPECT_EQ(Tree(dir_),
            std::vector<std::string>{"20240101T120000--old-title__a.org"});
}

TEST_F(HandlersTest, EncryptedNoteIsRenamedButNotTouched) {
  const std::string secret = "\x85\x02binary-ciphertext\x00\xff";
  Put(dir_ + "/20240101T120000--old-title__a.md.gpg", secret);
  Load();
  ASSERT_TRUE(Write("n/20240101T120000/title", "Fresh Name").has_value());
  std::string want = dir_ + "/20240101T120000--fresh-name__a.md.gpg";
  EXPECT_EQ(Tree(dir_),
            std::vector<std::string>{"20240101T120000--fresh-name__a.md.gpg"});
  EXPECT_EQ(Get(want), secret);
}

TEST_F(HandlersTest, MarkdownWithoutBlockGetsYamlBlockAndKeepsExtension) {
  Put(dir_ + "/20240101T120000--plain.md", "# Heading\n\nNo block here.\n");
  Load();
  // The identifier can come only from the file name here, and it must end up in the new block
  // along with the title.
  ASSERT_TRUE(Write("n/20240101T120000/title", "With Block").has_value());
  std::string want = dir_ + "/20240101T120000--with-block.md";
  ASSERT_EQ(Tree(dir_),
            std::vector<std::string>{"20240101T120000--with-block.md"});
  std::string content = Get(want);
  EXPECT_TRUE(content.starts_with("---\ntitle:      With Block\n")) << content;
  EXPECT_THAT(content, HasSubstr("identifier: 20240101T120000\n"));
  EXPECT_THAT(content, HasSubstr("# Heading\n\nNo block here.\n"));
}

TEST_F(HandlersTest, BlockWithoutIdentifierTakesTheServicesIdentifier) {
  // The service knows the identifier from the file name while the block lacks it, so the write has
  // to add that line to the block.
  Put(dir_ + "/20240101T120000--x.org",
      "#+title:      x\n#+filetags:   :a:\n\nBody\n");
  Load();
  ASSERT_TRUE(Write("n/20240101T120000/title", "Named").has_value());
  // The name follows the block, whose tag the old name lacked.
  ASSERT_EQ(Tree(dir_),
            std::vector<std::string>{"20240101T120000--named__a.org"});
  EXPECT_EQ(Read("n/20240101T120000/keywords"), "a");
  EXPECT_THAT(Get(dir_ + "/20240101T120000--named__a.org"),
              HasSubstr("#+identifier: 20240101T120000\n"));
}

TEST_F(HandlersTest, VanishedFileChangesNothing) {
  std::string old = dir_ + "/20240101T120000--old-title__a.md";
  Put(old, kYaml);
  Load();
  // The removal comes after Load, so the record still names the file. The write must fail without
  // altering the record: path and title read back as before, and no file appears under the new
  // name.
  stdfs::remove(old);
  auto r = Write("n/20240101T120000/title", "Other");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("no such file or directory"));
  EXPECT_TRUE(Tree(dir_).empty());
  EXPECT_EQ(Read("n/20240101T120000/path"), old);
  EXPECT_EQ(Read("n/20240101T120000/title"), "Old title");
}

TEST_F(HandlersTest, PathsOutsideTheNotesDirectoryAreNeverTouched) {
  std::string outside = MakeTempDir("outside");
  std::string victim = outside + "/20240101T120000--old-title__a.md";
  Put(victim, kYaml);
  // The note inside has the same file name as the victim, so a mix-up of the two directories would
  // show in the victim's content or in a listing.
  Put(dir_ + "/20240101T120000--old-title__a.md", kYaml);
  Load();
  // The record cannot be pointed outside; neither an update nor a delete
  // reaches the file there.
  auto moved = Write("n/20240101T120000/path", victim);
  ASSERT_FALSE(moved.has_value());
  EXPECT_THAT(moved.error().message(),
              HasSubstr("outside the notes directory"));
  ASSERT_TRUE(Write("n/20240101T120000/title", "Changed").has_value());
  EXPECT_EQ(Get(victim), kYaml);
  EXPECT_EQ(Tree(outside),
            std::vector<std::string>{"20240101T120000--old-title__a.md"});
  ASSERT_TRUE(Write("n/20240101T120000/ctl", "d").has_value());
  EXPECT_TRUE(stdfs::exists(victim));
  EXPECT_TRUE(Tree(dir_).empty());
  stdfs::remove_all(outside);
}

TEST_F(HandlersTest, TagCarryingSeparatorsAreRefused) {
  Put(dir_ + "/20240101T120000--old-title__a.md", kYaml);
  Load();
  // A tag becomes part of the file name, where a slash would make the rename leave the directory.
  // The refusal has to come before any work on the file, so both name and block stay.
  auto r = Write("n/20240101T120000/keywords", "../../escaped");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message(), HasSubstr("invalid tag"));
  EXPECT_EQ(Tree(dir_),
            std::vector<std::string>{"20240101T120000--old-title__a.md"});
  EXPECT_EQ(Get(dir_ + "/20240101T120000--old-title__a.md"), kYaml);
}

TEST_F(HandlersTest, DeleteRemovesTheRecordedFileOnly) {
  Put(dir_ + "/20240101T120000--keep.md", kYaml);
  Put(dir_ + "/20240202T120000--gone.md", "x");
  Put(dir_ + "/20240202T120000--gone.md.bak", "y");
  Load();
  // Two files carry this identifier, and the .bak one is loaded as well. The "d" must take the
  // first record and its own path, not everything that matches the identifier.
  ASSERT_TRUE(Write("n/20240202T120000/ctl", "d").has_value());
  EXPECT_EQ(Tree(dir_),
            (std::vector<std::string>{"20240101T120000--keep.md",
                                      "20240202T120000--gone.md.bak"}));
  // The backup copy was a record of its own; only the first one is gone.
  std::string index = Read("index");
  // The first and last positions agree unless the identifier still stands twice in the index.
  EXPECT_EQ(index.find("20240202T120000"), index.rfind("20240202T120000"));
}

// Runs Trn from the build for id, reaching this process's service; its exit
// status.
int RunTrnHere(const std::string& id) {
  // The child inherits this process's environment unchanged, so it looks for the service where
  // this process set it up. This thread then blocks in waitpid while the service answers from
  // others.
  pid_t pid = fork();
  if (pid == 0) {
    std::string bin = std::string(TAVELO_BINARY_DIR) + "/tools/trn/Trn";
    std::string arg = "--id=" + id;
    execl(bin.c_str(), bin.c_str(), arg.c_str(), (char*)nullptr);
    // Reached only when execl fails. _exit skips the atexit handlers and stream buffers copied
    // from the parent, and 127 is not a status the tests expect.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(HandlersTest, TrnHasTheServiceRenameSoItsRecordFollows) {
  std::string old = dir_ + "/20240101T120000--old-title__a.md";
  Put(old, kYaml);
  Load();
  // Only the block is edited; the file name still says old-title__a. Trn has to derive
  // by-hand__a_b from the block, and the file's bytes must come through the rename unchanged.
  std::string edited = kYaml;
  edited.replace(edited.find("Old title"), 9, "By Hand");
  edited.replace(edited.find("[a]"), 3, "[a, b]");
  Put(old, edited);
  EXPECT_EQ(RunTrnHere("20240101T120000"), 0);
  std::string want = dir_ + "/20240101T120000--by-hand__a_b.md";
  EXPECT_EQ(Tree(dir_),
            std::vector<std::string>{"20240101T120000--by-hand__a_b.md"});
  EXPECT_EQ(Get(want), edited);
  // The service's record, and so the listing, took the new values.
  EXPECT_EQ(Read("n/20240101T120000/path"), want);
  EXPECT_EQ(Read("n/20240101T120000/title"), "By Hand");
  EXPECT_EQ(Read("n/20240101T120000/keywords"), "a,b");
  EXPECT_THAT(Read("index"), HasSubstr("20240101T120000 | By Hand | a,b"));
}

TEST_F(HandlersTest, TrnFindsAFileMovedBehindTheServicesBack) {
  Put(dir_ + "/20240101T120000--old-title__a.md", kYaml);
  Load();
  std::string edited = kYaml;
  edited.replace(edited.find("Old title"), 9, "Moved");
  // The record still points at the top directory, while the file now lies in sub under another
  // name. The result must combine the directory where the file is found with the title from its
  // block, and the record must take both.
  stdfs::create_directories(dir_ + "/sub");
  stdfs::remove(dir_ + "/20240101T120000--old-title__a.md");
  Put(dir_ + "/sub/20240101T120000--by-hand.md", edited);
  EXPECT_EQ(RunTrnHere("20240101T120000"), 0);
  std::string want = dir_ + "/sub/20240101T120000--moved__a.md";
  EXPECT_EQ(Tree(dir_),
            std::vector<std::string>{"sub/20240101T120000--moved__a.md"});
  EXPECT_EQ(Read("n/20240101T120000/path"), want);
  EXPECT_EQ(Read("n/20240101T120000/title"), "Moved");
}

TEST_F(HandlersTest, TrnRenamesANoteTheServiceDoesNotKnowItself) {
  // Loading the empty tree first leaves the service without a record for the file put there next.
  // Trn must then rename it on its own, and the index must not gain the identifier.
  Load();
  std::string edited = kYaml;
  edited.replace(edited.find("Old title"), 9, "Unlisted");
  Put(dir_ + "/20240101T120000--whatever.md", edited);
  EXPECT_EQ(RunTrnHere("20240101T120000"), 0);
  EXPECT_EQ(Tree(dir_),
            std::vector<std::string>{"20240101T120000--unlisted__a.md"});
  EXPECT_THAT(Read("index"), ::testing::Not(HasSubstr("20240101T120000")));
}

TEST_F(HandlersTest, TrnReportsTheServicesRefusal) {
  // The name the block gives is taken by a file made after the load: the
  // service refuses, and both files stay.
  Put(dir_ + "/20240101T120000--one.md", kYaml);
  Load();
  std::string edited = kYaml;
  edited.replace(edited.find("Old title"), 9, "Taken");
  // The edit comes after Load, so the record says Old title while the block says Taken. As the
  // rename fails, the record must keep its old title too, and not take over part of the block.
  Put(dir_ + "/20240101T120000--one.md", edited);
  Put(dir_ + "/20240101T120000--taken__a.md", "another file\n");
  EXPECT_EQ(RunTrnHere("20240101T120000"), 1);
  EXPECT_EQ(Get(dir_ + "/20240101T120000--one.md"), edited);
  EXPECT_EQ(Get(dir_ + "/20240101T120000--taken__a.md"), "another file\n");
  EXPECT_EQ(Read("n/20240101T120000/path"), dir_ + "/20240101T120000--one.md");
  EXPECT_EQ(Read("n/20240101T120000/title"), "Old title");
}

// Runs Get's reconcile in the process's service.
Result<> Reload() {
  auto r = service::Reconcile();
  if (!r) return Fail(r.error());
  return {};
}

TEST_F(HandlersTest, ReloadFollowsMovesDropsDeletionsAndRereads) {
  Put(dir_ + "/20240101T120000--moved.md", kYaml);
  Put(dir_ + "/20240102T120000--deleted.md", kYaml);
  Put(dir_ + "/20240103T120000--edited.org", kOrg);
  // Ciphertext has no readable block, so title and keywords come from the name: plain-name gives
  // "plain name" and p_q gives "p,q".
  Put(dir_ + "/20240104T120000--plain-name__p_q.gpg", "cipher");
  Load();
  // Changes made by hand behind the service's back.
  stdfs::rename(dir_ + "/20240101T120000--moved.md",
                dir_ + "/20240101T120000--moved-elsewhere.md");
  stdfs::remove(dir_ + "/20240102T120000--deleted.md");
  std::string edited = kOrg;
  edited.replace(edited.find("Old title"), 9, "Edited by hand");
  Put(dir_ + "/20240103T120000--edited.org", edited);
  Put(dir_ + "/20240105T120000--unlisted.md", kYaml);

  LogCapture log;
  ASSERT_TRUE(Reload().has_value());
  EXPECT_EQ(Read("n/20240101T120000/path"),
            dir_ + "/20240101T120000--moved-elsewhere.md");
  // The block wins over the name: the file is now called moved-elsewhere, yet its title stays what
  // kYaml says.
  EXPECT_EQ(Read("n/20240101T120000/title"), "Old title");
  std::string index = Read("index");
  EXPECT_THAT(index, ::testing::Not(HasSubstr("20240102T120000")));
  // A file made by hand is found.
  EXPECT_THAT(index, HasSubstr("20240105T120000"));
  EXPECT_EQ(Read("n/20240103T120000/title"), "Edited by hand");
  EXPECT_EQ(Read("n/20240104T120000/title"), "plain name");
  EXPECT_EQ(Read("n/20240104T120000/keywords"), "p,q");
  // The pass changes no file: the unlisted one and the rest are as they were.
  EXPECT_EQ(Tree(dir_),
            (std::vector<std::string>{"20240101T120000--moved-elsewhere.md",
                                      "20240103T120000--edited.org",
                                      "20240104T120000--plain-name__p_q.gpg",
                                      "20240105T120000--unlisted.md"}));
}

TEST_F(HandlersTest, ReloadUnderAFilterReconcilesTheWholeTree) {
  Put(dir_ + "/20240101T120000--found.md", kYaml);
  Put(dir_ + "/20240102T120000--not-found.md", kYaml);
  Load();
  ASSERT_TRUE(Write("ctl", "filter 20240101").has_value());
  std::filesystem::create_directories(dir_ + "/elsewhere");
  stdfs::rename(dir_ + "/20240102T120000--not-found.md",
                dir_ + "/elsewhere/20240102T120000--not-found.md");
  Put(dir_ + "/20240103T120000--new.md", kYaml);
  ASSERT_TRUE(Reload().has_value());
  // The filtered view still shows what it showed.
  std::string filtered = Read("index");
  EXPECT_THAT(filtered, HasSubstr("20240101T120000"));
  EXPECT_THAT(filtered, ::testing::Not(HasSubstr("20240102T120000")));
  // Without an argument the filter is lifted. That must happen before the index is checked for the
  // new note, and it also leaves the shared service unfiltered for later tests.
  ASSERT_TRUE(Write("ctl", "filter").has_value());
  std::string index = Read("index");
  EXPECT_THAT(index, HasSubstr("20240103T120000"));
  EXPECT_EQ(Read("n/20240102T120000/path"),
            dir_ + "/elsewhere/20240102T120000--not-found.md");
}

TEST_F(HandlersTest, ReloadLeavesANoteBeingCreatedAlone) {
  Load();
  ASSERT_TRUE(Write("new", "'Fresh'").has_value());
  std::string index = Read("index");
  ASSERT_THAT(index, HasSubstr("| Fresh |"));
  ASSERT_TRUE(Reload().has_value());
  // The test does not know the new note's identifier, so it compares the whole index with the one
  // read before the pass.
  EXPECT_EQ(Read("index"), index);
}

// Trn as a process: exit status, standard error.
struct Outcome {
  int status;
  std::string err;
};

// Unlike RunTrnHere, this takes the arguments as they are, keeps standard error and can give the
// child a namespace of its own; an empty ns leaves the inherited one.
Outcome RunTrn(const std::vector<std::string>& args,
               const std::string& ns = "") {
  std::string err_file = MakeTempDir("trnerr") + "/err";
  pid_t pid = fork();
  if (pid == 0) {
    // Both changes are made after the fork, so this process keeps its own NAMESPACE and stderr;
    // the redirected descriptor lasts through execv.
    if (!ns.empty()) setenv("NAMESPACE", ns.c_str(), 1);
    freopen(err_file.c_str(), "w", stderr);
    std::vector<char*> argv;
    std::string bin = std::string(TAVELO_BINARY_DIR) + "/tools/trn/Trn";
    argv.push_back(bin.data());
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WEXITSTATUS(status), Get(err_file)};
}

class TrnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty namespace: no service answers, so Trn uses HOME/doc.
    fresh_ = std::make_unique<testfiles::FreshHome>("trn");
    ns_ = fresh_->ns();
    home_ = fresh_->home();
    doc_ = fresh_->doc();
  }
  // RunTrn passes on a namespace but not a home, so HOME is changed here around the fork and
  // restored afterwards. The old value is copied into a string because setenv may invalidate the
  // pointer that getenv returned.
  Outcome Trn(const std::vector<std::string>& args) {
    std::string old_home = getenv("HOME");
    setenv("HOME", home_.c_str(), 1);
    Outcome o = RunTrn(args, ns_);
    setenv("HOME", old_home.c_str(), 1);
    return o;
  }
  std::unique_ptr<testfiles::FreshHome> fresh_;
  std::string ns_, home_, doc_;
};

TEST_F(TrnTest, RenamesAfterFrontMatterWithoutAService) {
  std::string yaml = kYaml;
  yaml.replace(yaml.find("Old title"), 9, "Renamed Note");
  // The file lies in a subdirectory and must stay there: Trn searches the tree by identifier and
  // changes only the last part of the path.
  Put(doc_ + "/sub/20240101T120000--whatever.md", yaml);
  Outcome o = Trn({"--id=20240101T120000"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(Tree(doc_), std::vector<std::string>{
                            "sub/20240101T120000--renamed-note__a.md"});
  // Already right: nothing to do, still success.
  o = Trn({"--id=20240101T120000"});
  EXPECT_EQ(o.status, 0) << o.err;
}

// Trn names the file after the values the loader reads from it: a block
// without a title gives the first heading's, tags follow the tag rule, and
// a block that cannot be read leaves the name's values, logged once.
TEST_F(TrnTest, NamesTheFileAfterWhatTheLoaderReads) {
  struct Case {
    std::string name, content, renamed;
    std::string logged;  // what the one log line says, or "" for none
  };
  const Case cases[] = {
      {"20240101T120000--from-name.md",
       "---\ntags: [a]\nidentifier: 20240101T120000\n---\n\n"
       "# Heading Wins\n\nBody.\n",
       "20240101T120000--heading-wins__a.md", ""},
      {"20240101T120000--from-name__x.org",
       ":PROPERTIES:\n:ID:       3f9b\n:END:\n"
       "#+filetags: :Work:b:\n\n* Org Heading\n",
       "20240101T120000--org-heading__work_b.org", ""},
      {"20240101T120000==sig--from-name__a.md",
       "+++\ntitle = \"Old\"\njust some words\n+++\n\n# Heading\n",
       "20240101T120000==sig--from-name__a.md",
       "block cannot be read (line 3: not a key line)"},
      {"20240101T120000--from-name.md",
       "---\ntitle: tab\there\n---\n\n# Heading\n",
       "20240101T120000--heading.md",
       "the block's title holds a control character; ignoring it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(doc_);
    Put(doc_ + "/" + c.name, c.content);
    Outcome o = Trn({"--id=20240101T120000"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(Tree(doc_), std::vector<std::string>{c.renamed});
    EXPECT_EQ(Get(doc_ + "/" + c.renamed), c.content);
    if (c.logged.empty()) {
      EXPECT_EQ(o.err, "");
    } else {
      // One newline means one log line. It names the file as it was called before the rename.
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
      EXPECT_THAT(o.err, HasSubstr(c.name + ": " + c.logged));
    }
    // The loader reads the renamed file as the values its name states.
    auto loaded = store::LoadAll(doc_);
    ASSERT_TRUE(loaded.has_value());
    ASSERT_EQ(loaded->size(), 1u);
    const note::Metadata& md = *loaded->front();
    EXPECT_EQ(
        note::BuildFilename({md.title, md.tags, md.identifier, md.signature},
                            note::FullExtension(md.path)),
        c.renamed);
  }
}

TEST_F(TrnTest, RefusesBadArgumentsMissingDuplicateAndExistingTargets) {
  Outcome usage = Trn({});
  // For bad arguments any nonzero status will do, whereas a run that fails on the files gives
  // exactly 1. An empty identifier, a single dash and a surplus argument must all be refused.
  EXPECT_NE(usage.status, 0);
  EXPECT_THAT(usage.err, HasSubstr("usage: Trn --id=IDENTIFIER"));
  EXPECT_NE(Trn({"--id="}).status, 0);
  EXPECT_NE(Trn({"-id=20240101T120000"}).status, 0);
  EXPECT_NE(Trn({"--id=20240101T120000", "extra"}).status, 0);

  Outcome missing = Trn({"--id=20240101T120000"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_THAT(missing.err, HasSubstr("no file for identifier 20240101T120000"));

  Put(doc_ + "/20240101T120000--one.md", kYaml);
  Put(doc_ + "/20240101T120000--two.md", kYaml);
  // Neither file can be preferred when two carry the identifier, so Trn has to name both and
  // rename none.
  Outcome dup = Trn({"--id=20240101T120000"});
  EXPECT_EQ(dup.status, 1);
  EXPECT_THAT(dup.err, HasSubstr("20240101T120000--one.md"));
  EXPECT_THAT(dup.err, HasSubstr("20240101T120000--two.md"));
  EXPECT_EQ(Tree(doc_).size(), 2u);
}

TEST_F(TrnTest, NeverReplacesAnExistingFile) {
  // The block names another identifier, whose note already has the name
  // that the block gives: that note must survive.
  std::string yaml = kYaml;
  // The length 27 is 12 for "identifier: " and 15 for the identifier. Trn finds the file by the
  // identifier in its name but builds the target from the block's, which gives
  // 20240202T120000--old-title__a.md, a name already in use.
  yaml.replace(yaml.find("identifier: 20240101T120000"), 27,
               "identifier: 20240202T120000");
  Put(doc_ + "/20240101T120000--one.md", yaml);
  Put(doc_ + "/20240202T120000--old-title__a.md", "the other note\n");
  Outcome o = Trn({"--id=20240101T120000"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("file exists"));
  EXPECT_EQ(Get(doc_ + "/20240101T120000--one.md"), yaml);
  EXPECT_EQ(Get(doc_ + "/20240202T120000--old-title__a.md"),
            "the other note\n");
}

TEST_F(TrnTest, UnreadableFileChangesNothing) {
  std::string dangling = doc_ + "/20240101T120000--broken.md";
  // A link without a target is found by its name but cannot be opened, which forces a read error.
  // The last check uses is_symlink because it looks at the link itself; exists would follow it and
  // say false.
  ASSERT_EQ(symlink("/nonexistent/target", dangling.c_str()), 0);
  Outcome o = Trn({"--id=20240101T120000"});
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("failed to read file"));
  EXPECT_TRUE(stdfs::is_symlink(dangling));
}

}  // namespace
}  // namespace tavelo::app
