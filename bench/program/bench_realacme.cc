// The program in the real Acme of Plan 9 from User Space, when it is
// installed (else it says so and ends), beside floors measured in the same
// run, at 10,000 and 100,000 generated notes:
//
//  - a title change through the service's "title" file until the listing
//    window shows the new line, beside one crash-safe rewrite and rename
//    of a copy of the note's file plus one edit of one line of a window by
//    address (target within 2 times);
//  - the same title change until the reply, beside the rewrite (within 2
//    times);
//  - Look with no search until the program waits for its next event,
//    beside one read of the service's index plus writing the same listing
//    into a window (within 1.2 times);
//  - Put of 1 and of 100 edited titles in the listing until the program
//    waits for its next event, beside reading the body once plus as many
//    rewrites and renames (within 1.5 times).
//
// A measure and its floor take turns, a few rounds each, and the median
// of each is quoted.
//
// Environment:
//   TAVELO_BENCH_REAL_SIZES   the counts (default "10000 100000")
//   TAVELO_BENCH_MILLION=1    adds 1,000,000
//   TAVELO_BENCH_BUDGET       seconds one measure takes rounds for
//                             (default 10; one round is always taken)
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "9p/conn.h"
#include "9p/namespace.h"
#include "floors.h"
#include "notesgen.h"
#include "realacme/plan9.h"

