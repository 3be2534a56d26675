// The text and link index through the service: what each text term finds,
// what each link form names, the index kept with every kind of change,
// the search files of several clients, and the bounded scan.

#include "service/note_index.h"

#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "fixture.h"

namespace tavelo::service::testing {
namespace {

using Ids = std::vector<std::string>;

// The identifiers of the records that a term found, in order.
Ids IdsOf(const IndexHits& hits) {
  Ids out;
  for (const auto& r : hits.records) out.push_back(r ? r->identifier : "");
  return out;
}

class NoteIndexTest : public ServiceTest {
 protected:
  // Writes text to the note file rel below the notes directory and gives
  // its record.
  std::shared_ptr<note::Metadata> File(const std::string& rel,
                                       const std::string& title,
                                       const std::string& text) {
    std::string p = notes_.path() + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    std::ofstream(p) << text;
    std::string id(note::NameIdentifier(p));
    return Note(id, title, {}, p);
  }

  // The identifiers that query selects, sorted.
  Ids Find(const std::string& query) {
    auto filters = ParseFilterQuery(query);
    EXPECT_TRUE(filters) << query << ": " << filters.error().message();
    if (!filters) return {};
    Selection s = srv_->Select(*filters);
    EXPECT_FALSE(s.cut) << query;
    Ids out;
    for (const auto& n : s.notes) out.push_back(n->identifier);
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir notes_;
};

constexpr char kA[] = "20240101T000001", kB[] = "20240101T000002",
               kC[] = "20240101T000003", kD[] = "20240101T000004";

TEST_F(NoteIndexTest, TextTerms) {
  Start({File("20240101T000001--alpha.md", "alpha",
              "Plans for Plan 9.\nThe café opens at noon, two\n"
              "words begin this line.\n"),
         File("20240101T000002--beta.org", "beta",
              "Москва and 東京都 are cities.\n```\nsecretword in code\n```\n"
              "[[Alpha|see alpha]]\n"),
         File("sub/20240101T000003--gamma.txt", "gamma",
              "planning PLANET\nnothing else\n"),
         File("20240101T000004--delta.md.gpg", "delta", "café plan\n")},
        {}, notes_.path());
  struct Case {
    std::string query;
    Ids ids;
  } cases[] = {
      {"text:plan", {kA}},
      {"text:PLANS", {kA}},
      {"text:plan*", {kA, kC}},
      {"text:plane*", {kC}},
      {"text:CAFE", {kA}},
      {"text:café", {kA}},
      // A phrase across a line break; the words in the other order are
      // not it.
      {"text:\"two words\"", {kA}},
      {"text:\"words two\"", {}},
      {"text:'opens at noon'", {kA}},
      {"text:moskva", {kB}},
      {"text:МОСКВА", {kB}},
      {"text:京都", {kB}},
      {"text:東京都", {kB}},
      {"text:京", {kB}},
      {"text:都京", {}},
      // Words inside code and inside links are text.
      {"text:secretword", {kB}},
      {"text:alpha", {kB}},
      {"!text:plan", {kB, kC, kD}},
      {"text:/pla.et/", {kC}},
      {"text:/caf[eé]/", {kA}},
      {"text:/(?m)^nothing/", {kC}},
      {"text:/x{0}/", {kA, kB, kC}},
      {"text:/no such thing/", {}},
      {"text:plan* title:alpha", {kA}},
      {"text:plan* text:planet", {kC}},
      {"text:plan* !text:planet", {kA}},
      // Names are matched as before; a bare word does not reach the text.
      {"gamma", {kC}},
      {"secretword", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Find(c.query), c.ids) << c.query;
}

TEST_F(NoteIndexTest, LinkForms) {
  constexpr char kT1[] = "20240201T000001", kT2[] = "20240201T000002",
                 kT3[] = "20240201T000003", kL[] = "20240201T000010",
                 kS[] = "20240201T000011";
  auto t1 = File("20240201T000001--target-one.md", "Target One", "one\n");
  t1->aliases = {"T1 alias"};
  Start({t1, File("sub/20240201T000002--shared.md", "Shared", "two\n"),
         File("20240201T000003--shared.org", "Shared", "three\n"),
         File("20240201T000010--linker.md", "linker",
              "tavelo:20240201T000001\n"
              "[[20240201T000003]]\n"
              "[[shared]] goes to the older of the two notes titled so\n"
              "[[T1 ALIAS|by alias]]\n"
              "[m](sub/20240201T000002--shared.md)\n"
              "[[Missing Note]] tavelo:20991231T000000\n"
              "[img](picture.png) [web](https://x.org/a.md)\n"
              "```\n[[20240201T000011]]\n```\n"),
         File("sub/20240201T000011--sub.md", "sub",
              "[up](../20240201T000001--target-one.md)\n"
              "[[file:20240201T000003--shared.org][org]]\n"
              "[renamed](20240201T000002--old-name.md)\n"
              "[gone](20240301T000000--gone.md)\n")},
        {}, notes_.path());
  NoteIndex& index = srv_->Index();
  EXPECT_EQ(index.Outlinks(kL), (Ids{kT1, kT2, kT3}));
  EXPECT_EQ(index.Outlinks(kS), (Ids{kT1, kT2, kT3}));
  EXPECT_EQ(index.Backlinks(kT1), (Ids{kL, kS}));
  EXPECT_EQ(index.Backlinks(kT2), (Ids{kL, kS}));
  EXPECT_EQ(index.Backlinks(kT3), (Ids{kL, kS}));
  EXPECT_EQ(index.Backlinks(kS), Ids{});
  std::vector<std::pair<std::string, std::string>> broken;
  for (const BrokenLink& b : index.Broken()) {
    broken.emplace_back(b.identifier, b.text);
  }
  EXPECT_EQ(broken, (std::vector<std::pair<std::string, std::string>>{
                        {kL, "[[Missing Note]]"},
                        {kL, "tavelo:20991231T000000"},
                        {kS, "[gone](20240301T000000--gone.md)"}}));
  EXPECT_EQ(index.Orphans(), (Ids{kL, kS}));
  EXPECT_EQ(Find("links:20240201T000001"), (Ids{kL, kS}));
  EXPECT_EQ(Find("linkedby:20240201T000010"), (Ids{kT1, kT2, kT3}));
  EXPECT_EQ(Find("is:orphan"), (Ids{kL, kS}));
  EXPECT_EQ(Find("is:broken"), (Ids{kL, kS}));
  EXPECT_EQ(Find("!is:orphan title:shared"), (Ids{kT2, kT3}));

  // The same through the files.
  Session s = Connect();
  auto links = s.ReadExact("n/20240201T000011/links");
  ASSERT_TRUE(links) << links.error().message();
  EXPECT_EQ(*links, Line(kT1, "Target One") + Line(kT2, "Shared") +
                        Line(kT3, "Shared"));
  auto back = s.ReadExact("n/20240201T000001/backlinks");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, Line(kL, "linker") + Line(kS, "sub"));
  auto b = s.ReadExact("broken");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, std::string(kL) + " | [[Missing Note]]\n" + kL +
                    " | tavelo:20991231T000000\n" + kS +
                    " | [gone](20240301T000000--gone.md)\n");
  auto o = s.ReadExact("orphans");
  ASSERT_TRUE(o);
  EXPECT_EQ(*o, Line(kL, "linker") + Line(kS, "sub"));
}

TEST_F(NoteIndexTest, KeptWithEveryKindOfChange) {
  auto a = File("20240101T000001--alpha.md", "alpha",
                "---\ntitle: alpha\n---\nfirstword [[Later Note]]\n");
  Start({a, File("20240101T000002--beta.md", "beta", "[[alpha]]\n")}, {},
        notes_.path());
  EXPECT_EQ(Find("text:firstword"), Ids{kA});
  EXPECT_EQ(Find("is:broken"), Ids{kA});

  // A save elsewhere that the service hears of.
  std::ofstream(a->path) << "---\ntitle: alpha\n---\nsecondword\n";
  ASSERT_TRUE(srv_->Reread(kA));
  EXPECT_EQ(Find("text:firstword"), Ids{});
  EXPECT_EQ(Find("text:secondword"), Ids{kA});
  EXPECT_EQ(Find("is:broken"), Ids{});

  // A title written over 9P renames the file; the text is still found
  // there, and a link by the new title names the note.
  ASSERT_TRUE(Write(std::string("n/") + kA + "/title", "Renamed Alpha"));
  EXPECT_EQ(Find("text:secondword"), Ids{kA});
  EXPECT_EQ(Find("links:20240101T000001"), Ids{});
  std::ofstream(notes_.path() + "/20240101T000002--beta.md")
      << "[[renamed alpha]]\n";
  ASSERT_TRUE(srv_->Reread(kB));
  EXPECT_EQ(Find("links:20240101T000001"), Ids{kB});

  // New: a note without a file yet has a title that links name.
  std::ofstream(notes_.path() + "/20240101T000002--beta.md")
      << "[[Fresh One]]\n";
  ASSERT_TRUE(srv_->Reread(kB));
  EXPECT_EQ(Find("is:broken"), Ids{kB});
  auto made = srv_->CreateNote("'Fresh One'");
  ASSERT_TRUE(made);
  EXPECT_EQ(Find("is:broken"), Ids{});
  EXPECT_EQ(Find(std::string("links:") + *made), Ids{kB});

  // A file registered as it is.
  auto c = File("20240101T000003--gamma.md", "gamma", "thirdword\n");
  ASSERT_TRUE(srv_->RegisterFile(c->path));
  EXPECT_EQ(Find("text:thirdword"), Ids{kC});

  // Remove.
  ASSERT_TRUE(srv_->DeleteNote(kC));
  EXPECT_EQ(Find("text:thirdword"), Ids{});

  // Get reads every text again, changed behind the service or not.
  std::ofstream(notes_.path() + "/20240101T000002--beta.md") << "fourthword\n";
  ASSERT_TRUE(srv_->Reconcile({}));
  EXPECT_EQ(Find("text:fourthword"), Ids{kB});

  // The watcher's reconcile of the files that changed, and of a whole
  // directory.
  std::ofstream(notes_.path() + "/20240101T000002--beta.md") << "sixthword\n";
  ASSERT_TRUE(
      srv_->ReconcilePaths({notes_.path() + "/20240101T000002--beta.md"}, {}));
  EXPECT_EQ(Find("text:sixthword"), Ids{kB});
  auto e = File("20240101T000005--eps.md", "eps", "seventhword\n");
  ASSERT_TRUE(srv_->ReconcilePaths({notes_.path()}, {}));
  EXPECT_EQ(Find("text:seventhword"), Ids{"20240101T000005"});

  // cd: the notes of another directory.
  TempDir other;
  std::ofstream(other.path() + "/20240101T000004--delta.md") << "fifthword\n";
  ASSERT_TRUE(Write("ctl", "cd " + other.path()));
  EXPECT_EQ(Find("text:fifthword"), Ids{kD});
  EXPECT_EQ(Find("text:fourthword"), Ids{});
}

TEST_F(NoteIndexTest, SearchFilesOfTwoClients) {
  Start({File("20240101T000001--alpha.md", "alpha", "apple banana\n"),
         File("20240101T000002--beta.md", "beta", "banana cherry\n"),
         File("20240101T000003--gamma.md", "gamma", "cherry\n")},
        {}, notes_.path());
  ASSERT_TRUE(Write("ctl", "filter title:gamma"));
  Session one = Connect(), two = Connect();
  auto f1 = one.root.WalkOpen("search", p9::ORDWR);
  auto f2 = two.root.WalkOpen("search", p9::ORDWR);
  ASSERT_TRUE(f1) << f1.error().message();
  ASSERT_TRUE(f2);
  // Nothing written, nothing to read.
  auto empty = f1->ReadAt(0, 8000);
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
  ASSERT_TRUE(f1->Write("text:banana sort:title,asc"));
  ASSERT_TRUE(f2->Write("text:cherry"));
  auto r1 = f1->ReadAt(0, 8000);
  auto r2 = f2->ReadAt(0, 8000);
  ASSERT_TRUE(r1);
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r1, Line(kA, "alpha") + Line(kB, "beta"));
  // Newest first unless a sort word says otherwise.
  EXPECT_EQ(*r2, Line(kC, "gamma") + Line(kB, "beta"));
  // The shared filter is the script's, untouched.
  auto index = one.ReadExact("index");
  ASSERT_TRUE(index);
  EXPECT_EQ(*index, Line(kC, "gamma"));

