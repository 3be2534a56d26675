// The time from executing Look with an empty search in the /Tavelo/
// window to the refreshed listing, at 1,000 and 10,000 notes: the real
// tavelo program runs as a child against the test Acme of this process,
// and an iteration ends when the program has written the listing and
// waits for the next event again. Beside it, in the same run and against
// the same program's service, the plain listing read (index and every
// note's path over one client connection): what the front end adds is the
// difference of the two.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "notesgen.h"
#include "service/client.h"
#include "support/acme/fake_acme.h"
#include "listing_read.h"

namespace {

namespace client = tavelo::client;

// One program per note count, each with its own HOME and namespace
// directory, kept for the whole run.
struct Instance {
  std::string home, ns;
  std::unique_ptr<tavelo::testing::FakeAcme> acme;
  pid_t pid = -1;
  int win = -1;
};

std::map<int, Instance>& instances() {
  static auto* m = new std::map<int, Instance>;
  return *m;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_look: %s\n", what.c_str());
  for (auto& [n, inst] : instances())
    if (inst.pid > 0) ::kill(inst.pid, SIGKILL);
  std::exit(1);
}

Instance& instanceWith(int n) {
  auto it = instances().find(n);
  if (it != instances().end()) return it->second;
  Instance in;
  in.home = *tavelo::notesgen::MakeTempDir("tavelo-bench-home-");
  in.ns = *tavelo::notesgen::MakeTempDir("tavelo-bench-ns-");
  ::mkdir((in.home + "/doc").c_str(), 0755);
  if (auto r = tavelo::notesgen::GenerateTree(in.home + "/doc", n, 42); !r)
    die("generate: " + r.error().message());
  in.acme = std::make_unique<tavelo::testing::FakeAcme>();
  if (auto r = in.acme->Start(in.ns); !r) die(r.error().message());

  std::string bin = std::string(TAVELO_BINARY_DIR) + "/tavelo";
  std::vector<std::string> env = {"HOME=" + in.home, "NAMESPACE=" + in.ns,
                                  "USER=bench", "PATH=/usr/bin:/bin"};
  std::vector<char*> argv = {bin.data(), nullptr}, envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (posix_spawn(&in.pid, bin.c_str(), &fa, nullptr, argv.data(),
                  envp.data()) != 0)
    die("cannot start " + bin);
  posix_spawn_file_actions_destroy(&fa);

  auto win = in.acme->WaitForName("/Tavelo/", std::chrono::seconds(120));
  if (!win || !in.acme->WaitForEventReader(*win, std::chrono::seconds(120)))
    die("no listing window");
  in.win = *win;
  return instances().emplace(n, std::move(in)).first->second;
}

void BM_LookEmptySearch(benchmark::State& state) {
  Instance& in = instanceWith(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (auto r = in.acme->Execute(in.win, "Look", /*inTag=*/true); !r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    if (!in.acme->WaitForEventReader(in.win, std::chrono::seconds(120))) {
      state.SkipWithError("the listing was not refreshed");
      return;
    }
  }
  auto body = in.acme->Body(in.win);
  size_t lines = 0;
  for (char c : body.value_or("")) lines += c == '\n';
  if (lines != static_cast<size_t>(state.range(0)))
    state.SkipWithError("the listing lacks notes");
  state.counters["notes"] = static_cast<double>(state.range(0));
}

void BM_ServiceListingRead(benchmark::State& state) {
  Instance& in = instanceWith(static_cast<int>(state.range(0)));
  ::setenv("NAMESPACE", in.ns.c_str(), 1);
  for (auto _ : state) {
    auto paths = tavelo::bench::ReadListingWithPaths();
    if (!paths) {
      state.SkipWithError(paths.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(*paths);
  }
  state.counters["notes"] = static_cast<double>(state.range(0));
}

BENCHMARK(BM_ServiceListingRead)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LookEmptySearch)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (auto& [n, inst] : instances()) {
    if (inst.pid > 0) {
      ::kill(inst.pid, SIGKILL);
      ::waitpid(inst.pid, nullptr, 0);
    }
    inst.acme->Stop();
    tavelo::notesgen::RemoveTree(inst.home);
    tavelo::notesgen::RemoveTree(inst.ns);
  }
  return 0;
}
