// The file-name scheme over many generated names and records: whatever a
// name holds, reading it gives fields that the rest of the program can
// carry (tags by the tag rule, titles without control characters, valid
// UTF-8), and a name built from any record reads back with its
// identifier, tags and extension, and builds the same name again.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "note/metadata.h"
#include "note/tag.h"
#include "support/printable.h"
#include "support/rng.h"

namespace tavelo::note {
namespace {

using ::tavelo::testing::Rng;

bool ValidUtf8WithoutControls(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
    if (c >= 0x80 && (c < 0xc2 || c > 0xf4)) return false;
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    if (len == 2 && c == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0) {
      return false;  // C1 controls
    }
    i += len;
  }
  return true;
}

using testfiles::Printable;

// One piece of a name or a value: mostly the separators, dots, digits and
// letters, sometimes other ASCII, and now and then a control character, a
// multi-byte character or a byte that is not UTF-8.
std::string piece(Rng& rng) {
  static const std::vector<std::string> common = {
      "=",   "==",  "-",    "--",   "_",   "__", ".",
      "0",   "1",   "9",    "T",    "a",   "Z",  "===",
      "---", "___", "..",   "=-",   "-_",  "_.", "20240315T093000",
      " ",   ".md", ".org", ".gpg", ".MD", ".2", "2.0",
      "md",  "gpg"};
  static const std::vector<std::string> rare = {
      "/", std::string(1, '\0'), "\t", "\r", "\x7f", "x", "~", "!", ":", "&"};
  static const std::vector<std::string> special = {"\n",
                                                   "\xc3\xa9",
                                                   "\xc3\x89",
                                                   "\xe2\x80\x94",
                                                   "\xf0\x9f\x98\x80",
                                                   "\xe6\x97\xa5",
                                                   "\xd9\xa3",
                                                   "\xc2\x85",
                                                   "\xff",
                                                   "\x80",
                                                   "\xc3",
                                                   "\xe2\x80",
                                                   "\xed\xa0\x80",
                                                   "\xc0\xaf"};
  size_t r = rng.Below(100);
  if (r < 85) return common[rng.Below(common.size())];
  if (r < 97) return rare[rng.Below(rare.size())];
  return special[rng.Below(special.size())];
}

std::string text(Rng& rng, size_t most) {
  std::string s;
  size_t n = rng.Below(most + 1);
  for (size_t i = 0; i < n; ++i) s += piece(rng);
  return s;
}

std::string BuildFrom(const Metadata& md, std::string_view ext) {
  return BuildFilename({md.title, md.tags, md.identifier, md.signature}, ext);
}

TEST(FilenameGeneratedTest, AnyNameReadsAsCarryableFields) {
  Rng rng(20240315);
  for (int i = 0; i < 100000; ++i) {
    std::string name;
    size_t lead = rng.Below(4);
    if (lead == 0) name = "20240315T093000";
    if (lead == 1) name = "2024031" + piece(rng) + "T09300" + piece(rng);
    name += text(rng, 14);
    SCOPED_TRACE(Printable(name));
    Metadata md = ParseFilename(name);
    ASSERT_TRUE(md.identifier.empty() || IsIdentifier(md.identifier));
    ASSERT_TRUE(ValidUtf8WithoutControls(md.title));
    ASSERT_TRUE(ValidUtf8WithoutControls(md.signature));
    for (const auto& tag : md.tags) ASSERT_TRUE(IsValidTag(tag)) << tag;
    // Built once from what it reads as, a name stays as it is.
    std::string once = BuildFrom(md, FullExtension(name));
    ASSERT_EQ(FullExtension(once), FullExtension(name)) << Printable(once);
    ASSERT_EQ(BuildFrom(ParseFilename(once), FullExtension(once)), once)
        << Printable(once);
  }
}

TEST(FilenameGeneratedTest, BuiltNamesReadBack) {
  static const std::vector<std::string> exts = {
      "",        ".md",      ".org",    ".txt", ".MD",
      ".md.gpg", ".org.age", ".txt.gz", ".pdf", ".7z"};
  Rng rng(20240101);
  for (int i = 0; i < 50000; ++i) {
    FrontMatter fm;
    fm.identifier = "20240315T093000";
    fm.title = text(rng, 8);
    fm.signature = rng.Below(3) == 0 ? text(rng, 4) : "";
    size_t tags = rng.Below(4);
    for (size_t t = 0; t < tags; ++t) fm.tags.push_back(text(rng, 3));
    const std::string& ext = exts[rng.Below(exts.size())];
    std::string name = BuildFilename(fm, ext);
    SCOPED_TRACE(Printable(name));

    Metadata md = ParseFilename(name);
    ASSERT_EQ(md.identifier, fm.identifier);
    ASSERT_EQ(FullExtension(name), ext);
    std::vector<std::string> want;
    for (const auto& t : fm.tags) {
      if (std::string n = NormalizeTag(t); !n.empty()) want.push_back(n);
    }
    ASSERT_EQ(md.tags, want);
    ASSERT_EQ(BuildFrom(md, ext), name);
  }
}

}  // namespace
}  // namespace tavelo::note
