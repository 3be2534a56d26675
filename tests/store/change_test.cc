/*
 * Checks which paths count as inside the notes directory and what a change does to files that have
 * no block or are not regular files. The fixture puts notes and outside side by side under one
 * root, so a path can leave one and land in the other. CheckInsideNotesDir is asked directly with
 * a table of paths, while the other tests go through ApplyChange and DeleteNoteFile and then list
 * the directory to see what really happened.
 */
#include "store/change.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "note/edit.h"
#include "store/tree_fixture.h"

namespace tavelo::store {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ChangeTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    notes_ = root_ + "/notes";
    outside_ = root_ + "/outside";
    ::mkdir(notes_.c_str(), 0755);
    ::mkdir(outside_.c_str(), 0755);
  }
  std::string notes_, outside_;
};

TEST_F(ChangeTest, TheNotesDirectoryIsABoundary) {
  Write("notes/sub/20240101T000000--a.md", "a\n");
  Write("outside/20240101T000001--b.md", "b\n");
  ASSERT_EQ(::symlink(outside_.c_str(), (notes_ + "/away").c_str()), 0);
  ASSERT_EQ(::symlink((outside_ + "/20240101T000001--b.md").c_str(),
                      (notes_ + "/20240101T000001--b.md").c_str()),
            0);
  // The notes directory reached through a link of its own is still inside.
  ASSERT_EQ(::symlink(notes_.c_str(), (root_ + "/doc").c_str()), 0);
  // A link on the way is never followed, even to a directory inside.
  ASSERT_EQ(::symlink((notes_ + "/sub").c_str(), (notes_ + "/alias").c_str()),
            0);
  // The paths that do not exist yet count as inside, even below directories still to be made.
  // notes2 shares the leading characters of notes, so comparing plain string prefixes would
  // wrongly accept it.
  struct Case {
    std::string path;
    bool inside;
  } cases[] = {
      {notes_ + "/sub/20240101T000000--a.md", true},
      {notes_ + "/new.md", true},
      {notes_ + "/made/later/new.md", true},
      {root_ + "/doc/sub/20240101T000000--a.md", true},
      {notes_, true},
      {notes_ + "/../outside/x.md", false},
      {notes_ + "/away/20240101T000001--b.md", false},
      {notes_ + "/away/missing.md", false},
      {notes_ + "/20240101T000001--b.md", false},
      {notes_ + "/alias/20240101T000000--a.md", false},
      {notes_ + "/alias/missing/x.md", false},
      {root_ + "/notes2/x.md", false},
      {"/etc/passwd", false},
  };
  for (const Case& c : cases) {
    // The directory is given through the link doc while most paths are spelled with notes_, so
    // both spellings have to lead to the same directory.
    auto r = CheckInsideNotesDir(root_ + "/doc", c.path);
    EXPECT_EQ(r.has_value(), c.inside) << c.path;
    // r has an error to read only when the path was refused; an accepted path has already failed
    // the check above.
    if (!c.inside && !r) {
      EXPECT_THAT(r.error().message(),
                  HasSubstr("outside the notes directory"));
    }
  }
}

TEST_F(ChangeTest, AFileWithoutABlockIsRenamedAfterTheRecord) {
  Write("notes/20240101T000000--old__a.pdf", "%PDF");
  NoteChange c;
  c.notes_dir = notes_;
  c.path = notes_ + "/20240101T000000--old__a.pdf";
  c.values = {"New name", {"b"}, "20240101T000000", ""};
  c.keys = note::kBlockTitle;
  auto r = ApplyChange(c);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->path, notes_ + "/20240101T000000--new-name__b.pdf");
  EXPECT_TRUE(r->renamed);
  // The title key is asked for, but a PDF has no block to hold it, so only the name carries the
  // new title and tag.
  EXPECT_FALSE(r->rewritten);
  EXPECT_THAT(List(notes_), ElementsAre("20240101T000000--new-name__b.pdf"));
  EXPECT_EQ(Read(r->path), "%PDF");

  // Once named so, a rename has nothing to do.
  c.path = r->path;
  // The values are the same as before and no key is to be written, so the name worked out from
  // them equals the present one.
  c.keys = 0;
  r = ApplyChange(c);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->renamed);
  EXPECT_FALSE(r->rewritten);
}

TEST_F(ChangeTest, WhatIsNotARegularFileIsRefused) {
  ::mkdir((notes_ + "/20240101T000000--dir.md").c_str(), 0755);
  // A plain open of a FIFO for reading waits for a writer, so code that opened it that way before
  // checking its type would hang here.
  ASSERT_EQ(::mkfifo((notes_ + "/20240101T000001--fifo.md").c_str(), 0600), 0);
  for (const char* name :
       {"20240101T000000--dir.md", "20240101T000001--fifo.md"}) {
    NoteChange c;
    c.notes_dir = notes_;
    c.path = notes_ + "/" + name;
    c.values = {"x", {}, "20240101T000000", ""};
    c.keys = note::kBlockTitle;
    auto r = ApplyChange(c);
    ASSERT_FALSE(r) << name;
    EXPECT_THAT(r.error().message(), HasSubstr("is not a regular file"));
    auto d = DeleteNoteFile(notes_, c.path);
    ASSERT_FALSE(d) << name;
  }
  // Both entries are still there, so the refused deletions removed nothing.
  EXPECT_EQ(List(notes_).size(), 2u);
}

}  // namespace
}  // namespace tavelo::store
