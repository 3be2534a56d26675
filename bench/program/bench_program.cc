// The program end to end, each figure beside its floor measured in the
// same run on the same tree, and the same figures at growing note counts:
//
//  - start-up until the listing is shown (build/tavelo against the test
//    Acme), beside reading every note file once plus writing the listing
//    into a window (target within 2 times);
//  - Look with no search until the listing is written, beside one read of
//    the service's index plus writing the same listing into a window
//    (within 1.5 times);
//  - Get over an unchanged tree until the listing is written again, beside
//    reading every note file once (within 2 times);
//  - a title change through the service's "title" file until the reply,
//    beside one crash-safe rewrite and rename of a copy of the same file
//    (within 2 times);
//  - the same until the listing window shows the new title, beside that
//    rewrite plus one edit of one line of a window by address (within 2
//    times);
//  - the backlinks of one note read from the service, beside `grep -rl`
//    over the same tree (at most 1 time).
//
// Then, for each count of the scaling run, the cost per note (per change
// for the title) against the cost at the smallest count (target within
// 1.2 times). A measure and its floor take turns, a few rounds each, and
// the median of each is quoted.
//
// Environment:
//   TAVELO_BENCH_NOTES    the count for the ratios (default 10000)
//   TAVELO_BENCH_SIZES    the counts of the scaling run (default
//                         "2000 20000"; "" skips it)
//   TAVELO_BENCH_BIG=1    adds 200000 to the scaling run
//   TAVELO_BENCH_BUDGET   seconds spent on one measure and its floor at one
//                         count before it stops taking more rounds
//                         (default 10; one round is always taken)
#include <dirent.h>
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "floors.h"
#include "notesgen.h"
#include "program.h"

namespace {

using tavelo::Result;
using tavelo::bench::Now;
using tavelo::bench::Program;

constexpr auto kTimeout = std::chrono::seconds(900);
constexpr int kMaxRounds = 7;

struct Measure {
  std::string name;
  std::string floor_name;
  double target = 0;     // the ratio to the floor to stay within
  bool per_note = true;  // scales with the count (else a cost per call)
};

const std::vector<Measure>& Measures() {
  static const std::vector<Measure> m = {
      {"start-up", "read every note + write listing", 2, true},
      {"Look", "index read + write listing", 1.5, true},
      {"Get", "read every note", 2, true},
      {"title change", "rewrite + rename", 2, false},
      {"title drawn", "rewrite + rename + one-line edit", 2, false},
      {"backlinks", "grep -rl", 1, true},
  };
  return m;
}

// Median seconds of each side at one count.
struct Figure {
  double value = 0, floor = 0;
  int rounds = 0;
  std::string error;
};

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Budget() {
  const char* b = std::getenv("TAVELO_BENCH_BUDGET");
  return b && *b ? std::atof(b) : 10;
}

// Takes turns: floor, measure, floor, measure... Each callback returns
// its own elapsed seconds (so set-up is left out) or an error.
Figure Alternate(const std::function<Result<double>()>& measure,
                 const std::function<Result<double>()>& floor) {
  Figure f;
  std::vector<double> ms, fs;
  double start = Now(), budget = Budget();
  while (f.rounds < kMaxRounds && (f.rounds == 0 || Now() - start < budget)) {
    auto a = floor();
    if (!a) {
      f.error = "floor: " + a.error().message();
      return f;
    }
    auto b = measure();
    if (!b) {
      f.error = b.error().message();
      return f;
    }
    fs.push_back(*a);
    ms.push_back(*b);
    ++f.rounds;
  }
  f.value = Median(ms);
  f.floor = Median(fs);
  return f;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The note of the tree that most notes link to, and a Markdown note with a
// YAML-style block at the top of the tree (where a fifth of the notes are)
// to retitle.
struct Picks {
  std::string linked;
  tavelo::notesgen::Note retitled;
};

Result<Picks> Pick(const std::string& notes_dir) {
  Picks p;
  std::map<std::string, int> links;
  std::vector<std::string> stack = {notes_dir};
  while (!stack.empty()) {
    std::string d = stack.back();
    stack.pop_back();
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(d.c_str()), ::closedir);
    if (!dir) continue;
    while (struct dirent* e = ::readdir(dir.get())) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      std::string full = d + "/" + name;
      if (e->d_type == DT_DIR) {
        stack.push_back(full);
        continue;
      }
      std::string text = ReadWhole(full);
      for (size_t at = 0; (at = text.find("tavelo:", at)) != std::string::npos;
           at += 7) {
        ++links[text.substr(at + 7, 15)];
      }
      if (d == notes_dir && p.retitled.path.empty() && name.ends_with(".md") &&
          text.starts_with("---\n")) {
        p.retitled.path = full;
        p.retitled.identifier = name.substr(0, 15);
      }
    }
  }
  int most = -1;
  for (const auto& [id, c] : links) {
    if (c > most) p.linked = id, most = c;
  }
  if (p.linked.empty() || p.retitled.path.empty()) {
    return tavelo::Fail("no note to link to or to retitle");
  }
  return p;
}

