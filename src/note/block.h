// Where a front matter block stands in a note's content, line by line, and
// how each of its values is read (block.cc) and written (block_format.cc).
// Reading (Unmarshal) and editing (note::EditBlock) both find the block here,
// so the two always agree on where it begins and ends.
//
// The block is at the very top of the content:
//   org      the run of "#+key: value" keyword lines (comment lines may
//            stand among them) that opens the file, or follows its
//            file-level ":PROPERTIES:" ... ":END:" drawer and the comment
//            lines above that drawer; a drawer with no keyword lines
//            below it is a block without key lines;
//   md-yaml  a line "---", key lines, a line "---";
//   md-toml  a line "+++", key lines, a line "+++";
//   txt      "key: value" lines, closed by a line of hyphens.
// A fence line may carry trailing blanks; a line may end in "\r\n"; a
// byte order mark may stand before the first line. A
// "#+begin_..." line, a horizontal rule or any other body line is never
// part of a block.
//
// A key's value may take more than its line: in md-yaml every indented
// line, comment and blank line below the key up to the next key belongs
// to it (block scalars "|" and ">", "- item" lists, values folded over
// lines), without the comments and blank lines at its end; in md-toml a
// list or a multi-line string runs to its closing line. Other names for
// the same key are read where the key itself is missing: "keywords" for
// "tags" (md-yaml, md-toml, txt). "aliases" (md-yaml, md-toml) and
// org-roam's ":ROAM_ALIASES:" property are found for reading only.
//
// A block whose lines cannot be read as its form (a line that is no key,
// a quote or a list never closed, an opening fence or an Org drawer never
// closed) is still
// found, with the reason in Block::unreadable; nothing may be edited in
// it.
#ifndef TAVELO_NOTE_BLOCK_H_
#define TAVELO_NOTE_BLOCK_H_

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "note/file_type.h"

namespace tavelo::note {

using note::FileType;

// The four keys that the program reads and writes.
enum class Key { kTitle = 0, kTags = 1, kIdentifier = 2, kSignature = 3 };
inline constexpr int kKeyCount = 4;

// One key's line in a content (offsets into the content).
struct KeyLine {
  size_t begin = 0;  // start of the line
  size_t value = 0;  // start of the value (after key, separator, blanks)
  size_t end = 0;    // end of the value text, before the line ending; a
                     // tags list that runs over several lines ends with
                     // its last line
  // For a YAML list written as "- item" lines under the key: the text in
  // front of each item ("  - "); empty otherwise.
  std::string item_prefix;
};

// A block found at the top of a content.
struct Block {
  FileType type = FileType::kNone;  // one of the four forms
  size_t end = 0;  // just past the block's last line and its line ending
  // Where lines for missing keys go: the start of the closing line, or the
  // end of the last keyword line (Org).
  size_t insert = 0;
  // The line before `insert` has no line ending (the content ends there).
  bool insert_needs_eol = false;
  std::string eol = "\n";                  // the block's line ending
  std::optional<KeyLine> keys[kKeyCount];  // the first line of each key
  std::optional<KeyLine> aliases;          // the first aliases line
  // Why the block cannot be read as its form; empty when it can.
  std::string unreadable;
};

// The block at the top of content in the form of file_type. For a Markdown
// type, the block the content has, in either Markdown form, is found.
// Nothing when the content has none.
std::optional<Block> FindBlock(std::string_view content, FileType file_type);

// The value of a scalar key as written at line (quotes and escapes of the
// form undone, white space at the ends removed).
std::string ReadScalar(std::string_view content, const KeyLine& line,
                       FileType type);
// The tags as written at line.
std::vector<std::string> ReadTags(std::string_view content, const KeyLine& line,
                                  FileType type);
// The aliases as written at line: a list in the Markdown forms, org-roam's
// blank-separated words and double-quoted texts in Org.
std::vector<std::string> ReadAliases(std::string_view content,
                                     const KeyLine& line, FileType type);

// The text that follows a key's separator for a value, in the form of
// type: quoted and escaped where the form needs it.
std::string FormatScalar(std::string_view value, FileType type);
// The tags value of a block: ":a:b:" (org), "[a, b]" (md-yaml),
// "["a", "b"]" (md-toml), "a b" (txt and any other type).
std::string FormatTagsValue(const std::vector<std::string>& tags,
                            FileType type);

// The key with its separator and aligning blanks, as a new block has it
// ("title:      ", "#+filetags:   ", "identifier = "); the date's prefix
// when key is nothing.
std::string_view KeyPrefix(std::optional<Key> key, FileType type);

// Whether identifier names a valid local time; sets *tm (date and time
// fields only) when it does.
bool IdentifierTime(std::string_view identifier, std::tm* tm);

// The date line's value: the creation time that identifier names when it
// is an identifier, else the local time of now. "2024-03-15 Fri 09:30"
// (in brackets for org; a TOML local date-time for md-toml).
std::string FormatDate(std::string_view identifier, std::time_t now,
                       FileType type);

}  // namespace tavelo::note

#endif  // TAVELO_NOTE_BLOCK_H_
