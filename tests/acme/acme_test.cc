// The Acme file interface against the Acme-compatible test server.
#include "acme/acme.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/acme/fake_acme.h"
#include "support/files.h"

namespace tavelo::acme {
namespace {

using tavelo::testing::FakeAcme;

// The process has one connection to Acme, so all tests of a process share
// one server, started before the first connection is made.
FakeAcme& SharedAcme() {
  static FakeAcme* acme = [] {
    std::string ns = testfiles::MakeTempDir("acme-test");
    setenv("NAMESPACE", ns.c_str(), 1);
    auto* a = new FakeAcme;
    auto r = a->Start(ns);
    if (!r) ADD_FAILURE() << r.error().message();
    return a;
  }();
  return *acme;
}

class AcmeTest : public ::testing::Test {
 protected:
  FakeAcme& acme = SharedAcme();

  std::shared_ptr<Win> NewWin() {
    auto w = Win::New();
    EXPECT_TRUE(w.has_value()) << w.error().message();
    return w ? *w : nullptr;
  }
};

// Reads a window's events on a thread of its own from before the user
// acts, so that the reports of Acme's own tag rewrites (origin E) never
// hold anything up; Next skips them.
class EventPump {
 public:
  EventPump(FakeAcme& acme, std::shared_ptr<Win> w) : win_(std::move(w)) {
    thread_ = std::thread([this] {
      for (;;) {
        auto e = win_->ReadEvent();
        std::lock_guard lock(mu_);
        bool end = !e.has_value();
        events_.push_back(std::move(e));
        cv_.notify_all();
        if (end) return;
      }
    });
    EXPECT_TRUE(acme.WaitForEventOpen(win_->id()));
  }
  ~EventPump() {
    (void)win_->Ctl("delete");
    thread_.join();
  }

  Result<Event> Next() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!cv_.wait_for(lock, std::chrono::seconds(30),
                        [&] { return !events_.empty(); })) {
        return Fail("no event came");
      }
      Result<Event> e = std::move(events_.front());
      events_.pop_front();
      if (e && e->c1 == 'E') continue;
      return e;
    }
  }

 private:
  std::shared_ptr<Win> win_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Result<Event>> events_;
  std::thread thread_;
};

TEST_F(AcmeTest, NewWindowNameAndShow) {
  auto w = NewWin();
  ASSERT_TRUE(w);
  EXPECT_TRUE(acme.Exists(w->id()));
  const std::string name = "/tmp/no\xc3\xafve notes/show.md";
  ASSERT_TRUE(w->Name(name));
  EXPECT_EQ(acme.Name(w->id()).value_or(""), name);

  EXPECT_EQ(Show(name), w);
  auto ctl = acme.CtlMessages(w->id());
  ASSERT_TRUE(ctl.has_value());
  EXPECT_EQ(ctl->back(), "show");
  EXPECT_EQ(Show("/tmp/not opened here"), nullptr);

  // A window of Acme's that this process did not open is not shown.
  int other = acme.CreateWindow("/tmp/someone else's");
  EXPECT_EQ(Show("/tmp/someone else's"), nullptr);
  (void)acme.Delete(other);

  // Renamed: found under the new name only.
  ASSERT_TRUE(w->Name(name + ".bak"));
  EXPECT_EQ(Show(name), nullptr);
  EXPECT_EQ(Show(name + ".bak"), w);

  // Closing the files takes the window off the list.
  w->CloseFiles();
  EXPECT_EQ(Show(name + ".bak"), nullptr);
  EXPECT_TRUE(acme.Exists(w->id()));
}

TEST_F(AcmeTest, ShowForgetsDeletedWindows) {
  const std::string name = "/tmp/show-deleted.md";
  auto w = NewWin();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Name(name));
  ASSERT_TRUE(w->Ctl("delete"));
  EXPECT_FALSE(acme.Exists(w->id()));
  EXPECT_EQ(Show(name), nullptr);

  // Deleted behind the program's back: the show write fails.
  auto w2 = NewWin();
  ASSERT_TRUE(w2);
  ASSERT_TRUE(w2->Name(name));
  ASSERT_TRUE(acme.Delete(w2->id()));
  EXPECT_EQ(Show(name), nullptr);

  // A later window of the same name is found.
  auto w3 = NewWin();
  ASSERT_TRUE(w3);
  ASSERT_TRUE(w3->Name(name));
  EXPECT_EQ(Show(name), w3);
  ASSERT_TRUE(w3->Ctl("delete"));
}

