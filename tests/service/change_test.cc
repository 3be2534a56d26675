// Changes of notes with real files: each write edits only its key of the
// block, renames the file after it and updates the record before it is
// answered; a change that cannot be done on disk is refused and changes
// nothing; the notes directory is a boundary; one note stays one file
// under many writers.

#include "store/change.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/dir.h"
#include "fixture.h"
#include "note/edit.h"
#include "note/frontmatter.h"
#include "store/loader.h"
#include "store/naming.h"
#include "support/files.h"

namespace tavelo::service::testing {
namespace {

namespace stdfs = std::filesystem;
using testfiles::Get;
using testfiles::Put;
using testfiles::Tree;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kId[] = "20240101T120000";
const char kYaml[] =
    "---\ntitle:      Old title\ndate:       2024-01-01 Mon 12:00\n"
    "tags:       [a]\nidentifier: 20240101T120000\nauthor:     me\n---\n\n"
    "Body text.\n";
const char kName[] = "20240101T120000--old-title__a.md";

class ChangeTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    dir_ = root_.path() + "/notes";
    stdfs::create_directories(dir_);
  }

  // Loads the tree as it is now into a fresh service.
  void Load() {
    std::string d = dir_;
    Callbacks cb;
    cb.on_moved = [this](const std::string& from, const std::string& to) {
      std::lock_guard<std::mutex> lock(moves_mu_);
      moves_.push_back(from + " -> " + to);
    };
    Start({}, std::move(cb), d);
    ASSERT_TRUE(Write("ctl", "cd " + d));
  }
  std::vector<std::string> Moves() {
    std::lock_guard<std::mutex> lock(moves_mu_);
    return std::exchange(moves_, {});
  }
  std::string F(const std::string& name) const { return dir_ + "/" + name; }
  std::string Field(const std::string& id, const std::string& name) {
    auto v = Read("n/" + id + "/" + name);
    return v ? *v : "error: " + v.error().message();
  }
  // Every file below the tree with its bytes.
  std::vector<std::string> Snapshot(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& f : Tree(dir)) out.push_back(f + "=" + Get(dir + "/" + f));
    return out;
  }

  TempDir root_;
  std::string dir_;
  std::mutex moves_mu_;
  std::vector<std::string> moves_;
};

TEST_F(ChangeTest, EachWriteEditsItsKeyRenamesAndRecordsBeforeTheReply) {
  Put(F(kName), kYaml);
  Load();
  ASSERT_TRUE(Write(std::string("n/") + kId + "/title", "New Title"));
  const std::string renamed = F("20240101T120000--new-title__a.md");
  // The file holds what the block edit of the title alone gives.
  auto want = note::EditBlock(kYaml, note::FileType::kMdYaml,
                              note::FrontMatter{"New Title", {"a"}, kId, ""},
                              note::kBlockTitle);
  ASSERT_TRUE(want && *want);
  EXPECT_THAT(Tree(dir_), ElementsAre(stdfs::path(renamed).filename()));
  EXPECT_EQ(Get(renamed), **want);
  EXPECT_EQ(Field(kId, "path"), renamed);
  EXPECT_THAT(Moves(), ElementsAre(F(kName) + " -> " + renamed));

  ASSERT_TRUE(Write(std::string("n/") + kId + "/keywords", "x,y"));
  const std::string tagged = F("20240101T120000--new-title__x_y.md");
  ASSERT_TRUE(stdfs::exists(tagged));
  auto tags = note::EditBlock(
      **want, note::FileType::kMdYaml,
      note::FrontMatter{"New Title", {"x", "y"}, kId, ""}, note::kBlockTags);
  ASSERT_TRUE(tags && *tags);
  EXPECT_EQ(Get(tagged), **tags);
  EXPECT_EQ(Field(kId, "keywords"), "x,y");
  EXPECT_EQ(Field(kId, "path"), tagged);

  // The signature goes into the name and the block.
  ASSERT_TRUE(Write(std::string("n/") + kId + "/signature", "rev"));
  const std::string signed_ = F("20240101T120000==rev--new-title__x_y.md");
  ASSERT_TRUE(stdfs::exists(signed_));
  EXPECT_THAT(Get(signed_), HasSubstr("rev"));
  EXPECT_EQ(Tree(dir_).size(), 1u);
  EXPECT_EQ(Field(kId, "path"), signed_);
  EXPECT_EQ(Diagnostics(), "");
}

