/*
 * Checks how the namespace directory is chosen: NAMESPACE if it is set and not empty, otherwise a
 * path under /tmp made from the user name and DISPLAY. The user name has to come from the uid's
 * password entry, whatever USER says. The environment belongs to the whole process, so the tests
 * change it through ScopedEnv, which restores it at the end of the scope.
 */
#include "9p/namespace.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace tavelo::p9 {
namespace {

// Sets or unsets a variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // Copied before setenv, which may invalidate the pointer from getenv. An empty old_ means the
    // variable was unset, which differs from being set to "".
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Keeps the pointer, not a copy, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(NamespaceTest, NamespaceVariableWins) {
  ScopedEnv ns("NAMESPACE", "/run/ns/here");
  ScopedEnv disp("DISPLAY", ":5.0");
  EXPECT_EQ(Namespace(), "/run/ns/here");
}

// The password-file name of this process's uid, read independently.
std::string PasswdName() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw ? pw->pw_name : "none";
}

TEST(NamespaceTest, UserNameComesFromThePasswordFileNotUser) {
  for (std::optional<std::string> user :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("glenda")}) {
    SCOPED_TRACE(user.value_or("(unset)"));
    ScopedEnv env("USER", user);
    EXPECT_EQ(UserName(), PasswdName());
    EXPECT_FALSE(UserName().empty());
  }
}

TEST(NamespaceTest, BuiltFromUserAndDisplay) {
  // A final ".0" goes only after a colon and digits: ":0.0" becomes ":0", while ":0.1", ":0.0.0",
  // "host.0" and ":.0" stay. Slashes turn into underscores, and an unset or empty display counts
  // as ":0".
  struct Case {
    std::optional<std::string> ns, display;
    std::string want;
  } cases[] = {
      {std::nullopt, std::nullopt, "/tmp/ns.glenda.:0"},
      {"", "", "/tmp/ns.glenda.:0"},
      {"", ":0.0", "/tmp/ns.glenda.:0"},
      {"", ":1", "/tmp/ns.glenda.:1"},
      {"", "localhost:10.0", "/tmp/ns.glenda.localhost:10"},
      {"", ":0.1", "/tmp/ns.glenda.:0.1"},
      {"", ":0.0.0", "/tmp/ns.glenda.:0.0.0"},
      {"", "host.0", "/tmp/ns.glenda.host.0"},
      {"", ":.0", "/tmp/ns.glenda.:.0"},
      {"", "/tmp/launch-Ab1/org.xquartz:0",
       "/tmp/ns.glenda._tmp_launch-Ab1_org.xquartz:0"},
      {"", "/private/x:12.0", "/tmp/ns.glenda._private_x:12"},
  };
  // USER names someone else: the directory is still the password-file
  // user's, as plan9port builds it.
  ScopedEnv user("USER", "glenda");
  const std::string me = PasswdName();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display.value_or("(unset)"));
    ScopedEnv ns("NAMESPACE", c.ns);
    ScopedEnv disp("DISPLAY", c.display);
    std::string want = c.want;
    // "glenda" in the table is a placeholder, six characters long, for the real user's name.
    want.replace(want.find("glenda"), 6, me);
    EXPECT_EQ(Namespace(), want);
  }
}

}  // namespace
}  // namespace tavelo::p9
