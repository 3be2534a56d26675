// The window files of the test Acme: index, ctl, tag, addr, data, body,
// deletion, and the log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "fakeacme/fixture.h"

namespace tavelo::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// stat sees the type and the permissions in one field, so the mask 0777 leaves just the permission
// bits: read and write for the owner, nothing for group or others.
TEST_F(AcmeTest, SocketIsPrivate) {
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/acme").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(AcmeTest, NewCtlMakesWindowAndStaysItsCtl) {
  p9::Fid ctl;
  int id = NewWindow(&ctl);
  EXPECT_TRUE(acme_.Exists(id));
  // Ten fields; the numbers 11 wide with a blank after each.
  std::string text = ReadAll(ctl);
  // Five fields of 11 digits and a blank make 60 bytes. The 18 is the length of the tag of a
  // window without a name, " Del Snarf | Look ", counting its first and last blanks.
  EXPECT_EQ(text.substr(0, 60),
            fmt::format("{:11} {:11} {:11} {:11} {:11} ", id, 18, 0, 0, 0));
  // Six numbers, one word without blanks and three more numbers are the ten fields. Those past the
  // first five are checked for their shape only.
  EXPECT_THAT(text, MatchesRegex("( +[0-9]+ ){6}[^ ]+ ( +[0-9]+ ){3}"));
  Write(ctl, "name /Tavelo/\n");
  EXPECT_EQ(acme_.Name(id).value(), "/Tavelo/");
  // The reads and writes on the ctl that made the window must not make another.
  EXPECT_EQ(acme_.Windows(), std::vector<int>{id});
}

TEST_F(AcmeTest, IndexAndTagLayout) {
  p9::Fid ctl;
  int id = NewWindow(&ctl, "/Tavelo/");
  p9::Fid tag = OpenFile(WinPath(id, "tag"));
  EXPECT_EQ(ReadAll(tag), "/Tavelo/ Del Snarf | Look ");
  // A write to the tag appends to it and replaces nothing. The 26 characters already there and
  // these 18 give the 44 that the index shows below.
  Write(tag, "New Put Remove Get");
  EXPECT_EQ(ReadAll(tag), "/Tavelo/ Del Snarf | Look New Put Remove Get");

  p9::Fid body = OpenFile(WinPath(id, "body"));
  Write(body, std::string(71, 'x') + "\n");
  // A modified file shows Put before the bar; clean takes it away.
  EXPECT_EQ(ReadAll(tag), "/Tavelo/ Del Snarf Put | Look New Put Remove Get");
  // The index has to be read after this: a modified window would show 48 for the tag, as " Put"
  // adds four characters, and 1 in the fifth field.
  Write(ctl, "clean\n");
  p9::Fid index = OpenFile("index", p9::OREAD);
  EXPECT_EQ(ReadAll(index),
            fmt::format("{:11}          44          72           0           0 "
                        "/Tavelo/ Del Snarf | Look New Put Remove Get\n",
                        id));
  Write(ctl, "dirty\n");
  // The match begins with the fifth field at its full width of 11, so the 1 can't be the tail of a
  // larger number, and the tag follows right after the field's blank.
  EXPECT_THAT(ReadAll(index),
              HasSubstr("          1 /Tavelo/ Del Snarf Put |"));
}

TEST_F(AcmeTest, IndexListsWindowsInOrder) {
  int a = acme_.CreateWindow("/a/", "one\n");
  int b = acme_.CreateWindow("/b/ with blank", "");
  p9::Fid index = OpenFile("index", p9::OREAD);
  std::istringstream lines(ReadAll(index));
  std::string l1, l2, l3;
  std::getline(lines, l1);
  std::getline(lines, l2);
  // The text ends with the newline of the last window's line, so a third line, even an empty one,
  // would be an error.
  EXPECT_FALSE(std::getline(lines, l3));
  EXPECT_EQ(std::stoi(l1), a);
  EXPECT_EQ(std::stoi(l2), b);
  // The tag starts at byte 60, after five fields of 12 bytes. A blank in a name is not quoted, so
  // a reader has to cut the line by position and not by words.
  EXPECT_EQ(l1.substr(60), "/a/ Del Snarf | Look ");
  EXPECT_EQ(l2.substr(60), "/b/ with blank Del Snarf | Look ");
}

