/*
 * Runs the tavelo binary as a child process that finds a test Acme, served from this process,
 * through a shared temporary namespace directory. Start comes first; WaitForListing then records
 * the listing window, which ExecuteAndWait needs. The service calls share one 9P connection, made
 * on the first of them and reached through the socket in the same directory. Failures come back as
 * a Result, and the destructors remove the temporary directories on those paths too.
 */
#include "program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "9p/fcall.h"
#include "9p/namespace.h"
#include "notesgen.h"

namespace tavelo::bench {

Home::~Home() {
  // A default-constructed Home owns no directory, so there is nothing to remove.
  if (!dir_.empty()) notesgen::RemoveTree(dir_);
}

Result<std::unique_ptr<Home>> Home::Generate(int n) {
  auto dir = notesgen::MakeTempDir("tavelo-bench-home-");
  if (!dir) return Fail(dir.error());
  auto home = std::make_unique<Home>();
  // Set before the steps that can fail, so that an early return destroys home and removes the
  // directory with it.
  home->dir_ = *dir;
  if (::mkdir(home->Notes().c_str(), 0755) != 0) {
    return Fail(Error::Sys(errno, "mkdir " + home->Notes()));
  }
  if (auto r = notesgen::GenerateTree(home->Notes(), n, 42); !r) {
    return Fail(r.error());
  }
  return home;
}

// The child goes first, so that it uses neither the Acme nor the namespace while they are taken
// down. The root fid is dropped before the connection it was attached on. The tests matter because
// a Start that failed part way leaves some members unset.
Program::~Program() {
  Kill();
  if (root_) root_.reset();
  if (conn_) conn_->Close();
  if (acme_) acme_->Stop();
  if (!ns_.empty()) notesgen::RemoveTree(ns_);
}

Result<std::unique_ptr<Program>> Program::Start(const std::string& home) {
  auto p = std::make_unique<Program>();
  auto ns = notesgen::MakeTempDir("tavelo-bench-ns-");
  if (!ns) return Fail(ns.error());
  p->ns_ = *ns;
  p->acme_ = std::make_unique<testing::FakeAcme>();
  if (auto r = p->acme_->Start(p->ns_); !r) return Fail(r.error());

  std::string bin = std::string(TAVELO_BINARY_DIR) + "/tavelo";
  // This is the child's whole environment; nothing is inherited from the benchmark.
  std::vector<std::string> env = {"HOME=" + home, "NAMESPACE=" + p->ns_,
                                  "USER=bench", "PATH=/usr/bin:/bin"};
  // One more variable for the program, to measure an allocator's setting
  // (MALLOC_ARENA_MAX=1, LD_PRELOAD=...).
  if (const char* extra = std::getenv("TAVELO_BENCH_CHILD_ENV"))
    env.push_back(extra);
  std::vector<char*> argv = {bin.data(), nullptr}, envp;
  // Pointers are taken only once env is complete: a later push_back could move the strings and
  // leave envp dangling.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  int err = posix_spawn(&p->pid_, bin.c_str(), &fa, nullptr, argv.data(),
                        envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number instead of setting errno. The pid is unspecified after a
  // failure, so it is put back to -1 for Kill to ignore.
  if (err != 0) {
    p->pid_ = -1;
    return Fail(Error::Sys(err, "spawn " + bin));
  }
  return p;
}

Result<> Program::WaitForListing(size_t lines, std::chrono::seconds timeout) {
  if (win_ < 0) {
    auto win = acme_->WaitForName("/Tavelo/", timeout);
    if (!win) return Fail("no listing window");
    win_ = *win;
  }
  // The body is looked at last: copying it on every write of a listing
  // that comes in many pieces would cost the square of its size, and
  // would hold the test Acme's lock against the program meanwhile.
  bool ok = acme_->WaitFor(
      [&] {
        // Ready means that the program is blocked reading events and none is left queued. A failed
        // query of the queue yields "x", which counts as not ready.
        if (acme_->PendingEventReads(win_) == 0 ||
            !acme_->QueuedEvents(win_).value_or("x").empty()) {
          return false;
        }
        auto body = acme_->Body(win_);
        return body && CountLines(*body) == lines;
      },
      timeout);
  if (!ok) {
    auto body = acme_->Body(win_);
    return Fail("the listing shows {} lines, not {}",
                CountLines(body.value_or("")), lines);
  }
  return {};
}

Result<> Program::ExecuteAndWait(std::string_view word,
                                 std::chrono::seconds timeout) {
  // win_ is -1 until WaitForListing has found the window.
  if (auto r = acme_->Execute(win_, word, /*in_tag=*/true); !r) {
    return Fail(r.error());
  }
  if (!acme_->WaitForEventReader(win_, timeout)) {
    return Fail("{} was not handled in time", word);
  }
  return {};
}

Result<p9::Fid*> Program::Service() {
  if (root_) return root_.get();
  auto conn = p9::Conn::Dial(ns_ + "/tavelo");
  if (!conn) return Fail(conn.error());
  conn_ = *conn;
  // In 9P the version exchange must precede the attach, as it settles the message size.
  if (auto v = conn_->Version(); !v) return Fail(v.error());
  auto root = conn_->Attach(p9::UserName(), "");
  if (!root) return Fail(root.error());
  // Set only when every step succeeded, so after a failure the next call dials again. The caller
  // borrows the pointer; Program keeps the fid.
  root_ = std::make_unique<p9::Fid>(std::move(*root));
  return root_.get();
}

Result<std::string> Program::ReadService(std::string_view path) {
  auto root = Service();
  if (!root) return Fail(root.error());
  auto f = (*root)->WalkOpen(path, p9::OREAD);
  if (!f) return Fail(f.error());
  p9::ClunkGuard guard(*f);
  std::string out;
  for (;;) {
    auto chunk = f->Read(conn_->IoUnit());
    if (!chunk) return Fail(chunk.error());
    // An empty read is the end of the file; a merely short one continues the loop.
    if (chunk->empty()) break;
    out += *chunk;
  }
  return out;
}

Result<> Program::WriteService(std::string_view path, std::string_view data) {
  auto root = Service();
  if (!root) return Fail(root.error());
  auto f = (*root)->WalkOpen(path, p9::OWRITE | p9::OTRUNC);
  if (!f) return Fail(f.error());
  p9::ClunkGuard guard(*f);
  return f->Write(data);
}

Result<long> Program::PeakKiB() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmHWM:    1234 kB" the offset 6 skips the label, and atol skips the blanks and stops at
    // the unit, giving 1234. After Kill there is no such process file, so the call fails.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return Fail("no VmHWM for process {}", pid_);
}

Result<long> Program::RssKiB() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return Fail("no VmRSS for process {}", pid_);
}

void Program::Kill() {
  // Makes a second call harmless, and keeps kill from getting 0 or -1, which address whole groups
  // of processes.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

size_t CountLines(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  // A last line without a newline counts too: "a\nb" and "a\nb\n" both give 2, and empty text
  // gives 0.
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

double Now() {
  struct timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

}  // namespace tavelo::bench
