// Writes: the fields of notes without a file, the values refused where
// they enter, values longer than a message, one command per write to a
// command file, a note's ctl, "new" and its syntax, and the
// callbacks with their timing and their use of the service.

#include <re2/re2.h>

#include <chrono>
#include <ctime>
#include <future>
#include <set>
#include <utility>

#include "fixture.h"

namespace tavelo::service::testing {
namespace {

using ::testing::HasSubstr;

// Runs a service over notes handed to it by the fixture and checks what a 9P client's writes do to
// it. A test starts the service, writes either with the one-call Write helper or with hand-built
// Twrite messages on a fid it keeps, and then reads files back through the same tree. Looking at
// srv_ directly adds what the files cannot show: the record itself and the number of changes
// applied. Reads follow replies without any waiting, so the tests depend on a change being visible
// once its write is answered. Tests that create notes also pass doc_ as the directory that takes
// their files.
class WriteTest : public ServiceTest {
 protected:
  // The changes the service applied since the last call.
  uint64_t Changes() {
    // The counter is read once, and that one value both ends this interval and starts the next, so
    // no change is missed or counted twice between calls.
    uint64_t now = srv_->ChangeCount();
    return now - std::exchange(seen_, now);
  }
  // Starts at zero, so the first call reports everything counted so far, start-up included. Tests
  // that count therefore make one call and discard its result before their first write.
  uint64_t seen_ = 0;
};

constexpr char kA[] = "20240101T000000";
constexpr char kB[] = "20240202T000000";

TEST_F(WriteTest, FieldWritesOfANoteWithoutAFileChangeTheRecord) {
  Start({Note(kA, "old", {"t"}), Note(kB, "b")});
  struct Case {
    // The field named by field must read back as want, while seen is the whole record as
    // "title|tags" after the write. The cases build on each other: the title set by the first is
    // still expected in the last, so their order matters.
    std::string file, data, field, want, seen;
  } cases[] = {
      {"title", "  new title \n", "title", "new title", "new title|t"},
      {"keywords", " one , two,three ", "keywords", "one,two,three",
       "new title|one,two,three"},
      {"keywords", "", "keywords", "", "new title|"},
      {"signature", "sig\n", "signature", "sig", "new title|"},
  };
  (void)Changes();
  for (const Case& c : cases) {
    ASSERT_TRUE(Write(std::string("n/") + kA + "/" + c.file, c.data));
    // One change, applied before the reply.
    EXPECT_EQ(Changes(), 1u) << c.file;
    // Checks the record as well as the file, so a write that reached the wrong field would show.
    // The signature case, for example, must leave "new title|" as it was.
    auto note = srv_->FindNote(kA);
    ASSERT_TRUE(note);
    EXPECT_EQ((*note)->title + "|" + note::JoinTags((*note)->tags), c.seen)
        << c.file;
    EXPECT_EQ(*Read(std::string("n/") + kA + "/" + c.field), c.want);
  }
  // The path must lie in the notes directory, which this one does not: a
  // refused write changes nothing.
  auto outside = Write(std::string("n/") + kA + "/path", " /n/moved.md\n");
  ASSERT_FALSE(outside);
  EXPECT_EQ(Changes(), 0u);
  EXPECT_EQ(*Read(std::string("n/") + kA + "/path"), "");
}

TEST_F(WriteTest, ValuesAreCheckedWhereTheyEnter) {
  // Starts without a notes directory, yet the path case expects the control character message, so
  // that check must come before the one for the directory.
  Start({Note(kA, "old", {"t"})});
  struct Case {
    // Only a newline at the end is tolerated, as the previous test shows; one inside the value is
    // refused. The byte pair c2 85 is one control character in UTF-8 although neither byte is
    // below 0x20, so a test for low bytes alone would let it through. An empty keywords value
    // clears the tags, but an empty piece between commas, as in "x, ,y", is an error.
    std::string file, data, error;
  } cases[] = {
      {"title", "x\nidentifier: 19990101T000000",
       "title holds a control character"},
      {"title", "tab\there", "title holds a control character"},
      {"title", "bell\x07", "title holds a control character"},
      {"title", "c1 \xc2\x85 next line", "title holds a control character"},
      {"signature", "a\nb", "signature holds a control character"},
      {"path", "/x\n/y", "path holds a control character"},
      {"keywords", "a\nb",
       "invalid tag \"a\\nb\": tags are lower-case letters and digits"},
      {"keywords", "x, ,y",
       "invalid tag \"\": tags are lower-case letters and digits"},
      {"keywords", "Upper",
       "invalid tag \"Upper\": tags are lower-case letters and digits"},
      {"keywords", "a/b",
       "invalid tag \"a/b\": tags are lower-case letters and digits"},
      {"keywords", "a_b",
       "invalid tag \"a_b\": tags are lower-case letters and digits"},
  };
  for (const Case& c : cases) {
    auto r = Write(std::string("n/") + kA + "/" + c.file, c.data);
    ASSERT_FALSE(r) << Quote(c.data);
    EXPECT_EQ(r.error().message(), c.error) << Quote(c.data);
  }
  EXPECT_EQ(*Read("index"), "20240101T000000 | old | t");
  // Each refusal is logged once.
  std::string d = Diagnostics();
  // Counting newlines counts log entries only because a refused value never puts a raw newline
  // into its message: the tag "a\nb" is reported with the newline escaped.
  EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), std::size(cases));
  EXPECT_THAT(d, HasSubstr("tavelo fs: title of 20240101T000000: title holds "
                           "a control character\n"));
}

