// Many clients on one service: a mixed load of 64 clients, and 16 clients
// writing to the same 4 notes. Afterwards every note is one file agreeing
// with the service's record, no acknowledged write is missing, and no read
// of the index was torn.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "note/frontmatter.h"
#include "note/metadata.h"
#include "stress/harness.h"
#include "support/files.h"
#include "support/rng.h"

namespace tavelo::stress {
namespace {

using Clock = std::chrono::steady_clock;

// Every title and keywords value ever sent (added before it is sent), and
// the notes that exist: what an index line may show.
class Sent {
 public:
  void Title(const std::string& t) {
    std::lock_guard lock(mu_);
    titles_.insert(t);
  }
  void Keywords(const std::string& k) {
    std::lock_guard lock(mu_);
    keywords_.insert(k);
  }
  void Id(const std::string& id) {
    std::lock_guard lock(mu_);
    ids_.insert(id);
  }
  // Values are added before the write goes out because another client may see them in the index
  // before the answer arrives. They are not removed, so an index read that still shows an older
  // value passes too. Title and tags are looked up separately, since a note's two fields change by
  // separate writes and can meet in many pairs.
  bool Line(const std::string& title, const std::string& tags) {
    std::lock_guard lock(mu_);
    return titles_.contains(title) && keywords_.contains(tags);
  }
  // Meant for the time after all clients have finished: the index can show a new note before its
  // creator has found out its identifier.
  bool KnownId(const std::string& id) {
    std::lock_guard lock(mu_);
    return ids_.contains(id);
  }
  // Identifiers that "new" gave out; the service may give a deleted
  // note's identifier to a new one.
  void Created(const std::string& id) {
    std::lock_guard lock(mu_);
    created_.insert(id);
  }
  bool WasCreated(const std::string& id) {
    std::lock_guard lock(mu_);
    return created_.contains(id);
  }

