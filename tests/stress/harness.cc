/*
 * Runs the note service as a child process in a throwaway home and compares what it serves over 9P
 * with what lies on disk. SetUp chooses the seed and the paths, StartService forks the binary and
 * polls its socket, and KillService ends its process group and makes pid_ negative again, after
 * which it can be started anew. The client functions open a session through With9P and hand back
 * text, which ReadRecords turns into Note values. CheckTree then sets such records against the
 * files, so no client may be writing meanwhile.
 */
#include "stress/harness.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <thread>

#include "9p/conn.h"
#include "9p/fcall.h"
#include "note/frontmatter.h"
#include "note/metadata.h"
#include "service/client.h"
#include "support/files.h"

namespace tavelo::stress {

namespace stdfs = std::filesystem;

// The result has the form of the keywords file and of the last index column, with no space after
// the comma: tags a and b give "a,b", no tags give an empty string.
std::string JoinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (const auto& t : tags) {
    if (!out.empty()) out += ",";
    out += t;
  }
  return out;
}

namespace {

// Reads an open fid to its end.
Result<std::string> ReadToEnd(p9::Fid& f) {
  std::string out;
  for (;;) {
    // 9P marks the end of a file with an empty read, so a short chunk does not end the loop. An
    // error drops what was read so far.
    auto chunk = f.Read(8192);
    if (!chunk) return Fail(chunk.error());
    if (chunk->empty()) return out;
    out += *chunk;
  }
}

Result<std::string> ReadOn(p9::Fid& root, const std::string& file) {
  auto f = root.WalkOpen(file, p9::OREAD);
  if (!f) return Fail(f.error());
  p9::ClunkGuard guard(*f);
  return ReadToEnd(*f);
}

// Tests the form and not the calendar: eight digits, T, six digits. 20231114T221320 passes, and so
// does 99999999T999999.
bool IsIdentifier(std::string_view s) {
  if (s.size() != 15 || s[8] != 'T') return false;
  for (size_t i = 0; i < 15; ++i) {
    if (i != 8 && (s[i] < '0' || s[i] > '9')) return false;
  }
  return true;
}

// The three columns of an index line without its line end, or false.
bool SplitLine(std::string_view line, std::string* id, std::string* title,
               std::string* tags) {
  // Splitting at the first and the last separator lets a title contain one itself: in "ID | a | b
  // | x,y" the title is "a | b" and the tags are "x,y". A line with a single separator has first
  // equal to last and is turned down.
  size_t first = line.find(" | ");
  size_t last = line.rfind(" | ");
  if (first == std::string_view::npos || last == first) return false;
  *id = line.substr(0, first);
  *title = line.substr(first + 3, last - first - 3);
  *tags = line.substr(last + 3);
  return true;
}

}  // namespace

Result<std::string> ReadAll(const std::string& file) {
  std::string out;
  auto r = service::With9P([&](p9::Fid& root) -> Result<> {
    auto c = ReadOn(root, file);
    if (!c) return Fail(c.error());
    out = std::move(*c);
    return {};
  });
  if (!r) return Fail(r.error());
  return out;
}

Result<> WriteAll(const std::string& file, const std::string& data) {
  return service::With9P(
      [&](p9::Fid& root) { return service::WriteFile(root, file, data); });
}

Result<std::vector<std::string>> ListIds() {
  std::string bytes;
  auto r = service::With9P([&](p9::Fid& root) -> Result<> {
    auto c = ReadOn(root, "n");
    if (!c) return Fail(c.error());
    bytes = std::move(*c);
    return {};
  });
  if (!r) return Fail(r.error());
  std::vector<std::string> ids;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    size_t used = 0;
    // A 9P directory read is a run of packed entries, and used tells how far the next one is. One
    // entry that does not decode fails the whole listing.
    auto d = p9::DecodeDir(rest, &used);
    if (!d) return Fail(d.error());
    ids.push_back(d->name);
    rest.remove_prefix(used);
  }
  return ids;
}

Result<std::vector<Note>> ReadRecords() {
  std::vector<Note> notes;
  auto r = service::With9P([&](p9::Fid& root) -> Result<> {
    // A filter still set could keep notes out of the index, and callers would then report them as
    // lost.
    if (auto w = service::WriteFile(root, "ctl", "filter"); !w) {
      return Fail(w.error());
    }
    auto index = ReadOn(root, "index");
    if (!index) return Fail(index.error());
    std::string_view rest = *index;
    while (!rest.empty()) {
      size_t end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      // If the last line has no line end, find gives npos and the whole rest is taken as that
      // line.
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
      Note n;
      std::string tags;
      if (!SplitLine(line, &n.id, &n.title, &tags)) {
        return Fail(Error(fmt::format("bad index line {:?}", line)));
      }
      n.tags = note::SplitKeywords(tags);
      auto path = ReadOn(root, "n/" + n.id + "/path");
      if (!path) return Fail(path.error());
      n.path = *path;
      notes.push_back(std::move(n));
    }
    return {};
  });
  if (!r) return Fail(r.error());
  return notes;
}