TEST_F(AcmeTest, FilesOfMissingWindowDoNotExist) {
  // The directory of the window is tried as well as files in it; all three give the same error.
  for (std::string path : {"99/ctl", "99/body", "99"}) {
    auto f = root_.WalkOpen(path, p9::OREAD);
    ASSERT_FALSE(f.has_value()) << path;
    EXPECT_EQ(f.error().message(), "file does not exist");
  }
  auto f = root_.WalkOpen("1/nosuchfile", p9::OREAD);
  EXPECT_FALSE(f.has_value());
}

TEST_F(AcmeTest, ReadOnlyFilesRefuseWriting) {
  // Opening for both reading and writing is refused like opening for writing alone.
  EXPECT_FALSE(root_.WalkOpen("index", p9::ORDWR).has_value());
  EXPECT_FALSE(root_.WalkOpen("log", p9::OWRITE).has_value());
}

TEST_F(AcmeTest, AddrResetsOnlyWhenNobodyHasItOpen) {
  int id = acme_.CreateWindow("/w/", "0123456789");
  p9::Fid addr = OpenFile(WinPath(id, "addr"));
  Write(addr, "#3,#5");
  EXPECT_EQ(ReadAll(addr), "          3           5 ");
  // A second open while the first is held keeps the address.
  p9::Fid other = OpenFile(WinPath(id, "addr"));
  EXPECT_EQ(ReadAll(other), "          3           5 ");
  ASSERT_TRUE(other.Clunk().has_value());
  // Both fids must be gone before the next open. With either still held, that open would show 3
  // and 5 again.
  ASSERT_TRUE(addr.Clunk().has_value());
  // Opened afresh: the empty range at 0.
  p9::Fid again = OpenFile(WinPath(id, "addr"));
  EXPECT_EQ(ReadAll(again), "          0           0 ");
}

TEST_F(AcmeTest, AddressForms) {
  int id = acme_.CreateWindow("/w/", "héllo wörld\nmore\n");
  p9::Fid addr = OpenFile(WinPath(id, "addr"));
  struct Case {
    std::string text;
    std::string want;  // read back, or the error
  };
  // The text is 17 characters but 19 bytes, since é and ö take two bytes each. #17 is the end and
  // still valid, #18 is the first address beyond it.
  const Case cases[] = {
      {"$", "         17          17 "},
      {"0", "          0           0 "},
      {",", "          0          17 "},
      {"#2", "          2           2 "},
      {"#2,#5", "          2           5 "},
      {"#17", "         17          17 "},
      {"#18", "address out of range"},
      {"#3,#18", "address out of range"},
  };
  for (const auto& c : cases) {
    auto w = addr.Write(c.text);
    if (w) {
      // The field want serves both outcomes: a write that succeeds where an error is expected
      // fails here, since the address read back never equals an error text.
      EXPECT_EQ(ReadAll(addr), c.want) << c.text;
    } else {
      EXPECT_EQ(w.error().message(), c.want) << c.text;
    }
  }
  EXPECT_FALSE(addr.Write("junk").has_value());
}

TEST_F(AcmeTest, DataReplacesAddressedCharacters) {
  p9::Fid ctl;
  int id = NewWindow(&ctl, "/w/");
  p9::Fid addr = OpenFile(WinPath(id, "addr"));
  p9::Fid data = OpenFile(WinPath(id, "data"), p9::OWRITE);
  p9::Fid body = OpenFile(WinPath(id, "body"));
  Write(addr, "0");
  Write(data, "héllo wörld\n");
  // A body write goes to the end of the text whatever the address is.
  Write(body, "more\n");
  EXPECT_EQ(ReadAll(body), "héllo wörld\nmore\n");
  Write(addr, "$");
  EXPECT_EQ(ReadAll(addr), "         17          17 ");

  // "llo" is characters 2 to 5, whatever its bytes.
  Write(addr, "#2,#5");
  Write(data, "LL");
  // Two characters took the place of three from 2 on, so the address is now the empty range at 2 +
  // 2 = 4, where the next write inserts.
  EXPECT_EQ(ReadAll(addr), "          4           4 ");
  Write(data, "!");  // follows the first write
  EXPECT_EQ(ReadAll(body), "héLL! wörld\nmore\n");

  Write(addr, ",");
  // An empty write still replaces the addressed range, here the whole text, and so deletes it.
  Write(data, "");
  EXPECT_EQ(ReadAll(body), "");
}

