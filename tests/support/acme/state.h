// The model behind the Acme-compatible test server: windows with their
// text, tag, address, selection and event queue, Acme's log, and the
// behaviour that the file interface and the simulated user share (edits
// with their events, addresses, control messages, written-back events,
// Acme's own actions). Everything here is guarded by State::mu; the 9P
// side (server.cc) and the test interface (fake_acme.cc) both call into it.
#ifndef TAVELO_TESTS_SUPPORT_ACME_STATE_H_
#define TAVELO_TESTS_SUPPORT_ACME_STATE_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "9p/fcall.h"
#include "base/error.h"

namespace tavelo::testing::acmeimpl {

// The bytes of an Rread before its data: a reply carries at most the
// message size minus this.
constexpr size_t kRreadHeader = 11;

struct Range {
  int q0 = 0, q1 = 0;
};

std::u32string ToRunes(std::string_view utf8);
std::string ToUtf8(std::u32string_view runes);

// Acme's reading of bytes (Plan 9's chartorune): an invalid sequence is
// one byte that becomes U+FFFD, and NUL bytes are dropped. Used for data
// writes and for the files Acme reads.
std::u32string AcmeRunes(std::string_view bytes);
// Acme's reading of a write to body, tag or cons: the bytes after
// *partial, up to where the last whole character ends by Plan 9's
// fullrune; the rest (a character cut by the write's end, or an invalid
// byte that fullrune takes for the start of a longer one) waits in
// *partial for the next write to the same fid. NUL bytes are dropped.
std::u32string FullRuneWrite(std::string* partial, std::string_view data);

// What Acme recorded of the file a window names when it last read or
// wrote it: device, inode and modification time.
struct FileIdentity {
  uint64_t dev = 0, ino = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The identity of the file at path now, or nullopt when there is none.
std::optional<FileIdentity> StatIdentity(const std::string& path);

struct Window {
  int id = 0;
  std::string name;
  std::u32string body;
  std::u32string tag_user = U" Look ";  // the part after " |"
  Range addr, sel;
  bool dirty = false;
  bool undo = false;  // the user changed the text: " Undo" in the tag
  bool deleted = false;
  bool del_logged = false;  // "del" goes to the log when the last fid goes
  int addr_open = 0, event_open = 0;
  // The ctl lock: the fid that holds it (a FidState, as a token only), or
  // nullptr. A second lock wedges the window: every later request that
  // needs the window waits for ever, as in Acme.
  const void* lock_owner = nullptr;
  bool wedged = false;
  // The file as Acme last read or wrote it. A window that never read its
  // file (made through new and named) is unread; Put refuses to write over
  // an existing file then, once.
  FileIdentity file;
  std::optional<std::string> file_bytes;  // the bytes last read or written
  bool unread = true;
  std::string events;                 // event bytes not yet read
  std::vector<std::string> ctl;       // control messages received
  std::vector<std::string> warnings;  // what Acme would print in +Errors
  // Typing planned for the moment just before a client's write of an
  // address or of body text: when writes more of them have come, text is
  // typed at q.
  struct PlannedTyping {
    int writes = 0;
    int q = 0;
    std::u32string text;
  };
  std::optional<PlannedTyping> typing;

  std::u32string Tag() const;
  std::u32string TagFixed() const;  // the tag up to and including " |"
  // An error window or a guide file: never shown as modified, deleted
  // without a warning.
  bool Scratch() const;
};

// The lines that one open log file has still to deliver.
struct LogReader {
  std::deque<std::string> lines;
};

enum class Kind {
  Root,
  Index,
  Log,
  NewDir,
  WinDir,
  Addr,
  Cons,
  Body,
  Ctl,
  Data,
  Event,
  Tag,
  Xdata
};

struct FidState {
  Kind kind = Kind::Root;
  std::shared_ptr<Window> win;  // window files and window directories
  bool open = false;
  bool can_read = false, can_write = false;
  std::shared_ptr<LogReader> log;
  std::string partial;  // an unfinished UTF-8 character of the last write
};

struct Connection;

struct State {
  std::mutex mu;
  // Set where Acme would have died (a message longer than the message
  // size, an open of a fid the connection does not hold, a reply longer
  // than the message size, an unlock without a lock): the whole server
  // ends, its windows lost, and nothing is answered any more.
  bool ended = false;
  std::string end_reason;
  // Ends the server; set by the Server, called with mu held.
  std::function<void()> on_end;
  std::condition_variable cv;
  uint64_t version = 0;  // bumped on every change, for waiters

  std::map<int, std::shared_ptr<Window>> windows;
  int next_id = 1;
  std::vector<std::shared_ptr<LogReader>> logs;
  std::deque<std::string> injected;  // raw lines for the next log reader
  std::vector<std::string> log_history;
  std::vector<std::shared_ptr<Connection>> conns;
  // A Tremove was sent. Acme refuses it but keeps the fid, while Acme's
  // relay frees its own number for it and hands that out to the next new
  // fid of any connection, which Acme then refuses: from then on, walks to
  // a new fid fail with "newfid already in use" (in Acme whenever that
  // number comes up again, which is most of the time; here always).
  bool fid_removed = false;

  // Everything below runs with mu held.

  // Answers waiting reads that can be answered now and wakes waiters.
  void Changed();
  // What Acme's death does; why is kept for the tests.
  void Die(std::string why);