std::vector<std::string> CheckIndex(
    const std::string& text,
    const std::function<bool(const std::string&, const std::string&,
                             const std::string&)>& line_ok) {
  std::vector<std::string> problems;
  if (!text.empty() && text.back() != '\n') {
    problems.push_back(
        fmt::format("index read does not end with a line end "
                    "(last bytes {:?})",
                    text.substr(text.size() > 40 ? text.size() - 40 : 0)));
  }
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    // An unfinished tail was reported above and is not parsed as a line too.
    if (end == std::string_view::npos) break;
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    std::string id, title, tags;
    if (!SplitLine(line, &id, &title, &tags) || !IsIdentifier(id)) {
      problems.push_back(fmt::format("torn index line {:?}", line));
    } else if (!line_ok(id, title, tags)) {
      problems.push_back(fmt::format(
          "index line of a note or value never written {:?}", line));
    }
  }
  return problems;
}

int Scaled(int n) {
  long percent = 100;
  if (const char* s = std::getenv("TAVELO_STRESS_SCALE"); s && *s) {
    percent = std::strtol(s, nullptr, 10);
  }
  // Integer division rounds down: 200 at 25 percent is 50. A percentage of 0, or text that is no
  // number, gives 0 and is raised to 1.
  return std::max(1, static_cast<int>(n * percent / 100));
}

std::string Summary(const std::vector<std::string>& problems, size_t max) {
  // TAVELO_STRESS_ALL=1 lists every problem.
  if (const char* all = std::getenv("TAVELO_STRESS_ALL"); all && *all == '1') {
    max = problems.size();
  }
  std::string out;
  for (size_t i = 0; i < problems.size() && i < max; ++i) {
    out += "\n  " + problems[i];
  }
  // With 25 problems and a max of 20, twenty are listed and the tail counts 5 more.
  if (problems.size() > max) {
    out += fmt::format("\n  ... and {} more", problems.size() - max);
  }
  return out;
}

void StressTest::SetUp() {
  if (const char* s = std::getenv("TAVELO_STRESS_SEED"); s && *s) {
    seed_ = std::strtoull(s, nullptr, 10);
  } else {
    seed_ = (uint64_t{std::random_device{}()} << 32) ^ std::random_device{}();
  }
  home_ = testfiles::UseFreshHomeAndNamespace("stress");
  doc_ = home_ + "/doc";
  // Read after the call above has set up the fresh namespace, since StartService builds the socket
  // path from it.
  ns_ = std::getenv("NAMESPACE");
  log_ = home_ + "/service.log";
}

void StressTest::TearDown() {
  // The service goes first, so that it no longer writes to the log or the trees while they are
  // read and removed below.
  if (pid_ > 0) KillService();
  if (HasFailure()) {
    std::string log = ServiceLog();
    if (log.size() > 4000) log = "..." + log.substr(log.size() - 4000);
    std::printf(
        "stress seed: %llu (run again with TAVELO_STRESS_SEED=%llu)\n"
        "service log:\n%s\n",
        static_cast<unsigned long long>(seed_),
        static_cast<unsigned long long>(seed_), log.c_str());
  }
  // The log lies under home_, so the removal follows the printing. The error_code overloads keep a
  // failed removal from throwing.
  std::error_code ec;
  stdfs::remove_all(home_, ec);
  stdfs::remove_all(ns_, ec);
}

std::string StressTest::NoteName(const Note& n) {
  note::FrontMatter fm;
  fm.title = n.title;
  fm.tags = n.tags;
  fm.identifier = n.id;
  return note::BuildFilename(fm, ".md");
}

// The date comes from the identifier, 20231114T221320 giving 2023-11-14, so n.id must already be
// set. Title and tags go in as they are, without quoting.
std::string StressTest::NoteText(const Note& n, const std::string& body) {
  std::string tags;
  for (const auto& t : n.tags) tags += (tags.empty() ? "" : ", ") + t;
  return fmt::format(
      "---\ntitle:      {}\ndate:       {}-{}-{}\ntags:       [{}]\n"
      "identifier: {}\n---\n\n{}",
      n.title, n.id.substr(0, 4), n.id.substr(4, 2), n.id.substr(6, 2), tags,
      n.id, body);
}

Note StressTest::WriteNote(const std::string& id, const std::string& title,
                           const std::vector<std::string>& tags,
                           const std::string& body) {
  Note n{id, title, tags, ""};
  n.path = doc_ + "/" + NoteName(n);
  testfiles::Put(n.path, NoteText(n, body));
  return n;
}

