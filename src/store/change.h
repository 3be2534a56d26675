// Changing one note on disk: editing the keys of its block that a change
// names, writing the file crash-safely only when that edit changed it,
// renaming the file after the block it then has, and deleting it. Callers
// serialise the changes of one note; other programs (the editor, a sync
// tool, git, a shell) may act on the same files at any moment, and their
// changes are never lost, hidden or undone.
//
// Reach. Every file is reached through directories held open (place.h):
// the notes directory, opened once, and each directory below it opened
// without following a link, so a directory swapped for a link between a
// look and an act is never followed out of the tree. Opening, creating,
// renaming and removing are all *at calls relative to those descriptors.
// A note that is a link is read and rewritten at the file it names, which
// must lie inside the notes directory; the link itself is what is renamed
// or removed.
//
// The rewrite protocol. The file is opened and its status taken (device,
// inode, size, modification and status change times: "as read"). Only its
// head (loader.h's kHeadLimit) is read and edited; the new text goes to a
// temporary file ".tavelo-tmp-XXXXXX" beside it, the rest copied from the
// open descriptor, and is flushed. Then:
//   0. the open file is looked at again: written during the copy, the
//      attempt starts over;
//   same name:
//   1. the name must still hold the file as read, untouched, else start
//      over;
//   2. the temporary file and the note are swapped at once
//      (RENAME_EXCHANGE; where the file system cannot swap, the steps of a
//      new name below are taken with NEWNAME the same as NAME);
//   3. the old file, now under the temporary name, must still be the one
//      read with its content unchanged; if not, the swap is undone (when
//      the name still holds the new file) and the attempt starts over;
//   4. the old file is removed, and the descriptor still open on it tells
//      whether a write reached it at the last moment: if so its bytes, the
//      newest, are put back under the name and the attempt starts over;
//   new name (NAME to NEWNAME):
//   1. as above;
//   2. the note is renamed to its backup ".tavelo-bak-NAME" (never over a
//      file), which must then be the file as read, else it goes back;
//   3. the temporary file is renamed to NEWNAME (never over a file), the
//      directory flushed;
//   4. if NAME has come back (an editor saving by name, as Acme does,
//      creates it anew) or the backup was written meanwhile, the change is
//      undone: the new file is moved to a temporary name and removed, and
//      what the other writer left stays (its NAME, or the backup renamed
//      back to NAME); the attempt starts over on that text;
//   5. the backup is removed; a late write through an open descriptor is
//      put back as in 4 above; NAME is looked at once more.
// An attempt that starts over re-reads the file and applies the same edit
// to what it now says. After a few attempts that all met another writer
// the change is refused with kChangedOnDisk, the files as the other
// writer left them. A file gone at the start (removed or moved away)
// fails the change with ENOENT: IsNoteGone.
//
// Why this is safe against each writer:
// - An editor writing in place by name (truncate, write): before step 2
//   its bytes are in the file as read, which steps 1 and 3 (or the backup
//   check) catch; after it they land in the new file, which holds them. A
//   write through a descriptor opened earlier, landing just as the old
//   file goes, is seen through our own descriptor and put back.
// - An editor recreating the old name after the rename: step 4 and the
//   last look see NAME again; ours is dropped and its save stands.
// - Another program's rm or mv: the swap or rename of step 2 works on the
//   name, so
//   it either finds the file (and the other program then finds nothing
//   to remove or move, and says so, or acts on the new file) or fails with
//   ENOENT, and then nothing is made: a removed note stays removed, a
//   moved one stays where it went.
// - A write to a temporary file renamed over the note: a new inode under
//   the name, which steps 1 and 3 (or the backup check) catch.
// - A directory swapped for a link: every act is relative to a descriptor
//   opened without following links, so the swap is never followed.
// - A crash: each step leaves the old file or the new one under a note
//   name, with at most a temporary file and a backup beside it. The load
//   finishes the change (see loader.h): temporary files go; a backup goes
//   when a note file with its identifier stands in its directory (all
//   new), is renamed back when a temporary file stands beside it (a
//   change cut short: all old), and else goes too, for its note was
//   removed since. A file that changed while it was in our hands and
//   could not be put back under its name is kept aside as
//   ".tavelo-conflict-NAME" and logged, and removed only when it holds the
//   very bytes the note holds.
// - A backup that cannot be removed: the change is undone (the new file
//   goes, the backup is the note again) and fails, so nothing is left for
//   a later load to restore over a delete. A delete removes any backup of
//   its note first, and fails, the note kept, when it cannot.
// A rename without a rewrite renames the file as read and checks, as
// above, that it was the file read and that NAME did not come back. A note
// that is a link, or whose name is too long to take the backup prefix, is
// rewritten under its own name and then renamed.
#ifndef TAVELO_STORE_CHANGE_H_
#define TAVELO_STORE_CHANGE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "note/metadata.h"

