// Carrying changes to disk, on a generated tree of 10,000 notes served by
// the real note service in this process:
//
//  - a title change end to end: a write to a note's "title" file until the
//    reply, which covers the block edit, the crash-safe rewrite, the rename
//    and the record. The note alternates between two titles, so every
//    write really renames the file. Its floor, measured beside it: one
//    crash-safe rewrite and rename of the same file, done directly.
//  - a title write equal to what the block has, which must write no file:
//    the count of file replacements is printed.
//  - Get's reconcile (service::Reconcile, one walk of the whole tree) of the
//    unchanged tree, against reading every note file once (open, read to
//    the end, close), and for reference against reading every note's front
//    matter with ExtractFrontMatter. The program prints the ratios.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/log.h"
#include "base/path.h"
#include "floors.h"
#include "note/edit.h"
#include "notesgen.h"
#include "ratio_reporter.h"
#include "service/client.h"
#include "service/fs.h"
#include "store/change.h"
#include "store/loader.h"
#include "store/naming.h"

namespace {

constexpr int kNotes = 10000;
constexpr const char* kTitles[2] = {"Benchmark title one",
                                    "Benchmark title two"};

std::string g_dir;
std::vector<tavelo::notesgen::Note> g_notes;
size_t g_renamed = 0;    // the note whose title the benchmark changes
size_t g_untouched = 0;  // a note whose title is written unchanged
int g_flips = 0;         // title changes so far, across all runs
uint64_t g_noop_writes = 0, g_noop_count = 0;

// Counts the log lines written while a benchmark runs; any line means a
// step failed somewhere (the handlers log rather than fail).
class LogWatch {
 public:
  LogWatch() {
    tavelo::log::SetSink([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      if (count_++ == 0) first_ = std::string(line);
    });
  }
  ~LogWatch() { tavelo::log::SetSink(nullptr); }
  // The first line logged, or "" for none.
  std::string First() {
    std::lock_guard<std::mutex> lock(mu_);
    return count_ == 0 ? "" : "logged: " + first_;
  }