 private:
  // Guards the four sets, which the client threads share.
  std::mutex mu_;
  std::unordered_set<std::string> titles_, keywords_, ids_, created_;
};

// The identifier of the i-th note of a generated tree.
std::string TreeId(int i) {
  // Steps of 61 seconds give each i its own timestamp: 1700000000, 1700000061 and so on. The
  // result depends on i alone, so a client can work out the identifier of another client's note.
  return note::GenerateIdentifier(1700000000 + i * 61);
}

// Reads the index and checks it against what was sent; identifiers are
// kept in *ids for a check once every note is known.
void ReadIndex(Sent& sent, std::vector<std::string>* problems,
               std::set<std::string>* ids, int client) {
  auto index = ReadAll("index");
  if (!index) {
    problems->push_back(fmt::format("client {}: index read failed: {}", client,
                                    index.error().message()));
    return;
  }
  auto found =
      CheckIndex(*index, [&](const std::string& id, const std::string& title,
                             const std::string& tags) {
        ids->insert(id);
        return sent.Line(title, tags);
      });
  for (auto& p : found)
    problems->push_back(fmt::format("client {}: {}", client, p));
}

// Checks that the file the service records for a note carries the values
// (after an acknowledged write, before any other write to it).
void CheckOnDisk(const Note& want, const std::string& what,
                 std::vector<std::string>* problems) {
  // The service is asked for the path because the file's name follows title and tags, so want.path
  // can be out of date after a write.
  auto path = ReadAll("n/" + want.id + "/path");
  if (!path) {
    problems->push_back(fmt::format("note {}: path read after {} failed: {}",
                                    want.id, what, path.error().message()));
    return;
  }
  std::string text = testfiles::Get(*path);
  auto parsed = note::UnmarshalBlock(text, ".md");
  // An empty file, an unreadable block and other values all fail here. The order matters: the
  // fields of parsed may be touched only once it is known to hold a value.
  if (text.empty() || !parsed || parsed->fm.title != want.title ||
      parsed->fm.tags != want.tags) {
    problems->push_back(fmt::format(
        "note {}: {} was acknowledged, but its file {} has title {:?} tags "
        "{:?} (want {:?}, {:?})",
        want.id, what, *path, parsed ? parsed->fm.title : "?",
        parsed ? JoinTags(parsed->fm.tags) : "?", want.title,
        JoinTags(want.tags)));
  }
}

class LoadTest : public StressTest {};

// 64 clients x 1000 operations: reads of the index, of note files and of
// the note files on disk, title and keywords writes, new notes, deletes
// and filters. Each client writes only its own notes, so the value every
// note must end with is known exactly.
TEST_F(LoadTest, MixedClients) {
  constexpr int kClients = 64, kNotesEach = 4;
  const int kOps = Scaled(1000);
  Sent sent;
  // While the threads run, slot c is used by client c alone, so own needs no lock. The main thread
  // fills it before they start and reads it after the join.
  std::vector<std::vector<Note>> own(kClients);
  for (int c = 0; c < kClients; ++c) {
    for (int k = 0; k < kNotesEach; ++k) {
      Note n = WriteNote(TreeId(c * kNotesEach + k),
                         fmt::format("client {} note {}", c, k),
                         {fmt::format("c{}", c), "start"});
      sent.Title(n.title);
      sent.Keywords(JoinTags(n.tags));
      sent.Id(n.id);
      own[c].push_back(n);
    }
  }
  // No client sends these two values, but an index line may show them without being called a
  // problem.
  sent.Title("(untitled)");
  sent.Keywords("");
  StartService();
  // A failed ASSERT in StartService returns from that function alone, so the test has to stop here
  // itself.
  ASSERT_FALSE(HasFatalFailure());

  // Sized before the threads start, with one slot per client, so that they too are filled without
  // a lock.
  std::vector<std::vector<std::string>> problems(kClients), torn(kClients);
  std::vector<std::set<std::string>> seen(kClients);
  std::vector<std::vector<std::string>> deleted(kClients);
  std::atomic<int> ops{0}, writes{0}, created{0}, removed{0}, filters{0},
      index_reads{0};
  auto client = [&](int c) {
    // Each client has its own generator, started from the same state again when a seed is
    // replayed. How the clients interleave still varies from run to run.
    testing::Rng rng(seed() * 1000003 + c);
    auto& mine = own[c];
    auto& bad = problems[c];
    for (int op = 0; op < kOps; ++op) {
      ++ops;
      // Of 100 draws about 25 read the index, 5 read an own note, 5 another client's, 20 write a
      // title, 15 keywords, 5 create, 3 delete, 15 set or clear a filter and 7 check the file on
      // disk.
      int r = rng.Below(100);
      // The reference holds until mine changes its size; the branches that add or erase a note do
      // not use n afterwards.
      Note& n = mine[rng.Below(mine.size())];
      if (r < 25) {
        ++index_reads;
        ReadIndex(sent, &torn[c], &seen[c], c);
      } else if (r < 30) {
        // The service answers with the last acknowledged values.
        auto title = ReadAll("n/" + n.id + "/title");
        auto keys = ReadAll("n/" + n.id + "/keywords");
        if (!title || !keys || *title != n.title || *keys != JoinTags(n.tags)) {
          bad.push_back(fmt::format(
              "note {}: read title {:?} keywords {:?}, last acknowledged "
              "{:?} {:?}",
              n.id, title ? *title : title.error().message(),
              keys ? *keys : keys.error().message(), n.title,
              JoinTags(n.tags)));
        }
      } else if (r < 35) {
        // Another client's note, which may be gone: errors are fine.
        std::string id = TreeId(rng.Below(kClients * kNotesEach));
        (void)ReadAll("n/" + id + (rng.Below(2) ? "/path" : "/keywords"));
      } else if (r < 70) {
        ++writes;
        // The new values are tried on a copy. n takes them over at the acknowledgement, so after a
        // refusal it still holds the state that later checks must find.
        Note next = n;
        std::string file, value;
        if (r < 55) {
          next.title = fmt::format("client {} op {} title", c, op);
          sent.Title(next.title);
          file = "title";
          value = next.title;
        } else {
          next.tags = {fmt::format("c{}", c), fmt::format("op{}", op)};
          value = JoinTags(next.tags);
          sent.Keywords(value);
          file = "keywords";
        }
        auto w = WriteAll("n/" + n.id + "/" + file, value);
        if (!w) {
          bad.push_back(fmt::format("note {}: {} write {:?} refused: {}", n.id,
                                    file, value, w.error().message()));
          continue;
        }
        n = next;
        CheckOnDisk(n, file + " write " + value, &bad);
      } else if (r < 75) {
        Note fresh;
        // Client and operation number make the title unique, and the search below finds the note
        // by it.
        fresh.title = fmt::format("client {} new {}", c, op);
        fresh.tags = {fmt::format("c{}", c), "new"};
        sent.Title(fresh.title);
        sent.Keywords(JoinTags(fresh.tags));
        // The title contains spaces and is sent in single quotes, for instance 'client 3 new 17'
        // c3,new.
        auto w = WriteAll(
            "new", fmt::format("'{}' {}", fresh.title, JoinTags(fresh.tags)));
        if (!w) {
          bad.push_back(fmt::format("new {:?} refused: {}", fresh.title,
                                    w.error().message()));
          continue;
        }
        // The new note is near the end of the list. A listing of "n" read
        // while others delete notes may skip entries: look again.
        for (int attempt = 0; attempt < 3 && fresh.id.empty(); ++attempt) {
          auto ids = ListIds();
          if (!ids) continue;
          // Going from the back, where the note is expected, saves title reads. A title read that
          // fails, say for a note just deleted, is passed over.
          for (auto it = ids->rbegin(); it != ids->rend(); ++it) {
            auto t = ReadAll("n/" + *it + "/title");
            if (t && *t == fresh.title) {
              fresh.id = *it;
              break;
            }
          }
        }
        if (fresh.id.empty()) {
          bad.push_back(
              fmt::format("new note {:?} is not listed", fresh.title));
          continue;
        }
        sent.Id(fresh.id);
        sent.Created(fresh.id);
        ++created;
        // What the editor and the note creation do: the file is saved and
        // its path recorded.
        fresh.path = doc() + "/" + NoteName(fresh);
        // The file is there before its path is recorded, so the service is not pointed at a
        // missing one. Name and text are built from the identifier, so both have to wait for the
        // search above.
        testfiles::Put(fresh.path, NoteText(fresh, "New text.\n"));
        if (auto p = WriteAll("n/" + fresh.id + "/path", fresh.path); !p) {
          bad.push_back(fmt::format("note {}: path write refused: {}", fresh.id,
                                    p.error().message()));
        }
        // The note joins the list even after a refused path write, so that the final checks cover
        // it.
        mine.push_back(fresh);
      } else if (r < 78) {
        // Leaves the client at least one note, since the draw of n above needs a list that is not
        // empty.
        if (mine.size() < 2) continue;
        size_t at = rng.Below(mine.size());
        Note gone = mine[at];
        // Read before the delete, while there is still a record to name the file. If this read
        // fails, the check of the file is skipped.
        auto path = ReadAll("n/" + gone.id + "/path");
        auto w = WriteAll("n/" + gone.id + "/ctl", "d");
        if (!w) {
          bad.push_back(fmt::format("note {}: delete refused: {}", gone.id,
                                    w.error().message()));
          continue;
        }
        ++removed;
        mine.erase(mine.begin() + at);
        deleted[c].push_back(gone.id);
        if (path && std::filesystem::exists(*path)) {
          bad.push_back(fmt::format(
              "note {}: delete acknowledged, but its file {} is still there",
              gone.id, *path));
        }
      } else if (r < 88) {
        ++filters;
        // These run while other clients read the index. A filter affects which notes are listed
        // and not the text of a line, so ReadIndex reports bad lines but no absent notes.
        const std::string queries[] = {
            fmt::format("tag:c{}", rng.Below(kClients)), "title:op",
            "title:/new [0-9]+$/", "tag:start", fmt::format("client {}", c)};
        auto w = WriteAll("ctl", "filter " + queries[rng.Below(5)]);
        if (!w) bad.push_back("filter refused: " + w.error().message());
      } else if (r < 93) {
        ++filters;
        if (auto w = WriteAll("ctl", "filter"); !w) {
          bad.push_back("filter clear refused: " + w.error().message());
        }
      } else {
        CheckOnDisk(n, "the last write", &bad);
      }
    }
  };
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) threads.emplace_back(client, c);
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf(
      "mixed load: %d operations (%d writes, %d new, %d deleted, %d "
      "filter commands, %d index reads) by %d clients in %.1f s\n",
      ops.load(), writes.load(), created.load(), removed.load(), filters.load(),
      index_reads.load(), kClients, secs);

