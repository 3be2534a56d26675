// RealAcmeTest: a test against the real Acme (see plan9.h) with a notes
// tree of its own, the real tavelo started on demand, and helpers that act
// as the user through the event relay. Each test leaves Acme as it found
// it: its windows deleted, its tavelo ended, its notes removed.
#ifndef TAVELO_TESTS_REALACME_FIXTURE_H_
#define TAVELO_TESTS_REALACME_FIXTURE_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "realacme/plan9.h"

namespace tavelo::realacme {

class RealAcmeTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a note under doc/ and returns its path. A signature makes the
  // name "ID==SIG--slug__tags.md".
  std::string Note(const std::string& id, const std::string& title,
                   const std::vector<std::string>& tags,
                   const std::string& signature = "");
  // Starts the long-running tavelo and waits until its listing window
  // waits for events; the window id, or -1.
  int StartTavelo();
  // Waits for tavelo to end; its exit status, or -1 when it still runs.
  int WaitTavelo(std::chrono::seconds timeout = std::chrono::seconds(15));
  std::string TaveloOutput();

  // The user's middle click on word in the window's tag, with arg as a
  // chorded argument when given: the events Acme sends for it.
  void Exec(int win, const std::string& word,
            std::optional<std::string> arg = std::nullopt);

  std::string Body(int win);
  // Opens path in a new window as Acme's Get does; the window id.
  int OpenNote(const std::string& path);
  // Replaces the first match of the regular expression re in the body of
  // win with text, as typing would.
  void Replace(int win, const std::string& re, const std::string& text);
  // The files below doc/, by name.
  std::vector<std::string> Tree();
  static std::string ReadFile(const std::string& path);

  Plan9* p9_ = nullptr;
  std::set<int> before_;  // windows there before the test
  pid_t tavelo_ = -1;
  int listing_ = -1;
  std::string tavelo_out_;
};

}  // namespace tavelo::realacme

#endif  // TAVELO_TESTS_REALACME_FIXTURE_H_
