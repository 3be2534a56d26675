// The index listing: one line per note, "identifier | title | tags\n",
// tags joined by commas. It is the content of the service's index and
// backlinks files and the text of the listing window, which the user may
// edit; so the reader is also the validator of what the user typed.
//
// The identifier is the text before the first "|", the tags the text after
// the last "|", and the title everything between, so a title may hold "|"
// (or " | ") and still read back. A line that cannot be read is skipped and
// named; it never fails the rest of the listing.
#ifndef TAVELO_NOTE_LISTING_H_
#define TAVELO_NOTE_LISTING_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "note/metadata.h"

namespace tavelo::note {

// The listing for rs in list order; an empty title is "(untitled)". A
// control character in a title (a line feed above all) is written as a
// space, so that every note stays one line.
std::string MarshalListing(const note::Results& rs);

// Appends r's line of the listing to out.
void AppendLine(std::string& out, const note::Metadata& r);

// A line of a listing that could not be read.
struct SkippedLine {
  size_t line = 0;         // counted from 1, blank lines included
  std::string identifier;  // "" when the line has none
  std::string reason;      // "line %d: ...", as Unmarshal used to fail
};

// What a listing holds: the records of the lines that could be read, in
// line order (Path and Signature empty), and the lines that could not.
struct Listing {
  note::Results records;
  std::vector<SkippedLine> skipped;
};

// Reads every line it can; never fails and logs nothing.
Listing ReadListing(std::string_view data);

// The records of the lines that could be read, each skipped line logged
// once ("listing: skipped line ..."). Never fails.
Result<note::Results> UnmarshalListing(std::string_view data);

}  // namespace tavelo::note

#endif  // TAVELO_NOTE_LISTING_H_