  // The fids, on every connection, that refer to w (walked to it or to
  // one of its files, open or not): Acme drops a deleted window, and logs
  // "del", when the last of them is clunked.
  int Refs(const Window& w) const;

  std::shared_ptr<Window> Find(int id) const;
  std::shared_ptr<Window> NewWindow();
  void DeleteWindow(Window& w);
  // Logs "del" for a deleted window once none of its files is open.
  void LogDelWhenClosed(Window& w);
  void Log(const Window& w, std::string_view op);
  void InjectLog(std::string raw);

  // Queues one event message while a client has the event file open.
  void QueueEvent(Window& w, char c1, char c2, int q0, int q1, int flag,
                  std::u32string_view text);
  // Replaces r of the body (or the tag's user part, offsets counted in the
  // whole tag) with text, with the events of origin c1, and keeps the
  // address and selection on the same text.
  void ReplaceBody(Window& w, Range r, std::u32string_view text, char c1);
  void AppendTag(Window& w, std::u32string_view text, char c1);
  // A write to cons: text appended to the body of the window "+Errors",
  // made (and logged "new" under that name) when there is none.
  void ConsWrite(std::u32string_view text);
  // Reports a change of the tag's fixed part as Acme does: the differing
  // middle deleted and the new text inserted.
  void TagChanged(Window& w, const std::u32string& old_tag, char c1 = 'E');
  void SetDirty(Window& w, bool dirty);

  Result<Range> ParseAddr(const Window& w, std::string_view text) const;
  // What a ctl write came to, beyond its error: answered, or never (a
  // second lock), or the end of the server (an unlock without a lock).
  enum class CtlOutcome { kAnswer, kHang, kDie };
  Result<> CtlWrite(Window& w, std::string_view text,
                    const void* owner = nullptr, CtlOutcome* outcome = nullptr);
  Result<> EventWrite(Window& w, std::string_view text);
  // Put as Acme does it: refused once (a warning, nothing written) when
  // the file changed on disk since it was last read or written, or exists
  // and was never read; "put" is logged either way. The error says why
  // nothing was written.
  Result<> Save(Window& w);
  // Whether a Put now would write, by the same check, changing nothing.
  bool PutWouldWrite(const Window& w) const;
  // Get as Acme does it: re-reads the file and records it; a modified
  // window is refused once with a warning and marked clean.
  Result<> Get(Window& w);
  // Records the file at w.name as just read (its identity and bytes).
  void RecordRead(Window& w, std::string bytes);

  // The user types text at the body's selection, one keystroke per
  // character (origin K).
  void UserType(Window& w, std::u32string_view text);
  // Runs the typing planned for w when this write is its moment.
  void TypeIfPlanned(Window& w);

  // The user's actions; origin M.
  Result<> UserExecute(Window& w, bool in_tag, Range r, bool pointed,
                       std::optional<std::string> arg);
  // A look; reverse for shift-button-3, whose events are R and r.
  Result<> UserLook(Window& w, bool in_tag, Range r, bool pointed,
                    bool reverse = false);

  // Acme's check before Del or Get: a modified window is refused once,
  // with a warning, and marked clean. Unless conservative, a window whose
  // event file is open counts as clean (its client decides).
  bool WinClean(Window& w, bool conservative);

  // Acme's own actions, as if no client had the event file open.
  void DefaultExecute(Window& w, std::u32string text,
                      std::optional<std::u32string> arg);
  // Searches the body for r's text, forward from r (backward when
  // reverse), and selects it.
  void DefaultLook(Window& w, Range r, bool reverse = false);
};

// The range that pointing at q in text expands to: the selection when q
// lies inside it, else the word around q.
Range Expand(std::u32string_view text, int q, Range sel);
bool IsAcmeCommand(std::u32string_view word);

// A request that has no answer yet: a read of event or log waiting for
// data, or a request that Acme would never answer.
struct Pending {
  uint32_t fid = 0;
  uint32_t count = 0;
  Kind kind = Kind::Root;
  std::shared_ptr<Window> win;     // an event read
  std::shared_ptr<LogReader> log;  // a log read
  // Its fid was clunked while it waited: never answered. (Acme may still
  // answer an event read so when its window is deleted, unless another
  // read came after it; nothing here relies on that.)
  bool orphan = false;
  bool hung = false;  // waits on a wedged window: never answered
};

// One client connection: a reader thread that handles requests and a
// writer thread that sends replies in the order they were queued.
struct Connection {
  int fd = -1;
  uint32_t msize = 0;
  std::string uname;
  bool attached = false;
  std::unordered_map<uint32_t, FidState> fids;  // under State::mu
  std::map<uint16_t, Pending> pending;          // not answered; State::mu
  // Fids given up by a Tremove (see State::fid_removed): they keep their
  // windows. Under State::mu.
  std::vector<FidState> removed;

  std::mutex out_mu;
  std::condition_variable out_cv;
  std::deque<p9::Fcall> out;
  bool done = false;    // no more replies; the writer ends
  bool closed = false;  // fd closed
  std::thread reader, writer;

  void Send(p9::Fcall f);
  void Shutdown();
};

}  // namespace tavelo::testing::acmeimpl

#endif  // TAVELO_TESTS_SUPPORT_ACME_STATE_H_
