// The listing reads, the index edits and the lookup against the real note
// service, started once in this test process. Each test loads a notes tree
// of its own into it with the service's cd command.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/entry.h"
#include "app/index_edit.h"
#include "app/search.h"
#include "note/listing.h"
#include "note/metadata.h"
#include "service/fs.h"
#include "support/files.h"
#include "support/service_files.h"

namespace tavelo {
namespace {

namespace stdfs = std::filesystem;

// The notes whose file the service renamed or rewrote, and an optional
// hook run in the moved-file callback.
std::mutex movesMu;
std::vector<std::string> moves;
std::function<void(const std::string&)> onMovedHook;

class ServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string ns = testfiles::UseFreshNamespace("frontend-");
    fs::Callbacks cb;
    cb.OnMoved = [](const std::string&, const std::string& to) {
      const std::string id(metadata::NameIdentifier(to));
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard<std::mutex> lock(movesMu);
        moves.push_back(id);
        hook = onMovedHook;
      }
      if (hook) hook(id);
    };
    auto r = fs::StartServer({}, ns, std::move(cb));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
};

const auto* const kEnv =
    ::testing::AddGlobalTestEnvironment(new ServiceEnvironment);

constexpr auto Write = testfiles::WriteOver9P;
constexpr auto Read = testfiles::MustReadOver9P;

// A fresh tree of three notes, loaded into the service.
class ServiceTest : public ::testing::Test {
 protected:
  static constexpr const char* kA = "20240101T100000";
  static constexpr const char* kB = "20240202T100000";
  static constexpr const char* kC = "20240303T100000";

  void SetUp() override { Reload(); }

  // Loads a fresh copy of the tree and forgets the moves seen so far.
  void Reload() {
    dir_ = testfiles::MakeTempDir("frontend-tree");
    dirs_.push_back(dir_);
    Note(std::string(kA) + "--alpha__red_blue.txt");
    Note(std::string(kB) + "--beta__green.txt");
    Note(std::string(kC) + "--gamma.txt");
    ASSERT_TRUE(Write("ctl", "cd " + dir_).has_value());
    std::lock_guard<std::mutex> lock(movesMu);
    moves.clear();
    onMovedHook = nullptr;
  }

  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(movesMu);
      onMovedHook = nullptr;
    }
    for (const std::string& d : dirs_) {
      std::error_code ec;
      stdfs::remove_all(d, ec);
    }
  }

  void Note(const std::string& name) {
    std::ofstream(dir_ + "/" + name) << "some text\n";
  }

  static metadata::Results Listing() {
    Result<metadata::Results> rs =
        fs::ListNotes("", metadata::SortKey::kId, metadata::SortOrder::kAsc);
    EXPECT_TRUE(rs.has_value()) << rs.error().message();
    return rs ? *rs : metadata::Results{};
  }

  // The listing as the user edits it in the window: records of its own,
  // since the listed ones are the service's.
  static metadata::Results EditableListing() {
    metadata::Results rs = Listing();
    for (auto& md : rs) md = std::make_shared<metadata::Metadata>(*md);
    return rs;
  }

  static std::vector<std::string> Moves() {
    std::lock_guard<std::mutex> lock(movesMu);
    return moves;
  }

  // What the service holds now, to tell later which notes were written.
  struct Written {
    metadata::Results records = Listing();
    uint64_t changes = fs::ChangeCount();
  };
  // The notes whose record was replaced since before (every field write
  // puts a new record in the old one's place), in identifier order; one
  // entry per change the service applied meanwhile.
  static std::vector<std::string> WrittenSince(const Written& before) {
    std::vector<std::string> ids;
    for (const auto& now : Listing()) {
      auto was = Find(before.records, now->Identifier);
      if (was != now) ids.push_back(now->Identifier);
    }
    EXPECT_EQ(fs::ChangeCount() - before.changes, ids.size());
    return ids;
  }

  static std::shared_ptr<metadata::Metadata> Find(const metadata::Results& rs,
                                                  const std::string& id) {
    for (const auto& md : rs)
      if (md->Identifier == id) return md;
    return nullptr;
  }

  std::string dir_;
  std::vector<std::string> dirs_;
};

