// The service record behind fs.h: the note list, the notes directory, the
// filter and the change callbacks, guarded by the service lock; the socket,
// the accept thread and one thread per connection; and the handlers of every
// 9P2000 request. The process-wide service is one of these; tests make their
// own, each posted in a namespace directory of its own, and stop them.
//
// Locks: each connection has a reader-writer lock that guards its fids
// (as reader by stat, as writer otherwise); a write holds it only to read
// and update its fid. Each note has a lock of its own, held through every
// change of that note (file edit, rename, delete and record) so that
// changes of one note never interleave while other notes change in
// parallel; before it, every change holds the changes lock shared, which
// cd takes alone while it loads. The service lock `mu` is taken last, only to
// read or change the state: never while a callback runs, during file I/O, a
// backlinks search, a directory load or socket I/O.
#ifndef TAVELO_SERVICE_SERVER_H_
#define TAVELO_SERVICE_SERVER_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "9p/fcall.h"
#include "base/error.h"
#include "note/filter.h"
#include "note/metadata.h"
#include "service/fs.h"

namespace tavelo::store {
struct Reconciled;
}

namespace tavelo::service {

// The largest message size the service agrees to.
inline constexpr uint32_t kMaxMsize = 8192;
// The smallest message size it accepts: room for a walk reply or a stat.
inline constexpr uint32_t kMinMsize = 256;

// The fixed qid paths of the top of the tree.
inline constexpr uint64_t kQidIndex = 999999, kQidNew = 999997,
                          kQidCtl = 999995, kQidDir = 999994, kQidN = 999996;

// The per-note files, in listing order; a file's place here is its file
// position in qid paths.
inline constexpr std::string_view kFileNames[] = {
    "path", "title", "keywords", "signature", "ctl", "backlinks"};

// One file handle of one connection.
struct FidState {
  p9::Qid qid;
  std::string path;  // "/", "/ctl", "/n/ID/title", ...
  // For a directory: where the reply to the last read ended, so the next
  // read in sequence starts there without searching its listing.
  int64_t offset = 0;
  uint8_t mode = 0;  // mode byte of the last open; 0 until opened
  // What a reader of this fid sees, fixed once so that a reader that takes
  // it in several requests gets one state: a file's content, taken when it
  // is opened for reading (a note's backlinks, and any file read without an
  // open, at the first read); a directory's encoded records, taken by the
  // read at offset 0. A write through the fid drops it.
  std::optional<std::string> snapshot;
  // The value written through this fid so far: a write at offset 0 starts
  // it, a write at its end continues it.
  std::string written;
};

// One client connection.
struct ConnState {
  std::unordered_map<uint32_t, FidState> fids;
  std::shared_mutex mu;  // the connection lock; guards fids
};

class Server;
// The process's service once StartServer made it, else nullptr.
Server* Running();

class Server {
 public:
  Server(note::Results initial_data, std::string tavelo_dir,
         Callbacks callbacks);
  ~Server();  // Stop()
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Checks (or creates) the namespace directory ns_dir, posts the service as
  // ns_dir + "/tavelo" (removing a stale socket) and starts accepting.
  Result<> Listen(const std::string& ns_dir);

  // Stops accepting, removes the socket, ends every connection and waits
  // until their threads have left the service. For tests and benchmarks.
  void Stop();

  // Where the "tavelo fs: ..." lines go (whole lines, newline included);
  // standard error by default.
  void SetDiagnostics(std::function<void(std::string_view)> sink);

  // Removes the socket while it is ours; the listener stays open (view.cc).
  void Unpost();
  // Grows by one with every ChangedLocked.
  uint64_t ChangeCount() const { return changes_.load(); }
  // service::WaitForChange for this service.
  Result<uint64_t> WaitForChange(
      uint64_t seen, std::optional<std::chrono::milliseconds> timeout);

  // service::WriteField for this service; the 9P write of a note's field file
  // runs the same (write.cc).
  Result<> WriteField(const std::string& identifier, NoteField field,
                      std::string_view value);