TEST_F(AcmeTest, WritesMayCutCharactersAnywhere) {
  int id = acme_.CreateWindow("/w/");
  p9::Fid body = OpenFile(WinPath(id, "body"));
  std::string text = "x";
  // The single "x" puts each "é" at an odd offset. Without it the cuts at 8192 and 16384 would
  // fall between characters and test nothing.
  for (int i = 0; i < 9000; ++i) text += "é";
  // The client writes in pieces of 8192 bytes: the first ends inside "é".
  Write(body, text);
  EXPECT_EQ(acme_.Body(id).value(), text);
  EXPECT_EQ(ReadAll(body), text);
}

TEST_F(AcmeTest, CtlMessages) {
  p9::Fid ctl;
  int id = NewWindow(&ctl);
  Write(ctl, "name /tmp/a name with blanks.md\n");
  EXPECT_EQ(acme_.Name(id).value(), "/tmp/a name with blanks.md");

  int other = acme_.CreateWindow("/x/", "abcdef");
  p9::Fid xctl = OpenFile(WinPath(other, "ctl"));
  p9::Fid addr = OpenFile(WinPath(other, "addr"));
  // Several messages in one write.
  Write(addr, "#1,#3");
  Write(xctl, "dot=addr\nshow\ndirty\n");
  // The selection comes from the address written through the other file, so addr must be set
  // before dot=addr and stay open until then.
  EXPECT_EQ(acme_.Selection(other).value(), std::pair(1, 3));
  EXPECT_TRUE(acme_.Dirty(other).value());
  ASSERT_TRUE(acme_.Select(other, 4, 6).has_value());
  Write(xctl, "addr=dot\n");
  EXPECT_EQ(ReadAll(addr), "          4           6 ");
  Write(xctl, "clean\n");
  EXPECT_FALSE(acme_.Dirty(other).value());
  // The messages are recorded one by one without their newlines, in the order they ran, even when
  // they came in one write.
  EXPECT_THAT(acme_.CtlMessages(other).value(),
              ElementsAre("dot=addr", "show", "dirty", "addr=dot", "clean"));

  EXPECT_EQ(WriteError(xctl, "frobnicate\n"), "ill-formed control message");
  // Names match by prefix; the final newline may be missing; a refused
  // message ends the write, and those before it stay done.
  Write(xctl, "dirty");
  EXPECT_TRUE(acme_.Dirty(other).value());
  Write(xctl, "clean\n\n");
  EXPECT_FALSE(acme_.Dirty(other).value());
  EXPECT_EQ(WriteError(xctl, "dirty\nfrob\nclean\n"),
            "ill-formed control message");
  // The window was clean before this write, so being dirty now shows two things: the message
  // before the bad one took effect, and the clean after it did not run.
  EXPECT_TRUE(acme_.Dirty(other).value());
  EXPECT_EQ(WriteError(xctl, "name \n"), "ill-formed control message");
  // Unlike dirty above, name needs its newline.
  EXPECT_EQ(WriteError(xctl, "name /no/newline"), "ill-formed control message");
  EXPECT_EQ(WriteError(xctl, "name /a\tb\n"), "bad character in file name");
  // The error does not undo the change: the window has the new name, tab included.
  EXPECT_EQ(acme_.Name(other).value(), "/a\tb");
}

TEST_F(AcmeTest, DelRefusesModifiedWindowDeleteDoesNot) {
  p9::Fid ctl;
  int id = NewWindow(&ctl, "/w/");
  Write(ctl, "dirty\n");
  EXPECT_EQ(WriteError(ctl, "del\n"), "file dirty");
  EXPECT_TRUE(acme_.Exists(id));
  Write(ctl, "delete\n");
  EXPECT_FALSE(acme_.Exists(id));

  p9::Fid ctl2;
  int clean = NewWindow(&ctl2, "/c/");
  Write(ctl2, "del\n");
  EXPECT_FALSE(acme_.Exists(clean));
}

