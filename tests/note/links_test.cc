/*
 * Runs ReadLinks over short texts and checks which links it finds, in what order, and with what
 * kind, target and source text. Each Link is copied into a Want, a plain value that can be
 * compared and printed, so one EXPECT_EQ matches a whole result. Texts with code blocks follow:
 * links count outside a block, and a block left open hides everything down to the end of the text.
 */
#include "note/links.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavelo::note {
namespace {

struct Want {
  LinkKind kind;
  std::string target;
  std::string text;
};

std::vector<Want> Read(std::string_view text) {
  std::vector<Want> out;
  for (const Link& l : ReadLinks(text))
    out.push_back({l.kind, l.target, l.text});
  return out;
}

// The comparison of two vectors finds this by argument-dependent lookup, so it has to stay in the
// namespace of Want.
bool operator==(const Want& a, const Want& b) {
  return a.kind == b.kind && a.target == b.target && a.text == b.text;
}

// gtest finds this by the same lookup and prints a failed Want with it; the kind comes out as its
// number.
void PrintTo(const Want& w, std::ostream* os) {
  *os << static_cast<int>(w.kind) << " " << w.target << " " << w.text;
}

TEST(LinksTest, EveryForm) {
  constexpr auto kT = LinkKind::kTavelo;
  constexpr auto kW = LinkKind::kWiki;
  constexpr auto kF = LinkKind::kFile;
  // An empty links means that nothing may be found. The text of a link is its whole written form,
  // while the target is cut down and decoded: [a](sub/x%20y.md "title") has the target "sub/x
  // y.md".
  struct Case {
    std::string text;
    std::vector<Want> links;
  } cases[] = {
      {"see tavelo:20240101T120000.",
       {{kT, "20240101T120000", "tavelo:20240101T120000"}}},
      // A longer run of digits still names the identifier it begins with.
      {"tavelo:20240101T1200001",
       {{kT, "20240101T120000", "tavelo:20240101T120000"}}},
      {"tavelo:2024", {}},
      {"[[20240101T120000]]", {{kW, "20240101T120000", "[[20240101T120000]]"}}},
      {"[[20240101T120000|the plan]]",
       {{kW, "20240101T120000", "[[20240101T120000|the plan]]"}}},
      {"[[ My Title ]] and [[Other|shown]]",
       {{kW, "My Title", "[[ My Title ]]"}, {kW, "Other", "[[Other|shown]]"}}},
      {"[[Title#Part]]", {{kW, "Title", "[[Title#Part]]"}}},
      {"[text](20240101T120000--plan.md)",
       {{kF, "20240101T120000--plan.md", "[text](20240101T120000--plan.md)"}}},
      {"[a](sub/x%20y.md \"title\")",
       {{kF, "sub/x y.md", "[a](sub/x%20y.md \"title\")"}}},
      {"[a](<../up.md>)", {{kF, "../up.md", "[a](<../up.md>)"}}},
      {"[a](x.md#part)", {{kF, "x.md", "[a](x.md#part)"}}},
      // Places on the web and in the page are not links between notes.
      {"[w](https://example.org/a.md) [p](#top) [m](mailto:a@b)", {}},
      {"[[https://example.org]] [[id:1234]]", {}},
      {"[[file:20240101T120000--plan.org][The plan]]",
       {{kF, "20240101T120000--plan.org",
         "[[file:20240101T120000--plan.org][The plan]]"}}},
      {"[[file:sub/a.org]]", {{kF, "sub/a.org", "[[file:sub/a.org]]"}}},
      {"[[file:a.org::*Heading]]", {{kF, "a.org", "[[file:a.org::*Heading]]"}}},
      // Other Org links are not wiki links.
      {"[[https://x.org][site]]", {}},
      // Unclosed forms are text.
      {"[[open", {}},
      {"[a](open", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Read(c.text), c.links) << c.text;
  }
}

TEST(LinksTest, NothingInsideCodeBlocks) {
  // A fence is not closed by the other fence character: ~~~ leaves the ``` block open and ```
  // leaves the ~~~~ block open, so B and D stay hidden. The Org markers here differ in case and
  // indentation and still pair up.
  const std::string text =
      "before [[A]]\n"
      "```sh\n"
      "[[B]] tavelo:20240101T120000\n"
      "~~~ not the end\n"
      "```\n"
      "between [[C]]\n"
      "~~~~\n"
      "[[D]]\n"
      "```\n"
      "~~~~\n"
      "   #+BEGIN_SRC emacs-lisp\n"
      "[[E]]\n"
      "#+end_src\n"
      "#+begin_example\n"
      "[[F]]\n"
      "#+end_example\n"
      "after [[G]]\r\n";
  std::vector<std::string> targets;
  for (const Link& l : ReadLinks(text)) targets.push_back(l.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"A", "C", "G"}));
}

TEST(LinksTest, AnUnclosedBlockHidesTheRest) {
  EXPECT_TRUE(ReadLinks("```\n[[A]]\n").empty());
  EXPECT_TRUE(ReadLinks("#+begin_src\n[[A]]\n").empty());
}

}  // namespace
}  // namespace tavelo::note
