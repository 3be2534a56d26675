/*
 * Picks a note's metadata type and file name: a type already found outranks the default for the
 * path, and only the content part of the extension follows the type.
 */
#include "disk/naming.h"

#include "base/unicode.h"
#include "disk/loader.h"

namespace tavelo::disk {

metadata::FileType EffectiveFileType(std::string_view path,
                                     const metadata::FileType& found) {
  if (!found.empty()) return found;
  if (unicode::ToLower(GetLastExtension(path)) == ".md") return "md-yaml";
  return found;
}

std::string TargetExtension(std::string_view path,
                            const metadata::FileType& fileType) {
  std::string ext = GetFullExtension(path);
  if (!SupportsFrontMatter(path)) return ext;
  auto typeExt = metadata::fileExtensions(fileType);
  if (!typeExt) return ext;
  std::string contentExt = GetContentExtension(path);
  if (ext == contentExt) return *typeExt;
  // A full extension of ".md.gpg" with content ".md" and type extension ".org" gives ".org.gpg".
  // An empty content extension would match at 0, hence the second test.
  size_t at = ext.find(contentExt);
  if (at != std::string::npos && !contentExt.empty()) {
    ext.replace(at, contentExt.size(), *typeExt);
  }
  return ext;
}

std::string TargetName(std::string_view path, const metadata::FrontMatter& fm,
                       const metadata::FileType& fileType) {
  return metadata::BuildFilename(fm, TargetExtension(path, fileType));
}

}  // namespace tavelo::disk
