/*
 * Derives the user name from the password database and, unless the environment names a namespace
 * directory, builds that path from the user name and display. Nothing is cached, and the directory
 * is neither created nor checked.
 */
#include "9p/namespace.h"

#include <errno.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tavelo::p9 {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

// "host:0.0" and ":0.0" name the same display as "host:0" and ":0": drop a
// final ".0" that follows a colon and digits.
std::string CanonicalDisplay(std::string disp) {
  size_t colon = disp.rfind(':');
  if (colon == std::string::npos) return disp;
  size_t i = colon + 1;
  size_t digits = i;
  while (digits < disp.size() && disp[digits] >= '0' && disp[digits] <= '9') {
    ++digits;
  }
  // In ":10.0" the digits end at index 3 and the rest is exactly ".0", leaving ":10"; ":0.1" and
  // ":.0" stay whole.
  if (digits > i && disp.compare(digits, std::string::npos, ".0") == 0) {
    disp.resize(digits);
  }
  return disp;
}

}  // namespace

std::string UserName() {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 1024);
  for (;;) {
    passwd pw;
    passwd* found = nullptr;
    int err = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
    // ERANGE means the entry did not fit; from 1 MiB on, it yields "none" instead of another
    // doubling.
    if (err == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr || found->pw_name == nullptr) {
      return "none";
    }
    return found->pw_name;
  }
}

std::string Namespace() {
  std::string ns = Env("NAMESPACE");
  if (!ns.empty()) return ns;
  std::string disp = Env("DISPLAY");
  if (disp.empty()) disp = ":0.0";
  disp = CanonicalDisplay(std::move(disp));
  // A slash would add directory levels: "/a/b:0" becomes "_a_b:0".
  for (char& c : disp) {
    if (c == '/') c = '_';
  }
  return "/tmp/ns." + UserName() + "." + disp;
}

}  // namespace tavelo::p9
