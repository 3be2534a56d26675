// FakeAcme: an Acme-compatible 9P2000 server for tests, posted as the
// socket "acme" in a namespace directory, with the file interface that
// tavelo uses (index, new/ctl, log, and each window's addr, body, ctl,
// data, event and tag) behaving as Acme's does, and an interface through
// which a test acts as the user (execute, look, select, type, save,
// delete) and reads back what the windows hold.
//
// While a client has a window's event file open, the user's executes and
// looks in that window are reported as events and not acted on; with no
// client, the user's actions do what Acme would do itself (Del deletes,
// Put saves, Look searches the body). Typing and writes through the files
// always change the window at once.
//
// It is never more forgiving than Acme. Where a client's request makes
// Acme die (an open of a fid the connection does not hold, a reply longer
// than the message size, an unlock without a lock, a message longer than
// the message size), the whole server ends: Ended() and EndReason() say
// so, every window is lost and nothing answers. Where Acme never answers
// (a request on a window wedged by a second lock, a read whose fid was
// clunked while it waited), nothing answers: UnansweredRequests() counts
// them.
//
// Typical use:
//   FakeAcme acme;
//   ASSERT_TRUE(acme.Start(ns_dir));
//   ... start the client ...
//   auto win = acme.WaitForName("/Tavelo/", 5s);
//   acme.WaitForEventReader(*win, 5s);     // the client waits for events
//   acme.Execute(*win, "Look", /*in_tag=*/true, "title:x");
#ifndef TAVELO_TESTS_SUPPORT_ACME_FAKE_ACME_H_
#define TAVELO_TESTS_SUPPORT_ACME_FAKE_ACME_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavelo::testing {

namespace acmeimpl {
struct State;
class Server;
}  // namespace acmeimpl

// What a window recorded of its file when it last read or wrote it, as
// Acme checks it before a Put.
struct RecordedFile {
  uint64_t dev = 0, ino = 0;
  int64_t mtime_ns = 0;  // the modification time, in nanoseconds
  bool unread = true;    // never read nor written: an existing file is kept
};

class FakeAcme {
 public:
  using Timeout = std::chrono::milliseconds;

  FakeAcme();
  ~FakeAcme();  // Stops.
  FakeAcme(const FakeAcme&) = delete;
  FakeAcme& operator=(const FakeAcme&) = delete;

  // Posts the service as ns_dir + "/acme" (mode 0600; a socket file left
  // there is replaced) and serves each connection on threads of its own.
  Result<> Start(const std::string& ns_dir);
  // Removes the socket and ends every connection. Windows stay readable.
  void Stop();
  const std::string& SocketPath() const { return socket_path_; }

  // --- Windows, as the user sees them. Offsets are in characters.

  // A window as an earlier run might have left it: named, holding body,
  // clean, with the tag " Look " after the bar. When the named file exists
  // the window has read it (its identity and bytes are recorded).
  int CreateWindow(std::string_view name, std::string_view body = "");
  std::vector<int> Windows() const;  // in Acme's order
  std::optional<int> FindByName(std::string_view name) const;
  bool Exists(int win) const;
  Result<std::string> Name(int win) const;
  Result<std::string> Tag(int win) const;
  Result<std::string> Body(int win) const;
  Result<std::pair<int, int>> Selection(int win) const;
  Result<std::pair<int, int>> Addr(int win) const;
  Result<bool> Dirty(int win) const;
  // Every control message written to the window's ctl, without newline.
  Result<std::vector<std::string>> CtlMessages(int win) const;
  // What Acme would have printed (for example "NAME modified" for a
  // refused Del, "NAME modified since last read" for a refused Put).
  Result<std::vector<std::string>> Warnings(int win) const;
  // The window's record of its file.
  Result<RecordedFile> Recorded(int win) const;
  // Whether a Put of the window now would write its file, by Acme's check
  // (the file unchanged since the window last read or wrote it, or holding
  // the bytes it last wrote, or absent). Changes nothing.
  Result<bool> NextPutWrites(int win) const;

  // --- The user's actions. Each fails only when the window or the text to
  // act on is not there.

