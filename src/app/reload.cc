#include "app/reload.h"

#include <sys/stat.h>

#include <cerrno>

#include "acme/acme.h"
#include "base/log.h"
#include "base/path.h"
#include "base/unicode.h"
#include "store/loader.h"
#include "store/naming.h"
#include "service/client.h"
#include "9p/conn.h"

namespace tavelo::disk {
namespace {

// The identifier of one index line: the text before the first "|", with a
// leading "tavelo:" removed, trimmed.
std::string LineIdentifier(std::string_view line) {
  std::string_view id = line.substr(0, line.find('|'));
  id = unicode::TrimSpace(id);
  if (id.starts_with("tavelo:")) id.remove_prefix(7);
  return std::string(unicode::TrimSpace(id));
}

bool OpenInAcme(const std::string& name) {
  auto windows = acme::Windows();
  if (!windows) return false;
  for (const auto& w : *windows) {
    if (w.name == name) return true;
  }
  return false;
}

void ReloadNote(p9::Fid& f, const std::string& id, const UpdateFunc& update) {
  std::string pathFile = "n/" + id + "/path";
  auto file = f.WalkOpen(pathFile, p9::OREAD);
  if (!file) {
    log::Printf("sync: failed to read path for {}: {}", id, file.error());
    return;
  }
  // One read: a path never comes near the message size, and a failed read
  // counts as an empty path.
  auto data = file->ReadAt(0, 8192);
  (void)file->Clunk();
  const std::string recorded(
      unicode::TrimSpace(data ? std::string_view(*data) : std::string_view()));
  // A note made through "new" has no path until its creation records one;
  // it is still being created, not gone.
  if (recorded.empty()) return;

  std::string notePath = recorded;
  struct stat st;
  if (::stat(notePath.c_str(), &st) != 0 && errno == ENOENT) {
    auto matches = path::Glob(path::Dir(notePath), id + "*");
    if (!matches) {
      log::Printf("sync: failed to glob for {}: {}", id, matches.error());
      return;
    }
    if (matches->empty()) {
      // A new note's file exists only once the user first saves its
      // window; while Acme holds a window of that name the note is being
      // written, not gone.
      if (OpenInAcme(notePath)) return;
      if (auto d = client::WriteFile(f, "n/" + id + "/ctl", "d"); !d) {
        log::Printf("sync: failed to delete metadata for {}: {}", id,
                    d.error());
      }
      return;
    }
    notePath = matches->front();
    if (auto w = client::WriteFile(f, pathFile, notePath); !w) {
      log::Printf("sync: failed to update path for {}: {}", id, w.error());
      return;
    }
  }

  std::string title, keywords, signature;
  if (SupportsFrontMatter(notePath)) {
    auto parsed = ExtractFrontMatter(notePath);
    if (!parsed) {
      log::Printf("get: failed to extract front matter for {}: {}", id,
                  parsed.error());
      return;
    }
    title = parsed->fm.Title;
    keywords = metadata::JoinTags(parsed->fm.Tags);
    signature = parsed->fm.Signature;
  } else {
    metadata::Metadata md = metadata::ParseFilename(notePath);
    title = md.Title;
    keywords = metadata::JoinTags(md.Tags);
    signature = md.Signature;
  }
  if (auto u = update(id, title, keywords, signature); !u) {
    log::Printf("get: failed to update metadata for {}: {}", id, u.error());
  }
}

}  // namespace

std::function<Result<>(p9::Fid& f)> GetAll(UpdateFunc updateFunc) {
  return [update = std::move(updateFunc)](p9::Fid& f) -> Result<> {
    auto index = client::ReadFile(f, "index");
    if (!index) return Fail(index.error());
    std::string_view text = *index;
    while (!text.empty()) {
      size_t nl = text.find('\n');
      std::string_view line = text.substr(0, nl);
      text = nl == std::string_view::npos ? std::string_view()
                                          : text.substr(nl + 1);
      line = unicode::TrimSpace(line);
      if (line.empty()) continue;
      std::string id = LineIdentifier(line);
      if (id.empty()) continue;
      ReloadNote(f, id, update);
    }
    return {};
  };
}

}  // namespace tavelo::disk
