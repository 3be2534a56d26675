// A note's backlinks, searched in the notes directory on disk.

#include <fstream>

#include "fixture.h"

namespace tavelo::fs::testing {
namespace {

TEST_F(ServiceTest, BacklinksOfANoteOnDisk) {
  TempDir notes;
  const std::string target = notes.path() + "/20240101T000000--target.md";
  const std::string linker = notes.path() + "/20240202T000000--linker__x.md";
  const std::string other = notes.path() + "/20240303T000000--other.org";
  // Each unnamed stream is destroyed at the end of its statement, which flushes and closes the
  // file, so the text is on disk before the service starts.
  std::ofstream(target) << "# target\n";
  std::ofstream(linker) << "see tavelo:20240101T000000 here\n";
  std::ofstream(other) << "nothing\n";
  Start({Note("20240101T000000", "target", {}, target),
         Note("20240202T000000", "linker", {"x"}, linker),
         Note("20240303T000000", "other", {}, other)},
        {}, notes.path());

  Session s = Connect();
  auto links = s.ReadExact("n/20240101T000000/backlinks");
  ASSERT_TRUE(links) << links.error().message();
  // Only the linker's text holds the target's identifier, so one line comes back, with the linking
  // note's own identifier, title and tag.
  EXPECT_EQ(*links, Line("20240202T000000", "linker", "x"));
  auto none = s.ReadExact("n/20240303T000000/backlinks");
  ASSERT_TRUE(none);
  // A note that no file links to reads as empty text, not as an error.
  EXPECT_EQ(*none, "");
  // Stat reports the length of what a read returns now.
  auto f = s.root.Walk("n/20240101T000000/backlinks");
  ASSERT_TRUE(f);
  auto d = f->Stat();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->length, links->size());
}

}  // namespace
}  // namespace tavelo::fs::testing
