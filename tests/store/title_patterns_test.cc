// extractTitleFromContent finds titles with hand-written scans where the
// text allows and with RE2 elsewhere. These tests hold the title patterns
// themselves, read their first group with RE2, and check that both agree
// on many generated contents made mostly of the pieces the patterns care
// about.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "base/unicode.h"
#include "store/loader.h"
#include "support/rng.h"

namespace tavelo::disk {
namespace {

// The title by the patterns, with groups straight from RE2.
std::string byPatterns(const std::string& content, const std::string& ext) {
  static const re2::RE2 orgTitle(R"((?m)^#\+title:\s*(.+)$)");
  static const re2::RE2 orgHeading(R"((?m)^\*+\s+(.+)$)");
  static const re2::RE2 mdBlock(R"((?ms)^---\n.*?^title:\s*(.+?)$.*?^---)");
  static const re2::RE2 mdHeading(R"((?m)^#\s+(.+)$)");
  std::string g;
  if (ext == ".org") {
    if (re2::RE2::PartialMatch(content, orgTitle, &g) ||
        re2::RE2::PartialMatch(content, orgHeading, &g)) {
      return std::string(unicode::TrimSpace(g));
    }
    return "";
  }
  if (ext == ".md") {
    if (re2::RE2::PartialMatch(content, mdBlock, &g)) {
      size_t b = g.find_first_not_of('"');
      if (b == std::string::npos) return "";
      size_t e = g.find_last_not_of('"');
      return std::string(unicode::TrimSpace(g.substr(b, e - b + 1)));
    }
    if (re2::RE2::PartialMatch(content, mdHeading, &g)) {
      return std::string(unicode::TrimSpace(g));
    }
  }
  return "";
}

using ::tavelo::testing::Rng;

// One piece of a content: mostly line starts of the patterns, blanks and
// newlines, sometimes other text, and now and then a multi-byte character,
// a byte that is not UTF-8 or a Unicode blank.
std::string piece(Rng& rng) {
  static const std::vector<std::string> common = {
      "---\n", "---", "\n---\n", "title:", "\ntitle:", "title: x", "#",
      "\n#", "# ", "#+title:", "\n#+title:", "*", "\n*", "** ", " ", "  ",
      "\t", "\n", "\n\n", "\r", "\f", "\v", "\"", "'", "a", "Word", "-",
      "+++\n", "=", ":"};
  static const std::vector<std::string> special = {
      "\xc3\xa9", "\xe2\x80\x94", "\xf0\x9f\x98\x80", "\xff", "\x80",
      "\xc3", "\xe2\x80", "\xed\xa0\x80", "\xc2\xa0", "\xe3\x80\x80",
      std::string(1, '\0')};
  if (rng.Below(100) < 94) return common[rng.Below(common.size())];
  return special[rng.Below(special.size())];
}

std::string describe(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      static const char hex[] = "0123456789abcdef";
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void expectSame(const std::string& content, const std::string& ext) {
  ASSERT_EQ(extractTitleFromContent(content, ext), byPatterns(content, ext))
      << ext << " " << describe(content);
}

TEST(TitlePatternsTest, AgreesOnGeneratedContents) {
  Rng rng(20240101);
  for (int i = 0; i < 100000; ++i) {
    std::string content;
    size_t pieces = 1 + rng.Below(16);
    for (size_t j = 0; j < pieces; ++j) content += piece(rng);
    for (const char* ext : {".org", ".md"}) {
      expectSame(content, ext);
      if (HasFatalFailure()) return;
    }
  }
}

TEST(TitlePatternsTest, AgreesOnChosenContents) {
  const std::string contents[] = {
      "", "---\ntitle: \n---", "---\ntitle:\n\n---\n", "---\ntitle:  \n",
      "---\ntitle: a\n---", "---\ntitle: a", "---\n---\ntitle: a\n---",
      "---\ntitle:\n---\n", "---\ntitle: \"q\" \n---\n",
      "---\ntitle: a\xff\n---\n", "---\ntitle: \xc3\xa9t\xc3\xa9\n---\n",
      "---\ntitle: a\nx\xff\n---\n", "---\nx\xff\ntitle: a\n---\n",
      "#+title:", "#+title: \n", "#+title:\n\nNext\n", "#+title: \t",
      "#+title: a\xff\n#+title: b\n", "#  \n", "#\n# b", "#x\n# y",
      "# \xff\n# b\n", "# \xc3\xa9\n", "*\n** x", "*** \n", "**x\n* y",
      "* a\xff\n* b\n", "* \t\n\n", "# a\r\n", "# \x0b\x0bb",
  };
  for (const auto& content : contents) {
    for (const char* ext : {".org", ".md"}) {
      expectSame(content, ext);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace tavelo::disk
