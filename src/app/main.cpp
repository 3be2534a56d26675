// tavelo: a note manager for Acme. See entry.h.

#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "app/entry.h"

int main(int argc, char* argv[]) {
  // A file size limit fails a write with EFBIG, which the write reports,
  // instead of ending the program with a temporary file left.
  ::signal(SIGXFSZ, SIG_IGN);
  int status = tavelo::app::Main(argc, argv);
  // The note service's threads are never joined; end the process without
  // running static destructors under their feet.
  std::fflush(nullptr);
  std::_Exit(status);
}