// The title line of a YAML-style block with the title replaced.
std::string Retitled(const std::string& text, const std::string& title) {
  size_t at = text.find("\ntitle:");
  if (at == std::string::npos) return text;
  size_t end = text.find('\n', at + 1);
  return text.substr(0, at) + "\ntitle:      " + title + text.substr(end);
}

std::vector<int> ScalingSizes() {
  std::vector<int> sizes;
  const char* s = std::getenv("TAVELO_BENCH_SIZES");
  std::istringstream in(s ? s : "2000 20000");
  for (int n; in >> n;) sizes.push_back(n);
  const char* big = std::getenv("TAVELO_BENCH_BIG");
  if (big && std::string(big) == "1") sizes.push_back(200000);
  std::sort(sizes.begin(), sizes.end());
  sizes.erase(std::unique(sizes.begin(), sizes.end()), sizes.end());
  return sizes;
}

void PrintFigure(int n, const Measure& m, const Figure& f) {
  if (!f.error.empty()) {
    std::printf("%7d  %-13s FAILED: %s\n", n, m.name.c_str(), f.error.c_str());
    std::fflush(stdout);
    return;
  }
  double ratio = f.value / f.floor;
  std::printf(
      "%7d  %-13s %10.2f ms  beside %-32s %9.2f ms  ratio %7.2f "
      "(target %s %.1f) %s  [%d rounds]\n",
      n, m.name.c_str(), f.value * 1e3, m.floor_name.c_str(), f.floor * 1e3,
      ratio, m.target == 1 ? "at most" : "within", m.target,
      ratio <= m.target ? "ok  " : "FAIL", f.rounds);
  std::fflush(stdout);
}