namespace tavelo::store {

// The start of the name of every temporary file of a rewrite. It begins
// with a dot, so no loader ever takes such a file for a note.
inline constexpr std::string_view kTempPrefix = ".tavelo-tmp-";

// The start of the name of the backup a rewrite with a rename keeps of the
// old file until the new one is in place; the old base name follows.
inline constexpr std::string_view kBackupPrefix = ".tavelo-bak-";

// The start of the name under which a file that changed while it was
// being changed, and could not be put back, is kept.
inline constexpr std::string_view kConflictPrefix = ".tavelo-conflict-";

// The error of a change refused because the file kept changing on disk
// under it; the files are as the other writer left them.
inline constexpr std::string_view kChangedOnDisk =
    "note changed on disk while it was being changed";

// Whether a base name is that of a rewrite's temporary file.
bool IsTempFileName(std::string_view name);

// Whether a change failed with kChangedOnDisk (the record should then be
// read again from the file).
bool IsChangedOnDisk(const Error& err);

// Whether a change or a read failed because the note's file, or a
// directory on its way, is gone (removed or moved by someone else).
bool IsNoteGone(const Error& err);

// What one change asks of a note's file.
struct NoteChange {
  std::string notes_dir;  // the notes directory
  std::string path;       // the file the record names
  // The record's values after the change; Identifier is set.
  note::FrontMatter values;
  // The block keys (note::BlockKey) the change sets; 0 renames only.
  unsigned keys = 0;
};

// What a change did: the file's path afterwards, the values its name was
// built from (the block's, the record's where the block lacks a key), the
// aliases its block states then (none for a file without a block or with
// one that cannot be read), and whether its content was rewritten and its
// name changed.
struct ChangeOutcome {
  std::string path;
  note::FrontMatter values;
  std::vector<std::string> aliases;
  bool rewritten = false;
  bool renamed = false;
};

// Edits the block's keys to the values (a file whose type has no block is
// not edited; a block without an identifier gets the values' with any
// edit), then gives the file the name its block states, within its
// own directory, the record's values standing in for keys the block lacks.
// Never replaces another file. Errors leave the files as they were, or as
// another writer left them (kChangedOnDisk, IsNoteGone). A block that runs
// past the head that is read is not edited: the change fails.
Result<ChangeOutcome> ApplyChange(const NoteChange& change);

// Gives md what a change left on disk: the values the file's name was
// built from, the block's aliases (aliases have no file of their own, so
// every change takes them from the block as it then is) and the path.
void TakeOutcome(ChangeOutcome done, note::Metadata* md);

// Removes the file at path, which must lie inside notes_dir, with any
// backup a change left of it (first: when one cannot be removed nothing
// is); a file that is already gone counts as removed.
Result<> DeleteNoteFile(const std::string& notes_dir, const std::string& path);

// Makes the directory dir and those on its way below notes_dir, following
// no link; refuses one outside.
Result<> MakeNotesSubdir(const std::string& notes_dir, const std::string& dir);

// path made absolute and clean, after checking that it, with every symbolic
// link of the part that exists resolved, lies inside notes_dir.
Result<std::string> CheckInsideNotesDir(const std::string& notes_dir,
                                        const std::string& path);

// How many files changes have rewritten in this process.
uint64_t FileReplacements();

}  // namespace tavelo::store

#endif  // TAVELO_STORE_CHANGE_H_
