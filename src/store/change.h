// Changing one note on disk: editing the keys of its block that a change
// names, writing the file crash-safely only when that edit changed it,
// renaming the file after the block it then has, and deleting it. Every
// path acted on is resolved with its symbolic links and must lie inside the
// resolved notes directory; a file that is a link to a file outside it is
// never written, renamed or deleted. A failed change leaves the file as it
// was. Callers serialise the changes of one note.
#ifndef TAVELO_STORE_CHANGE_H_
#define TAVELO_STORE_CHANGE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "note/metadata.h"

namespace tavelo::disk {

// The start of the name of every temporary file of a rewrite. It begins
// with a dot, so no loader ever takes such a file for a note.
inline constexpr std::string_view kTempPrefix = ".tavelo-tmp-";

// Whether a base name is that of a rewrite's temporary file.
bool IsTempFileName(std::string_view name);

// What one change asks of a note's file.
struct NoteChange {
  std::string notes_dir;  // the notes directory
  std::string path;       // the file the record names
  // The record's values after the change; Identifier is set.
  metadata::FrontMatter values;
  // The block keys (util::BlockKey) the change sets; 0 renames only.
  unsigned keys = 0;
};

// What a change did: the file's path afterwards, the values its name was
// built from (the block's, the record's where the block lacks a key), and
// whether its content was rewritten and its name changed.
struct ChangeOutcome {
  std::string path;
  metadata::FrontMatter values;
  bool rewritten = false;
  bool renamed = false;
};

// Edits the block's keys to the values (a file whose type has no block is
// not edited; a block without an identifier gets the values' with any
// edit), then gives the file the name its block states, within its
// own directory, the record's values standing in for keys the block lacks.
// Never replaces another file. Errors leave the file as it was.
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

}  // namespace tavelo::disk

#endif  // TAVELO_STORE_CHANGE_H_
