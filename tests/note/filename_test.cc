#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "note/metadata.h"
#include "support/printable.h"

namespace tavelo::note {
namespace {

using Tags = std::vector<std::string>;

using testfiles::Printable;

// The name built again from what a name reads as, with its own full
// extension.
std::string Rebuilt(const std::string& path) {
  Metadata md = ParseFilename(path);
  FrontMatter fm{md.title, md.tags, md.identifier, md.signature};
  return BuildFilename(fm, FullExtension(path));
}

// One table of names: the fields each one reads as, its full extension,
// and the name built again from those fields.
TEST(ParseFilenameTest, NamesReadAndRebuilt) {
  const std::string id = "20240315T093000";
  const std::string long_words = [] {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "word-";
    return s + "end";
  }();
  const std::string long_title = [] {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "word ";
    return s + "end";
  }();
  struct Case {
    std::string path, id, sig, title;
    Tags tags;
    std::string ext, name;
  } cases[] = {
      // A dot inside a title or a tag is no extension.
      {id + "--version-2.0-release.md",
       id,
       "",
       "version 2.0 release",
       {},
       ".md",
       id + "--version-2.0-release.md"},
      {id + "--x__v1.2.md", id, "", "x", {"v12"}, ".md", id + "--x__v12.md"},
      {id + "--version-2.0",
       id,
       "",
       "version 2.0",
       {},
       "",
       id + "--version-2.0"},
      {id + "--release-1.0-notes__draft",
       id,
       "",
       "release 1.0 notes",
       {"draft"},
       "",
       id + "--release-1.0-notes__draft"},
      // Tags other tools wrote are read as the tag rule allows; a tag that
      // leaves nothing is dropped, and so are empty pieces.
      {id + "--t__Work.md", id, "", "t", {"work"}, ".md", id + "--t__work.md"},
      {id + "--t__Work_ÉTÉ_日本_٣.md",
       id,
       "",
       "t",
       {"work", "été", "日本", "٣"},
       ".md",
       id + "--t__work_été_日本_٣.md"},
      {id + "--t__a__b.org",
       id,
       "",
       "t",
       {"a", "b"},
       ".org",
       id + "--t__a_b.org"},
      {id + "--t__-_x_!.md", id, "", "t", {"x"}, ".md", id + "--t__x.md"},
      {id + "--t__.md", id, "", "t", {}, ".md", id + "--t.md"},
      // Signed names read like the others.
      {"/home/u/doc/" + id +
           "==review==2==b--plan-9-notes-acme--sam"
           "__editor_tools.org",
       id,
       "review==2==b",
       "plan 9 notes acme  sam",
       {"editor", "tools"},
       ".org",
       id + "==review==2==b--plan-9-notes-acme--sam__editor_tools.org"},
      {id + "==sig--t.md", id, "sig", "t", {}, ".md", id + "==sig--t.md"},
      {id + "==a=b--t.md", id, "a=b", "t", {}, ".md", id + "==a=b--t.md"},
      {id + "==--x.md", id, "", "x", {}, ".md", id + "--x.md"},
      // A signature is only the "==" part between the identifier and
      // "--", of the characters a signature slug holds; "==" elsewhere is
      // text of the part it stands in.
      {id + "==a=b-c--t.md", id, "", "t", {}, ".md", id + "--t.md"},
      {id + "==s-t--title.md", id, "", "title", {}, ".md", id + "--title.md"},
      {id + "==sig__a.md", id, "", "", {"a"}, ".md", id + "--__a.md"},
      {id + "==s.g--t.md", id, "", "t", {}, ".md", id + "--t.md"},
      {id + "--a==b.md", id, "", "a==b", {}, ".md", id + "--ab.md"},
      {id + "--t__a==b.md", id, "", "t", {"ab"}, ".md", id + "--t__ab.md"},
      {"x==sig--t.md", "", "", "t", {}, ".md", "--t.md"},
      // Wrapped notes keep both parts of their extension.
      {id + "--secret-plan__a.md.gpg",
       id,
       "",
       "secret plan",
       {"a"},
       ".md.gpg",
       id + "--secret-plan__a.md.gpg"},
      {id + "--diary.org.age",
       id,
       "",
       "diary",
       {},
       ".org.age",
       id + "--diary.org.age"},
      {id + "--x.TXT.ASC", id, "", "x", {}, ".TXT.ASC", id + "--x.TXT.ASC"},
      {id + "==s--v2.0__k.md.gz",
       id,
       "s",
       "v2.0",
       {"k"},
       ".md.gz",
       id + "==s--v2.0__k.md.gz"},
      // Only one extension when the last is no wrapper; the extensions
      // before it are no part of the tags or the title.
      {id + "==sig--t__a_b.md.txt",
       id,
       "sig",
       "t",
       {"a", "b"},
       ".txt",
       id + "==sig--t__a_b.txt"},
      {id + "--t.md.txt", id, "", "t", {}, ".txt", id + "--t.txt"},
      {id + "--t__v1.2.md.txt",
       id,
       "",
       "t",
       {"v12"},
       ".txt",
       id + "--t__v12.txt"},
      {id + "--t.MD", id, "", "t", {}, ".MD", id + "--t.MD"},
      {id + "--photo.jpg", id, "", "photo", {}, ".jpg", id + "--photo.jpg"},
      // No extension: the tags run to the end.
      {id + "--t__x_y", id, "", "t", {"x", "y"}, "", id + "--t__x_y"},
      // Names found on disk with letters outside a-z keep them when read
      // and are transliterated when built.
      {id + "--café-ünïcode.md",
       id,
       "",
       "café ünïcode",
       {},
       ".md",
       id + "--cafe-unicode.md"},
      {id + "--Mixed-Case-.md",
       id,
       "",
       "Mixed Case ",
       {},
       ".md",
       id + "--mixed-case-.md"},
      {id + "--snake_case.md",
       id,
       "",
       "snake case",
       {},
       ".md",
       id + "--snake-case.md"},
      // Control characters read as spaces in titles; bytes that are not
      // UTF-8 are dropped.
      {id + "--a\nb__T\tx.md",
       id,
       "",
       "a b",
       {"tx"},
       ".md",
       id + "--a-b__tx.md"},
      {id + "--ab\xff"
            "cd__t.md",
       id,
       "",
       "abcd",
       {"t"},
       ".md",
       id + "--abcd__t.md"},
      // A very long title.
      {id + "--" + long_words + ".md",
       id,
       "",
       long_title,
       {},
       ".md",
       id + "--" + long_words + ".md"},
      // Title and tags may come in either order; each kind opens once.
      {id + "--a--b__c==d.md",
       id,
       "",
       "a  b",
       {"cd"},
       ".md",
       id + "--a--b__cd.md"},
      {id + "__a--b.md", id, "", "b", {"a"}, ".md", id + "--b__a.md"},
      {id + "---lead.txt", id, "", " lead", {}, ".txt", id + "---lead.txt"},
      // Names with missing parts.
      {id + "--title.md", id, "", "title", {}, ".md", id + "--title.md"},
      {id + "__tag.txt", id, "", "", {"tag"}, ".txt", id + "--__tag.txt"},
      {id + ".md", id, "", "", {}, ".md", id + "--.md"},
      {"note.txt", "", "", "", {}, ".txt", "--.txt"},
      // The identifier must open the name.
      {"x" + id + "--t.md", "", "", "t", {}, ".md", "--t.md"},
      {"2024031T093000--t.md", "", "", "t", {}, ".md", "--t.md"},
      // Only the base name counts, after trailing slashes are removed.
      {"/a--dir__x/" + id + "--t.md", id, "", "t", {}, ".md", id + "--t.md"},
      {"/a.b/" + id + "--t", id, "", "t", {}, "", id + "--t"},
      {"", "", "", "", {}, "", "--"},
      {"--__", "", "", "", {}, "", "--"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Printable(c.path));
    Metadata md = ParseFilename(c.path);
    EXPECT_EQ(md.path, c.path);
    EXPECT_EQ(md.identifier, c.id);
    EXPECT_EQ(md.signature, c.sig);
    EXPECT_EQ(md.title, c.title);
    EXPECT_EQ(md.tags, c.tags);
    EXPECT_EQ(FullExtension(c.path), c.ext);
    EXPECT_EQ(Rebuilt(c.path), c.name);
    // A rebuilt name is a fixed point.
    EXPECT_EQ(Rebuilt(c.name), c.name);
  }
}

// Titles and signatures with ASCII, other characters, controls (C0, DEL
// and C1) and bytes that are not UTF-8 mixed in every order.
TEST(ParseFilenameTest, TitleAndSignatureCharacters) {
  const std::string id = "20240101T120000";
  struct Case {
    std::string name, signature, title;
  } cases[] = {
      {"==s\x7fi\x01g--a\x7f_b-c", "sig", "a  b c"},
      {"==\xc3\xa9s\x01--\xc3\xa9-x", "\xc3\xa9s", "\xc3\xa9 x"},
      {"==s\xc3\xa9\xc2\x85t--a\xc3\xa9\xc2\x85"
       "b\x02-c",
       "s\xc3\xa9t", "a\xc3\xa9 b  c"},
      {"==ab\xff\x7f--x\xe2\x82\xac\xff_\t", "ab", "x\xe2\x82\xac  "},
      {"--\xef\xbf\xbd-", "", "\xef\xbf\xbd "},
  };
  for (const Case& c : cases) {
    Metadata md = ParseFilename(id + c.name + ".md");
    EXPECT_EQ(md.identifier, id) << Printable(c.name);
    EXPECT_EQ(md.signature, c.signature) << Printable(c.name);
    EXPECT_EQ(md.title, c.title) << Printable(c.name);
    Metadata bare = ParseFilenameIdentifier(id + c.name + ".md");
    EXPECT_EQ(bare.path, md.path);
    EXPECT_EQ(bare.identifier, id);
    EXPECT_TRUE(bare.title.empty() && bare.signature.empty());
  }
}

TEST(ParseFilenameTest, TrailingSlashes) {
  Metadata md = ParseFilename("doc/20240315T093000--t/");
  EXPECT_EQ(md.identifier, "20240315T093000");
  EXPECT_EQ(md.title, "t");
}

TEST(ParseFilenameTest, HugeNamesStayLinear) {
  std::string huge = "20240315T093000==" + std::string(200000, 's') + "--" +
                     std::string(200000, 't') + "__" +
                     std::string(200000, 'g') + ".md";
  Metadata md = ParseFilename(huge);
  EXPECT_EQ(md.signature.size(), 200000u);
  EXPECT_EQ(md.title.size(), 200000u);
  ASSERT_EQ(md.tags.size(), 1u);
  EXPECT_EQ(md.tags[0].size(), 200000u);

  // Long runs of one marker open one part.
  md = ParseFilename(std::string(100000, '=') + "x--t");
  EXPECT_EQ(md.signature, std::string(99998, '=') + "x");
  md = ParseFilename(std::string(100000, '=') + "x");
  EXPECT_EQ(md.signature, "");
  md = ParseFilename(std::string(100001, '-') + "x");
  EXPECT_EQ(md.title, std::string(99999, ' ') + "x");
  md = ParseFilename(std::string(100000, '_') + "x");
  EXPECT_EQ(md.tags, Tags{"x"});
  md = ParseFilename("a." + std::string(100000, 'b'));
  EXPECT_EQ(FullExtension("a." + std::string(100000, 'b')).size(), 100001u);
}

TEST(IdentifierTest, WholeTextOnly) {
  EXPECT_TRUE(IsIdentifier("20240315T093000"));
  for (std::string s :
       {"", "20240315T09300", "20240315T0930000", "20240315t093000",
        "2024031xT093000", " 20240315T093000", "20240315T093000\n",
        "２0240315T093000"}) {
    EXPECT_FALSE(IsIdentifier(s)) << s;
  }
}

TEST(IdentifierTest, OfAName) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/n/20240315T093000--t.md", "20240315T093000"},
      {"/n/20240315T093000==s--t.md", "20240315T093000"},
      {"20240315T093000", "20240315T093000"},
      {"/n/20240315T093000.md", "20240315T093000"},
      {"/n/sub/20240315T093000--t/", "20240315T093000"},
      {"/20240315T093000/x.md", ""},
      {"/n/x20240315T093000--t.md", ""},
      {"/n/2024031T093000--t.md", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NameIdentifier(c.path), c.want) << c.path;
    EXPECT_EQ(NameIdentifier(c.path), ParseFilename(c.path).identifier)
        << c.path;
  }
}

