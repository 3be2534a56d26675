// The records that the whole program shares: one note (Metadata), lists of
// notes that share their records (Results), the metadata as a front matter
// block states it (FrontMatter), and the note file types (file_type.h).
// Also the file-name scheme, the one place that reads and builds note file
// names: reading the fields out of a name, building the name from them,
// telling identifiers and extensions, and making new identifiers.
//
// A note file's base name has the shape
//   IDENTIFIER[==signature]--title[__tag_tag...]EXTENSION
// where the identifier is the local creation time as 20240315T093000.
//
// Extensions. An extension is a "." followed by ASCII letters and digits,
// at least one of them a letter, at the end of a name (".md", ".MD",
// ".mp4"); ".2" or ".0-release" is not one, so a dot inside a title or a
// tag never starts an extension. The full extension of a name is its last
// extension, with the extension before it in front only when the last one
// is a wrapper (.gpg, .age, .asc, .gz, .bz2, .xz, .zst) and the one before
// is a note type (.org, .md, .txt), in any case: ".md.gpg" for
// "x.md.gpg", but ".gz" for "x.tar.gz" and ".md" for "x.org.md".
//
// Reading a name. The identifier is the first fifteen characters when they
// are eight ASCII digits, "T" and six ASCII digits. The signature is the
// text between a "==" right after the identifier and the "--" that
// follows, when it holds no character that the signature slug removes or
// turns into "==" ("-", "_", ".", a blank, the punctuation below); any
// other "==" is text of the part it stands in. The rest of the name, once
// the full extension is taken off, holds the title, opened by "--", and
// the tags, opened by "__", in either order. A part runs to the marker of
// the other kind; a marker of a kind already seen is text of the part at
// hand (a title slug may hold "--"). Text before the first marker is
// ignored, and so are extensions that end the last part ("a_b.md" before
// ".txt" gives the tags a and b; "v1.2" is no extension). In the title
// every "-" and "_" reads as a space; the tags are the pieces between "_",
// each read as the tag rule allows (metadata/tag.h), and pieces that leave
// nothing are dropped. Control characters read as a space in titles and
// are dropped from signatures; bytes that are not UTF-8 are dropped
// everywhere.
//
// Building a name. The title slug is the title transliterated to ASCII
// (ICU "Any-Latin; Latin-ASCII"), lower-cased, with every space and "_"
// made "-", keeping only a-z, 0-9, "-" and a "." between two digits when
// no letter follows the digits after it ("2.0", "1.2.3"; "2.0b" gives
// "20b"), since such a dot can never begin an extension. The signature
// slug is the signature transliterated and lower-cased, with spaces and
// "_" made "==", the punctuation {}!@#$%^&*()+'"?,.\|;:~`/- and control
// characters deleted, runs of three or more "=" made "==" and "=" trimmed
// at both ends; a signature whose slug is empty is left out. Tags are
// written as the tag rule allows them, not transliterated, and a tag that
// leaves nothing is left out. So a built name reads back with its
// identifier, its tags and its extension, and building again from what
// was read gives the same name.
#ifndef TAVELO_NOTE_METADATA_H_
#define TAVELO_NOTE_METADATA_H_

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "note/file_type.h"

namespace tavelo::note {

// One note as the program knows it. Records are shared between lists and
// never change once listed: the note service puts a new record in the
// place of a changed note's, under its lock.
struct Metadata {
  std::string path;
  std::string identifier;
  std::string signature;
  std::string title;
  std::vector<std::string> tags;
  // Other names the note's block gives it (a block's "aliases"), for
  // finding the note from a link by one of them; not part of its name.
  std::vector<std::string> aliases;
};

// An ordered list of shared references to records. Copying a Results
// copies the references, never the records.
using Results = std::vector<std::shared_ptr<Metadata>>;

// The metadata as written in a front matter block.
struct FrontMatter {
  std::string title;
  std::vector<std::string> tags;
  std::string identifier;
  std::string signature;
};

// The fields carried by the base name of path (its last element once
// trailing slashes are gone); Path is path itself. Fields the name does
// not carry stay empty. Never fails.
Metadata ParseFilename(std::string_view path);
// The same with only Path and Identifier filled, for a reader that takes
// the other fields from elsewhere.
Metadata ParseFilenameIdentifier(std::string_view path);

// Whether text is exactly an identifier: eight ASCII digits, "T", six
// ASCII digits.
bool IsIdentifier(std::string_view text);

// The identifier that opens the base name of path, or "" when the name
// does not begin with one, that is, when path names no note. A view into
// path.
std::string_view NameIdentifier(std::string_view path);

// The last extension of the last element of path, dot included, or ""
// (".gpg" for "x.org.gpg", "" for "a.b/x" and for "v1.2").
std::string_view LastExtension(std::string_view path);

// The full extension of the last element of path, as above.
std::string_view FullExtension(std::string_view path);

// The base name for a note with the metadata fm and the extension ext
// (leading dot included, possibly several parts, written unchanged).
// Never fails; the name is not checked against any length limit.
std::string BuildFilename(const FrontMatter& fm, std::string_view ext);

// An identifier for the current local time.
std::string GenerateIdentifier();
// An identifier for the local time of t.
std::string GenerateIdentifier(std::time_t t);

// The title and signature forms used inside file names, as above.
std::string SlugifyTitle(std::string_view title);
std::string SlugifySignature(std::string_view sig);

// A keywords value (tags joined by commas) split at every comma, each piece
// trimmed of white space; empty pieces stay as empty tags; an empty value
// gives no tags.
std::vector<std::string> SplitKeywords(std::string_view keywords);

// Tags joined with commas, the keywords value.
std::string JoinTags(const std::vector<std::string>& tags);

}  // namespace tavelo::note

#endif  // TAVELO_NOTE_METADATA_H_
