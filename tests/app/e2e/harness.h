// A fixture that runs the real tavelo program against the test Acme: a
// temporary HOME with a notes tree, a namespace directory in which the
// test Acme of this process is posted, and a PATH that holds a plumb
// stand-in (recording each argument it gets), the 9 stand-in and Trn.
#ifndef TAVELO_TESTS_APP_E2E_HARNESS_H_
#define TAVELO_TESTS_APP_E2E_HARNESS_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/acme/fake_acme.h"
#include "support/files.h"

namespace tavelo::e2e {

// One run of the program: its pid and the files that take its output.
struct Child {
  pid_t pid = -1;
  std::string out, err;
};

class E2ETest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a Markdown note with a YAML front matter block under doc/ (rel
  // may name a subdirectory) and returns its path.
  std::string Note(const std::string& rel, const std::string& id,
                   const std::string& title,
                   const std::vector<std::string>& tags);

  // Starts tavelo with args; output goes to files of its own.
  Child Launch(const std::vector<std::string>& args,
               const std::string& ns = "");
  // Waits for the run to end; its exit status, or -1 when it is still
  // running after the timeout.
  int Wait(Child& run, std::chrono::seconds timeout = std::chrono::seconds(20));
  // Starts the long-running instance and waits until its listing window
  // waits for events; the window id, or -1.
  int StartInstance(Child& run, const std::vector<std::string>& args = {});
  // Until the program has handled every event of win.
  void Settle(int win);

  std::string Body(int win);
  std::string Tag(int win);
  std::vector<std::string> Plumbed();
  static std::string ReadFile(const std::string& path);
  // The files below doc/, relative to it, sorted.
  std::vector<std::string> Tree();

  std::unique_ptr<testfiles::FreshHome> fresh_;
  std::string root_, home_, doc_, ns_, bin_, plumb_log_;
  // Whether Launch sets USER in the program's environment.
  bool with_user_ = true;
  // More NAME=VALUE entries of the program's environment.
  std::vector<std::string> extra_env_;
  testing::FakeAcme acme_;
  std::vector<pid_t> children_;
  int runs_ = 0;
};

}  // namespace tavelo::e2e

#endif  // TAVELO_TESTS_APP_E2E_HARNESS_H_