  // service::CreateNote and service::DeleteNote for this service; writes to
  // "new" and "d" written to a note's ctl run the same (write.cc).
  Result<std::string> CreateNote(std::string_view text);
  Result<> DeleteNote(const std::string& identifier);

  std::string GetTaveloDir();
  Result<std::shared_ptr<note::Metadata>> FindNote(
      const std::string& identifier);

  // service::RegisterFile for this service.
  Result<> RegisterFile(const std::string& path);
  // service::Reconcile for this service (service/reconcile.cc).
  Result<ReconcileReport> Reconcile(
      const std::function<bool(const std::string& path)>& being_written);
  // The same limited to the paths a watcher saw change (a directory stands
  // for everything below it), and to the notes they concern, which are
  // locked as their own changes lock them (service/reconcile.cc).
  Result<ReconcileReport> ReconcilePaths(
      const std::vector<std::string>& paths,
      const std::function<bool(const std::string& path)>& being_written);

  // One request in, its reply out.
  p9::Fcall Handle(ConnState& cs, const p9::Fcall& fc);

  // File contents (empty for a path that names no readable file).
  std::string GetIndexContent();
  std::string GetBacklinks(const std::string& target_id);

  // The position of the note that path ("/n/ID/...") names, or -1.
  int64_t PathToNoteIndex(std::string_view path);
  // The stat record of a node.
  p9::Dir PathToDir(const std::string& path, const p9::Qid& qid);
  // Every stat record of a directory, end to end, in listing order.
  std::string DirListing(const std::string& path);

 private:
  // Request handlers.
  static p9::Fcall Version(const p9::Fcall& fc);
  p9::Fcall Attach(ConnState& cs, const p9::Fcall& fc);
  p9::Fcall Walk(ConnState& cs, const p9::Fcall& fc);
  p9::Fcall Open(ConnState& cs, const p9::Fcall& fc);
  p9::Fcall Stat(ConnState& cs, const p9::Fcall& fc);
  p9::Fcall Wstat(ConnState& cs, const p9::Fcall& fc);
  p9::Fcall Read(ConnState& cs, const p9::Fcall& fc);
  p9::Fcall Write(ConnState& cs, const p9::Fcall& fc);
  p9::Fcall Clunk(ConnState& cs, const p9::Fcall& fc);
  p9::Fcall HandleCtlCommand(const p9::Fcall& fc);
  p9::Fcall HandleFilterCommand(const p9::Fcall& fc, std::string_view cmd);
  p9::Fcall HandleCdCommand(const p9::Fcall& fc, std::string_view cmd);
  // Carries out a change of one field (value already checked) on the
  // note's file and then in its record, under the note's lock; OnMoved
  // runs afterwards, outside every lock.
  Result<> ChangeNote(const std::string& identifier, NoteField field,
                      std::string value);
  // The lock of one note, made on first use.
  std::shared_ptr<std::mutex> NoteLock(const std::string& identifier);

  // The content of a file and its length now. The index listing's length
  // comes from its line layout, kept between changes, so a stat does not
  // format the listing.
  std::string ContentOf(const std::string& path);
  uint64_t ContentLength(const std::string& path);
  // Where each line of the index listing ends, built by the first reader
  // after a change; the caller holds mu (as reader at least).
  const std::vector<uint64_t>& IndexEndsLocked();
  // First position of identifier in notes, or -1; the caller holds mu.
  int64_t PositionLocked(std::string_view identifier) const;
  // PathToNoteIndex for a caller that holds mu.
  int64_t NoteIndexLocked(std::string_view path) const;
  // After any change of notes, the filter or a note's fields; the caller
  // holds mu as writer.
  void ChangedLocked();
  // Rebuilds the identifier index from notes; the caller holds mu as writer.
  void ReindexLocked();
  // Puts what a reconcile found in place: changed records replaced, gone
  // ones removed, new ones appended, with one change notice (nothing when
  // nothing changed, and then false); the caller holds mu as writer.
  bool ApplyReconciledLocked(store::Reconciled* got);

