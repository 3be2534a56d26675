// The callbacks that the program hands to its note service: OnNew makes a
// new note's file and window.
#ifndef TAVELO_APP_CALLBACKS_H_
#define TAVELO_APP_CALLBACKS_H_

#include <string>

#include "service/fs.h"

namespace tavelo::app {

// The service's notes directory, or the default one before the service
// runs.
std::string GetTaveloDir();

// OnNew, which makes the new note's file path and window: what the program
// hands to its service.
service::Callbacks ServiceCallbacks();

}  // namespace tavelo::app

#endif  // TAVELO_APP_CALLBACKS_H_