TEST_F(WriteTest, AValueLongerThanOneMessageIsRefusedWhole) {
  Start({Note(kA, "old")});
  const std::string file = std::string("n/") + kA + "/title";
  // Longer than one message: the client sends it in pieces, and not even
  // the first piece is taken for the value.
  std::string title;
  // Each round adds one two-byte character, so the title is 9010 bytes long.
  for (int i = 0; i < 4505; ++i) title += "\xc3\xa9";
  auto r = Write(file, title);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "value too long for one message");
  EXPECT_EQ(*Read(file), "old");

  // A piece at another offset than 0 is refused.
  Session s = Connect();
  auto f = s.root.WalkOpen(file, p9::OWRITE);
  ASSERT_TRUE(f);
  // Built by hand because the test has to choose the offset itself.
  p9::Fcall t;
  t.type = p9::Twrite;
  t.fid = f->number();
  t.offset = 10;
  t.data = "tail";
  auto piece = s.Rpc(t);
  ASSERT_FALSE(piece);
  EXPECT_EQ(piece.error().message(), "value too long for one message");
  EXPECT_EQ(*Read(file), "old");
  // A value that fits is taken, through the same fid, at offset 0 again.
  t.offset = 0;
  t.data = "new";
  // The earlier refusal must leave the fid open and usable, since the test does not walk or open
  // again.
  ASSERT_TRUE(s.Rpc(t));
  EXPECT_EQ(*Read(file), "new");
}

TEST_F(WriteTest, EachWriteToACommandFileIsOneCommand) {
  Start({Note(kA, "alpha", {"x"}), Note(kB, "beta")}, {}, doc_.path());
  Session s = Connect();
  auto ctl = s.root.WalkOpen("ctl", p9::OWRITE);
  ASSERT_TRUE(ctl);
  p9::Fcall t;
  t.type = p9::Twrite;
  t.fid = ctl->number();
  // As a shell's `{ echo 'filter tag:x'; echo filter; }` through one open
  // file: the second write comes at the first one's end.
  t.data = "filter tag:x\n";
  ASSERT_TRUE(s.Rpc(t));
  EXPECT_EQ(*Read("index"), "20240101T000000 | alpha | x");
  // "filter tag:x\n" is 13 bytes, so the second command arrives at offset 13. A command file has
  // to accept that, whereas a field file refuses any offset but 0.
  t.offset = t.data.size();
  t.data = "filter\n";
  ASSERT_TRUE(s.Rpc(t));
  // A bare "filter" removes the filter, so the note without the tag x is listed again.
  EXPECT_THAT(*Read("index"), HasSubstr("beta"));

  auto made = s.root.WalkOpen("new", p9::OWRITE);
  ASSERT_TRUE(made);
  t.fid = made->number();
  // The message is reused for another file, so the offset left over from ctl is reset.
  t.offset = 0;
  t.data = "'first'\n";
  ASSERT_TRUE(s.Rpc(t));
  t.offset = t.data.size();
  t.data = "'second'\n";
  ASSERT_TRUE(s.Rpc(t));
  std::string index = *Read("index");
  EXPECT_THAT(index, HasSubstr(" | first |"));
  EXPECT_THAT(index, HasSubstr(" | second |"));
}

