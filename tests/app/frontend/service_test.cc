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

namespace tavelo::app {
namespace {

namespace stdfs = std::filesystem;

// The notes whose file the service renamed or rewrote, and an optional
// hook run in the moved-file callback.
std::mutex moves_mu;
std::vector<std::string> moves;
std::function<void(const std::string&)> on_moved_hook;

class ServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string ns = testfiles::UseFreshNamespace("frontend-");
    service::Callbacks cb;
    cb.on_moved = [](const std::string&, const std::string& to) {
      const std::string id(note::NameIdentifier(to));
      std::function<void(const std::string&)> hook;
      {
        std::lock_guard<std::mutex> lock(moves_mu);
        moves.push_back(id);
        hook = on_moved_hook;
      }
      if (hook) hook(id);
    };
    auto r = service::StartServer({}, ns, std::move(cb));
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
    std::lock_guard<std::mutex> lock(moves_mu);
    moves.clear();
    on_moved_hook = nullptr;
  }

  void TearDown() override {
    {
      std::lock_guard<std::mutex> lock(moves_mu);
      on_moved_hook = nullptr;
    }
    for (const std::string& d : dirs_) {
      std::error_code ec;
      stdfs::remove_all(d, ec);
    }
  }

  void Note(const std::string& name) {
    std::ofstream(dir_ + "/" + name) << "some text\n";
  }

  static note::Results Listing() {
    Result<note::Results> rs =
        service::ListNotes("", note::SortKey::kId, note::SortOrder::kAsc);
    EXPECT_TRUE(rs.has_value()) << rs.error().message();
    return rs ? *rs : note::Results{};
  }

  // The listing as the user edits it in the window: records of its own,
  // since the listed ones are the service's.
  static note::Results EditableListing() {
    note::Results rs = Listing();
    for (auto& md : rs) md = std::make_shared<note::Metadata>(*md);
    return rs;
  }

  static std::vector<std::string> Moves() {
    std::lock_guard<std::mutex> lock(moves_mu);
    return moves;
  }

  // What the service holds now, to tell later which notes were written.
  struct Written {
    note::Results records = Listing();
    uint64_t changes = service::ChangeCount();
  };
  // The notes whose record was replaced since before (every field write
  // puts a new record in the old one's place), in identifier order; one
  // entry per change the service applied meanwhile.
  static std::vector<std::string> WrittenSince(const Written& before) {
    std::vector<std::string> ids;
    for (const auto& now : Listing()) {
      auto was = Find(before.records, now->identifier);
      if (was != now) ids.push_back(now->identifier);
    }
    EXPECT_EQ(service::ChangeCount() - before.changes, ids.size());
    return ids;
  }

  static std::shared_ptr<note::Metadata> Find(const note::Results& rs,
                                              const std::string& id) {
    for (const auto& md : rs)
      if (md->identifier == id) return md;
    return nullptr;
  }

  std::string dir_;
  std::vector<std::string> dirs_;
};

TEST_F(ServiceTest, ListNotesSharesTheRecordsInOrder) {
  note::Results rs = Listing();
  ASSERT_EQ(rs.size(), 3u);
  EXPECT_EQ(rs[0]->identifier, kA);
  EXPECT_EQ(rs[1]->identifier, kB);
  EXPECT_EQ(rs[2]->identifier, kC);
  EXPECT_EQ(rs[0]->path, dir_ + "/" + kA + "--alpha__red_blue.txt");
  EXPECT_EQ(rs[2]->path, dir_ + "/" + kC + "--gamma.txt");
  EXPECT_EQ(rs[0]->tags, (std::vector<std::string>{"red", "blue"}));
  // Shared, not copied; a change of a note puts a new record in the
  // listing and leaves the one listed before as it was.
  EXPECT_EQ(Listing()[0].get(), rs[0].get());
  ASSERT_TRUE(Write(std::string("n/") + kA + "/title", "changed").has_value());
  EXPECT_EQ(rs[0]->title, "alpha");
  EXPECT_EQ(rs[0]->tags, (std::vector<std::string>{"red", "blue"}));
  EXPECT_EQ(Listing()[0]->title, "changed");
  EXPECT_EQ(Read(std::string("n/") + kA + "/title"), "changed");
  Result<note::Results> desc =
      service::ListNotes("", note::SortKey::kTitle, note::SortOrder::kDesc);
  ASSERT_TRUE(desc.has_value()) << desc.error().message();
  EXPECT_EQ((*desc)[0]->identifier, kC);
}

