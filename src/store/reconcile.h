// Reconciling the records of the notes with the notes tree as it is on
// disk, after changes made outside the program (by hand, by a sync tool, by
// git): one walk of the whole tree, the same reading of each note as the
// load, and a comparison with the records held.
#ifndef TAVELO_STORE_RECONCILE_H_
#define TAVELO_STORE_RECONCILE_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "note/metadata.h"

namespace tavelo::store {

// What a reconcile found, and the records after it.
struct Reconciled {
  // The new list: the notes held that are still there, in their order,
  // then the new ones in walk order. A held record that still agrees with
  // its file is the same shared record; for one that does not, `updates`
  // holds the values it is to take, and the list holds the held record.
  note::Results records;
  std::vector<std::pair<std::shared_ptr<note::Metadata>, note::Metadata>>
      updates;
  size_t added = 0;       // note files that no record named
  size_t moved = 0;       // records whose file is now at another path
  size_t reread = 0;      // records whose title, tags or signature changed
  size_t dropped = 0;     // records whose file is gone
  size_t duplicates = 0;  // files whose identifier an earlier file has
};

// Whether a record whose file is missing is still to be kept (its file is
// being written, say): given the record, true keeps it.
using KeepMissing = std::function<bool(const note::Metadata&)>;

// Walks the whole tree below notes_dir once (as LoadAll does) and matches
// its note files with current by identifier: a new file is added, a file
// found at another path is followed, a record whose file is gone is dropped
// unless keep_missing keeps it (a record with no path yet is always kept),
// and a file's title, tags, signature and aliases are read again. Of two
// files with one identifier the first in walk order counts; each other one
// is logged once ("get: ..."). current is only read. Fails only when
// notes_dir itself cannot be read.
Result<Reconciled> Reconcile(const std::string& notes_dir,
                             const note::Results& current,
                             const KeepMissing& keep_missing = {});

}  // namespace tavelo::store

#endif  // TAVELO_STORE_RECONCILE_H_
