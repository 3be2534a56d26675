// Loading a notes directory into note records, and reading one note file.
// A note file is any file below the notes directory whose base name begins
// with an identifier; the extension decides whether it carries front
// matter (.org, .md, .txt in any case).
//
// Every reader of a note (the load, Get, the editor log follower, Trn)
// reads its title, tags and signature the same way, here: the block's
// values where the block has the key, else, for the title, the first
// heading after the block (Org "* heading", Markdown "# heading"), else
// the fields of the file name. Only the head of a file is ever read
// (kHeadLimit bytes), so a huge note costs no more than a small one.
//
// Only regular files are opened, never blocking: a FIFO, a socket or a
// device named like a note is passed over, and a link is read only when it
// ends at a regular file (else it is listed by its name). A directory or file
// that cannot be read is skipped with one log line and the rest loads.
#ifndef TAVELO_STORE_LOADER_H_
#define TAVELO_STORE_LOADER_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "note/frontmatter.h"
#include "note/metadata.h"
#include "note/record.h"

namespace tavelo::store {

// How much of the head of a note file is read for its block and title. A
// block that runs past it counts as no block.
inline constexpr size_t kHeadLimit = 64 * 1024;

// Every note below dir, in depth-first walk order with entries sorted
// byte-wise; symbolic links are not followed. On the way it finishes what
// an interrupted change left (see change.h): temporary files go, and a
// backup is removed when its note's new file is there, else put back.
// Fails with "failed to walk directory: %w" only when dir itself cannot be
// read; two files with one identifier give two records.
Result<note::Results> LoadAll(const std::string& dir);

// The record of the note file at path as every reader sees it (see
// above), read through the held directories of the notes directory
// notes_dir (place.h): path must lie inside it, and so must the file a
// link there names; no directory on the way may be a link.
Result<std::shared_ptr<note::Metadata>> ExtractMetadata(
    const std::string& notes_dir, const std::string& path);

// The record for a note at path whose head (at most kHeadLimit bytes of
// its start) is head. A title or signature in the block that holds a
// control character is refused (as if the block lacked it) with one line
// naming the file: put in *refused when given, else logged.
note::Metadata RecordFromHead(std::string_view path, std::string_view head,
                              std::string* refused = nullptr);

// The title of the first heading in content for the last extension ext
// (Org "* title" at any level, Markdown "# title"), or "".
std::string HeadingTitle(std::string_view content, std::string_view ext);

// Extensions of the last path element by the file-name scheme's rule
// (metadata/metadata.h): a dot inside a title or a tag is never one.
// The last extension (".gpg" for "x.org.gpg", "" for "x__v1.2").
std::string GetLastExtension(std::string_view path);
// The last extension, with a note type before a wrapper joined in front
// (".org.gpg", but ".gz" for "x.tar.gz").
std::string GetFullExtension(std::string_view path);
// Whether the last extension, lower-cased, is .org, .md or .txt.
bool SupportsFrontMatter(std::string_view path);

// The front matter of the file at path, read from its head; a file that is
// not regular is refused. "failed to read file: %w". A title or signature
// holding a control character is dropped with one log line, as the load
// does.
Result<note::Parsed> ExtractFrontMatter(const std::string& path);

// The record and the block of the file at path, from one read of its head
// (note::ReadNote: what the block leaves out is logged once); for a reader
// that needs both, as Trn does. Fails as ExtractFrontMatter does.
Result<note::NoteRead> ReadNoteFile(const std::string& path);

// Test hook: called with the path of each directory and file just before
// the walk opens it, so a test can make it vanish or fail there; files are
// opened on several threads, so it may be called on them at once. Empty by
// default; not for use while a walk runs.
void SetWalkOpenHookForTesting(std::function<void(const std::string&)> hook);

namespace internal {

// Opens name relative to dirfd (AT_FDCWD for a plain path p) for reading,
// never blocking; with follow false a link is refused. What is opened must
// be a regular file. The descriptor is the caller's; size, when given,
// receives the file's size as it was opened.
Result<int> OpenRegular(int dirfd, const char* name, std::string_view p,
                        bool follow, size_t* size = nullptr);

// Reads at most kHeadLimit bytes from the start of fd into dst, which has
// room for them; gives the count read.
Result<size_t> ReadHeadInto(int fd, std::string_view p, char* dst);

// Reads at most kHeadLimit bytes from the start of fd into *buf, resized
// to the bytes read.
Result<> ReadHead(int fd, std::string_view p, std::string* buf);

// One walk of the tree below dir, as LoadAll does it; shared with the
// reconcile. Fails only when dir itself cannot be read.
Result<note::Results> WalkNotes(const std::string& dir,
                                std::string_view log_prefix);

}  // namespace internal

}  // namespace tavelo::store

#endif  // TAVELO_STORE_LOADER_H_