TEST_F(ServiceTest, ListNotesLeavesTheSharedFilterAlone) {
  ASSERT_TRUE(Write("ctl", "filter tag:red").has_value());
  const uint64_t before = service::ChangeCount();
  Result<note::Results> rs = service::ListNotes("tag:green", note::SortKey::kId,
                                                note::SortOrder::kDesc);
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  ASSERT_EQ(rs->size(), 1u);
  EXPECT_EQ((*rs)[0]->identifier, kB);
  EXPECT_EQ(Read("index"), std::string(kA) + " | alpha | red,blue");
  // Reading changes nothing; a write does.
  EXPECT_EQ(service::ChangeCount(), before);
  ASSERT_TRUE(
      Write(std::string("n/") + kC + "/title", "gamma two").has_value());
  EXPECT_GT(service::ChangeCount(), before);
}

TEST_F(ServiceTest, ListNotesPassesRefusalsOn) {
  Result<note::Results> rs = service::ListNotes("title:/(/", note::SortKey::kId,
                                                note::SortOrder::kDesc);
  ASSERT_FALSE(rs.has_value());
  EXPECT_NE(rs.error().message().find("invalid filter"), std::string::npos)
      << rs.error().message();
  Result<note::Results> links = service::ListBacklinks("20991231T235959");
  ASSERT_FALSE(links.has_value());
  EXPECT_EQ(links.error().message(), "note not found: 20991231T235959");
}

TEST_F(ServiceTest, ListNotesKeepsATitleWithABar) {
  ASSERT_TRUE(Write(std::string("n/") + kB + "/title", "a | b").has_value());
  Result<note::Results> rs =
      service::ListNotes("", note::SortKey::kId, note::SortOrder::kAsc);
  ASSERT_TRUE(rs.has_value()) << rs.error().message();
  bool found = false;
  for (const auto& md : *rs) found = found || md->title == "a | b";
  EXPECT_TRUE(found);
}

// One row: what happens to the notes after the listing was drawn, how the
// user edits the window's lines, and what Put must do.
struct EditCase {
  const char* name;
  std::function<void()> elsewhere;  // changes made outside the window
  std::function<void(note::Results&)> edit;
  std::vector<std::string> want_report;
  std::vector<std::string> want_written;  // the notes written
  // identifier and its "title | keywords" afterwards.
  std::vector<std::pair<std::string, std::string>> want_fields;
};