TEST_F(ChangeTest, AWriteOfTheValueTheBlockHasTouchesNothing) {
  Put(F(kName), kYaml);
  Load();
  struct ::stat before, after;
  ASSERT_EQ(::stat(F(kName).c_str(), &before), 0);
  const uint64_t writes = store::FileReplacements();
  ASSERT_TRUE(Write(std::string("n/") + kId + "/title", "Old title"));
  ASSERT_TRUE(Write(std::string("n/") + kId + "/keywords", "a"));
  ASSERT_TRUE(Write(std::string("n/") + kId + "/ctl", "r"));
  ASSERT_EQ(::stat(F(kName).c_str(), &after), 0);
  EXPECT_EQ(store::FileReplacements(), writes);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(Get(F(kName)), kYaml);
  EXPECT_TRUE(Moves().empty());
}

TEST_F(ChangeTest, RenameFollowsABlockEditedByHand) {
  Put(F(kName), kYaml);
  Load();
  std::string edited = kYaml;
  edited.replace(edited.find("Old title"), 9, "Edited");
  Put(F(kName), edited);
  ASSERT_TRUE(Write(std::string("n/") + kId + "/ctl", "r"));
  const std::string renamed = F("20240101T120000--edited__a.md");
  EXPECT_THAT(Tree(dir_), ElementsAre(stdfs::path(renamed).filename()));
  EXPECT_EQ(Get(renamed), edited);
  EXPECT_EQ(Field(kId, "title"), "Edited");
  EXPECT_EQ(Field(kId, "path"), renamed);
}

// What cannot be done on disk is answered with Rerror, logged once, and
// leaves the tree and the record as they were.
TEST_F(ChangeTest, ChangesThatCannotBeDoneChangeNothing) {
  TempDir outside;
  const std::string victim = outside.path() + "/" + kName;
  Put(victim, kYaml);
  struct Case {
    std::string name;
    std::function<void()> setup;  // after the load
    std::string file, data, error;
  } cases[] = {
      {"name too long", [] {}, "title", std::string(300, 'a'),
       "file name too long"},
      {"target taken",
       [&] { Put(F("20240101T120000--taken__a.md"), "another note\n"); },
       "title", "taken", "file exists"},
      {"file vanished", [&] { stdfs::remove(F(kName)); }, "title", "Other",
       "no such file or directory"},
      {"path outside", [] {}, "path", victim, "outside the notes directory"},
      {"path through a link", [] {}, "path", dir_ + "/away/" + kName,
       "outside the notes directory"},
      {"path climbing out", [] {}, "path", dir_ + "/sub/../../x.md",
       "outside the notes directory"},
      {"path to the system", [] {}, "path", "/etc/passwd",
       "outside the notes directory"},
      {"path naming another note's file",
       [&] { Put(F("20230101T000000--other.md"), "another note\n"); }, "path",
       dir_ + "/20230101T000000--other.md", "does not name a file of note"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Stop();
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_ + "/sub");
    ASSERT_EQ(::symlink(outside.path().c_str(), (dir_ + "/away").c_str()), 0);
    Put(F(kName), kYaml);
    {
      std::lock_guard<std::mutex> lock(diag_mu_);
      diag_.clear();
    }
    Load();
    c.setup();
    const auto tree = Snapshot(dir_);
    const std::string index = *Read("index");
    const std::string path = Field(kId, "path");
    auto r = Write(std::string("n/") + kId + "/" + c.file, c.data);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(c.error));
    EXPECT_EQ(Snapshot(dir_), tree);
    EXPECT_EQ(*Read("index"), index);
    EXPECT_EQ(Field(kId, "path"), path);
    EXPECT_EQ(Get(victim), kYaml);
    // Logged once, with the reason.
    std::string d = Diagnostics();
    EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 1) << d;
    EXPECT_THAT(d, HasSubstr(c.error));
    EXPECT_TRUE(Moves().empty());
  }
}

TEST_F(ChangeTest, ALinkToAFileOutsideIsNeverWrittenRenamedOrDeleted) {
  TempDir outside;
  const std::string victim = outside.path() + "/target.md";
  Put(victim, kYaml);
  ASSERT_EQ(::symlink(victim.c_str(), F(kName).c_str()), 0);
  Load();
  ASSERT_EQ(Field(kId, "path"), F(kName));
  for (auto [file, data] :
       {std::pair{"title", "Changed"}, std::pair{"keywords", "z"},
        std::pair{"ctl", "r"}, std::pair{"ctl", "d"}}) {
    auto r = Write(std::string("n/") + kId + "/" + file, data);
    ASSERT_FALSE(r) << file << " " << data;
    EXPECT_THAT(r.error().message(),
                HasSubstr("is a link to a file outside the notes directory"));
  }
  EXPECT_EQ(Get(victim), kYaml);
  EXPECT_TRUE(stdfs::is_symlink(F(kName)));
  EXPECT_EQ(Field(kId, "title"), "Old title");
}

