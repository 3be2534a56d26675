// The text and link index at 10,000 and 100,000 notes of generated text:
// bodies of a few hundred words drawn from a vocabulary with a Zipf
// spread, links of every form in a few per cent of the notes. Each figure
// is printed beside the floor measured in the same run:
//   queries (median and 99th percentile of 100)  grep -rl over the tree
//   the build                                    one read of every file,
//                                                on the same threads
//   re-reading one note                          (target 2 ms)
//   backlinks, links                             (target 1 ms)
//   memory of the index                          the notes' total text
//
//   TAVELO_BENCH_TEXT_NOTES="10000 100000"  the sizes (the default)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "service/note_index.h"
#include "service/server.h"
#include "store/loader.h"

namespace tavelo {
namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Words of the vocabulary: pronounceable, distinct, some with accents.
std::vector<std::string> Vocabulary(size_t n, std::mt19937_64& rng) {
  // The accented syllables take more than one byte per letter in UTF-8, which the prefix queries
  // in Run have to allow for.
  static const char* kSyll[] = {"ka",  "lo",  "mi",  "nu",  "pe",  "ra",  "si",
                                "to",  "vu",  "ze",  "bra", "cho", "dri", "fle",
                                "gru", "plo", "stu", "tré", "ño",  "çi"};
  std::vector<std::string> words;
  std::unordered_set<std::string> seen;
  // Ends only when n distinct words are found. One to four of 20 syllables give at most 168,420
  // strings, so n has to stay well below that; Generate asks for 50,000.
  while (words.size() < n) {
    std::string w;
    int parts = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < parts; ++i) w += kSyll[rng() % std::size(kSyll)];
    // Repeats are dropped and the order of first appearance is kept. That order matters: a word's
    // position here is its frequency rank in the generated text.
    if (seen.insert(w).second) words.push_back(w);
  }
  return words;
}

// Draws ranks with probability proportional to 1/rank.
class Zipf {
 public:
  // Builds the cumulative distribution. For n = 3 the running sums 1, 1.5 and 1.833 become about
  // 0.545, 0.818 and 1. The last entry is the sum divided by itself, exactly 1, so a draw always
  // finds an entry.
  explicit Zipf(size_t n) {
    double sum = 0;
    cdf_.reserve(n);
    for (size_t i = 1; i <= n; ++i) {
      sum += 1.0 / static_cast<double>(i);
      cdf_.push_back(sum);
    }
    for (double& c : cdf_) c /= sum;
  }
  // Returns a zero-based index, found by binary search for the first entry not below u. With the
  // three entries above, u = 0.6 gives 1, the second most common.
  size_t operator()(std::mt19937_64& rng) const {
    double u = std::uniform_real_distribution<double>(0, 1)(rng);
    return static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), u) -
                               cdf_.begin());
  }

 private:
  std::vector<double> cdf_;
};

// ids, titles and rels run in parallel, indexed by note number. bytes counts the whole files,
// front matter included.
struct Tree {
  std::string dir;
  std::vector<std::string> ids, titles, rels;
  std::vector<std::string> vocab;
  size_t bytes = 0;
};

