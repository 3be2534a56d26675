// Finding the notes that link to a note. A link is "tavelo:" followed by
// an identifier, anywhere in a note's text; nothing needs to follow it, so
// "tavelo:20240101T1200001" links to 20240101T120000 as well. The search
// reads, in this process, every regular file below the notes directory
// whose name ends in ".md", ".org" or ".txt" (lower case), in fixed-size
// chunks and over a few threads, and maps each file that links back to a
// note record by the identifier in its name.
#ifndef TAVELO_STORE_BACKLINKS_H_
#define TAVELO_STORE_BACKLINKS_H_

#include <string>
#include <string_view>
#include <vector>

#include "note/metadata.h"

namespace tavelo::store {

// The paths, relative to dir and sorted byte-wise, of the searched files
// below dir that contain "tavelo:" + target_id. Symbolic links to files are
// read; symbolic links to directories are not descended. Unreadable files
// and directories, and anything that is not a regular file, are skipped;
// a missing dir gives an empty list.
std::vector<std::string> FilesLinkingTo(std::string_view target_id,
                                        const std::string& dir);

// The records of all_notes whose files link to target_id, in the order of
// FilesLinkingTo: for each linking file, the first record of all_notes with
// the identifier of the file's name. A file whose name has no identifier,
// or whose identifier no record has, is left out; two linking files with
// one identifier give that record twice. Never fails: a file that cannot
// be read is simply not listed.
note::Results FindBacklinks(const std::string& target_id,
                            const std::string& tavelo_dir,
                            const note::Results& all_notes);

}  // namespace tavelo::store

#endif  // TAVELO_STORE_BACKLINKS_H_
