/*
 * Runs the built program as a child process against an Acme served from the test process, and
 * gives tests ways to wait for it and inspect the result. SetUp prepares the directories and
 * starts that Acme before anything is launched. Launch records each started pid in children_, Wait
 * drops it once the process is reaped, and TearDown kills what remains. Output, plumb calls and
 * notes pass through files under the test's own directories, so the readers work on disk contents
 * rather than pipes.
 */
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace tavelo::e2e {

namespace stdfs = std::filesystem;

void E2ETest::SetUp() {
  fresh_ = std::make_unique<testfiles::FreshHome>("e2e");
  root_ = fresh_->root();
  home_ = fresh_->home();
  doc_ = fresh_->doc();
  ns_ = fresh_->ns();
  bin_ = root_ + "/bin";
  plumb_log_ = root_ + "/plumbed";
  stdfs::create_directories(bin_);
  {
    // The inner scope closes the script before it is made executable; a file still open for
    // writing cannot be executed. "$*" joins the arguments with blanks, so one call with "-d" and
    // "edit" appends the line "-d edit".
    std::ofstream plumb(bin_ + "/plumb");
    plumb << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << plumb_log_ << "'\n";
  }
  ::chmod((bin_ + "/plumb").c_str(), 0755);
  auto started = acme_.Start(ns_);
  ASSERT_TRUE(started.has_value()) << started.error().message();
}

// Programs are killed and reaped first, while the Acme and directories they use still exist.
// SIGKILL cannot be caught, so the blocking waitpid returns.
void E2ETest::TearDown() {
  for (pid_t pid : children_) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  acme_.Stop();
  fresh_.reset();
}

std::string E2ETest::Note(const std::string& rel, const std::string& id,
                          const std::string& title,
                          const std::vector<std::string>& tags) {
  std::string tag_list, tag_name;
  for (const std::string& t : tags) {
    tag_list += (tag_list.empty() ? "" : ", ") + t;
    tag_name += "_" + t;
  }
  std::string slug;
  for (char c : title)
    slug += c == ' ' ? '-' : static_cast<char>(std::tolower(c));
  std::string dir = rel.empty() ? doc_ : doc_ + "/" + rel;
  stdfs::create_directories(dir);
  // With id 20240101T100000, title "Two Words" and tags a and b, tag_name is "_a_b" and the file
  // is "20240101T100000--two-words__a_b.md". Without tags the name ends after the slug.
  std::string path = dir + "/" + id + "--" + slug +
                     (tags.empty() ? "" : "_" + tag_name) + ".md";
  std::ofstream(path) << "---\ntitle:      " << title
                      << "\ndate:       2024-01-01 Mon 10:00\ntags:       ["
                      << tag_list << "]\nidentifier: " << id
                      << "\nsignature:  \n---\n\nBody of " << title << ".\n";
  return path;
}

Child E2ETest::Launch(const std::vector<std::string>& args,
                      const std::string& ns) {
  Child run;
  // The run number keeps the output files of several launches in one test apart.
  const int n = runs_++;
  run.out = root_ + "/out." + std::to_string(n);
  run.err = root_ + "/err." + std::to_string(n);

  std::vector<std::string> argv = {std::string(TAVELO_BINARY_DIR) + "/tavelo"};
  argv.insert(argv.end(), args.begin(), args.end());
  // This list replaces the test's own environment, so a variable not named here or in extra_env_
  // does not reach the program.
  std::vector<std::string> env = {
      "HOME=" + home_,
      "NAMESPACE=" + (ns.empty() ? ns_ : ns),
      "PATH=" + bin_ + ":" + TAVELO_BINARY_DIR +
          "/tools/trn:/usr/local/bin:/usr/bin:/bin",
      "TZ=UTC",
  };
  if (with_user_) env.push_back("USER=tavelo-test");
  env.insert(env.end(), extra_env_.begin(), extra_env_.end());
  // These pointers refer into argv and env, so neither vector may change until posix_spawn
  // returns.
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, run.out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, run.err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int rc =
      posix_spawn(&run.pid, cargv[0], &fa, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  EXPECT_EQ(rc, 0) << "cannot start " << cargv[0];
  if (rc == 0) children_.push_back(run.pid);
  return run;
}

int E2ETest::Wait(Child& run, std::chrono::seconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(run.pid, &status, WNOHANG);
    if (r == run.pid) {
      // A reaped pid may be reused by the system, so TearDown must no longer signal it.
      children_.erase(std::remove(children_.begin(), children_.end(), run.pid),
                      children_.end());
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // Death by signal follows the shell's convention: SIGKILL, 9, gives 137.
      return 128 + WTERMSIG(status);
    }
    // A timeout leaves the process running and listed in children_, for a later Wait or TearDown.
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int E2ETest::StartInstance(Child& run, const std::vector<std::string>& args) {
  run = Launch(args);
  std::optional<int> win = acme_.WaitForName("/Tavelo/");
  if (!win) {
    ADD_FAILURE() << "no listing window; stderr:\n" << ReadFile(run.err);
    return -1;
  }
  if (!acme_.WaitForEventReader(*win)) {
    ADD_FAILURE() << "the listing window is not read; stderr:\n"
                  << ReadFile(run.err);
    return -1;
  }
  return *win;
}

void E2ETest::Settle(int win) {
  EXPECT_TRUE(acme_.WaitForEventReader(win)) << "events not handled";
}

std::string E2ETest::Body(int win) {
  auto b = acme_.Body(win);
  EXPECT_TRUE(b.has_value()) << b.error().message();
  // A failed read is recorded as a non-fatal failure, and the test goes on with an empty text.
  return b ? *b : "";
}

std::string E2ETest::Tag(int win) {
  auto t = acme_.Tag(win);
  EXPECT_TRUE(t.has_value()) << t.error().message();
  return t ? *t : "";
}

std::vector<std::string> E2ETest::Plumbed() {
  std::vector<std::string> lines;
  // Before the first plumb call the log does not exist; ReadFile then yields an empty string and
  // the result has no lines.
  std::istringstream in(ReadFile(plumb_log_));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string E2ETest::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> E2ETest::Tree() {
  std::vector<std::string> out;
  for (auto& e : stdfs::recursive_directory_iterator(doc_)) {
    if (!e.is_directory())
      out.push_back(stdfs::relative(e.path(), doc_).string());
  }
  // Directory iteration has no specified order, so sorting makes the list comparable.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tavelo::e2e
