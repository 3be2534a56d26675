// Following changes made on disk, with the real service and its follower
// in this process, on generated trees of 10,000 and 100,000 notes
// (TAVELO_BENCH_WATCH_SIZES="..." for others):
//
//  - the time from a note file's change on disk (its title edited and the
//    file replaced by a rename, as an editor or git does) until the
//    service's record holds the new title, and until a read of the index
//    shows it, beside the quiet time the watcher waits for;
//  - one full Get (the reconcile of the whole tree) of the same tree;
//  - at 10,000 notes, a checkout that rewrites every note file the same
//    way: the time from its last write until every record holds its new
//    title, and the change notices it raised, beside that Get.
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/file.h"
#include "note/edit.h"
#include "notesgen.h"
#include "service/server.h"
#include "service/watch.h"
#include "store/loader.h"

namespace {

using Clock = std::chrono::steady_clock;
using tavelo::Result;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Gives the note's file the title, as an editor's save or a checkout
// does: the new text written beside it and renamed over it.
Result<> Retitle(const tavelo::notesgen::Note& n, const std::string& title) {
  auto content = tavelo::file::ReadFile(n.path);
  if (!content) return tavelo::Fail(content.error());
  tavelo::note::FrontMatter fm{title, n.tags, n.identifier, ""};
  auto edited = tavelo::note::EditBlock(*content, n.file_type, fm,
                                        tavelo::note::kBlockTitle);
  if (!edited) return tavelo::Fail(edited.error());
  if (!*edited) return tavelo::Fail("the edit of {} changed nothing", n.path);
  std::string tmp = n.path.substr(0, n.path.rfind('/')) + "/.checkout-tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out << **edited;
    if (!out.good()) return tavelo::Fail("failed to write {}", tmp);
  }
  if (::rename(tmp.c_str(), n.path.c_str()) != 0) {
    return tavelo::Fail("failed to rename {}", tmp);
  }
  return {};
}

bool HasTitle(tavelo::service::Server& srv, const std::string& id,
              const std::string& title) {
  auto rec = srv.FindNote(id);
  return rec && (*rec)->title == title;
}

// Waits on the change notice until done() holds; false after a minute.
template <typename F>
bool WaitUntil(tavelo::service::Server& srv, F done) {
  const auto end = Clock::now() + std::chrono::minutes(1);
  while (Clock::now() < end) {
    uint64_t seen = srv.ChangeCount();
    if (done()) return true;
    (void)srv.WaitForChange(seen, std::chrono::milliseconds(500));
  }
  return done();
}

