// The commands of the root ctl file: "filter [query]" sets or clears the
// filter that the index honours, "cd path" switches to another notes
// directory.

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "base/path.h"
#include "base/unicode.h"
#include "service/server.h"
#include "store/loader.h"

namespace tavelo::fs {

std::vector<std::string> splitRespectingQuotes(std::string_view text) {
  std::vector<std::string> terms;
  std::string cur;
  bool inQuote = false;
  char quote = 0;
  for (char c : text) {
    if (c == ' ' && !inQuote) {
      if (!cur.empty()) terms.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    if (c == '"' || c == '\'') {
      if (!inQuote) {
        inQuote = true;
        quote = c;
      } else if (c == quote) {
        inQuote = false;
      }
    }
    cur += c;
  }
  if (!cur.empty()) terms.push_back(std::move(cur));
  return terms;
}

Result<std::vector<metadata::Filter>> parseFilterQuery(std::string_view query) {
  std::vector<metadata::Filter> filters;
  for (const std::string& raw : splitRespectingQuotes(query)) {
    std::string_view term = unicode::TrimSpace(raw);
    if (term.empty()) continue;
    auto f = metadata::NewFilter(term);
    if (!f) return Wrapf(f.error(), "invalid filter '{}'", term);
    filters.push_back(std::move(*f));
  }
  if (filters.empty()) return Fail("no valid filters provided");
  return filters;
}

p9::Fcall server::handleCtlCommand(const p9::Fcall& fc) {
  std::string_view cmd = unicode::TrimSpace(fc.data);
  if (cmd.starts_with("filter")) return handleFilterCommand(fc, cmd);
  if (cmd.starts_with("cd ")) return handleCdCommand(fc, cmd);
  return errorFcall(fc, "unknown ctl command: " + std::string(cmd));
}

p9::Fcall server::handleFilterCommand(const p9::Fcall& fc,
                                      std::string_view cmd) {
  std::string_view query = unicode::TrimSpace(cmd.substr(6));
  // Held from before parsing until the reply, so readers of the index see
  // the old filter or the new one, never a mixture.
  std::unique_lock state(mu);
  if (query.empty()) {
    filterQuery.clear();
    filteredNotes.clear();
    changedLocked();
    return rwrite(fc);
  }
  auto filters = parseFilterQuery(query);
  if (!filters) {
    return errorFcall(fc, fmt::format("invalid filter: {}", filters.error()));
  }
  metadata::Results kept;
  for (const auto& n : notes) {
    bool all = true;
    for (const metadata::Filter& f : *filters) {
      if (!metadata::IsMatch(f, *n)) {
        all = false;
        break;
      }
    }
    if (all) kept.push_back(n);
  }
  filterQuery = std::string(query);
  filteredNotes = std::move(kept);
  changedLocked();
  return rwrite(fc);
}

p9::Fcall server::handleCdCommand(const p9::Fcall& fc, std::string_view cmd) {
  std::string p(unicode::TrimSpace(cmd.substr(3)));
  if (p.empty()) return errorFcall(fc, "cd: path required");
  if (HasControl(p)) {
    return errorFcall(fc, "cd: path holds a control character");
  }
  if (p.starts_with("~")) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      return errorFcall(fc, "cd: cannot expand ~ (HOME not set)");
    }
    p = std::string(home) + p.substr(1);
  }
  if (!p.starts_with('/')) {
    // A relative path is taken from the notes directory in use, not from
    // wherever the program happened to start.
    std::shared_lock state(mu);
    p = path::Join(taveloDir, p);
  }
  auto abs = path::Abs(path::Clean(p));
  if (!abs) {
    return errorFcall(fc, fmt::format("cd: invalid path: {}", abs.error()));
  }
  struct ::stat st;
  if (::stat(abs->c_str(), &st) != 0) {
    return errorFcall(fc,
                      fmt::format("cd: {}", Error::Sys(errno, "stat " + *abs)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return errorFcall(fc, fmt::format("cd: {} is not a directory", *abs));
  }
  // Loading may take long; the service keeps serving reads meanwhile, and
  // changes of notes wait until the new records are in place.
  std::unique_lock changes(changesMu_);
  auto loaded = disk::LoadAll(*abs);
  if (!loaded) {
    return errorFcall(
        fc, fmt::format("cd: failed to load directory: {}", loaded.error()));
  }
  std::unique_lock state(mu);
  taveloDir = *abs;
  notes = std::move(*loaded);
  filterQuery.clear();
  filteredNotes.clear();
  reindexLocked();
  changedLocked();
  return rwrite(fc);
}

}  // namespace tavelo::fs
