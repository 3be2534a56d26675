#include "store/reconcile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/log.h"
#include "store/loader.h"
#include "store/tree_fixture.h"

namespace tavelo::store {
namespace {

using ::testing::HasSubstr;

// Collects the log lines written while it lives.
class LogLines {
 public:
  LogLines() {
    log::SetSink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  ~LogLines() { log::SetSink(nullptr); }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

// One record as the table states it: the path relative to the notes
// directory.
struct Want {
  std::string id, path, title;
  std::vector<std::string> tags;
  std::string signature;
  bool operator==(const Want&) const = default;
};

void PrintTo(const Want& w, std::ostream* os) {
  *os << w.id << " " << w.path << " " << Quote(w.title) << " [";
  for (const auto& t : w.tags) *os << t << ",";
  *os << "] " << Quote(w.signature);
}

class ReconcileTest : public TreeTest {
 protected:
  void SetUp() override {
    TreeTest::SetUp();
    notes_ = P("notes");
    MakeDirs("notes");
  }
  void TearDown() override {
    SetWalkOpenHookForTesting(nullptr);
    TreeTest::TearDown();
  }

  std::vector<Want> Table(const note::Results& rs) const {
    std::vector<Want> out;
    for (const auto& r : rs) {
      std::string rel = r->path.substr(notes_.size() + 1);
      out.push_back({r->identifier, rel, r->title, r->tags, r->signature});
    }
    return out;
  }

  std::string notes_;
};

// The notes other tools and people make, read the same way at the load
// and at every Get, with what happens to the tree between two Gets.
TEST_F(ReconcileTest, EveryKindOfNoteAcrossTwoGets) {
  Write("notes/20240101T000001--a-b.md",
        "---\ntitle: \"A | B\"\ntags: [\"x\"]\n---\n\nbody\n");
  Write("notes/20240101T000002--upper__Work.md", "just a body\n");
  Write("notes/20240101T000003--toml.md",
        "+++\ntitle = \"Toml \\\"q\\\"\"\ntags = [\"t1\", \"t2\"]\n+++\n");
  Write("notes/20240101T000004--yaml.md",
        "---\ntitle: \"Yaml: quoted\"\ntags: [\"y\"]\n---\n");
  Write("notes/20240101T000005--text.txt",
        "title:      Text block\ntags:       a  b\n"
        "---------------------------\n\nbody\n");
  Write("notes/20240101T000006==sig--signed.org", "#+title: Signed\n");
  ASSERT_EQ(::mkfifo((notes_ + "/20240101T000007--fifo.md").c_str(), 0644), 0);
  Write("notes/gone/20240101T000008--in-a-vanishing-dir.md", "# Lost\n");
  Write("outside/20240101T000009--outside.md", "---\ntitle: Outside\n---\n");
  Symlink(P("outside/20240101T000009--outside.md"),
          "notes/20240101T000009--outside-link.md");

  // Tests run as root here, where permission bits stop no read: the
  // directory is made unreadable by swapping it for a link right after it
  // was listed and before the walk opens it, so its open fails (ELOOP) as a
  // refused one would, and the walk must go on without it.
  const std::string gone = notes_ + "/gone";
  SetWalkOpenHookForTesting([&](const std::string& p) {
    if (p == gone) {
      ::unlink((gone + "/20240101T000008--in-a-vanishing-dir.md").c_str());
      ::rmdir(gone.c_str());
      ::symlink("/", gone.c_str());
    }
  });
  note::Results loaded_records;
  {
    LogLines log;
    auto loaded = LoadAll(notes_);
    ASSERT_TRUE(loaded) << loaded.error().message();
    loaded_records = std::move(*loaded);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0], HasSubstr("skipping " + gone));
  }
  SetWalkOpenHookForTesting(nullptr);
  const note::Results* loaded = &loaded_records;

  const std::vector<Want> first = {
      {"20240101T000001", "20240101T000001--a-b.md", "A | B", {"x"}, ""},
      {"20240101T000002",
       "20240101T000002--upper__Work.md",
       "upper",
       {"work"},
       ""},
      {"20240101T000003",
       "20240101T000003--toml.md",
       "Toml \"q\"",
       {"t1", "t2"},
       ""},
      {"20240101T000004",
       "20240101T000004--yaml.md",
       "Yaml: quoted",
       {"y"},
       ""},
      {"20240101T000005",
       "20240101T000005--text.txt",
       "Text block",
       {"a", "b"},
       ""},
      {"20240101T000006",
       "20240101T000006==sig--signed.org",
       "Signed",
       {},
       "sig"},
      // A link to a file outside is read, never written (store/change.h).
      {"20240101T000009",
       "20240101T000009--outside-link.md",
       "Outside",
       {},
       ""},
  };
  EXPECT_EQ(Table(*loaded), first);