  // Socket side.
  void AcceptLoop();
  void Serve(int fd);
  void Diag(std::string_view line);
  void CloseListener();
  // Removes the socket file while it is still the one this service made.
  // Needs listen_mu_.
  void UnlinkSocketLocked();

 public:
  // The service state, guarded by mu (the records' fields too).
  note::Results notes;
  std::string tavelo_dir;
  std::shared_mutex mu;
  const Callbacks callbacks;
  std::string filter_query;
  note::Results filtered_notes;

 private:
  // Identifier -> first position in notes, sorted by identifier. The views
  // point into the records' Identifier, which the service never changes;
  // rebuilt whenever notes changes. Guarded by mu.
  std::vector<std::pair<std::string_view, uint32_t>> by_id_;

  // The end offset of each line of the index listing, built lazily by the
  // first reader after a change: changes drop it under mu held as writer;
  // readers rebuild it under mu held as reader plus cache_mu_, so it always
  // describes that moment's state.
  std::mutex cache_mu_;
  bool index_ends_valid_ = false;
  std::vector<uint64_t> index_ends_;
  std::atomic<uint64_t> changes_{0};
  // Signalled by ChangedLocked and by Stop, for WaitForChange. A leaf
  // lock: nothing else is taken while it is held.
  std::mutex notice_mu_;
  std::condition_variable notice_cv_;
  bool stopped_ = false;  // guarded by notice_mu_

  // Held shared by every change of a note, before its note lock, and
  // exclusively by cd while it loads and swaps the records, so no change
  // falls between the load and the swap.
  std::shared_mutex changes_mu_;
  // Identifier -> the lock of that note's changes.
  std::mutex note_locks_mu_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> note_locks_;

  // Socket and threads.
  std::string socket_path_;
  int listen_fd_ = -1;
  dev_t sock_dev_ = 0;
  ino_t sock_ino_ = 0;
  std::mutex listen_mu_;  // guards listen_fd_ between Stop and the loop
  std::thread accept_thread_;
  std::mutex diag_mu_;
  std::function<void(std::string_view)> diag_sink_;
  // Live connections: their descriptors, so Stop can end them, and a count
  // that Stop waits on.
  struct Conns {
    std::mutex mu;
    std::condition_variable cv;
    std::set<int> fds;
    bool stopping = false;
  };
  std::shared_ptr<Conns> conns_ = std::make_shared<Conns>();
};

// Whether text holds a control character (C0, DEL or C1).
bool HasControl(std::string_view text);

// The checked value of a field write: "NAME holds a control character" for
// titles, signatures and paths; for keywords, each tag must follow the tag
// rule ("invalid tag %q").
Result<> CheckFieldValue(NoteField field, std::string_view value);

// The parts of a text written to "new": 'title' [==signature] [tags].
struct NewNote {
  std::string title, signature;
  std::vector<std::string> tags;
};
Result<NewNote> ParseNewCommand(std::string_view text);

// The space-separated terms of a filter query; quotes keep spaces inside a
// term and stay in it.
std::vector<std::string> SplitRespectingQuotes(std::string_view text);

// The compiled terms of a filter query: "invalid filter '%s': %w" for a
// refused term, "no valid filters provided" for none.
Result<std::vector<note::Filter>> ParseFilterQuery(std::string_view query);

// A reply Rerror with the request's tag.
p9::Fcall ErrorFcall(const p9::Fcall& fc, std::string_view message);

// The Rwrite for a successful write: its count is the request's whole data.
p9::Fcall WriteReply(const p9::Fcall& fc);

// The "/"-separated elements of path without its leading and trailing "/".
std::vector<std::string_view> SplitPath(std::string_view path);

// Whether path is a note's backlinks file ("/n/ID/backlinks"), whose
// content is computed once per open and whose length stat does not know.
bool IsBacklinksPath(std::string_view path);

}  // namespace tavelo::service

#endif  // TAVELO_SERVICE_SERVER_H_
