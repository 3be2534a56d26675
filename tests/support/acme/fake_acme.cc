/*
 * Lets a test drive an in-process Acme and look into it while a client talks to it over a socket.
 * The server and these methods share one state: a method locks its mutex, finds the window by
 * number, then copies something out or acts as the user through the state's own operations.
 * Actions that alter what a test could observe end with a call to Changed, which is what WaitFor
 * relies on to test its condition again. Windows belong to the state and not to the server, so
 * they can be made before Start and read after Stop.
 */
#include "support/acme/fake_acme.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/acme/server.h"
#include "support/acme/state.h"

namespace tavelo::testing {

using acmeimpl::Kind;
using acmeimpl::Range;
using acmeimpl::Window;

namespace {

std::unexpected<Error> NoWindow(int win) { return Fail("no window {}", win); }

// Where word first stands in text: a whole-word occurrence when there is
// one, else any.
std::optional<Range> FindWord(std::u32string_view text,
                              std::u32string_view word) {
  // An empty word would be found at every offset, so it is refused here.
  if (word.empty()) return std::nullopt;
  std::optional<Range> any;
  // The search resumes one character on, not past the match, so overlapping occurrences are tried
  // too. For "Look" in "Looking Look", the match at 0 is kept as the fallback. If Expand widens it
  // to 0,7 it is no whole word, and the match at 8,12 is returned when Expand gives back just that
  // range.
  for (size_t at = text.find(word); at != std::u32string_view::npos;
       at = text.find(word, at + 1)) {
    Range r{static_cast<int>(at), static_cast<int>(at + word.size())};
    if (!any) any = r;
    Range e = acmeimpl::Expand(text, r.q0, {});
    if (e.q0 == r.q0 && e.q1 == r.q1) return r;
  }
  return any;
}

// The click point on a word: inside it, one character in.
int PointIn(Range r) { return r.q1 - r.q0 > 1 ? r.q0 + 1 : r.q0; }

}  // namespace

FakeAcme::FakeAcme() : state_(std::make_unique<acmeimpl::State>()) {}

// Stopping comes first because the server holds a bare pointer to the state.
FakeAcme::~FakeAcme() { Stop(); }

Result<> FakeAcme::Start(const std::string& ns_dir) {
  ::mkdir(ns_dir.c_str(), 0700);
  // The result of mkdir is not looked at, since the directory may well exist already; a directory
  // that can't be used shows up when Listen fails.
  socket_path_ = ns_dir + "/acme";
  server_ = std::make_unique<acmeimpl::Server>(state_.get());
  if (auto r = server_->Listen(socket_path_); !r) {
    // With no server left after a failure, a later Stop has nothing to do.
    server_.reset();
    return Wrapf(r.error(), "failed to post acme in {}", ns_dir);
  }
  return {};
}

void FakeAcme::Stop() {
  if (server_) server_->Stop();
  server_.reset();
}

// Declares lock and w in the calling method, so the mutex is held until that method returns and
// the macro can stand only once in a scope, as a statement of its own. The shared pointer keeps
// the window object alive even if the method deletes the window. A method using it must not call
// another one here that locks the same mutex.
#define LOCKED_WINDOW(win)                       \
  std::lock_guard lock(state_->mu);              \
  std::shared_ptr<Window> w = state_->Find(win); \
  if (!w) return NoWindow(win)

int FakeAcme::CreateWindow(std::string_view name, std::string_view body) {
  std::lock_guard lock(state_->mu);
  auto w = state_->NewWindow();
  w->name = std::string(name);
  w->body = acmeimpl::ToRunes(body);
  // What is recorded is the file's bytes on disk, not the body given, so a test can set up a
  // window whose text differs from its file.
  if (!w->name.empty() && acmeimpl::StatIdentity(w->name)) {
    std::ifstream f(w->name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    state_->RecordRead(*w, ss.str());
  }
  state_->Changed();
  return w->id;
}

std::vector<int> FakeAcme::Windows() const {
  std::lock_guard lock(state_->mu);
  std::vector<int> ids;
  for (auto& [id, w] : state_->windows) ids.push_back(id);
  return ids;
}

std::optional<int> FakeAcme::FindByName(std::string_view name) const {
  std::lock_guard lock(state_->mu);
  for (auto& [id, w] : state_->windows) {
    if (w->name == name) return id;
  }
  return std::nullopt;
}

bool FakeAcme::Exists(int win) const {
  std::lock_guard lock(state_->mu);
  return state_->Find(win) != nullptr;
}

Result<std::string> FakeAcme::Name(int win) const {
  LOCKED_WINDOW(win);
  return w->name;
}

Result<std::string> FakeAcme::Tag(int win) const {
  LOCKED_WINDOW(win);
  return acmeimpl::ToUtf8(w->Tag());
}

Result<std::string> FakeAcme::Body(int win) const {
  LOCKED_WINDOW(win);
  return acmeimpl::ToUtf8(w->body);
}

Result<std::pair<int, int>> FakeAcme::Selection(int win) const {
  LOCKED_WINDOW(win);
  return std::pair{w->sel.q0, w->sel.q1};
}

Result<std::pair<int, int>> FakeAcme::Addr(int win) const {
  LOCKED_WINDOW(win);
  return std::pair{w->addr.q0, w->addr.q1};
}

Result<bool> FakeAcme::Dirty(int win) const {
  LOCKED_WINDOW(win);
  return w->dirty;
}

Result<std::vector<std::string>> FakeAcme::CtlMessages(int win) const {
  LOCKED_WINDOW(win);
  return w->ctl;
}

Result<std::vector<std::string>> FakeAcme::Warnings(int win) const {
  LOCKED_WINDOW(win);
  return w->warnings;
}

Result<RecordedFile> FakeAcme::Recorded(int win) const {
  LOCKED_WINDOW(win);
  return RecordedFile{w->file.dev, w->file.ino, w->file.mtime_ns, w->unread};
}

Result<bool> FakeAcme::NextPutWrites(int win) const {
  LOCKED_WINDOW(win);
  return state_->PutWouldWrite(*w);
}

Result<> FakeAcme::Execute(int win, std::string_view word, bool in_tag,
                           std::optional<std::string> arg) {
  LOCKED_WINDOW(win);
  std::u32string text = in_tag ? w->Tag() : w->body;
  auto r = FindWord(text, acmeimpl::ToRunes(word));
  if (!r) return Fail("no {} in window {}", word, win);
  // The click lands inside the word: for a match at 5,9 it is 6, for a single character at 5,6 it
  // is 5.
  int q = PointIn(*r);
  auto res = state_->UserExecute(*w, in_tag, {q, q}, true, std::move(arg));
  // Waiters are woken even when the action failed, since it may have changed something before
  // failing. A word that isn't found returns earlier, with nothing changed.
  state_->Changed();
  return res;
}

Result<> FakeAcme::ExecuteAt(int win, int q, bool in_tag,
                             std::optional<std::string> arg) {
  LOCKED_WINDOW(win);
  auto res = state_->UserExecute(*w, in_tag, {q, q}, true, std::move(arg));
  state_->Changed();
  return res;
}

Result<> FakeAcme::ExecuteRange(int win, int q0, int q1, bool in_tag,
                                std::optional<std::string> arg) {
  LOCKED_WINDOW(win);
  // A sweep with q0 equal to q1 covers no text and is passed on as a click, so it is treated as
  // ExecuteAt would be.
  auto res =
      state_->UserExecute(*w, in_tag, {q0, q1}, q0 == q1, std::move(arg));
  state_->Changed();
  return res;
}

Result<> FakeAcme::Look(int win, std::string_view word, bool in_tag,
                        bool reverse) {
  LOCKED_WINDOW(win);
  std::u32string text = in_tag ? w->Tag() : w->body;
  auto r = FindWord(text, acmeimpl::ToRunes(word));
  if (!r) return Fail("no {} in window {}", word, win);
  int q = PointIn(*r);
  auto res = state_->UserLook(*w, in_tag, {q, q}, true, reverse);
  state_->Changed();
  return res;
}

Result<> FakeAcme::LookAt(int win, int q, bool in_tag, bool reverse) {
  LOCKED_WINDOW(win);
  auto res = state_->UserLook(*w, in_tag, {q, q}, true, reverse);
  state_->Changed();
  return res;
}

Result<> FakeAcme::LookRange(int win, int q0, int q1, bool in_tag,
                             bool reverse) {
  LOCKED_WINDOW(win);
  auto res = state_->UserLook(*w, in_tag, {q0, q1}, q0 == q1, reverse);
  state_->Changed();
  return res;
}

Result<> FakeAcme::Select(int win, int q0, int q1) {
  LOCKED_WINDOW(win);
  // Offsets count characters of the decoded body, not bytes, and the end itself is allowed: in a
  // body of 5 characters 5,5 is accepted and 5,6 refused.
  if (q0 < 0 || q0 > q1 || q1 > static_cast<int>(w->body.size())) {
    return Fail("range {},{} out of the body", q0, q1);
  }
  w->sel = {q0, q1};
  state_->Changed();
  return {};
}

Result<> FakeAcme::Type(int win, std::string_view text) {
  LOCKED_WINDOW(win);
  state_->UserType(*w, acmeimpl::ToRunes(text));
  state_->Changed();
  return {};
}

Result<> FakeAcme::TypeBeforeWrite(int win, int writes, int q,
                                   std::string_view text) {
  LOCKED_WINDOW(win);
  // Only stores the plan, replacing one set before. Nothing a waiter could see has changed yet, so
  // Changed isn't called.
  w->typing =
      acmeimpl::Window::PlannedTyping{writes, q, acmeimpl::ToRunes(text)};
  return {};
}

Result<> FakeAcme::Save(int win) {
  LOCKED_WINDOW(win);
  auto res = state_->Save(*w);
  // A refused save still leaves a warning and a log line, so waiters are woken whatever the
  // result.
  state_->Changed();
  return res;
}

Result<> FakeAcme::Get(int win) {
  LOCKED_WINDOW(win);
  auto res = state_->Get(*w);
  state_->Changed();
  return res;
}

Result<> FakeAcme::Delete(int win) {
  LOCKED_WINDOW(win);
  state_->DeleteWindow(*w);
  state_->Changed();
  return {};
}

Result<> FakeAcme::Focus(int win) {
  LOCKED_WINDOW(win);
  state_->Log(*w, "focus");
  state_->Changed();
  return {};
}

void FakeAcme::InjectLogLine(std::string raw) {
  std::lock_guard lock(state_->mu);
  state_->InjectLog(std::move(raw));
  state_->Changed();
}

std::vector<std::string> FakeAcme::LogHistory() const {
  std::lock_guard lock(state_->mu);
  return state_->log_history;
}

bool FakeAcme::Ended() const {
  std::lock_guard lock(state_->mu);
  return state_->ended;
}

std::string FakeAcme::EndReason() const {
  std::lock_guard lock(state_->mu);
  return state_->end_reason;
}

bool FakeAcme::WaitFor(const std::function<bool()>& pred, Timeout timeout) {
  // Fixed once, so a wake that finds pred still false waits only for the time left.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(state_->mu);
  for (;;) {
    // The version is read before pred runs. A change made while pred is running, with the mutex
    // free, then differs from v and the wait below returns at once instead of missing it.
    uint64_t v = state_->version;
    // pred calls accessors that lock this mutex themselves, so it must run without it.
    lock.unlock();
    bool ok = pred();
    lock.lock();
    if (ok) return true;
    if (!state_->cv.wait_until(lock, deadline,
                               [&] { return state_->version != v; })) {
      lock.unlock();
      // One last try after the timeout, so the result is what pred says now.
      return pred();
    }
  }
}

std::optional<int> FakeAcme::WaitForName(std::string_view name,
                                         Timeout timeout) {
  std::optional<int> id;
  // Each try overwrites id, so after a timeout it holds what the last try found, normally nothing.
  WaitFor([&] { return (id = FindByName(name)).has_value(); }, timeout);
  return id;
}

bool FakeAcme::WaitForEventOpen(int win, Timeout timeout) {
  return WaitFor([&] { return EventOpenCount(win) > 0; }, timeout);
}

bool FakeAcme::WaitForEventReader(int win, Timeout timeout) {
  return WaitFor(
      [&] {
        // This call locks the mutex itself, so the lock below may be taken only once it has
        // returned. The window is then looked up afresh, as it may have gone in between.
        if (PendingEventReads(win) == 0) return false;
        std::lock_guard lock(state_->mu);
        auto w = state_->Find(win);
        return w && w->events.empty();
      },
      timeout);
}

bool FakeAcme::WaitForLogReader(Timeout timeout) {
  return WaitFor([&] { return PendingLogReads() > 0; }, timeout);
}

Result<std::string> FakeAcme::QueuedEvents(int win) const {
  LOCKED_WINDOW(win);
  return w->events;
}

int FakeAcme::EventOpenCount(int win) const {
  std::lock_guard lock(state_->mu);
  auto w = state_->Find(win);
  // An unknown window counts as 0 and is no error, so WaitForEventOpen simply goes on waiting for
  // it.
  return w ? w->event_open : 0;
}

int FakeAcme::PendingEventReads(int win) const {
  std::lock_guard lock(state_->mu);
  int n = 0;
  for (auto& c : state_->conns) {
    for (auto& [tag, p] : c->pending) {
      // Adds 1 when all the conditions hold. A waiting request can still point at a deleted
      // window, hence the test of deleted as well as of the number.
      n += !p.orphan && !p.hung && p.kind == Kind::Event && p.win &&
           p.win->id == win && !p.win->deleted;
    }
  }
  return n;
}

int FakeAcme::PendingLogReads() const {
  std::lock_guard lock(state_->mu);
  int n = 0;
  for (auto& c : state_->conns) {
    for (auto& [tag, p] : c->pending) {
      n += !p.orphan && !p.hung && p.kind == Kind::Log;
    }
  }
  return n;
}

int FakeAcme::UnansweredRequests() const {
  std::lock_guard lock(state_->mu);
  int n = 0;
  for (auto& c : state_->conns) {
    // A request that is both orphaned and hung counts once, since the condition yields 0 or 1.
    for (auto& [tag, p] : c->pending) n += p.orphan || p.hung;
  }
  return n;
}

}  // namespace tavelo::testing
