/*
 * Tests the file helpers on real files, pipes and sockets: whole reads and writes, tree walks,
 * atomic replacement, temporary files and descriptor ownership. FileTest gives each test its own
 * temporary directory. The replacement tests compare the directory's listing as well as the
 * contents, since a forgotten temporary would show up only there.
 */
#include "base/file.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.h"

namespace tavelo::file {
namespace {

class FileTest : public ::testing::Test {
 protected:
  testfiles::ScopedTempDir tmp_{"file"};
  const std::string dir_ = tmp_.path();
};

TEST_F(FileTest, WriteAllThenReadFileAndHead) {
  // Larger than a pipe's buffer and than ReadFile's chunk, so both loops
  // go round more than once.
  std::string data(200 * 1024 + 7, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values, zero included, before it
  // repeats. Code that stops at a NUL byte would fail here.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  std::string p = dir_ + "/f";
  {
    Fd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd.valid());
    ASSERT_TRUE(WriteAll(fd.get(), data, p));
  }
  auto whole = ReadFile(p);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(*whole, data);

  // The limits cover nothing, one byte, a cut inside the file, and one byte more than the file
  // holds, which must give the whole file and no error.
  for (size_t limit : {size_t{0}, size_t{1}, size_t{65536}, data.size() + 1}) {
    Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    // Old contents must be replaced, not appended to, even when the limit is 0.
    std::string head = "stale";
    ASSERT_TRUE(ReadHead(fd.get(), limit, &head, p));
    EXPECT_EQ(head, data.substr(0, limit)) << limit;
  }
}

TEST_F(FileTest, ErrorsNameTheFile) {
  auto missing = ReadFile(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ENOENT));
  EXPECT_EQ(missing.error().message(),
            "open " + dir_ + "/none: no such file or directory");

  // A read-only descriptor refuses the write.
  Fd ro(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(ro.valid());
  auto w = WriteAll(ro.get(), "x", "the dir");
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(EBADF));
  // rfind with position 0 can match only at the start, so a result of 0 means the message begins
  // with this prefix.
  EXPECT_EQ(w.error().message().rfind("write the dir: ", 0), 0u)
      << w.error().message();
  std::string head;
  auto r = ReadHead(ro.get(), 10, &head);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(EISDIR));
  EXPECT_TRUE(head.empty());
}

TEST_F(FileTest, WalkTreeVisitsWhatTheOptionsAsk) {
  namespace fs = std::filesystem;
  fs::create_directories(dir_ + "/sub/deep");
  fs::create_directories(dir_ + "/.hid");
  for (const char* f :
       {"/a.txt", "/sub/b.md", "/sub/deep/c.org", "/.hid/d.txt", "/.e.txt"}) {
    std::ofstream(dir_ + f) << "x";
  }
  // The targets are relative, so they resolve from dir_, where the links themselves lie.
  fs::create_symlink("a.txt", dir_ + "/to-file");
  fs::create_symlink("sub", dir_ + "/to-dir");
  fs::create_symlink("nowhere", dir_ + "/dangling");

  auto walk = [&](WalkOptions o) {
    std::vector<std::string> seen;
    WalkTree(dir_, o, [&](const WalkEntry& e) {
      // The name must be the tail of the relative path: for "sub/b.md" the last four characters
      // are "b.md".
      EXPECT_EQ(e.rel.substr(e.rel.size() - e.name.size()), e.name);
      // An "@" marks entries that are not regular files, so one list of strings checks both path
      // and kind.
      seen.push_back(std::string(e.rel) + (e.regular ? "" : "@"));
    });
    // Without the sorted option the order is not checked here, so the results are sorted before
    // comparing.
    std::sort(seen.begin(), seen.end());
    return seen;
  };
  using V = std::vector<std::string>;
  // Links are entries of their own, never walked into.
  EXPECT_EQ(walk({}), (V{".e.txt", ".hid/d.txt", "a.txt", "dangling@",
                         "sub/b.md", "sub/deep/c.org", "to-dir@", "to-file@"}));
  // Followed, a link to a file is that file; one to nowhere is dropped.
  EXPECT_EQ(walk({.follow_links = true, .hidden = false}),
            (V{"a.txt", "sub/b.md", "sub/deep/c.org", "to-dir@", "to-file"}));

  std::vector<std::string> none;
  // A root that is missing must simply produce no callbacks.
  WalkTree(dir_ + "/missing", {},
           [&](const WalkEntry& e) { none.emplace_back(e.rel); });
  EXPECT_TRUE(none.empty());
}

