// The Acme editor's file interface, over one 9P connection per process to
// the service "acme" in the namespace directory, made on first use with
// the password-file name of the process's uid as the user name. Several
// threads use that connection at once (the event loop blocked in a read of
// its window's event file, the log follower blocked in a read of log, note
// creation filling windows); each request has its own tag and fid, so no
// blocking read holds up another.
//
// A Win holds the open files of one window (ctl, addr, data, body, tag,
// event), each opened on first use and kept open until CloseFiles: Acme
// resets a window's address whenever addr is opened afresh, so addr and
// data stay open while the program works on the window.
#ifndef TAVELO_ACME_ACME_H_
#define TAVELO_ACME_ACME_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavelo::acme {

// One line of Acme's index: the window id, its name (the tag text before
// the first " Del Snarf ") and whether it had unsaved changes then.
struct WinInfo {
  int id = 0;
  std::string name;
  bool dirty = false;
};

// All windows in Acme's order. A line without " Del Snarf " fails the
// whole listing.
Result<std::vector<WinInfo>> Windows();

// One event of a window, with Acme's follow-up messages folded in.
struct Event {
  char c1 = 0;  // origin: M mouse, K keyboard, E body/tag file, F other file
  char c2 = 0;  // type: X x execute, L l look, I i insert, D d delete, ...
  int q0 = 0, q1 = 0;            // range of Text (the expansion when sent)
  int orig_q0 = 0, orig_q1 = 0;  // offsets as first sent; used to write back
  int flag = 0;
  std::string text;  // the text, or Acme's expansion of an empty selection
  std::string arg;   // the chorded argument's text; "" when none
  std::string loc;   // the chorded argument's location ("NAME:#Q0,#Q1")
};

class Win : public std::enable_shared_from_this<Win> {
 public:
  // Opens new/ctl and reads it once: a new window, whose ctl that file
  // stays.
  static Result<std::shared_ptr<Win>> New();
  // Opens <id>/ctl for reading and writing.
  static Result<std::shared_ptr<Win>> Open(int id);

  ~Win();
  int id() const { return id_; }

  // Writes msg and a newline to ctl. Refuses, sending nothing, a message
  // that Acme would take for lock or unlock.
  Result<> Ctl(std::string_view msg);
  // "name NAME"; the window is then found by Show(NAME).
  Result<> Name(std::string_view name);
  // "name NAME" for a window this process does not show by name (a note
  // window whose file was renamed): the window is not remembered for Show.
  Result<> Rename(std::string_view name);
  // Whether the window has unsaved changes now, read off its ctl.
  Result<bool> Modified();
  // "get": Acme reads the window's file afresh and records its identity,
  // so that its next Put does not warn about a file changed on disk. Only
  // for a clean window: Acme refuses it for a modified one.
  Result<> Reread();
  // Writes an address to addr ("#0", ",", "0", "$", "#%d,#%d"); refuses a
  // negative offset, sending nothing.
  Result<> Addr(std::string_view addr);
  // The current address as two character offsets.
  Result<std::pair<int, int>> ReadAddr();
  // Writes data to one of the window's files ("data", "tag", "body").
  Result<> Write(std::string_view file, std::string_view data);
  // The most bytes one write request to the window's file carries.
  Result<size_t> IoUnit(std::string_view file);
  // The whole content of a file ("body", "tag").
  Result<std::string> ReadAll(std::string_view file);

  // Appends words to the tag, and makes ReadEvent drop every event queued
  // before that write: Acme keeps the events that nobody read for the next
  // reader of the event file, so a window taken over from an earlier
  // process may hold that process's clicks, which are not this one's to
  // act on. The event file is opened first; the tag write's own report
  // (origin E, type i, the words as text) marks the end of what is
  // dropped. Words must be 1 to 256 characters, so that Acme sends them.
  // Call it before any thread reads the window's events.
  Result<> WriteTagPastQueuedEvents(std::string_view words);

  // Blocks for the next event. Fails when the window is gone (Acme
  // answers "window shut down" to a read that waited when it went,
  // "deleted window" to a later one) or an event is malformed. R and r
  // events, like X, x, L and l, come with their expansion folded in.
  Result<Event> ReadEvent();
  // Hands e back to Acme for its default action: "%c%c%d %d \n" with
  // the origin, the type and the first offsets.
  Result<> WriteEvent(const Event& e);

  // Clunks every open file of the window, except one that another thread
  // is reading: Acme never answers a read whose fid is clunked while it
  // waits, so that file is clunked when its read has ended (the window
  // deleted, or the connection closed).
  void CloseFiles();

 private:
  struct Files;
  explicit Win(int id);
  // One event, with its follow-up messages folded in.
  Result<Event> ReadOneEvent();
  int id_;
  std::unique_ptr<Files> files_;
};

// Which part of a line LineAddress names.
enum class LinePart { kWhole, kStart, kEnd };

// An address of the line text (its newline included) that starts at
// character q of a window's body, which Acme resolves only while the body
// holds that text, at q or, moved by edits above it, further on: the text
// is searched for as a literal regular expression from q. A line too long
// for one expression is matched on its first characters and its length.
// kStart and kEnd name the empty range at the line's start or end.
std::string LineAddress(int q, std::string_view line, LinePart part);

// Among the windows this process opened and named, the one with name:
// writes "show" to its ctl and returns it; nullptr when there is none or
// the write fails.
std::shared_ptr<Win> Show(std::string_view name);

// What a window did when its file moved or changed on disk.
struct Followed {
  int id = 0;
  bool reread = false;  // it was clean and got "get"
};

// Every window named old_name takes new_name, and those of them that are
// clean re-read the file; a modified window is only renamed, so no edit
// is lost. Windows this process remembers under old_name are found by
// new_name afterwards. A window that vanished meanwhile is skipped.
Result<std::vector<Followed>> FollowMove(std::string_view old_name,
                                         std::string_view new_name);

// Every clean window named name re-reads its file (after the file was
// rewritten on disk under the same name).
Result<std::vector<Followed>> RereadClean(std::string_view name);

// Writes text to Acme's cons file: Acme shows it in its +Errors window,
// made when there is none. Fails when no Acme answers.
Result<> WriteCons(std::string_view text);

// One entry of Acme's log.
struct LogEvent {
  int id = 0;
  std::string op;    // "new", "put", "del", "focus", ...
  std::string name;  // the window's file name, trimmed
};

class LogReader {
 public:
  static Result<std::unique_ptr<LogReader>> Open();
  ~LogReader();
  // Blocks for the next line; "malformed log event" for a line with fewer
  // than three fields.
  Result<LogEvent> Read();
  // Clunks the log file. Only for the thread that reads, between reads: a
  // read still waiting when its fid is clunked is never answered.
  void Close();

 private:
  struct Impl;
  explicit LogReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavelo::acme

#endif  // TAVELO_ACME_ACME_H_
