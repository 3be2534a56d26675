// Other programs changing the notes tree while clients change the same
// notes through the service, which follows the tree: 16 writers on disk
// (retitling a note and renaming its file after it, as a script would;
// making and deleting notes of their own) and 16 9P clients writing
// titles. Afterwards every note is one file agreeing with the service's
// record, no note was lost or left behind, and a Get finds nothing to
// change.
#include "service/watch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "service/client.h"
#include "service/server.h"
#include "store/loader.h"
#include "stress/harness.h"
#include "support/rng.h"

namespace tavelo::stress {
namespace {

namespace stdfs = std::filesystem;

constexpr int kShared = 32;
constexpr int kWriters = 16;
constexpr int kClients = 16;

class WatchStressTest : public StressTest {
 protected:
  std::string SharedId(int i) const {
    return fmt::format("20240101T{:06d}", 100000 + i);
  }
  static std::string OwnId(int writer, int k) {
    return fmt::format("2030{:02d}{:02d}T{:06d}", 1 + writer % 12,
                       1 + writer / 12, k);
  }

  // The file of the note id in the notes directory now, or "".
  std::string FileOf(const std::string& id) const {
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(doc(), ec)) {
      std::string name = e.path().filename().string();
      if (name.starts_with(id + "--")) return e.path().string();
    }
    return "";
  }

  // Retitles the note in place and then renames its file after the new
  // title. A file that moves away meanwhile makes either step fail, as it
  // would for any script; neither ever makes a second file.
  // Gives the new file's path, or "" when there was no file.
  std::string Retitle(const std::string& id, const std::string& title) {
    std::string file = FileOf(id);
    if (file.empty()) return "";
    Note n{id, title, {}, ""};
    std::string text = NoteText(n, "Changed on disk.\n");
    int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) return "";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
    std::string to = doc() + "/" + NoteName(n);
    if (to != file) {
      ::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, to.c_str(),
                  RENAME_NOREPLACE);
    }
    return to;
  }
};

TEST_F(WatchStressTest, WritersOnDiskAndClientsOverNinePAgreeAtTheEnd) {
  std::vector<Note> shared;
  for (int i = 0; i < kShared; ++i) {
    shared.push_back(WriteNote(SharedId(i), fmt::format("Shared {}", i), {}));
  }
  auto loaded = store::LoadAll(doc());
  ASSERT_TRUE(loaded) << loaded.error().message();
  service::Server srv(std::move(*loaded), doc(), {});
  std::mutex diag_mu;
  std::string diag;
  srv.SetDiagnostics([&](std::string_view l) {
    std::lock_guard lock(diag_mu);
    diag += l;
  });
  ASSERT_TRUE(srv.Listen(std::getenv("NAMESPACE")));
  service::TreeFollower::Options options;
  std::mutex log_mu;
  std::vector<std::string> log;
  options.log = [&](std::string_view l) {
    std::lock_guard lock(log_mu);
    log.emplace_back(l);
  };
  auto follower = std::make_unique<service::TreeFollower>(&srv, options);
  follower->WaitForRounds(0, std::chrono::seconds(30));

  const int ops = Scaled(100);
  const int client_ops = Scaled(100);
  // What each writer's own notes are at the end.
  std::vector<std::set<std::string>> own(kWriters);
  std::atomic<int> client_failures{0};
  std::string first_refusal;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      testing::Rng rng(seed() * 31 + static_cast<uint64_t>(w));
      int made = 0;
      for (int i = 0; i < ops; ++i) {
        size_t what = rng.Below(10);
        if (what < 6) {
          // Each shared note has one writer on disk: two scripts renaming
          // one file after their own titles would disagree with each other.
          int mine =
              w + kWriters * static_cast<int>(rng.Below(kShared / kWriters));
          const std::string id = SharedId(mine);
          std::string to = Retitle(id, fmt::format("Outside {} {}", w, i));
          // Until the service has followed it (or the file moved on), so
          // that the clients' writes meet records in step as well as
          // records a change on disk has just left behind.
          const auto until =
              std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (!to.empty() && std::chrono::steady_clock::now() < until) {
            uint64_t seen = srv.ChangeCount();
            auto rec = srv.FindNote(id);
            if (!rec || (*rec)->path == to || FileOf(id) != to) break;
            (void)srv.WaitForChange(seen, std::chrono::milliseconds(200));
          }
        } else if (what < 8 || own[w].empty()) {
          Note n{OwnId(w, made++), fmt::format("Own {} {}", w, i), {}, ""};
          std::string p = doc() + "/" + NoteName(n);
          int fd =
              ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          if (fd < 0) continue;
          std::string text = NoteText(n, "Mine.\n");
          (void)!::write(fd, text.data(), text.size());
          ::close(fd);
          own[w].insert(n.id);
        } else {
          auto it = own[w].begin();
          std::advance(it, static_cast<long>(rng.Below(own[w].size())));
          std::string file = FileOf(*it);
          if (!file.empty()) ::unlink(file.c_str());
          own[w].erase(it);
        }
      }
    });
  }
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      testing::Rng rng(seed() * 17 + static_cast<uint64_t>(c) + 1000);
      for (int i = 0; i < client_ops; ++i) {
        const std::string id = SharedId(static_cast<int>(rng.Below(kShared)));
        // Refused when the file moved away meanwhile; never lost.
        auto r =
            WriteAll("n/" + id + "/title", fmt::format("Client {} {}", c, i));
        if (!r && client_failures.fetch_add(1) == 0) {
          std::lock_guard lock(log_mu);
          first_refusal = r.error().message();
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  // A note written last: once it is in, everything before it is applied.
  Note last = WriteNote("20991231T235959", "Last", {});
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!srv.FindNote(last.id) && std::chrono::steady_clock::now() < end) {
    (void)srv.WaitForChange(srv.ChangeCount(), std::chrono::milliseconds(200));
  }
  ASSERT_TRUE(srv.FindNote(last.id)) << "the last note never came";
  follower.reset();

  auto records = ReadRecords();
  ASSERT_TRUE(records) << records.error().message();
  std::vector<std::string> problems = CheckTree(*records);
  std::set<std::string> ids;
  for (const Note& n : *records) ids.insert(n.id);
  for (int i = 0; i < kShared; ++i) {
    if (!ids.contains(SharedId(i))) {
      problems.push_back("shared note " + SharedId(i) + " was lost");
    }
  }
  size_t owned = 0;
  for (int w = 0; w < kWriters; ++w) {
    for (const std::string& id : own[w]) {
      ++owned;
      if (!ids.contains(id)) problems.push_back("own note " + id + " was lost");
    }
  }
  if (ids.size() != kShared + owned + 1) {
    problems.push_back(fmt::format("{} notes recorded, {} on disk", ids.size(),
                                   kShared + owned + 1));
  }
  EXPECT_TRUE(problems.empty()) << Summary(problems);
  // The records are what a Get of the tree finds.
  auto get = srv.Reconcile({});
  ASSERT_TRUE(get);
  EXPECT_EQ(
      get->added + get->moved + get->reread + get->dropped + get->duplicates,
      0u)
      << "Get added " << get->added << ", moved " << get->moved << ", re-read "
      << get->reread << ", dropped " << get->dropped;
  std::printf(
      "%d client writes refused of %d (first: %s); watch log: %zu "
      "lines\n",
      client_failures.load(), kClients * client_ops, first_refusal.c_str(),
      log.size());
  srv.Stop();
}

}  // namespace
}  // namespace tavelo::stress