// Every measure at n notes, in the order of Measures().
Result<std::vector<Figure>> RunAt(int n) {
  double t0 = Now();
  auto home = tavelo::bench::Home::Generate(n);
  if (!home) return tavelo::Fail(home.error());
  const std::string notes = (*home)->Notes();
  auto picks = Pick(notes);
  if (!picks) return tavelo::Fail(picks.error());
  std::printf("%7d  (tree generated in %.1f s)\n", n, Now() - t0);
  std::fflush(stdout);
  const size_t lines = static_cast<size_t>(n);
  std::vector<Figure> figures;

  // Start-up, a new program (and Acme) each round; the last one stays for
  // the other measures.
  std::unique_ptr<Program> prog;
  std::string listing;
  std::unique_ptr<tavelo::bench::WindowWriter> writer;
  int scratch = -1;
  auto startup = [&]() -> Result<double> {
    prog.reset();
    writer.reset();
    double t = Now();
    auto p = Program::Start((*home)->dir());
    if (!p) return tavelo::Fail(p.error());
    if (auto r = (*p)->WaitForListing(lines, kTimeout); !r) {
      return tavelo::Fail(r.error());
    }
    double took = Now() - t;
    prog = std::move(*p);
    if (listing.empty()) listing = *prog->acme().Body(prog->window());
    scratch = prog->acme().CreateWindow("/bench/scratch");
    auto w = tavelo::bench::WindowWriter::Dial(prog->ns(), scratch);
    if (!w) return tavelo::Fail(w.error());
    writer = std::move(*w);
    return took;
  };
  // The floor needs a window to write into: the first start-up runs once
  // before the rounds, untimed, and warms the page cache for both sides.
  if (auto r = startup(); !r) return tavelo::Fail(r.error());
  auto read_and_write = [&]() -> Result<double> {
    double t = Now();
    auto bytes = tavelo::bench::ReadEveryFile(notes);
    if (!bytes) return tavelo::Fail(bytes.error());
    if (auto w = writer->Replace(listing); !w) return tavelo::Fail(w.error());
    return Now() - t;
  };
  figures.push_back(Alternate(startup, read_and_write));
  PrintFigure(n, Measures()[0], figures.back());
  if (!prog) return figures;

  figures.push_back(Alternate(
      [&]() -> Result<double> {
        double t = Now();
        if (auto r = prog->ExecuteAndWait("Look", kTimeout); !r) {
          return tavelo::Fail(r.error());
        }
        return Now() - t;
      },
      [&]() -> Result<double> {
        double t = Now();
        auto index = prog->ReadService("index");
        if (!index) return tavelo::Fail(index.error());
        if (auto w = writer->Replace(listing); !w)
          return tavelo::Fail(w.error());
        return Now() - t;
      }));
  if (auto body = prog->acme().Body(prog->window());
      figures.back().error.empty() &&
      tavelo::bench::CountLines(*body) != lines) {
    figures.back().error = "the listing lacks notes after Look";
  }
  PrintFigure(n, Measures()[1], figures.back());

  figures.push_back(Alternate(
      [&]() -> Result<double> {
        double t = Now();
        if (auto r = prog->ExecuteAndWait("Get", kTimeout); !r) {
          return tavelo::Fail(r.error());
        }
        return Now() - t;
      },
      [&]() -> Result<double> {
        double t = Now();
        auto bytes = tavelo::bench::ReadEveryFile(notes);
        if (!bytes) return tavelo::Fail(bytes.error());
        return Now() - t;
      }));
  PrintFigure(n, Measures()[2], figures.back());

  // The title alternates between two values, so that every write renames.
  // The floor works on a copy in a directory of its own beside the notes.
  const std::string title_file = "n/" + picks->retitled.identifier + "/title";
  const std::string scratch_dir = (*home)->dir() + "/floor";
  ::mkdir(scratch_dir.c_str(), 0755);
  const std::string original = ReadWhole(picks->retitled.path);
  std::string copy =
      scratch_dir + "/" + picks->retitled.identifier + "--copy.md";
  {
    std::ofstream out(copy, std::ios::binary);
    out << original;
  }
  int flips = 0, floor_flips = 0;
  const char* kTitles[2] = {"Benchmark title one", "Benchmark title two"};
  figures.push_back(Alternate(
      [&]() -> Result<double> {
        const char* title = kTitles[flips++ % 2];
        double t = Now();
        if (auto r = prog->WriteService(title_file, title); !r) {
          return tavelo::Fail(r.error());
        }
        double took = Now() - t;
        // The listing is redrawn after a change: let that redraw come and
        // go before the next round, so that a round never waits behind the
        // drawing of the one before. The window is looked at every 10 ms,
        // not at each of the drawing's writes.
        const auto until = std::chrono::steady_clock::now() + kTimeout;
        for (;;) {
          ::usleep(10 * 1000);
          auto body = prog->acme().Body(prog->window());
          if (body && body->find(title) != std::string::npos &&
              tavelo::bench::CountLines(*body) == lines)
            break;
          if (std::chrono::steady_clock::now() > until) {
            return tavelo::Fail("the listing does not show the new title");
          }
        }
        (void)prog->acme().WaitForEventReader(prog->window(), kTimeout);
        return took;
      },
      [&]() -> Result<double> {
        const char* title = kTitles[floor_flips++ % 2];
        std::string next = scratch_dir + "/" + picks->retitled.identifier +
                           "--" + (floor_flips % 2 ? "one" : "two") + ".md";
        double t = Now();
        std::string text = ReadWhole(copy);
        if (auto r = tavelo::bench::RewriteAndRename(copy, next,
                                                     Retitled(text, title));
            !r) {
          return tavelo::Fail(r.error());
        }
        copy = next;
        return Now() - t;
      }));
  if (figures.back().error.empty()) {
    auto path = prog->ReadService("n/" + picks->retitled.identifier + "/path");
    auto text = path ? ReadWhole(*path) : "";
    if (text.find(kTitles[(flips - 1) % 2]) == std::string::npos) {
      figures.back().error = "the file does not carry the new title";
    }
  }
  PrintFigure(n, Measures()[3], figures.back());

  // The same change until the listing shows it. The listing is redrawn at
  // most every 200 ms: each round starts later than that after the last.
  const std::string retitled_id = picks->retitled.identifier;
  auto shown_line = [&](const char* title) {
    return retitled_id + " | " + title + " | ";
  };
  figures.push_back(Alternate(
      [&]() -> Result<double> {
        const char* title = kTitles[flips++ % 2];
        ::usleep(300 * 1000);
        double t = Now();
        if (auto r = prog->WriteService(title_file, title); !r) {
          return tavelo::Fail(r.error());
        }
        auto& acme = prog->acme();
        const std::string line = shown_line(title);
        if (!acme.WaitFor(
                [&] {
                  auto body = acme.Body(prog->window());
                  return body && body->find(line) != std::string::npos &&
                         !acme.Dirty(prog->window()).value_or(true);
                },
                kTimeout)) {
          return tavelo::Fail("the listing does not show the new title");
        }
        double took = Now() - t;
        (void)acme.WaitForEventReader(prog->window(), kTimeout);
        return took;
      },
      [&]() -> Result<double> {
        const char* title = kTitles[floor_flips++ % 2];
        std::string next = scratch_dir + "/" + retitled_id + "--" +
                           (floor_flips % 2 ? "one" : "two") + ".md";
        const std::string line = shown_line(title) + "tag\n";
        double t = Now();
        std::string text = ReadWhole(copy);
        if (auto r = tavelo::bench::RewriteAndRename(copy, next,
                                                     Retitled(text, title));
            !r) {
          return tavelo::Fail(r.error());
        }
        copy = next;
        if (auto r = writer->Edit(fmt::format("#0,#{}", line.size()), line);
            !r) {
          return tavelo::Fail(r.error());
        }
        return Now() - t;
      }));
  PrintFigure(n, Measures()[4], figures.back());

  const std::string backlinks_file = "n/" + picks->linked + "/backlinks";
  size_t listed = 0, grepped = 0;
  figures.push_back(Alternate(
      [&]() -> Result<double> {
        double t = Now();
        auto b = prog->ReadService(backlinks_file);
        if (!b) return tavelo::Fail(b.error());
        double took = Now() - t;
        listed = tavelo::bench::CountLines(*b);
        return took;
      },
      [&]() -> Result<double> {
        double t = Now();
        auto g = tavelo::bench::GrepFiles(notes, "tavelo:" + picks->linked);
        if (!g) return tavelo::Fail(g.error());
        double took = Now() - t;
        grepped = g->size();
        return took;
      }));
  if (figures.back().error.empty() && listed != grepped) {
    figures.back().error = fmt::format(
        "the service lists {} backlinks, grep -rl {} files", listed, grepped);
  }
  PrintFigure(n, Measures()[5], figures.back());
  return figures;
}

}  // namespace