TEST_F(WriteTest, CountIsTheWholeDataAndModeIsChecked) {
  Start({Note(kA, "a")});
  Session s = Connect();
  // Walked to but not opened: the first write below must fail for that reason, and the next one
  // because the fid is open for reading only.
  auto f = s.root.Walk(std::string("n/") + kA + "/title");
  ASSERT_TRUE(f);
  p9::Fcall t;
  t.type = p9::Twrite;
  t.fid = f->number();
  t.data = "  spaced  \n";
  auto r = s.Rpc(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "file not open for writing");
  ASSERT_TRUE(f->Open(p9::OREAD));
  r = s.Rpc(t);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "file not open for writing");
  // The same fid is opened anew with each mode, without another walk.
  for (uint8_t mode :
       {p9::OWRITE, p9::ORDWR, p9::OEXEC, uint8_t(p9::OWRITE | p9::OTRUNC)}) {
    ASSERT_TRUE(f->Open(mode));
    r = s.Rpc(t);
    ASSERT_TRUE(r) << int(mode);
    // The reply counts the 11 bytes received, not the 6 of "spaced" that remain after trimming. A
    // client would take a smaller count for a short write.
    EXPECT_EQ(r->count, t.data.size());
  }
  EXPECT_EQ(*Read(std::string("n/") + kA + "/title"), "spaced");
}

TEST_F(WriteTest, RefusedWrites) {
  Start({Note(kA, "a")});
  struct Case {
    std::string path, want;
  } cases[] = {
      {"", "invalid path"},
      {"index", "invalid path"},
      {"dir", "invalid path"},
      {"n", "invalid path"},
      {std::string("n/") + kA, "invalid path"},
      {std::string("n/") + kA + "/backlinks", "field is read-only"},
  };
  for (const Case& c : cases) {
    auto r = Write(c.path, "x");
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.want) << c.path;
  }
  // A fid whose note went away.
  Session s = Connect();
  // Opened before the delete, so the fid outlives its note. The write must look the note up again
  // instead of relying on what the walk found.
  auto f = s.root.WalkOpen(std::string("n/") + kA + "/title", p9::OWRITE);
  ASSERT_TRUE(f);
  ASSERT_TRUE(Write(std::string("n/") + kA + "/ctl", "d"));
  auto r = f->Write("again");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), std::string("note not found: ") + kA);
  EXPECT_EQ(*Read("index"), "");
}

TEST_F(WriteTest, NoteCtl) {
  Start({Note(kA, "a"), Note(kB, "b")});
  const std::string ctl = std::string("n/") + kA + "/ctl";
  (void)Changes();
  // Unknown commands succeed and do nothing. Commands are matched whole and by case, so "dd" and
  // "D" do not delete, while surrounding blanks are ignored, as " d " shows below.
  for (const char* nothing : {"x", "dd", "", " ", "rr", "D"}) {
    ASSERT_TRUE(Write(ctl, nothing)) << nothing;
  }
  EXPECT_EQ(Changes(), 0u);
  // The first line keeps the blank after its last bar, but the final line lacks it because Read
  // returns the text without its trailing white space.
  EXPECT_EQ(*Read("index"), "20240101T000000 | a | \n20240202T000000 | b |");

  // Without a file a rename has nothing to do.
  ASSERT_TRUE(Write(ctl, "r\n"));
  EXPECT_EQ(*Read("index"), "20240101T000000 | a | \n20240202T000000 | b |");

  // After a delete the note is gone, from the filtered index too.
  ASSERT_TRUE(Write("ctl", "filter date:2024"));
  ASSERT_TRUE(Write(ctl, " d "));
  EXPECT_EQ(*Read("index"), "20240202T000000 | b |");
  ASSERT_TRUE(Write("ctl", "filter"));
  EXPECT_EQ(*Read("index"), "20240202T000000 | b |");
  // Positions moved up.
  Session s = Connect();
  auto f = s.root.Walk(std::string("n/") + kB);
  ASSERT_TRUE(f);
  // A note's qid path is its position counted from 1. The remaining note was at 2 and moves to 1.
  EXPECT_EQ(f->qid().path, 1u);
}