TEST_F(ServiceTest, ListNotesSharesTheRecordsInOrder) {
  metadata::Results rs = Listing();
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0]->Identifier, kA);
  EXPECT_EQ(rs[1]->Identifier, kB);
  EXPECT_EQ(rs[2]->Identifier, kC);
  EXPECT_EQ(rs[0]->Path, dir_ + "/" + kA + "--alpha__red_blue.txt");
  EXPECT_EQ(rs[2]->Path, dir_ + "/" + kC + "--gamma.txt");
  EXPECT_EQ(rs[0]->Tags, (std::vector<std::string>{"red", "blue"}));
  // Shared, not copied; a change of a note puts a new record in the
  // listing and leaves the one listed before as it was.
  EXPECT_EQ(Listing()[0].get(), rs[0].get());
  ASSERT_TRUE(Write(std::string("n/") + kA + "/title", "changed").has_value());
  EXPECT_EQ(rs[0]->Title, "alpha");
  EXPECT_EQ(rs[0]->Tags, (std::vector<std::string>{"red", "blue"}));
  EXPECT_EQ(Listing()[0]->Title, "changed");
  EXPECT_EQ(Read(std::string("n/") + kA + "/title"), "changed");
  Result<metadata::Results> desc =
      fs::ListNotes("", metadata::SortKey::kTitle, metadata::SortOrder::kDesc);
  ASSERT_TRUE(desc.has_value()) << desc.error().message();
  EXPECT_EQ((*desc)[0]->Identifier, kC);
}

TEST_F(ServiceTest, ListNotesLeavesTheSharedFilterAlone) {
  ASSERT_TRUE(Write("ctl", "filter tag:red").has_value());
  const uint64_t before = fs::ChangeCount();
  Result<metadata::Results> rs = fs::ListNotes(
      "tag:green", metadata::SortKey::kId, metadata::SortOrder::kDesc);
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  ASSERT_EQ(rs->size(), 1u);
  EXPECT_EQ((*rs)[0]->Identifier, kB);
  EXPECT_EQ(Read("index"), std::string(kA) + " | alpha | red,blue");
  // Reading changes nothing; a write does.
  EXPECT_EQ(fs::ChangeCount(), before);
  ASSERT_TRUE(
      Write(std::string("n/") + kC + "/title", "gamma two").has_value());
  EXPECT_GT(fs::ChangeCount(), before);
}

TEST_F(ServiceTest, ListNotesPassesRefusalsOn) {
  Result<metadata::Results> rs = fs::ListNotes(
      "title:/(/", metadata::SortKey::kId, metadata::SortOrder::kDesc);
  ASSERT_FALSE(rs.has_value());
  EXPECT_NE(rs.error().message().find("invalid filter"), std::string::npos)
      << rs.error().message();
  Result<metadata::Results> links = fs::ListBacklinks("20991231T235959");
  ASSERT_FALSE(links.has_value());
  EXPECT_EQ(links.error().message(), "note not found: 20991231T235959");
}

TEST_F(ServiceTest, ListNotesKeepsATitleWithABar) {
  ASSERT_TRUE(Write(std::string("n/") + kB + "/title", "a | b").has_value());
  Result<metadata::Results> rs =
      fs::ListNotes("", metadata::SortKey::kId, metadata::SortOrder::kAsc);
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  bool found = false;
  for (const auto& md : *rs) found = found || md->Title == "a | b";
  EXPECT_TRUE(found);
}

// One row: what happens to the notes after the listing was drawn, how the
// user edits the window's lines, and what Put must do.
struct EditCase {
  const char* name;
  std::function<void()> elsewhere;  // changes made outside the window
  std::function<void(metadata::Results&)> edit;
  std::vector<std::string> wantReport;
  std::vector<std::string> wantWritten;  // the notes written
  // identifier and its "title | keywords" afterwards.
  std::vector<std::pair<std::string, std::string>> wantFields;
};

