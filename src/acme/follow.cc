// Keeping Acme's windows on a note file when the file is renamed or
// rewritten behind them: a renamed window would otherwise write a second
// file under the old name on its next Put, and a window whose file changed
// on disk warns "modified since last read" on its next Put.
#include <sys/stat.h>

#include <optional>

#include "acme/acme.h"
#include "acme/service.h"
#include "base/path.h"

namespace tavelo::acme {

namespace {

// The windows whose name is the file name, compared as clean paths.
Result<std::vector<int>> WindowsOn(std::string_view name) {
  auto wins = Windows();
  if (!wins) return Fail(wins.error());
  const std::string want = path::Clean(name);
  std::vector<int> ids;
  for (const WinInfo& info : *wins) {
    if (!info.name.empty() && path::Clean(info.name) == want) {
      ids.push_back(info.id);
    }
  }
  return ids;
}

// Renames window id (when new_name is not empty) and re-reads it when it
// is clean. Whether it is clean is read off its ctl, not the index read
// before, so an edit typed in between is never thrown away.
Result<Followed> Follow(int id, std::string_view new_name) {
  auto w = Win::Open(id);
  if (!w) return Fail(w.error());
  struct Closer {
    Win& w;
    ~Closer() { w.CloseFiles(); }
  } close{**w};
  if (!new_name.empty()) {
    if (auto r = (*w)->Rename(new_name); !r) {
      return Wrapf(std::move(r.error()), "window {}: name", id);
    }
  }
  Followed f{id, false};
  auto modified = (*w)->Modified();
  if (!modified) return Wrapf(std::move(modified.error()), "window {}", id);
  if (*modified) return f;
  if (auto r = (*w)->Reread(); !r) {
    return Wrapf(std::move(r.error()), "window {}: get", id);
  }
  f.reread = true;
  return f;
}

Result<std::vector<Followed>> FollowAll(std::string_view name,
                                        std::string_view new_name) {
  auto ids = WindowsOn(name);
  if (!ids) return Wrapf(std::move(ids.error()), "failed to list windows");
  std::vector<Followed> done;
  std::optional<Error> first;
  for (int id : *ids) {
    auto f = Follow(id, new_name);
    if (f) {
      done.push_back(*f);
      continue;
    }
    // A window deleted since the index was read is no longer on the file.
    const std::string& msg = f.error().message();
    if (msg.find("does not exist") != std::string::npos ||
        msg.find("deleted window") != std::string::npos) {
      continue;
    }
    // One window's refusal does not keep the others on the old file.
    if (!first) first = std::move(f.error());
  }
  if (first) return Fail(std::move(*first));
  return done;
}

}  // namespace

Result<std::vector<Followed>> FollowMove(std::string_view old_name,
                                         std::string_view new_name) {
  if (new_name.empty()) return Fail("empty window name");
  auto done = FollowAll(old_name, new_name);
  RenameRemembered(old_name, new_name);
  return done;
}

Result<std::vector<Followed>> RereadClean(std::string_view name) {
  return FollowAll(name, "");
}

}  // namespace tavelo::acme
