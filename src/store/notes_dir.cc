/*
 * Works out a default notes directory path from two environment values and makes a missing
 * directory on disk; the path rule takes its values as arguments, and only the cached wrapper
 * reads the environment.
 */
#include "store/notes_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "base/log.h"
#include "base/path.h"

namespace tavelo::store {

std::string TaveloDirFor(const char* tavelo_dir, const char* home) {
  if (tavelo_dir != nullptr && *tavelo_dir != '\0') {
    Result<std::string> abs = path::Abs(tavelo_dir);
    // Without an absolute form the path is only cleaned, so a relative value can stay relative.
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

Result<bool> MakeNotesDirIfMissing(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return Fail("{} is not a directory", dir);
    return false;
  }
  if (errno != ENOENT) return Fail(Error::Sys(errno, "stat " + dir));
  // The directories above it are the user's: only the last is made.
  if (::mkdir(dir.c_str(), 0755) != 0) {
    // Another process can make it between the stat and the mkdir.
    if (errno == EEXIST) return false;
    return Fail(Error::Sys(errno, "mkdir " + dir));
  }
  log::Printf("made the notes directory {}", dir);
  return true;
}

}  // namespace tavelo::store
