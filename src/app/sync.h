// The editor log follower. It reads Acme's log and, each time the user
// writes ("put") a note file of the notes directory from the editor, brings
// the note service in line with the file: a note the service knows gets the
// title, tags and signature that its front matter states (which renames the
// file through the change handlers), and only those: a key the block lacks,
// or a file with no block, leaves that value of the note alone. Its aliases
// are the block's, as every reader reads them (none without the key). A
// note file the service does not know is registered as itself. A save to a
// name whose identifier the service records at another file is taken as
// the newest version of that note (service::AdoptSavedFile), unless that
// other file holds what the program did not write: then it is reported and
// left out. When the sync rewrote the saved file under the same name, the
// clean windows on it re-read it, so that their next Put goes through.
#ifndef TAVELO_APP_SYNC_H_
#define TAVELO_APP_SYNC_H_

#include <string>

#include "base/error.h"

namespace tavelo::app {

// Follows the log until it can no longer be opened. Every failure that
// concerns one file is logged with "sync: " and the loop goes on; a failed
// read reopens the log at once.
void WatchAcmeLog();

// Whether path lies in the notes directory: the service's, or the default
// directory before the service runs. The absolute path
// must be the directory itself or lie below it.
bool IsTaveloFile(const std::string& path);

// Enters the file into the service as the note it is (service::RegisterFile):
// its own identifier, title, tags, signature and path; no window opens.
Result<> RegisterNewNote(const std::string& path);

// Writes each value the file's block states (title, keywords, signature)
// that differs from the note's to the note in the service, in process, then
// renames the note's file when anything was written, or when the block's
// aliases differ from the note's: each of these changes takes the aliases
// into the note. Tags are read by the tag rule; those it leaves nothing of
// are skipped with one log line and the rest goes through.
Result<> SyncFrontMatter(const std::string& path,
                         const std::string& identifier);

}  // namespace tavelo::app

#endif  // TAVELO_APP_SYNC_H_
