// The notes directory as a boundary: a directory inside swapped for a link
// to outside while notes change never lets a change reach outside; a notes
// directory that is a link is followed once, at load; a file size limit
// fails a change cleanly; a block's value with a control character is
// refused and the rest read.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "note/edit.h"
#include "store/change.h"
#include "store/loader.h"
#include "store/tree_fixture.h"

namespace tavelo::store {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Collects log lines from its construction to its destruction. The sink holds a pointer to this
// object, so the object has to stay in place while anything may log.
class LogLines {
 public:
  LogLines() {
    log::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // Detached here, before lines_ is destroyed, since a later log line would otherwise be appended
  // to a dead vector.
  ~LogLines() { log::SetSink(nullptr); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// The body names the id, and a change of title leaves the body as it is, so "Body of <id>" still
// identifies the note after renames.
std::string Note(const std::string& id, const std::string& title) {
  return "---\ntitle: " + title + "\nidentifier: " + id + "\n---\n\nBody of " +
         id + ".\n";
}

class BoundaryTest : public TreeTest {
 protected:
  // Every name and byte below dir, links as their targets, in one string.
  static std::string Snapshot(const std::string& dir) {
    std::string out;
    file::WalkTree(dir, {}, [&](const file::WalkEntry& e) {
      out += std::string(e.rel) + "\n";
      const std::string p = dir + "/" + std::string(e.rel);
      char target[4096];
      // readlink fails on whatever is not a link, so n tells a link from the rest without
      // following it. It writes no terminating NUL, hence the string built from exactly n bytes.
      ssize_t n = ::readlink(p.c_str(), target, sizeof target);
      out += n >= 0 ? "-> " + std::string(target, size_t(n)) : Read(p);
      out += "\n";
    });
    return out;
  }
};

TEST_F(BoundaryTest, ADirectorySwappedForALinkNeverLetsAChangeOut) {
  // The decoy outside bears every name the notes inside have or may get.
  constexpr int kNotes = 12;
  std::vector<std::string> ids, paths;
  for (int i = 0; i < kNotes; ++i) {
    const std::string id = "20240101T1200" + fmt::format("{:02d}", i);
    ids.push_back(id);
    Write("notes/sub/" + id + "--t0.md", Note(id, "t0"));
    // The names t0 to t3 cover each title the changes below ask for, 12 * 4 = 48 decoys in all. A
    // change that slipped through the link would find a file of the right name and alter it, which
    // the snapshot would show.
    for (int t = 0; t < 4; ++t) {
      Write("outside/" + id + "--t" + std::to_string(t) + ".md", "decoy\n");
    }
    paths.push_back(P("notes/sub/" + id + "--t0.md"));
  }
  Symlink(P("outside"), "notes/sub.link");
  const std::string before = Snapshot(P("outside"));
  const std::string notes = P("notes");
  ASSERT_TRUE(LoadAll(notes));

  // sub and sub.link trade places as fast as they can.
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  // Until the join below nothing may return from the test: destroying a std::thread that is still
  // joinable ends the process. That is why the loop has no ASSERT.
  std::thread swapper([&] {
    const std::string a = P("notes/sub"), b = P("notes/sub.link");
    while (!stop.load()) {
      // The exchange is atomic, so both names exist at every moment and a change meets either the
      // directory or the link at notes/sub, never a missing name.
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(),
                      RENAME_EXCHANGE) == 0) {
        swaps.fetch_add(1);
      }
    }
  });
  int done = 0, deleted = 0;
  // At least 400 rounds, and more until 100 swaps have happened, so the two threads really
  // overlap. The cap in the next line ends the loop where swaps are slow or the file system
  // refuses the exchange.
  for (int round = 0; round < 400 || swaps.load() < 100; ++round) {
    if (round > 20000) break;
    const int i = round % kNotes;
    if (paths[i].empty()) continue;
    // Rounds 96, 193, 290 and 387 try to delete notes 0, 1, 2 and 3: 97 leaves 1 when divided by
    // 12, so each try moves on to the next note. An emptied path marks a deleted note, which later
    // rounds skip.
    if (round % 97 == 96) {
      if (DeleteNoteFile(notes, paths[i])) {
        paths[i].clear();
        ++deleted;
      }
      continue;
    }
    NoteChange c;
    c.notes_dir = notes;
    c.path = paths[i];
    c.values = {"t" + std::to_string(round % 4), {}, ids[i], ""};
    c.keys = note::kBlockTitle;
    // A change may fail when the link is at notes/sub at that moment. That is no test failure, and
    // paths[i] keeps the last name known to be good.
    if (auto r = ApplyChange(c); r) {
      paths[i] = r->path;
      ++done;
    }
  }
  stop = true;
  swapper.join();
  struct stat st;
  ASSERT_EQ(::lstat(P("notes/sub").c_str(), &st), 0);
  // After an odd number of swaps the link is left at notes/sub. One more exchange puts the
  // directory back, as the recorded paths all run through notes/sub.
  if (S_ISLNK(st.st_mode)) {
    ASSERT_EQ(::renameat2(AT_FDCWD, P("notes/sub").c_str(), AT_FDCWD,
                          P("notes/sub.link").c_str(), RENAME_EXCHANGE),
              0);
  }
  EXPECT_GT(done, 0);
  EXPECT_GT(swaps.load(), 0);
  // Nothing outside was written, renamed, made or removed.
  EXPECT_EQ(Snapshot(P("outside")), before);
  // Inside, each note is one file where its last change put it.
  auto loaded = LoadAll(notes);
  ASSERT_TRUE(loaded);
  // A note lost or left under two names would change this count. The decoys behind sub.link do not
  // add to it, because the load does not walk a link to a directory.
  EXPECT_EQ(loaded->size(), size_t(kNotes - deleted));
  for (int i = 0; i < kNotes; ++i) {
    if (paths[i].empty()) continue;
    EXPECT_THAT(Read(paths[i]), HasSubstr("Body of " + ids[i])) << paths[i];
  }
}

TEST_F(BoundaryTest, ALinkOnTheWayIsRefusedAtEveryStep) {
  Write("notes/20240101T000000--a.md", Note("20240101T000000", "a"));
  // The decoy has the note's name, so the path through away leads to an existing file and the
  // refusals below cannot come from a missing one.
  Write("outside/20240101T000000--a.md", "decoy\n");
  Symlink(P("outside"), "notes/away");
  const std::string notes = P("notes");
  const std::string before = Snapshot(P("outside"));
  NoteChange c;
  c.notes_dir = notes;
  c.path = notes + "/away/20240101T000000--a.md";
  c.values = {"b", {}, "20240101T000000", ""};
  c.keys = note::kBlockTitle;
  auto r = ApplyChange(c);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("symbolic link"));
  EXPECT_FALSE(DeleteNoteFile(notes, c.path));
  EXPECT_FALSE(ExtractMetadata(notes, c.path));
  EXPECT_FALSE(MakeNotesSubdir(notes, notes + "/away/deeper"));
  // This path has no link in it and is refused for lying outside notes.
  EXPECT_FALSE(ExtractMetadata(notes, P("outside/20240101T000000--a.md")));
  EXPECT_EQ(Snapshot(P("outside")), before);

