/*
 * Ties each test to the one shared Plan9 environment and plays the user's part in it. SetUp
 * empties the notes directory and remembers the window ids already there; TearDown uses those ids,
 * tavelo_ and listing_ to undo what the test opened or started. StartTavelo fills in that state,
 * so it comes before WaitTavelo and TaveloOutput. Exec sends its click through the relay, while
 * the other window helpers read and write Acme's files directly.
 */
#include "realacme/fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/acme/state.h"

namespace tavelo::realacme {

namespace stdfs = std::filesystem;

namespace {

// Acme counts event positions in characters, not bytes: "né" is 3 bytes but 2 runes.
int Runes(std::string_view s) {
  return static_cast<int>(testing::acmeimpl::ToRunes(s).size());
}

}  // namespace

void RealAcmeTest::SetUp() {
  std::string why;
  p9_ = Plan9::Get(&why);
  if (p9_ == nullptr) {
    // Get says "skipped" when plan9port or Xvfb is not installed. Another reason means that a
    // start failed, which must not pass for a skip.
    if (why.find("skipped") != std::string::npos) GTEST_SKIP() << why;
    FAIL() << why;
  }
  for (auto& e : stdfs::directory_iterator(p9_->doc())) {
    stdfs::remove_all(e.path());
  }
  for (auto& w : p9_->Windows()) before_.insert(w.id);
}

void RealAcmeTest::TearDown() {
  if (p9_ == nullptr) return;
  if (tavelo_ > 0) {
    if (listing_ > 0) {
      (void)p9_->Write(std::to_string(listing_) + "/ctl", "delete\n");
    }
    // With its listing deleted, tavelo gets 10 seconds to end by itself. After SIGKILL the
    // blocking waitpid reaps it, so no zombie stays.
    if (WaitTavelo(std::chrono::seconds(10)) < 0) {
      ::kill(tavelo_, SIGKILL);
      ::waitpid(tavelo_, nullptr, 0);
    }
    tavelo_ = -1;
  }
  for (auto& w : p9_->Windows()) {
    // +Errors windows are left to the loop below, which deletes them even when their ids are in
    // before_.
    if (!before_.contains(w.id) && !w.name.ends_with("+Errors")) {
      (void)p9_->Write(std::to_string(w.id) + "/ctl", "delete\n");
    }
  }
  // The warnings of this test are not the next one's.
  for (auto& w : p9_->Windows()) {
    if (w.name.ends_with("+Errors")) {
      (void)p9_->Write(std::to_string(w.id) + "/ctl", "delete\n");
    }
  }
  for (auto& e : stdfs::directory_iterator(p9_->doc())) {
    stdfs::remove_all(e.path());
  }
  if (!tavelo_out_.empty()) ::unlink(tavelo_out_.c_str());
}

std::string RealAcmeTest::Note(const std::string& id, const std::string& title,
                               const std::vector<std::string>& tags,
                               const std::string& signature) {
  std::string tag_list, tag_name;
  for (const std::string& t : tags) {
    tag_list += (tag_list.empty() ? "" : ", ") + t;
    tag_name += "_" + t;
  }
  std::string slug;
  for (char c : title) {
    slug += c == ' ' ? '-' : static_cast<char>(std::tolower(c));
  }
  // Id "1", title "My Note" and tags a and b give "1--my-note__a_b.md": tag_name brings "_a_b" and
  // the extra underscore makes the double one. Without tags that part is dropped.
  std::string path = p9_->doc() + "/" + id +
                     (signature.empty() ? "" : "==" + signature) + "--" + slug +
                     (tags.empty() ? "" : "_" + tag_name) + ".md";
  std::ofstream(path) << "---\ntitle:      " << title
                      << "\ndate:       2024-01-01 Mon 10:00\ntags:       ["
                      << tag_list << "]\nidentifier: " << id
                      << "\nsignature:  " << signature << "\n---\n\nBody of "
                      << title << ".\n";
  return path;
}

int RealAcmeTest::StartTavelo() {
  tavelo_out_ = p9_->root() + "/tavelo." + std::to_string(::getpid()) + "." +
                ::testing::UnitTest::GetInstance()->current_test_info()->name();
  auto pid = p9_->Spawn({std::string(TAVELO_BINARY_DIR) + "/tavelo"},
                        p9_->Env(), p9_->home(), tavelo_out_);
  if (!pid) {
    ADD_FAILURE() << pid.error().message();
    return -1;
  }
  tavelo_ = *pid;
  std::optional<WinInfo> win;
  // On a timeout tavelo_ stays set, so TearDown still ends the process; listing_ stays -1, so no
  // window is deleted for it.
  bool ok = Plan9::WaitFor([&] {
    win = p9_->Find("/Tavelo/");
    return win && p9_->proxy().Reading(win->id);
  });
  if (!ok) {
    ADD_FAILURE() << "no listing window waiting for events; tavelo says:\n"
                  << TaveloOutput();
    return -1;
  }
  listing_ = win->id;
  return listing_;
}

int RealAcmeTest::WaitTavelo(std::chrono::seconds timeout) {
  int status = 0;
  // With WNOHANG waitpid gives 0 while tavelo runs and its pid once it has ended. That call also
  // reaps it, so tavelo_ is cleared below and TearDown does not wait for it again.
  bool ended = Plan9::WaitFor(
      [&] { return ::waitpid(tavelo_, &status, WNOHANG) == tavelo_; }, timeout);
  if (!ended) return -1;
  tavelo_ = -1;
  // Death by a signal is told as a shell does: SIGKILL, 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string RealAcmeTest::TaveloOutput() { return ReadFile(tavelo_out_); }

void RealAcmeTest::Exec(int win, const std::string& word,
                        std::optional<std::string> arg) {
  std::string tag = p9_->Read(std::to_string(win) + "/tag").value_or("");
  size_t at = tag.find(" " + word);
  ASSERT_NE(at, std::string::npos) << word << " not in the tag: " << tag;
  // In the tag "/Tavelo/ Del Snarf" the space before Del is at 8, so q0 is 9, n is 3 and the click
  // q is 10. The events are "Mx10 10 3 0 " for the empty click and "Mx9 12 0 3 Del" for the word
  // around it.
  int q0 = Runes(tag.substr(0, at + 1));
  int n = Runes(word);
  int q = q0 + 1;
  static const std::set<std::string> kBuiltin = {"Del", "Get",   "Look", "New",
                                                 "Put", "Snarf", "Undo"};
  // 1 marks a builtin command, 2 says that the expanded word follows, and 8 that two more messages
  // carry the argument and its origin. Del with an argument gives 11.
  int flag = (kBuiltin.contains(word) ? 1 : 0) | 2 | (arg ? 8 : 0);
  std::string events = fmt::format("Mx{} {} {} 0 \nMx{} {} 0 {} {}\n", q, q,
                                   flag, q0, q0 + n, n, word);
  if (arg) {
    std::string loc = "/Tavelo/:#0,#0";
    events += fmt::format("Mx0 0 0 {} {}\nMx0 0 0 {} {}\n", Runes(*arg), *arg,
                          Runes(loc), loc);
  }
  auto r = p9_->proxy().Inject(win, events, std::chrono::seconds(10));
  ASSERT_TRUE(r.has_value()) << r.error().message();
}

std::string RealAcmeTest::Body(int win) {
  return p9_->Read(std::to_string(win) + "/body").value_or("(no window)");
}

int RealAcmeTest::OpenNote(const std::string& path) {
  auto root = p9_->Acme();
  if (!root) {
    ADD_FAILURE() << root.error().message();
    return -1;
  }
  auto ctl = root->WalkOpen("new/ctl", p9::ORDWR);
  if (!ctl) {
    ADD_FAILURE() << ctl.error().message();
    return -1;
  }
  // Opening new/ctl makes the window, so the id is read and the commands are written through the
  // same open file; a second open would make another window. atoi takes the leading number of the
  // ctl line.
  int id = std::atoi(ctl->Read(8000).value_or("0").c_str());
  EXPECT_TRUE(ctl->Write("name " + path + "\nget\n").has_value());
  (void)ctl->Clunk();
  return id;
}

void RealAcmeTest::Replace(int win, const std::string& re,
                           const std::string& text) {
  auto root = p9_->Acme();
  ASSERT_TRUE(root.has_value());
  std::string dir = std::to_string(win) + "/";
  auto addr = root->WalkOpen(dir + "addr", p9::ORDWR);
  auto data = root->WalkOpen(dir + "data", p9::ORDWR);
  ASSERT_TRUE(addr && data);
  // addr selects the match and the write to data replaces it. re stands between slashes, so a
  // slash within it must be escaped.
  ASSERT_TRUE(addr->Write("/" + re + "/").has_value()) << re;
  ASSERT_TRUE(data->Write(text).has_value());
  (void)addr->Clunk();
  (void)data->Clunk();
}

std::vector<std::string> RealAcmeTest::Tree() {
  std::vector<std::string> out;
  for (auto& e : stdfs::directory_iterator(p9_->doc())) {
    out.push_back(e.path().filename().string());
  }
  // directory_iterator promises no order; sorting lets tests compare the whole list.
  std::sort(out.begin(), out.end());
  return out;
}

std::string RealAcmeTest::ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace tavelo::realacme
