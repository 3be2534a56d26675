#include "store/notes_dir.h"

#include <cstdlib>

namespace tavelo::store {

std::string TaveloDirFor(const char* home) {
  std::string h = home == nullptr ? "" : home;
  return h + "/doc";
}

const std::string& DefaultTaveloDir() {
  static const std::string dir = TaveloDirFor(std::getenv("HOME"));
  return dir;
}

}  // namespace tavelo::store
