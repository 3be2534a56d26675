// What every watcher shares: the walk order of paths, and the file systems
// whose changes are not all reported.

#include "store/watch.h"

#include <algorithm>

namespace tavelo::store {

std::string_view FileSystemWithoutEvents(long fs_type) {
  // statfs(2)'s magic numbers of network and user-space file systems: a
  // change made on the server, another client or behind the FUSE daemon
  // raises no event here.
  switch (static_cast<unsigned long>(fs_type) & 0xffffffffUL) {
    case 0x6969UL:
      return "nfs";
    case 0xff534d42UL:
      return "cifs";
    case 0xfe534d42UL:
      return "smb2";
    case 0x517bUL:
      return "smb";
    case 0x65735546UL:
      return "fuse";
    case 0x01021997UL:
      return "9p";
    case 0x00c36400UL:
      return "ceph";
    case 0x5346414fUL:
      return "afs";
    case 0x47504653UL:
      return "gpfs";
    default:
      return "";
  }
}

bool WalkOrderLess(std::string_view a, std::string_view b) {
  for (;;) {
    size_t ea = a.find('/'), eb = b.find('/');
    std::string_view ha = a.substr(0, ea), hb = b.substr(0, eb);
    if (ha != hb) return ha < hb;
    if (ea == std::string_view::npos || eb == std::string_view::npos) {
      // One is the other or lies below it: the directory comes first.
      return ea == std::string_view::npos && eb != std::string_view::npos;
    }
    a.remove_prefix(ea + 1);
    b.remove_prefix(eb + 1);
  }
}

void KeepTopmost(std::vector<std::string>* paths) {
  std::sort(paths->begin(), paths->end(), WalkOrderLess);
  std::vector<std::string> kept;
  kept.reserve(paths->size());
  for (std::string& p : *paths) {
    if (!kept.empty()) {
      const std::string& top = kept.back();
      // In walk order whatever lies below top comes right after it.
      if (p == top || (p.size() > top.size() && p.starts_with(top) &&
                       (top.ends_with('/') || p[top.size()] == '/'))) {
        continue;
      }
    }
    kept.push_back(std::move(p));
  }
  *paths = std::move(kept);
}

}  // namespace tavelo::store
