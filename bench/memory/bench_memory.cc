// The peak resident memory of the whole tavelo program (the binary of this
// build, against the test Acme):
//
//  - with 100,000 notes, after start-up, ten Looks with no search and one
//    search of the text, which waits for the text index (target under
//    52 MiB plus half the size of the notes' text);
//  - with 100,000 notes, the resident set after start-up, after ten Looks,
//    after a Get and after 100 saves of a note in the editor that change
//    its title (each target within 1.2 times the resident set after
//    start-up);
//  - with one note of 1 GiB among 2,000, after start-up, a Look, a title
//    change of the big note, a Get and a read of a note's backlinks,
//    against the same steps on the same tree with that note at its usual
//    size (target under 16 MiB more).
//
// The peak is the program's VmHWM read after the last step. The program is
// one process (it starts no helper on these steps).
//
// Environment:
//   TAVELO_BENCH_MEMORY_NOTES  the count of the first measure (default
//                              100000)
//   TAVELO_BENCH_BIG_NOTE_MIB  the size of the big note (default 1024)
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>

#include "notesgen.h"
#include "program.h"

namespace {

using tavelo::Result;
using tavelo::bench::Now;
using tavelo::bench::Program;

constexpr auto kTimeout = std::chrono::seconds(1800);
constexpr double kMiB = 1024;  // KiB in a MiB

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// The program's peak so far, for the progress lines.
double PeakMiB(const Program& p) { return p.PeakKiB().value_or(0) / kMiB; }

// Runs steps on a program started on home; its peak resident set in KiB.
Result<long> Measure(const std::string& home, size_t lines,
                     const std::function<Result<>(Program&)>& steps) {
  double t = Now();
  auto p = Program::Start(home);
  if (!p) return tavelo::Fail(p.error());
  if (auto r = (*p)->WaitForListing(lines, kTimeout); !r) {
    return tavelo::Fail(r.error());
  }
  std::printf("  start-up %.1f s, peak so far %.1f MiB\n", Now() - t,
              PeakMiB(**p));
  std::fflush(stdout);
  if (auto r = steps(**p); !r) return tavelo::Fail(r.error());
  auto peak = (*p)->PeakKiB();
  (*p)->Kill();
  return peak;
}

Result<> Looks(Program& p, int count) {
  double t = Now();
  for (int i = 0; i < count; ++i) {
    if (auto r = p.ExecuteAndWait("Look", kTimeout); !r) return r;
  }
  std::printf("  %d Looks %.1f s, peak so far %.1f MiB\n", count, Now() - t,
              PeakMiB(p));
  std::fflush(stdout);
  return {};
}

// A Markdown note with a YAML-style block at the top of the tree.
Result<std::string> MarkdownNote(const std::string& dir) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), ::closedir);
  if (!d) return tavelo::Fail("cannot list {}", dir);
  while (struct dirent* e = ::readdir(d.get())) {
    std::string name = e->d_name;
    if (e->d_type != DT_REG || !name.ends_with(".md")) continue;
    char head[4] = {};
    int fd = ::open((dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = ::read(fd, head, 4);
    ::close(fd);
    if (n == 4 && std::string_view(head, 4) == "---\n") return name;
  }
  return tavelo::Fail("no Markdown note in {}", dir);
}

// Appends mib MiB of plain sentences to the file.
Result<> Grow(const std::string& path, int mib) {
  std::string chunk;
  while (chunk.size() < (1u << 20)) {
    chunk += "A long note goes on and on about nothing in particular. ";
    if (chunk.size() % 7 == 0) chunk += "\n\n";
  }
  chunk.resize(1u << 20);
  chunk.back() = '\n';
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return tavelo::Fail("open {}", path);
  for (int i = 0; i < mib; ++i) {
    if (::write(fd, chunk.data(), chunk.size()) !=
        static_cast<ssize_t>(chunk.size())) {
      ::close(fd);
      return tavelo::Fail("write {}", path);
    }
  }
  ::close(fd);
  return {};
}

int MemoryWithManyNotes() {
  const int n = EnvInt("TAVELO_BENCH_MEMORY_NOTES", 100000);
  std::printf("Peak memory with %d notes after start-up and ten Looks:\n", n);
  double t = Now();
  auto home = tavelo::bench::Home::Generate(n);
  if (!home) {
    std::fprintf(stderr, "bench_memory: %s\n", home.error().message().c_str());
    return 1;
  }
  std::printf("  tree generated in %.1f s\n", Now() - t);
  // The notes' text, which the index of their words is held against.
  double text_mib = 0;
  for (const auto& e :
       std::filesystem::recursive_directory_iterator((*home)->Notes())) {
    if (e.is_regular_file()) text_mib += e.file_size() / (kMiB * kMiB);
  }
  auto peak = Measure(
      (*home)->dir(), static_cast<size_t>(n), [](Program& p) -> Result<> {
        if (auto r = Looks(p, 10); !r) return r;
        // A search of the text waits for the index.
        double t = Now();
        if (auto r = p.WriteService("search", "text:tavelo"); !r) {
          return r;
        }
        std::printf("  a text search %.1f s\n", Now() - t);
        return {};
      });
  if (!peak) {
    std::fprintf(stderr, "bench_memory: %s\n", peak.error().message().c_str());
    return 1;
  }
  const double target = 52 + text_mib / 2;
  bool ok = *peak / kMiB < target;
  std::printf(
      "  peak resident %.1f MiB with the text index of %.1f MiB of "
      "notes, target under 52 + %.1f = %.1f MiB: %s\n",
      *peak / kMiB, text_mib, text_mib / 2, target, ok ? "ok" : "FAIL");
  return 0;
}

// Saves the note of the editor window win with the title written over its
// block's title, and waits until the window followed the renamed file.
Result<> SaveTitle(Program& p, int win, const std::string& title) {
  auto& acme = p.acme();
  auto body = acme.Body(win);
  if (!body) return tavelo::Fail(body.error());
  size_t at = body->find("title:");
  if (at == std::string::npos) return tavelo::Fail("no title line");
  at = body->find_first_not_of(' ', at + 6);
  size_t end = body->find('\n', at);
  auto chars = [&](size_t n) {
    int q = 0;
    for (size_t i = 0; i < n; ++i)
      q += (static_cast<unsigned char>((*body)[i]) & 0xC0) != 0x80;
    return q;
  };
  if (auto r = acme.Select(win, chars(at), chars(end)); !r) return r;
  if (auto r = acme.Type(win, title); !r) return r;
  auto before = acme.Name(win);
  if (!before) return tavelo::Fail(before.error());
  if (auto r = acme.Save(win); !r) return r;
  if (!acme.WaitFor([&] { return acme.Name(win).value_or("") != *before; },
                    kTimeout)) {
    return tavelo::Fail("the window did not follow the save");
  }
  return {};
}

int MemoryStaysFlat() {
  const int n = EnvInt("TAVELO_BENCH_MEMORY_NOTES", 100000);
  std::printf(
      "\nResident memory with %d notes after start-up, ten Looks, a Get and "
      "100 saves:\n",
      n);
  auto home = tavelo::bench::Home::Generate(n);
  if (!home) {
    std::fprintf(stderr, "bench_memory: %s\n", home.error().message().c_str());
    return 1;
  }
  auto name = MarkdownNote((*home)->Notes());
  if (!name) {
    std::fprintf(stderr, "bench_memory: %s\n", name.error().message().c_str());
    return 1;
  }
  auto p = Program::Start((*home)->dir());
  if (!p) {
    std::fprintf(stderr, "bench_memory: %s\n", p.error().message().c_str());
    return 1;
  }
  Program& prog = **p;
  double start = 0;
  bool ok = true;
  auto report = [&](const char* after) {
    // The listing is redrawn after a change, up to 200 ms later: the
    // program is let settle first.
    ::usleep(700 * 1000);
    double rss = prog.RssKiB().value_or(0) / kMiB;
    if (start == 0) start = rss;
    bool within = rss <= 1.2 * start;
    ok = ok && within;
    std::printf(
        "  after %-12s %7.1f MiB, %.2f times start-up (target 1.2): %s\n",
        after, rss, rss / start, within ? "ok" : "FAIL");
    std::fflush(stdout);
  };
  auto fail = [&](const tavelo::Error& e) {
    std::fprintf(stderr, "bench_memory: %s\n", e.message().c_str());
    prog.Kill();
    return 1;
  };
  if (auto r = prog.WaitForListing(static_cast<size_t>(n), kTimeout); !r)
    return fail(r.error());
  report("start-up");
  if (auto r = Looks(prog, 10); !r) return fail(r.error());
  report("10 Looks");
  if (auto r = prog.ExecuteAndWait("Get", kTimeout); !r) return fail(r.error());
  report("a Get");
  for (int i = 0; i < 2; ++i) {
    if (auto r = prog.ExecuteAndWait("Get", kTimeout); !r)
      return fail(r.error());
  }
  report("3 Gets");
  const std::string path = (*home)->Notes() + "/" + *name;
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  int win = prog.acme().CreateWindow(path, text);
  double t = Now();
  for (int i = 0; i < 100; ++i) {
    if (auto r = SaveTitle(prog, win, fmt::format("Saved title {}", i)); !r)
      return fail(r.error());
  }
  std::printf("  100 saves %.1f s\n", Now() - t);
  (void)prog.acme().WaitForEventReader(prog.window(), kTimeout);
  report("100 saves");
  prog.Kill();
  std::printf("  resident memory flat: %s\n", ok ? "ok" : "FAIL");
  return 0;
}

int MemoryWithBigNote() {
  const int n = 2000;
  const int mib = EnvInt("TAVELO_BENCH_BIG_NOTE_MIB", 1024);
  std::printf(
      "\nPeak memory with one note of %d MiB among %d, beside the "
      "same tree with that note small:\n",
      mib, n);
  auto home = tavelo::bench::Home::Generate(n);
  if (!home) {
    std::fprintf(stderr, "bench_memory: %s\n", home.error().message().c_str());
    return 1;
  }
  const std::string notes = (*home)->Notes();
  auto name = MarkdownNote(notes);
  if (!name) {
    std::fprintf(stderr, "bench_memory: %s\n", name.error().message().c_str());
    return 1;
  }
  const std::string id = name->substr(0, 15);
  int flips = 0;
  auto steps = [&](Program& p) -> Result<> {
    if (auto r = Looks(p, 1); !r) return r;
    double t = Now();
    std::string title = flips++ % 2 ? "Big note one" : "Big note two";
    if (auto r = p.WriteService("n/" + id + "/title", title); !r) {
      return tavelo::Fail("title change: {}", r.error().message());
    }
    (void)p.acme().WaitForEventReader(p.window(), kTimeout);
    std::printf("  title change %.1f s, peak so far %.1f MiB\n", Now() - t,
                PeakMiB(p));
    t = Now();
    if (auto r = p.ExecuteAndWait("Get", kTimeout); !r) return r;
    std::printf("  Get %.1f s, peak so far %.1f MiB\n", Now() - t, PeakMiB(p));
    t = Now();
    if (auto r = p.ReadService("n/" + id + "/backlinks"); !r) {
      return tavelo::Fail("backlinks: {}", r.error().message());
    }
    std::printf("  backlinks %.1f s, peak so far %.1f MiB\n", Now() - t,
                PeakMiB(p));
    std::fflush(stdout);
    return {};
  };
  std::printf(" with the note small:\n");
  auto small = Measure((*home)->dir(), n, steps);
  if (!small) {
    std::fprintf(stderr, "bench_memory: %s\n", small.error().message().c_str());
    return 1;
  }
  // The title change renamed the note: find it again.
  std::string path;
  {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(notes.c_str()), ::closedir);
    while (d && (path.empty())) {
      struct dirent* e = ::readdir(d.get());
      if (e == nullptr) break;
      if (std::string_view(e->d_name).starts_with(id))
        path = notes + "/" + e->d_name;
    }
  }
  double t = Now();
  if (path.empty()) {
    std::fprintf(stderr, "bench_memory: note %s is gone\n", id.c_str());
    return 1;
  }
  if (auto r = Grow(path, mib); !r) {
    std::fprintf(stderr, "bench_memory: %s\n", r.error().message().c_str());
    return 1;
  }
  std::printf(" with the note grown to %d MiB (written in %.1f s):\n", mib,
              Now() - t);
  auto big = Measure((*home)->dir(), n, steps);
  if (!big) {
    std::fprintf(stderr, "bench_memory: %s\n", big.error().message().c_str());
    return 1;
  }
  double extra = static_cast<double>(*big - *small) / kMiB;
  std::printf(
      "  peak resident %.1f MiB with the big note, %.1f MiB without: "
      "%.1f MiB more, target under 16 MiB: %s\n",
      *big / kMiB, *small / kMiB, extra, extra < 16 ? "ok" : "FAIL");
  return 0;
}

}  // namespace

int main() {
  int status = MemoryWithManyNotes();
  std::fflush(stdout);
  status |= MemoryStaysFlat();
  std::fflush(stdout);
  status |= MemoryWithBigNote();
  return status;
}
