// The name a note file should bear. The update handler and the Trn command
// both build it here, from the front matter that the file states (or will
// state once rewritten), so the two can never disagree.
#ifndef TAVELO_STORE_NAMING_H_
#define TAVELO_STORE_NAMING_H_

#include <string>
#include <string_view>

#include "note/metadata.h"

namespace tavelo::store {

// The file type to write for a file that supports front matter: the type
// its block showed, or md-yaml for a Markdown file without a block, so a
// rewrite puts a YAML block in front and the name keeps ".md".
note::FileType EffectiveFileType(std::string_view path, note::FileType found);

// The extension for the note at path: the extension of file_type when the
// file supports front matter (".ORG" becomes ".org"), else its full
// extension by the file-name scheme (".org.gpg" stays, "" for a name
// without one).
std::string TargetExtension(std::string_view path, note::FileType file_type);

// The base name for the note at path described by fm (whose Identifier
// must be set) of type file_type (kNone for a file without front matter).
std::string TargetName(std::string_view path, const note::FrontMatter& fm,
                       note::FileType file_type);

}  // namespace tavelo::store

#endif  // TAVELO_STORE_NAMING_H_
