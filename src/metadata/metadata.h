// The records that the whole program shares: one note (Metadata), lists of
// notes that share their records (Results), the metadata as a front matter
// block states it (FrontMatter), and the note file types with their
// extensions. Also the file-name scheme: reading the fields out of a note's
// file name and building the name from them, and making new identifiers.
//
// A note file's base name has the shape
//   IDENTIFIER[==signature]--title[__tag_tag...].ext
// where the identifier is the local creation time as 20240315T093000.
#ifndef TAVELO_METADATA_METADATA_H_
#define TAVELO_METADATA_METADATA_H_

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavelo::metadata {

// One note as the program knows it. Records are shared between lists; the
// note service alone changes them, under its lock.
struct Metadata {
  std::string Path;
  std::string Identifier;
  std::string Signature;
  std::string Title;
  std::vector<std::string> Tags;
};

// An ordered list of shared references to records. Copying a Results
// copies the references, never the records.
using Results = std::vector<std::shared_ptr<Metadata>>;

// The metadata as written in a front matter block.
struct FrontMatter {
  std::string Title;
  std::vector<std::string> Tags;
  std::string Identifier;
  std::string Signature;
};

// "org", "md-yaml", "md-toml", "txt", or "" for a file whose front matter
// kind was not recognised.
using FileType = std::string;

// The extension for a file type: ".org", ".md", ".md", ".txt"; nothing for
// any other type, the empty one included.
std::optional<std::string> fileExtensions(std::string_view fileType);

// The fields carried by the base name of path; Path is path itself. Fields
// the name does not carry stay empty. Never fails.
Metadata ParseFilename(std::string_view path);

// The base name for a note with the metadata fm and the extension ext
// (leading dot included, possibly several parts). Never fails.
std::string BuildFilename(const FrontMatter& fm, std::string_view ext);

// An identifier for the current local time.
std::string GenerateIdentifier();
// An identifier for the local time of t.
std::string GenerateIdentifier(std::time_t t);

// The title and signature forms used inside file names.
std::string slugifyTitle(std::string_view title);
std::string slugifySignature(std::string_view sig);

// A keywords value (tags joined by commas) split at every comma, each piece
// trimmed of white space; empty pieces stay as empty tags; an empty value
// gives no tags.
std::vector<std::string> SplitKeywords(std::string_view keywords);

// Tags joined with commas, the keywords value.
std::string JoinTags(const std::vector<std::string>& tags);

}  // namespace tavelo::metadata

#endif  // TAVELO_METADATA_METADATA_H_
