#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "metadata/metadata.h"

namespace tavelo::metadata {
namespace {

using Tags = std::vector<std::string>;

TEST(ParseFilenameTest, Fields) {
  struct Case {
    std::string path, id, sig, title;
    Tags tags;
  } cases[] = {
      {"/home/u/doc/20240315T093000==review==2==b--plan-9-notes-acme--sam"
       "__editor_tools.org",
       "20240315T093000", "review==2==b", "plan 9 notes acme  sam",
       {"editor", "tools"}},
      {"20240315T093000--title.md", "20240315T093000", "", "title", {}},
      {"20240315T093000__tag.txt", "20240315T093000", "", "", {"tag"}},
      {"note.txt", "", "", "", {}},
      {"20240315T093000==sig--t__a_b.md.txt", "20240315T093000", "sig", "t",
       {"a", "b"}},
      {"20240315T093000--t__a__b.org", "20240315T093000", "", "t",
       {"a", "", "b"}},
      // Case is kept when reading; only hyphens become spaces.
      {"20240315T093000--Mixed-Case-.md", "20240315T093000", "", "Mixed Case ",
       {}},
      // The leftmost "--" begins the title; a bare "==" has no signature.
      {"20240315T093000==--x.md", "20240315T093000", "", "x", {}},
      // The signature may hold "=" and ends at the first hyphen, which must
      // begin "--".
      {"20240315T093000==a=b-c--t.md", "20240315T093000", "", "t", {}},
      {"20240315T093000==a=b--t.md", "20240315T093000", "a=b", "t", {}},
      // Tags without an extension run to the end of the name.
      {"20240315T093000--t__x_y", "20240315T093000", "", "t", {"x", "y"}},
      // The identifier must open the name.
      {"x20240315T093000--t.md", "", "", "t", {}},
      {"2024031T093000--t.md", "", "", "t", {}},
      // Only the base name counts, after trailing slashes are removed.
      {"/a--dir__x/20240315T093000--t.md", "20240315T093000", "", "t", {}},
      {"doc/20240315T093000--t/", "20240315T093000", "", "t", {}},
      {"", "", "", "", {}},
      {"--__", "", "", "", {}},
  };
  for (const auto& c : cases) {
    Metadata md = ParseFilename(c.path);
    EXPECT_EQ(md.Path, c.path);
    EXPECT_EQ(md.Identifier, c.id) << c.path;
    EXPECT_EQ(md.Signature, c.sig) << c.path;
    EXPECT_EQ(md.Title, c.title) << c.path;
    EXPECT_EQ(md.Tags, c.tags) << c.path;
  }
}

TEST(ParseFilenameTest, OddInputDoesNotBreak) {
  // Bytes that are not valid UTF-8 end a field rather than joining it.
  Metadata md = ParseFilename("20240315T093000--ab\xff" "cd__t.md");
  EXPECT_EQ(md.Identifier, "20240315T093000");
  EXPECT_EQ(md.Title, "ab");

  std::string huge = "20240315T093000==" + std::string(200000, 's') + "--" +
                     std::string(200000, 't') + "__" +
                     std::string(200000, 'g') + ".md";
  md = ParseFilename(huge);
  EXPECT_EQ(md.Signature.size(), 200000u);
  EXPECT_EQ(md.Title.size(), 200000u);
  ASSERT_EQ(md.Tags.size(), 1u);
  EXPECT_EQ(md.Tags[0].size(), 200000u);

  // Many "==" with no closing "--" must not make the search blow up.
  md = ParseFilename(std::string(100000, '=') + "x");
  EXPECT_EQ(md.Signature, "");
}

TEST(SlugifyTest, Title) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Plan 9 Notes: Acme & Sam", "plan-9-notes-acme--sam"},
      {"snake_case and-dash", "snake-case-and-dash"},
      {" lead", "-lead"},
      {"a - b", "a---b"},
      {"Ärger über Öl", "rger-ber-l"},
      {"日本語", ""},
      {"!?.,;:", ""},
      {"tab\there", "tabhere"},
      {"", ""},
      // Bytes that are not valid UTF-8 are not letters either.
      {"ok\xff\xc3" "x", "okx"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugifyTitle(c.in), c.want) << c.in;
}

TEST(SlugifyTest, Signature) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Review 2_b", "review==2==b"},
      {"{}!@#$%^&*()+'\"?,.\\|;:~`/-", ""},
      {"a-b.c/d", "abcd"},
      {"  a   b  ", "a==b"},
      {"a=====b", "a==b"},
      {"=a=", "a"},
      {"x = y", "x==y"},
      {"<[Ünï]>\t", "<[ünï]>\t"},
      {"日本", "日本"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(slugifySignature(c.in), c.want) << c.in;
}

TEST(BuildFilenameTest, Names) {
  struct Case {
    FrontMatter fm;
    std::string ext, want;
  } cases[] = {
      {{"Plan 9 Notes: Acme & Sam", {"editor", "tools"}, "20240315T093000",
        "Review 2_b"},
       ".org",
       "20240315T093000==review==2==b--plan-9-notes-acme--sam__editor_tools"
       ".org"},
      {{"日本語", {"a"}, "20240315T093000", ""}, ".md",
       "20240315T093000--__a.md"},
      {{"t", {}, "20240315T093000", "?!"}, ".md", "20240315T093000==--t.md"},
      {{" lead", {}, "20240315T093000", ""}, ".txt",
       "20240315T093000---lead.txt"},
      // Tags and extension go in unchanged.
      {{"t", {"a_b", "c.d", "e--f"}, "20240315T093000", ""}, ".md.txt",
       "20240315T093000--t__a_b_c.d_e--f.md.txt"},
      {{}, "", "--"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BuildFilename(c.fm, c.ext), c.want) << c.want;
}

// Building a name and reading it back keeps the identifier and plain tags
// but loses what the slugs drop.
TEST(BuildFilenameTest, RoundTrip) {
  struct Case {
    FrontMatter fm;
    std::string sig, title;
    Tags tags;
  } cases[] = {
      {{"Plan 9 Notes: Acme & Sam", {"editor", "tools"}, "", "Review 2_b"},
       "review==2==b",
       "plan 9 notes acme  sam",
       {"editor", "tools"}},
      {{"snake_case  two", {}, "", ""}, "", "snake case  two", {}},
      {{"日本語", {"a"}, "", "..."}, "", "", {"a"}},
      {{" lead", {}, "", "A b=====c"}, "a==b==c", " lead", {}},
      {{"t", {"a_b"}, "", ""}, "", "t", {"a", "b"}},
      {{"t", {"x", "c.d", "e"}, "", ""}, "", "t", {"x", "c"}},
      {{"t", {"日本", "٣"}, "", ""}, "", "t", {"日本", "٣"}},
  };
  for (auto c : cases) {
    c.fm.Identifier = "20240315T093000";
    std::string name = BuildFilename(c.fm, ".md");
    Metadata md = ParseFilename("/notes/" + name);
    EXPECT_EQ(md.Identifier, "20240315T093000") << name;
    EXPECT_EQ(md.Signature, c.sig) << name;
    EXPECT_EQ(md.Title, c.title) << name;
    EXPECT_EQ(md.Tags, c.tags) << name;
  }
}

TEST(FileExtensionsTest, Table) {
  EXPECT_EQ(fileExtensions("org"), ".org");
  EXPECT_EQ(fileExtensions("md-yaml"), ".md");
  EXPECT_EQ(fileExtensions("md-toml"), ".md");
  EXPECT_EQ(fileExtensions("txt"), ".txt");
  EXPECT_EQ(fileExtensions(""), std::nullopt);
  EXPECT_EQ(fileExtensions("md"), std::nullopt);
  EXPECT_EQ(fileExtensions("ORG"), std::nullopt);
}

TEST(GenerateIdentifierTest, LocalTime) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(GenerateIdentifier(std::time_t{1710495000}), "20240315T093000");
  EXPECT_EQ(GenerateIdentifier(std::time_t{0}), "19700101T000000");
  setenv("TZ", "UTC-5", 1);  // five hours east of UTC
  tzset();
  EXPECT_EQ(GenerateIdentifier(std::time_t{1710495000}), "20240315T143000");
  // Within one second identifiers are equal.
  EXPECT_EQ(GenerateIdentifier(std::time_t{1710495000}),
            GenerateIdentifier(std::time_t{1710495000}));

  std::string before = GenerateIdentifier(std::time(nullptr));
  std::string now = GenerateIdentifier();
  std::string after = GenerateIdentifier(std::time(nullptr));
  EXPECT_EQ(ParseFilename(now + "--x.md").Identifier, now);
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace tavelo::metadata