TEST_F(ServiceTest, ApplyListingEdits) {
  const std::string a = kA, b = kB, c = kC;
  auto retitle = [](metadata::Results& rs, size_t i, std::string t) {
    rs[i]->Title = std::move(t);
  };
  auto nothing = [] {};
  const EditCase cases[] = {
      {"unedited", nothing, [](metadata::Results&) {}, {}, {}, {}},
      {"lines reordered",
       nothing,
       [](metadata::Results& rs) { std::swap(rs[0], rs[2]); },
       {},
       {},
       {}},
      {"tags of one line write only its keywords",
       nothing,
       [](metadata::Results& rs) {
         rs[1]->Tags = {"green", "teal"};
       },
       {},
       {b},
       {{b, "beta | green,teal"}, {a, "alpha | red,blue"}}},
      {"tags reordered count as a change",
       nothing,
       [](metadata::Results& rs) {
         rs[0]->Tags = {"blue", "red"};
       },
       {},
       {a},
       {{a, "alpha | blue,red"}}},
      {"all tags removed",
       nothing,
       [](metadata::Results& rs) { rs[0]->Tags.clear(); },
       {},
       {a},
       {{a, "alpha | "}}},
      {"title only",
       nothing,
       [&](metadata::Results& rs) { retitle(rs, 2, "Gamma Rays"); },
       {},
       {c},
       {{c, "Gamma Rays | "}}},
      {"a title edited to (untitled) empties it",
       nothing,
       [&](metadata::Results& rs) { retitle(rs, 1, "(untitled)"); },
       {},
       {b},
       {{b, " | green"}}},
      {"note renamed elsewhere, unrelated line edited",
       [&] { (void)Write("n/" + a + "/title", "renamed"); },
       [&](metadata::Results& rs) { retitle(rs, 2, "gamma two"); },
       {},
       {c},
       {{a, "renamed | red,blue"}, {c, "gamma two | "}}},
      {"note renamed elsewhere and its line edited",
       [&] { (void)Write("n/" + a + "/title", "renamed"); },
       [](metadata::Results& rs) { rs[0]->Tags = {"red"}; },
       {a + ": changed since the listing was drawn; not applied"},
       {},
       {{a, "renamed | red,blue"}}},
      {"one line deleted",
       nothing,
       [&](metadata::Results& rs) {
         rs.pop_back();
         retitle(rs, 0, "first");
       },
       {c + ": line removed from the listing; note left alone"},
       {a},
       {{a, "first | red,blue"}, {c, "gamma | "}}},
      {"identifier changed",
       nothing,
       [&](metadata::Results& rs) {
         rs[1]->Identifier = "20991231T235959";
         retitle(rs, 2, "applied");
       },
       {b + ": line removed from the listing; note left alone",
        "20991231T235959: not a line of the listing as drawn; not applied"},
       {c},
       {{b, "beta | green"}, {c, "applied | "}}},
      {"duplicated line",
       nothing,
       [&](metadata::Results& rs) {
         auto copy = std::make_shared<metadata::Metadata>(*rs[0]);
         copy->Title = "second";
         retitle(rs, 0, "first");
         rs[1] = copy;
       },
       {b + ": line removed from the listing; note left alone",
        a + ": line appears twice; not applied"},
       {},
       {{a, "alpha | red,blue"}, {b, "beta | green"}}},
      {"a title with a control character",
       nothing,
       [&](metadata::Results& rs) {
         retitle(rs, 0, "bad\x01title");
         retitle(rs, 1, "good");
       },
       {a + ": the title holds a control character; not applied"},
       {b},
       {{a, "alpha | red,blue"}, {b, "good | green"}}},
      {"a tag outside the tag rule",
       nothing,
       [](metadata::Results& rs) {
         rs[0]->Tags = {"red", "Blue"};
       },
       {a + ": tag \"Blue\" is not made of lower-case letters and digits; "
            "not applied"},
       {},
       {{a, "alpha | red,blue"}}},
  };
  for (const EditCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Reload();
    metadata::Results shown = Listing();
    drawnListing drawn = drawnFrom(shown);
    tc.elsewhere();
    const Written before;
    metadata::Results edited = EditableListing();
    // The window holds the text as drawn, edited by the user.
    for (size_t i = 0; i < edited.size(); ++i) *edited[i] = *shown[i];
    tc.edit(edited);
    std::vector<std::string> report = applyListingEdits(drawn, edited);
    EXPECT_EQ(report, tc.wantReport);
    EXPECT_EQ(WrittenSince(before), tc.wantWritten);
    for (const auto& [id, want] : tc.wantFields) {
      EXPECT_EQ(
          Read("n/" + id + "/title") + " | " + Read("n/" + id + "/keywords"),
          want)
          << id;
    }
  }
}

TEST_F(ServiceTest, AnUntitledNoteKeepsItsEmptyTitleWhenItsTagsAreEdited) {
  ASSERT_TRUE(Write(std::string("n/") + kC + "/title", "").has_value());
  metadata::Results shown = Listing();
  drawnListing drawn = drawnFrom(shown);
  // What the window shows and gives back: "(untitled)".
  Result<metadata::Results> edited =
      results::Unmarshal(results::Marshal(shown));
  ASSERT_TRUE(edited.has_value());
  ASSERT_EQ((*edited)[2]->Title, "(untitled)");
  (*edited)[2]->Tags = {"new"};
  std::vector<std::string> report = applyListingEdits(drawn, *edited);
  EXPECT_TRUE(report.empty()) << report[0];
  EXPECT_EQ(Read(std::string("n/") + kC + "/title"), "");
  EXPECT_EQ(Read(std::string("n/") + kC + "/keywords"), "new");
}