  std::vector<std::string> all, reads;
  for (auto& p : problems) all.insert(all.end(), p.begin(), p.end());
  for (auto& p : torn) reads.insert(reads.end(), p.begin(), p.end());
  for (auto& s : seen) {
    for (const auto& id : s) {
      if (!sent.KnownId(id)) {
        reads.push_back(
            fmt::format("index listed note {}, which never existed", id));
      }
    }
  }
  EXPECT_TRUE(reads.empty()) << reads.size() << " of " << index_reads
                             << " index reads torn:" << Summary(reads);
  auto records = ReadRecords();
  ASSERT_TRUE(records) << records.error().message();
  std::map<std::string, Note> by_id;
  for (const auto& n : *records) by_id[n.id] = n;
  for (int c = 0; c < kClients; ++c) {
    for (const Note& n : own[c]) {
      // Equality is demanded, with no allowance for a race, because one client made all writes to
      // the note, one after another.
      auto it = by_id.find(n.id);
      if (it == by_id.end()) {
        all.push_back(fmt::format("note {} of client {} is gone", n.id, c));
      } else if (it->second.title != n.title || it->second.tags != n.tags) {
        all.push_back(fmt::format(
            "note {}: the service records title {:?} tags {:?}, the last "
            "acknowledged writes were {:?} {:?}",
            n.id, it->second.title, JoinTags(it->second.tags), n.title,
            JoinTags(n.tags)));
      }
    }
    for (const auto& id : deleted[c]) {
      // Where "new" has given out the identifier, a listing may mean a later note, so it is no
      // proof of a failed delete. Other deleted notes have to be gone.
      if (by_id.contains(id) && !sent.WasCreated(id)) {
        all.push_back(fmt::format("deleted note {} is still listed", id));
      }
    }
  }
  // Comes after the join, as records and files are two snapshots that a write in between would set
  // apart.
  auto tree = CheckTree(*records);
  all.insert(all.end(), tree.begin(), tree.end());
  EXPECT_TRUE(all.empty()) << all.size() << " problems:" << Summary(all);
}

// One write as a client saw it.
struct Sent1 {
  std::string value;
  // An acknowledged write took effect somewhere between these two times, which is all a client can
  // know about its order among the others.
  Clock::time_point sent, answered;
  bool acknowledged = false;
};

// 16 clients writing titles and keywords to the same 4 notes. Each note
// ends as one file, and with the value of an acknowledged write that no
// other acknowledged write was sent after.
TEST_F(LoadTest, SixteenClientsOnFourNotes) {
  constexpr int kClients = 16, kNotes = 4;
  const int kOps = Scaled(200);
  Sent sent;
  std::vector<Note> notes;
  for (int i = 0; i < kNotes; ++i) {
    notes.push_back(
        WriteNote(TreeId(i), fmt::format("shared note {}", i), {"shared"}));
    sent.Title(notes.back().title);
    sent.Keywords("shared");
  }
  StartService();
  ASSERT_FALSE(HasFatalFailure());

  // history[note][0] titles, [1] keywords.
  std::mutex mu;
  // Entries stand in the order in which clients recorded their answers, which need not be the
  // order in which the service did the writes. The checks at the end therefore go by the times.
  std::vector<std::array<std::vector<Sent1>, 2>> history(kNotes);
  std::vector<std::vector<std::string>> problems(kClients), torn(kClients);
  std::vector<std::set<std::string>> seen(kClients);
  std::atomic<int> index_reads{0};
  auto client = [&](int c) {
    testing::Rng rng(seed() * 7919 + c);
    for (int op = 0; op < kOps; ++op) {
      int i = rng.Below(kNotes);
      int r = rng.Below(10);
      if (r == 0) {
        ++index_reads;
        ReadIndex(sent, &torn[c], &seen[c], c);
        continue;
      }
      // Of the draws 0 to 9, 0 has read the index, 1 to 5 write a title and 6 to 9 keywords.
      int field = r <= 5 ? 0 : 1;
      Sent1 s;
      // Client and operation number are part of the value, so a value found at the end points to
      // one single write.
      std::string value = field == 0
                              ? fmt::format("client {} op {} on {}", c, op, i)
                              : fmt::format("c{},op{}", c, op);
      field == 0 ? sent.Title(value) : sent.Keywords(value);
      s.value = value;
      // Taken right before the call. An earlier time, say before the wait for the lock in Sent,
      // would make more writes look concurrent and weaken the final check.
      s.sent = Clock::now();
      auto w = WriteAll(
          "n/" + notes[i].id + (field == 0 ? "/title" : "/keywords"), value);
      s.answered = Clock::now();
      s.acknowledged = w.has_value();
      if (!w) {
        problems[c].push_back(fmt::format(
            "note {}: {} write {:?} refused: {}", notes[i].id,
            field == 0 ? "title" : "keywords", value, w.error().message()));
      }
      std::lock_guard lock(mu);
      // Refused writes are kept too, but the checks at the end pass over them.
      history[i][field].push_back(s);
    }
  };
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) threads.emplace_back(client, c);
  for (auto& t : threads) t.join();
  std::printf("shared notes: %d writes by %d clients on %d notes\n",
              kClients * kOps, kClients, kNotes);