TEST_F(AcmeTest, WindowsListsIdsAndNames) {
  int named = acme.CreateWindow("/tmp/a dir/with blanks.md", "text\n");
  auto unnamed = NewWin();
  ASSERT_TRUE(unnamed);
  auto tagged = NewWin();
  ASSERT_TRUE(tagged);
  ASSERT_TRUE(tagged->Name("/Listed/"));
  ASSERT_TRUE(tagged->Write("tag", "New Put Del Snarf Get"));

  auto wins = Windows();
  ASSERT_TRUE(wins.has_value()) << wins.error().message();
  auto name_of = [&](int id) -> std::optional<std::string> {
    for (const auto& w : *wins) {
      if (w.id == id) return w.name;
    }
    return std::nullopt;
  };
  EXPECT_EQ(name_of(named), "/tmp/a dir/with blanks.md");
  EXPECT_EQ(name_of(unnamed->id()), "");
  EXPECT_EQ(name_of(tagged->id()), "/Listed/");
  std::vector<int> ids;
  for (const auto& w : *wins) ids.push_back(w.id);
  EXPECT_EQ(ids, acme.Windows());

  (void)acme.Delete(named);
  ASSERT_TRUE(unnamed->Ctl("delete"));
  ASSERT_TRUE(tagged->Ctl("delete"));
}

TEST_F(AcmeTest, FollowMoveRenamesEveryWindowOnTheFile) {
  const std::string old_name = "/tmp/follow/20240101T000000--old.md";
  const std::string new_name = "/tmp/follow/20240101T000000--new.md";
  auto mine = NewWin();  // opened and named by this process
  ASSERT_TRUE(mine);
  ASSERT_TRUE(mine->Name(old_name));
  int clean = acme.CreateWindow(old_name, "text\n");
  int dirty = acme.CreateWindow(old_name, "text\n");
  ASSERT_TRUE(acme.Type(dirty, "more "));
  int other = acme.CreateWindow("/tmp/follow/other.md", "x\n");
  int gone = acme.CreateWindow(old_name, "text\n");
  ASSERT_TRUE(acme.Delete(gone));

  // Acme takes "get" on a clean window; a test server that refuses it
  // fails only that step, after the rename.
  auto refused_only_get = [](const Result<std::vector<Followed>>& r) {
    return r.has_value() ||
           r.error().message().find(": get: ") != std::string::npos;
  };
  auto done = FollowMove(old_name, new_name);
  EXPECT_TRUE(refused_only_get(done)) << done.error().message();
  if (done) {
    std::vector<int> ids;
    for (const Followed& f : *done) ids.push_back(f.id);
    EXPECT_EQ(ids, (std::vector<int>{mine->id(), clean, dirty}));
  }
  for (int w : {mine->id(), clean, dirty}) {
    EXPECT_EQ(acme.Name(w).value_or(""), new_name) << w;
  }
  EXPECT_EQ(acme.Name(other).value_or(""), "/tmp/follow/other.md");
  auto ctl = [&](int w) {
    return acme.CtlMessages(w).value_or(std::vector<std::string>{});
  };
  EXPECT_EQ(ctl(clean), (std::vector<std::string>{"name " + new_name, "get"}));
  EXPECT_EQ(ctl(dirty), (std::vector<std::string>{"name " + new_name}));
  EXPECT_TRUE(ctl(other).empty());
  // The process finds its own window under the new name.
  EXPECT_EQ(Show(old_name), nullptr);
  EXPECT_EQ(Show(new_name), mine);

  // Rewritten in place: only the clean windows re-read.
  auto again = RereadClean(new_name);
  EXPECT_TRUE(refused_only_get(again)) << again.error().message();
  EXPECT_EQ(ctl(clean).back(), "get");
  EXPECT_EQ(ctl(dirty).size(), 1u);

  ASSERT_TRUE(mine->Ctl("delete"));
  for (int w : {clean, dirty, other}) (void)acme.Delete(w);
}

