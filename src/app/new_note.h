// Creating a note's file and window. The service makes the record (a write
// to its "new" file) and then runs this on a thread of its own: it decides
// where the note's file goes and what it is called, stores that path in the
// service and opens an Acme window holding the note's front matter, marked
// modified, so that the user writes the note and saves it from Acme. The
// program never writes the new file itself.
#ifndef TAVELO_APP_NEW_NOTE_H_
#define TAVELO_APP_NEW_NOTE_H_

#include <string>

#include "base/error.h"

namespace tavelo::app {

// A title "sub/dir/:Title" puts the file in that subdirectory of the notes
// directory (created when missing, never outside the notes directory).
// The record is read and its title and path are written in process.
Result<> HandleNewEvent(const std::string& identifier);

}  // namespace tavelo::app

#endif  // TAVELO_APP_NEW_NOTE_H_
