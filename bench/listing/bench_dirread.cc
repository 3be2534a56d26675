// Directory reads at 2,000 and 200,000 notes: the whole of "n/" read as a
// client reads it (from offset 0, each read where the last one ended), and
// the directories of 2,000 notes picked across the list. Prints the cost
// per note (per directory for the second) at each size and their ratio;
// a ratio near 1 means the cost grows linearly with the number of notes.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "9p/conn.h"
#include "service/server.h"

namespace {

namespace service = tavelo::service;
namespace p9 = tavelo::p9;
using Clock = std::chrono::steady_clock;

// With kPicked equal to kSmall, the small run opens each note's directory once per round, while
// the large run opens every hundredth.
constexpr int kSmall = 2000, kLarge = 200000, kPicked = 2000, kRounds = 3;

// For example, 199999 gives 20240103T073319. Identifiers stay distinct only below 2,419,200 (28
// days of seconds), where the day wraps to 01 before the month advances.
std::string Id(int i) {
  // Distinct identifiers in the scheme's shape, in rising order.
  return fmt::format("2024{:02d}{:02d}T{:02d}{:02d}{:02d}",
                     1 + i / 2678400 % 12, 1 + i / 86400 % 28, i / 3600 % 24,
                     i / 60 % 60, i % 60);
}

struct Figures {
  double listing_per_note_us = 0, note_dir_us = 0;
};

// Exiting here skips the removal in main, so a failed run leaves its temporary directory behind.
void Die(const std::string& what) {
  std::fprintf(stderr, "bench_dirread: %s\n", what.c_str());
  std::exit(1);
}

// Builds n records in memory, serves them from a server in this process and times both kinds of
// read over one connection. Setup stays outside the timed spans, and each figure is the lowest of
// kRounds rounds.
Figures Measure(int n, const std::string& ns_root) {
  tavelo::note::Results records;
  records.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto m = std::make_shared<tavelo::note::Metadata>();
    m->identifier = Id(i);
    m->title = fmt::format("note number {}", i);
    m->tags = {"bench", "dir"};
    records.push_back(std::move(m));
  }
  // The note count names the subdirectory, so the two runs never share a socket path.
  const std::string ns = ns_root + "/" + std::to_string(n);
  service::Server srv(std::move(records), "/nonexistent-notes",
                      service::Callbacks{});
  if (auto ok = srv.Listen(ns); !ok) Die(ok.error().message());
  auto conn = p9::Conn::Dial(ns + "/tavelo");
  if (!conn) Die(conn.error().message());
  // 9P requires the version exchange before attach; it also settles the message size that bounds
  // each read.
  if (auto v = (*conn)->Version(); !v) Die(v.error().message());
  auto root = (*conn)->Attach("tavelo", "");
  if (!root) Die(root.error().message());

  // Starts far above any real time, so the first round always replaces both values.
  Figures best{1e18, 1e18};
  for (int round = 0; round < kRounds; ++round) {
    auto start = Clock::now();
    auto dir = root->WalkOpen("n", p9::OREAD);
    if (!dir) Die(dir.error().message());
    size_t bytes = 0;
    // An empty read marks the end of the directory.
    for (;;) {
      auto chunk = dir->Read((*conn)->IoUnit());
      if (!chunk) Die(chunk.error().message());
      if (chunk->empty()) break;
      bytes += chunk->size();
    }
    (void)dir->Clunk();
    double us =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    // Without this check, a listing that returned nothing would pass as a very fast one.
    if (bytes == 0) Die("empty listing");
    best.listing_per_note_us = std::min(best.listing_per_note_us, us / n);

    start = Clock::now();
    for (int k = 0; k < kPicked; ++k) {
      // Spreads the picks evenly: at 200,000 notes, k = 1999 gives note 199900. The product is
      // widened so that larger constants cannot overflow int.
      int i = static_cast<int>(static_cast<long long>(k) * n / kPicked);
      auto f = root->WalkOpen("n/" + Id(i), p9::OREAD);
      if (!f) Die(f.error().message());
      for (;;) {
        auto chunk = f->Read((*conn)->IoUnit());
        if (!chunk) Die(chunk.error().message());
        if (chunk->empty()) break;
      }
      (void)f->Clunk();
    }
    us =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    best.note_dir_us = std::min(best.note_dir_us, us / kPicked);
  }
  (*conn)->Close();
  srv.Stop();
  return best;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/tavelo-bench-dirread-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) Die("mkdtemp failed");
  const std::string ns_root = tmpl;
  Figures small = Measure(kSmall, ns_root);
  Figures large = Measure(kLarge, ns_root);
  // The error code overload keeps a failed removal from throwing before the figures are printed.
  std::error_code ec;
  std::filesystem::remove_all(ns_root, ec);
  std::printf(
      "read of n/: %.3f us per note at %d notes, %.3f us at %d: "
      "ratio %.2f\n",
      small.listing_per_note_us, kSmall, large.listing_per_note_us, kLarge,
      large.listing_per_note_us / small.listing_per_note_us);
  // A lookup that scanned all notes would push this ratio towards 100, the ratio of the two sizes.
  std::printf(
      "read of a note's directory: %.1f us at %d notes, %.1f us at "
      "%d: ratio %.2f\n",
      small.note_dir_us, kSmall, large.note_dir_us, kLarge,
      large.note_dir_us / small.note_dir_us);
  return 0;
}
