// The callbacks that the program hands to its note service, and the queue
// of window work they feed. A change of a note is answered as soon as it
// is on disk; what Acme's windows must then do (take a new name, re-read
// the file, open a new note's window) is queued here and done by one
// thread of its own, in the order it was queued, so that no reply and no
// other note's change ever waits on Acme. Any thread may queue work.
#ifndef TAVELO_APP_CALLBACKS_H_
#define TAVELO_APP_CALLBACKS_H_

#include <functional>
#include <string>

#include "service/fs.h"

namespace tavelo::app {

// The service's notes directory, or the default one before the service
// runs.
std::string GetTaveloDir();

// OnNew opens the new note's window and OnMoved makes every window on a
// moved or rewritten note file follow it, both through the window queue:
// what the program hands to its service.
service::Callbacks ServiceCallbacks();

// Queues work for the window thread, which is started on first use.
void QueueWindowWork(std::function<void()> work);

// Blocks until everything queued before the call has been done.
void WaitForWindowWork();

}  // namespace tavelo::app

#endif  // TAVELO_APP_CALLBACKS_H_
