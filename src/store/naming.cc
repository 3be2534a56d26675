#include "store/naming.h"

#include "store/loader.h"

namespace tavelo::disk {

metadata::FileType EffectiveFileType(std::string_view path,
                                     metadata::FileType found) {
  if (found != metadata::FileType::kNone) return found;
  if (metadata::FileTypeForExtension(GetLastExtension(path)) ==
      metadata::FileType::kMdYaml) {
    return metadata::FileType::kMdYaml;
  }
  return found;
}

std::string TargetExtension(std::string_view path,
                            metadata::FileType fileType) {
  // A file with front matter ends in its note type, with no wrapper after
  // it, so its full extension is that one part.
  if (SupportsFrontMatter(path)) {
    if (auto typeExt = metadata::fileExtensions(fileType)) {
      return std::string(*typeExt);
    }
  }
  return GetFullExtension(path);
}

std::string TargetName(std::string_view path, const metadata::FrontMatter& fm,
                       metadata::FileType fileType) {
  return metadata::BuildFilename(fm, TargetExtension(path, fileType));
}

}  // namespace tavelo::disk
