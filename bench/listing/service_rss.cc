// Peak resident memory of a note service holding 100,000 notes: records
// shaped like a real notes tree's, the service posted on its socket, the
// whole index read through the client (so the listing cache is built) and
// a sample of notes' fields read. Prints the peak (VmHWM) and fails when
// it is 64 MiB or more.
#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "note/metadata.h"
#include "service/client.h"
#include "service/server.h"

namespace {

// VmHWM of this process, in KiB.
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

constexpr int kNotes = 100000;
constexpr const char* kWords[] = {"meeting", "notes", "project", "review",
                                  "ideas",   "draft", "summary", "plan",
                                  "reading", "list",  "weekly",  "journal"};
constexpr const char* kTags[] = {"work",   "home",   "books", "code",
                                 "travel", "health", "music", "ideas"};

}  // namespace

int main() {
  long base = PeakKiB();
  char tmpl[] = "/tmp/tavelo-rss-ns-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 2;
  std::string ns = tmpl;
  ::setenv("NAMESPACE", ns.c_str(), 1);
  const std::string dir = "/home/someone/doc";

  tavelo::note::Results records;
  records.reserve(kNotes);
  std::time_t t0 = 1700000000;
  for (int i = 0; i < kNotes; ++i) {
    auto m = std::make_shared<tavelo::note::Metadata>();
    m->identifier = tavelo::note::GenerateIdentifier(t0 + i * 61);
    m->title = fmt::format("{} {} {} {}", kWords[i % 12], kWords[(i / 12) % 12],
                           kWords[(i / 144) % 12], i);
    m->tags = {kTags[i % 8], kTags[(i / 8) % 8]};
    m->path = fmt::format("{}/{}/{}--{}__{}_{}.md", dir,
                          i % 3 == 0 ? "archive" : "notes", m->identifier,
                          tavelo::note::SlugifyTitle(m->title), m->tags[0],
                          m->tags[1]);
    records.push_back(std::move(m));
  }
  long with_records = PeakKiB();

  tavelo::service::Server srv(std::move(records), dir, {});
  if (auto ok = srv.Listen(ns); !ok) {
    std::fprintf(stderr, "listen: %s\n", ok.error().message().c_str());
    return 2;
  }
  size_t index_bytes = 0, sampled = 0;
  auto r =
      tavelo::service::With9P([&](tavelo::p9::Fid& root) -> tavelo::Result<> {
        auto index = tavelo::service::ReadFile(root, "index");
        if (!index) return tavelo::Fail(index.error());
        index_bytes = index->size();
        // Every thousandth note's fields, as the window reads them.
        size_t at = 0;
        while (at < index->size()) {
          if (sampled++ % 1000 == 0) {
            auto f = tavelo::service::ReadFields(root, index->substr(at, 15),
                                                 {"path", "title", "keywords"});
            if (!f) return tavelo::Fail(f.error());
          }
          size_t nl = index->find('\n', at);
          if (nl == std::string::npos) break;
          at = nl + 1;
        }
        return {};
      });
  if (!r) {
    std::fprintf(stderr, "read: %s\n", r.error().message().c_str());
    return 2;
  }
  long peak = PeakKiB();
  srv.Stop();
  ::rmdir(ns.c_str());

  std::printf("notes: %d, index: %.1f MiB\n", kNotes, index_bytes / 1048576.0);
  std::printf("peak RSS at start: %.1f MiB\n", base / 1024.0);
  std::printf("peak RSS with the records: %.1f MiB\n", with_records / 1024.0);
  std::printf(
      "peak RSS of the service after a full index read: %.1f MiB "
      "(target: under 64 MiB)\n",
      peak / 1024.0);
  return peak < 64 * 1024 ? 0 : 1;
}