TEST(ExtensionTest, Rule) {
  struct Case {
    std::string path, last, full;
  } cases[] = {
      {"x.md", ".md", ".md"},
      {"x.org.gpg", ".gpg", ".org.gpg"},
      {"x.MD.GPG", ".GPG", ".MD.GPG"},
      {"x.txt.age", ".age", ".txt.age"},
      {"x.md.asc", ".asc", ".md.asc"},
      {"x.org.gz", ".gz", ".org.gz"},
      {"x.md.bz2", ".bz2", ".md.bz2"},
      {"x.md.xz", ".xz", ".md.xz"},
      {"x.md.zst", ".zst", ".md.zst"},
      // The part before a wrapper joins only when it is a note type.
      {"x.tar.gz", ".gz", ".gz"},
      {"x.gpg", ".gpg", ".gpg"},
      {"x.gpg.gpg", ".gpg", ".gpg"},
      // Only a wrapper takes a part before it.
      {"x.org.md", ".md", ".md"},
      {"x.md.bak", ".bak", ".bak"},
      {"a.b.c", ".c", ".c"},
      // An extension holds a letter and nothing but letters and digits.
      {"x.mp4", ".mp4", ".mp4"},
      {"x.7z", ".7z", ".7z"},
      {"v1.2", "", ""},
      {"2.0-release", "", ""},
      {"x.md~", "", ""},
      {"x.", "", ""},
      {"x.m_d", "", ""},
      {"x.é", "", ""},
      {"x__v1.2.md.gpg", ".gpg", ".md.gpg"},
      {"x__v1.2.gpg", ".gpg", ".gpg"},
      // Only the last path element counts.
      {"/d/a.b/x", "", ""},
      {"dir.md/", "", ""},
      {"/d.org/x.gpg", ".gpg", ".gpg"},
      {".md", ".md", ".md"},
      {".org.gpg", ".gpg", ".org.gpg"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LastExtension(c.path), c.last) << c.path;
    EXPECT_EQ(FullExtension(c.path), c.full) << c.path;
  }
}

