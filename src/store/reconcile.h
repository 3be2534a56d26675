// Reconciling the records of the notes with the notes tree as it is on
// disk, after changes made outside the program (by hand, by a sync tool, by
// git): one walk of the whole tree, or of the paths a watcher saw change,
// the same reading of each note as the load, and a comparison with the
// records held.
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
  // Only Reconcile fills it; the changes below say the same as a delta.
  note::Results records;
  std::vector<std::pair<std::shared_ptr<note::Metadata>, note::Metadata>>
      updates;
  note::Results fresh;    // the new records, in walk order
  note::Results gone;     // the held records dropped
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

// Called once a reconcile of some paths knows the identifiers it may touch
// (sorted, each once), before it reads any file: gives the records of
// those identifiers as they are now (others given are passed over). The
// caller keeps every other change of those notes out until it has applied
// the result.
using Admit =
    std::function<note::Results(const std::vector<std::string>& identifiers)>;
// Gives every record held now.
using AllRecords = std::function<note::Results()>;

// Reconcile limited to paths (absolute, notes_dir or below it; a directory
// stands for everything below it, and a path ending in "/" was one) and to
// the notes they concern: the identifiers that the names of the note files
// there state, and those of the records whose file is there. Of these
// notes, a file found is added, or followed from its record's old path, or
// re-read; a record whose file is no longer where it was is dropped
// (unless keep_missing, or an empty path, keeps it, or its file is still
// there). When a file of the paths has the identifier of a record whose
// file lies elsewhere and is still there, the two files are weighed as
// Reconcile would: the first in walk order counts and the other is logged
// ("get: ..."). Symbolic links are not followed into directories;
// temporary and backup files of a change are left as they are. all is
// asked only when a path is or was a directory, so that a batch of files
// costs what its files cost. Fills the counts, updates, fresh and gone, not
// records.
Result<Reconciled> ReconcilePaths(const std::string& notes_dir,
                                  const std::vector<std::string>& paths,
                                  const AllRecords& all, const Admit& admit,
                                  const KeepMissing& keep_missing = {});

// The same with the records current, read through admit when it is given.
Result<Reconciled> ReconcilePaths(const std::string& notes_dir,
                                  const std::vector<std::string>& paths,
                                  const note::Results& current,
                                  const Admit& admit = {},
                                  const KeepMissing& keep_missing = {});

}  // namespace tavelo::store

#endif  // TAVELO_STORE_RECONCILE_H_