int main() {
  const char* env = std::getenv("TAVELO_BENCH_NOTES");
  const int notes = env && *env ? std::atoi(env) : 10000;
  int status = 0;

  std::printf("Each figure beside its floor at %d notes:\n", notes);
  auto main = RunAt(notes);
  if (!main) {
    std::fprintf(stderr, "bench_program: %s\n", main.error().message().c_str());
    return 1;
  }
  for (const auto& f : *main) {
    if (!f.error.empty()) status = 1;
  }

  std::vector<int> sizes = ScalingSizes();
  if (sizes.size() < 2) return status;
  std::printf("\nScaling: the same at %zu counts\n", sizes.size());
  std::map<int, std::vector<Figure>> at;
  for (int n : sizes) {
    double t = Now();
    auto r = RunAt(n);
    if (!r) {
      std::fprintf(stderr, "bench_program: %d notes: %s\n", n,
                   r.error().message().c_str());
      return 1;
    }
    at[n] = std::move(*r);
    std::printf("%7d  (all measures took %.0f s)\n", n, Now() - t);
  }
  std::printf(
      "\nCost per note (per change for the title), against the "
      "smallest count (target within 1.2):\n");
  const int base = sizes.front();
  for (size_t i = 0; i < Measures().size(); ++i) {
    const Measure& m = Measures()[i];
    for (int n : sizes) {
      const auto& figs = at[n];
      if (i >= figs.size() || !figs[i].error.empty()) {
        std::printf("  %-13s %7d  no figure\n", m.name.c_str(), n);
        continue;
      }
      const auto& b = at[base];
      double per = figs[i].value / (m.per_note ? n : 1);
      double floor_per = figs[i].floor / (m.per_note ? n : 1);
      std::printf("  %-13s %7d  %10.3f us%s  (floor %8.3f us)", m.name.c_str(),
                  n, per * 1e6, m.per_note ? "/note" : "     ",
                  floor_per * 1e6);
      if (n != base && i < b.size() && b[i].error.empty()) {
        double g = per / (b[i].value / (m.per_note ? base : 1));
        double gf = floor_per / (b[i].floor / (m.per_note ? base : 1));
        std::printf("  x%.2f of %d (floor x%.2f) %s", g, base, gf,
                    g <= 1.2 ? "ok" : "FAIL");
      }
      std::printf("\n");
    }
  }
  return status;
}
