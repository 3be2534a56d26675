// LoadAll over a generated tree of 10,000 notes, against a baseline that
// only walks the same tree and reads every file into a buffer. Both run
// in one process over the same tree, so the page cache treats them
// alike; the program prints the ratio of the two at the end.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>

#include "notesgen.h"
#include "ratio_reporter.h"
#include "store/loader.h"

namespace {

constexpr int kNotes = 10000;
std::string g_dir;

// Reads every file below dir (descending into directories, as the
// directory entries tell) into buf; returns the bytes read.
size_t readTree(int dirfd, std::string* buf) {
  size_t total = 0;
  DIR* d = ::fdopendir(dirfd);
  if (d == nullptr) return 0;
  while (struct dirent* e = ::readdir(d)) {
    const char* n = e->d_name;
    if (n[0] == '.' && (n[1] == '\0' || (n[1] == '.' && n[2] == '\0'))) {
      continue;
    }
    if (e->d_type == DT_DIR) {
      int sub = ::openat(::dirfd(d), n, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (sub >= 0) total += readTree(sub, buf);
      continue;
    }
    int fd = ::openat(::dirfd(d), n, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // One large reused buffer and no stat: the least a reader can do.
    if (buf->size() < 65536) buf->resize(65536);
    size_t got = 0;
    for (ssize_t r;
         (r = ::read(fd, buf->data() + got, buf->size() - got)) > 0;) {
      got += r;
      if (got < buf->size()) break;  // short read: end of a regular file
      buf->resize(buf->size() * 2);
    }
    total += got;
    ::close(fd);
  }
  ::closedir(d);
  return total;
}

void BM_ReadEveryFile(benchmark::State& state) {
  std::string buf;
  size_t bytes = 0;
  for (auto _ : state) {
    int fd = ::open(g_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bytes = readTree(fd, &buf);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations() * kNotes);
  state.SetBytesProcessed(state.iterations() * bytes);
}

void BM_LoadAll(benchmark::State& state) {
  for (auto _ : state) {
    auto notes = tavelo::disk::LoadAll(g_dir);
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
  auto dir = tavelo::notesgen::MakeTempDir("tavelo-bench-loadall-");
  if (!dir) {
    std::fprintf(stderr, "%s\n", dir.error().message().c_str());
    return 1;
  }
  g_dir = *dir;
  auto notes = tavelo::notesgen::GenerateTree(g_dir, kNotes, 1);
  if (!notes) {
    std::fprintf(stderr, "%s\n", notes.error().message().c_str());
    tavelo::notesgen::RemoveTree(g_dir);
    return 1;
  }
  tavelo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double base = reporter.Mean("BM_ReadEveryFile");
  double load = reporter.Mean("BM_LoadAll");
  if (base > 0 && load > 0) {
    std::printf("LoadAll %.2f ms, read every file %.2f ms, ratio %.2f\n", load,
                base, load / base);
  }
  tavelo::notesgen::RemoveTree(g_dir);
  benchmark::Shutdown();
  return 0;
}
