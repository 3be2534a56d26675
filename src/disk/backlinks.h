// Finding the notes that link to a note. A link is "tavelo:" followed by
// an identifier, anywhere in a note's text. The search runs Plan 9's du,
// awk and grep (through the 9 command) over the notes directory's .md,
// .org and .txt files and maps each file found back to a note record.
#ifndef TAVELO_DISK_BACKLINKS_H_
#define TAVELO_DISK_BACKLINKS_H_

#include <string>

#include "metadata/metadata.h"

namespace tavelo::disk {

// The records of allNotes whose files link to targetID, in the order the
// search found the files. Every failure gives an empty or shorter result.
metadata::Results FindBacklinks(const std::string& targetID,
                                const std::string& taveloDir,
                                const metadata::Results& allNotes);

}  // namespace tavelo::disk

#endif  // TAVELO_DISK_BACKLINKS_H_
