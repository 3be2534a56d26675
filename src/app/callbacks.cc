#include "app/callbacks.h"

#include "app/new_note.h"
#include "store/notes_dir.h"

namespace tavelo::app {

std::string GetTaveloDir() {
  std::string dir = service::GetTaveloDir();
  return dir.empty() ? store::DefaultTaveloDir() : dir;
}

service::Callbacks ServiceCallbacks() {
  service::Callbacks callbacks;
  callbacks.on_new = [](const std::string& id) -> Result<> {
    return HandleNewEvent(id);
  };
  return callbacks;
}

}  // namespace tavelo::app
