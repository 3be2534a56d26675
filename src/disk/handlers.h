// The change handlers that carry metadata changes made in the note service
// out to the notes directory. The service runs them as its callbacks, each
// over a connection of its own:
//   - a title, keywords or signature write: HandleUpdateEvent, which
//     rewrites the front matter at the file's current path and records the
//     path the file is to have; then HandleRenameEvent, which runs Trn to
//     give the file that name;
//   - "r" written to a note's ctl: HandleRenameEvent;
//   - "d" written to a note's ctl: HandleDeleteEvent, which removes the
//     note's file.
// No file outside the notes directory is ever written, renamed or removed.
#ifndef TAVELO_DISK_HANDLERS_H_
#define TAVELO_DISK_HANDLERS_H_

#include <string>

#include "base/error.h"

namespace tavelo::p9 {
class Fid;
}

namespace tavelo::disk {

Result<> HandleUpdateEvent(p9::Fid& f, const std::string& identifier,
                           const std::string& taveloDir);

// Runs "Trn --id=IDENTIFIER"; "rename failed: %w" when it cannot start or
// fails.
Result<> HandleRenameEvent(p9::Fid& f, const std::string& identifier,
                           const std::string& taveloDir);

Result<> HandleDeleteEvent(p9::Fid& f, const std::string& identifier,
                           const std::string& taveloDir);

// Whether path, made absolute, is the notes directory itself or lies below
// it (taveloDir made absolute too).
Result<bool> InsideNotesDir(const std::string& taveloDir,
                            const std::string& path);

}  // namespace tavelo::disk

#endif  // TAVELO_DISK_HANDLERS_H_
