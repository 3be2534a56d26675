/*
 * Builds a private plan9port world under a temporary directory: an Xvfb display, a plumber, the
 * real Acme and a relay before it. Get starts it once per program, and Reaper tears it down at
 * exit through StopAll. There are two namespace directories: Acme posts its socket in acme_ns_,
 * while programs run with Env look in ns_, where the relay stands. The class's own Read, Write and
 * Windows use acme_, a connection straight to Acme that StartAcme sets up, so they need a
 * successful start first. Processes are started through SpawnChild, and startup steps are awaited
 * by polling with WaitFor.
 */
#include "realacme/plan9.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "9p/namespace.h"

namespace tavelo::realacme {

namespace stdfs = std::filesystem;

namespace {

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// A file that can't be opened reads as empty, which lets EndStragglers pass over processes whose
// environment it may not see.
std::string ReadText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Ends pid: SIGTERM, then SIGKILL when it is still there after a second.
void End(pid_t pid) {
  // kill with 0 would signal our own process group, and with -1 every process we may signal. Both
  // acme_pid_ after a stop and a pid never set come here.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  // 100 rounds of 10 ms make the one second; a waitpid that returns pid has already reaped the
  // child.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Starts argv (looked up on env's PATH) in dir with env, standard input
// the null device (or the file in, when given), standard output and error
// appended to out, and fd3 (if not -1) as descriptor 3. The child is killed
// when this process ends, so nothing outlives a test program that crashed or
// was killed.
Result<pid_t> SpawnChild(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env,
                         const std::string& dir, const std::string& out,
                         int fd3, const std::string& in_path = "/dev/null") {
  std::string prog = argv[0];
  // execve does no PATH search, and the search allocates memory, so it is done before the fork. A
  // name that is not found stays bare; execve then takes it relative to dir.
  if (prog.find('/') == std::string::npos) {
    for (auto& s : env) {
      if (!s.starts_with("PATH=")) continue;
      std::stringstream path(s.substr(5));
      for (std::string d; std::getline(path, d, ':');) {
        if (::access((d + "/" + prog).c_str(), X_OK) == 0) {
          prog = d + "/" + prog;
          break;
        }
      }
    }
  }
  // execve wants writable char pointers. They point into these copies, which must not change or go
  // away before the exec.
  std::vector<std::string> a = argv, e = env;
  std::vector<char*> cargv, cenv;
  for (auto& s : a) cargv.push_back(s.data());
  cargv.push_back(nullptr);
  for (auto& s : e) cenv.push_back(s.data());
  cenv.push_back(nullptr);
  // Close-on-exec keeps these descriptors out of the new program; the copies that dup2 makes on 0,
  // 1 and 2 do not inherit the flag and stay open.
  int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (in < 0 || o < 0) {
    int err = errno;
    if (in >= 0) ::close(in);
    if (o >= 0) ::close(o);
    return Fail(Error::Sys(err, "open " + out));
  }
  // Taken before the fork so that the child can tell whether its parent died before prctl took
  // effect. In that case no death signal would come, and the child leaves by itself.
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    if (fd3 >= 0) ::dup2(fd3, 3);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(o, 2);
    if (!dir.empty() && ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execve(prog.c_str(), cargv.data(), cenv.data());
    ::_exit(127);
  }
  // Saved at once, since the closes below may overwrite errno.
  int err = errno;
  ::close(in);
  ::close(o);
  if (pid < 0) return Fail(Error::Sys(err, "fork"));
  // A pid only tells that the fork worked. A failed chdir or exec shows up later, as exit status
  // 127.
  return pid;
}

// Ends what our daemons left running on their own (the plumber forks, and
// plan9port posts services through 9pserve processes that outlive their
// parents): every process whose environment names one of our namespace
// directories.
void EndStragglers(const std::vector<std::string>& namespaces) {
  std::error_code ec;
  for (auto& e : stdfs::directory_iterator("/proc", ec)) {
    std::string name = e.path().filename();
    // Only the all-digit names in /proc are processes.
    if (name.empty() ||
        name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    pid_t pid = std::atoi(name.c_str());
    if (pid == ::getpid()) continue;
    std::string env = ReadText(e.path().string() + "/environ");
    for (auto& ns : namespaces) {
      // Entries in environ end with a null byte. Including it in the search keeps a directory
      // ending in "/ns" from matching a longer path that merely starts the same.
      if (env.find(std::string("NAMESPACE=") + ns + '\0') !=
          std::string::npos) {
        ::kill(pid, SIGKILL);
        break;
      }
    }
  }
}

// Owned here and deleted by Reaper. instance_why keeps the reason for a missing instance, so that
// later calls to Get report it too.
Plan9* instance = nullptr;
std::string instance_why;

// Stops the daemons when the program ends, even after a failed assertion.
struct Reaper {
  ~Reaper() {
    delete instance;
    instance = nullptr;
  }
} reaper;

}  // namespace

// Only the first call tries to start anything; later ones return the same instance, or null with
// the same reason. The word "skipped" in a reason matters, as RealAcmeTest::SetUp looks for it to
// choose between a skip and a failure.
Plan9* Plan9::Get(std::string* why) {
  static bool tried = false;
  if (!tried) {
    tried = true;
    const char* p = std::getenv("PLAN9");
    std::string plan9 = p && *p ? p : "/opt/plan9";
    if (!Exists(plan9 + "/bin/acme")) {
      instance_why =
          "plan9port not installed in " + plan9 + ": real-Acme tests skipped";
    } else if (!Exists("/usr/bin/Xvfb")) {
      instance_why = "Xvfb not installed: real-Acme tests skipped";
    } else {
      auto* env = new Plan9;
      env->plan9_ = plan9;
      if (auto r = env->Start(); !r) {
        instance_why = "starting plan9port: " + r.error().message();
        // The destructor runs StopAll, which ends whatever Start had running before it failed.
        delete env;
      } else {
        instance = env;
      }
    }
  }
  *why = instance_why;
  return instance;
}

Plan9::~Plan9() { StopAll(); }

// Goes from the clients down: our connection, the relay, Acme, then the daemons in reverse order,
// so the plumber ends before the display. Pids and root_ are cleared on the way, so a second call
// finds nothing left to end or remove.
void Plan9::StopAll() {
  acme_.reset();
  proxy_.Stop();
  End(acme_pid_);
  acme_pid_ = -1;
  for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) End(*it);
  daemons_.clear();
  // Start sets root_ before the namespace paths; while it is empty there are no directories of
  // ours to search for. The stragglers must go before the directory they use is removed.
  if (!root_.empty()) EndStragglers({ns_, acme_ns_});
  if (!root_.empty()) {
    std::error_code ec;
    stdfs::remove_all(root_, ec);
    root_.clear();
  }
}

// The complete environment, with nothing taken over from the test program's own. display_ is empty
// until Start has heard from Xvfb, so X clients can be spawned only after that.
std::vector<std::string> Plan9::Env() const {
  return {
      "PATH=" + plan9_ + "/bin:" + TAVELO_BINARY_DIR + ":" + TAVELO_BINARY_DIR +
          "/tools/trn:/usr/local/bin:/usr/bin:/bin",
      "PLAN9=" + plan9_,
      "HOME=" + home_,
      "NAMESPACE=" + ns_,
      "DISPLAY=" + display_,
      "TZ=UTC",
  };
}

Result<pid_t> Plan9::Spawn(const std::vector<std::string>& argv,
                           const std::vector<std::string>& env,
                           const std::string& dir, const std::string& out) {
  return SpawnChild(argv, env, dir, out, -1);
}

// Blocks until the program ends, with no timeout. Returns -1 and leaves output alone when it could
// not be started, else the exit status, or 128 plus the signal number. The input file can be
// unlinked right after the spawn because the child already holds it open.
int Plan9::Run(const std::vector<std::string>& argv, std::string* output,
               const std::string& input) {
  static int n = 0;
  std::string out = root_ + "/run." + std::to_string(n);
  // The counter goes up here, after both names have used it: the first run has run.0 and in.0.
  std::string in = root_ + "/in." + std::to_string(n++);
  std::ofstream(in) << input;
  auto pid = SpawnChild(argv, Env(), home_, out, -1, in);
  ::unlink(in.c_str());
  if (!pid) return -1;
  int status = 0;
  ::waitpid(*pid, &status, 0);
  if (output) *output = ReadText(out);
  ::unlink(out.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Result<> Plan9::Start() {
  char tmpl[] = "/tmp/realacme-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return Fail(Error::Sys(errno, "mkdtemp"));
  root_ = tmpl;
  home_ = root_ + "/home";
  doc_ = home_ + "/doc";
  ns_ = root_ + "/ns";
  acme_ns_ = root_ + "/acmens";
  // Parents come before their children, as mkdir makes one level only: home_ before doc_ and lib.
  for (auto& d : {home_, doc_, ns_, acme_ns_, home_ + "/lib"}) {
    ::mkdir(d.c_str(), 0700);
  }

  // A display of its own: Xvfb picks a free number and reports it.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Error::Sys(errno, "pipe"));
  {
    std::string log = root_ + "/xvfb.log";
    // Xvfb writes its display number to descriptor 3, the pipe's write end. Our own copy is closed
    // after the spawn, so if Xvfb dies the read below sees the end of the pipe instead of waiting
    // out the deadline.
    auto started = SpawnChild({"/usr/bin/Xvfb", "-displayfd", "3", "-nolisten",
                               "tcp", "-screen", "0", "1024x768x24"},
                              {}, root_, log, fds[1]);
    ::close(fds[1]);
    if (!started) {
      ::close(fds[0]);
      return Fail(started.error());
    }
    pid_t pid = *started;
    daemons_.push_back(pid);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The number may come in pieces, so it counts only once its newline is there. poll wakes every
    // 200 ms to check the 20 second deadline.
    while (number.find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[32];
      ssize_t k = ::read(fds[0], buf, sizeof buf);
      if (k <= 0) break;
      number.append(buf, k);
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      return Fail("Xvfb reported no display: {}", ReadText(log));
    }
    // "7\n" becomes ":7".
    display_ = ":" + number.substr(0, number.find('\n'));
  }

  // The plumber with the standard rules and the project's own.
  std::ofstream(home_ + "/lib/plumbing")
      << ReadText(std::string(TAVELO_BINARY_DIR) + "/share/plumbing")
      << "\ninclude basic\n";
  auto plumber = Spawn({"plumber", "-f"}, Env(), home_, root_ + "/plumber.log");
  if (!plumber) return Fail(plumber.error());
  // Recorded before the wait, so that StopAll ends the plumber even if its socket never appears.
  daemons_.push_back(*plumber);
  if (!WaitFor([&] { return Exists(ns_ + "/plumb"); })) {
    return Fail("the plumber did not start: {}",
                ReadText(root_ + "/plumber.log"));
  }

  // Acme in a directory of its own, sharing the plumber; the clients reach
  // it through the relay.
  ::symlink((ns_ + "/plumb").c_str(), (acme_ns_ + "/plumb").c_str());
  if (auto r = StartAcme(); !r) return r;
  // The relay comes last, once Acme answers. It takes the path that programs with Env look for,
  // and then Acme's real socket.
  if (auto r = proxy_.Start(ns_ + "/acme", acme_ns_ + "/acme"); !r) return r;
  return {};
}

Result<> Plan9::StartAcme() {
  std::vector<std::string> env = Env();
  // Acme must post in acme_ns_, or it would take the very path in ns_ that the relay needs.
  for (auto& e : env) {
    if (e.starts_with("NAMESPACE=")) e = "NAMESPACE=" + acme_ns_;
  }
  auto acme = Spawn({"acme", "-f", plan9_ + "/font/lucsans/euro.8.font"}, env,
                    home_, root_ + "/acme.log");
  if (!acme) return Fail(acme.error());
  acme_pid_ = *acme;
  // A socket file alone does not prove that Acme serves it, so the wait also asks for a full dial,
  // version and attach. On failure acme_pid_ stays set for the caller to end.
  if (!WaitFor(
          [&] { return Exists(acme_ns_ + "/acme") && Acme().has_value(); })) {
    return Fail("acme did not start: {}", ReadText(root_ + "/acme.log"));
  }
  auto root = Acme();
  if (!root) return Fail(root.error());
  acme_ = std::move(*root);
  return {};
}

Result<> Plan9::RestartAcme() {
  // The old connection belongs to the Acme about to end, so it is dropped first. The display,
  // plumber and relay keep running.
  if (acme_ && acme_->valid()) acme_->conn()->Close();
  acme_.reset();
  End(acme_pid_);
  acme_pid_ = -1;
  ::unlink((acme_ns_ + "/acme").c_str());
  // Acme may fail to start while the display still serves the one that
  // ended: try again.
  Result<> r;
  // Each failed attempt is ended and its socket file removed, so the next one starts afresh and
  // Exists can't be satisfied by a leftover. After three failures the last error is returned.
  for (int attempt = 0; attempt < 3; ++attempt) {
    r = StartAcme();
    if (r) return r;
    End(acme_pid_);
    acme_pid_ = -1;
    ::unlink((acme_ns_ + "/acme").c_str());
  }
  return r;
}

// Makes a new connection on each call. 9P wants the version exchange before the attach; 8192 is
// the largest message offered, which leaves room for a header around the 8000 bytes that Read asks
// for.
Result<p9::Fid> Plan9::Acme() {
  auto conn = p9::Conn::Dial(acme_ns_ + "/acme");
  if (!conn) return Fail(conn.error());
  if (auto r = (*conn)->Version(8192); !r) return Fail(r.error());
  return (*conn)->Attach(p9::UserName(), "");
}

Result<std::string> Plan9::Read(const std::string& path) {
  auto f = acme_->WalkOpen(path, p9::OREAD);
  if (!f) return Fail(f.error());
  p9::ClunkGuard guard(*f);
  std::string out;
  for (;;) {
    auto r = f->Read(8000);
    if (!r) return Fail(r.error());
    // An empty read is the end of the file; anything shorter than asked just means another round.
    if (r->empty()) return out;
    out += *r;
  }
}

Result<> Plan9::Write(const std::string& path, const std::string& data) {
  auto f = acme_->WalkOpen(path, p9::OWRITE);
  if (!f) return Fail(f.error());
  p9::ClunkGuard guard(*f);
  auto r = f->Write(data);
  if (!r) return Fail(r.error());
  return {};
}

// An unreadable index gives an empty list, so callers can't tell a dead Acme from one without
// windows.
std::vector<WinInfo> Plan9::Windows() {
  std::vector<WinInfo> out;
  auto index = Read("index");
  if (!index) return out;
  std::istringstream in(*index);
  for (std::string line; std::getline(in, line);) {
    // An index line has five numbers, each 12 columns wide, and then the tag. The id is in columns
    // 0 to 11, the dirty flag in 48 to 59, and the tag starts at 60; a shorter line would make
    // substr(60) throw.
    if (line.size() < 60) continue;
    WinInfo w;
    w.id = std::atoi(line.substr(0, 12).c_str());
    w.dirty = std::atoi(line.substr(48, 12).c_str()) != 0;
    w.tag = line.substr(60);
    // With no space in the tag, sp is npos and the whole tag becomes the name.
    size_t sp = w.tag.find(' ');
    w.name = w.tag.substr(0, sp);
    out.push_back(w);
  }
  return out;
}

std::optional<WinInfo> Plan9::Find(const std::string& name) {
  for (auto& w : Windows()) {
    if (w.name == name) return w;
  }
  return std::nullopt;
}

// Takes the first +Errors window in the index; the result is empty both when there is none and
// when its body can't be read.
std::string Plan9::Errors() {
  for (auto& w : Windows()) {
    if (w.name.ends_with("+Errors")) {
      return Read(std::to_string(w.id) + "/body").value_or("");
    }
  }
  return "";
}

// pred runs at least once, even with a zero timeout, and never again after it returned true, so it
// may have effects such as the waitpid in WaitTavelo. The timeout is checked between calls and
// does not interrupt a slow pred.
bool Plan9::WaitFor(const std::function<bool()>& pred,
                    std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace tavelo::realacme