TEST_F(AcmeTest, OpenExistingWindow) {
  int id = acme.CreateWindow("/tmp/left open.md", "left \xe2\x82\xac\n");
  auto w = Win::Open(id);
  ASSERT_TRUE(w.has_value()) << w.error().message();
  EXPECT_EQ((*w)->id(), id);
  auto body = (*w)->ReadAll("body");
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ(*body, "left \xe2\x82\xac\n");
  ASSERT_TRUE((*w)->Ctl("delete"));

  auto gone = Win::Open(id);
  EXPECT_FALSE(gone.has_value());
}

TEST_F(AcmeTest, AddrDataBodyTagRoundTrips) {
  auto w = NewWin();
  ASSERT_TRUE(w);
  const int id = w->id();

  // "body" appends; offsets count characters.
  ASSERT_TRUE(w->Write("body", "h\xc3\xa9llo w\xc3\xb6rld\n"));
  ASSERT_TRUE(w->Write("body", "more\n"));
  ASSERT_TRUE(w->Addr("$"));
  EXPECT_EQ(w->ReadAddr().value_or(std::pair{-1, -1}), std::pair(17, 17));

  // The address stays between writes: data replaces what addr names, and
  // a second data write follows the first.
  ASSERT_TRUE(w->Addr("#6,#11"));
  EXPECT_EQ(w->ReadAddr().value_or(std::pair{-1, -1}), std::pair(6, 11));
  ASSERT_TRUE(w->Write("data", "\xe4\xb8\x96\xe7\x95\x8c"));
  ASSERT_TRUE(w->Write("data", "!"));
  EXPECT_EQ(w->ReadAddr().value_or(std::pair{-1, -1}), std::pair(9, 9));
  const std::string want = "h\xc3\xa9llo \xe4\xb8\x96\xe7\x95\x8c!\nmore\n";
  EXPECT_EQ(w->ReadAll("body").value_or(""), want);
  EXPECT_EQ(acme.Body(id).value_or(""), want);

  ASSERT_TRUE(w->Addr("0"));
  ASSERT_TRUE(w->Write("data", "# "));
  ASSERT_TRUE(w->Addr(","));
  EXPECT_EQ(w->ReadAddr().value_or(std::pair{-1, -1}), std::pair(0, 17));

  auto bad = w->Addr("#99");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "address out of range");

  // dot=addr makes the address the selection.
  ASSERT_TRUE(w->Addr("#2,#4"));
  ASSERT_TRUE(w->Ctl("dot=addr"));
  EXPECT_EQ(acme.Selection(id).value_or(std::pair{-1, -1}), std::pair(2, 4));

  ASSERT_TRUE(w->Name("/tmp/round trip.md"));
  ASSERT_TRUE(w->Write("tag",
                       "Get \xc3\x9c"
                       "ber"));
  auto tag = w->ReadAll("tag");
  ASSERT_TRUE(tag.has_value());
  EXPECT_TRUE(tag->starts_with("/tmp/round trip.md Del Snarf")) << *tag;
  EXPECT_TRUE(
      tag->ends_with("Get \xc3\x9c"
                     "ber"))
      << *tag;

  ASSERT_TRUE(w->Ctl("dirty"));
  EXPECT_EQ(acme.Dirty(id).value_or(false), true);
  ASSERT_TRUE(w->Ctl("clean"));
  EXPECT_EQ(acme.Dirty(id).value_or(true), false);

  auto refused = w->Ctl("no such message");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "ill-formed control message");

  EXPECT_FALSE(w->Write("../index", "x").has_value());
  ASSERT_TRUE(w->Ctl("delete"));
}

