// Opening a new note's window. The service makes the note (a write to its
// "new" file, or the listing's New): its file, holding the front matter,
// and its record, before it answers. The window then opens on the file,
// from the window thread (app/callbacks.h), with the cursor after the
// block, so that the user writes the note and saves it from Acme.
#ifndef TAVELO_APP_NEW_NOTE_H_
#define TAVELO_APP_NEW_NOTE_H_

#include <string>

#include "base/error.h"

namespace tavelo::app {

// Shows the window this process opened on the note's file, or opens one
// that reads the file. "failed to get metadata: %w" when the note is gone
// meanwhile; the window errors otherwise.
Result<> HandleNewEvent(const std::string& identifier);

}  // namespace tavelo::app

#endif  // TAVELO_APP_NEW_NOTE_H_
