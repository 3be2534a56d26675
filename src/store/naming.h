// The name a note file should bear. The update handler and the Trn command
// both build it here, from the front matter that the file states (or will
// state once rewritten), so the two can never disagree.
#ifndef TAVELO_STORE_NAMING_H_
#define TAVELO_STORE_NAMING_H_

#include <string>
#include <string_view>

#include "note/metadata.h"

namespace tavelo::disk {

// The file type to write for a file that supports front matter: the type
// its block showed, or md-yaml for a Markdown file without a block, so a
// rewrite puts a YAML block in front and the name keeps ".md".
metadata::FileType EffectiveFileType(std::string_view path,
                                     metadata::FileType found);

// The extension for the note at path: the extension of fileType when the
// file supports front matter (".ORG" becomes ".org"), else its full
// extension by the file-name scheme (".org.gpg" stays, "" for a name
// without one).
std::string TargetExtension(std::string_view path, metadata::FileType fileType);

// The base name for the note at path described by fm (whose Identifier
// must be set) of type fileType (kNone for a file without front matter).
std::string TargetName(std::string_view path, const metadata::FrontMatter& fm,
                       metadata::FileType fileType);

}  // namespace tavelo::disk

#endif  // TAVELO_STORE_NAMING_H_
