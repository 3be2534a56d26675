/*
 * Checks the two ways a FileType is found from text, by exact name and by file extension, and the
 * way back from each. Each type has its own name, but both Markdown types share an extension, so
 * only the name tells them apart. Text that fits no type gives nullopt, which is distinct from
 * kNone, a type that can itself be read from its name.
 */
#include "note/file_type.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace tavelo::note {
namespace {

TEST(FileTypeTest, NamesReadBackAsTheirType) {
  const struct {
    FileType type;
    std::string_view name;
  } cases[] = {
      {FileType::kOrg, "org"},        {FileType::kMdYaml, "md-yaml"},
      {FileType::kMdToml, "md-toml"}, {FileType::kTxt, "txt"},
      {FileType::kNone, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FileTypeName(c.type), c.name);
    EXPECT_EQ(ParseFileType(c.name), c.type) << c.name;
  }
}

TEST(FileTypeTest, OtherNamesAreNoType) {
  for (std::string_view name : {"md", "markdown", "ORG", "Org", "yaml", "toml",
                                " org", "org ", "txt\n", ".org", "md_yaml"}) {
    EXPECT_EQ(ParseFileType(name), std::nullopt) << name;
  }
}

TEST(FileTypeTest, ExtensionsInAnyCase) {
  const struct {
    std::string_view ext;
    std::optional<FileType> want;
  } cases[] = {
      {".org", FileType::kOrg},    {".ORG", FileType::kOrg},
      {".Org", FileType::kOrg},    {".md", FileType::kMdYaml},
      {".MD", FileType::kMdYaml},  {".txt", FileType::kTxt},
      {".TxT", FileType::kTxt},    {"", std::nullopt},
      {".", std::nullopt},         {"org", std::nullopt},
      {"md", std::nullopt},        {".gpg", std::nullopt},
      {".markdown", std::nullopt}, {".md.gpg", std::nullopt},
      {".mdx", std::nullopt},      {".or", std::nullopt},
  };
  // The whole extension must match, dot included, with only letter case ignored: ".MD" gives
  // kMdYaml, but "md" and ".md.gpg" give nullopt.
  for (const auto& c : cases) {
    EXPECT_EQ(FileTypeForExtension(c.ext), c.want) << c.ext;
  }
}

TEST(FileTypeTest, EachTypeIsReadFromItsOwnExtension) {
  // The Markdown forms share one extension; a file of it reads as md-yaml
  // until its block says otherwise.
  for (FileType type :
       {FileType::kOrg, FileType::kMdYaml, FileType::kMdToml, FileType::kTxt}) {
    std::optional<std::string_view> ext = FileExtensions(type);
    ASSERT_TRUE(ext.has_value()) << type;
    // A missing result becomes kNone, which is not among the types looped over, so the comparison
    // below fails cleanly.
    const FileType read = FileTypeForExtension(*ext).value_or(FileType::kNone);
    EXPECT_EQ(read, type == FileType::kMdToml ? FileType::kMdYaml : type);
  }
}

}  // namespace
}  // namespace tavelo::note
