// The service mounted with Plan 9 from User Space's 9pfuse, where FUSE is
// available: a directory listing, reads (backlinks too, whose stat length
// is 0) and a shell-style overwrite of a title (which truncates with a
// wstat before it writes).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "base/process.h"
#include "fixture.h"

namespace tavelo::service::testing {
namespace {

// The first executable of these, or "".
std::string FindProgram(std::initializer_list<std::string> candidates) {
  for (const std::string& c : candidates) {
    if (!c.empty() && ::access(c.c_str(), X_OK) == 0) return c;
  }
  return "";
}

// The first executable named name on PATH, or "".
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    std::string p = dir + "/" + name;
    if (!dir.empty() && ::access(p.c_str(), X_OK) == 0) return p;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return "";
}

// What the program prints on its standard output, or an error.
Result<std::string> Output(const std::vector<std::string>& argv) {
  auto p = process::Pipe();
  if (!p) return Fail(p.error());
  process::Options opts;
  opts.out = p->second;
  auto pid = process::Spawn(argv, opts);
  ::close(p->second);
  if (!pid) {
    ::close(p->first);
    return Fail(pid.error());
  }
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(p->first, buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(p->first);
  auto status = process::Wait(*pid);
  if (!status) return Fail(status.error());
  if (*status != 0) return Fail("{} ended with status {}", argv[0], *status);
  return out;
}

class FuseTest : public ServiceTest {
 protected:
  void TearDown() override {
    if (mounted_) {
      process::Options quiet;
      quiet.err = process::kNull;
      (void)process::Run({fusermount_, "-u", "-z", mnt_.path()}, quiet);
    }
    ServiceTest::TearDown();
  }

  // Mounts the service on mnt_; the reason when FUSE is not available.
  std::string Mount() {
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
    fusermount_ = OnPath("fusermount");
    if (fusermount_.empty()) fusermount_ = OnPath("fusermount3");
    if (fusermount_.empty()) return "no fusermount (Debian's fuse package)";
    const char* plan9 = std::getenv("PLAN9");
    std::string fuse = FindProgram(
        {plan9 ? std::string(plan9) + "/bin/9pfuse" : "", OnPath("9pfuse"),
         "/opt/plan9/bin/9pfuse", "/usr/local/plan9/bin/9pfuse"});
    if (fuse.empty()) return "no 9pfuse of Plan 9 from User Space";
    // 9pfuse returns once the mount is made and serves it in the
    // background until it is unmounted.
    auto r = process::Run({fuse, "unix!" + SocketPath(), mnt_.path()}, {});
    if (!r) return "9pfuse could not mount: " + r.error().message();
    mounted_ = true;
    return "";
  }

  TempDir mnt_;
  std::string fusermount_;
  bool mounted_ = false;
};

TEST_F(FuseTest, ListReadAndOverwriteATitle) {
  TempDir notes;
  const std::string linker = notes.path() + "/20240202T000000--linker.md";
  std::ofstream(linker) << "see tavelo:20240101T000000\n";
  Start({Note("20240101T000000", "first", {"a", "b"}),
         Note("20240202T000000", "linker", {}, linker)},
        {}, notes.path());
  if (std::string why = Mount(); !why.empty()) {
    GTEST_SKIP() << "FUSE is not available here: " << why;
  }
  const std::string note = mnt_.path() + "/n/20240101T000000";

  auto listing = Output({"ls", "-l", note});
  ASSERT_TRUE(listing) << listing.error().message();
  EXPECT_THAT(*listing, ::testing::HasSubstr("title"));
  EXPECT_THAT(*listing, ::testing::HasSubstr("backlinks"));
  struct ::stat st;
  ASSERT_EQ(::stat((note + "/title").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  auto title = Output({"cat", note + "/title"});
  ASSERT_TRUE(title) << title.error().message();
  EXPECT_EQ(*title, "first");

  auto links = Output({"cat", note + "/backlinks"});
  ASSERT_TRUE(links) << links.error().message();
  EXPECT_EQ(*links, Line("20240202T000000", "linker"));

  // What "echo VALUE > title" does: open with O_TRUNC, then write.
  int fd = ::open((note + "/title").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << "open: " << std::strerror(errno);
  const std::string value = "renamed\n";
  EXPECT_EQ(::write(fd, value.data(), value.size()),
            static_cast<ssize_t>(value.size()))
      << std::strerror(errno);
  EXPECT_EQ(::close(fd), 0) << std::strerror(errno);
  EXPECT_EQ(Read("n/20240101T000000/title"), "renamed");
  auto after = Output({"cat", note + "/title"});
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(*after, "renamed");
}

}  // namespace
}  // namespace tavelo::service::testing
