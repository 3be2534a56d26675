// The note service: the notes that the program has loaded, served as a
// 9P2000 file service on the Unix-domain socket "tavelo" in the user's
// Plan 9 namespace directory. Every other part of the program reaches note
// data through it as a client. This header is what the rest of the program
// calls directly: starting the one service of the process, its notes
// directory, and storing metadata re-read from disk.
#ifndef TAVELO_SERVICE_FS_H_
#define TAVELO_SERVICE_FS_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "note/metadata.h"
#include "note/sort.h"

namespace tavelo::service {

// What the service tells the rest of the program. An empty callback is
// skipped. Each change of a note is carried out by the service itself:
// the callbacks only hear of it.
struct Callbacks {
  // After a write to "new" made the note's file and record, with the
  // identifier, before the write is answered: it must not wait (the
  // program queues the opening of the note's window). Its error is logged.
  std::function<Result<>(const std::string& id)> on_new;
  // Called after a note's file was changed on disk, whatever asked for it (a
  // title, keywords or signature write, "r", the editor log follower), with
  // the old and the new absolute path: the same path twice when the file
  // was rewritten under its name. Editor windows showing the old file can
  // follow it or re-read it. Runs after the change, outside every lock.
  std::function<void(const std::string& old_path, const std::string& new_path)>
      on_moved;
};

// Starts the process's service with the given notes and notes directory and
// posts it in the namespace directory. Errors: "server already running",
// "failed to get namespace", "failed to listen on socket: %w", "Tavelo
// already running in this namespace", "failed to listen on socket after
// cleanup: %w", and the namespace directory checks ("namespace directory
// ...").
Result<> StartServer(note::Results initial_data, std::string tavelo_dir,
                     Callbacks callbacks);

// The service's current notes directory; "" before StartServer.
std::string GetTaveloDir();

// The in-process view of the notes for the program's own windows (view.cc).
// None of these touches the filter that 9P clients share.

// Copies of the notes that match query (the terms of ctl's "filter"; an
// empty query matches every note), ordered by key and order. "server not
// running"; "invalid filter 'TERM': ..." for a refused term. When cut is
// given it tells whether a scan of the texts stopped at its bound, the
// notes found until then being listed.
Result<note::Results> ListNotes(std::string_view query, note::SortKey key,
                                note::SortOrder order, bool* cut = nullptr);

// Copies of the notes that link to identifier (in any form), and that
// identifier links to, newest first. "server not running"; "note not
// found: ID".
Result<note::Results> ListBacklinks(const std::string& identifier);
Result<note::Results> ListLinks(const std::string& identifier);

// Sets the filter that 9P clients share, as ctl's "filter" does; an
// empty query clears it. "server not running"; the errors of a refused
// term.
Result<> SetFilter(std::string_view query);

// What a search whose scan of the texts stopped at its bound says.
std::string ScanBoundText();

// Starts reading the notes' texts into the index in the background, once;
// a search of the texts before starts it too, and waits for it.
void StartIndexing();

// The note's file was saved by someone else: its text is read again.
// "server not running"; "note not found: ID".
Result<> NoteTextChanged(const std::string& identifier);

// A number that grows with every change of the records, the filter or the
// notes directory; 0 before StartServer.
uint64_t ChangeCount();

// Blocks until the change count differs from seen, or until timeout when
// one is given, and returns the count then (seen when it timed out).
// Woken as soon as a change is applied. "server not running"; "server
// stopped" when the service ends meanwhile.
Result<uint64_t> WaitForChange(
    uint64_t seen, std::optional<std::chrono::milliseconds> timeout = {});

// A note's files that take a value, by what a write to them changes:
// n/ID/path, title, keywords and signature, and "r" written to n/ID/ctl.
enum class NoteField { kPath, kTitle, kKeywords, kSignature, kRename };

// The note's record as the service holds it now; a listed record never
// changes. "server not running"; "note not found: ID".
Result<std::shared_ptr<const note::Metadata>> FindNote(
    const std::string& identifier);

// Writes value to the note's field in process, exactly as a write of it
// to the field's file does: trimmed, checked, the note's file changed on
// disk and then its record, OnMoved after, the same errors as the write's
// reply. The value of kRename is not used. "server not running".
Result<> WriteField(const std::string& identifier, NoteField field,
                    std::string_view value);

// The note's record as FindNote gives it, for a command that goes on to
// read or write the note's file of that name ("path", "title", "ctl",
// ...): a note that the service does not hold is "file 'n/ID/NAME' not
// found", the words a client gets when it opens that file, so that a
// command says the same whether it reaches the note in process or over
// 9P. "server not running".
Result<std::shared_ptr<const note::Metadata>> FindNoteFile(
    const std::string& identifier, std::string_view name);

// Makes a note of text in process, exactly as a write of text to "new"
// does: 'title' [==signature] [tags], checked the same way and refused
// with the same errors. A title "sub/dir/:Title" puts the file in that
// directory below the notes directory, made when missing ("path traversal
// attempt: directory outside base" for one that would leave it). The
// note's file, holding its front matter, is on disk before the call
// returns; when it cannot be made, nothing is recorded and the error says
// why. Returns its identifier; OnNew runs before the return.
// "server not running".
Result<std::string> CreateNote(std::string_view text);

// Deletes the note in process, exactly as "d" written to its ctl does:
// its file removed from disk (a file already gone is no error), then its
// record; the same errors as the write's reply. "server not running";
// "note not found: ID".
Result<> DeleteNote(const std::string& identifier);

// Removes the service's socket when it is still the one this process
// posted, so that no client dials a service that is ending. Requests on
// connections already made are still served.
void Unpost();

// Adds the note file at path, which the service does not know yet (saved
// in the editor, copied in, written by a script), as the note it is: the
// identifier, title, tags and signature read from the file, and its path.
// No callback fires. Errors: "server not running", "%s is not a note file
// name", "%s is outside the notes directory %s" (symbolic links resolved),
// "note %s already exists at %s" (a note of that identifier is known: the
// file is not registered twice), and the file's read error.
Result<> RegisterFile(const std::string& path);
// Takes the note file at path, saved by another program (Acme writing a
// window by its old name while the note was renamed, say) though the
// service records the note of its identifier at another file, as the
// newest version of that note: the other file goes when it is still, with
// the same content, the one this program last wrote (nobody changed it
// since), the saved file is renamed after its block, and the record takes
// the block's values and the file's path. OnMoved then runs for both old
// names. When the other file holds something this program did not write,
// both are left: "%s has the identifier of %s; not registered". "server
// not running"; "note not found: ID"; the file's errors.
Result<> AdoptSavedFile(const std::string& identifier, const std::string& path);
// What a reconcile with the notes tree found: note files added, records
// whose file moved, records re-read with new values, records dropped with
// their file, and files left out for an identifier an earlier file has.
struct ReconcileReport {
  size_t added = 0;
  size_t moved = 0;
  size_t reread = 0;
  size_t dropped = 0;
  size_t duplicates = 0;
};

// Reconciles the service's records with the whole notes tree as it is on
// disk, in one walk, in process: new note files are added, moved files
// followed, vanished ones dropped (unless being_written says that a window
// still holds the recorded path), changed blocks re-read; duplicates are
// logged. No change of a note falls between the walk and the new records.
// "server not running" before StartServer.
Result<ReconcileReport> Reconcile(
    std::function<bool(const std::string& path)> being_written = {});

}  // namespace tavelo::service

#endif  // TAVELO_SERVICE_FS_H_