  std::vector<std::string> all, reads;
  for (auto& p : problems) all.insert(all.end(), p.begin(), p.end());
  for (auto& p : torn) reads.insert(reads.end(), p.begin(), p.end());
  EXPECT_TRUE(reads.empty()) << reads.size() << " of " << index_reads
                             << " index reads torn:" << Summary(reads);
  auto records = ReadRecords();
  ASSERT_TRUE(records) << records.error().message();
  for (int i = 0; i < kNotes; ++i) {
    const Note* rec = nullptr;
    for (const auto& n : *records) {
      if (n.id == notes[i].id) rec = &n;
    }
    if (!rec) {
      all.push_back(fmt::format("note {} is gone", notes[i].id));
      continue;
    }
    for (int field = 0; field < 2; ++field) {
      std::string now = field == 0 ? rec->title : JoinTags(rec->tags);
      const char* name = field == 0 ? "title" : "keywords";
      const Sent1* final = nullptr;
      for (const auto& s : history[i][field]) {
        if (s.acknowledged && s.value == now) final = &s;
      }
      if (!final) {
        all.push_back(
            fmt::format("note {}: {} {:?} is no acknowledged write's value",
                        notes[i].id, name, now));
        continue;
      }
      // Say the value the note has was sent at 10 and answered at 20. A write sent at 15 overlaps
      // it and may have been done first, so it proves nothing. One sent at 30 was done later, so
      // the older value should no longer be there.
      for (const auto& s : history[i][field]) {
        if (s.acknowledged && s.sent > final->answered) {
          all.push_back(fmt::format(
              "note {}: acknowledged {} write {:?} is missing: it was sent "
              "after the write of {:?} was answered, which the note still has",
              notes[i].id, name, s.value, now));
          // One such write is enough to report the field.
          break;
        }
      }
    }
  }
  auto tree = CheckTree(*records);
  all.insert(all.end(), tree.begin(), tree.end());
  EXPECT_TRUE(all.empty()) << all.size() << " problems:" << Summary(all);
}

}  // namespace
}  // namespace tavelo::stress