TEST(SlugifyTest, Title) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Plan 9 Notes: Acme & Sam", "plan-9-notes-acme--sam"},
      {"snake_case and-dash", "snake-case-and-dash"},
      {" lead", "-lead"},
      {"a - b", "a---b"},
      {"!?.,;:", ""},
      {"tab\there", "tabhere"},
      {"", ""},
      // A dot stays between two digits only.
      {"Version 2.0 release", "version-2.0-release"},
      {"v1.2.3", "v1.2.3"},
      {"e.g. this", "eg-this"},
      {"end.", "end"},
      {".5 and 5.", "5-and-5"},
      {"readme.md", "readmemd"},
      {"1.x.2", "1x2"},
      {"v2.0md", "v20md"},
      {"2.0-beta 3.1rc", "2.0-beta-31rc"},
      // Letters outside a-z are transliterated first.
      {"Café ünïcode", "cafe-unicode"},
      {"Ärger über Öl", "arger-uber-ol"},
      {"Straße", "strasse"},
      {"Œuvre Ærø", "oeuvre-aero"},
      {"Привет мир", "privet-mir"},
      {"日本語", "ri-ben-yu"},
      {"“Quoted” — dash", "quoted---dash"},
      // What has no ASCII form is dropped.
      {"😀 smile", "-smile"},
      // Bytes that are not valid UTF-8 are not letters either.
      {"ok\xff\xc3"
       "x",
       "okx"},
  };
  for (const auto& c : cases) EXPECT_EQ(SlugifyTitle(c.in), c.want) << c.in;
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
      {"<[Ünï]>", "<[uni]>"},
      {"tab\there\n", "tabhere"},
      {"日本", "ri==ben"},
      {"Ærø", "aero"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SlugifySignature(c.in), c.want) << c.in;
}

