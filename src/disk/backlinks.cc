#include "disk/backlinks.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "base/path.h"
#include "base/process.h"
#include "base/unicode.h"

namespace tavelo::disk {

namespace {

void closeFd(int* fd) {
  if (*fd >= 0) ::close(*fd);
  *fd = -1;
}

// Runs the listing, the filter and the search as one pipeline and returns
// what the search printed; "" when any part of it could not be set up.
// Every child that was started is waited for, whatever happens later.
std::string runSearch(const std::string& searchText,
                      const std::string& taveloDir) {
  const std::vector<std::vector<std::string>> commands = {
      {"9", "du", "-a"},
      {"9", "awk", "$2 ~ /\\.(md|org|txt)$/ {print $2}"},
      {"9", "xargs", "9", "grep", "-l", searchText},
  };
  const std::string dirs[] = {taveloDir, "", taveloDir};

  // pipes[i] connects command i to command i+1; pipes[2] carries the
  // search's output to us.
  int rd[3] = {-1, -1, -1};
  int wr[3] = {-1, -1, -1};
  auto closeAll = [&] {
    for (int i = 0; i < 3; ++i) {
      closeFd(&rd[i]);
      closeFd(&wr[i]);
    }
  };
  for (int i = 0; i < 3; ++i) {
    auto p = process::Pipe();
    if (!p) {
      closeAll();
      return "";
    }
    rd[i] = p->first;
    wr[i] = p->second;
  }

  std::vector<pid_t> started;
  bool ok = true;
  for (int i = 0; i < 3; ++i) {
    process::Options opts;
    opts.dir = dirs[i];
    opts.in = i == 0 ? process::kNull : rd[i - 1];
    opts.out = wr[i];
    opts.err = process::kNull;
    auto pid = process::Spawn(commands[i], opts);
    // The child holds its own copies now; ours must go so that each
    // reader sees the end of its input once the writer before it ends.
    if (i > 0) closeFd(&rd[i - 1]);
    closeFd(&wr[i]);
    if (!pid) {
      ok = false;
      break;
    }
    started.push_back(*pid);
  }

  std::string out;
  if (ok) {
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(rd[2], buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Closing the remaining read ends lets commands still writing into a
  // pipe nobody reads end on a broken pipe, so the waits below return.
  closeAll();
  for (pid_t pid : started) (void)process::Wait(pid);
  return ok ? out : "";
}

}  // namespace

metadata::Results FindBacklinks(const std::string& targetID,
                                const std::string& taveloDir,
                                const metadata::Results& allNotes) {
  metadata::Results found;
  std::string out = runSearch("tavelo:" + targetID, taveloDir);
  std::string_view rest = unicode::TrimSpace(out);
  if (rest.empty()) return found;

  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.starts_with("./")) line.remove_prefix(2);
    std::string id =
        metadata::ParseFilename(path::Join(taveloDir, line)).Identifier;
    if (!id.empty()) {
      for (const auto& note : allNotes) {
        if (note && note->Identifier == id) {
          found.push_back(note);
          break;
        }
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return found;
}

}  // namespace tavelo::disk