int RunSize(int n) {
  std::printf("-- %d notes\n", n);
  auto tree = tavelo::notesgen::TempTree::Make("tavelo-bench-watch-", n, 7);
  if (!tree) {
    std::fprintf(stderr, "%s\n", tree.error().message().c_str());
    return 1;
  }
  const auto& notes = (*tree)->notes();
  auto loaded = tavelo::store::LoadAll((*tree)->dir());
  if (!loaded) {
    std::fprintf(stderr, "%s\n", loaded.error().message().c_str());
    return 1;
  }
  tavelo::service::Server srv(std::move(*loaded), (*tree)->dir(), {});
  tavelo::service::TreeFollower::Options options;
  const double quiet = static_cast<double>(options.watch.quiet.count());
  auto follower =
      std::make_unique<tavelo::service::TreeFollower>(&srv, options);
  follower->WaitForRounds(0, std::chrono::minutes(5));

  // The latency of one change, over notes spread through the tree.
  std::vector<double> to_record, to_index;
  const int rounds = 20;
  for (int r = 0; r < rounds; ++r) {
    const auto& note = notes[static_cast<size_t>(r) * notes.size() / rounds];
    const std::string title = "Changed on disk " + std::to_string(r);
    const auto start = Clock::now();
    if (auto w = Retitle(note, title); !w) {
      std::fprintf(stderr, "%s\n", w.error().message().c_str());
      return 1;
    }
    if (!WaitUntil(srv,
                   [&] { return HasTitle(srv, note.identifier, title); })) {
      std::fprintf(stderr, "the change of %s never came\n", note.path.c_str());
      return 1;
    }
    to_record.push_back(Ms(Clock::now() - start));
    if (srv.GetIndexContent().find(" | " + title + " | ") ==
        std::string::npos) {
      std::fprintf(stderr, "the index lacks %s\n", title.c_str());
      return 1;
    }
    to_index.push_back(Ms(Clock::now() - start));
  }
  std::ranges::sort(to_record);
  std::ranges::sort(to_index);
  std::printf(
      "Change on disk to the new title in the record at %d notes: median "
      "%.1f ms, slowest %.1f ms; in a read of index: median %.1f ms, slowest "
      "%.1f ms (quiet time %.0f ms; target under 200 ms)\n",
      n, to_record[rounds / 2], to_record.back(), to_index[rounds / 2],
      to_index.back(), quiet);

  // What applying such a batch costs the service, without the watcher:
  // the reconcile of the one path.
  follower.reset();
  std::vector<double> apply;
  for (int r = 0; r < rounds; ++r) {
    const auto& note = notes[static_cast<size_t>(r) * notes.size() / rounds];
    const std::string title = "Applied directly " + std::to_string(r);
    if (auto w = Retitle(note, title); !w) {
      std::fprintf(stderr, "%s\n", w.error().message().c_str());
      return 1;
    }
    const auto start = Clock::now();
    auto got = srv.ReconcilePaths({note.path}, {});
    apply.push_back(Ms(Clock::now() - start));
    if (!got || !HasTitle(srv, note.identifier, title)) {
      std::fprintf(stderr, "the direct reconcile of %s failed\n",
                   note.path.c_str());
      return 1;
    }
  }
  std::ranges::sort(apply);
  std::printf(
      "Reconcile of that one path at %d notes: median %.1f ms, slowest %.1f "
      "ms\n",
      n, apply[rounds / 2], apply.back());
  follower = std::make_unique<tavelo::service::TreeFollower>(&srv, options);
  follower->WaitForRounds(0, std::chrono::minutes(5));

  // One full Get, the best of three.
  double get = 1e300;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    if (auto r = srv.Reconcile({}); !r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return 1;
    }
    get = std::min(get, Ms(Clock::now() - start));
  }
  std::printf("Full Get of %d notes: %.1f ms\n", n, get);

  if (n == 10000) {
    const uint64_t notices = srv.ChangeCount();
    const auto start = Clock::now();
    for (size_t i = 0; i < notes.size(); ++i) {
      if (auto w = Retitle(notes[i], "Checkout " + std::to_string(i)); !w) {
        std::fprintf(stderr, "%s\n", w.error().message().c_str());
        return 1;
      }
    }
    const auto written = Clock::now();
    bool all = WaitUntil(srv, [&] {
      for (size_t i = 0; i < notes.size(); ++i) {
        if (!HasTitle(srv, notes[i].identifier,
                      "Checkout " + std::to_string(i))) {
          return false;
        }
      }
      return true;
    });
    const auto applied = Clock::now();
    if (!all) {
      std::fprintf(stderr, "the checkout was not applied\n");
      return 1;
    }
    std::printf(
        "Checkout of %zu files: written in %.0f ms, applied %.1f ms after "
        "the last write, %llu change notices; ratio of the apply after the "
        "last write to one full Get: %.2f (target at most 1 beside the "
        "quiet time of %.0f ms)\n",
        notes.size(), Ms(written - start), Ms(applied - written),
        static_cast<unsigned long long>(srv.ChangeCount() - notices),
        (Ms(applied - written) - quiet) / get, quiet);
  }
  follower.reset();
  return 0;
}

}  // namespace

int main() {
  std::string sizes = "10000 100000";
  if (const char* s = std::getenv("TAVELO_BENCH_WATCH_SIZES")) sizes = s;
  std::istringstream in(sizes);
  int status = 0;
  for (int n; in >> n;) status |= RunSize(n);
  return status;
}