TEST_F(AcmeTest, PutWritesTheFileAndLogs) {
  std::string file = dir_ + "/note.md";
  p9::Fid ctl;
  int id = NewWindow(&ctl, file);
  p9::Fid body = OpenFile(WinPath(id, "body"));
  Write(body, "text\n");
  Write(ctl, "put\n");
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "text\n");
  // The body write had marked the window modified; put clears that.
  EXPECT_FALSE(acme_.Dirty(id).value());
  EXPECT_EQ(acme_.LogHistory().back(), fmt::format("{} put {}\n", id, file));
}

TEST_F(AcmeTest, DeletedWindowFailsItsOpenFiles) {
  int id = acme_.CreateWindow("/w/", "body");
  p9::Fid body = OpenFile(WinPath(id, "body"));
  p9::Fid addr = OpenFile(WinPath(id, "addr"));
  p9::Fid tag = OpenFile(WinPath(id, "tag"));
  p9::Fid event = OpenFile(WinPath(id, "event"));
  p9::Fid ctl = OpenFile(WinPath(id, "ctl"));

  // A read of event that waits, on a thread of its own.
  std::string event_error;
  // The read blocks until the window goes, so it can't run on the thread that deletes the window.
  std::thread reader([&] {
    auto r = event.Read(8192);
    event_error = r ? "no error" : r.error().message();
  });
  // Without this wait the delete could overtake the read, which would then fail with "deleted
  // window" instead.
  ASSERT_TRUE(acme_.WaitForEventReader(id));
  Write(ctl, "delete\n");
  reader.join();
  // A read that waited when the window went ends so; later ones fail as
  // every file of the window does.
  EXPECT_EQ(event_error, "window shut down");

  auto r = body.Read(100);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "deleted window");
  EXPECT_EQ(WriteError(addr, "0"), "deleted window");
  EXPECT_EQ(WriteError(tag, "x"), "deleted window");
  EXPECT_EQ(WriteError(ctl, "clean\n"), "deleted window");
  EXPECT_EQ(event.Read(100).error().message(), "deleted window");
  // A fid held since before the deletion answers "deleted window", but a new walk no longer finds
  // the name at all.
  EXPECT_EQ(root_.WalkOpen(WinPath(id, "body"), p9::OREAD).error().message(),
            "file does not exist");
}

TEST_F(AcmeTest, LogReportsOperationsSinceOpen) {
  // Made before the log is opened, so its own "new" line must not turn up in the reads below.
  int before = acme_.CreateWindow("/old/");
  p9::Fid log = OpenFile("log", p9::OREAD);
  std::string file = dir_ + "/exp notes/20240101T120000--hello world.md";
  std::filesystem::create_directories(dir_ + "/exp notes");

  p9::Fid ctl;
  int id = NewWindow(&ctl, file);
  ASSERT_TRUE(acme_.Focus(before).has_value());
  ASSERT_TRUE(acme_.Save(id).has_value());
  ASSERT_TRUE(acme_.Delete(id).has_value());
  // Without this the fourth read below would wait for a line that never comes, since ctl still
  // holds the window.
  ASSERT_TRUE(ctl.Clunk().has_value());  // "del" waits for this
  // One line per read.
  EXPECT_EQ(log.Read(8192).value(), fmt::format("{} new \n", id));
  EXPECT_EQ(log.Read(8192).value(), fmt::format("{} focus /old/\n", before));
  EXPECT_EQ(log.Read(8192).value(), fmt::format("{} put {}\n", id, file));
  EXPECT_EQ(log.Read(8192).value(), fmt::format("{} del {}\n", id, file));

  // A read waits for the next operation.
  std::string line;
  std::thread reader([&] { line = log.Read(8192).value_or("error"); });
  // The line must come while the read waits. Injected earlier it would be queued, and the test
  // would not show that a waiting read is woken.
  ASSERT_TRUE(acme_.WaitForLogReader());
  acme_.InjectLogLine("garbage\n");
  reader.join();
  EXPECT_EQ(line, "garbage\n");
}

