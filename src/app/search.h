// Filling the listing window and the search language of the Look command:
// the user's text is split into words, sort words ("sort:KEY[,ORDER]") pick
// the window's order and every other word is a filter term. The listing is
// read in process from the service's records; the filter that 9P clients
// share is never touched. The window remembers what it shows (a search, or
// the backlinks of a note) so that it can draw it again when the notes
// change.
#ifndef TAVELO_APP_SEARCH_H_
#define TAVELO_APP_SEARCH_H_

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "note/metadata.h"
#include "note/sort.h"

namespace tavelo::acme {
class Win;
}

namespace tavelo::app {

// Splits a search text into words at blanks, tabs and newlines. Double
// quotes group a stretch with blanks into one word (the quotes are
// dropped); inside quotes a backslash before a quote or a backslash makes
// that character literal. Every word is trimmed of Unicode white space
// at the end, so a word of other white space stays as an empty word.
std::vector<std::string> ParseArgs(std::string_view s);

// What a search text asks for: the filter query and the order of the
// window.
struct SearchRequest {
  std::string filter_query;
  note::SortKey sort_by = note::SortKey::kId;
  note::SortOrder order = note::SortOrder::kDesc;
};

// The words of search_text read left to right: sort words set the key
// ("id", "date" or "title") and the order ("asc", the default, or "desc"),
// the other words are joined with single blanks into the query. "unknown
// sort key 'K'", "unknown sort order 'O'".
Result<SearchRequest> ParseSearch(std::string_view search_text);

// What the listing window shows.
struct ListingView {
  bool links = false;  // the backlinks of text (an identifier), else a search
  std::string text;
  bool out = false;  // with links: the notes that text links to instead
};

// Held by whoever draws into the listing window or acts on its text: the
// event loop for each command, and the redraw after changes made
// elsewhere.
std::mutex& ListingMutex();

// Shows the notes that search_text finds and makes it the window's view.
// On failure the window and its view stay as they were, but for a scan of
// the texts cut at its bound (IsScanBound): what it found is shown, and
// the error returned.
Result<> ShowSearch(acme::Win& w, std::string_view search_text);

// Shows the notes that link to identifier (with out, the notes it links
// to) and makes that the window's view. On failure the window and its
// view stay as they were.
Result<> ShowLinks(acme::Win& w, const std::string& identifier,
                   bool out = false);

// Whether err is a search that stopped at its bound: the window then shows
// what was found, and the error is still said.
bool IsScanBound(const Error& err);

// Draws the window's current view again, in full. With keep_line, the
// cursor stays on the line of the same note (else on the same line
// number).
Result<> Redraw(acme::Win& w, bool keep_line);

// What a redraw of changes made elsewhere watches for: the user acting in
// the window (it then stops where it is) and the user editing the body
// (the window is then never marked clean).
struct UserWatch {
  std::function<bool()> acted;
  std::function<bool()> edited;
};

// Brings the window's listing up to date with the notes, editing only
// the lines that changed, appeared or went, bottom to top, each through
// an address of the text it replaces, so that text the user typed
// meanwhile is never written over; the cursor stays on its note. The
// whole listing is drawn again when most of it changed or the window's
// text is not the one drawn. Returns false when it stopped for the user:
// what it drew until then is the window's drawn listing, and the window
// is marked clean only when the user edited nothing.
Result<bool> RedrawChanges(acme::Win& w, const UserWatch& watch);

// After a Put: the window shows body, whose lines read as records, one
// record a line.
void AdoptBody(acme::Win& w, std::string_view body,
               const note::Results& records);

// The identifier of the note on the line holding the cursor, from the
// drawn listing when the window is unchanged since drawn, else from the
// body; "" when that line is no listing line.
std::string IdentifierAtCursor(acme::Win& w);

// Replaces the window's whole body with the listing of rs, remembers it as
// the window's drawn listing and marks the window clean. A failed write
// of the text is returned; the clean mark is written in every case.
Result<> RefreshWindow(acme::Win& w, const note::Results& rs);

// Shows every note, newest first, as the window's view. A failure is
// logged with the command's name ("Get: ...").
void RefreshWindowWithDefaults(acme::Win& w, std::string_view command = "Get");

// Writes "#0" to addr, then "dot=addr" and "show" to ctl in one write: the
// cursor at the top of the listing, in view. Refusals are ignored.
void CursorToTop(acme::Win& w);

}  // namespace tavelo::app

#endif  // TAVELO_APP_SEARCH_H_