TEST_F(AcmeTest, LongTextCrossesMessageSizes) {
  auto w = NewWin();
  ASSERT_TRUE(w);
  // More than one 9P message, with the cuts landing inside characters.
  std::string text = "x";
  for (int i = 0; i < 100000; ++i) text += i % 50 == 49 ? "\n" : "\xc3\xa9";
  text += "\xf0\x9f\x98\x80 end\n";
  ASSERT_TRUE(w->Write("body", text));
  EXPECT_EQ(acme.Body(w->id()).value_or(""), text);
  EXPECT_EQ(w->ReadAll("body").value_or(""), text);

  ASSERT_TRUE(w->Addr(","));
  ASSERT_TRUE(w->Write("data", text + text));
  EXPECT_EQ(w->ReadAll("body").value_or(""), text + text);
  ASSERT_TRUE(w->Ctl("delete"));
}

TEST_F(AcmeTest, EventsWithExpansionAndChord) {
  auto w = NewWin();
  ASSERT_TRUE(w);
  const int id = w->id();
  ASSERT_TRUE(w->Name("/Tst/"));
  ASSERT_TRUE(w->Write("tag", "Foo"));
  EventPump events(acme, w);

  // A write through data is reported as an F insertion, counted in
  // characters.
  ASSERT_TRUE(w->Write("data", "REPLACED \xc3\xa9t\xc3\xa9\n"));
  auto e = events.Next();
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->c1, 'F');
  EXPECT_EQ(e->c2, 'I');
  EXPECT_EQ(std::pair(e->q0, e->q1), std::pair(0, 13));
  EXPECT_EQ(e->text, "REPLACED \xc3\xa9t\xc3\xa9\n");

  auto tag = acme.Tag(id).value_or("");
  const int foo = static_cast<int>(tag.find("Foo"));  // the tag is ASCII
  ASSERT_TRUE(acme.ExecuteAt(id, foo + 1, true));
  e = events.Next();
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->c1, 'M');
  EXPECT_EQ(e->c2, 'x');
  EXPECT_EQ(e->text, "Foo");
  EXPECT_EQ(std::pair(e->q0, e->q1), std::pair(foo, foo + 3));
  EXPECT_EQ(std::pair(e->orig_q0, e->orig_q1), std::pair(foo + 1, foo + 1));
  EXPECT_EQ(e->flag & 2, 2);
  EXPECT_EQ(e->arg, "");

  // Acme's own command: flag 1 as well.
  ASSERT_TRUE(acme.Execute(id, "Snarf", true));
  e = events.Next();
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->text, "Snarf");
  EXPECT_EQ(e->flag & 3, 3);

  // Chorded argument: the selection REPLACED at 0..8.
  ASSERT_TRUE(acme.Select(id, 0, 8));
  ASSERT_TRUE(acme.Execute(id, "Foo", true, ""));
  e = events.Next();
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->text, "Foo");
  EXPECT_EQ(std::pair(e->q0, e->q1), std::pair(foo, foo + 3));
  EXPECT_EQ(e->flag & 8, 8);
  EXPECT_EQ(e->arg, "REPLACED");
  EXPECT_EQ(e->loc, "/Tst/:#0,#8");

  // The next event is read whole after the follow-ups.
  ASSERT_TRUE(acme.LookRange(id, 9, 12));
  e = events.Next();
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->c2, 'L');
  EXPECT_EQ(e->text, "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(std::pair(e->q0, e->q1), std::pair(9, 12));
  EXPECT_EQ(std::pair(e->orig_q0, e->orig_q1), std::pair(9, 12));
  EXPECT_EQ(e->arg, "");

  // Pointing inside the selection expands to the selection.
  ASSERT_TRUE(acme.Select(id, 2, 5));
  ASSERT_TRUE(acme.LookAt(id, 3));
  e = events.Next();
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->text, "PLA");
  EXPECT_EQ(std::pair(e->q0, e->q1), std::pair(2, 5));
  EXPECT_EQ(std::pair(e->orig_q0, e->orig_q1), std::pair(3, 3));

  // Typing is reported as it happens.
  ASSERT_TRUE(acme.Select(id, 13, 13));
  ASSERT_TRUE(acme.Type(id, "\xc3\xbc"));
  e = events.Next();
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->c1, 'K');
  EXPECT_EQ(e->c2, 'I');
  EXPECT_EQ(e->text, "\xc3\xbc");
}