TEST_F(AcmeTest, InjectedLineWaitsForTheNextReader) {
  // Unlike the lines of real operations, an injected one is kept even when the log is not open
  // yet, and it is passed on as it is, without a newline added.
  acme_.InjectLogLine("12 put");
  p9::Fid log = OpenFile("log", p9::OREAD);
  EXPECT_EQ(log.Read(8192).value(), "12 put");
}

TEST_F(AcmeTest, RootDirectoryListsFilesAndWindows) {
  int id = acme_.CreateWindow("/w/");
  p9::Fid dir = OpenFile("", p9::OREAD);
  std::string all = ReadAll(dir);
  std::vector<std::string> names;
  // A directory read gives entries of varying length end to end; used tells how many bytes each
  // one took and so where the next begins.
  for (size_t at = 0; at < all.size();) {
    size_t used = 0;
    auto d = p9::DecodeDir(std::string_view(all).substr(at), &used);
    ASSERT_TRUE(d.has_value());
    names.push_back(d->name);
    at += used;
  }
  EXPECT_THAT(names,
              ElementsAre("cons", "index", "log", "new", std::to_string(id)));
}

TEST_F(AcmeTest, ConsWritesGoToTheErrorsWindowMadeWhenMissing) {
  p9::Fid log = OpenFile("log", p9::OREAD);
  p9::Fid cons = OpenFile("cons", p9::OWRITE);
  Write(cons, "lookup failed\n");
  auto errors = acme_.FindByName("+Errors");
  ASSERT_TRUE(errors.has_value());
  // This window has its name from the start, while one made through new/ctl is logged with an
  // empty name.
  EXPECT_EQ(log.Read(8192).value(), fmt::format("{} new +Errors\n", *errors));
  EXPECT_EQ(acme_.Body(*errors).value(), "lookup failed\n");

  // The same window takes later writes, from any connection; a character
  // cut between two writes is joined, as for body, and NUL bytes dropped.
  p9::Fid other = Connect();
  p9::Fid cons2 = OpenFile("cons", p9::OWRITE, &other);
  Write(cons2, "caf\xc3");
  Write(cons2, "\xa9\n");
  Write(cons, std::string("a\0b\n", 4));
  EXPECT_EQ(acme_.Windows(), std::vector<int>{*errors});
  EXPECT_EQ(acme_.Body(*errors).value(), "lookup failed\ncaf\xc3\xa9\nab\n");
  // An error window is never shown as modified, and Del takes it.
  EXPECT_EQ(acme_.Tag(*errors).value(), "+Errors Del Snarf | Look ");

  // Deleted, it is made again by the next write.
  ASSERT_TRUE(acme_.Delete(*errors).has_value());
  // The cons fid outlives the window that its writes went to and needs no new open.
  Write(cons, "again\n");
  auto again = acme_.FindByName("+Errors");
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *errors);
  EXPECT_EQ(acme_.Body(*again).value(), "again\n");
  p9::Fid read = OpenFile("cons", p9::OREAD);
  EXPECT_EQ(read.ReadAt(0, 100).value(), "");
}

TEST_F(AcmeTest, XdataReadsStopAtTheAddressEnd) {
  p9::Fid ctl;
  int id = NewWindow(&ctl);
  p9::Fid body = OpenFile(WinPath(id, "body"));
  Write(body, "h\xc3\xa9llo world\n");
  p9::Fid addr = OpenFile(WinPath(id, "addr"));
  p9::Fid xdata = OpenFile(WinPath(id, "xdata"));
  Write(addr, "#1,#5");
  EXPECT_EQ(xdata.ReadAt(0, 2).value(), "\xc3\xa9");
  // The offset is 0 again, yet the read goes on after the "é": the position is the start of the
  // address, which each read moves forward until it meets the end at 5.
  EXPECT_EQ(xdata.ReadAt(0, 100).value(), "llo");
  EXPECT_EQ(xdata.ReadAt(0, 100).value(), "");
  EXPECT_EQ(acme_.Addr(id).value(), std::pair(5, 5));
  // Acme has no write for xdata.
  EXPECT_EQ(WriteError(xdata, "x"), "unknown qid 20 in write");
  EXPECT_EQ(acme_.Body(id).value(), "h\xc3\xa9llo world\n");
}

}  // namespace
}  // namespace tavelo::testing