TEST_F(ChangeTest, DeleteRemovesTheRecordedFileAndNothingElse) {
  // Files whose names start with the identifier but are not the note.
  Put(F("20240101T120000--diagram.png"), "png");
  Put(F("20240101T120000--meeting.md.bak"), "backup");
  Put(F("20240101T120000--meeting.md"), "---\ntitle: meeting\n---\n");
  Load();
  // The loader lists each as a record; the one whose path is the note goes.
  ASSERT_TRUE(Write(std::string("n/") + kId + "/path",
                    F("20240101T120000--meeting.md")));
  ASSERT_TRUE(Write(std::string("n/") + kId + "/ctl", "d"));
  EXPECT_THAT(Tree(dir_), ElementsAre("20240101T120000--diagram.png",
                                      "20240101T120000--meeting.md.bak"));
  // A recorded file that is gone already is no failure: the note goes.
  Put(F("20240202T120000--x.md"), "x\n");
  ASSERT_TRUE(Write("ctl", "cd " + dir_));
  stdfs::remove(F("20240202T120000--x.md"));
  ASSERT_TRUE(Write("n/20240202T120000/ctl", "d"));
  EXPECT_THAT(*Read("index"), ::testing::Not(HasSubstr("20240202T120000")));
}

// In a child whose file size limit is far below the new text, the rewrite
// fails part way: the write is refused and the note survives byte for byte.
TEST_F(ChangeTest, AFullDiskRefusesTheWrite) {
  std::string big = kYaml;
  big += std::string(4096, 'b') + "\n";
  Put(F(kName), big);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = {1024, 1024};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto loaded = store::LoadAll(dir_);
    Server s(loaded ? *loaded : note::Results{}, dir_, {});
    s.SetDiagnostics([](std::string_view) {});
    ConnState cs;
    auto call = [&](p9::Fcall t) { return s.Handle(cs, t); };
    p9::Fcall t;
    t.type = p9::Tattach;
    t.fid = 1;
    call(t);
    t.type = p9::Twalk;
    t.newfid = 2;
    t.wname = {"n", kId, "title"};
    call(t);
    t.type = p9::Topen;
    t.fid = 2;
    t.mode = p9::OWRITE;
    call(t);
    t.type = p9::Twrite;
    t.data = "Other";
    p9::Fcall r = call(t);
    std::string msg = r.type == p9::Rerror ? r.ename : "answered as done";
    auto md = s.FindNote(kId);
    msg += "|" + (md ? (*md)->title + "|" + (*md)->path : "gone");
    (void)!::write(fds[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string msg;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    msg.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_THAT(msg, HasSubstr(": file too large|Old title|" + F(kName)));
  EXPECT_EQ(Get(F(kName)), big);
  EXPECT_THAT(Tree(dir_), ElementsAre(kName));
}

// Many writers on a few notes: every note ends as one file whose name and
// block agree with the record.
TEST_F(ChangeTest, OneNoteStaysOneFileUnderManyWriters) {
  const std::vector<std::string> ids = {"20240101T120000", "20240101T120001",
                                        "20240101T120002", "20240101T120003"};
  for (const auto& id : ids) {
    std::string yaml = kYaml;
    yaml.replace(yaml.find("20240101T120000"), 15, id);
    Put(F(id + "--old-title__a.md"), yaml);
  }
  Load();
  constexpr int kClients = 16, kWrites = 200;
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      Session s = Connect();
      for (int i = 0; i < kWrites; ++i) {
        const std::string& id = ids[(c + i) % ids.size()];
        std::string file, value;
        if (i % 2 == 0) {
          file = "title";
          value = fmt::format("title {} {}", c, i % 5);
        } else {
          file = "keywords";
          value = fmt::format("k{},common", c % 3);
        }
        auto f = s.root.WalkOpen("n/" + id + "/" + file, p9::OWRITE);
        if (!f) {
          ++failures;
          continue;
        }
        if (!f->Write(value)) ++failures;
        (void)f->Clunk();
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    std::vector<std::string> files;
    for (const auto& f : Tree(dir_)) {
      if (f.starts_with(id)) files.push_back(f);
    }
    ASSERT_EQ(files.size(), 1u);
    const std::string path = F(files[0]);
    EXPECT_EQ(Field(id, "path"), path);
    auto parsed = note::UnmarshalBlock(Get(path), ".md");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->fm.title, Field(id, "title"));
    EXPECT_EQ(note::JoinTags(parsed->fm.tags), Field(id, "keywords"));
    EXPECT_EQ(store::TargetName(path, parsed->fm, note::FileType::kMdYaml),
              files[0]);
  }
  EXPECT_EQ(Diagnostics(), "");
}

}  // namespace
}  // namespace tavelo::service::testing