TEST_F(AcmeTest, LongSweepHasOffsetsButNoText) {
  auto w = NewWin();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("body", std::string(300, 'a') + "\n"));
  EventPump events(acme, w);
  ASSERT_TRUE(acme.ExecuteRange(w->id(), 0, 300, false));
  auto e = events.Next();
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->c2, 'X');
  EXPECT_EQ(e->text, "");
  EXPECT_EQ(std::pair(e->q0, e->q1), std::pair(0, 300));
}

TEST_F(AcmeTest, ReverseLookComesWithItsExpansion) {
  auto w = NewWin();
  ASSERT_TRUE(w);
  const int id = w->id();
  ASSERT_TRUE(w->Write("body", "alpha beta alpha\n"));
  EventPump events(acme, w);

  // Shift-button-3 on beta: the click point, then Acme's expansion, read
  // as one event; the next event is the user's next action.
  ASSERT_TRUE(acme.Look(id, "beta", false, /*reverse=*/true));
  ASSERT_TRUE(acme.Execute(id, "alpha", false));
  auto e = events.Next();
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->c2, 'R');
  EXPECT_EQ(e->text, "beta");
  EXPECT_EQ(std::pair(e->q0, e->q1), std::pair(6, 10));
  EXPECT_EQ(std::pair(e->orig_q0, e->orig_q1), std::pair(7, 7));
  e = events.Next();
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->c2, 'X');
  EXPECT_EQ(e->text, "alpha");

  // Handed back, a reverse look searches backward: from the second alpha
  // to the first.
  ASSERT_TRUE(acme.LookAt(id, 13, false, /*reverse=*/true));
  e = events.Next();
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->c2, 'R');
  EXPECT_EQ(e->text, "alpha");
  ASSERT_TRUE(w->WriteEvent(*e));
  EXPECT_EQ(acme.Selection(id).value_or(std::pair{-1, -1}), std::pair(0, 5));
}

// Acme keeps the events nobody read for the next reader of the event
// file: a process taking a window over drops what its predecessor left.
TEST_F(AcmeTest, EventsLeftByAPredecessorAreDropped) {
  auto w = NewWin();
  ASSERT_TRUE(w);
  const int id = w->id();
  ASSERT_TRUE(w->Write("body", "Del here\n"));
  {
    // The predecessor had the event file open, and two clicks came that
    // it never read.
    auto old = Win::Open(id);
    ASSERT_TRUE(old.has_value());
    ASSERT_TRUE((*old)->WriteTagPastQueuedEvents("Old"));
    ASSERT_TRUE(acme.Execute(id, "Del", false));
    ASSERT_TRUE(acme.Look(id, "here", false));
    (*old)->CloseFiles();
  }
  EXPECT_NE(acme.QueuedEvents(id).value_or(""), "");

  auto taken = Win::Open(id);
  ASSERT_TRUE(taken.has_value());
  ASSERT_TRUE((*taken)->WriteTagPastQueuedEvents("New Put"));
  ASSERT_TRUE(acme.LookAt(id, 1, false));
  // The first event read is the click that came after.
  auto e = (*taken)->ReadEvent();
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->c2, 'L');
  EXPECT_EQ(e->text, "Del");
  EXPECT_EQ(acme.QueuedEvents(id).value_or("x"), "");
  EXPECT_FALSE((*taken)->WriteTagPastQueuedEvents("").has_value());
  ASSERT_TRUE((*taken)->Ctl("delete"));
}

TEST_F(AcmeTest, WriteBack) {
  auto w = NewWin();
  ASSERT_TRUE(w);
  const int id = w->id();
  ASSERT_TRUE(w->Write("body", "alpha beta alpha\n"));
  EventPump events(acme, w);

  // A look handed back: Acme searches for the next occurrence.
  ASSERT_TRUE(acme.LookRange(id, 0, 5));
  auto e = events.Next();
  ASSERT_TRUE(e.has_value()) << e.error().message();
  ASSERT_TRUE(w->WriteEvent(*e));
  EXPECT_EQ(acme.Selection(id).value_or(std::pair{-1, -1}), std::pair(11, 16));

  // Only executes and looks are taken back; the event stream goes on.
  ASSERT_TRUE(acme.Select(id, 17, 17));
  ASSERT_TRUE(acme.Type(id, "z"));
  e = events.Next();
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->c1, 'K');
  EXPECT_EQ(e->c2, 'I');
  auto refused = w->WriteEvent(*e);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "bad event syntax");

  // Del handed back with the offsets first sent deletes the window; the
  // pump's read, waiting by then, ends.
  ASSERT_TRUE(acme.Execute(id, "Del", true));
  e = events.Next();
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->text, "Del");
  EXPECT_NE(e->orig_q0, e->q0);
  ASSERT_TRUE(acme.WaitForEventReader(id));
  ASSERT_TRUE(w->WriteEvent(*e));
  EXPECT_FALSE(acme.Exists(id));
  auto end = events.Next();
  ASSERT_FALSE(end.has_value());
  EXPECT_EQ(end.error().message(), "window shut down");
}