TEST_F(WriteTest, DeletingTheFirstOfTwoNotesWithOneIdentifier) {
  auto first = Note(kA, "first");
  auto second = Note(kA, "second");
  Start({first, second});
  // Only the second note is in view when the delete is sent. The identifier still resolves against
  // all notes, where the first match wins, so the deleted note is one the index does not show.
  ASSERT_TRUE(Write("ctl", "filter title:second"));
  ASSERT_TRUE(Write(std::string("n/") + kA + "/ctl", "d"));
  // The deleted record is the first; the filtered view keeps the second.
  EXPECT_EQ(*Read("index"), "20240101T000000 | second |");
  EXPECT_EQ(*Read(std::string("n/") + kA + "/title"), "second");
}

TEST_F(WriteTest, NewSyntax) {
  // An empty error means the text must parse into the other fields. Blanks inside the quotes
  // belong to the title, and no blank is needed after the closing quote. A "==" followed directly
  // by a blank gives an empty signature, so in "'T' == one,two" the words are tags.
  struct Case {
    std::string text, title, signature;
    std::vector<std::string> tags;
    std::string error;
  } cases[] = {
      {"'A title'", "A title", "", {}, ""},
      {"  ' spaced  title ' \n", " spaced  title ", "", {}, ""},
      {"'T' ==sig one,two", "T", "sig", {"one", "two"}, ""},
      {"'T'==sig", "T", "sig", {}, ""},
      {"'T' ==sig", "T", "sig", {}, ""},
      {"'T' == one,two", "T", "", {"one", "two"}, ""},
      {"'T'tag", "T", "", {"tag"}, ""},
      {"'T' caf\xc3\xa9,n\xc3\xbcm3r",
       "T",
       "",
       {"caf\xc3\xa9", "n\xc3\xbcm3r"},
       ""},
      {"'T' ==a ==b", "T", "a", {}, ""},
      {"'T' ==a   x", "T", "a", {"x"}, ""},
      {"", "", "", {}, "title must be single-quoted"},
      {"title", "", "", {}, "title must be single-quoted"},
      {"\"T\"", "", "", {}, "title must be single-quoted"},
      {"'open",
       "",
       "",
       {},
       "title must be single-quoted (missing closing quote)"},
      {"''", "", "", {}, "title cannot be empty"},
      {"'x\ny' a", "", "", {}, "title holds a control character"},
      {"'x\x7f'", "", "", {}, "title holds a control character"},
      {"'x' ==s\x02g", "", "", {}, "signature holds a control character"},
      {"'T' \xe6\x97\xa5\xe8\xa8\x98",
       "T",
       "",
       {"\xe6\x97\xa5\xe8\xa8\x98"},
       ""},
      {"'' a", "", "", {}, "title cannot be empty"},
  };
  const std::string tag_error =
      "tags must be comma-delimited lowercase unicode words (no spaces)";
  // These share one message, so they are kept out of the table. In "'T' ==s A" the signature ends
  // at the blank and "A" is read as a tag, which fails for its capital. A control character in the
  // tags also gives the tag message, unlike one in the title or signature.
  for (const char* bad :
       {"'T' Upper", "'T' a, b", "'T' a,,b", "'T' a,", "'T' ,a", "'T' a b",
        "'T' a-b", "'T' ==s A", "'T' a_b", "'T' a.b", "'T' a\x01"}) {
    auto r = ParseNewCommand(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), tag_error) << bad;
  }
  for (const Case& c : cases) {
    auto r = ParseNewCommand(c.text);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
      // A failed result has no value to compare, so the checks below are skipped.
      continue;
    }
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    EXPECT_EQ(r->title, c.title) << c.text;
    EXPECT_EQ(r->signature, c.signature) << c.text;
    EXPECT_EQ(r->tags, c.tags) << c.text;
  }
}

