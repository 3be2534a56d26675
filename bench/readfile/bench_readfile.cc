// One small ReadFile through the client and the real note service, on a
// connection that is already attached, against a baseline of raw
// Unix-socket ping-pong: the same request and reply exchanges, with the
// same byte counts, between two threads that only write and read. The
// program prints the ratio of the two at the end; a connect-per-call
// variant (With9P around each ReadFile) is shown for reference.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "9p/conn.h"
#include "9p/fcall.h"
#include "base/file.h"
#include "note/metadata.h"
#include "ratio_reporter.h"
#include "service/client.h"
#include "service/fs.h"

namespace {

using tavelo::p9::Fcall;

constexpr char kId[] = "20240101T120000";
constexpr char kTitle[] = "A small note title";
std::string g_dir;

// The exchanges of one ReadFile of "n/<id>/title": walk, open, a read with
// the title, the empty read that ends it, and the clunk. Returns the sizes
// of each request and its reply.
std::vector<std::pair<size_t, size_t>> ReadFileExchanges() {
  namespace p9 = tavelo::p9;
  auto msg = [](uint8_t type, auto fill) {
    Fcall f;
    f.type = type;
    f.tag = 1;
    fill(f);
    return p9::Encode(f).size();
  };
  auto none = [](Fcall&) {};
  return {
      {msg(p9::Twalk,
           [](Fcall& f) {
             f.wname = {"n", kId, "title"};
           }),
       msg(p9::Rwalk, [](Fcall& f) { f.wqid.resize(3); })},
      {msg(p9::Topen, none), msg(p9::Ropen, none)},
      {msg(p9::Tread, none), msg(p9::Rread, [](Fcall& f) { f.data = kTitle; })},
      {msg(p9::Tread, none), msg(p9::Rread, none)},
      {msg(p9::Tclunk, none), msg(p9::Rclunk, none)},
  };
}

// Reads exactly n bytes; false at an error or the end of the stream.
bool ReadFull(int fd, char* buf, size_t n) {
  auto got = tavelo::file::ReadUpTo(fd, buf, n);
  return got && *got == n;
}

void BM_RawPingPong(benchmark::State& state) {
  auto ex = ReadFileExchanges();
  std::string path = g_dir + "/pingpong";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(lfd, 1) != 0) {
    state.SkipWithError("listen failed");
    return;
  }
  std::thread Server([&] {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    char buf[256] = {};
    for (size_t i = 0;; i = (i + 1) % ex.size()) {
      if (!ReadFull(fd, buf, ex[i].first)) break;
      if (!tavelo::file::WriteAll(fd, {buf, ex[i].second})) break;
    }
    ::close(fd);
  });
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  char buf[256] = {};
  for (auto _ : state) {
    for (const auto& [req, resp] : ex) {
      (void)tavelo::file::WriteAll(fd, {buf, req});
      ReadFull(fd, buf, resp);
    }
  }
  ::close(fd);
  Server.join();
  ::close(lfd);
  ::unlink(path.c_str());
}

void BM_ReadFile(benchmark::State& state) {
  auto r =
      tavelo::service::With9P([&](tavelo::p9::Fid& root) -> tavelo::Result<> {
        for (auto _ : state) {
          auto v = tavelo::service::ReadFile(
              root, std::string("n/") + kId + "/title");
          if (!v || *v != kTitle) {
            return tavelo::Fail("read: {}", v ? *v : v.error().message());
          }
          benchmark::DoNotOptimize(v->data());
        }
        return {};
      });
  if (!r) state.SkipWithError(r.error().message().c_str());
}

void BM_With9PReadFile(benchmark::State& state) {
  for (auto _ : state) {
    auto r =
        tavelo::service::With9P([&](tavelo::p9::Fid& root) -> tavelo::Result<> {
          auto v = tavelo::service::ReadFile(
              root, std::string("n/") + kId + "/title");
          if (!v) return tavelo::Fail(v.error());
          return {};
        });
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
  }
}

BENCHMARK(BM_RawPingPong)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ReadFile)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_With9PReadFile)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  char tmpl[] = "/tmp/tavelo-bench-readfile.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  g_dir = tmpl;
  ::setenv("NAMESPACE", g_dir.c_str(), 1);
  auto note = std::make_shared<tavelo::note::Metadata>();
  note->path = g_dir + "/" + kId + "--a-small-note-title.md";
  note->identifier = kId;
  note->title = kTitle;
  if (auto r = tavelo::service::StartServer({note}, g_dir, {}); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  tavelo::bench::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatio("BM_ReadFile", "BM_RawPingPong", "ReadFile",
                      "raw ping-pong of the same " +
                          std::to_string(ReadFileExchanges().size()) +
                          " exchanges",
                      "us");
  // The service keeps its socket until the process ends.
  ::unlink((g_dir + "/tavelo").c_str());
  ::rmdir(g_dir.c_str());
  benchmark::Shutdown();
  return 0;
}