 private:
  std::mutex mu_;
  int count_ = 0;
  std::string first_;
};

// Where the service says the note's file is and the title in its front
// matter, for checking after a run.
tavelo::Result<> CheckTitle(const std::string& id, const std::string& want) {
  std::string recorded;
  auto r =
      tavelo::service::With9P([&](tavelo::p9::Fid& root) -> tavelo::Result<> {
        auto p = tavelo::service::ReadFile(root, "n/" + id + "/path");
        if (!p) return tavelo::Fail(p.error());
        recorded = *p;
        return {};
      });
  if (!r) return tavelo::Fail(r.error());
  struct stat st;
  if (::stat(recorded.c_str(), &st) != 0) {
    return tavelo::Fail("recorded path {} does not exist", recorded);
  }
  auto parsed = tavelo::store::ExtractFrontMatter(recorded);
  if (!parsed) return tavelo::Fail(parsed.error());
  if (parsed->fm.title != want) {
    return tavelo::Fail("{} has title {}", recorded, parsed->fm.title);
  }
  std::string name = tavelo::store::TargetName(
      recorded, parsed->fm,
      tavelo::store::EffectiveFileType(recorded, parsed->file_type));
  if (tavelo::path::Base(recorded) != name) {
    return tavelo::Fail("{} was not renamed to {}", recorded, name);
  }
  return {};
}

void BM_TitleChange(benchmark::State& state) {
  const std::string& id = g_notes[g_renamed].identifier;
  const std::string file = "n/" + id + "/title";
  LogWatch watch;
  std::string last;
  auto r =
      tavelo::service::With9P([&](tavelo::p9::Fid& root) -> tavelo::Result<> {
        for (auto _ : state) {
          last = kTitles[g_flips++ % 2];
          if (auto w = tavelo::service::WriteFile(root, file, last); !w) {
            return tavelo::Fail(w.error());
          }
        }
        return {};
      });
  if (!r) {
    state.SkipWithError(r.error().message().c_str());
    return;
  }
  if (auto c = CheckTitle(id, last); !c) {
    state.SkipWithError(c.error().message().c_str());
    return;
  }
  if (auto logged = watch.First(); !logged.empty()) {
    state.SkipWithError(logged.c_str());
  }
}

// The floor of a title change: one crash-safe rewrite of the same file
// with the other title in its block, and its rename, done directly. It
// leaves the file as it found it.
void BM_RewriteAndRenameFloor(benchmark::State& state) {
  const auto& note = g_notes[g_renamed];
  std::string original;
  if (auto c = tavelo::file::ReadFile(note.path); c) original = *c;
  std::string cur = note.path;
  int flip = 0;
  for (auto _ : state) {
    auto content = tavelo::file::ReadFile(cur);
    if (!content) {
      state.SkipWithError(content.error().message().c_str());
      return;
    }
    tavelo::note::FrontMatter fm{kTitles[flip++ % 2], note.tags,
                                 note.identifier, ""};
    auto edited =
        tavelo::note::EditBlock(*content, tavelo::note::FileType::kMdYaml, fm,
                                tavelo::note::kBlockTitle);
    if (!edited || !*edited) {
      state.SkipWithError("the edit changed nothing");
      return;
    }
    std::string next = tavelo::path::Join(
        tavelo::path::Dir(cur),
        tavelo::store::TargetName(cur, fm, tavelo::note::FileType::kMdYaml));
    if (auto w = tavelo::bench::RewriteAndRename(cur, next, **edited); !w) {
      state.SkipWithError(w.error().message().c_str());
      return;
    }
    cur = next;
  }
  // Back to the name and bytes the service knows.
  (void)tavelo::bench::RewriteAndRename(cur, note.path, original);
}

// A write of the title the block already has: no file is written.
void BM_NoOpTitle(benchmark::State& state) {
  const auto& note = g_notes[g_untouched];
  const std::string file = "n/" + note.identifier + "/title";
  std::string title;
  auto r =
      tavelo::service::With9P([&](tavelo::p9::Fid& root) -> tavelo::Result<> {
        auto t = tavelo::service::ReadFile(root, file);
        if (!t) return tavelo::Fail(t.error());
        title = *t;
        const uint64_t before = tavelo::store::FileReplacements();
        for (auto _ : state) {
          if (auto w = tavelo::service::WriteFile(root, file, title); !w) {
            return tavelo::Fail(w.error());
          }
        }
        g_noop_writes = tavelo::store::FileReplacements() - before;
        g_noop_count = state.iterations();
        return {};
      });
  if (!r) state.SkipWithError(r.error().message().c_str());
  if (g_noop_writes != 0) state.SkipWithError("a no-op title wrote the file");
}

// Every note file read once, whole.
void BM_ReadEveryFile(benchmark::State& state) {
  for (auto _ : state) {
    auto bytes = tavelo::bench::ReadEveryFile(g_dir);
    if (!bytes) {
      state.SkipWithError(bytes.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(*bytes);
  }
  state.SetItemsProcessed(state.iterations() * kNotes);
}

void BM_ExtractFrontMatterLoop(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& note : g_notes) {
      auto parsed = tavelo::store::ExtractFrontMatter(note.path);
      if (!parsed) {
        state.SkipWithError(parsed.error().message().c_str());
        return;
      }
      benchmark::DoNotOptimize(parsed->fm.title.data());
    }
  }
  state.SetItemsProcessed(state.iterations() * kNotes);
}

void BM_Reload(benchmark::State& state) {
  LogWatch watch;
  for (auto _ : state) {
    if (auto r = tavelo::service::Reconcile(); !r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * kNotes);
  if (auto logged = watch.First(); !logged.empty()) {
    state.SkipWithError(logged.c_str());
  }
}

// The reload and its baseline first: the title change renames one note,
// which the baseline's list of paths would then miss.
BENCHMARK(BM_ExtractFrontMatterLoop)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Reload)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReadEveryFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RewriteAndRenameFloor)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_TitleChange)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NoOpTitle)->Unit(benchmark::kMillisecond)->UseRealTime();

