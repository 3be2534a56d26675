// Filling the listing window from the note service, and the search
// language of the Look command: the user's text is split into words, sort
// words ("sort:KEY[,ORDER]") pick the window's order and every other word
// goes to the service as a filter term. The service does the filtering;
// the window only sorts and shows what the service's index lists.
#ifndef TAVELO_APP_SEARCH_H_
#define TAVELO_APP_SEARCH_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "note/metadata.h"
#include "note/sort.h"

namespace tavelo::acme {
class Win;
}
namespace tavelo::p9 {
class Fid;
}

namespace tavelo {

// Splits a search text into words at blanks, tabs and newlines. Double
// quotes group a stretch with blanks into one word (the quotes are
// dropped); inside quotes a backslash before a quote or a backslash makes
// that character literal. Every word is trimmed of Unicode white space
// at the end, so a word of other white space stays as an empty word.
std::vector<std::string> parseArgs(std::string_view s);

// What a search text asks for: the filter query for the service and the
// order of the window.
struct searchRequest {
  std::string filterQuery;
  metadata::SortBy sortBy = "id";
  metadata::SortOrder order = metadata::SortOrderDesc;
};

// The words of searchText read left to right: sort words set the key and
// order, the other words are joined with single blanks into the query.
searchRequest parseSearch(std::string_view searchText);

// Sets the service's filter from searchText, reads the listing back and
// shows it sorted. A failure is logged ("search error: ...") and leaves
// the window as it was.
void performSearch(acme::Win& w, std::string_view searchText);

// Writes "filter" (no query: clears the filter) or "filter QUERY" to the
// service's ctl over f.
Result<> setFilter(p9::Fid& f, std::string_view filterQuery);

// The service's current listing over f, in index order, each entry's Path
// read from the note's path file.
Result<metadata::Results> readIndex(p9::Fid& f);

// On one service connection: setFilter with filterQuery, then readIndex.
// An empty query gives every note.
Result<metadata::Results> readFiltered(std::string_view filterQuery);

// Replaces the window's whole body with the listing of rs, remembers it as
// the window's drawn listing, marks the window clean and scrolls it into
// view. Acme's refusals are ignored.
void refreshWindow(acme::Win& w, const metadata::Results& rs);

// Clears the service's filter and shows every note, newest first. A
// failure is logged ("error refreshing: ...") and leaves the window as it
// was.
void refreshWindowWithDefaults(acme::Win& w);

// Writes "#0" to addr, then "dot=addr" and "show" to ctl: the cursor at
// the top of the listing, in view. Refusals are ignored.
void cursorToTop(acme::Win& w);

}  // namespace tavelo

#endif  // TAVELO_APP_SEARCH_H_
