// Names on disk: the extension functions of the loader, the name a note
// file is given after its metadata, and notes whose names other tools or
// the user made, loaded from a small tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "note/metadata.h"
#include "store/loader.h"
#include "store/naming.h"
#include "tree_fixture.h"

namespace tavelo::store {
namespace {

using note::FileType;
using Tags = std::vector<std::string>;

TEST(ExtensionTest, LastAndFullExtensions) {
  struct Case {
    std::string path;
    std::string last, full;
    bool supports;
  };
  const Case cases[] = {
      {"/d/a.b/x", "", "", false},
      {"/d/x.org.gpg", ".gpg", ".org.gpg", false},
      {"/d/NOTE.Org", ".Org", ".Org", true},
      {"a.b.c", ".c", ".c", false},
      {"/n/20240101T000000--t__tag.md", ".md", ".md", true},
      {"x.tar.gz.gpg", ".gpg", ".gpg", false},
      {"x.tar.gz", ".gz", ".gz", false},
      {"X.MD", ".MD", ".MD", true},
      {"x.md.gpg", ".gpg", ".md.gpg", false},
      {"x.ORG.Age", ".Age", ".ORG.Age", false},
      {"notes.TXT", ".TXT", ".TXT", true},
      {"dir.md/", "", "", false},
      // Dots inside titles and tags are no extensions.
      {"/n/20240101T000000--version-2.0-release.md", ".md", ".md", true},
      {"/n/20240101T000000--x__v1.2.md", ".md", ".md", true},
      {"/n/20240101T000000--x__v1.2.md.gpg", ".gpg", ".md.gpg", false},
      {"/n/20240101T000000--version-2.0", "", "", false},
      {"/n/20240101T000000--t.md~", "", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetLastExtension(c.path), c.last) << c.path;
    EXPECT_EQ(GetFullExtension(c.path), c.full) << c.path;
    EXPECT_EQ(SupportsFrontMatter(c.path), c.supports) << c.path;
  }
}

// The name after a metadata change: the note type's extension for a file
// with front matter, the full extension kept for any other, and a dot in
// a title or tag never doubling the extension or dropping a tag.
TEST(NamingTest, TargetName) {
  const std::string id = "20240101T120000";
  struct Case {
    std::string path;
    note::FrontMatter fm;
    note::FileType type;
    std::string want;
  } cases[] = {
      {"/n/" + id + "--version-2.0-release.md",
       {"version 2.0 release", {}, id, ""},
       FileType::kMdYaml,
       id + "--version-2.0-release.md"},
      {"/n/" + id + "--x__v1.2.md",
       {"x", {"v1.2"}, id, ""},
       FileType::kMdYaml,
       id + "--x__v12.md"},
      {"/n/" + id + "--old.MD",
       {"New", {"a"}, id, ""},
       FileType::kMdToml,
       id + "--new__a.md"},
      {"/n/" + id + "--old.Org",
       {"New", {}, id, "Sig"},
       FileType::kOrg,
       id + "==sig--new.org"},
      {"/n/" + id + "--old.txt",
       {"Café", {"Été"}, id, ""},
       FileType::kTxt,
       id + "--cafe__été.txt"},
      {"/n/" + id + "--old__a.md.gpg",
       {"Fresh 1.0", {"a"}, id, ""},
       FileType::kNone,
       id + "--fresh-1.0__a.md.gpg"},
      {"/n/" + id + "--old.org.age",
       {"Fresh", {}, id, ""},
       FileType::kNone,
       id + "--fresh.org.age"},
      {"/n/" + id + "--photo.jpg",
       {"Photo", {}, id, ""},
       FileType::kNone,
       id + "--photo.jpg"},
      {"/n/" + id + "--backup.tar.gz",
       {"Backup", {}, id, ""},
       FileType::kNone,
       id + "--backup.gz"},
      {"/n/" + id + "--plain",
       {"Plain 2.0", {}, id, ""},
       FileType::kNone,
       id + "--plain-2.0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TargetName(c.path, c.fm, c.type), c.want) << c.path;
    // The target name is already what it should be.
    EXPECT_EQ(TargetName(c.want, c.fm, c.type), c.want) << c.want;
  }
}

TEST(NamingTest, EffectiveFileType) {
  EXPECT_EQ(EffectiveFileType("/n/x.md", FileType::kNone), FileType::kMdYaml);
  EXPECT_EQ(EffectiveFileType("/n/x.MD", FileType::kNone), FileType::kMdYaml);
  EXPECT_EQ(EffectiveFileType("/n/x.md", FileType::kMdToml), FileType::kMdToml);
  EXPECT_EQ(EffectiveFileType("/n/x.org", FileType::kNone), FileType::kNone);
  EXPECT_EQ(EffectiveFileType("/n/x.md.gpg", FileType::kNone), FileType::kNone);
}

using OddNamesTest = TreeTest;

// Names made by hand or by other tools load, each as its name allows.
TEST_F(OddNamesTest, LoadEachAsTheSchemeReadsIt) {
  Write("20240101T000001--version-2.0-release.md", "");
  Write("20240101T000002--x__v1.2.md", "");
  Write("20240101T000003--t__Work_Home.org", "");
  Write("20240101T000004==sig--signed__a.txt", "");
  Write("20240101T000005--secret__a.md.gpg", "\x85\x02\xff");
  Write("20240101T000006--t__!!_.md", "");
  Write("20240101T000007--caf\xc3\xa9__\xc3\x89t\xc3\xa9.md", "");
  Write("20240101T000008--no-extension__k", "");
  struct Want {
    std::string id, sig, title;
    Tags tags;
  } want[] = {
      {"20240101T000001", "", "version 2.0 release", {}},
      {"20240101T000002", "", "x", {"v12"}},
      {"20240101T000003", "", "t", {"work", "home"}},
      {"20240101T000004", "sig", "signed", {"a"}},
      {"20240101T000005", "", "secret", {"a"}},
      {"20240101T000006", "", "t", {}},
      {"20240101T000007", "", "caf\xc3\xa9", {"\xc3\xa9t\xc3\xa9"}},
      {"20240101T000008", "", "no extension", {"k"}},
  };
  auto rs = LoadAll(root_);
  ASSERT_TRUE(rs) << rs.error().message();
  ASSERT_EQ(rs->size(), std::size(want));
  for (size_t i = 0; i < rs->size(); ++i) {
    const auto& md = *(*rs)[i];
    SCOPED_TRACE(md.path);
    EXPECT_EQ(md.identifier, want[i].id);
    EXPECT_EQ(md.signature, want[i].sig);
    EXPECT_EQ(md.title, want[i].title);
    EXPECT_EQ(md.tags, want[i].tags);
  }
}

}  // namespace
}  // namespace tavelo::store