// The fixed seed makes the tree repeatable, so adding, removing or reordering a draw from rng
// changes everything after it. Identifiers, titles and paths are complete before the first body is
// written, because a body may link to a later note.
Tree Generate(const std::string& dir, int n) {
  std::mt19937_64 rng(42);
  Tree t;
  t.dir = dir;
  t.vocab = Vocabulary(50000, rng);
  Zipf zipf(t.vocab.size());
  std::filesystem::create_directories(dir + "/sub");
  for (int i = 0; i < n; ++i) {
    // One note per second of a day, then the next month, then the next day of the month. Note
    // 90061 has s = 3661 and becomes 20240201T010101. Days stop at 28 to be valid in every month,
    // and identifiers stay unique for 86400 * 12 * 28 notes.
    int s = i % 86400;
    char id[32];
    std::snprintf(id, sizeof id, "2024%02d%02dT%02d%02d%02d",
                  1 + (i / 86400) % 12, 1 + (i / 86400 / 12) % 28, s / 3600,
                  (s / 60) % 60, s % 60);
    t.ids.push_back(id);
    // The number at the end makes each title unique, so a link by title has one target.
    t.titles.push_back("note " + t.vocab[rng() % 2000] + " " +
                       std::to_string(i));
  }
  for (int i = 0; i < n; ++i) {
    std::string slug = t.titles[i];
    std::replace(slug.begin(), slug.end(), ' ', '-');
    // Every fifth note goes to the subdirectory: note 10 becomes sub/20240101T000010--n10.md.
    std::string rel = std::string(i % 5 == 0 ? "sub/" : "") + t.ids[i] + "--" +
                      "n" + std::to_string(i) + ".md";
    t.rels.push_back(rel);
  }
  for (int i = 0; i < n; ++i) {
    std::ostringstream body;
    body << "---\ntitle: " << t.titles[i] << "\n---\n\n";
    int words = 200 + static_cast<int>(rng() % 300);
    for (int w = 0; w < words; ++w) {
      body << t.vocab[zipf(rng)];
      body << ((w % 17 == 16) ? ".\n" : " ");
    }
    body << "\n";
    // Links of every form in about 3% of the notes.
    if (rng() % 100 < 3) {
      auto other = [&] { return static_cast<size_t>(rng() % n); };
      size_t a = other(), b = other(), c = other(), d = other(), e = other();
      // The five targets are drawn independently, so they can repeat or be the note itself. The
      // last link stays unresolved, since every title begins with "note ".
      body << "tavelo:" << t.ids[a] << " [[" << t.ids[b] << "|see]] [["
           << t.titles[c] << "]] [md](" << t.rels[d] << ") [[file:" << t.rels[e]
           << "][org]] [[No Such Note]]\n";
    }
    std::string text = body.str();
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // anything loads it.
    std::ofstream(dir + "/" + t.rels[i]) << text;
    t.bytes += text.size();
  }
  return t;
}

