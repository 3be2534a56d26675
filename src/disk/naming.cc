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

std::vector<std::string> SplitKeywords(std::string_view keywords) {
  std::vector<std::string> tags;
  if (keywords.empty()) return tags;
  size_t start = 0;
  while (true) {
    size_t comma = keywords.find(',', start);
    std::string_view piece = keywords.substr(
        start, comma == std::string_view::npos ? std::string_view::npos
                                               : comma - start);
    tags.emplace_back(unicode::TrimSpace(piece));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return tags;
}

std::string JoinTags(const std::vector<std::string>& tags) {
  std::string out;
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += tags[i];
  }
  return out;
}

}  // namespace tavelo::disk
