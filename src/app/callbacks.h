// The callbacks that the program hands to its note service: OnNew makes a
// new note's file and window.
#ifndef TAVELO_APP_CALLBACKS_H_
#define TAVELO_APP_CALLBACKS_H_

#include <string>

#include "service/fs.h"

namespace tavelo {

// The service's notes directory, or the default one before the service
// runs.
std::string getTaveloDir();

// OnNew, which makes the new note's file path and window: what the program
// hands to its service.
fs::Callbacks ServiceCallbacks();

}  // namespace tavelo

#endif  // TAVELO_APP_CALLBACKS_H_
