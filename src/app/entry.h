// The program entry. With the single argument "tavelo:ID" it asks the
// running instance for that note's path, prints it and plumbs it. In every
// other case it is the long-running instance: it loads the notes
// directory, serves it, fills the Acme window "/Tavelo/" and runs that
// window's event loop until the user deletes the window.
#ifndef TAVELO_APP_ENTRY_H_
#define TAVELO_APP_ENTRY_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "service/fs.h"

namespace tavelo {

// The five lines printed for a single argument that is not a link.
extern const std::string_view kUsage;

// Over one connection to the running service: filters the index to the
// identifier, reads the first listed note's path and clears the filter
// again on every way out.
Result<std::string> lookupNote(std::string_view identifier);

// The callbacks the running instance hands its service: the change
// handlers, note creation, and the moved-file callback, which renames
// every Acme window on a renamed note file and re-reads the clean ones.
fs::Callbacks InstanceCallbacks();

// The whole program; returns the exit status (fatal failures exit 1 from
// inside).
int Main(int argc, char* argv[]);

}  // namespace tavelo

#endif  // TAVELO_APP_ENTRY_H_