// Reads every note file once, whole, on threads threads.
double ReadAllMs(const note::Results& notes, unsigned threads) {
  auto start = Clock::now();
  std::atomic<size_t> next{0};
  auto work = [&] {
    std::string buf;
    // The shared counter hands each index to exactly one thread; a thread stops when it draws one
    // past the end.
    for (size_t i; (i = next.fetch_add(1)) < notes.size();) {
      int fd = ::open(notes[i]->path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char chunk[65536];
      while (::read(fd, chunk, sizeof chunk) > 0) {
      }
      ::close(fd);
    }
  };
  std::vector<std::thread> ts;
  // Starts at 1 because the calling thread works too: 4 threads means three started here. Starting
  // and joining them is part of the time.
  for (unsigned t = 1; t < threads; ++t) ts.emplace_back(work);
  work();
  for (auto& t : ts) t.join();
  return Ms(Clock::now() - start);
}

// The time covers starting the process as well as the search. Output is discarded, and the exit
// status is ignored.
double GrepMs(const std::string& dir, std::vector<std::string> argv) {
  process::Options opts;
  opts.dir = dir;
  opts.out = process::kNull;
  auto start = Clock::now();
  auto pid = process::Spawn(argv, opts);
  if (pid) (void)process::Wait(*pid);
  return Ms(Clock::now() - start);
}

size_t RssBytes() {
  std::ifstream statm("/proc/self/statm");
  size_t pages = 0, rss = 0;
  // The second field of statm is the resident set in pages. If the file can't be read, the result
  // is 0.
  statm >> pages >> rss;
  return rss * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

struct Stats {
  double median, p99;
};

// Times only Select, not the parsing of the query. hits adds up the notes found, while cut counts
// queries whose result was cut. queries must not be empty, as the percentiles index into the
// times.
Stats Measure(const std::vector<std::string>& queries, service::Server& srv,
              size_t* hits, size_t* cut) {
  std::vector<double> ms;
  *hits = 0;
  *cut = 0;
  for (const std::string& q : queries) {
    auto filters = service::ParseFilterQuery(q);
    if (!filters) {
      std::fprintf(stderr, "%s: %s\n", q.c_str(),
                   filters.error().message().c_str());
      std::exit(1);
    }
    auto start = Clock::now();
    service::Selection s = srv.Select(*filters);
    ms.push_back(Ms(Clock::now() - start));
    *hits += s.notes.size();
    if (s.cut) ++*cut;
  }
  std::sort(ms.begin(), ms.end());
  // With 100 queries these are elements 50 and 99, with 5 they are 2 and 4, so in both cases p99
  // is the slowest query.
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

void Run(int n) {
  std::string dir = std::filesystem::temp_directory_path().string() +
                    "/tavelo-bench-text-" + std::to_string(::getpid());
  std::printf("-- %d notes\n", n);
  Tree tree = Generate(dir, n);
  auto loaded = store::LoadAll(dir);
  if (!loaded) {
    std::fprintf(stderr, "load: %s\n", loaded.error().message().c_str());
    std::exit(1);
  }
  note::Results notes = std::move(*loaded);
  std::printf("text: %.1f MiB in %zu notes\n", tree.bytes / 1048576.0,
              notes.size());

  // The build beside one read of every file, on the same four threads;
  // the page cache is warm for both (the generator just wrote the files).
  ReadAllMs(notes, 4);
  // The best of three rounds is kept for both, starting from a value larger than any real time.
  double read_ms = 1e18, build_ms = 1e18;
  size_t rss_before = RssBytes(), rss_after = 0, index_bytes = 0;
  for (int round = 0; round < 3; ++round) {
    read_ms = std::min(read_ms, ReadAllMs(notes, 4));
    // A fresh index each round, destroyed at its end, so every build starts from nothing.
    service::NoteIndex index;
    auto start = Clock::now();
    index.BuildNow(notes, dir, 4);
    build_ms = std::min(build_ms, Ms(Clock::now() - start));
    // Memory is taken in the first round only: later builds can reuse heap pages freed by earlier
    // ones, and the growth of the process would come out too small.
    if (round == 0) {
      rss_after = RssBytes();
      index_bytes = index.MemoryBytes();
    }
  }
  std::printf(
      "build: %.0f ms; one read of every file: %.0f ms; ratio %.2f "
      "(target at most 1.5)\n",
      build_ms, read_ms, build_ms / read_ms);
  // Dividing by 2097152, twice a MiB, prints half the text's size directly.
  std::printf(
      "memory: index %.1f MiB (counted), process grew %.1f MiB; "
      "0.5 x text = %.1f MiB\n",
      index_bytes / 1048576.0,
      (static_cast<double>(rss_after) - rss_before) / 1048576.0,
      tree.bytes / 2097152.0);

  service::Server srv(notes, dir, {});
  // Without this wait the first queries could be timed against an index still being built.
  srv.Index().WaitReady();
  // Words by rank: rank 1 is the most common.
  auto word = [&](size_t rank) { return tree.vocab[rank]; };
  std::vector<std::string> rare, common, phrase, prefix, both, regex;
  for (int i = 0; i < 100; ++i) {
    // Positions 20000 to 29603, all within the vocabulary of 50,000. The common words below are
    // just five, each asked 20 times.
    rare.push_back("text:" + word(20000 + i * 97));
    common.push_back("text:" + word(i % 5));
    phrase.push_back("text:\"" + word(i % 5) + " " + word(10 + i % 7) + "\"");
    std::string w = word(300 + i);
    // Cuts after four bytes, then moves past UTF-8 continuation bytes so that no letter is split:
    // "braño" has the second byte of ñ at offset 4, so the cut moves to 5 and the query is
    // "brañ*". A shorter word is taken whole.
    size_t cut = 4;
    while (cut < w.size() &&
           (static_cast<unsigned char>(w[cut]) & 0xC0) == 0x80) {
      ++cut;
    }
    prefix.push_back("text:" + w.substr(0, cut) + "*");
    both.push_back("text:" + word(50 + i) + " text:" + word(500 + i));
  }
  for (int i = 0; i < 5; ++i) {
    regex.push_back("text:/" + word(1000 + i) + " [a-z]+ " + word(i) + "/");
  }
  struct Kind {
    const char* name;
    const std::vector<std::string>* queries;
  } kinds[] = {{"rare word", &rare},    {"common word", &common},
               {"phrase", &phrase},     {"prefix", &prefix},
               {"two-word AND", &both}, {"regex", &regex}};
  // The same word as the first rare query, searched twice with the faster run kept. This one time
  // is the floor for every kind except the regex.
  double grep_ms = GrepMs(dir, {"grep", "-rl", "-F", word(20000), "."});
  grep_ms =
      std::min(grep_ms, GrepMs(dir, {"grep", "-rl", "-F", word(20000), "."}));
  // The same pattern as the first regex query.
  double grep_e_ms =
      GrepMs(dir, {"grep", "-rlE", word(1000) + " [a-z]+ " + word(0), "."});
  std::printf("floor: grep -rl -F WORD %.0f ms; grep -rlE %.0f ms\n", grep_ms,
              grep_e_ms);
  for (const Kind& k : kinds) {
    size_t hits = 0, cut = 0;
    Stats s = Measure(*k.queries, srv, &hits, &cut);
    double floor = std::string(k.name) == "regex" ? grep_e_ms : grep_ms;
    std::printf(
        "%-13s median %8.3f ms  p99 %8.3f ms  (%zu hits in all, %zu of %zu "
        "cut at the bound)  %.0fx faster than grep\n",
        k.name, s.median, s.p99, hits, cut, k.queries->size(),
        floor / s.median);
    std::fflush(stdout);
  }

  // Backlinks and links of notes that have them, the links resolved once.
  std::vector<std::string> linked;
  // Every seventh note up to 100 of them: notes 0, 7 and so on to 693 in a large enough tree.
  for (size_t i = 0; i < tree.ids.size() && linked.size() < 100; i += 7) {
    linked.push_back(tree.ids[i]);
  }
  // The first call is timed alone because it pays for resolving the links. The loop below asks for
  // the same note again, by then without that cost.
  auto start = Clock::now();
  (void)srv.GetBacklinks(linked[0]);
  double first_ms = Ms(Clock::now() - start);
  std::vector<double> back, out;
  for (const std::string& id : linked) {
    start = Clock::now();
    (void)srv.GetBacklinks(id);
    back.push_back(Ms(Clock::now() - start));
    start = Clock::now();
    (void)srv.Index().Outlinks(id);
    out.push_back(Ms(Clock::now() - start));
  }
  std::sort(back.begin(), back.end());
  std::sort(out.begin(), out.end());
  std::printf(
      "backlinks median %.3f ms, links median %.3f ms (target 1 ms); "
      "first after a change %.1f ms\n",
      back[back.size() / 2], out[out.size() / 2], first_ms);

  // Re-reading one note after a save.
  std::vector<double> re;
  for (int i = 0; i < 50; ++i) {
    // Steps of 13 spread the 50 notes out; the remainder keeps the index in range, so a small tree
    // sees repeats.
    const auto& rec = notes[static_cast<size_t>(i) * 13 % notes.size()];
    std::ofstream(rec->path, std::ios::app) << "added" << i << "\n";
    // The clock starts after the append is written and closed, so only the index's update is
    // measured.
    start = Clock::now();
    srv.Index().Update(rec);
    re.push_back(Ms(Clock::now() - start));
  }
  std::sort(re.begin(), re.end());
  std::printf(
      "re-read of one note: median %.3f ms, max %.3f ms (target 2 ms)\n",
      re[re.size() / 2], re.back());
  // The next size uses the same directory name, so leftover notes would be loaded with its own.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavelo

int main() {
  const char* env = std::getenv("TAVELO_BENCH_TEXT_NOTES");
  std::istringstream sizes(env ? env : "10000 100000");
  // Stops at the first item that isn't a number, so "1000 x 5" runs 1000 only. A variable that is
  // set but empty runs nothing.
  for (int n; sizes >> n;) tavelo::Run(n);
  return 0;
}