// Records what a sorted walk visits, drops the names starting with "drop"
// as the directories are read and adds a file "added" to each.
class RecordingVisitor : public TreeVisitor {
 public:
  // Refused names must be gone before Listed runs, which checks that none of them is left.
  bool Keep(int, std::string_view, const char* name, unsigned char) override {
    return !std::string_view(name).starts_with("drop");
  }
  void Listed(int dirfd, std::string_view, DirListing* listing) override {
    for (size_t i = 0; i < listing->size(); ++i) {
      EXPECT_FALSE(listing->name(i).starts_with("drop"));
    }
    // The file is really created, because Visit later looks up each entry on disk.
    Fd fd(::openat(dirfd, "added", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd.valid());
    // The type is given as unknown, yet the expected list has "added" without "@", so the walker
    // must find out the type itself before Visit. The name must also be sorted in with the others
    // rather than come last.
    listing->Add("added", DT_UNKNOWN);
  }
  void Visit(const TreeEntry& e) override {
    // The name is there relative to the directory given.
    struct ::stat st;
    EXPECT_EQ(::fstatat(e.dirfd, e.name, &st, AT_SYMLINK_NOFOLLOW), 0)
        << e.path;
    EXPECT_TRUE(e.path.ends_with(e.rel)) << e.path;
    // Here the type comes from the entry, and the mark has the same meaning as in the unsorted
    // test.
    seen.push_back(std::string(e.rel) + (e.type == DT_REG ? "" : "@"));
  }
  std::vector<std::string> seen;
};

TEST_F(FileTest, SortedWalkVisitsInByteOrderDepthFirst) {
  namespace fs = std::filesystem;
  fs::create_directories(dir_ + "/m/z");
  // Names that differ only past the sixteenth byte, one exactly sixteen
  // bytes long, and bytes above ASCII.
  const std::string p16(16, 'p');
  for (const std::string& f : std::vector<std::string>{
           "b", "a", p16 + "Z", p16 + "A", p16, "B", "\xc3\xa9", "m/y", "m/z/1",
           "m/drop-me", "drop.txt", "n"}) {
    std::ofstream(dir_ + "/" + f) << "x";
  }
  fs::create_symlink("b", dir_ + "/l");
  using V = std::vector<std::string>;
  // Bytes are compared, not letters: "B" (0x42) comes before "a" (0x61), and é, which starts with
  // 0xc3, follows all ASCII names. The contents of m stand where m itself would sort, between l
  // and n, and m gets no entry of its own. The sixteen-byte name comes before the longer names it
  // begins.
  const V want = {"B",       "a",       "added",   "b",         "l@",
                  "m/added", "m/y",     "m/z/1",   "m/z/added", "n",
                  p16,       p16 + "A", p16 + "Z", "\xc3\xa9"};
  // The walk gives the same relative paths however the root is written.
  for (const std::string& root : {dir_, dir_ + "/"}) {
    SCOPED_TRACE(root);
    // Files left from the round before would be read from the directory and then added again by
    // Listed, so each would be visited twice.
    for (const char* f : {"/added", "/m/added", "/m/z/added"}) {
      fs::remove(dir_ + f);
    }
    RecordingVisitor v;
    WalkOptions o;
    o.sorted = true;
    ASSERT_TRUE(TreeWalker(o).Walk(root, &v));
    EXPECT_EQ(v.seen, want);
  }

  RecordingVisitor v;
  // Unlike the callback walk above, this one reports a missing root as an error.
  auto r = TreeWalker({}).Walk(dir_ + "/missing", &v);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ENOENT));
  EXPECT_TRUE(v.seen.empty());
}

TEST(WriteAllTest, ASocketWhosePeerIsGoneFailsWithEpipe) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  Fd mine(sv[0]);
  {
    Fd peer(sv[1]);
    // Sent while the peer is open, to show that the connection works. The peer closes at the end
    // of this block, so the next write has nobody to receive it.
    ASSERT_TRUE(WriteAll(mine.get(), "hello", {}, Sink::kSocket));
    char buf[8];
    ASSERT_EQ(::read(peer.get(), buf, sizeof buf), 5);
  }
  // A write to a plain descriptor here would raise SIGPIPE and end the
  // test program.
  auto w = WriteAll(mine.get(), "again", "conn", Sink::kSocket);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(EPIPE)) << w.error().message();
  EXPECT_EQ(w.error().message().rfind("write conn: ", 0), 0u);

  // Not a socket: written as a file.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Fd r(fds[0]), wr(fds[1]);
  // Five bytes fit in the pipe's buffer, so the write returns before anything is read.
  ASSERT_TRUE(WriteAll(wr.get(), "piped", {}, Sink::kSocket));
  char buf[8];
  ASSERT_EQ(::read(r.get(), buf, sizeof buf), 5);
  EXPECT_EQ(std::string_view(buf, 5), "piped");
}

// The iterator leaves out "." and ".." but returns other dot names, so a leftover ".t-" temporary
// would appear in the list.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

