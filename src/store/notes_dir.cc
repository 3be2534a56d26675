#include "store/notes_dir.h"

#include <cstdlib>

#include "base/path.h"

namespace tavelo::store {

std::string TaveloDirFor(const char* tavelo_dir, const char* home) {
  if (tavelo_dir != nullptr && *tavelo_dir != '\0') {
    Result<std::string> abs = path::Abs(tavelo_dir);
    return abs ? *abs : path::Clean(tavelo_dir);
  }
  std::string h = home == nullptr ? "" : home;
  return h + "/doc";
}

const std::string& DefaultTaveloDir() {
  static const std::string dir =
      TaveloDirFor(std::getenv("TAVELO_DIR"), std::getenv("HOME"));
  return dir;
}

}  // namespace tavelo::store