// The transliterator is shared; slugs made on many threads at once come
// out as they do on one.
TEST(SlugifyTest, ManyThreadsAtOnce) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int i = 0; i < 200; ++i) {
        if (SlugifyTitle("Café ünïcode Привет") != "cafe-unicode-privet") {
          ++wrong[t];
        }
        if (SlugifySignature("Ærø ß") != "aero==ss") ++wrong[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << t;
}

TEST(BuildFilenameTest, Names) {
  struct Case {
    FrontMatter fm;
    std::string ext, want;
  } cases[] = {
      {{"Plan 9 Notes: Acme & Sam",
        {"editor", "tools"},
        "20240315T093000",
        "Review 2_b"},
       ".org",
       "20240315T093000==review==2==b--plan-9-notes-acme--sam__editor_tools"
       ".org"},
      {{"Café ünïcode", {}, "20240315T093000", ""},
       ".md",
       "20240315T093000--cafe-unicode.md"},
      {{"Version 2.0 release", {"v1.2"}, "20240315T093000", ""},
       ".md",
       "20240315T093000--version-2.0-release__v12.md"},
      {{"日本語", {"a"}, "20240315T093000", ""},
       ".md",
       "20240315T093000--ri-ben-yu__a.md"},
      {{"😀", {"a"}, "20240315T093000", ""}, ".md", "20240315T093000--__a.md"},
      {{"t", {}, "20240315T093000", "?!"}, ".md", "20240315T093000--t.md"},
      {{" lead", {}, "20240315T093000", ""},
       ".txt",
       "20240315T093000---lead.txt"},
      // Tags go in as the tag rule allows them, never transliterated; the
      // extension goes in unchanged.
      {{"t",
        {"a_b", "c.d", "e--f", "Work", "Été", "日本", "/"},
        "20240315T093000",
        ""},
       ".md.gpg",
       "20240315T093000--t__ab_cd_ef_work_été_日本.md.gpg"},
      {{"t", {"", "--"}, "20240315T093000", ""},
       ".md",
       "20240315T093000--t.md"},
      {{}, "", "--"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BuildFilename(c.fm, c.ext), c.want) << c.want;
}

// Building a name and reading it back keeps the identifier, the tags the
// rule allows and the extension, and loses what the slugs drop.
TEST(BuildFilenameTest, RoundTrip) {
  struct Case {
    FrontMatter fm;
    std::string ext, sig, title;
    Tags tags;
  } cases[] = {
      {{"Plan 9 Notes: Acme & Sam", {"editor", "tools"}, "", "Review 2_b"},
       ".org",
       "review==2==b",
       "plan 9 notes acme  sam",
       {"editor", "tools"}},
      {{"snake_case  two", {}, "", ""}, ".md", "", "snake case  two", {}},
      {{"日本語", {"a"}, "", "..."}, ".md", "", "ri ben yu", {"a"}},
      {{" lead", {}, "", "A b=====c"}, ".md", "a==b==c", " lead", {}},
      {{"t", {"a_b"}, "", ""}, ".md", "", "t", {"ab"}},
      {{"t", {"x", "c.d", "e"}, "", ""}, ".md.gpg", "", "t", {"x", "cd", "e"}},
      {{"t", {"日本", "٣"}, "", ""}, "", "", "t", {"日本", "٣"}},
      {{"Release 2.0", {"v2"}, "", "Ærø"},
       ".org.age",
       "aero",
       "release 2.0",
       {"v2"}},
  };
  for (auto c : cases) {
    c.fm.identifier = "20240315T093000";
    std::string name = BuildFilename(c.fm, c.ext);
    Metadata md = ParseFilename("/notes/" + name);
    EXPECT_EQ(md.identifier, "20240315T093000") << name;
    EXPECT_EQ(md.signature, c.sig) << name;
    EXPECT_EQ(md.title, c.title) << name;
    EXPECT_EQ(md.tags, c.tags) << name;
    EXPECT_EQ(FullExtension(name), c.ext) << name;
  }
}

TEST(FileExtensionsTest, Table) {
  EXPECT_EQ(FileExtensions(FileType::kOrg), ".org");
  EXPECT_EQ(FileExtensions(FileType::kMdYaml), ".md");
  EXPECT_EQ(FileExtensions(FileType::kMdToml), ".md");
  EXPECT_EQ(FileExtensions(FileType::kTxt), ".txt");
  EXPECT_EQ(FileExtensions(FileType::kNone), std::nullopt);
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
  EXPECT_TRUE(IsIdentifier(now));
  EXPECT_EQ(ParseFilename(now + "--x.md").identifier, now);
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

}  // namespace
}  // namespace tavelo::note
