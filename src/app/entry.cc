// Argument check, lookup mode and the start-up of the long-running
// instance.

#include "app/entry.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "9p/namespace.h"
#include "acme/acme.h"
#include "app/callbacks.h"
#include "app/commands.h"
#include "app/redraw.h"
#include "app/search.h"
#include "app/sync.h"
#include "base/log.h"
#include "note/metadata.h"
#include "service/client.h"
#include "service/fs.h"
#include "service/watch.h"
#include "store/loader.h"
#include "store/notes_dir.h"

namespace tavelo::app {

const std::string_view kUsage =
    "Usage: tavelo [tavelo:ID | -h | --help | --version]\n"
    "\n"
    "Without arguments, tavelo serves the notes directory and shows it in\n"
    "the Acme window /Tavelo/ until that window is deleted.\n"
    "\n"
    "\ttavelo tavelo:ID   print the path of the note ID and plumb it\n"
    "\ttavelo --help      print this text\n"
    "\ttavelo --version   print the version\n";

namespace {

constexpr std::string_view kLinkPrefix = "tavelo:";
constexpr std::string_view kWindowName = "/Tavelo/";
constexpr std::string_view kTagWords = "New Put Remove Get Links";

void PrintError(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// A failure of the lookup reaches the user where the lookup ran: on the
// terminal it was typed in; else (run by the plumber for a link, say) in
// Acme's +Errors window when an Acme answers, and on standard error when
// none does.
void ReportLookupFailure(std::string_view line) {
  if (!::isatty(STDERR_FILENO)) {
    std::string text(line);
    text.push_back('\n');
    if (acme::WriteCons(text)) return;
  }
  PrintError(line);
}

int RunLookup(std::string_view identifier) {
  if (!note::IsIdentifier(identifier)) {
    ReportLookupFailure(fmt::format(
        "error finding note: {} is not a note identifier", Quote(identifier)));
    return 1;
  }
  Result<std::string> path = LookupNote(identifier);
  if (!path) {
    ReportLookupFailure(fmt::format("error finding note: {}", path.error()));
    return 1;
  }
  std::fprintf(stdout, "%s\n", path->c_str());
  std::fflush(stdout);
  if (Result<> r = RunPlumb(*path); !r) {
    ReportLookupFailure(fmt::format("error plumbing note: {}", r.error()));
    return 1;
  }
  return 0;
}

// The listing window, and whether this process made it.
struct Listing {
  std::shared_ptr<acme::Win> win;
  bool made = false;
};

// The first "/Tavelo/" window of Acme's list that opens, or a new window
// named so.
Result<Listing> ListingWindow() {
  Result<std::vector<acme::WinInfo>> wins = acme::Windows();
  if (!wins) {
    return Fail("tavelo: cannot reach acme in {}: {}", p9::Namespace(),
                wins.error());
  }
  for (const acme::WinInfo& info : *wins) {
    if (info.name != kWindowName) continue;
    if (Result<std::shared_ptr<acme::Win>> w = acme::Win::Open(info.id); w)
      return Listing{*w, false};
  }
  Result<std::shared_ptr<acme::Win>> w = acme::Win::New();
  if (!w) return Fail(std::move(w.error()));
  if (Result<> r = (*w)->Name(kWindowName); !r) {
    (void)(*w)->Ctl("delete");
    (*w)->CloseFiles();
    return Wrapf(std::move(r.error()), "failed to set window name");
  }
  return Listing{*w, true};
}

// The end of the running instance, whichever way it comes: the socket
// goes first, so that no client dials a service that is ending; then the
// window's files are closed and the process ends.
std::mutex end_mu;
std::shared_ptr<acme::Win> end_window;

[[noreturn]] void EndInstance(int status) {
  service::Unpost();
  std::shared_ptr<acme::Win> w;
  {
    std::lock_guard lock(end_mu);
    w = end_window;
  }
  if (w) w->CloseFiles();
  std::fflush(nullptr);
  std::_Exit(status);
}

[[noreturn]] void FailStart(std::string_view message) {
  log::Printf("{}", message);
  EndInstance(1);
}

// SIGTERM, SIGINT and SIGHUP end the instance as Del does. The handler
// only writes the signal's number to a pipe; a thread reads it and runs
// the normal end. (A handler, unlike a blocked mask, is not inherited by
// the programs the instance runs.)
int signal_pipe[2] = {-1, -1};

void OnSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(signal_pipe[1], &b, 1);
  errno = saved;
}

Result<> CatchEndSignals() {
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0)
    return Fail(Error::Sys(errno, "pipe"));
  std::thread([] {
    unsigned char b = 0;
    for (;;) {
      ssize_t n = ::read(signal_pipe[0], &b, 1);
      if (n == 1) {
        // The socket goes at once; a command in progress is finished.
        service::Unpost();
        std::lock_guard lock(ListingMutex());
        EndInstance(0);
      }
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  }).detach();
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    if (::sigaction(sig, &sa, nullptr) != 0)
      return Fail(Error::Sys(errno, "sigaction"));
  }
  return {};
}

int RunInstance() {
  // The large buffers of a listing (its text, the copies of the record
  // references a sort and a window keep) come and go with every draw: each
  // gets pages of its own, handed back when it is freed, so that they never
  // leave holes in the heap that the records' many small blocks sit around.
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
  // A walk of the whole tree (start-up, Get) allocates its records on many
  // threads; with an arena per thread the freed ones stay spread over
  // arenas whose pages cannot go back. Two arenas keep the heap after a
  // Get and after saves where start-up left it.
  ::mallopt(M_ARENA_MAX, 2);
  if (Result<> r = CatchEndSignals(); !r) {
    PrintError(fmt::format("tavelo: {}", r.error()));
    return 1;
  }
  const std::string& dir = store::DefaultTaveloDir();
  // A first start has no notes directory yet: the first New needs one.
  if (auto made = store::MakeNotesDirIfMissing(dir); !made) {
    std::fprintf(stderr, "warning: %s\n", made.error().message().c_str());
  }
  note::Results notes;
  if (Result<note::Results> loaded = store::LoadAll(dir); loaded) {
    notes = std::move(*loaded);
  } else {
    std::fprintf(stderr, "warning: failed to load notes: %s\n",
                 loaded.error().message().c_str());
  }

  // Acme first: when it cannot be reached, nothing has been posted.
  Result<Listing> listing = ListingWindow();
  if (!listing) FailStart(listing.error().message());
  std::shared_ptr<acme::Win> w = listing->win;
  {
    std::lock_guard lock(end_mu);
    end_window = w;
  }

  if (Result<> r =
          service::StartServer(std::move(notes), dir, InstanceCallbacks());
      !r) {
    if (listing->made) (void)w->Ctl("delete");
    FailStart(r.error().message());
  }

  // Saving a note in the editor flows back into the service from here on;
  // the follower ends with the process.
  std::thread(app::WatchAcmeLog).detach();
  // So do changes other programs make in the tree. A note whose file is
  // missing while a window holds its path is being written, as for Get.
  service::FollowTree([](const std::string& path) {
    auto windows = acme::Windows();
    return windows && std::ranges::any_of(*windows, [&](const auto& win) {
             return win.name == path;
           });
  });

  // A window taken over from an earlier run may hold the clicks that run
  // left unread: none of them is acted on.
  Result<> tagged = listing->made ? w->Write("tag", kTagWords)
                                  : w->WriteTagPastQueuedEvents(kTagWords);
  if (Result<> r = std::move(tagged); !r) {
    (void)w->Ctl("delete");
    FailStart(fmt::format("failed to set tag: {}", r.error()));
  }

  // A change after this count is not in the first listing.
  const uint64_t drawn = service::ChangeCount();
  {
    std::lock_guard lock(ListingMutex());
    if (Result<> r = ShowSearch(*w, ""); !r)
      FailStart(fmt::format("failed to show listing: {}", r.error()));
    CursorToTop(*w);
  }
  StartRedrawing(w, drawn);

  // Only the end of the event stream, when the window is deleted, ends
  // the loop.
  for (;;) {
    Result<acme::Event> e = w->ReadEvent();
    if (!e) break;
    NoteEvent(*e);
    // Reports of edits are dropped without waiting for the listing, so
    // that a redraw in progress learns of the user's next event at once.
    if (IsEditReport(*e)) {
      if (e->c1 == 'K' || e->c1 == 'M') ListingActedOn();
      continue;
    }
    std::lock_guard lock(ListingMutex());
    DispatchEvent(*w, *e);
    ListingActedOn();
  }
  EndInstance(0);
}

}  // namespace

