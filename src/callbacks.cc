/*
 * Binds the disk and new-note handlers to the form the service calls, which takes just a note's
 * identifier. Over9P supplies a handler's other two arguments, the connection's root and the
 * directory; ServiceCallbacks starts from ChangeCallbacks and adds OnNew.
 */
#include "callbacks.h"

#include "config/config.h"
#include "disk/handlers.h"
#include "new_note.h"
#include "p9/client/client.h"

namespace tavelo {

std::string getTaveloDir() {
  std::string dir = fs::GetTaveloDir();
  return dir.empty() ? config::DefaultTaveloDir() : dir;
}

namespace {

using Handler = Result<> (*)(p9::Fid&, const std::string&,
                             const std::string&);

std::function<Result<>(const std::string&)> Over9P(Handler handler) {
  return [handler](const std::string& id) -> Result<> {
    // getTaveloDir runs at each event, not when the callback is made, so a directory set in
    // between is picked up.
    return client::With9P(
        [&](p9::Fid& root) { return handler(root, id, getTaveloDir()); });
  };
}

}  // namespace

fs::Callbacks ChangeCallbacks() {
  fs::Callbacks callbacks;
  callbacks.OnUpdate = Over9P(&disk::HandleUpdateEvent);
  callbacks.OnRename = Over9P(&disk::HandleRenameEvent);
  callbacks.OnDelete = Over9P(&disk::HandleDeleteEvent);
  return callbacks;
}

fs::Callbacks ServiceCallbacks() {
  fs::Callbacks callbacks = ChangeCallbacks();
  callbacks.OnNew = [](const std::string& id) -> Result<> {
    return client::With9P(
        [&](p9::Fid& root) { return handleNewEvent(root, id); });
  };
  return callbacks;
}

}  // namespace tavelo
