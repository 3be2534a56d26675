// The backlinks of one note in a generated tree of 10,000 notes, against
// `grep -rl` for the same link over the same tree, run in the same process
// so that the page cache treats both alike. The program checks that both
// find the same files, then prints the ratio of the two (the target is at
// most 1).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/process.h"
#include "floors.h"
#include "notesgen.h"
#include "ratio_reporter.h"
#include "store/backlinks.h"
#include "store/loader.h"

namespace {

constexpr int kNotes = 10000;
std::string g_dir;
std::string g_target;
tavelo::note::Results g_records;

void BM_GrepRl(benchmark::State& state) {
  tavelo::process::Options opts;
  opts.dir = g_dir;
  opts.out = tavelo::process::kNull;
  for (auto _ : state) {
    auto pid = tavelo::process::Spawn(
        {"grep", "-rl", "-F", "tavelo:" + g_target, "."}, opts);
    if (!pid) {
      state.SkipWithError(pid.error().message().c_str());
      break;
    }
    (void)tavelo::process::Wait(*pid);
  }
  state.SetItemsProcessed(state.iterations() * kNotes);
}

void BM_FindBacklinks(benchmark::State& state) {
  size_t found = 0;
  for (auto _ : state) {
    auto links = tavelo::store::FindBacklinks(g_target, g_dir, g_records);
    found = links.size();
    benchmark::DoNotOptimize(links.data());
  }
  state.counters["backlinks"] = static_cast<double>(found);
  state.SetItemsProcessed(state.iterations() * kNotes);
}

BENCHMARK(BM_GrepRl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FindBacklinks)->Unit(benchmark::kMillisecond)->UseRealTime();

// The identifier that most notes link to, so the search has work to
// report.
std::string MostLinked(const std::vector<tavelo::notesgen::Note>& notes) {
  std::map<std::string, int> count;
  for (const auto& n : notes) {
    for (const auto& l : n.links) ++count[l];
  }
  std::string best;
  int most = -1;
  for (const auto& [id, c] : count) {
    if (c > most) best = id, most = c;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto tree =
      tavelo::notesgen::TempTree::Make("tavelo-bench-backlinks-", kNotes, 1);
  if (!tree) {
    std::fprintf(stderr, "%s\n", tree.error().message().c_str());
    return 1;
  }
  g_dir = (*tree)->dir();
  auto records = tavelo::store::LoadAll(g_dir);
  if (!records) {
    std::fprintf(stderr, "%s\n", records.error().message().c_str());
    return 1;
  }
  g_records = std::move(*records);
  g_target = MostLinked((*tree)->notes());

  // Every note file of the tree is one the search reads, so both must list
  // the same files.
  int status = 0;
  auto grep = tavelo::bench::GrepFiles(g_dir, "tavelo:" + g_target);
  auto mine = tavelo::store::FilesLinkingTo(g_target, g_dir);
  if (!grep || *grep != mine) {
    std::fprintf(stderr,
                 "the search and grep -rl disagree (%zu and %zu "
                 "files)\n",
                 mine.size(), grep ? grep->size() : 0);
    status = 1;
  } else {
    tavelo::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.PrintRatio(
        "BM_FindBacklinks", "BM_GrepRl",
        "backlinks of one note (" + std::to_string(mine.size()) + " files)",
        "grep -rl", "ms", " (target at most 1)");
  }
  benchmark::Shutdown();
  return status;
}