mode_t ModeOf(const std::string& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(FileTest, ReplaceAtomicallyKeepsTheModeAndLeavesOnlyTheFile) {
  const std::string p = dir_ + "/note";
  std::ofstream(p) << "old\n";
  // 0600 differs from the 0644 that a new file gets below, so a mode that was not carried over
  // would be noticed.
  ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
  ASSERT_TRUE(ReplaceAtomically(p, "new\n", ".t-"));
  EXPECT_EQ(*ReadFile(p), "new\n");
  EXPECT_EQ(ModeOf(p), 0600u);

  // A mode given wins; a file that was not there is made.
  ASSERT_TRUE(ReplaceAtomically(p, "newer\n", ".t-", 0640));
  EXPECT_EQ(ModeOf(p), 0640u);
  const std::string fresh = dir_ + "/fresh";
  // This form passes the open temporary to a callback, which writes the contents itself.
  ASSERT_TRUE(ReplaceAtomically(
      fresh, [](const TempFile& t) { return WriteAll(t.fd(), "a"); }, ".t-"));
  EXPECT_EQ(*ReadFile(fresh), "a");
  EXPECT_EQ(ModeOf(fresh), 0644u);
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"fresh", "note"}));
}

TEST_F(FileTest, ReplaceAtomicallyThatFailsLeavesTheFileAndNoTemporary) {
  const std::string p = dir_ + "/note";
  std::ofstream(p) << "old\n";
  // The filler fails halfway: its error comes back as it is.
  std::string seen;
  auto r = ReplaceAtomically(
      p,
      [&](const TempFile& t) -> Result<> {
        // The path is copied out because the temporary is gone by the time the call returns.
        seen = t.path();
        // Real bytes go in before the failure, so the test also shows that partial text never
        // reaches the note.
        if (auto w = WriteAll(t.fd(), "half"); !w) return w;
        return Fail(Error::Sys(ENOSPC, "write " + t.path()));
      },
      ".t-");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ENOSPC));
  EXPECT_EQ(seen.rfind(dir_ + "/.t-", 0), 0u) << seen;
  // "/.t-" takes four characters, and six more follow the prefix to complete the name.
  EXPECT_EQ(seen.size(), dir_.size() + 4 + 6);
  EXPECT_EQ(*ReadFile(p), "old\n");
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"note"}));

  // The rename fails: a directory stands at the name.
  std::filesystem::create_directory(dir_ + "/sub");
  std::ofstream(dir_ + "/sub/x") << "x";
  // The temporary is made next to the target, in dir_, and a file cannot be renamed over a
  // directory. The listing below shows that it was removed again.
  auto d = ReplaceAtomically(dir_ + "/sub", "text", ".t-");
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().Is(EISDIR)) << d.error().message();
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"note", "sub"}));

  // No directory to put the temporary in.
  auto m = ReplaceAtomically(dir_ + "/none/f", "text", ".t-");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(ENOENT));
}

TEST_F(FileTest, TempFileIsRemovedUnlessKept) {
  std::string gone, kept;
  {
    auto a = TempFile::Create(dir_, ".a-");
    ASSERT_TRUE(a) << a.error().message();
    gone = a->path();
    auto b = TempFile::Create(dir_, ".b-");
    ASSERT_TRUE(b);
    ASSERT_TRUE(WriteAll(b->fd(), "kept"));
    // 0604 is an unlikely default, so finding it later shows that Finish set it.
    ASSERT_TRUE(b->Finish(0604));
    kept = b->path();
    // From here on the destructor leaves b's file in place. No such call is made for a, whose file
    // lasts until the block ends.
    b->Keep();
    EXPECT_TRUE(std::filesystem::exists(gone));
  }
  EXPECT_FALSE(std::filesystem::exists(gone));
  EXPECT_EQ(*ReadFile(kept), "kept");
  EXPECT_EQ(ModeOf(kept), 0604u);
}

TEST(FdTest, ClosesOnceAndMovesOwnership) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  int raw_read = fds[0];
  {
    Fd r(fds[0]);
    Fd w(fds[1]);
    // A move must empty its source. Otherwise both objects would close the same number, and the
    // second close could hit a descriptor opened in between.
    Fd moved(std::move(r));
    EXPECT_FALSE(r.valid());
    EXPECT_EQ(moved.get(), raw_read);
    Fd other;
    other = std::move(moved);
    EXPECT_EQ(other.get(), raw_read);
    EXPECT_FALSE(moved.valid());
    // Release hands back the number without closing it, and Adopt takes ownership again, so w
    // still closes it at the end of the block.
    int released = w.Release();
    EXPECT_FALSE(w.valid());
    w.Adopt(released);
    EXPECT_EQ(w.get(), fds[1]);
  }
  // Both ends are closed exactly once.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);
}

}  // namespace
}  // namespace tavelo::file