TEST_F(ServiceTest, ApplyListingEdits) {
  const std::string a = kA, b = kB, c = kC;
  auto retitle = [](note::Results& rs, size_t i, std::string t) {
    rs[i]->title = std::move(t);
  };
  auto nothing = [] {};
  const EditCase cases[] = {
      {"unedited", nothing, [](note::Results&) {}, {}, {}, {}},
      {"lines reordered",
       nothing,
       [](note::Results& rs) { std::swap(rs[0], rs[2]); },
       {},
       {},
       {}},
      {"tags of one line write only its keywords",
       nothing,
       [](note::Results& rs) {
         rs[1]->tags = {"green", "teal"};
       },
       {},
       {b},
       {{b, "beta | green,teal"}, {a, "alpha | red,blue"}}},
      {"tags reordered count as a change",
       nothing,
       [](note::Results& rs) {
         rs[0]->tags = {"blue", "red"};
       },
       {},
       {a},
       {{a, "alpha | blue,red"}}},
      {"all tags removed",
       nothing,
       [](note::Results& rs) { rs[0]->tags.clear(); },
       {},
       {a},
       {{a, "alpha | "}}},
      {"title only",
       nothing,
       [&](note::Results& rs) { retitle(rs, 2, "Gamma Rays"); },
       {},
       {c},
       {{c, "Gamma Rays | "}}},
      {"a title edited to (untitled) empties it",
       nothing,
       [&](note::Results& rs) { retitle(rs, 1, "(untitled)"); },
       {},
       {b},
       {{b, " | green"}}},
      {"note renamed elsewhere, unrelated line edited",
       [&] { (void)Write("n/" + a + "/title", "renamed"); },
       [&](note::Results& rs) { retitle(rs, 2, "gamma two"); },
       {},
       {c},
       {{a, "renamed | red,blue"}, {c, "gamma two | "}}},
      {"note renamed elsewhere and its line edited",
       [&] { (void)Write("n/" + a + "/title", "renamed"); },
       [](note::Results& rs) { rs[0]->tags = {"red"}; },
       {a + ": changed since the listing was drawn; not applied"},
       {},
       {{a, "renamed | red,blue"}}},
      {"one line deleted",
       nothing,
       [&](note::Results& rs) {
         rs.pop_back();
         retitle(rs, 0, "first");
       },
       {c + ": line removed from the listing; note left alone"},
       {a},
       {{a, "first | red,blue"}, {c, "gamma | "}}},
      {"identifier changed",
       nothing,
       [&](note::Results& rs) {
         rs[1]->identifier = "20991231T235959";
         retitle(rs, 2, "applied");
       },
       {b + ": line removed from the listing; note left alone",
        "20991231T235959: not a line of the listing as drawn; not applied"},
       {c},
       {{b, "beta | green"}, {c, "applied | "}}},
      {"duplicated line",
       nothing,
       [&](note::Results& rs) {
         auto copy = std::make_shared<note::Metadata>(*rs[0]);
         copy->title = "second";
         retitle(rs, 0, "first");
         rs[1] = copy;
       },
       {b + ": line removed from the listing; note left alone",
        a + ": line appears twice; not applied"},
       {},
       {{a, "alpha | red,blue"}, {b, "beta | green"}}},
      {"a title with a control character",
       nothing,
       [&](note::Results& rs) {
         retitle(rs, 0, "bad\x01title");
         retitle(rs, 1, "good");
       },
       {a + ": the title holds a control character; not applied"},
       {b},
       {{a, "alpha | red,blue"}, {b, "good | green"}}},
      {"a tag outside the tag rule",
       nothing,
       [](note::Results& rs) {
         rs[0]->tags = {"red", "Blue"};
       },
       {a + ": tag \"Blue\" is not made of lower-case letters and digits; "
            "not applied"},
       {},
       {{a, "alpha | red,blue"}}},
  };
  for (const EditCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    Reload();
    note::Results shown = Listing();
    DrawnListing drawn = DrawnFrom(shown);
    tc.elsewhere();
    const Written before;
    note::Results edited = EditableListing();
    // The window holds the text as drawn, edited by the user.
    for (size_t i = 0; i < edited.size(); ++i) *edited[i] = *shown[i];
    tc.edit(edited);
    std::vector<std::string> report = ApplyListingEdits(drawn, edited);
    EXPECT_EQ(report, tc.want_report);
    EXPECT_EQ(WrittenSince(before), tc.want_written);
    for (const auto& [id, want] : tc.want_fields) {
      EXPECT_EQ(
          Read("n/" + id + "/title") + " | " + Read("n/" + id + "/keywords"),
          want)
          << id;
    }
  }
}

