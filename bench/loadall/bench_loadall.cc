// LoadAll over a generated tree of 10,000 notes, against a baseline that
// only walks the same tree and reads every file into a buffer. Both run
// in one process over the same tree, so the page cache treats them
// alike; the program prints the ratio of the two at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "floors.h"
#include "notesgen.h"
#include "ratio_reporter.h"
#include "store/loader.h"

namespace {

constexpr int kNotes = 10000;
std::string g_dir;

void BM_ReadEveryFile(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    auto read = tavelo::bench::ReadEveryFile(g_dir);
    if (!read) {
      state.SkipWithError(read.error().message().c_str());
      break;
    }
    bytes = *read;
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kNotes);
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_LoadAll(benchmark::State& state) {
  for (auto _ : state) {
    auto notes = tavelo::store::LoadAll(g_dir);
    if (!notes || notes->size() != kNotes) {
      state.SkipWithError(notes ? "wrong number of notes"
                                : notes.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(notes->data());
  }
  state.SetItemsProcessed(state.iterations() * kNotes);
}

BENCHMARK(BM_ReadEveryFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadAll)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  auto tree =
      tavelo::notesgen::TempTree::Make("tavelo-bench-loadall-", kNotes, 1);
  if (!tree) {
    std::fprintf(stderr, "%s\n", tree.error().message().c_str());
    return 1;
  }
  g_dir = (*tree)->dir();
  tavelo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_LoadAll", "BM_ReadEveryFile", "LoadAll",
                      "read every file");
  benchmark::Shutdown();
  return 0;
}
