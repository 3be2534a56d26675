// Another writer acting between any two steps of a change, and a failure
// of any one step: the note is one file afterwards, the other writer's
// change stands (a save kept, a removal kept, a move kept), and the
// change is applied on top of it or refused with the reason.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "base/dir.h"
#include "note/edit.h"
#include "store/change.h"
#include "store/loader.h"
#include "store/tree_fixture.h"

namespace tavelo::store {
namespace {

using ::testing::HasSubstr;

constexpr char kId[] = "20240101T120000";
constexpr char kBody[] = "The body.\n";
constexpr char kSaved[] = "Saved by the editor.\n";

std::string Text(const std::string& title) {
  return "---\ntitle: " + title + "\nidentifier: " + kId + "\n---\n\n" + kBody;
}

// The ways a change is asked of the note "Old title".
enum class Ask { kRetitle, kRewriteInPlace, kRenameOnly };

// What the other program does.
enum class Other { kSave, kRemove, kMove, kTempAndRename };

const char* Name(Ask a) {
  switch (a) {
    case Ask::kRetitle:
      return "retitle";
    case Ask::kRewriteInPlace:
      return "rewrite in place";
    case Ask::kRenameOnly:
      return "rename only";
  }
  return "";
}

const char* Name(Other o) {
  switch (o) {
    case Other::kSave:
      return "save by name";
    case Other::kRemove:
      return "rm";
    case Other::kMove:
      return "mv";
    case Other::kTempAndRename:
      return "write a temporary file and rename it";
  }
  return "";
}

class RaceTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    notes_ = P("notes");
    MakeDirs("notes");
  }
  void TearDown() override { file::SetFileOpHookForTesting(nullptr); }

  // A fresh directory for one run, with the note in it as the ask needs.
  std::string Stage(int run, Ask ask) {
    const std::string rel = "notes/r" + std::to_string(run);
    MakeDirs(rel + "/moved");
    // For a rename only, the block already states the new title.
    Write(rel + "/" + kId + "--old-title.md",
          Text(ask == Ask::kRenameOnly ? "New title" : "Old title"));
    return P(rel);
  }

  NoteChange ChangeOf(const std::string& dir, Ask ask) const {
    NoteChange c;
    c.notes_dir = notes_;
    c.path = dir + "/" + kId + "--old-title.md";
    c.values = {
        ask == Ask::kRewriteInPlace ? "Old Title" : "New title", {}, kId, ""};
    c.keys = ask == Ask::kRenameOnly ? 0u : unsigned{note::kBlockTitle};
    return c;
  }

  // Every file below dir (by its path relative to it), dot files apart.
  static std::vector<std::string> NoteFiles(const std::string& dir) {
    std::vector<std::string> out;
    for (const std::string& sub : {std::string(), std::string("moved")}) {
      for (const std::string& n : List(dir + "/" + sub)) {
        if (n[0] != '.' && n != "moved") {
          out.push_back(sub.empty() ? n : sub + "/" + n);
        }
      }
    }
    return out;
  }

  static std::vector<std::string> DotFiles(const std::string& dir) {
    std::vector<std::string> out;
    for (const std::string& n : List(dir)) {
      if (n[0] == '.') out.push_back(n);
    }
    return out;
  }

  std::string notes_;
};

// Does what another program would to the note's old name; gives whether
// it took effect, and in *over_new whether a save landed on the new text.
bool Act(Other other, const std::string& dir, bool* over_new) {
  const std::string old_path = dir + "/" + kId + "--old-title.md";
  {
    std::ifstream in(old_path);
    std::string was((std::istreambuf_iterator<char>(in)), {});
    *over_new = was.find("New title") != std::string::npos ||
                was.find("Old Title") != std::string::npos;
  }
  switch (other) {
    case Other::kSave: {
      // As an editor saves: by name, truncating or making the file.
      int fd = ::open(old_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) return false;
      const std::string text = Text("Old title") + kSaved;
      bool ok = ::write(fd, text.data(), text.size()) ==
                static_cast<ssize_t>(text.size());
      ::close(fd);
      return ok;
    }
    case Other::kRemove:
      return ::unlink(old_path.c_str()) == 0;
    case Other::kMove:
      return ::rename(old_path.c_str(),
                      (dir + "/moved/" + kId + "--old-title.md").c_str()) == 0;
    case Other::kTempAndRename: {
      const std::string tmp = dir + "/.editor-save";
      {
        std::ofstream out(tmp);
        out << Text("Old title") << kSaved;
      }
      return ::rename(tmp.c_str(), old_path.c_str()) == 0;
    }
  }
  return false;
}

