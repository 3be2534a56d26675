// The default notes directory: HOME followed by "/doc", fixed when the
// program starts. The service's cd command may switch the directory later.
#ifndef TAVELO_STORE_NOTES_DIR_H_
#define TAVELO_STORE_NOTES_DIR_H_

#include <string>

#include "base/error.h"

namespace tavelo::store {

// HOME + "/doc", read once on first use; "/doc" when HOME is unset or
// empty.
const std::string& DefaultTaveloDir();

// Makes the notes directory dir when it is missing (a first start), with
// one log line; gives whether it made it. A dir that exists, or is a link
// to a directory, is left as it is.
Result<bool> MakeNotesDirIfMissing(const std::string& dir);

// The rule itself, for a given value of HOME (nullptr when unset).
std::string TaveloDirFor(const char* home);

}  // namespace tavelo::store

#endif  // TAVELO_STORE_NOTES_DIR_H_
