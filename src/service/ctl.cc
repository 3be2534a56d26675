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

namespace tavelo::service {

std::vector<std::string> SplitRespectingQuotes(std::string_view text) {
  std::vector<std::string> terms;
  std::string cur;
  bool in_quote = false;
  char quote = 0;
  for (char c : text) {
    if (c == ' ' && !in_quote) {
      if (!cur.empty()) terms.push_back(std::move(cur));
      cur.clear();
      continue;
    }
    if (c == '"' || c == '\'') {
      if (!in_quote) {
        in_quote = true;
        quote = c;
      } else if (c == quote) {
        in_quote = false;
      }
    }
    cur += c;
  }
  if (!cur.empty()) terms.push_back(std::move(cur));
  return terms;
}

Result<std::vector<note::Filter>> ParseFilterQuery(std::string_view query) {
  std::vector<note::Filter> filters;
  for (const std::string& raw : SplitRespectingQuotes(query)) {
    std::string_view term = unicode::TrimSpace(raw);
    if (term.empty()) continue;
    auto f = note::NewFilter(term);
    if (!f) return Wrapf(f.error(), "invalid filter '{}'", term);
    filters.push_back(std::move(*f));
  }
  if (filters.empty()) return Fail("no valid filters provided");
  return filters;
}

p9::Fcall Server::HandleCtlCommand(const p9::Fcall& fc) {
  std::string_view cmd = unicode::TrimSpace(fc.data);
  if (cmd.starts_with("filter")) return HandleFilterCommand(fc, cmd);
  if (cmd.starts_with("cd ")) return HandleCdCommand(fc, cmd);
  return ErrorFcall(fc, "unknown ctl command: " + std::string(cmd));
}

p9::Fcall Server::HandleFilterCommand(const p9::Fcall& fc,
                                      std::string_view cmd) {
  std::string_view query = unicode::TrimSpace(cmd.substr(6));
  if (query.empty()) {
    SetFilter(query);
    return WriteReply(fc);
  }
  if (auto r = SetFilter(query); !r) {
    return ErrorFcall(fc, fmt::format("invalid filter: {}", r.error()));
  }
  return WriteReply(fc);
}

Result<> Server::SetFilter(std::string_view query) {
  if (query.empty()) {
    std::unique_lock state(mu);
    filter_query.clear();
    filtered_notes.clear();
    ChangedLocked();
    return {};
  }
  auto filters = ParseFilterQuery(query);
  if (!filters) return Fail(std::move(filters.error()));
  // What the index answers is asked before the lock is taken: it may read
  // files. Readers of the index see the old filter or the new one, never
  // a mixture.
  bool cut = false;
  auto hits = IndexTerms(*filters, &cut);
  std::unique_lock state(mu);
  filter_query = std::string(query);
  filtered_notes = SelectLocked(*filters, hits);
  ChangedLocked();
  if (cut) return Fail(ScanBoundError());
  return {};
}

p9::Fcall Server::HandleCdCommand(const p9::Fcall& fc, std::string_view cmd) {
  std::string p(unicode::TrimSpace(cmd.substr(3)));
  if (p.empty()) return ErrorFcall(fc, "cd: path required");
  if (HasControl(p)) {
    return ErrorFcall(fc, "cd: path holds a control character");
  }
  if (p.starts_with("~")) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
      return ErrorFcall(fc, "cd: cannot expand ~ (HOME not set)");
    }
    p = std::string(home) + p.substr(1);
  }
  if (!p.starts_with('/')) {
    // A relative path is taken from the notes directory in use, not from
    // wherever the program happened to start.
    std::shared_lock state(mu);
    p = path::Join(tavelo_dir, p);
  }
  auto abs = path::Abs(path::Clean(p));
  if (!abs) {
    return ErrorFcall(fc, fmt::format("cd: invalid path: {}", abs.error()));
  }
  struct ::stat st;
  if (::stat(abs->c_str(), &st) != 0) {
    return ErrorFcall(fc,
                      fmt::format("cd: {}", Error::Sys(errno, "stat " + *abs)));
  }
  if (!S_ISDIR(st.st_mode)) {
    return ErrorFcall(fc, fmt::format("cd: {} is not a directory", *abs));
  }
  // Loading may take long; the service keeps serving reads meanwhile, and
  // changes of notes wait until the new records are in place.
  std::unique_lock changes(changes_mu_);
  auto loaded = store::LoadAll(*abs);
  if (!loaded) {
    return ErrorFcall(
        fc, fmt::format("cd: failed to load directory: {}", loaded.error()));
  }
  std::unique_lock state(mu);
  tavelo_dir = *abs;
  notes = std::move(*loaded);
  written_.clear();
  filter_query.clear();
  filtered_notes.clear();
  ReindexLocked();
  IndexRebuildLocked();
  ChangedLocked();
  return WriteReply(fc);
}

}  // namespace tavelo::service
