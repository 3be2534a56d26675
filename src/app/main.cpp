// tavelo: a note manager for Acme. See entry.h.

#include <cstdio>
#include <cstdlib>

#include "app/entry.h"

int main(int argc, char* argv[]) {
  int status = tavelo::app::Main(argc, argv);
  // The note service's threads are never joined; end the process without
  // running static destructors under their feet.
  std::fflush(nullptr);
  std::_Exit(status);
}