  // A new query on one file replaces its result alone; a refused one
  // says why and leaves it empty.
  ASSERT_TRUE(f2->Write("text:apple"));
  r1 = f1->ReadAt(0, 8000);
  ASSERT_TRUE(r1);
  EXPECT_EQ(*r1, Line(kA, "alpha") + Line(kB, "beta"));
  struct Bad {
    std::string query, error;
  } bad[] = {
      {"text:/a(/",
       "invalid filter 'text:/a(/': invalid regex: missing ): "
       "(?i)a("},
      {"body:x", "invalid filter 'body:x': unknown term \"body:\""},
      {"text:\"open", "unbalanced quote in \"text:\\\"open\""},
      {"sort:size", "unknown sort key \"size\""},
  };
  for (const Bad& b : bad) {
    auto w = f1->Write(b.query);
    ASSERT_FALSE(w) << b.query;
    EXPECT_EQ(w.error().message(), b.error);
    auto after = f1->ReadAt(0, 8000);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, "") << b.query;
  }
  r2 = f2->ReadAt(0, 8000);
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, Line(kA, "alpha"));
  EXPECT_TRUE(f1->Clunk());
  EXPECT_TRUE(f2->Clunk());
}

TEST_F(NoteIndexTest, ScanStopsAtItsDeadline) {
  note::Results notes;
  for (int i = 0; i < 50; ++i) {
    notes.push_back(File(fmt::format("20240101T0000{:02d}--n.md", i), "n",
                         "some text to scan\n"));
  }
  NoteIndex index;
  index.BuildNow(notes, notes_.path(), 2);
  auto f = note::NewFilter("text:/sc.n/");
  ASSERT_TRUE(f);
  IndexHits whole =
      index.Find(*f, std::chrono::steady_clock::now() + std::chrono::hours(1));
  EXPECT_FALSE(whole.cut);
  EXPECT_EQ(whole.records.size(), 50u);
  IndexHits none = index.Find(
      *f, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_TRUE(none.cut);
  EXPECT_TRUE(none.records.empty());
  // A word needs no scan and knows no bound.
  auto w = note::NewFilter("text:scan");
  ASSERT_TRUE(w);
  IndexHits words = index.Find(
      *w, std::chrono::steady_clock::now() - std::chrono::seconds(1));
  EXPECT_FALSE(words.cut);
  EXPECT_EQ(words.records.size(), 50u);
}

TEST_F(NoteIndexTest, ALargeNoteIsIndexedUpToTheBoundAndSaidOnce) {
  std::string big(kMaxTextBytes - 6, 'x');
  big += " head tail";  // "head" is inside the bound, "tail" past it
  auto n = File("20240101T000001--big.md", "big", big);
  std::string logged;
  tavelo::log::SetSink([&](std::string_view line) { logged += line; });
  NoteIndex index;
  index.BuildNow({n}, notes_.path(), 1);
  index.Update(n);
  tavelo::log::SetSink({});
  auto head = note::NewFilter("text:head");
  auto tail = note::NewFilter("text:tail");
  const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_EQ(IdsOf(index.Find(*head, later)), Ids{kA});
  EXPECT_EQ(IdsOf(index.Find(*tail, later)), Ids{});
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
  EXPECT_NE(logged.find("20240101T000001--big.md"), std::string::npos);
}

}  // namespace
}  // namespace tavelo::service::testing

