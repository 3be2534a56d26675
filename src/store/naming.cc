#include "store/naming.h"

#include "store/loader.h"

namespace tavelo::store {

note::FileType EffectiveFileType(std::string_view path, note::FileType found) {
  if (found != note::FileType::kNone) return found;
  if (note::FileTypeForExtension(GetLastExtension(path)) ==
      note::FileType::kMdYaml) {
    return note::FileType::kMdYaml;
  }
  return found;
}

std::string TargetExtension(std::string_view path, note::FileType file_type) {
  // A file with front matter ends in its note type, with no wrapper after
  // it, so its full extension is that one part.
  if (SupportsFrontMatter(path)) {
    if (auto type_ext = note::FileExtensions(file_type)) {
      return std::string(*type_ext);
    }
  }
  return GetFullExtension(path);
}

std::string TargetName(std::string_view path, const note::FrontMatter& fm,
                       note::FileType file_type) {
  return note::BuildFilename(fm, TargetExtension(path, file_type));
}

}  // namespace tavelo::store
