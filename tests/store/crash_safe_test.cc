// A change that rewrites and renames a note, interrupted at each of its
// steps: the next load finds the note all old or all new, as one file, and
// nothing of the change left. And a note far larger than what is read of
// it costs little memory to load and to change, its body kept byte for
// byte.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "note/edit.h"
#include "store/change.h"
#include "store/loader.h"
#include "store/tree_fixture.h"

namespace tavelo::store {
namespace {

using ::testing::ElementsAre;

constexpr char kId[] = "20240101T120000";
constexpr char kOldName[] = "20240101T120000--old-title.md";
constexpr char kNewName[] = "20240101T120000--new-title.md";
constexpr char kAttachment[] = "20240101T120000--diagram.png";
constexpr char kOldText[] =
    "---\ntitle: Old title\nidentifier: 20240101T120000\n---\n\nThe body.\n";
constexpr char kNewText[] =
    "---\ntitle: New title\nidentifier: 20240101T120000\n---\n\nThe body.\n";

class CrashSafeTest : public TreeTest {};

// Each case leaves the files as a kill -9 right after that step would.
TEST_F(CrashSafeTest, EveryCrashPointLoadsAllOldOrAllNew) {
  const std::string tmp = std::string(kTempPrefix) + "q1W2e3";
  const std::string bak = std::string(kBackupPrefix) + kOldName;
  struct File {
    std::string name, text;
  };
  struct Case {
    std::string step;
    std::vector<File> files;
    bool all_new;
  };
  const Case cases[] = {
      {"temporary file half written",
       {{kOldName, kOldText}, {tmp, "---\ntitle: New"}},
       false},
      {"temporary file written and flushed",
       {{kOldName, kOldText}, {tmp, kNewText}},
       false},
      {"old file moved to its backup",
       {{bak, kOldText}, {tmp, kNewText}},
       false},
      {"new file in place, backup left",
       {{bak, kOldText}, {kNewName, kNewText}},
       true},
      {"backup removed", {{kNewName, kNewText}}, true},
      // A rewrite under the same name: temporary file beside the note.
      {"rewrite in place cut short",
       {{kOldName, kOldText}, {tmp, kNewText}},
       false},
      // An attachment named with the identifier is no new note file.
      {"old file moved to its backup, beside an attachment",
       {{bak, kOldText}, {tmp, kNewText}, {kAttachment, "png"}},
       false},
  };
  for (const Case& c : cases) {
    const std::string dir = P(std::to_string(&c - cases));
    MakeDirs(std::to_string(&c - cases) + "/sub");
    for (const File& f : c.files) {
      Write(std::to_string(&c - cases) + "/sub/" + f.name, f.text);
    }
    auto got = LoadAll(dir);
    ASSERT_TRUE(got) << c.step << ": " << got.error().message();
    const char* name = c.all_new ? kNewName : kOldName;
    const char* text = c.all_new ? kNewText : kOldText;
    bool attached = c.files.back().name == kAttachment;
    ASSERT_EQ(got->size(), attached ? 2u : 1u) << c.step;
    EXPECT_EQ((*got)[attached ? 1 : 0]->path, dir + "/sub/" + name) << c.step;
    if (attached) {
      EXPECT_THAT(List(dir + "/sub"), ElementsAre(kAttachment, name));
      EXPECT_EQ(Read(dir + "/sub/" + name), text) << c.step;
      continue;
    }
    EXPECT_EQ((*got)[0]->identifier, kId) << c.step;
    EXPECT_EQ((*got)[0]->title, c.all_new ? "New title" : "Old title")
        << c.step;
    EXPECT_THAT(List(dir + "/sub"), ElementsAre(name)) << c.step;
    EXPECT_EQ(Read(dir + "/sub/" + name), text) << c.step;
  }
}

// A backup with neither its note nor a change's temporary file beside it
// is what a removal of the note left: the note stays removed, and the
// backup goes with a log line. Beside other notes' files it goes too.
TEST_F(CrashSafeTest, ABackupWhoseNoteWasRemovedNeverComesBack) {
  const std::string bak = std::string(kBackupPrefix) + kOldName;
  Write(std::string("alone/") + bak, kOldText);
  Write(std::string("others/") + bak, kOldText);
  Write("others/20240101T130000--another.md", "# Another\n");
  for (const char* d : {"alone", "others"}) {
    auto got = LoadAll(P(d));
    ASSERT_TRUE(got) << d;
    for (const auto& md : *got) EXPECT_NE(md->identifier, kId) << d;
    EXPECT_THAT(List(P(d)), ::testing::Not(::testing::Contains(bak))) << d;
    EXPECT_THAT(List(P(d)), ::testing::Not(::testing::Contains(kOldName))) << d;
  }
}

TEST_F(CrashSafeTest, AChangeLeavesOnlyTheNewFile) {
  MakeDirs("notes");
  Write(std::string("notes/") + kOldName, kOldText);
  ASSERT_EQ(::chmod(P(std::string("notes/") + kOldName).c_str(), 0640), 0);
  NoteChange c;
  c.notes_dir = P("notes");
  c.path = P(std::string("notes/") + kOldName);
  c.values = {"New title", {}, kId, ""};
  c.keys = note::kBlockTitle;
  auto r = ApplyChange(c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->rewritten);
  EXPECT_TRUE(r->renamed);
  EXPECT_THAT(List(P("notes")), ElementsAre(kNewName));
  EXPECT_EQ(Read(r->path), kNewText);
  struct stat st;
  ASSERT_EQ(::stat(r->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A name too long for the backup's prefix still changes.
TEST_F(CrashSafeTest, ANameTooLongForTheBackupStillChanges) {
  MakeDirs("notes");
  const std::string old_name =
      std::string(kId) + "--" + std::string(230, 'a') + ".md";
  Write("notes/" + old_name, kOldText);
  NoteChange c;
  c.notes_dir = P("notes");
  c.path = P("notes/" + old_name);
  c.values = {"New title", {}, kId, ""};
  c.keys = note::kBlockTitle;
  auto r = ApplyChange(c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_THAT(List(P("notes")), ElementsAre(kNewName));
  EXPECT_EQ(Read(r->path), kNewText);
}

// The peak resident size of this process so far, in KiB.
long PeakKiB() {
  struct rusage ru;
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// A byte of the large note's body at offset off: sparse zeros with a
// marker every MiB.
char BodyByte(off_t off) {
  constexpr off_t kMiB = 1 << 20;
  off_t in = off % kMiB;
  return in < 8 ? "<marker>"[in] : '\0';
}

TEST_F(CrashSafeTest, ALargeNoteCostsLittleMemoryAndKeepsItsBody) {
  constexpr off_t kBody = 64 << 20;
  MakeDirs("notes");
  const std::string head =
      "---\ntitle: Big\nidentifier: 20240101T120000\n---\n";
  const std::string p = P("notes/20240101T120000--big.md");
  {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, head.data(), head.size()),
              static_cast<ssize_t>(head.size()));
    for (off_t off = 0; off < kBody; off += 1 << 20) {
      ASSERT_EQ(::pwrite(fd, "<marker>", 8, head.size() + off), 8);
    }
    ASSERT_EQ(::ftruncate(fd, head.size() + kBody), 0);
    ::close(fd);
  }
  const long before = PeakKiB();
  auto loaded = LoadAll(P("notes"));
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ((*loaded)[0]->title, "Big");

  NoteChange c;
  c.notes_dir = P("notes");
  c.path = p;
  c.values = {"Bigger title", {}, kId, ""};
  c.keys = note::kBlockTitle;
  auto r = ApplyChange(c);
  ASSERT_TRUE(r) << r.error().message();
  const long grown = PeakKiB() - before;
  RecordProperty("peak_growth_kib", static_cast<int>(grown));
  std::printf(
      "large note: load and retitle of a %lld MiB note grew the "
      "peak by %ld KiB\n",
      static_cast<long long>(kBody >> 20), grown);
  EXPECT_LT(grown, 8 * 1024);

  const std::string new_head =
      "---\ntitle: Bigger title\nidentifier: 20240101T120000\n---\n";
  EXPECT_EQ(r->path, P("notes/20240101T120000--bigger-title.md"));
  int fd = ::open(r->path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  struct stat st;
  ASSERT_EQ(::fstat(fd, &st), 0);
  ASSERT_EQ(st.st_size, static_cast<off_t>(new_head.size() + kBody));
  std::string got(new_head.size(), '\0');
  ASSERT_EQ(::pread(fd, got.data(), got.size(), 0),
            static_cast<ssize_t>(got.size()));
  EXPECT_EQ(got, new_head);
  std::vector<char> chunk(1 << 20);
  off_t bad = -1;
  for (off_t off = 0; off < kBody && bad < 0; off += chunk.size()) {
    ssize_t n = ::pread(fd, chunk.data(), chunk.size(), new_head.size() + off);
    ASSERT_EQ(n, static_cast<ssize_t>(chunk.size()));
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] != BodyByte(off + i)) {
        bad = off + i;
        break;
      }
    }
  }
  ::close(fd);
  EXPECT_EQ(bad, -1) << "body differs at offset " << bad;
  EXPECT_THAT(List(P("notes")),
              ElementsAre("20240101T120000--bigger-title.md"));
}

// A block that runs past the head that is read is never edited: no second
// block goes in front, and the file stays as it was.
TEST_F(CrashSafeTest, ABlockLongerThanTheHeadIsNotEdited) {
  MakeDirs("notes");
  std::string text = "---\ntitle: Long\n";
  while (text.size() < kHeadLimit + 100) text += "note: padding line\n";
  text += "---\n\nbody\n";
  Write("notes/20240101T120000--long.md", text);
  NoteChange c;
  c.notes_dir = P("notes");
  c.path = P("notes/20240101T120000--long.md");
  c.values = {"Other", {}, kId, ""};
  c.keys = note::kBlockTitle;
  auto r = ApplyChange(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(Read(c.path), text);
  EXPECT_THAT(List(P("notes")), ElementsAre("20240101T120000--long.md"));
}

}  // namespace
}  // namespace tavelo::store