TEST_F(RaceTest, AnotherWriterBetweenAnyTwoStepsKeepsItsChange) {
  int run = 0;
  // On a file system that can swap two names at once, and on one that
  // cannot.
  for (bool swaps : {true, false})
    for (Ask ask : {Ask::kRetitle, Ask::kRewriteInPlace, Ask::kRenameOnly}) {
      for (Other other : {Other::kSave, Other::kRemove, Other::kMove,
                          Other::kTempAndRename}) {
        for (int step = 0;; ++step) {
          ASSERT_LT(step, 100) << "a change that never ends";
          const std::string dir = Stage(++run, ask);
          int calls = 0;
          bool fired = false, took = false, over_new = false;
          file::SetFileOpHookForTesting([&](file::FileOp op, std::string_view) {
            if (calls++ == step) {
              fired = true;
              took = Act(other, dir, &over_new);
            }
            return !swaps && op == file::FileOp::kExchange ? EINVAL : 0;
          });
          auto r = ApplyChange(ChangeOf(dir, ask));
          file::SetFileOpHookForTesting(nullptr);
          if (!fired) break;  // every step has had its turn

          const std::string at = std::string(swaps ? "" : "no swap, ") +
                                 Name(ask) + ", " + Name(other) +
                                 " before step " + std::to_string(step) +
                                 (took ? "" : " (which failed)");
          const auto files = NoteFiles(dir);
          EXPECT_THAT(DotFiles(dir), ::testing::IsEmpty()) << at;
          if (!r) {
            EXPECT_TRUE(IsChangedOnDisk(r.error()) || IsNoteGone(r.error()))
                << at << ": " << r.error().message();
          }
          if (other == Other::kRemove && took) {
            // Removed stays removed.
            EXPECT_THAT(files, ::testing::IsEmpty()) << at;
            if (!r) {
              EXPECT_TRUE(IsNoteGone(r.error())) << at;
            }
            continue;
          }
          ASSERT_EQ(files.size(), 1u)
              << at << ": " << testing::PrintToString(files);
          const std::string text = Read(dir + "/" + files[0]);
          EXPECT_THAT(text, HasSubstr(kBody)) << at;
          if (other == Other::kMove && took) {
            // Moved stays where it went.
            EXPECT_TRUE(files[0].starts_with("moved/")) << at;
            continue;
          }
          if (r) {
            EXPECT_EQ(r->path, dir + "/" + files[0]) << at;
          }
          if (other == Other::kSave || other == Other::kTempAndRename) {
            ASSERT_TRUE(took) << at;
            // The other writer's save is never lost...
            EXPECT_THAT(text, HasSubstr(kSaved)) << at;
            // ...and the change, when done, is on top of it, unless the
            // save came after it and wrote over it. (A rename alone
            // follows the block, which the save set back.)
            if (ask == Ask::kRenameOnly) {
              EXPECT_EQ(files[0], std::string(kId) + "--old-title.md") << at;
            } else if (r && !over_new) {
              EXPECT_THAT(text, HasSubstr(ask == Ask::kRewriteInPlace
                                              ? "title: Old Title"
                                              : "title: New title"))
                  << at;
            }
          } else if (r) {
            EXPECT_THAT(text, HasSubstr(ask == Ask::kRewriteInPlace
                                            ? "title: Old Title"
                                            : "title: New title"))
                << at;
          }
        }
      }
    }
}

// A writer that saves at every step never lets the change through: it is
// refused, and the last save is what the file holds.
TEST_F(RaceTest, AWriterThatNeverStopsGetsTheChangeRefused) {
  const std::string dir = Stage(0, Ask::kRetitle);
  bool over_new = false;
  file::SetFileOpHookForTesting([&](file::FileOp op, std::string_view) {
    if (op == file::FileOp::kRename || op == file::FileOp::kExchange) {
      Act(Other::kSave, dir, &over_new);
    }
    return 0;
  });
  auto r = ApplyChange(ChangeOf(dir, Ask::kRetitle));
  file::SetFileOpHookForTesting(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kChangedOnDisk);
  ASSERT_EQ(NoteFiles(dir).size(), 1u)
      << testing::PrintToString(NoteFiles(dir));
  EXPECT_EQ(Read(dir + "/" + kId + "--old-title.md"),
            Text("Old title") + kSaved);
  EXPECT_THAT(DotFiles(dir), ::testing::IsEmpty());
}

