// Making the file of a new note, and removing a file that a newer one of
// the same note superseded. The directory it goes in, below the notes
// directory, is reached (and made where missing) one name at a time
// through directories held open, never through a symbolic link, so that
// nothing is ever made outside the notes directory however its tree is
// changed meanwhile. The file is made only where no file has its name,
// and its text is on disk before the call returns. Safe from any thread.
#ifndef TAVELO_STORE_CREATE_H_
#define TAVELO_STORE_CREATE_H_

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavelo::store {

// Whether sub (the "sub/dir" of a new note's "sub/dir/:Title") names a
// directory below the notes directory by its words alone: no ".." among
// its names. Its names are taken from the notes directory, a leading "/"
// included. The links on the way are checked as the file is made.
bool IsPlainSubdirectory(std::string_view sub);

// Makes the file name in the subdirectory sub of notes_dir ("" for the
// notes directory itself) holding content, and returns its path. Refused
// when sub is not plain or passes through a link ("path traversal
// attempt: directory outside base"), and when a file of that name exists;
// a failure leaves no file, though the directories it made stay.
Result<std::string> CreateNoteFile(const std::string& notes_dir,
                                   std::string_view sub, std::string_view name,
                                   std::string_view content);

// Removes the note file at path when it is still the file stamp describes
// with the same content (a file the program itself wrote last, and nobody
// since): it is first renamed to a temporary name, looked at there, and
// put back when it was written meanwhile. True when it is gone (or was
// already); false when it holds something else, and is left.
Result<bool> RemoveIfUnchanged(const std::string& notes_dir,
                               const std::string& path,
                               const struct stat& stamp);

}  // namespace tavelo::store

#endif  // TAVELO_STORE_CREATE_H_