TEST_F(WriteTest, NewIsAnsweredOnceTheNotesFileIsOnDisk) {
  std::vector<std::string> told;  // what OnNew found, before the reply
  Callbacks cb;
  cb.on_new = [&](const std::string& id) -> Result<> {
    // Asks the service for the note from inside the callback, so lookups must be answered while
    // the write is still waiting for its reply.
    auto note = srv_->FindNote(id);
    // Stores the error text when the lookup fails, so the comparison with the expected path below
    // shows the reason.
    told.push_back(id + " " + (note ? (*note)->path : note.error().message()));
    return {};
  };
  Start({Note(kA, "a")}, cb, doc_.path());
  Session s = Connect();
  auto f = s.root.WalkOpen("new", p9::OWRITE);
  ASSERT_TRUE(f);
  p9::Fcall t;
  t.type = p9::Twrite;
  t.fid = f->number();
  t.data = "'Fresh note' ==me x,y\n";
  auto r = s.Rpc(t);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->count, t.data.size());

  auto index = s.ReadExact("index");
  ASSERT_TRUE(index);
  std::string_view last(*index);
  // Cuts off the line of the note given at the start, which also checks that the new note is
  // listed after it. ReadExact is used because the final newline counts in the length.
  last.remove_prefix(Line(kA, "a").size());
  ASSERT_EQ(last.size(), 15 + std::string(" | Fresh note | x,y\n").size());
  // An identifier is 15 characters long: eight digits, a "T" and six digits.
  std::string id(last.substr(0, 15));
  EXPECT_TRUE(RE2::FullMatch(id, R"(\d{8}T\d{6})")) << id;
  EXPECT_EQ(*s.ReadExact("n/" + id + "/signature"), "me");
  // The name is put together from identifier, "==" signature, "--" title and "__" tags. The title
  // is lower-cased with its blank turned into a hyphen, and the tags x and y are joined by an
  // underscore.
  const std::string path = doc_.path() + "/" + id + "==me--fresh-note__x_y.md";
  EXPECT_EQ(*s.ReadExact("n/" + id + "/path"), path);
  // Read straight from disk with no wait, so the file must be complete by the time the write is
  // answered.
  const std::string file = testfiles::Get(path);
  EXPECT_TRUE(file.starts_with("---\ntitle:      Fresh note\n")) << file;
  EXPECT_THAT(file, HasSubstr("\ntags:       [x, y]\nidentifier: " + id +
                              "\nsignature:  me\n---\n"));
  EXPECT_EQ(told, std::vector<std::string>{id + " " + path});
  auto qid = s.root.Walk("n/" + id);
  ASSERT_TRUE(qid);
  EXPECT_EQ(qid->qid().path, 2u);

  // A refused text changes nothing.
  auto bad = Write("new", "'x' Bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "tags must be comma-delimited lowercase unicode words (no spaces)");
  EXPECT_EQ(*s.ReadExact("index"), *index);
  // The callback must not run for a refused text.
  EXPECT_EQ(told.size(), 1u);
}

