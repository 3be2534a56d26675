// The backlinks of one note in a generated tree of 10,000 notes, against
// `grep -rl` for the same link over the same tree, run in the same process
// so that the page cache treats both alike. The program checks that both
// find the same files, then prints the ratio of the two (the target is at
// most 1).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/process.h"
#include "notesgen.h"
#include "ratio_reporter.h"
#include "store/backlinks.h"
#include "store/loader.h"

namespace {

constexpr int kNotes = 10000;
std::string g_dir;
std::string g_target;
tavelo::metadata::Results g_records;

// The files that `grep -rl` lists for the link, relative to g_dir.
tavelo::Result<std::vector<std::string>> GrepFiles() {
  auto p = tavelo::process::Pipe();
  if (!p) return tavelo::Fail(p.error());
  tavelo::process::Options opts;
  opts.dir = g_dir;
  opts.out = p->second;
  auto pid = tavelo::process::Spawn(
      {"grep", "-rl", "-F", "tavelo:" + g_target, "."}, opts);
  ::close(p->second);
  if (!pid) {
    ::close(p->first);
    return tavelo::Fail(pid.error());
  }
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = ::read(p->first, buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(p->first);
  if (auto st = tavelo::process::Wait(*pid); !st)
    return tavelo::Fail(st.error());
  std::vector<std::string> files;
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(at, nl - at);
    if (line.starts_with("./")) line.erase(0, 2);
    files.push_back(line);
    at = nl + 1;
  }
  std::sort(files.begin(), files.end());
  return files;
}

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
    auto links = tavelo::disk::FindBacklinks(g_target, g_dir, g_records);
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
  auto dir = tavelo::notesgen::MakeTempDir("tavelo-bench-backlinks-");
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().message().c_str());
    return 1;
  }
  g_dir = *dir;
  int status = 0;
  auto notes = tavelo::notesgen::GenerateTree(g_dir, kNotes, 1);
  auto records = notes ? tavelo::disk::LoadAll(g_dir)
                       : tavelo::Result<tavelo::metadata::Results>{};
  if (!notes || !records) {
    std::fprintf(stderr, "%s\n",
                 notes ? records.error().message().c_str()
                       : notes.error().message().c_str());
    tavelo::notesgen::RemoveTree(g_dir);
    return 1;
  }
  g_records = std::move(*records);
  g_target = MostLinked(*notes);

  // Every note file of the tree is one the search reads, so both must list
  // the same files.
  auto grep = GrepFiles();
  auto mine = tavelo::disk::FilesLinkingTo(g_target, g_dir);
  if (!grep || *grep != mine) {
    std::fprintf(stderr,
                 "the search and grep -rl disagree (%zu and %zu "
                 "files)\n",
                 mine.size(), grep ? grep->size() : 0);
    status = 1;
  } else {
    tavelo::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double base = reporter.Mean("BM_GrepRl");
    double search = reporter.Mean("BM_FindBacklinks");
    if (base > 0 && search > 0) {
      std::printf(
          "backlinks of one note (%zu files) %.2f ms, grep -rl %.2f "
          "ms, ratio %.2f (target at most 1)\n",
          mine.size(), search, base, search / base);
    }
  }
  tavelo::notesgen::RemoveTree(g_dir);
  benchmark::Shutdown();
  return status;
}
