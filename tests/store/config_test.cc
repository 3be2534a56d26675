#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "store/notes_dir.h"

namespace tavelo::store {
namespace {

TEST(TaveloDirForTest, AppendsDocToHome) {
  struct Case {
    const char* home;
    std::string want;
  };
  const Case cases[] = {
      {"/home/glenda", "/home/glenda/doc"},
      {"/usr/glenda/", "/usr/glenda//doc"},
      {"relative", "relative/doc"},
      {"", "/doc"},
      {nullptr, "/doc"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TaveloDirFor(c.home), c.want)
        << (c.home == nullptr ? "unset" : c.home);
  }
}

TEST(DefaultTaveloDirTest, FixedAtFirstUse) {
  const char* home = std::getenv("HOME");
  const std::string first = DefaultTaveloDir();
  EXPECT_EQ(first, TaveloDirFor(home));
  // Later changes of HOME do not move the notes directory.
  ::setenv("HOME", "/elsewhere", 1);
  EXPECT_EQ(DefaultTaveloDir(), first);
  EXPECT_EQ(&DefaultTaveloDir(), &DefaultTaveloDir());
}

}  // namespace
}  // namespace tavelo::store
