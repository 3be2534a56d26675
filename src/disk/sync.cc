/*
 * Carries saves made in Acme over to the note service. One endless loop reads log events and hands
 * each put to a chain of checks: the path must lie in the notes directory, the name must start
 * with an identifier, and the service must know the note. An unknown note is registered and goes
 * no further; a known one has its title and tags written, after which the window may take the
 * file's new name. Nothing is cached between events, so each step asks the service afresh.
 */
#include "disk/sync.h"

#include <sys/stat.h>

#include <re2/re2.h>

#include "acme/acme.h"
#include "base/log.h"
#include "base/path.h"
#include "base/unicode.h"
#include "config/config.h"
#include "disk/loader.h"
#include "disk/naming.h"
#include "p9/client/client.h"
#include "p9/conn.h"

namespace tavelo::disk {

bool isTaveloFile(const std::string& p) {
  std::string dir = config::DefaultTaveloDir();
  (void)client::With9P([&](p9::Fid& root) -> Result<> {
    auto served = client::ReadFile(root, "dir");
    if (served && !served->empty()) dir = *served;
    return {};
  });
  auto abs = path::Abs(p);
  if (!abs) return false;
  // The notes directory counts as a directory: a sibling whose name merely
  // begins with the same text (doc2 beside doc) is outside.
  return path::IsWithin(path::Clean(dir), *abs);
}

std::string extractIdentifier(const std::string& p) {
  // Matched against the base name alone, so digits in a directory name can't count.
  // "20240315T093000--a.md" gives "20240315T093000"; with a single hyphen there is no match.
  static const re2::RE2 taveloFilePattern(R"(^(\d{8}T\d{6})--)");
  std::string id;
  if (!re2::RE2::PartialMatch(path::Base(p), taveloFilePattern, &id)) {
    return "";
  }
  return id;
}

// False also stands for a service that can't be reached or a failed clunk, and HandlePut then
// takes the registration path.
bool noteExists(const std::string& identifier) {
  auto r = client::With9P([&](p9::Fid& root) -> Result<> {
    auto f = root.WalkOpen("n/" + identifier + "/title", p9::OREAD);
    if (!f) return Fail(f.error());
    return f->Clunk();
  });
  return r.has_value();
}

Result<> registerNewNote(const std::string& p) {
  auto md = ExtractMetadata(p);
  if (!md) return Fail(md.error());
  std::string text = (*md)->Tags.empty()
                         ? fmt::format("'{}'", (*md)->Title)
                         : fmt::format("'{}' {}", (*md)->Title,
                                       metadata::JoinTags((*md)->Tags));
  return client::With9P(
      [&](p9::Fid& root) { return client::WriteFile(root, "new", text); });
}

Result<> syncFrontMatter(const std::string& p, const std::string& identifier) {
  auto parsed = ExtractFrontMatter(p);
  if (!parsed) return Fail(parsed.error());
  const std::string dir = "n/" + identifier + "/";
  return client::With9P([&](p9::Fid& root) -> Result<> {
    if (auto w = client::WriteFile(root, dir + "title", parsed->fm.Title);
        !w) {
      return w;
    }
    if (auto w = client::WriteFile(root, dir + "keywords",
                                   metadata::JoinTags(parsed->fm.Tags));
        !w) {
      return w;
    }
    // Comes last, once title and keywords have both been accepted. If keywords is refused, the new
    // title stays written and this step is skipped.
    return client::WriteFile(root, dir + "ctl", "r");
  });
}

namespace {

// The sync may have renamed the file; the window that saved it then takes
// the new name, so that its next save writes the note's file and not a
// second file under the old name.
void followRename(int window, const std::string& name, const std::string& id) {
  std::string now;
  (void)client::With9P([&](p9::Fid& root) -> Result<> {
    auto p = client::ReadFile(root, "n/" + id + "/path");
    if (p) now = *p;
    return {};
  });
  struct stat st;
  // The service's answer is checked against the disk: the window moves only when the new file
  // exists and the old one is gone. In any other state it keeps its name.
  if (now.empty() || now == name || ::stat(now.c_str(), &st) != 0 ||
      ::stat(name.c_str(), &st) == 0) {
    return;
  }
  auto win = acme::Win::Open(window);
  if (!win) return;
  // The body has just been put, so the window is marked clean under its new name; if the name is
  // refused, the mark is left alone.
  if (auto n = (*win)->Name(now); n) (void)(*win)->Ctl("clean");
  (*win)->CloseFiles();
}

void HandlePut(int window, const std::string& name) {
  if (!isTaveloFile(name)) return;
  std::string id = extractIdentifier(name);
  if (id.empty()) return;
  if (!noteExists(id)) {
    if (auto r = registerNewNote(name); !r) {
      log::Printf("sync: failed to register {}: {}", name, r.error());
    }
    return;
  }
  if (!SupportsFrontMatter(name)) return;
  if (auto r = syncFrontMatter(name, id); !r) {
    log::Printf("sync: failed to sync {}: {}", name, r.error());
    return;
  }
  followRename(window, name, id);
}

}  // namespace

void WatchAcmeLog() {
  while (true) {
    auto reader = acme::LogReader::Open();
    if (!reader) {
      log::Printf("sync: failed to open acme log: {}", reader.error());
      return;
    }
    while (true) {
      auto event = (*reader)->Read();
      if (!event) {
        log::Printf("sync: error reading acme log: {}", event.error());
        (*reader)->Close();
        break;
      }
      // Handled inline, so the next event isn't read until this note's sync and window rename are
      // done.
      if (event->Op == "put") HandlePut(event->ID, event->Name);
    }
  }
}

}  // namespace tavelo::disk
