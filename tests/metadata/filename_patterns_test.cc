// ParseFilename reads plain ASCII names with hand-written scans instead of
// regular expressions. These tests hold the name patterns themselves and
// check that ParseFilename agrees with them on many generated names, made
// mostly of the characters the patterns care about.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "base/path.h"
#include "metadata/metadata.h"
#include "support/rng.h"

namespace tavelo::metadata {
namespace {

// The fields as the name patterns give them, straight from RE2.
Metadata byPatterns(const std::string& p) {
  static const re2::RE2 idRe(R"(^(\d{8}T\d{6}))");
  static const re2::RE2 sigRe(R"(==([^-]+?)--)");
  static const re2::RE2 titleRe(R"(--([^_\.]+))");
  static const re2::RE2 tagsRe(R"(__(.+?)(?:\.|$))");
  Metadata md;
  md.Path = p;
  const std::string base = path::Base(p);
  std::string s;
  if (re2::RE2::PartialMatch(base, idRe, &s)) md.Identifier = s;
  if (re2::RE2::PartialMatch(base, sigRe, &s)) md.Signature = s;
  if (re2::RE2::PartialMatch(base, titleRe, &s)) {
    for (char& c : s) {
      if (c == '-') c = ' ';
    }
    md.Title = s;
  }
  if (re2::RE2::PartialMatch(base, tagsRe, &s)) {
    size_t start = 0;
    for (;;) {
      size_t i = s.find('_', start);
      md.Tags.push_back(s.substr(start, i == std::string::npos ? i : i - start));
      if (i == std::string::npos) break;
      start = i + 1;
    }
  }
  return md;
}

using ::tavelo::testing::Rng;

// One piece of a name: mostly the separators, digits and T, sometimes
// other ASCII (slashes, blanks, NUL, control bytes), and now and then a
// newline, a valid multi-byte character or a byte that is not UTF-8.
std::string piece(Rng& rng) {
  static const std::vector<std::string> common = {
      "=", "==", "-", "--", "_", "__", ".", "0", "1", "9", "T", "a", "Z",
      "===", "---", "___", "..", "=-", "-_", "_.", "20240315T093000"};
  static const std::vector<std::string> rare = {
      "/", " ", std::string(1, '\0'), "\t", "\r", "\x7f", "x", "~"};
  static const std::vector<std::string> special = {
      "\n", "\xc3\xa9", "\xe2\x80\x94", "\xf0\x9f\x98\x80", "\xff", "\x80",
      "\xc3", "\xe2\x80", "\xed\xa0\x80", "\xc0\xaf"};
  size_t r = rng.Below(100);
  if (r < 85) return common[rng.Below(common.size())];
  if (r < 97) return rare[rng.Below(rare.size())];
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

void expectSame(const std::string& name) {
  Metadata want = byPatterns(name);
  Metadata got = ParseFilename(name);
  ASSERT_EQ(got.Path, want.Path) << describe(name);
  ASSERT_EQ(got.Identifier, want.Identifier) << describe(name);
  ASSERT_EQ(got.Signature, want.Signature) << describe(name);
  ASSERT_EQ(got.Title, want.Title) << describe(name);
  ASSERT_EQ(got.Tags, want.Tags) << describe(name);
}

TEST(ParseFilenamePatternsTest, AgreesOnGeneratedNames) {
  Rng rng(20240315);
  for (int i = 0; i < 200000; ++i) {
    std::string name;
    // Many names open with an identifier, or something close to one.
    size_t lead = rng.Below(4);
    if (lead == 0) name = "20240315T093000";
    if (lead == 1) name = "2024031" + piece(rng) + "T09300" + piece(rng);
    size_t pieces = rng.Below(14);
    for (size_t j = 0; j < pieces; ++j) name += piece(rng);
    expectSame(name);
    if (HasFatalFailure()) return;
  }
}

TEST(ParseFilenamePatternsTest, AgreesOnChosenNames) {
  const std::string names[] = {
      "", "/", "//", ".", "x/", "a/b//", "20240315T093000",
      "20240315T09300", "20240315t093000", "20240315T093000==", "==--",
      "===--", "==a--", "==a-b--c--", "==-a--", "a==b==c--d", "==a---",
      "--", "---", "--_", "--.", "--x", "-x--y", "__", "___", "__.", "__..",
      "x__.y", "__a.", "a__b__c.d", "__a\n.b", "--a\nb", "==a\n--",
      "==\xc3\xa9--t", "--t\xffu", "__t\xffu.md", "__\xe2\x80\x94", "--\x80",
      std::string("--a\0b_c", 7), std::string("__\0.", 4),
      "dir--x/20240315T093000==s--t__a_b.md",
  };
  for (const auto& name : names) {
    expectSame(name);
    if (HasFatalFailure()) return;
  }
}

TEST(ParseFilenamePatternsTest, AgreesOnLongNames) {
  // Long runs of separators, where a careless scan goes quadratic or
  // picks a later match than the leftmost.
  const std::string names[] = {
      std::string(50000, '=') + "x",
      std::string(50000, '=') + "x-y--z",
      std::string(50000, '=') + "-" + std::string(50000, '=') + "a--",
      std::string(50000, '-') + "_",
      std::string(50000, '_'),
      "==" + std::string(50000, 'a') + "--" + std::string(50000, 'b') + "__" +
          std::string(50000, 'c') + "." + std::string(10, 'd'),
  };
  for (const auto& name : names) {
    expectSame(name);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace tavelo::metadata
