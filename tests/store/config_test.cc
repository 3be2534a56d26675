#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "store/notes_dir.h"

namespace tavelo::store {
namespace {

TEST(TaveloDirForTest, TaveloDirElseDocUnderHome) {
  char cwd[4096];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string here = cwd;
  struct Case {
    const char* tavelo_dir;
    const char* home;
    std::string want;
  };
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
  const std::string first = DefaultTaveloDir();
  EXPECT_EQ(first, TaveloDirFor(std::getenv("TAVELO_DIR"), home));
  // Later changes of HOME and TAVELO_DIR do not move the notes directory.
  ::setenv("HOME", "/elsewhere", 1);
  ::setenv("TAVELO_DIR", "/elsewhere/notes", 1);
  EXPECT_EQ(DefaultTaveloDir(), first);
  EXPECT_EQ(&DefaultTaveloDir(), &DefaultTaveloDir());
}

}  // namespace
}  // namespace tavelo::store
