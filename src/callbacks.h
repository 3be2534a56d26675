// The change callbacks that the program hands to its note service. Each
// opens a connection of its own to the service and runs the matching
// handler with the notes directory that the service currently serves.
#ifndef TAVELO_CALLBACKS_H_
#define TAVELO_CALLBACKS_H_

#include <string>

#include "p9/server/fs.h"

namespace tavelo {

// The service's notes directory, or the default one before the service
// runs.
std::string getTaveloDir();

// OnUpdate, OnRename and OnDelete wired to the change handlers.
fs::Callbacks ChangeCallbacks();

// The change callbacks and OnNew, which makes the new note's file path
// and window: what the program hands to its service.
fs::Callbacks ServiceCallbacks();

}  // namespace tavelo

#endif  // TAVELO_CALLBACKS_H_
