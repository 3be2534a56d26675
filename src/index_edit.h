// Editing note metadata in the listing window: the user changes titles and
// tags in the listing text and executes Put; every line whose title or
// tags differ from the service's listing is written to the note's title
// and keywords files, and the service's update handling renames the file.
#ifndef TAVELO_INDEX_EDIT_H_
#define TAVELO_INDEX_EDIT_H_

#include "base/error.h"
#include "metadata/metadata.h"

namespace tavelo::acme {
class Win;
}
namespace tavelo::p9 {
class Fid;
}

namespace tavelo {

// The Put command: reads and decodes the window's body, reads the
// service's whole listing and applies the differences. Failures are
// logged; the window is left exactly as the user left it.
void handlePut(acme::Win& w);

// Over f, writes title and keywords of every entry of updated whose title
// or tag list differs from the entry of current with the same identifier.
// Lines are matched by identifier, never by position. Fails before any
// write when the counts differ; an unknown identifier or a refused write
// ends the pass, and the writes made before it stay made.
Result<> applyIndexChanges(p9::Fid& f, const metadata::Results& current,
                           const metadata::Results& updated);

}  // namespace tavelo

#endif  // TAVELO_INDEX_EDIT_H_