  // Inside, the same calls work.
  auto md = ExtractMetadata(notes, notes + "/20240101T000000--a.md");
  ASSERT_TRUE(md) << md.error().message();
  EXPECT_EQ((*md)->title, "a");
  ASSERT_TRUE(MakeNotesSubdir(notes, notes + "/made/below"));
  // st starts zeroed, so a failed stat yields mode 0 and the check fails instead of reading
  // garbage.
  EXPECT_TRUE(S_ISDIR([&] {
    struct stat st {};
    ::stat(P("notes/made/below").c_str(), &st);
    return st.st_mode;
  }()));
}

TEST_F(BoundaryTest, ANotesDirectoryThatIsALinkIsFollowedOnceAtLoad) {
  Write("Sync/notes/20240101T000000--a.md", Note("20240101T000000", "a"));
  Write("Other/20240101T000000--b.md", "decoy\n");
  Symlink(P("Sync/notes"), "doc");
  const std::string doc = P("doc");
  {
    // The block limits the capture to the two loads, so what later changes log is not counted.
    LogLines log;
    auto got = LoadAll(doc);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front()->path, doc + "/20240101T000000--a.md");
    EXPECT_EQ(got->front()->title, "a");
    ASSERT_TRUE(LoadAll(doc));
    // Two loads, one line: the second load of the same link adds none.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0],
                HasSubstr(doc + " is a link to " + P("Sync/notes")));
  }
  // Changes go by the link's path and reach the directory it led to.
  NoteChange c;
  c.notes_dir = doc;
  c.path = doc + "/20240101T000000--a.md";
  c.values = {"b", {}, "20240101T000000", ""};
  c.keys = note::kBlockTitle;
  auto r = ApplyChange(c);
  ASSERT_TRUE(r) << r.error().message();
  // The result keeps the caller's spelling through doc, while the listing below shows that the
  // rename took place in Sync/notes.
  EXPECT_EQ(r->path, doc + "/20240101T000000--b.md");
  EXPECT_THAT(List(P("Sync/notes")),
              ::testing::ElementsAre("20240101T000000--b.md"));
  // Pointed elsewhere later, the link no longer moves the boundary.
  ASSERT_EQ(::unlink(doc.c_str()), 0);
  // Other holds a file named like the renamed note, so following the new target would delete that
  // decoy instead of failing on a missing name.
  Symlink(P("Other"), "doc");
  const std::string other = Snapshot(P("Other"));
  Write("Sync/notes/20240101T000001--c.md", Note("20240101T000001", "c"));
  ASSERT_TRUE(DeleteNoteFile(doc, doc + "/20240101T000000--b.md"));
  EXPECT_THAT(List(P("Sync/notes")),
              ::testing::ElementsAre("20240101T000001--c.md"));
  EXPECT_EQ(Snapshot(P("Other")), other);
  // A directory on the resolved path swapped for a link is not followed.
  Write("Other/notes/20240101T000001--c.md", "decoy\n");
  const std::string decoy = Snapshot(P("Other"));
  // Now the link is a parent in the resolved path: Sync leads to Other, where
  // notes/20240101T000001--c.md also exists. Both calls below would find a file if they followed
  // it.
  ASSERT_EQ(::rename(P("Sync").c_str(), P("Sync.old").c_str()), 0);
  Symlink(P("Other"), "Sync");
  EXPECT_FALSE(DeleteNoteFile(doc, doc + "/20240101T000001--c.md"));
  c.path = doc + "/20240101T000001--c.md";
  c.values.identifier = "20240101T000001";
  EXPECT_FALSE(ApplyChange(c));
  EXPECT_EQ(Snapshot(P("Other")), decoy);
  EXPECT_THAT(List(P("Sync.old/notes")),
              ::testing::ElementsAre("20240101T000001--c.md"));
}

