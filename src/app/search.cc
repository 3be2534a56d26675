// Search words, the service's filter and the listing window's text.

#include "app/search.h"

#include "acme/acme.h"
#include "base/log.h"
#include "base/unicode.h"
#include "note/listing.h"
#include "app/index_edit.h"
#include "service/client.h"

namespace tavelo {

std::vector<std::string> parseArgs(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  bool inQuote = false;
  bool escaped = false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t c = unicode::Decode(s, i, &len);
    i += len;
    if (escaped) {
      unicode::Append(&word, c);
      escaped = false;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (inQuote) {
        unicode::Append(&word, c);
      } else if (!word.empty()) {
        words.push_back(std::move(word));
        word.clear();
      }
    } else if (c == '"') {
      inQuote = !inQuote;
    } else if (c == '\\' && inQuote && i < s.size() &&
               (s[i] == '"' || s[i] == '\\')) {
      // Drop the backslash; the next character is taken literally.
      escaped = true;
    } else {
      unicode::Append(&word, c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  for (std::string& w : words) w = std::string(unicode::TrimSpace(w));
  return words;
}

namespace {

std::vector<std::string_view> splitCommas(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t comma = s.find(',');
    parts.push_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    s.remove_prefix(comma + 1);
  }
}

// rest is what follows "sort:": KEY[,ORDER[,ignored...]]. An unknown key
// keeps the key; no order part means ascending; an unknown one keeps the
// order.
void applySortWord(std::string_view rest, searchRequest& req) {
  std::vector<std::string_view> parts = splitCommas(rest);
  if (parts[0] == "id" || parts[0] == "date") {
    req.sortBy = "id";
  } else if (parts[0] == "title") {
    req.sortBy = "title";
  }
  if (parts.size() < 2) {
    req.order = metadata::SortOrderAsc;
  } else if (parts[1] == "asc") {
    req.order = metadata::SortOrderAsc;
  } else if (parts[1] == "desc") {
    req.order = metadata::SortOrderDesc;
  }
}

}  // namespace

searchRequest parseSearch(std::string_view searchText) {
  static constexpr std::string_view kSortPrefix = "sort:";
  searchRequest req;
  bool first = true;
  for (const std::string& word : parseArgs(searchText)) {
    if (word.starts_with(kSortPrefix)) {
      applySortWord(std::string_view(word).substr(kSortPrefix.size()), req);
      continue;
    }
    if (!first) req.filterQuery.push_back(' ');
    req.filterQuery.append(word);
    first = false;
  }
  return req;
}

Result<metadata::Results> readFiltered(std::string_view filterQuery) {
  metadata::Results rs;
  Result<> r = client::With9P([&](p9::Fid& f) -> Result<> {
    if (Result<> set = setFilter(f, filterQuery); !set) return set;
    Result<metadata::Results> listed = readIndex(f);
    if (!listed) return Fail(std::move(listed.error()));
    rs = std::move(*listed);
    return {};
  });
  if (!r) return Fail(std::move(r.error()));
  return rs;
}

void performSearch(acme::Win& w, std::string_view searchText) {
  searchRequest req = parseSearch(searchText);
  Result<metadata::Results> rs = readFiltered(req.filterQuery);
  if (!rs) {
    log::Printf("search error: {}", rs.error());
    return;
  }
  metadata::Sort(*rs, req.sortBy, req.order);
  refreshWindow(w, *rs);
}

Result<> setFilter(p9::Fid& f, std::string_view filterQuery) {
  if (filterQuery.empty()) return client::WriteFile(f, "ctl", "filter");
  std::string cmd = "filter ";
  cmd.append(filterQuery);
  return client::WriteFile(f, "ctl", cmd);
}

Result<metadata::Results> readIndex(p9::Fid& f) {
  Result<std::string> index = client::ReadFile(f, "index");
  if (!index) return Wrapf(std::move(index.error()), "failed to read index");
  Result<metadata::Results> rs = results::Unmarshal(*index);
  if (!rs) return rs;
  for (const auto& md : *rs) {
    Result<std::string> path =
        client::ReadFile(f, "n/" + md->Identifier + "/path");
    if (!path)
      return Wrapf(std::move(path.error()), "failed to read path for {}",
                   md->Identifier);
    md->Path = std::move(*path);
  }
  return rs;
}

void refreshWindow(acme::Win& w, const metadata::Results& rs) {
  (void)w.Addr(",");
  Result<> drawn = w.Write("data", results::Marshal(rs));
  // Put compares the user's edits with what was drawn here. When the text
  // did not reach the window, what it shows is not this listing.
  if (drawn) {
    rememberDrawn(w.id(), drawnFrom(rs));
  } else {
    rememberDrawn(w.id(), {});
  }
  // The listing is what the notes are: nothing of it is unsaved.
  (void)w.Ctl("clean");
  (void)w.Ctl("show");
}

void refreshWindowWithDefaults(acme::Win& w) {
  Result<metadata::Results> rs = readFiltered("");
  if (!rs) {
    log::Printf("error refreshing: {}", rs.error());
    return;
  }
  metadata::Sort(*rs, "id", metadata::SortOrderDesc);
  refreshWindow(w, *rs);
}

void cursorToTop(acme::Win& w) {
  (void)w.Addr("#0");
  (void)w.Ctl("dot=addr");
  (void)w.Ctl("show");
}

}  // namespace tavelo
