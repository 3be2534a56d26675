/*
 * Reads the front matter of a note's content, lays the requested values over it and writes the
 * result back through Apply. The parsed block is the base when there is one, values when there is
 * none, so keys narrows an edit only for a content that has a block.
 */
#include "util/edit.h"

#include "encoding/frontmatter/frontmatter.h"
#include "util/apply.h"

namespace tavelo::util {

Result<std::optional<std::string>> EditBlock(std::string_view content,
                                             std::string_view fileType,
                                             const metadata::FrontMatter& values,
                                             unsigned keys) {
  auto ext = metadata::fileExtensions(fileType);
  if (!ext) return Fail("unsupported file type: {}", fileType);
  auto parsed = frontmatter::Unmarshal(content, *ext);
  if (!parsed) return Fail(parsed.error());
  const bool has_block =
      parsed->has_title || parsed->has_tags || parsed->has_identifier ||
      parsed->has_signature || !parsed->fm.Title.empty() ||
      !parsed->fm.Tags.empty() || !parsed->fm.Identifier.empty();
  metadata::FrontMatter want = has_block ? parsed->fm : values;
  if (keys & kBlockTitle) want.Title = values.Title;
  if (keys & kBlockTags) want.Tags = values.Tags;
  if (keys & kBlockIdentifier) want.Identifier = values.Identifier;
  if (keys & kBlockSignature) want.Signature = values.Signature;
  // Equal values alone do not skip the write: a content without a block gets one even when all of
  // values is empty.
  if (has_block && want.Title == parsed->fm.Title &&
      want.Tags == parsed->fm.Tags &&
      want.Identifier == parsed->fm.Identifier &&
      want.Signature == parsed->fm.Signature) {
    return std::nullopt;
  }
  auto out = Apply(content, want, fileType);
  if (!out) return Fail(out.error());
  return std::optional<std::string>(std::move(*out));
}

}  // namespace tavelo::util