TEST_F(WriteTest, ANewNoteThatCannotBeMadeLeavesNoRecord) {
  // A sibling of the notes directory that carries its name, so runs with different notes
  // directories do not share it.
  const std::string outside =
      doc_.path() + "/../outside-" +
      std::filesystem::path(doc_.path()).filename().string();
  std::filesystem::create_directory(outside);
  // By its text, linkdir lies inside the notes directory, but it resolves outside. The cases below
  // can only be refused if links are followed before the check.
  std::filesystem::create_directory_symlink(outside, doc_.path() + "/linkdir");
  testfiles::Put(doc_.path() + "/file", "not a directory\n");
  Start({Note(kA, "a")}, {}, doc_.path());
  struct Case {
    // Text before "/:" in a title names a subdirectory and the rest is the title proper, so
    // "'../:x'" asks for a note x one level up.
    std::string text, error;
  } cases[] = {
      {"'../:x'", "path traversal attempt: directory outside base"},
      {"'sub/../../:x'", "path traversal attempt: directory outside base"},
      {"'linkdir/:x'", "path traversal attempt: directory outside base"},
      {"'linkdir/deeper/:x'", "path traversal attempt: directory outside base"},
      {"'file/:x'", "path traversal attempt: directory outside base"},
  };
  for (const Case& c : cases) {
    auto r = Write("new", c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
  EXPECT_EQ(*Read("index"), "20240101T000000 | a |");
  // Shows that "linkdir/deeper" was refused before any directory was made behind the link.
  EXPECT_TRUE(std::filesystem::is_empty(outside));
  std::filesystem::remove_all(outside);

  // A notes directory that cannot take the file: the reason, no record.
  ASSERT_EQ(::chmod(doc_.path().c_str(), 0500), 0);
  // The mode does not bind a privileged user such as root, so this part runs only where the
  // directory really cannot be written.
  if (::access(doc_.path().c_str(), W_OK) != 0) {
    auto r = Write("new", "'blocked'");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("permission denied"));
    EXPECT_EQ(*Read("index"), "20240101T000000 | a |");
  }
  // Write permission has to come back before the next note can be made.
  ASSERT_EQ(::chmod(doc_.path().c_str(), 0700), 0);
  // A subdirectory named in the title is made, inside.
  ASSERT_TRUE(Write("new", "'projects/deep/:Plan'"));
  auto index = Read("index");
  ASSERT_TRUE(index);
  // The new note is on the last line, and Read drops the final newline, so the last newline left
  // is the one before that line.
  const std::string id = index->substr(index->rfind('\n') + 1, 15);
  EXPECT_EQ(*Read("n/" + id + "/title"), "Plan");
  EXPECT_EQ(*Read("n/" + id + "/path"),
            doc_.path() + "/projects/deep/" + id + "--plan.md");
}

TEST_F(WriteTest, NewNotesGetIdentifiersNoNoteHas) {
  // Notes for the next few seconds exist already: a new note takes the
  // first later second that is free, and notes made in a row never share
  // one.
  std::time_t now = std::time(nullptr);
  // Takes five seconds in a row from now. If now is 12:00:00, then :00 to :04 are used, and four
  // notes written at once should get :05 to :08.
  note::Results taken;
  for (int i = 0; i < 5; ++i) {
    taken.push_back(Note(note::GenerateIdentifier(now + i), "taken"));
  }
  Start(taken, {}, doc_.path());
  std::set<std::string> ids;
  // Starting the set with the taken identifiers lets one insert check a new identifier against
  // both old and new notes.
  for (const auto& n : taken) ids.insert(n->identifier);
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(Write("new", fmt::format("'n{}'", i)));
  auto index = Read("index");
  ASSERT_TRUE(index);
  std::vector<std::string> lines;
  // The last line has no newline after it, so find returns npos there and the empty rest ends the
  // loop.
  for (std::string_view rest = *index; !rest.empty();) {
    size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
  }
  ASSERT_EQ(lines.size(), 9u);
  // The five given notes come first in the index, so the four new ones are at 5 to 8.
  for (size_t i = 5; i < 9; ++i) {
    std::string id = lines[i].substr(0, 15);
    EXPECT_TRUE(ids.insert(id).second) << "identifier used twice: " << id;
    // Identifiers have a fixed width with the largest unit first, so comparing them as strings
    // compares them in time.
    EXPECT_GT(id, taken[0]->identifier);
  }
}

}  // namespace
}  // namespace tavelo::service::testing

namespace tavelo::service::testing {
namespace {

TEST_F(ServiceTest, AChangeIsToldToWhoWaitsAndStopEndsTheWait) {
  Start({Note("20240101T000000", "a")});
  const uint64_t seen = srv_->ChangeCount();
  // While nothing changes, a wait ends only by its timeout.
  ASSERT_TRUE(Read("index"));
  // A timeout is no error: the wait returns the count unchanged, and the caller sees from it that
  // nothing happened.
  auto idle = srv_->WaitForChange(seen, std::chrono::milliseconds(1));
  ASSERT_TRUE(idle);
  EXPECT_EQ(*idle, seen);

  // The empty timeout sets no limit. It does not matter whether the wait or the write below comes
  // first, because a count that already differs from seen ends the wait at once.
  auto told = std::async(std::launch::async,
                         [&] { return srv_->WaitForChange(seen, {}); });
  ASSERT_TRUE(Write("n/20240101T000000/title", "b"));
  ASSERT_EQ(told.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto now = told.get();
  ASSERT_TRUE(now) << now.error().message();
  EXPECT_EQ(*now, seen + 1);

  // Waits from seen + 1, the current count. With seen the wait would return immediately and Stop
  // would have nothing to end.
  auto ended = std::async(std::launch::async,
                          [&] { return srv_->WaitForChange(seen + 1, {}); });
  srv_->Stop();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(10)),
            std::future_status::ready);
  auto after = ended.get();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "server stopped");
}

}  // namespace
}  // namespace tavelo::service::testing
