// Changing one note on disk: editing the keys of its block that a change
// names, writing the file crash-safely only when that edit changed it,
// renaming the file after the block it then has, and deleting it. Every
// path acted on is resolved with its symbolic links and must lie inside the
// resolved notes directory; a file that is a link to a file outside it is
// never written, renamed or deleted. A failed change leaves the file as it
// was. Callers serialise the changes of one note.
//
// Crash safety. Only the head of a note (loader.h's kHeadLimit) is read
// and edited; the rest of the file is copied from the old file in chunks.
// A rewrite under the same name writes the new text to a temporary file
// beside the note, flushes it and renames it over the note: a crash leaves
// the old file or the new one, and at most a temporary file, which the next
// load removes. A rewrite that also renames works in four steps:
//   1. the new text goes to a temporary file ".tavelo-tmp-XXXXXX", flushed;
//   2. the note is renamed to its backup ".tavelo-bak-OLDNAME";
//   3. the temporary file is renamed to the new name (never over a file),
//      and the directory is flushed;
//   4. the backup is removed.
// The load finishes whatever a crash interrupted: a temporary file is
// removed (the old file or its backup is still there); a backup is removed
// when a note file with the same identifier stands in its directory (step
// 3 was done: all new), else it is renamed back to OLDNAME (all old).
// Both prefixes begin with a dot and never make a note name. A rename
// without a rewrite is one rename. A note that is a link inside the notes
// directory, or whose name is too long to take the backup prefix, has its
// file rewritten in place and then renamed.
#ifndef TAVELO_STORE_CHANGE_H_
#define TAVELO_STORE_CHANGE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "note/metadata.h"

namespace tavelo::store {

// The start of the name of every temporary file of a rewrite. It begins
// with a dot, so no loader ever takes such a file for a note.
inline constexpr std::string_view kTempPrefix = ".tavelo-tmp-";

// The start of the name of the backup a rewrite with a rename keeps of the
// old file until the new one is in place; the old base name follows.
inline constexpr std::string_view kBackupPrefix = ".tavelo-bak-";

// Whether a base name is that of a rewrite's temporary file.
bool IsTempFileName(std::string_view name);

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
// built from (the block's, the record's where the block lacks a key), and
// whether its content was rewritten and its name changed.
struct ChangeOutcome {
  std::string path;
  note::FrontMatter values;
  bool rewritten = false;
  bool renamed = false;
};

// Edits the block's keys to the values (a file whose type has no block is
// not edited; a block without an identifier gets the values' with any
// edit), then gives the file the name its block states, within its
// own directory, the record's values standing in for keys the block lacks.
// Never replaces another file. Errors leave the file as it was. A block
// that runs past the head that is read is not edited: the change fails.
Result<ChangeOutcome> ApplyChange(const NoteChange& change);

// Removes the file at path, which must lie inside notes_dir; a file that is
// already gone counts as removed.
Result<> DeleteNoteFile(const std::string& notes_dir, const std::string& path);

// path made absolute and clean, after checking that it, with every symbolic
// link of the part that exists resolved, lies inside notes_dir.
Result<std::string> CheckInsideNotesDir(const std::string& notes_dir,
                                        const std::string& path);

// Replaces the file at path (for a link, the file it ends at) with content:
// the text goes to a temporary file beside it, is flushed to disk, takes the
// old permission bits and is renamed over it. On failure the file is as it
// was and the temporary file is gone.
Result<> ReplaceFile(const std::string& path, std::string_view content);

// How many files ReplaceFile has replaced in this process.
uint64_t FileReplacements();

}  // namespace tavelo::store

#endif  // TAVELO_STORE_CHANGE_H_