  // A Get of the unchanged tree changes nothing and keeps every record.
  auto same = Reconcile(notes_, *loaded);
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_EQ(Table(same->records), first);
  EXPECT_TRUE(same->updates.empty());
  for (size_t i = 0; i < loaded->size(); ++i) {
    EXPECT_EQ(same->records[i].get(), (*loaded)[i].get());
  }

  // Between two Gets: a note added, one moved to another directory, one
  // deleted, one edited, and a copy that duplicates an identifier.
  Write("notes/sub/20240101T000010--added.md", "# Added by hand\n");
  MakeDirs("notes/moved");
  ASSERT_EQ(::rename((notes_ + "/20240101T000004--yaml.md").c_str(),
                     (notes_ + "/moved/20240101T000004--yaml.md").c_str()),
            0);
  ASSERT_EQ(::unlink((notes_ + "/20240101T000005--text.txt").c_str()), 0);
  Write("notes/20240101T000001--a-b.md",
        "---\ntitle: \"Edited\"\ntags: [\"x\", \"new\"]\n---\n\nbody\n");
  Write("notes/zz/20240101T000006--copy.org", "#+title: Copy\n");

  LogLines log;
  auto got = Reconcile(notes_, *loaded);
  ASSERT_TRUE(got) << got.error().message();
  const std::vector<Want> second = {
      {"20240101T000001",
       "20240101T000001--a-b.md",
       "Edited",
       {"x", "new"},
       ""},
      {"20240101T000002",
       "20240101T000002--upper__Work.md",
       "upper",
       {"work"},
       ""},
      {"20240101T000003",
       "20240101T000003--toml.md",
       "Toml \"q\"",
       {"t1", "t2"},
       ""},
      {"20240101T000004",
       "moved/20240101T000004--yaml.md",
       "Yaml: quoted",
       {"y"},
       ""},
      {"20240101T000006",
       "20240101T000006==sig--signed.org",
       "Signed",
       {},
       "sig"},
      {"20240101T000009",
       "20240101T000009--outside-link.md",
       "Outside",
       {},
       ""},
      {"20240101T000010",
       "sub/20240101T000010--added.md",
       "Added by hand",
       {},
       ""},
  };
  // The records given are never changed; the updates say what they take.
  EXPECT_EQ((*loaded)[0]->title, "A | B");
  note::Results applied = got->records;
  for (auto& [record, values] : got->updates) {
    for (auto& r : applied) {
      if (r == record) r = std::make_shared<note::Metadata>(values);
    }
  }
  EXPECT_EQ(Table(applied), second);
  EXPECT_EQ(got->added, 1u);
  EXPECT_EQ(got->moved, 1u);
  EXPECT_EQ(got->reread, 1u);
  EXPECT_EQ(got->dropped, 1u);
  EXPECT_EQ(got->duplicates, 1u);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_THAT(log.lines()[0], HasSubstr("get: "));
  EXPECT_THAT(log.lines()[0], HasSubstr("zz/20240101T000006--copy.org"));
}

// A block whose aliases alone changed since the load gives the record its
// new aliases, as the load would.
TEST_F(ReconcileTest, AliasesEditedOnDiskAreReadAgain) {
  const std::string rel = "notes/20240101T000001--same-title.md";
  Write(rel, "---\ntitle: Same title\naliases: [old]\n---\n");
  auto loaded = LoadAll(notes_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->size(), 1u);
  ASSERT_EQ(loaded->front()->aliases, std::vector<std::string>{"old"});

  Write(rel, "---\ntitle: Same title\naliases: [old, \"new one\"]\n---\n");
  auto got = Reconcile(notes_, *loaded);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->updates.size(), 1u);
  EXPECT_EQ(got->updates[0].first, loaded->front());
  EXPECT_EQ(got->updates[0].second.aliases,
            (std::vector<std::string>{"old", "new one"}));
}

TEST_F(ReconcileTest, ARecordWithoutAFileYetIsKeptWhenAsked) {
  auto fresh = std::make_shared<note::Metadata>();
  fresh->identifier = "20240101T000001";  // made through "new", no path yet
  auto open = std::make_shared<note::Metadata>();
  open->identifier = "20240101T000002";
  open->path = notes_ + "/20240101T000002--unsaved.md";
  auto gone = std::make_shared<note::Metadata>();
  gone->identifier = "20240101T000003";
  gone->path = notes_ + "/20240101T000003--gone.md";
  auto got =
      Reconcile(notes_, {fresh, open, gone},
                [&](const note::Metadata& n) { return n.path == open->path; });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->records, (note::Results{fresh, open}));
  EXPECT_EQ(got->dropped, 1u);
}

TEST_F(ReconcileTest, AMissingNotesDirectoryFails) {
  auto got = Reconcile(P("missing"), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(ENOENT));
}

}  // namespace
}  // namespace tavelo::store