TEST_F(BoundaryTest, AFileSizeLimitFailsTheChangeAndLeavesNoTemporaryFile) {
  const std::string id = "20240101T000000";
  const std::string text = Note(id, "old") + std::string(200 * 1024, 'x');
  Write("notes/" + id + "--old.md", text);
  const std::string notes = P("notes");
  // The limit and the signal setting hold for a whole process, so a child takes them and the test
  // runner keeps its own.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // As the program runs: SIGXFSZ ignored, under a limit below the note.
    ::signal(SIGXFSZ, SIG_IGN);
    // With the signal ignored, a write past the limit returns EFBIG instead of ending the process.
    // The note has over 200 KiB, so copying it meets the 64 KiB limit partway.
    struct rlimit rl = {64 * 1024, 64 * 1024};
    if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ::_exit(10);
    NoteChange c;
    c.notes_dir = notes;
    c.path = notes + "/" + id + "--old.md";
    c.values = {"new", {}, id, ""};
    c.keys = note::kBlockTitle;
    // The exit status carries the outcome to the parent: 0 for EFBIG, 11 if the change succeeded,
    // 12 for another error, 10 if the limit could not be set. _exit keeps the child from running
    // the parent's exit handlers.
    auto r = ApplyChange(c);
    ::_exit(r ? 11 : r.error().Is(EFBIG) ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_THAT(List(notes), ::testing::ElementsAre(id + "--old.md"));
  EXPECT_EQ(Read(notes + "/" + id + "--old.md"), text);
}

TEST_F(BoundaryTest, AControlCharacterInABlockIsRefusedAndTheRestRead) {
  // The org case holds the raw byte 7. The other three spell the character as an escape, which
  // turns into a control character only once the YAML or TOML value is decoded, so the check has
  // to look at decoded values.
  struct Case {
    std::string name, text;
  } cases[] = {
      {"20240101T000000--from-name.org",
       "#+title: Bell\x07here\n#+filetags: :a:\n\n* Heading\n"},
      {"20240101T000001--from-name.md",
       "---\ntitle: \"Nul\\0here\"\ntags: [a]\n---\n\n# Heading\n"},
      {"20240101T000002--from-name.md",
       "+++\ntitle = \"Esc\\u001bhere\"\ntags = [\"a\"]\n+++\n\n# Heading\n"},
      {"20240101T000003--from-name.md",
       "---\ntitle: \"C1\\u0085here\"\ntags: [a]\n---\n\n# Heading\n"},
  };
  for (const Case& c : cases) Write("notes/" + c.name, c.text);
  Write("notes/20240101T000009--fine.md", Note("20240101T000009", "Fine"));
  LogLines log;
  auto got = LoadAll(P("notes"));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const note::Metadata& md = *(*got)[i];
    // The refused title counts as absent and the heading takes its place. The tags of the same
    // block are kept, and none of the names has a tag that could stand in for them.
    EXPECT_EQ(md.title, "Heading") << cases[i].name;
    EXPECT_EQ(md.tags, std::vector<std::string>{"a"}) << cases[i].name;
    auto fm = ExtractFrontMatter(P("notes/" + cases[i].name));
    ASSERT_TRUE(fm) << cases[i].name;
    EXPECT_EQ(fm->fm.title, "") << cases[i].name;
  }
  EXPECT_EQ(got->back()->title, "Fine");
  // One line for each file at the load, and one for each read after it.
  ASSERT_EQ(log.lines().size(), 2 * std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_THAT(log.lines()[i], HasSubstr(P("notes/" + cases[i].name)));
    EXPECT_THAT(log.lines()[i], HasSubstr("control character"));
  }
}

}  // namespace
}  // namespace tavelo::store
