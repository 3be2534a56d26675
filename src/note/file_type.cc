// The table of note file types.

#include "note/file_type.h"

#include <ostream>

namespace tavelo::note {

namespace {

// The views point at string literals, so the names and extensions handed out stay valid for the
// whole run.
struct FileTypeRow {
  FileType type;
  std::string_view name;
  std::string_view extension;  // "" for none
};

// The first row of an extension is the type a file of it is read as.
constexpr FileTypeRow kFileTypes[] = {
    {FileType::kNone, "", ""},
    {FileType::kOrg, "org", ".org"},
    {FileType::kMdYaml, "md-yaml", ".md"},
    {FileType::kMdToml, "md-toml", ".md"},
    {FileType::kTxt, "txt", ".txt"},
};

// A type outside the table gets the first row, so the kNone row has to stay first: such a type
// then has an empty name and no extension.
const FileTypeRow& RowOf(FileType type) {
  for (const FileTypeRow& row : kFileTypes) {
    if (row.type == type) return row;
  }
  return kFileTypes[0];
}

char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The sizes are compared first because the loop indexes b by the length of a.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace

std::string_view FileTypeName(FileType type) { return RowOf(type).name; }

// Case matters here, unlike for extensions: "ORG" gives nothing.
std::optional<FileType> ParseFileType(std::string_view name) {
  for (const FileTypeRow& row : kFileTypes) {
    if (row.name == name) return row.type;
  }
  return std::nullopt;
}

std::optional<std::string_view> FileExtensions(FileType type) {
  std::string_view ext = RowOf(type).extension;
  if (ext.empty()) return std::nullopt;
  return ext;
}

std::optional<FileType> FileTypeForExtension(std::string_view ext) {
  // Without this check "" would equal the empty extension of the kNone row, and the result would
  // be kNone instead of nothing.
  if (ext.empty()) return std::nullopt;
  for (const FileTypeRow& row : kFileTypes) {
    if (EqualFold(row.extension, ext)) return row.type;
  }
  return std::nullopt;
}

std::ostream& operator<<(std::ostream& os, FileType type) {
  return os << '"' << FileTypeName(type) << '"';
}

}  // namespace tavelo::note