TEST_F(AcmeTest, DeletedWindowEndsWaitingReadEvent) {
  for (bool through_ctl : {false, true}) {
    SCOPED_TRACE(through_ctl ? "ctl delete" : "user delete");
    auto w = NewWin();
    ASSERT_TRUE(w);
    const std::string name =
        through_ctl ? "/tmp/deleted by ctl" : "/tmp/deleted by user";
    ASSERT_TRUE(w->Name(name));
    auto next = std::async(std::launch::async, [&] { return w->ReadEvent(); });
    ASSERT_TRUE(acme.WaitForEventReader(w->id()));
    if (through_ctl) {
      // Another handle, as another task would have.
      auto other = Win::Open(w->id());
      ASSERT_TRUE(other.has_value());
      ASSERT_TRUE((*other)->Ctl("delete"));
    } else {
      ASSERT_TRUE(acme.Delete(w->id()));
    }
    auto e = next.get();
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().message(), "window shut down");
    EXPECT_EQ(Show(name), nullptr);
    // Files opened before the deletion fail the same way.
    auto ctl = w->Ctl("clean");
    ASSERT_FALSE(ctl.has_value());
    EXPECT_EQ(ctl.error().message(), "deleted window");
  }
}

TEST_F(AcmeTest, ThreadsShareTheConnection) {
  // The event loop waits for an event and the log follower for a log line
  // while other tasks create and fill windows.
  auto loop = NewWin();
  ASSERT_TRUE(loop);
  auto event_done =
      std::async(std::launch::async, [&] { return loop->ReadEvent(); });
  ASSERT_TRUE(acme.WaitForEventReader(loop->id()));

  auto log = LogReader::Open();
  ASSERT_TRUE(log.has_value()) << log.error().message();
  auto log_done =
      std::async(std::launch::async, [&] { return (*log)->Read(); });
  ASSERT_TRUE(acme.WaitForLogReader());

  constexpr int kWorkers = 6, kWindows = 4;
  std::vector<std::vector<int>> made(kWorkers);
  std::vector<std::thread> workers;
  for (int t = 0; t < kWorkers; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kWindows; ++i) {
        auto w = Win::New();
        ASSERT_TRUE(w.has_value()) << w.error().message();
        made[t].push_back((*w)->id());
        std::string name = fmt::format("/tmp/worker {} \xc3\xa9 {}", t, i);
        ASSERT_TRUE((*w)->Name(name));
        std::string text = fmt::format("note {} of w\xc3\xb6rker {}\n", i, t);
        ASSERT_TRUE((*w)->Addr("0"));
        ASSERT_TRUE((*w)->Write("data", text));
        ASSERT_TRUE((*w)->Write("data", "second\n"));
        EXPECT_EQ((*w)->ReadAll("body").value_or(""), text + "second\n");
        EXPECT_EQ(Show(name), *w);
        auto wins = Windows();
        ASSERT_TRUE(wins.has_value()) << wins.error().message();
        ASSERT_TRUE((*w)->Ctl("delete"));
      }
    });
  }
  for (auto& t : workers) t.join();

  // Both blocked reads were still waiting, and get what comes next.
  EXPECT_EQ(acme.PendingEventReads(loop->id()), 1);
  ASSERT_TRUE(loop->Write("tag", "Go"));
  ASSERT_TRUE(acme.Execute(loop->id(), "Go", true));
  auto e = event_done.get();
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->text, "Go");

  auto line = log_done.get();
  ASSERT_TRUE(line.has_value()) << line.error().message();
  EXPECT_EQ(line->op, "new");
  std::vector<int> all;
  for (auto& v : made) all.insert(all.end(), v.begin(), v.end());
  EXPECT_NE(std::find(all.begin(), all.end(), line->id), all.end());
  (*log)->Close();
  ASSERT_TRUE(loop->Ctl("delete"));
}