TEST_F(ServiceTest, AnUntitledNoteKeepsItsEmptyTitleWhenItsTagsAreEdited) {
  ASSERT_TRUE(Write(std::string("n/") + kC + "/title", "").has_value());
  note::Results shown = Listing();
  DrawnListing drawn = DrawnFrom(shown);
  // What the window shows and gives back: "(untitled)".
  Result<note::Results> edited =
      note::UnmarshalListing(note::MarshalListing(shown));
  ASSERT_TRUE(edited.has_value());
  ASSERT_EQ((*edited)[2]->title, "(untitled)");
  (*edited)[2]->tags = {"new"};
  std::vector<std::string> report = ApplyListingEdits(drawn, *edited);
  EXPECT_TRUE(report.empty()) << report[0];
  EXPECT_EQ(Read(std::string("n/") + kC + "/title"), "");
  EXPECT_EQ(Read(std::string("n/") + kC + "/keywords"), "new");
}

TEST_F(ServiceTest, ARefusedWriteIsReportedAndTheNextPutSeesTheServiceState) {
  note::Results shown = Listing();
  DrawnListing drawn = DrawnFrom(shown);
  note::Results edited = EditableListing();
  edited[0]->title = "applied";
  edited[1]->title = "refused";
  ASSERT_TRUE(Write(std::string("n/") + kB + "/ctl", "d").has_value());
  std::vector<std::string> report = ApplyListingEdits(drawn, edited);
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
  report = ApplyListingEdits(drawn, edited);
  EXPECT_TRUE(report.empty());
  EXPECT_TRUE(WrittenSince(before).empty());
}

TEST_F(ServiceTest, ARefusedKeywordsWriteIsReportedWithTheServiceReason) {
  // The note goes away between its title write and its keywords write.
  {
    std::lock_guard<std::mutex> lock(moves_mu);
    on_moved_hook = [](const std::string& id) {
      (void)Write("n/" + id + "/ctl", "d");
    };
  }
  note::Results shown = Listing();
  DrawnListing drawn = DrawnFrom(shown);
  note::Results edited = EditableListing();
  edited[0]->title = "changed";
  edited[0]->tags = {"changed"};
  std::vector<std::string> report = ApplyListingEdits(drawn, edited);
  EXPECT_EQ(report, std::vector<std::string>{
                        std::string(kA) + ": keywords refused: file 'n/" + kA +
                        "/keywords' not found; the title was applied"});
  EXPECT_EQ(Moves(), std::vector<std::string>{kA});
}

TEST_F(ServiceTest, LookupNoteFindsThePathAndLeavesTheFilterAlone) {
  ASSERT_TRUE(Write("ctl", "filter tag:green").has_value());
  Result<std::string> p = LookupNote(kA);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  EXPECT_EQ(*p, dir_ + "/" + kA + "--alpha__red_blue.txt");
  EXPECT_EQ(Read("index"), std::string(kB) + " | beta | green");
}

TEST_F(ServiceTest, LookupNoteWithoutMatch) {
  Result<std::string> p = LookupNote("20991231T235959");
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(),
            "no note found with identifier 20991231T235959");
}

}  // namespace
}  // namespace tavelo::app

namespace tavelo::app {
namespace {

std::shared_ptr<note::Metadata> Drawn(std::string id, std::string title,
                                      std::vector<std::string> tags) {
  auto r = std::make_shared<note::Metadata>();
  r->identifier = std::move(id);
  r->title = std::move(title);
  r->tags = std::move(tags);
  return r;
}

// The drawn listing finds each line by identifier whatever the listing's
// order, keeps the later of two lines with one identifier, and shows
// "(untitled)" as the empty title it stands for.
TEST(DrawnListingTest, FindsByIdentifierInAnyOrder) {
  note::Results shown = {
      Drawn("20240103T000000", "c", {"x"}),
      Drawn("20240101T000000", "(untitled)", {}),
      Drawn("20240102T000000", "first", {}),
      Drawn("20240102T000000", "second", {"y", "z"}),
  };
  DrawnListing d = DrawnFrom(shown);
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
  EXPECT_EQ(shown[0]->title, "c");
  d.Erase("20240101T000000");
  EXPECT_FALSE(d.Find("20240101T000000"));
  EXPECT_TRUE(d.Find("20240102T000000"));
}

}  // namespace
}  // namespace tavelo::app
