// The index listing: one line per note, "identifier | title | tags\n",
// tags joined by commas. It is the content of the service's index and
// backlinks files and the text of the listing window, which the user may
// edit; so the reader is also the validator of what the user typed.
#ifndef TAVELO_NOTE_LISTING_H_
#define TAVELO_NOTE_LISTING_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "note/metadata.h"

namespace tavelo::results {

// The listing for rs in list order; an empty title is "(untitled)".
std::string Marshal(const metadata::Results& rs);

// The records of a listing, in line order, with Path and Signature empty;
// or the error for the first bad line.
Result<metadata::Results> Unmarshal(std::string_view data);

}  // namespace tavelo::results

#endif  // TAVELO_NOTE_LISTING_H_
