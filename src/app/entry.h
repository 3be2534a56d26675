// The program entry. With the single argument "tavelo:ID" it asks the
// running instance for that note's path, prints it and plumbs it; "-h",
// "--help" and "--version" print and exit. Without arguments it is the
// long-running instance: it reaches Acme, loads the notes directory,
// serves it, fills the Acme window "/Tavelo/" and runs that window's event
// loop until the user deletes the window or a SIGTERM, SIGINT or SIGHUP
// comes; the service's socket is removed on every way out. Any other
// argument prints the usage on standard error and exits 1.
#ifndef TAVELO_APP_ENTRY_H_
#define TAVELO_APP_ENTRY_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "service/fs.h"

namespace tavelo::app {

// The usage text.
extern const std::string_view kUsage;

// Over one connection to the running service: reads the note's path from
// n/ID/path (no filter is set). "no note found with identifier ID".
Result<std::string> LookupNote(std::string_view identifier);

// The callbacks the running instance hands its service: the change
// handlers, note creation, and the moved-file callback, which renames
// every Acme window on a renamed note file and re-reads the clean ones.
service::Callbacks InstanceCallbacks();

// The whole program; returns the exit status (fatal failures exit 1 from
// inside).
int Main(int argc, char* argv[]);

}  // namespace tavelo::app

#endif  // TAVELO_APP_ENTRY_H_
