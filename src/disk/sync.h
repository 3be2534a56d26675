// The editor log follower. It reads Acme's log and, each time the user
// writes ("put") a note file of the notes directory from the editor, brings
// the note service in line with the file: a note the service knows gets the
// title and tags of its front matter (which renames the file through the
// change handlers); a note file the service does not know is handed to the
// service's note creation.
#ifndef TAVELO_DISK_SYNC_H_
#define TAVELO_DISK_SYNC_H_

#include <string>

#include "base/error.h"

namespace tavelo::disk {

// Follows the log until it can no longer be opened. Every failure that
// concerns one file is logged with "sync: " and the loop goes on; a failed
// read reopens the log at once.
void WatchAcmeLog();

// Whether path lies in the notes directory: the service's "dir", or the
// default directory when the service does not answer. The absolute path
// must be the directory itself or lie below it.
bool isTaveloFile(const std::string& path);

// The identifier of a note file name "IDENTIFIER--...", or "".
std::string extractIdentifier(const std::string& path);

// Whether the service knows the note (its title file opens).
bool noteExists(const std::string& identifier);

// Writes the file's title and tags to the service's "new".
Result<> registerNewNote(const std::string& path);

// Writes the file's front matter title and tags to the note's files, then
// "r" to its ctl.
Result<> syncFrontMatter(const std::string& path,
                         const std::string& identifier);

}  // namespace tavelo::disk

#endif  // TAVELO_DISK_SYNC_H_