// The strict test server ends, as Acme dies, on a read whose reply would
// not fit in a message, and on an open of a fid the connection does not
// hold; the client does neither.
TEST_F(AcmeTest, LongReadsAndFailedOpensLeaveAcmeAlive) {
  auto w = NewWin();
  ASSERT_TRUE(w);
  const int id = w->id();
  ASSERT_TRUE(w->Write("body", "word\n"));
  EventPump events(acme, w);
  // Far more queued events than one reply can hold.
  constexpr int kClicks = 800;
  for (int i = 0; i < kClicks; ++i) ASSERT_TRUE(acme.ExecuteAt(id, 1, false));
  for (int i = 0; i < kClicks; ++i) {
    auto e = events.Next();
    ASSERT_TRUE(e.has_value()) << i << ": " << e.error().message();
    ASSERT_EQ(e->text, "word");
  }
  // An index longer than a message.
  std::vector<std::shared_ptr<Win>> many;
  for (int i = 0; i < 40; ++i) {
    many.push_back(NewWin());
    ASSERT_TRUE(many.back());
    ASSERT_TRUE(
        many.back()->Name(fmt::format("/tmp/{}/{}", i, std::string(250, 'n'))));
  }
  auto wins = Windows();
  ASSERT_TRUE(wins.has_value()) << wins.error().message();
  EXPECT_GE(wins->size(), 41u);
  for (auto& m : many) ASSERT_TRUE(m->Ctl("delete"));

  auto missing = Win::Open(999999);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "file does not exist");
  EXPECT_FALSE(w->ReadAll("nosuch").has_value());
  EXPECT_FALSE(acme.Ended()) << acme.EndReason();
  EXPECT_TRUE(w->Modified().has_value());
}

TEST_F(AcmeTest, LockUnlockAndNegativeAddressesAreNeverSent) {
  auto w = NewWin();
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->Write("body", "text\n"));
  // Acme matches ctl messages by prefix: "locked" would be a lock.
  for (std::string_view msg : {"lock", "unlock", "locked", "clean\nunlock"}) {
    auto r = w->Ctl(msg);
    ASSERT_FALSE(r.has_value()) << msg;
    EXPECT_NE(r.error().message().find("refused to send"), std::string::npos);
  }
  EXPECT_EQ(acme.CtlMessages(w->id()).value_or(std::vector<std::string>{}),
            std::vector<std::string>{});
  ASSERT_TRUE(w->Addr("#2"));
  auto r = w->Addr("#-1");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "negative address \"#-1\"");
  EXPECT_EQ(acme.Addr(w->id()).value_or(std::pair{-1, -1}), std::pair(2, 2));
  EXPECT_EQ(acme.UnansweredRequests(), 0);
  EXPECT_FALSE(acme.Ended()) << acme.EndReason();
  ASSERT_TRUE(w->Ctl("delete"));
}

// Acme never answers a read whose fid was clunked while it waited, so
// closing a window's files must leave the event file of a waiting reader
// open; the read ends when the window goes.
TEST_F(AcmeTest, CloseFilesLeavesAFileBeingReadOpen) {
  auto w = NewWin();
  ASSERT_TRUE(w);
  const int id = w->id();
  auto next = std::async(std::launch::async, [&] { return w->ReadEvent(); });
  ASSERT_TRUE(acme.WaitForEventReader(id));
  w->CloseFiles();
  EXPECT_EQ(acme.PendingEventReads(id), 1);
  EXPECT_EQ(acme.UnansweredRequests(), 0);
  ASSERT_TRUE(acme.Delete(id));
  auto e = next.get();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "window shut down");
  // The file is clunked once its read has ended, and the deletion logged.
  EXPECT_TRUE(acme.WaitFor([&] {
    auto log = acme.LogHistory();
    return std::find(log.begin(), log.end(), fmt::format("{} del \n", id)) !=
           log.end();
  }));
}