void StressTest::StartService(uint64_t fsize_limit) {
  ASSERT_LT(pid_, 0) << "the service is already running";
  std::string bin = std::string(TAVELO_BINARY_DIR) +
                    "/tests/support/service/tavelo-test-service";
  // O_APPEND keeps the output of earlier instances when a test restarts the service. The copies
  // that dup2 makes survive exec, while this descriptor is closed by it.
  int log =
      ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(log, 0) << "open " << log_ << ": " << std::strerror(errno);
  // Built before the fork, because allocating memory in the child is not async-signal-safe.
  char* argv[] = {bin.data(), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls until exec.
    ::setpgid(0, 0);
    if (fsize_limit > 0) {
      struct rlimit rl = {fsize_limit, fsize_limit};
      ::setrlimit(RLIMIT_FSIZE, &rl);
      // An ignored signal stays ignored across exec and the limit is inherited, so both also reach
      // the commands the service runs.
      struct sigaction sa = {};
      sa.sa_handler = SIG_IGN;
      ::sigaction(SIGXFSZ, &sa, nullptr);
    }
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(log, 1);
    ::dup2(log, 2);
    ::execv(argv[0], argv);
    // Reached when execv fails. The wait loop then reports the raw status 32512, which is 127 *
    // 256.
    _exit(127);
  }
  ::close(log);
  ASSERT_GT(pid, 0) << "fork: " << std::strerror(errno);
  ::setpgid(pid, pid);
  pid_ = pid;

  // Ready once the socket takes a connection; a socket left by a killed
  // instance refuses until the new one listens.
  std::string sock = ns_ + "/tavelo";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    int status = 0;
    // A child that died at once is reported now and not after 60 seconds. It has been reaped, so
    // pid_ is reset, or KillService would signal a number that may belong to another process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      FAIL() << "the service ended at start (status " << status
             << "); its log:\n"
             << ServiceLog();
    }
    // Each attempt takes a new socket, as the state of one is unspecified after a failed connect.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, sock.data(), sock.size());
    bool up =
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    if (up) return;
    if (std::chrono::steady_clock::now() > deadline) {
      FAIL() << "the service did not answer within 60 s";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void StressTest::KillService() {
  // With pid_ at -1, the negation below would aim the signal at process 1.
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string StressTest::ServiceLog() const { return testfiles::Get(log_); }

std::vector<std::string> StressTest::Files() const {
  return testfiles::Tree(doc_);
}

std::vector<std::string> StressTest::CheckTree(
    const std::vector<Note>& records) {
  std::vector<std::string> problems;
  std::vector<std::string> files = Files();
  std::map<std::string, std::vector<std::string>> by_id;
  for (const auto& f : files) {
    std::string base = stdfs::path(f).filename().string();
    // Groups files by the identifier that starts their name, so a second copy under another title
    // falls into the same group.
    by_id[base.substr(0, 15)].push_back(f);
  }
  std::set<std::string> recorded;
  for (const Note& n : records) {
    std::string rel =
        n.path.starts_with(doc_ + "/") ? n.path.substr(doc_.size() + 1) : "";
    if (rel.empty()) {
      problems.push_back(
          fmt::format("note {}: recorded path {:?} is not in "
                      "the notes directory",
                      n.id, n.path));
      continue;
    }
    recorded.insert(rel);
    // An identifier without files gets an empty group here and is reported as 0 files.
    auto& same = by_id[n.id];
    if (same.size() != 1) {
      problems.push_back(fmt::format("note {}: {} files ({})", n.id,
                                     same.size(), fmt::join(same, ", ")));
    }
    if (!stdfs::exists(n.path)) {
      problems.push_back(
          fmt::format("note {}: recorded file {} does not exist", n.id, rel));
      continue;
    }
    std::string want = NoteName(n);
    std::string base = stdfs::path(rel).filename().string();
    if (base != want) {
      problems.push_back(fmt::format(
          "note {}: file {} is not named after the record (title {:?}, tags "
          "{:?}): want {}",
          n.id, rel, n.title, JoinTags(n.tags), want));
    }
    // A wrong name does not end the checks of a note; its block is compared as well.
    auto parsed = note::UnmarshalBlock(testfiles::Get(n.path), ".md");
    if (!parsed) {
      problems.push_back(fmt::format("note {}: file {}: block unreadable: {}",
                                     n.id, rel, parsed.error().message()));
      continue;
    }
    const auto& fm = parsed->fm;
    if (fm.title != n.title || fm.tags != n.tags || fm.identifier != n.id) {
      problems.push_back(fmt::format(
          "note {}: block of {} says title {:?} tags {:?} identifier {:?}; "
          "the service records title {:?} tags {:?}",
          n.id, rel, fm.title, JoinTags(fm.tags), fm.identifier, n.title,
          JoinTags(n.tags)));
    }
  }
  // Catches files that no record leads to, such as a temporary file with another kind of name. A
  // second copy shows up both here and in the count above.
  for (const auto& f : files) {
    if (!recorded.contains(f)) {
      problems.push_back(fmt::format(
          "file {} is no note's recorded file (a leftover or a second copy)",
          f));
    }
  }
  return problems;
}

}  // namespace tavelo::stress
