#include "app/callbacks.h"

#include "app/new_note.h"
#include "store/notes_dir.h"

namespace tavelo {

std::string getTaveloDir() {
  std::string dir = fs::GetTaveloDir();
  return dir.empty() ? config::DefaultTaveloDir() : dir;
}

fs::Callbacks ServiceCallbacks() {
  fs::Callbacks callbacks;
  callbacks.OnNew = [](const std::string& id) -> Result<> {
    return handleNewEvent(id);
  };
  return callbacks;
}

}  // namespace tavelo
