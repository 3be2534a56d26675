// The listing read as the window does it: one connection, the index, then
// each listed note's path, at 2,000, 10,000 and 20,000 notes of a
// generated notes tree. The "per_note" counter is the cost of one note;
// it must stay flat as the count grows (nothing may grow with the square
// of the number of notes).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "listing_read.h"
#include "notesgen.h"
#include "service/client.h"
#include "service/server.h"

namespace {

namespace service = tavelo::service;
namespace service = tavelo::service;

// One service per note count, each in its own namespace directory, kept
// for the whole run.
struct Fixture {
  std::string notes_dir, ns_dir;
  std::unique_ptr<service::Server> srv;
};

std::map<int, Fixture> fixtures;

Fixture& ServiceWith(int n) {
  auto it = fixtures.find(n);
  if (it != fixtures.end()) return it->second;
  Fixture f;
  f.notes_dir = *tavelo::notesgen::MakeTempDir("tavelo-bench-listing-notes-");
  f.ns_dir = *tavelo::notesgen::MakeTempDir("tavelo-bench-listing-ns-");
  auto notes = tavelo::notesgen::GenerateTree(f.notes_dir, n, 42);
  if (!notes) {
    std::fprintf(stderr, "generate: %s\n", notes.error().message().c_str());
    std::exit(1);
  }
  tavelo::note::Results records;
  for (const auto& g : *notes) {
    auto m = std::make_shared<tavelo::note::Metadata>();
    m->path = g.path;
    m->identifier = g.identifier;
    m->title = g.title;
    m->tags = g.tags;
    records.push_back(std::move(m));
  }
  f.srv = std::make_unique<service::Server>(std::move(records), f.notes_dir,
                                            service::Callbacks{});
  if (auto ok = f.srv->Listen(f.ns_dir); !ok) {
    std::fprintf(stderr, "listen: %s\n", ok.error().message().c_str());
    std::exit(1);
  }
  return fixtures.emplace(n, std::move(f)).first->second;
}

void BM_ListingRead(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Fixture& f = ServiceWith(n);
  ::setenv("NAMESPACE", f.ns_dir.c_str(), 1);
  for (auto _ : state) {
    auto paths = tavelo::bench::ReadListingWithPaths();
    if (!paths) {
      state.SkipWithError(paths.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(*paths);
  }
  state.counters["notes"] = n;
  state.counters["per_note"] =
      benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate |
                                benchmark::Counter::kInvert);
}
BENCHMARK(BM_ListingRead)
    ->Arg(2000)
    ->Arg(10000)
    ->Arg(20000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& [n, f] : fixtures) {
    f.srv->Stop();
    tavelo::notesgen::RemoveTree(f.notes_dir);
    tavelo::notesgen::RemoveTree(f.ns_dir);
  }
  return 0;
}
