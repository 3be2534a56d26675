#include "store/naming.h"

#include "base/unicode.h"
#include "store/loader.h"

namespace tavelo::disk {

metadata::FileType EffectiveFileType(std::string_view path,
                                     const metadata::FileType& found) {
  if (!found.empty()) return found;
  if (unicode::ToLower(GetLastExtension(path)) == ".md") return "md-yaml";
  return found;
}

std::string TargetExtension(std::string_view path,
                            const metadata::FileType& fileType) {
  // A file with front matter ends in its note type, with no wrapper after
  // it, so its full extension is that one part.
  if (SupportsFrontMatter(path)) {
    if (auto typeExt = metadata::fileExtensions(fileType)) return *typeExt;
  }
  return GetFullExtension(path);
}

std::string TargetName(std::string_view path, const metadata::FrontMatter& fm,
                       const metadata::FileType& fileType) {
  return metadata::BuildFilename(fm, TargetExtension(path, fileType));
}

}  // namespace tavelo::disk