  // Middle-clicks on the first occurrence of word in the tag or body: the
  // event is the click point followed by Acme's expansion (flag 2, plus 1
  // for Acme's own commands). With arg, button 1 is chorded: the argument
  // is arg's text (an empty arg: the body's selection), located at the
  // body's selection when that holds the text, else at its first
  // occurrence in the body, else at #0,#0; flag 8, two more messages.
  Result<> Execute(int win, std::string_view word, bool in_tag,
                   std::optional<std::string> arg = std::nullopt);
  // Middle-click at offset q.
  Result<> ExecuteAt(int win, int q, bool in_tag,
                     std::optional<std::string> arg = std::nullopt);
  // Middle-sweeps q0..q1 (no expansion; the text is in the first message).
  Result<> ExecuteRange(int win, int q0, int q1, bool in_tag,
                        std::optional<std::string> arg = std::nullopt);
  // Right-clicks on the first occurrence of word, at q, or sweeps q0..q1;
  // reverse is shift-button-3 (events R and r, a search backward). A
  // click is followed by Acme's expansion, as for an execute.
  Result<> Look(int win, std::string_view word, bool in_tag = false,
                bool reverse = false);
  Result<> LookAt(int win, int q, bool in_tag = false, bool reverse = false);
  Result<> LookRange(int win, int q0, int q1, bool in_tag = false,
                     bool reverse = false);
  // Button-1 selection in the body.
  Result<> Select(int win, int q0, int q1);
  // Types text at the body's selection (replacing it), one keystroke per
  // character: K events, the window modified, the selection after it.
  Result<> Type(int win, std::string_view text);
  // Types text at q just before the client's writes-th next write of an
  // address or of body text to the window: the user typing in the middle
  // of the client's work, between two of its requests.
  Result<> TypeBeforeWrite(int win, int writes, int q, std::string_view text);
  // Put: writes the body to the file that the window names, marks it
  // clean and logs "put". As in Acme, a file changed on disk since the
  // window last read or wrote it (or existing and never read) is not
  // written, once: the warning goes to Warnings, "put" is logged all the
  // same, and the error says why.
  Result<> Save(int win);
  // Re-reads the window's file (Get); refused once on a modified window.
  Result<> Get(int win);
  // Deletes the window whatever its state (as Del twice would); "del" is
  // logged once no client has a file of the window open.
  Result<> Delete(int win);
  // Logs "focus" for the window.
  Result<> Focus(int win);
  // The next read of log (by each reader open now, or else by the next one
  // to open it) returns raw exactly, newline or not.
  void InjectLogLine(std::string raw);

  // Every log line written so far, newline included.
  std::vector<std::string> LogHistory() const;

  // Whether a client did what makes Acme die (see State::Die), and what:
  // the server has then ended, its windows lost.
  bool Ended() const;
  std::string EndReason() const;

  // --- Waiting, so tests need no sleeps.

  // Calls pred (which may use the accessors above) whenever anything
  // changes, until it holds or timeout passes; returns its last value.
  bool WaitFor(const std::function<bool()>& pred,
               Timeout timeout = std::chrono::seconds(10));
  // The first window with that name, once there is one.
  std::optional<int> WaitForName(std::string_view name,
                                 Timeout timeout = std::chrono::seconds(10));
  // Until a client has the window's event file open.
  bool WaitForEventOpen(int win, Timeout timeout = std::chrono::seconds(10));
  // Until a client waits in a read of the window's event file with every
  // queued event taken (it has handled what it was sent).
  bool WaitForEventReader(int win, Timeout timeout = std::chrono::seconds(10));
  // Until a client waits in a read of log.
  bool WaitForLogReader(Timeout timeout = std::chrono::seconds(10));

  // Event bytes queued for the window's event readers and not yet read.
  Result<std::string> QueuedEvents(int win) const;
  int EventOpenCount(int win) const;
  // Reads of event or log waiting, not counting those whose fid was
  // clunked while they waited.
  int PendingEventReads(int win) const;
  int PendingLogReads() const;
  // Requests that will never be answered: on a wedged window, or reads
  // whose fid was clunked while they waited.
  int UnansweredRequests() const;

 private:
  std::unique_ptr<acmeimpl::State> state_;
  std::unique_ptr<acmeimpl::Server> server_;
  std::string socket_path_;
};

}  // namespace tavelo::testing

#endif  // TAVELO_TESTS_SUPPORT_ACME_FAKE_ACME_H_
