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

struct Range {
  int q0 = 0, q1 = 0;
};

std::u32string ToRunes(std::string_view utf8);
std::string ToUtf8(std::u32string_view runes);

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
  bool del_logged = false;  // "del" goes to the log when the last file closes
  int addr_open = 0, event_open = 0;
  int files_open = 0;  // open files of the window, on any connection
  // The file as Acme last read or wrote it. A window that never read its
  // file (made through new and named) is unread; Put refuses to write over
  // an existing file then, once.
  FileIdentity file;
  std::optional<std::string> file_bytes;  // the bytes last read or written
  bool unread = true;
  std::string events;                 // event bytes not yet read
  std::vector<std::string> ctl;       // control messages received
  std::vector<std::string> warnings;  // what Acme would print in +Errors

  std::u32string Tag() const;
  std::u32string TagFixed() const;  // the tag up to and including " |"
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
  Body,
  Ctl,
  Data,
  Event,
  Tag
};

struct FidState {
  Kind kind = Kind::Root;
  std::shared_ptr<Window> win;  // window files and window directories
  bool under_new = false;       // walked through "new": opening makes one
  bool open = false;
  bool can_read = false, can_write = false;
  std::shared_ptr<LogReader> log;
  std::string partial;  // an unfinished UTF-8 character of the last write
};

struct Connection;

struct State {
  std::mutex mu;
  // Set when a client sent a message longer than the message size: like
  // Acme, the whole server ends.
  bool ended = false;
  std::condition_variable cv;
  uint64_t version = 0;  // bumped on every change, for waiters

  std::map<int, std::shared_ptr<Window>> windows;
  int next_id = 1;
  std::vector<std::shared_ptr<LogReader>> logs;
  std::deque<std::string> injected;  // raw lines for the next log reader
  std::vector<std::string> log_history;
  std::vector<std::shared_ptr<Connection>> conns;
  // While set, reads of index wait, as every read does while the user
  // holds a mouse button down in Acme; they are answered once it clears.
  bool index_held = false;

  // Everything below runs with mu held.

  // The text of index: one line per window.
  std::string IndexText() const;

  // Answers waiting reads that can be answered now and wakes waiters.
  void Changed();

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
  // Reports a change of the tag's fixed part as Acme does: the differing
  // middle deleted and the new text inserted.
  void TagChanged(Window& w, const std::u32string& old_tag, char c1 = 'E');
  void SetDirty(Window& w, bool dirty);

  Result<Range> ParseAddr(const Window& w, std::string_view text) const;
  Result<> CtlWrite(Window& w, std::string_view text);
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

  // The user's actions; origin M.
  Result<> UserExecute(Window& w, bool in_tag, Range r, bool pointed,
                       std::optional<std::string> arg);
  Result<> UserLook(Window& w, bool in_tag, Range r, bool pointed);

  // Acme's check before Del or Get: a modified window is refused once,
  // with a warning, and marked clean. Unless conservative, a window whose
  // event file is open counts as clean (its client decides).
  bool WinClean(Window& w, bool conservative);

  // Acme's own actions, as if no client had the event file open.
  void DefaultExecute(Window& w, std::u32string text,
                      std::optional<std::u32string> arg);
  void DefaultLook(Window& w, Range r);
};

// The range that pointing at q in text expands to: the selection when q
// lies inside it, else the word around q.
Range Expand(std::u32string_view text, int q, Range sel);
bool IsAcmeCommand(std::u32string_view word);

struct Pending {
  uint32_t fid = 0;
  uint32_t count = 0;
  uint64_t offset = 0;  // for a held read of index
};

// One client connection: a reader thread that handles requests and a
// writer thread that sends replies in the order they were queued.
struct Connection {
  int fd = -1;
  uint32_t msize = 0;
  std::string uname;
  bool attached = false;
  std::unordered_map<uint32_t, FidState> fids;  // under State::mu
  std::map<uint16_t, Pending> pending;          // reads waiting; State::mu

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