namespace tavelo::service::testing {
namespace {

// What one change left behind: its outcome, the tree, the record, the
// moved-file notices and the report lines.
struct Outcome {
  std::string result;
  std::vector<std::string> tree, moves;
  std::string record, diagnostics;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << o.result << "\n" << o.record << "\n" << o.diagnostics;
  for (const auto& f : o.tree) os << "\n" << f;
  for (const auto& m : o.moves) os << "\n" << m;
  return os;
}

// The in-process field write does what the 9P write of the field's file
// does, on the same tree, to the byte.
TEST_F(ChangeTest, AFieldWriteInProcessIsThe9PWrite) {
  struct Case {
    std::string file;  // under n/ID/
    NoteField field;
    std::string value;
  } cases[] = {
      {"title", NoteField::kTitle, " New Title \n"},
      {"keywords", NoteField::kKeywords, " x , y "},
      {"keywords", NoteField::kKeywords, "Bad Tag"},
      {"signature", NoteField::kSignature, "rev"},
      {"title", NoteField::kTitle, "bad\x01title"},
      {"title", NoteField::kTitle, "Old title"},
      {"path", NoteField::kPath, "/elsewhere/20240101T120000--x.md"},
      {"ctl", NoteField::kRename, "r"},
  };
  const std::string hand_edited = [] {
    std::string s = kYaml;
    return s.replace(s.find("Old title"), 9, "By hand");
  }();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.value);
    auto run = [&](bool over_9p, const std::string& id) {
      stdfs::remove_all(dir_);
      stdfs::create_directories(dir_);
      Put(F(kName), c.field == NoteField::kRename ? hand_edited : kYaml);
      Load();
      (void)Moves();
      const size_t seen = Diagnostics().size();
      Result<> r = over_9p ? Write("n/" + id + "/" + c.file, c.value)
                           : srv_->WriteField(id, c.field, c.value);
      Outcome o;
      o.result = r ? "ok" : r.error().message();
      o.tree = Snapshot(dir_);
      o.moves = Moves();
      o.record = Field(kId, "title") + "|" + Field(kId, "keywords") + "|" +
                 Field(kId, "signature") + "|" + Field(kId, "path");
      o.diagnostics = Diagnostics().substr(seen);
      return o;
    };
    const Outcome want = run(true, kId);
    EXPECT_EQ(run(false, kId), want);
    // A note the service does not know, for a value it takes.
    if (want.result == "ok") {
      EXPECT_EQ(run(false, "20991231T235959").result,
                "note not found: 20991231T235959");
    }
  }
}

}  // namespace
}  // namespace tavelo::service::testing

namespace tavelo::service::testing {
namespace {

// An editor that writes the note by name, in place, before every rename
// the change tries: the change is refused, the file keeps the editor's
// text, and the record says what the file says.
TEST_F(ChangeTest, AChangeRefusedForAnotherWriterLeavesTheRecordAsTheFileSays) {
  Put(F(kName), kYaml);
  Load();
  int writes = 0;
  std::string saved;
  file::SetFileOpHookForTesting([&](file::FileOp op, std::string_view name) {
    if (op != file::FileOp::kRename && op != file::FileOp::kExchange) return 0;
    if (name != kName) return 0;
    saved = std::string(kYaml);
    saved.replace(saved.find("Old title"), 9,
                  "Editor title " + std::to_string(++writes));
    // As Acme writes a file: truncated and written through its name.
    std::ofstream(F(kName), std::ios::trunc | std::ios::binary) << saved;
    return 0;
  });
  auto r = Write(std::string("n/") + kId + "/keywords", "b");
  file::SetFileOpHookForTesting(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "note changed on disk while it was being changed");
  EXPECT_THAT(Tree(dir_), ElementsAre(kName));
  EXPECT_EQ(Get(F(kName)), saved);
  EXPECT_EQ(Field(kId, "title"), "Editor title " + std::to_string(writes));
  EXPECT_EQ(Field(kId, "keywords"), "a");
  EXPECT_EQ(Field(kId, "path"), F(kName));
  EXPECT_TRUE(Moves().empty());
}

}  // namespace
}  // namespace tavelo::service::testing
