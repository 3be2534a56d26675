#include "9p/namespace.h"

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tavelo::p9 {
namespace {

// Sets or unsets a variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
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
  const char* name_;
  std::optional<std::string> old_;
};

TEST(NamespaceTest, NamespaceVariableWins) {
  ScopedEnv ns("NAMESPACE", "/run/ns/here");
  ScopedEnv disp("DISPLAY", ":5.0");
  EXPECT_EQ(Namespace(), "/run/ns/here");
}

TEST(NamespaceTest, BuiltFromUserAndDisplay) {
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
  ScopedEnv user("USER", "glenda");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display.value_or("(unset)"));
    ScopedEnv ns("NAMESPACE", c.ns);
    ScopedEnv disp("DISPLAY", c.display);
    EXPECT_EQ(Namespace(), c.want);
  }
}

}  // namespace
}  // namespace tavelo::p9
