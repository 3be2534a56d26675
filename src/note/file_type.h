// The kinds of note file: which form of front matter block a file has, and
// the extension that a file of that kind is named with. One table holds
// each kind with its name and its extension; everything that turns a kind
// into text or back reads it.
#ifndef TAVELO_NOTE_FILE_TYPE_H_
#define TAVELO_NOTE_FILE_TYPE_H_

#include <iosfwd>
#include <optional>
#include <string_view>

namespace tavelo::note {

// kOrg: Org keyword lines; kMdYaml and kMdToml: Markdown with a YAML-style
// or a TOML-style block; kTxt: plain text with a line of hyphens under the
// block. kNone: a file whose front matter kind was not recognised.
enum class FileType { kNone, kOrg, kMdYaml, kMdToml, kTxt };

// The name a type goes by wherever it is written: "org", "md-yaml",
// "md-toml", "txt"; "" for kNone.
std::string_view FileTypeName(FileType type);

// The type whose name is exactly name ("" is kNone); nothing for any other
// text.
std::optional<FileType> ParseFileType(std::string_view name);

// The extension for a file type: ".org", ".md", ".md", ".txt"; nothing for
// kNone.
std::optional<std::string_view> FileExtensions(FileType type);

// The type of a file whose last extension (dot included) is ext, compared
// without regard to ASCII case: kOrg for ".org", kTxt for ".txt", and
// kMdYaml for ".md", the Markdown form a new block is written in (the
// block a file has tells the two Markdown forms apart). Nothing for any
// other extension.
std::optional<FileType> FileTypeForExtension(std::string_view ext);

// Writes the type's name in quotes, for test output.
std::ostream& operator<<(std::ostream& os, FileType type);

}  // namespace tavelo::note

#endif  // TAVELO_NOTE_FILE_TYPE_H_