tavelo::Result<std::string> TempDir(const char* prefix, mode_t mode) {
  auto dir = tavelo::notesgen::MakeTempDir(prefix);
  if (!dir) return dir;
  if (::chmod(dir->c_str(), mode) != 0) {
    return tavelo::Fail(tavelo::Error::Sys(errno, "chmod " + *dir));
  }
  return dir;
}

// Sets up the environment, the tree and the service.
tavelo::Result<> Setup(std::vector<std::string>* cleanup) {
  auto home = TempDir("tavelo-bench-handlers-home-", 0700);
  if (!home) return tavelo::Fail(home.error());
  cleanup->push_back(*home);
  auto ns = TempDir("tavelo-bench-handlers-ns-", 0700);
  if (!ns) return tavelo::Fail(ns.error());
  cleanup->push_back(*ns);
  auto dir = TempDir("tavelo-bench-handlers-notes-", 0755);
  if (!dir) return tavelo::Fail(dir.error());
  cleanup->push_back(*dir);
  g_dir = *dir;

  ::setenv("HOME", home->c_str(), 1);
  ::setenv("NAMESPACE", ns->c_str(), 1);
  const char* path = std::getenv("PATH");
  std::string new_path =
      std::string(TAVELO_TRN_DIR) + ":" + (path ? path : "/usr/bin:/bin");
  ::setenv("PATH", new_path.c_str(), 1);

  auto notes = tavelo::notesgen::GenerateTree(g_dir, kNotes, 1);
  if (!notes) return tavelo::Fail(notes.error());
  g_notes = std::move(*notes);
  // A Markdown note at the top of the tree, whose directory holds a fifth
  // of the notes: what Trn looks through; and another one for reference.
  bool found = false;
  for (size_t i = 0; i < g_notes.size(); ++i) {
    const auto& n = g_notes[i];
    if (n.file_type != tavelo::note::FileType::kMdYaml ||
        n.path.find('/', g_dir.size() + 1) != std::string::npos) {
      continue;
    }
    if (!found) {
      g_renamed = i;
      found = true;
    } else {
      g_untouched = i;
      break;
    }
  }
  if (!found || g_untouched == 0) return tavelo::Fail("no note to rename");

  auto loaded = tavelo::store::LoadAll(g_dir);
  if (!loaded) return tavelo::Fail(loaded.error());
  if (loaded->size() != kNotes) {
    return tavelo::Fail("loaded {} notes of {}", loaded->size(), kNotes);
  }
  return tavelo::service::StartServer(std::move(*loaded), g_dir,
                                      tavelo::service::Callbacks{});
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<std::string> cleanup;
  auto setup = Setup(&cleanup);
  if (setup) {
    tavelo::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::string get = "Get of " + std::to_string(kNotes) + " notes";
    reporter.PrintRatio("BM_Reload", "BM_ExtractFrontMatterLoop", get,
                        "ExtractFrontMatter of every note");
    reporter.PrintRatio("BM_Reload", "BM_ReadEveryFile", get,
                        "reading every file once");
    reporter.PrintRatio("BM_TitleChange", "BM_RewriteAndRenameFloor",
                        "Title change over 9P",
                        "one crash-safe rewrite and rename of the same file",
                        "ms", " (target 2)", 3);
    if (g_noop_count > 0) {
      std::printf(
          "Title write equal to the block: %llu file writes in %llu "
          "writes, %.3f ms each\n",
          static_cast<unsigned long long>(g_noop_writes),
          static_cast<unsigned long long>(g_noop_count),
          reporter.Mean("BM_NoOpTitle"));
    }
  } else {
    std::fprintf(stderr, "%s\n", setup.error().message().c_str());
  }
  // The service keeps its socket until the process ends.
  for (const auto& d : cleanup) tavelo::notesgen::RemoveTree(d);
  benchmark::Shutdown();
  return setup ? 0 : 1;
}
