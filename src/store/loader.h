// Loading a notes directory into note records, and reading or rewriting
// the front matter of one note file. A note file is any file below the
// notes directory whose base name begins with an identifier; the extension
// decides whether it carries front matter (.org, .md, .txt in any case).
#ifndef TAVELO_STORE_LOADER_H_
#define TAVELO_STORE_LOADER_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "note/frontmatter.h"
#include "note/metadata.h"

namespace tavelo::disk {

// Every note below dir, in depth-first walk order with entries sorted
// byte-wise; symbolic links are not followed. The temporary files that an
// interrupted rewrite left behind are removed on the way. Any walk error
// ends the load with "failed to walk directory: %w".
Result<metadata::Results> LoadAll(const std::string& dir);

// The record for one file: the fields of its name, with the title from
// its content where the type allows. Never fails.
Result<std::shared_ptr<metadata::Metadata>> ExtractMetadata(
    const std::string& path);

// The title that content states for the last extension ext, or "".
std::string extractTitleFromContent(std::string_view content,
                                    std::string_view ext);

// Extensions of the last path element by the file-name scheme's rule
// (metadata/metadata.h): a dot inside a title or a tag is never one.
// The last extension (".gpg" for "x.org.gpg", "" for "x__v1.2").
std::string GetLastExtension(std::string_view path);
// The last extension, with a note type before a wrapper joined in front
// (".org.gpg", but ".gz" for "x.tar.gz").
std::string GetFullExtension(std::string_view path);
// The first part of a two-part full extension (".org" for ".org.gpg"),
// else the full extension.
std::string GetContentExtension(std::string_view path);
// Whether the last extension, lower-cased, is .org, .md or .txt.
bool SupportsFrontMatter(std::string_view path);

// The front matter of the file at path. "failed to read file: %w".
Result<frontmatter::Parsed> ExtractFrontMatter(const std::string& path);

// Rewrites the front matter of the file at path with fm in the form of
// fileType. Does nothing for a file without front matter support. The new
// text replaces the note as ReplaceFile (disk/change.h) does, so a failure
// at any step leaves the note exactly as it was.
Result<> UpdateFrontMatter(const std::string& path,
                           const metadata::FrontMatter& fm,
                           std::string_view fileType);

}  // namespace tavelo::disk

#endif  // TAVELO_STORE_LOADER_H_
