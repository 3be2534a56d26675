// The default notes directory: TAVELO_DIR when it is set, else HOME
// followed by "/doc", fixed when the program starts. The service's cd
// command may switch the directory later.
#ifndef TAVELO_STORE_NOTES_DIR_H_
#define TAVELO_STORE_NOTES_DIR_H_

#include <string>

#include "base/error.h"

namespace tavelo::store {

// The rule below for the process's TAVELO_DIR and HOME, read once on first
// use.
const std::string& DefaultTaveloDir();

// Makes the notes directory dir when it is missing (a first start), with
// one log line; gives whether it made it. A dir that exists, or is a link
// to a directory, is left as it is.
Result<bool> MakeNotesDirIfMissing(const std::string& dir);

// The rule itself, for given values of TAVELO_DIR and HOME (nullptr when
// unset): TAVELO_DIR when it is not empty, made absolute from the working
// directory and clean; else HOME + "/doc", "/doc" when HOME is unset or
// empty.
std::string TaveloDirFor(const char* tavelo_dir, const char* home);

}  // namespace tavelo::store

#endif  // TAVELO_STORE_NOTES_DIR_H_
