/*
 * Checks how the notes directory is chosen and made. TaveloDirFor works from the two values it is
 * given, so a table can test it without touching the environment. DefaultTaveloDir applies it to
 * the real environment and keeps the first answer, and MakeNotesDirIfMissing creates the directory
 * and reports whether it had to.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "base/log.h"
#include "store/notes_dir.h"
#include "support/files.h"

namespace tavelo::store {
namespace {

TEST(TaveloDirForTest, TaveloDirElseDocUnderHome) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  // A relative tavelo_dir is resolved against the working directory, so the expected path depends
  // on where the test runs.
  const std::string here = cwd;
  struct Case {
    const char* tavelo_dir;
    const char* home;
    std::string want;
  };
  // An empty tavelo_dir counts as unset. One that is set is cleaned, "/srv//notes/./" giving
  // "/srv/notes", while home merely gets "/doc" appended, so "/usr/glenda/" keeps its double
  // slash.
  const Case cases[] = {
      {nullptr, "/home/glenda", "/home/glenda/doc"},
      {nullptr, "/usr/glenda/", "/usr/glenda//doc"},
      {nullptr, "relative", "relative/doc"},
      {nullptr, "", "/doc"},
      {nullptr, nullptr, "/doc"},
      {"", "/home/glenda", "/home/glenda/doc"},
      {"/srv/notes", "/home/glenda", "/srv/notes"},
      {"/srv//notes/./", nullptr, "/srv/notes"},
      {"notes/work", "/home/glenda", here + "/notes/work"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TaveloDirFor(c.tavelo_dir, c.home), c.want)
        << (c.tavelo_dir == nullptr ? "unset" : c.tavelo_dir) << ", "
        << (c.home == nullptr ? "unset" : c.home);
  }
}

TEST(DefaultTaveloDirTest, FixedAtFirstUse) {
  const char* home = std::getenv("HOME");
  // The first use has to come before the setenv calls, since it is what fixes the value.
  const std::string first = DefaultTaveloDir();
  EXPECT_EQ(first, TaveloDirFor(std::getenv("TAVELO_DIR"), home));
  // Later changes of HOME and TAVELO_DIR do not move the notes directory.
  ::setenv("HOME", "/elsewhere", 1);
  ::setenv("TAVELO_DIR", "/elsewhere/notes", 1);
  EXPECT_EQ(DefaultTaveloDir(), first);
  // The same object is returned each time, so equal addresses are expected and not just equal
  // text.
  EXPECT_EQ(&DefaultTaveloDir(), &DefaultTaveloDir());
}

TEST(MakeNotesDirTest, AMissingDirectoryIsMadeOnceWithOneLine) {
  testfiles::ScopedTempDir tmp("home");
  const std::string doc = tmp.path() + "/doc";
  std::vector<std::string> lines;
  log::SetSink([&](std::string_view l) { lines.emplace_back(l); });
  auto made = MakeNotesDirIfMissing(doc);
  auto again = MakeNotesDirIfMissing(doc);
  // A link to a directory counts as there; a file does not.
  ASSERT_EQ(::symlink(doc.c_str(), (tmp.path() + "/link").c_str()), 0);
  auto link = MakeNotesDirIfMissing(tmp.path() + "/link");
  // If creat fails, close gets -1 and fails too, so one check covers both.
  ASSERT_EQ(::close(::creat((tmp.path() + "/file").c_str(), 0644)), 0);
  auto file = MakeNotesDirIfMissing(tmp.path() + "/file");
  // Above a missing parent nothing is made.
  auto deep = MakeNotesDirIfMissing(tmp.path() + "/no/doc");
  // The sink refers to the local lines, so it is taken off before they go out of scope.
  log::SetSink(nullptr);
  ASSERT_TRUE(made && again && link);
  EXPECT_TRUE(*made);
  EXPECT_FALSE(*again);
  EXPECT_FALSE(*link);
  EXPECT_FALSE(file);
  EXPECT_FALSE(deep);
  struct stat st;
  ASSERT_EQ(::stat(doc.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Five calls, one line: neither the directories found in place nor the two failures log
  // anything.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              ::testing::HasSubstr("made the notes directory " + doc));
}

}  // namespace
}  // namespace tavelo::store