namespace {

using tavelo::Fail;
using tavelo::Quote;
using tavelo::Result;
using tavelo::realacme::Plan9;
namespace p9 = tavelo::p9;

constexpr int kMaxRounds = 7;
constexpr auto kTimeout = std::chrono::seconds(600);

double Now() {
  return std::chrono::duration<double>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double Budget() {
  const char* b = std::getenv("TAVELO_BENCH_BUDGET");
  return b && *b ? std::atof(b) : 10;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Floor and measure in turns; each callback returns its own seconds.
void Alternate(int n, const std::string& name, const std::string& floor_name,
               double target, const std::function<Result<double>()>& measure,
               const std::function<Result<double>()>& floor) {
  std::vector<double> ms, fs;
  double start = Now();
  while (ms.size() < kMaxRounds && (ms.empty() || Now() - start < Budget())) {
    auto a = floor();
    if (!a) {
      std::printf("%7d  %-12s FAILED: floor: %s\n", n, name.c_str(),
                  a.error().message().c_str());
      return;
    }
    auto b = measure();
    if (!b) {
      std::printf("%7d  %-12s FAILED: %s\n", n, name.c_str(),
                  b.error().message().c_str());
      return;
    }
    fs.push_back(*a);
    ms.push_back(*b);
  }
  double m = Median(ms), f = Median(fs);
  std::printf(
      "%7d  %-12s %10.2f ms  beside %-34s %9.2f ms  ratio %6.2f (target "
      "within %.1f) %s  [%zu rounds]\n",
      n, name.c_str(), m * 1e3, floor_name.c_str(), f * 1e3, m / f, target,
      m / f <= target ? "ok  " : "FAIL", ms.size());
  std::fflush(stdout);
}

// A 9P connection's root, attached as this user.
Result<p9::Fid> Dial(const std::string& socket) {
  auto conn = p9::Conn::Dial(socket);
  if (!conn) return Fail(conn.error());
  if (auto r = (*conn)->Version(8192); !r) return Fail(r.error());
  return (*conn)->Attach(p9::UserName(), "");
}

// One window of the real Acme with its addr and data files kept open.
struct AcmeWindow {
  int id = 0;
  p9::Fid addr, data, ctl;
  Result<> Edit(const std::string& a, std::string_view text) {
    if (auto r = addr.Write(a); !r) return r;
    return data.Write(text);
  }
  p9::Fid body;
  // Whether the body holds text at byte offset at: read through body, so
  // that the window's one address, which its client uses, is left alone.
  bool Holds(uint64_t at, std::string_view text) {
    auto got = body.ReadAt(at, static_cast<uint32_t>(text.size()));
    return got && *got == text;
  }
};

Result<AcmeWindow> OpenWindow(p9::Fid& acme, int id) {
  AcmeWindow w;
  w.id = id;
  const std::string dir = std::to_string(id) + "/";
  auto a = acme.WalkOpen(dir + "addr", p9::ORDWR);
  if (!a) return Fail(a.error());
  auto d = acme.WalkOpen(dir + "data", p9::ORDWR);
  if (!d) return Fail(d.error());
  auto c = acme.WalkOpen(dir + "ctl", p9::ORDWR);
  if (!c) return Fail(c.error());
  auto b = acme.WalkOpen(dir + "body", p9::OREAD);
  if (!b) return Fail(b.error());
  w.body = std::move(*b);
  w.addr = std::move(*a);
  w.data = std::move(*d);
  w.ctl = std::move(*c);
  return w;
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Retitled(const std::string& text, const std::string& title) {
  size_t at = text.find("\ntitle:");
  if (at == std::string::npos) return text;
  size_t end = text.find('\n', at + 1);
  return text.substr(0, at) + "\ntitle:      " + title + text.substr(end);
}

// A literal Acme regular expression of text.
std::string Literal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (std::string_view("\\/^$.*+?()[]|").find(c) != std::string_view::npos)
      out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

int Runes(std::string_view s) {
  int n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

Result<> RunAt(Plan9& p9, int n) {
  double t0 = Now();
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(p9.doc())) {
    std::filesystem::remove_all(e.path(), ec);
  }
  auto notes = tavelo::notesgen::GenerateTree(p9.doc(), n, 42);
  if (!notes) return Fail(notes.error());
  const tavelo::notesgen::Note* retitled = nullptr;
  for (const auto& note : *notes) {
    if (note.file_type == tavelo::note::FileType::kMdYaml &&
        note.path.find('/', p9.doc().size() + 1) == std::string::npos) {
      retitled = &note;
      break;
    }
  }
  if (retitled == nullptr) return Fail("no Markdown note at the top");
  std::printf("%7d  (tree generated in %.1f s)\n", n, Now() - t0);
  std::fflush(stdout);

  const std::string out = p9.root() + "/bench-tavelo.out";
  auto pid = p9.Spawn({std::string(TAVELO_BINARY_DIR) + "/tavelo"}, p9.Env(),
                      p9.home(), out);
  if (!pid) return Fail(pid.error());
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{*pid};

  auto acme = Dial(p9.acme_ns() + "/acme");
  if (!acme) return Fail(acme.error());
  std::optional<tavelo::realacme::WinInfo> info;
  if (!Plan9::WaitFor(
          [&] {
            info = p9.Find("/Tavelo/");
            return info && p9.proxy().Reading(info->id);
          },
          kTimeout)) {
    return Fail("no listing window");
  }
  auto listing_win = OpenWindow(*acme, info->id);
  if (!listing_win) return Fail(listing_win.error());
  const std::string listing =
      p9.Read(std::to_string(info->id) + "/body").value_or("");
  // A scratch window for the floors, holding the same listing.
  auto newctl = acme->WalkOpen("new/ctl", p9::ORDWR);
  if (!newctl) return Fail(newctl.error());
  int scratch_id = std::atoi(newctl->Read(8000).value_or("0").c_str());
  (void)newctl->Write("name /bench/scratch\n");
  auto scratch = OpenWindow(*acme, scratch_id);
  if (!scratch) return Fail(scratch.error());
  if (auto r = scratch->Edit(",", listing); !r) return Fail(r.error());

  auto service = Dial(p9.ns() + "/tavelo");
  if (!service) return Fail(service.error());
  auto write_service = [&](const std::string& path,
                           const std::string& data) -> Result<> {
    auto f = service->WalkOpen(path, p9::OWRITE | p9::OTRUNC);
    if (!f) return Fail(f.error());
    auto r = f->Write(data);
    (void)f->Clunk();
    return r;
  };

  const std::string id = retitled->identifier;
  const std::string scratch_dir = p9.root() + "/bench-floor";
  std::filesystem::create_directories(scratch_dir);
  std::string copy = scratch_dir + "/" + id + "--copy.md";
  std::ofstream(copy, std::ios::binary) << ReadWhole(retitled->path);
  int flips = 0, floor_flips = 0;
  const char* kTitles[2] = {"Benchmark title one", "Benchmark title two"};
  auto rewrite_floor = [&](const char* title) -> Result<> {
    std::string next = scratch_dir + "/" + id + "--" +
                       (++floor_flips % 2 ? "one" : "two") + ".md";
    std::string text = ReadWhole(copy);
    if (auto r =
            tavelo::bench::RewriteAndRename(copy, next, Retitled(text, title));
        !r) {
      return r;
    }
    copy = next;
    return {};
  };
  // The listing is redrawn at most every 200 ms: each round starts later.
  const auto rest = [] { ::usleep(300 * 1000); };
  // Where the note's line starts: the lines above it do not change.
  const size_t line_at =
      listing.starts_with(id) ? 0 : listing.find("\n" + id) + 1;
  const auto shown = [&](const char* title) {
    return listing_win->Holds(line_at, id + " | " + title + " | ");
  };

  Alternate(
      n, "title drawn", "rewrite + rename + one-line edit", 2,
      [&]() -> Result<double> {
        const char* title = kTitles[flips++ % 2];
        rest();
        double t = Now();
        if (auto r = write_service("n/" + id + "/title", title); !r)
          return Fail(r.error());
        while (!shown(title)) {
          if (Now() - t > 60) {
            return Fail("the listing lacks the new title {}",
                        Quote(id + " | " + title));
          }
        }
        return Now() - t;
      },
      [&]() -> Result<double> {
        const char* title = kTitles[floor_flips % 2];
        const std::string line = id + " | " + title + " | tag\n";
        double t = Now();
        if (auto r = rewrite_floor(title); !r) return Fail(r.error());
        if (auto r = scratch->Edit(fmt::format("#0,#{}", Runes(line)), line);
            !r)
          return Fail(r.error());
        return Now() - t;
      });

  Alternate(
      n, "title write", "rewrite + rename", 2,
      [&]() -> Result<double> {
        const char* title = kTitles[flips++ % 2];
        rest();
        double t = Now();
        if (auto r = write_service("n/" + id + "/title", title); !r)
          return Fail(r.error());
        double took = Now() - t;
        while (!shown(title)) {
          if (Now() - t > 600) return Fail("the listing lacks the new title");
        }
        return took;
      },
      [&]() -> Result<double> {
        double t = Now();
        if (auto r = rewrite_floor(kTitles[floor_flips % 2]); !r)
          return Fail(r.error());
        return Now() - t;
      });

  // Executes word in the listing's tag as the user's middle click, and
  // waits until the program waits for its next event.
  auto exec = [&](const std::string& word) -> Result<> {
    std::string tag = p9.Read(std::to_string(info->id) + "/tag").value_or("");
    size_t at = tag.find(" " + word);
    if (at == std::string::npos) return Fail("no {} in the tag", word);
    int q0 = Runes(tag.substr(0, at + 1));
    int q = q0 + 1;
    int flag = (word == "Look" || word == "Put" ? 1 : 0) | 2;
    std::string events =
        fmt::format("Mx{} {} {} 0 \nMx{} {} 0 {} {}\n", q, q, flag, q0,
                    q0 + Runes(word), Runes(word), word);
    if (auto r = p9.proxy().Inject(info->id, events, kTimeout); !r) return r;
    if (!Plan9::WaitFor([&] { return p9.proxy().Reading(info->id); },
                        kTimeout)) {
      return Fail("{} never ended", word);
    }
    return {};
  };

  Alternate(
      n, "Look", "index read + write listing", 1.2,
      [&]() -> Result<double> {
        rest();
        double t = Now();
        if (auto r = exec("Look"); !r) return Fail(r.error());
        return Now() - t;
      },
      [&]() -> Result<double> {
        double t = Now();
        auto f = service->WalkOpen("index", p9::OREAD);
        if (!f) return Fail(f.error());
        std::string index;
        for (;;) {
          auto r = f->ReadAt(index.size(), 8192);
          if (!r) return Fail(r.error());
          if (r->empty()) break;
          index += *r;
        }
        (void)f->Clunk();
        if (auto r = scratch->Edit(",", index); !r) return Fail(r.error());
        return Now() - t;
      });

  // Put of k titles edited in the listing: every edited line gets a title
  // of its own, alternating between two, so that each Put renames k notes.
  for (int k : {1, 100}) {
    int round = 0;
    std::vector<const tavelo::notesgen::Note*> edited;
    for (const auto& note : *notes) {
      if (static_cast<int>(edited.size()) == k) break;
      if (note.file_type == tavelo::note::FileType::kMdYaml)
        edited.push_back(&note);
    }
    std::vector<std::string> copies;
    for (const auto* note : edited) {
      copies.push_back(scratch_dir + "/" + note->identifier + "--c.md");
      std::ofstream(copies.back(), std::ios::binary) << ReadWhole(note->path);
    }
    int floor_round = 0;
    Alternate(
        n, fmt::format("Put {}", k), fmt::format("body read + {} rewrites", k),
        1.5,
        [&]() -> Result<double> {
          rest();
          const std::string suffix = round++ % 2 ? "a" : "b";
          // The user's edits: each title replaced in the window.
          for (const auto* note : edited) {
            const std::string a =
                "/^" + Literal(note->identifier + " | ") + "[^|\\n]*/";
            if (auto r =
                    listing_win->Edit(a, note->identifier + " | Put " +
                                             note->identifier + suffix + " ");
                !r)
              return Fail(r.error());
          }
          rest();
          double t = Now();
          if (auto r = exec("Put"); !r) return Fail(r.error());
          return Now() - t;
        },
        [&]() -> Result<double> {
          const std::string suffix = floor_round++ % 2 ? "a" : "b";
          double t = Now();
          auto body = p9.Read(std::to_string(scratch_id) + "/body");
          if (!body) return Fail(body.error());
          for (auto& c : copies) {
            std::string next = c + suffix;
            std::string text = ReadWhole(c);
            if (auto r = tavelo::bench::RewriteAndRename(
                    c, next, Retitled(text, "Put " + suffix));
                !r)
              return Fail(r.error());
            c = next;
          }
          return Now() - t;
        });
  }
  (void)scratch->ctl.Write("delete\n");
  return {};
}

}  // namespace

int main() {
  std::string why;
  Plan9* p9 = Plan9::Get(&why);
  if (p9 == nullptr) {
    std::printf("real-Acme benchmarks skipped: %s\n", why.c_str());
    return 0;
  }
  std::vector<int> sizes;
  const char* s = std::getenv("TAVELO_BENCH_REAL_SIZES");
  std::istringstream in(s ? s : "10000 100000");
  for (int n; in >> n;) sizes.push_back(n);
  const char* million = std::getenv("TAVELO_BENCH_MILLION");
  if (million && std::string(million) == "1") sizes.push_back(1000000);
  std::printf("In the real Acme, each figure beside its floor:\n");
  std::fflush(stdout);
  int status = 0;
  for (int n : sizes) {
    if (auto r = RunAt(*p9, n); !r) {
      std::fprintf(stderr, "bench_realacme: %d notes: %s\n", n,
                   r.error().message().c_str());
      status = 1;
    }
  }
  return status;
}