// Acme's relay refuses a request that reuses the tag of one still waiting.
TEST_F(AcmeTest, TagsOfWaitingReadsAreNotReused) {
  auto w = NewWin();
  ASSERT_TRUE(w);
  auto next = std::async(std::launch::async, [&] { return w->ReadEvent(); });
  ASSERT_TRUE(acme.WaitForEventReader(w->id()));
  // More requests than there are tags, while the read waits, from several
  // threads so that many are in flight at once.
  constexpr int kThreads = 8, kEach = 70000 / kThreads;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) failed += !w->Modified().has_value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(acme.PendingEventReads(w->id()), 1);
  ASSERT_TRUE(w->Ctl("delete"));
  EXPECT_FALSE(next.get().has_value());
}

TEST_F(AcmeTest, LogLines) {
  auto log = LogReader::Open();
  ASSERT_TRUE(log.has_value()) << log.error().message();
  auto next = [&](const std::function<void()>& act) {
    auto r = std::async(std::launch::async, [&] { return (*log)->Read(); });
    EXPECT_TRUE(acme.WaitForLogReader());
    act();
    return r.get();
  };

  std::shared_ptr<Win> w;
  auto e = next([&] { w = NewWin(); });
  ASSERT_TRUE(e.has_value()) << e.error().message();
  ASSERT_TRUE(w);
  EXPECT_EQ(e->id, w->id());
  EXPECT_EQ(e->op, "new");
  EXPECT_EQ(e->name, "");

  // A name with blanks, saved by the user.
  std::string dir = testfiles::MakeTempDir("acme-test");
  std::string path = dir + "/20240101T120000--hello world.md";
  ASSERT_TRUE(w->Name(path));
  ASSERT_TRUE(w->Write("body", "hello\n"));
  e = next([&] { ASSERT_TRUE(acme.Save(w->id())); });
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->op, "put");
  EXPECT_EQ(e->name, path);

  e = next([&] { acme.InjectLogLine("garbage\n"); });
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().message(), "malformed log event");

  // The reader goes on after a bad line, and takes lines that come
  // several in one read or split across reads.
  e = next([&] { acme.InjectLogLine("8 focus /a/\n9 focus /b b/ \n"); });
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->id, 8);
  EXPECT_EQ(e->name, "/a/");
  e = (*log)->Read();
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->id, 9);
  EXPECT_EQ(e->name, "/b b/");

  e = next([&] {
    acme.InjectLogLine("10 fo");
    ASSERT_TRUE(acme.WaitForLogReader());
    acme.InjectLogLine("cus /c/\n");
  });
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->id, 10);
  EXPECT_EQ(e->op, "focus");
  EXPECT_EQ(e->name, "/c/");

  // Acme logs the deletion once the window's last open file is closed, as
  // a client does when its reads fail with "deleted window".
  e = next([&] {
    ASSERT_TRUE(acme.Delete(w->id()));
    w->CloseFiles();
  });
  ASSERT_TRUE(e.has_value()) << e.error().message();
  EXPECT_EQ(e->op, "del");
  EXPECT_EQ(e->name, path);
  (*log)->Close();
  EXPECT_FALSE((*log)->Read().has_value());
}

// A process that could not reach Acme at its first try keeps failing,
// even once Acme is there.
TEST(AcmeUnreachable, FailureIsKept) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::string ns = testfiles::MakeTempDir("acme-test");
        // The child leaves with _exit, which runs no exit handlers.
        auto end = [&ns](int code) {
          std::error_code ec;
          std::filesystem::remove_all(ns, ec);
          _exit(code);
        };
        setenv("NAMESPACE", ns.c_str(), 1);
        auto first = Windows();
        if (first) end(2);
        if (first.error().message().find(ns + "/acme") == std::string::npos) {
          end(3);
        }
        FakeAcme acme;
        if (!acme.Start(ns)) end(4);
        auto again = Win::New();
        if (again || again.error().message() != first.error().message()) {
          end(5);
        }
        if (LogReader::Open()) end(6);
        end(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tavelo::acme
