// tavelo-test-service: the note service as the program starts it (the notes
// directory HOME/doc loaded; the service changes note files itself),
// posted as "tavelo" in the namespace directory, with no Acme and so no
// note-creation window. Serves until it is killed; it is ready once the
// socket takes connections.
#include <unistd.h>

#include <cstdio>
#include <utility>

#include "service/fs.h"
#include "store/loader.h"
#include "store/notes_dir.h"

int main() {
  const std::string& dir = tavelo::store::DefaultTaveloDir();
  tavelo::note::Results notes;
  if (auto loaded = tavelo::store::LoadAll(dir); loaded) {
    notes = std::move(*loaded);
  } else {
    std::fprintf(stderr, "tavelo-test-service: load: %s\n",
                 loaded.error().message().c_str());
    return 1;
  }
  if (auto r = tavelo::service::StartServer(std::move(notes), dir,
                                            tavelo::service::Callbacks{});
      !r) {
    std::fprintf(stderr, "tavelo-test-service: %s\n",
                 r.error().message().c_str());
    return 1;
  }
  for (;;) ::pause();
}