TEST_F(ServiceTest, ARefusedWriteIsReportedAndTheNextPutSeesTheServiceState) {
  metadata::Results shown = Listing();
  drawnListing drawn = drawnFrom(shown);
  metadata::Results edited = EditableListing();
  edited[0]->Title = "applied";
  edited[1]->Title = "refused";
  ASSERT_TRUE(Write(std::string("n/") + kB + "/ctl", "d").has_value());
  std::vector<std::string> report = applyListingEdits(drawn, edited);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_TRUE(report[0].starts_with(std::string(kB) + ": cannot read the note"))
      << report[0];
  EXPECT_EQ(Read(std::string("n/") + kA + "/title"), "applied");
  // The applied line is now drawn as the service holds it: a second Put of
  // the same text writes nothing more.
  ASSERT_TRUE(drawn.Find(kA).has_value());
  EXPECT_EQ(drawn.Find(kA)->title, "applied");
  const Written before;
  edited.erase(edited.begin() + 1);
  drawn.Erase(kB);
  report = applyListingEdits(drawn, edited);
  EXPECT_TRUE(report.empty());
  EXPECT_TRUE(WrittenSince(before).empty());
}

TEST_F(ServiceTest, ARefusedKeywordsWriteIsReportedWithTheServiceReason) {
  // The note goes away between its title write and its keywords write.
  {
    std::lock_guard<std::mutex> lock(movesMu);
    onMovedHook = [](const std::string& id) {
      (void)Write("n/" + id + "/ctl", "d");
    };
  }
  metadata::Results shown = Listing();
  drawnListing drawn = drawnFrom(shown);
  metadata::Results edited = EditableListing();
  edited[0]->Title = "changed";
  edited[0]->Tags = {"changed"};
  std::vector<std::string> report = applyListingEdits(drawn, edited);
  EXPECT_EQ(report, std::vector<std::string>{
                        std::string(kA) + ": keywords refused: file 'n/" + kA +
                        "/keywords' not found; the title was applied"});
  EXPECT_EQ(Moves(), std::vector<std::string>{kA});
}

TEST_F(ServiceTest, LookupNoteFindsThePathAndLeavesTheFilterAlone) {
  ASSERT_TRUE(Write("ctl", "filter tag:green").has_value());
  Result<std::string> p = lookupNote(kA);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(*p, dir_ + "/" + kA + "--alpha__red_blue.txt");
  EXPECT_EQ(Read("index"), std::string(kB) + " | beta | green");
}

TEST_F(ServiceTest, LookupNoteWithoutMatch) {
  Result<std::string> p = lookupNote("20991231T235959");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(),
            "no note found with identifier 20991231T235959");
}

}  // namespace
}  // namespace tavelo

namespace tavelo {
namespace {

std::shared_ptr<metadata::Metadata> Drawn(std::string id, std::string title,
                                          std::vector<std::string> tags) {
  auto r = std::make_shared<metadata::Metadata>();
  r->Identifier = std::move(id);
  r->Title = std::move(title);
  r->Tags = std::move(tags);
  return r;
}

// The drawn listing finds each line by identifier whatever the listing's
// order, keeps the later of two lines with one identifier, and shows
// "(untitled)" as the empty title it stands for.
TEST(DrawnListingTest, FindsByIdentifierInAnyOrder) {
  metadata::Results shown = {
      Drawn("20240103T000000", "c", {"x"}),
      Drawn("20240101T000000", "(untitled)", {}),
      Drawn("20240102T000000", "first", {}),
      Drawn("20240102T000000", "second", {"y", "z"}),
  };
  drawnListing d = drawnFrom(shown);
  std::vector<std::string> ids;
  d.ForEachIdentifier([&](std::string_view id) { ids.emplace_back(id); });
  EXPECT_EQ(ids, (std::vector<std::string>{"20240101T000000", "20240102T000000",
                                           "20240103T000000"}));
  ASSERT_TRUE(d.Find("20240101T000000"));
  EXPECT_EQ(d.Find("20240101T000000")->title, "");
  ASSERT_TRUE(d.Find("20240102T000000"));
  EXPECT_EQ(d.Find("20240102T000000")->title, "second");
  EXPECT_EQ(d.Find("20240102T000000")->tags,
            (std::vector<std::string>{"y", "z"}));
  EXPECT_FALSE(d.Find("20240104T000000"));

  // A line applied replaces the drawn one; the shared record is untouched.
  d.Set("20240103T000000", {"new", {"w"}});
  EXPECT_EQ(d.Find("20240103T000000")->title, "new");
  EXPECT_EQ(shown[0]->Title, "c");
  d.Erase("20240101T000000");
  EXPECT_FALSE(d.Find("20240101T000000"));
  EXPECT_TRUE(d.Find("20240102T000000"));
}

}  // namespace
}  // namespace tavelo