// A failure of any one step: the change is done, or refused with the note
// as it was; once loaded, nothing of the change is left over and the note
// is one file with its body.
TEST_F(RaceTest, AnyStepThatFailsLeavesTheNoteWholeAndOne) {
  int run = 0;
  for (bool swaps : {true, false})
    for (Ask ask : {Ask::kRetitle, Ask::kRewriteInPlace, Ask::kRenameOnly}) {
      for (int step = 0;; ++step) {
        ASSERT_LT(step, 100);
        const std::string dir = Stage(++run, ask);
        int calls = 0;
        bool fired = false;
        std::string op_name;
        file::SetFileOpHookForTesting([&](file::FileOp op, std::string_view n) {
          if (calls++ != step) {
            return !swaps && op == file::FileOp::kExchange ? EINVAL : 0;
          }
          fired = true;
          op_name = n;
          return EIO;
        });
        auto r = ApplyChange(ChangeOf(dir, ask));
        file::SetFileOpHookForTesting(nullptr);
        if (!fired) {
          ASSERT_TRUE(r) << r.error().message();
          break;
        }
        const std::string at = std::string(swaps ? "" : "no swap, ") +
                               Name(ask) + ", EIO at step " +
                               std::to_string(step) + " on " + op_name;
        auto loaded = LoadAll(dir);
        ASSERT_TRUE(loaded) << at;
        ASSERT_EQ(loaded->size(), 1u) << at;
        EXPECT_THAT(DotFiles(dir), ::testing::IsEmpty()) << at;
        const note::Metadata& md = *loaded->front();
        EXPECT_THAT(Read(md.path), HasSubstr(kBody)) << at;
        const std::string want =
            ask == Ask::kRewriteInPlace ? "Old Title" : "New title";
        if (r) {
          EXPECT_EQ(md.title, want) << at;
          EXPECT_EQ(md.path, r->path) << at;
        } else {
          EXPECT_EQ(md.path, dir + "/" + kId + "--old-title.md")
              << at << ": " << r.error().message();
        }
      }
    }
}

// A delete that fails at any step leaves the note; one that is answered
// done leaves neither the note nor a backup that a later load could bring
// back.
TEST_F(RaceTest, AnAcknowledgedDeleteNeverComesBack) {
  for (int step = 0;; ++step) {
    ASSERT_LT(step, 100);
    const std::string rel = "notes/d" + std::to_string(step);
    const std::string name = std::string(kId) + "--new-title.md";
    Write(rel + "/" + name, Text("New title"));
    // A backup left by a change whose last step failed.
    Write(rel + "/" + std::string(kBackupPrefix) + kId + "--old-title.md",
          Text("Old title"));
    const std::string dir = P(rel);
    int calls = 0;
    bool fired = false;
    file::SetFileOpHookForTesting([&](file::FileOp, std::string_view) {
      if (calls++ != step) return 0;
      fired = true;
      return EIO;
    });
    auto r = DeleteNoteFile(notes_, dir + "/" + name);
    file::SetFileOpHookForTesting(nullptr);
    auto loaded = LoadAll(dir);
    ASSERT_TRUE(loaded);
    if (r) {
      EXPECT_THAT(List(dir), ::testing::IsEmpty()) << step;
      EXPECT_TRUE(loaded->empty()) << step;
    } else {
      ASSERT_EQ(loaded->size(), 1u) << step;
      EXPECT_EQ(loaded->front()->title, "New title") << step;
    }
    if (!fired) {
      ASSERT_TRUE(r) << r.error().message();
      break;
    }
  }
}

// The same with a real second process and no seam: a large note retitled
// while another process removes or moves it at whatever moment it gets to.
TEST_F(RaceTest, AnotherProcessRemovingOrMovingALargeNoteIsNeverUndone) {
  const std::string body = std::string(100 * 1024, 'x') + "\n";
  std::mt19937 rng(18);
  for (int run = 0; run < 60; ++run) {
    const Other other = run % 2 == 0 ? Other::kRemove : Other::kMove;
    const std::string dir = P("notes/p" + std::to_string(run));
    MakeDirs("notes/p" + std::to_string(run) + "/moved");
    {
      std::ofstream out(dir + "/" + kId + "--old-title.md");
      out << Text("Old title") << body;
    }
    const unsigned spin = rng() % 200000;
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      char c;
      if (::read(go[0], &c, 1) != 1) ::_exit(2);
      // A different moment each run: some before the change reads the
      // note, some during its steps, some after.
      std::atomic<unsigned> n{0};
      while (n.fetch_add(1, std::memory_order_relaxed) < spin) {
      }
      bool unused;
      ::_exit(Act(other, dir, &unused) ? 0 : 1);
    }
    ::close(go[0]);
    ASSERT_EQ(::write(go[1], "g", 1), 1);
    ::close(go[1]);
    auto r = ApplyChange(ChangeOf(dir, Ask::kRetitle));
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    const bool took = WEXITSTATUS(status) == 0;
    const auto files = NoteFiles(dir);
    const std::string at = std::string(Name(other)) + " in run " +
                           std::to_string(run) + (took ? "" : " (failed)");
    EXPECT_THAT(DotFiles(dir), ::testing::IsEmpty()) << at;
    if (!r) {
      EXPECT_TRUE(IsChangedOnDisk(r.error()) || IsNoteGone(r.error())) << at;
    }
    if (took && other == Other::kRemove) {
      EXPECT_THAT(files, ::testing::IsEmpty()) << at;
      continue;
    }
    ASSERT_EQ(files.size(), 1u) << at << ": " << testing::PrintToString(files);
    if (took) {
      EXPECT_TRUE(files[0].starts_with("moved/")) << at;
    }
    EXPECT_EQ(
        Read(dir + "/" + files[0]).size(),
        (files[0].find("new-title") != std::string::npos ? Text("New title")
                                                         : Text("Old title"))
                .size() +
            body.size())
        << at;
  }
}

}  // namespace
}  // namespace tavelo::store
