// Argument check, lookup mode and the start-up of the long-running
// instance.

#include "app/entry.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "acme/acme.h"
#include "base/log.h"
#include "app/callbacks.h"
#include "app/commands.h"
#include "store/notes_dir.h"
#include "store/loader.h"
#include "app/sync.h"
#include "note/listing.h"
#include "note/sort.h"
#include "service/client.h"
#include "9p/namespace.h"
#include "service/fs.h"
#include "app/search.h"

namespace tavelo {

const std::string_view kUsage =
    "Usage:\n"
    "Tavelo is designed to be used in Acme, however it does accept one "
    "argument:\n"
    "\n"
    "\tTavelo <identifier> - opens tavelo file by identifier\n"
    "\n";

namespace {

constexpr std::string_view kLinkPrefix = "tavelo:";
constexpr std::string_view kWindowName = "/Tavelo/";
constexpr std::string_view kTagWords = "New Put Remove Get";

// Clears the service's filter when the lookup ends, however it ends.
class filterReset {
 public:
  explicit filterReset(p9::Fid& f) : f_(f) {}
  ~filterReset() { (void)client::WriteFile(f_, "ctl", "filter"); }
  filterReset(const filterReset&) = delete;
  filterReset& operator=(const filterReset&) = delete;

 private:
  p9::Fid& f_;
};

int runLookup(std::string_view identifier) {
  Result<std::string> path = lookupNote(identifier);
  if (!path) {
    std::fprintf(stderr, "error finding note: %s\n",
                 path.error().message().c_str());
    return 1;
  }
  std::fprintf(stdout, "%s\n", path->c_str());
  std::fflush(stdout);
  if (Result<> r = runPlumb(*path); !r)
    log::Printf("failed to plumb identifier: {}", r.error());
  return 0;
}

// The first "/Tavelo/" window of Acme's list that opens, or a new window
// named so. Exits when no window can be had.
std::shared_ptr<acme::Win> listingWindow() {
  Result<std::vector<acme::WinInfo>> wins = acme::Windows();
  if (wins) {
    for (const acme::WinInfo& info : *wins) {
      if (info.name != kWindowName) continue;
      if (Result<std::shared_ptr<acme::Win>> w = acme::Win::Open(info.id); w)
        return *w;
    }
  }
  Result<std::shared_ptr<acme::Win>> w = acme::Win::New();
  if (!w) {
    if (!wins) {
      // Neither the list nor a new window: nothing answers as acme. Say
      // where it was looked for, on the log like any start-up failure.
      log::Fatal("tavelo: cannot reach acme in {}: {}", p9::Namespace(),
                 w.error());
    }
    log::Fatal("{}", w.error());
  }
  if (Result<> r = (*w)->Name(kWindowName); !r) {
    (void)(*w)->Ctl("delete");
    log::Fatal("failed to set window name: {}", r.error());
  }
  return *w;
}

int runInstance() {
  const std::string& dir = config::DefaultTaveloDir();
  metadata::Results notes;
  if (Result<metadata::Results> loaded = disk::LoadAll(dir); loaded) {
    notes = std::move(*loaded);
  } else {
    std::fprintf(stderr, "warning: failed to load notes: %s\n",
                 loaded.error().message().c_str());
  }

  if (Result<> r = fs::StartServer(std::move(notes), dir, InstanceCallbacks());
      !r)
    log::Fatal("{}", r.error());

  // Saving a note in the editor flows back into the service from here on;
  // the follower ends with the process.
  std::thread(disk::WatchAcmeLog).detach();

  std::shared_ptr<acme::Win> w = listingWindow();
  // From here on the window's files are closed on every way out.
  struct closer {
    acme::Win& w;
    ~closer() { w.CloseFiles(); }
  } closeFiles{*w};

  if (Result<> r = w->Write("tag", kTagWords); !r) {
    (void)w->Ctl("delete");
    w->CloseFiles();
    log::Fatal("failed to set tag: {}", r.error());
  }

  Result<metadata::Results> rs = readFiltered("");
  if (!rs) {
    log::Printf("failed to read listing: {}", rs.error());
    return 1;
  }
  metadata::Sort(*rs, "id", metadata::SortOrderDesc);
  refreshWindow(*w, *rs);

  (void)w->Ctl("clean");
  (void)w->Addr("#0");
  (void)w->Ctl("dot=addr");
  (void)w->Ctl("show");

  // Only the end of the event stream, when the window is deleted, ends
  // the loop.
  for (;;) {
    Result<acme::Event> e = w->ReadEvent();
    if (!e) break;
    dispatchEvent(*w, *e);
  }
  return 0;
}

}  // namespace

fs::Callbacks InstanceCallbacks() {
  fs::Callbacks callbacks = ServiceCallbacks();
  // Every window on a note file that was renamed takes the new name; the
  // clean ones re-read the file (also when it was only rewritten), so their next Put neither writes a second
  // file under the old name nor warns that the file changed on disk.
  callbacks.OnMoved = [](const std::string& old_path,
                         const std::string& new_path) {
    if (old_path == new_path) {
      if (auto r = acme::RereadClean(old_path); !r) {
        log::Printf("failed to re-read the windows on {}: {}", old_path,
                    r.error());
      }
    } else if (auto r = acme::FollowMove(old_path, new_path); !r) {
      log::Printf("failed to move the windows on {}: {}", old_path,
                  r.error());
    }
  };
  return callbacks;
}

Result<std::string> lookupNote(std::string_view identifier) {
  std::string path;
  Result<> r = client::With9P([&](p9::Fid& f) -> Result<> {
    std::string cmd = "filter date:";
    cmd.append(identifier);
    if (Result<> set = client::WriteFile(f, "ctl", cmd); !set) return set;
    filterReset reset(f);

    Result<std::string> index = client::ReadFile(f, "index");
    if (!index) return Fail(std::move(index.error()));
    Result<metadata::Results> rs = results::Unmarshal(*index);
    if (!rs) return Fail(std::move(rs.error()));
    if (rs->empty())
      return Fail("no note found with identifier {}", identifier);

    Result<std::string> p =
        client::ReadFile(f, "n/" + rs->front()->Identifier + "/path");
    if (!p) return Fail(std::move(p.error()));
    path = std::move(*p);
    return {};
  });
  if (!r) return Fail(std::move(r.error()));
  return path;
}

int Main(int argc, char* argv[]) {
  if (argc == 2) {
    std::string_view arg = argv[1];
    if (arg.starts_with(kLinkPrefix))
      return runLookup(arg.substr(kLinkPrefix.size()));
    std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
    std::fflush(stdout);
  }
  return runInstance();
}

}  // namespace tavelo