namespace tavelo::service::testing {
namespace {

TEST(DocListTest, KeepsNumbersOfAnySize) {
  const std::vector<uint32_t> numbers = {
      0,          1,     127,   128,      300,
      16383,      16384, 70000, 1u << 28, (1u << 31) + 5,
      0xFFFFFFFFu};
  DocList list;
  for (uint32_t n : numbers) list.Append(n);
  std::vector<uint32_t> back;
  list.ForEach([&](uint32_t d) { back.push_back(d); });
  EXPECT_EQ(back, numbers);
  EXPECT_EQ(list.size(), numbers.size());
}

TEST_F(NoteIndexTest, ManyRereadsCompactTheLists) {
  auto a = File("20240101T000001--a.md", "a", "stays\n");
  auto b = File("20240101T000002--b.md", "b", "first\n");
  NoteIndex index;
  index.BuildNow({a, b}, notes_.path(), 1);
  // Each re-read leaves a dead document behind; past a thousand of them
  // the lists are written again without them.
  for (int i = 0; i < 1500; ++i) {
    std::ofstream(b->path) << "word" << i << " common\n";
    index.Update(b);
  }
  const auto later = std::chrono::steady_clock::now() + std::chrono::hours(1);
  auto find = [&](const std::string& term) {
    auto f = note::NewFilter(term);
    EXPECT_TRUE(f) << term;
    return IdsOf(index.Find(*f, later));
  };
  EXPECT_EQ(find("text:stays"), Ids{kA});
  EXPECT_EQ(find("text:common"), Ids{kB});
  EXPECT_EQ(find("text:word1499"), Ids{kB});
  EXPECT_EQ(find("text:word1498"), Ids{});
  EXPECT_EQ(find("text:first"), Ids{});
  EXPECT_EQ(find("text:word*"), Ids{kB});
}

}  // namespace
}  // namespace tavelo::service::testing
