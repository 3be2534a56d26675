// Faults injected into the service: kill -9 at random moments while it
// rewrites notes, and writes on a full disk. Afterwards no acknowledged
// write is missing, every note is one file agreeing with its record, and no
// temporary file is left once the service has started again.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "note/frontmatter.h"
#include "note/metadata.h"
#include "stress/harness.h"
#include "support/files.h"
#include "support/rng.h"

namespace tavelo::stress {
namespace {

// What a writer knows of one of its notes: the values of its last
// acknowledged writes, and the write it was waiting for when the service
// died, which may or may not have been done.
struct Known {
  Note acked;
  std::string pending_title;
  std::vector<std::string> pending_tags;
  bool pending = false;
  bool pending_is_title = false;
};

class CrashTest : public StressTest {};

TEST_F(CrashTest, KillDuringRewritesThenRestart) {
  constexpr int kWriters = 4, kNotesEach = 2;
  const int kRounds = Scaled(100);
  std::vector<Known> known;
  for (int i = 0; i < kWriters * kNotesEach; ++i) {
    Known k;
    k.acked = WriteNote(note::GenerateIdentifier(1700000000 + i * 61),
                        fmt::format("crash note {}", i), {"crash"});
    known.push_back(k);
  }
  testing::Rng rng(seed());
  std::vector<std::string> problems;
  int acknowledged = 0, leftovers = 0, leftover_rounds = 0;
  // Checks the started service against what the writers know, then takes
  // what it loaded as the new starting point.
  auto check = [&](int round) {
    auto records = ReadRecords();
    if (!records) {
      problems.push_back(fmt::format("round {}: reading the records failed: {}",
                                     round, records.error().message()));
      return false;
    }
    std::map<std::string, Note> by_id;
    for (const auto& n : *records) by_id[n.id] = n;
    for (Known& k : known) {
      auto it = by_id.find(k.acked.id);
      if (it == by_id.end()) {
        problems.push_back(
            fmt::format("round {}: note {} is not loaded after the restart",
                        round, k.acked.id));
        continue;
      }
      const Note& got = it->second;
      bool title_ok =
          got.title == k.acked.title ||
          (k.pending && k.pending_is_title && got.title == k.pending_title);
      bool tags_ok =
          got.tags == k.acked.tags ||
          (k.pending && !k.pending_is_title && got.tags == k.pending_tags);
      if (!title_ok || !tags_ok) {
        problems.push_back(fmt::format(
            "round {}: note {} loaded with title {:?} tags {:?}; the last "
            "acknowledged writes were {:?} {:?}{}",
            round, k.acked.id, got.title, JoinTags(got.tags), k.acked.title,
            JoinTags(k.acked.tags),
            k.pending
                ? fmt::format(" (one more in flight: {:?})",
                              k.pending_is_title ? k.pending_title
                                                 : JoinTags(k.pending_tags))
                : ""));
      }
      k.acked = got;
      k.pending = false;
    }
    for (auto& p : CheckTree(*records)) {
      problems.push_back(fmt::format("round {} after restart: {}", round, p));
    }
    return true;
  };

  for (int round = 0; round < kRounds; ++round) {
    StartService();
    ASSERT_FALSE(HasFatalFailure());
    if (round > 0 && !check(round)) break;
    auto listed = Files();
    std::set<std::string> at_start(listed.begin(), listed.end());
    std::atomic<bool> dead{false};
    std::atomic<int> acks{0};
    auto writer = [&](int w) {
      testing::Rng wr(seed() * 31 + round * 1009 + w);
      for (int op = 0; !dead; ++op) {
        Known& k = known[w * kNotesEach + wr.Below(kNotesEach)];
        k.pending = true;
        k.pending_is_title = wr.Below(2) == 0;
        std::string file, value;
        if (k.pending_is_title) {
          k.pending_title =
              fmt::format("round {} writer {} op {}", round, w, op);
          file = "title";
          value = k.pending_title;
        } else {
          k.pending_tags = {fmt::format("r{}", round), fmt::format("op{}", op)};
          file = "keywords";
          value = JoinTags(k.pending_tags);
        }
        auto r = WriteAll("n/" + k.acked.id + "/" + file, value);
        if (!r) return;  // the service is gone (or refused: seen at restart)
        ++acks;
        if (k.pending_is_title) {
          k.acked.title = k.pending_title;
        } else {
          k.acked.tags = k.pending_tags;
        }
        k.pending = false;
      }
    };
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) threads.emplace_back(writer, w);
    // Once the rewrites are under way (a write was answered), at a random
    // moment among them.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (acks == 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng.Between(0, 40)));
    KillService();
    dead = true;
    for (auto& t : threads) t.join();
    acknowledged += acks;
    // Files the kill left that were not there at the start of the round
    // (the next start is to remove them).
    int extra = 0;
    for (const auto& f : Files()) extra += !at_start.contains(f);
    if (extra > 0) {
      leftovers += extra;
      ++leftover_rounds;
    }
  }
  StartService();
  ASSERT_FALSE(HasFatalFailure());
  check(kRounds);
  std::printf(
      "kill -9: %d kills during rewrites, %d acknowledged writes; "
      "%d new files beside the notes left by %d of the kills\n",
      kRounds, acknowledged, leftovers, leftover_rounds);
  EXPECT_TRUE(problems.empty())
      << problems.size() << " problems:" << Summary(problems);
}

// Writes on a full disk: the service and the commands it runs may not
// write files beyond a size limit, and every note is close to it. A write
// whose rewrite cannot be written is refused and leaves record and file as
// they were; one that fits is done.
TEST_F(CrashTest, WritesOnFullDisk) {
  constexpr uint64_t kLimit = 64 * 1024;
  constexpr int kNotes = 8;
  std::vector<Note> notes;
  for (int i = 0; i < kNotes; ++i) {
    Note n{note::GenerateIdentifier(1700000000 + i * 61),
           fmt::format("full disk note {} with a longer title", i),
           {"full"},
           ""};
    // The body fills the file to 40 bytes below the limit.
    std::string body(kLimit - 40 - NoteText(n, "").size(), 'x');
    body.back() = '\n';
    notes.push_back(WriteNote(n.id, n.title, n.tags, body));
  }
  StartService(kLimit);
  ASSERT_FALSE(HasFatalFailure());
  testing::Rng rng(seed());
  std::vector<std::string> problems;
  int refused = 0, done = 0;
  std::set<std::string> broken;  // notes not to write again
  for (int round = 0; round < 5; ++round) {
    for (Note& n : notes) {
      if (broken.contains(n.id)) continue;
      std::string before = testfiles::Get(n.path);
      if (before.size() < NoteText(n, "").size()) {
        problems.push_back(fmt::format(
            "note {}: its recorded file {} is missing or lost its block", n.id,
            n.path));
        broken.insert(n.id);
        continue;
      }
      bool grow = rng.Below(2) == 0;
      bool title = rng.Below(2) == 0;
      Note next = n;
      std::string file, value;
      if (title) {
        // 60 bytes more crosses the limit; the base title is shorter.
        next.title = grow ? fmt::format(
                                "{} and sixty more bytes to write "
                                "into the block {}",
                                n.title.substr(0, 20), round)
                          : fmt::format("full disk {}", round);
        file = "title";
        value = next.title;
      } else {
        next.tags =
            grow ? std::vector<std::string>{"full",           "awordthatmakes",
                                            "theblocklonger", "than",
                                            "fits",           "ondisk"}
                 : std::vector<std::string>{"f"};
        file = "keywords";
        value = JoinTags(next.tags);
      }
      // Whether the rewritten note fits: its block with the new values. A
      // rewrite within a few bytes of the limit may go either way.
      std::string body = before.substr(NoteText(n, "").size());
      size_t size = NoteText(next, body).size();
      bool fits = size + 16 <= kLimit, overflows = size > kLimit + 16;
      auto w = WriteAll("n/" + n.id + "/" + file, value);
      auto title_now = ReadAll("n/" + n.id + "/title");
      auto keys_now = ReadAll("n/" + n.id + "/keywords");
      auto path_now = ReadAll("n/" + n.id + "/path");
      if (!title_now || !keys_now || !path_now) {
        problems.push_back(
            fmt::format("note {}: reads after a write failed", n.id));
        break;
      }
      if (w) {
        ++done;
        if (overflows) {
          problems.push_back(fmt::format(
              "note {}: {} write {:?} acknowledged although its rewrite "
              "({} bytes) exceeds the {} byte limit",
              n.id, file, value, size, kLimit));
        }
        n = next;
        n.path = *path_now;
        auto parsed = note::UnmarshalBlock(testfiles::Get(n.path), ".md");
        if (!parsed || parsed->fm.title != n.title ||
            parsed->fm.tags != n.tags) {
          problems.push_back(fmt::format(
              "note {}: acknowledged {} write {:?} is not in its file {}", n.id,
              file, value, n.path));
          broken.insert(n.id);
        }
      } else {
        ++refused;
        if (fits) {
          problems.push_back(
              fmt::format("note {}: {} write {:?} refused although it fits: {}",
                          n.id, file, value, w.error().message()));
        }
        if (*path_now != n.path || testfiles::Get(n.path) != before) {
          problems.push_back(fmt::format(
              "note {}: refused {} write {:?} changed the file ({} -> {})",
              n.id, file, value, n.path, *path_now));
        }
      }
      if (*title_now != n.title || *keys_now != JoinTags(n.tags)) {
        problems.push_back(fmt::format(
            "note {}: after the {} {} write {:?} the service records title "
            "{:?} keywords {:?}, want {:?} {:?}",
            n.id, w ? "acknowledged" : "refused", file, value, *title_now,
            *keys_now, n.title, JoinTags(n.tags)));
      }
    }
  }
  ASSERT_TRUE(ServiceRunning());
  auto records = ReadRecords();
  ASSERT_TRUE(records) << records.error().message();
  auto tree = CheckTree(*records);
  problems.insert(problems.end(), tree.begin(), tree.end());
  std::printf("full disk: %d writes done, %d refused\n", done, refused);
  EXPECT_TRUE(problems.empty())
      << problems.size() << " problems:" << Summary(problems);
}

}  // namespace
}  // namespace tavelo::stress