service::Callbacks InstanceCallbacks() {
  service::Callbacks callbacks = ServiceCallbacks();
  // Every window on a note file that was renamed takes the new name; the
  // clean ones re-read the file (also when it was only rewritten), so their
  // next Put neither writes a second file under the old name nor warns that the
  // file changed on disk.
  callbacks.on_moved = [](const std::string& old_path,
                          const std::string& new_path) {
    if (old_path == new_path) {
      if (auto r = acme::RereadClean(old_path); !r) {
        log::Printf("failed to re-read the windows on {}: {}", old_path,
                    r.error());
      }
    } else if (auto r = acme::FollowMove(old_path, new_path); !r) {
      log::Printf("failed to move the windows on {}: {}", old_path, r.error());
    }
  };
  return callbacks;
}

Result<std::string> LookupNote(std::string_view identifier) {
  std::string path;
  Result<> r = service::With9P([&](p9::Fid& f) -> Result<> {
    Result<std::string> p =
        service::ReadFile(f, fmt::format("n/{}/path", identifier));
    if (!p) return Fail("no note found with identifier {}", identifier);
    if (p->empty()) return Fail("note {} has no file yet", identifier);
    path = std::move(*p);
    return {};
  });
  if (!r) return Fail(std::move(r.error()));
  return path;
}

int Main(int argc, char* argv[]) {
  if (argc == 1) return RunInstance();
  if (argc == 2) {
    std::string_view arg = argv[1];
    if (arg == "-h" || arg == "--help") {
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    }
    if (arg == "--version") {
      std::fprintf(stdout, "tavelo %s\n", TAVELO_VERSION);
      return 0;
    }
    if (arg.starts_with(kLinkPrefix))
      return RunLookup(arg.substr(kLinkPrefix.size()));
  }
  std::fwrite(kUsage.data(), 1, kUsage.size(), stderr);
  return 1;
}

}  // namespace tavelo::app
