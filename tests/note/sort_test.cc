/*
 * Checks Sort and the two parsers that turn text into a key and an order. The sorting tests build
 * a small Results by hand, sort it or a copy of it in place, and mostly reduce it to identifiers
 * or titles to compare with a wanted list. Results holds shared pointers, so copying a list copies
 * references and leaves the records shared. That lets one base list feed several cases, as long as
 * each case sorts its own copy.
 */
#include "note/sort.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavelo::note {
namespace {

// Makes a new record on each call, so two calls with the same identifier still give two distinct
// objects. Fields other than these two keep their defaults.
std::shared_ptr<Metadata> rec(std::string id, std::string title) {
  auto m = std::make_shared<Metadata>();
  m->identifier = std::move(id);
  m->title = std::move(title);
  return m;
}

std::vector<std::string> Ids(const Results& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r->identifier);
  return out;
}

TEST(SortTest, KeysAndOrders) {
  const Results base = {
      rec("20240102T000000", "Banana"),     rec("20240101T000000", "apple"),
      rec("20240103T000000", "Été"),        rec("2024", "zebra"),
      rec("20240104T000000", "cherry pie"), rec("20240105T000000", "cherry"),
  };
  // "2024" is a prefix of the other identifiers, so it sorts before them, as "cherry" does before
  // "cherry pie". No two keys here are equal, which is why each descending list is exactly the
  // ascending one reversed.
  struct Case {
    SortKey key;
    SortOrder order;
    std::vector<std::string> want;
  } cases[] = {
      {SortKey::kId,
       SortOrder::kAsc,
       {"2024", "20240101T000000", "20240102T000000", "20240103T000000",
        "20240104T000000", "20240105T000000"}},
      {SortKey::kId,
       SortOrder::kDesc,
       {"20240105T000000", "20240104T000000", "20240103T000000",
        "20240102T000000", "20240101T000000", "2024"}},
      // apple, banana, cherry, cherry pie, zebra, été (code point order).
      {SortKey::kTitle,
       SortOrder::kAsc,
       {"20240101T000000", "20240102T000000", "20240105T000000",
        "20240104T000000", "2024", "20240103T000000"}},
      {SortKey::kTitle,
       SortOrder::kDesc,
       {"20240103T000000", "2024", "20240104T000000", "20240105T000000",
        "20240102T000000", "20240101T000000"}},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, or a case would start from the order the last one left.
    Results rs = base;
    Sort(rs, c.key, c.order);
    EXPECT_EQ(Ids(rs), c.want)
        << static_cast<int>(c.key) << " " << static_cast<int>(c.order);
  }
}

TEST(SortTest, ParsesKeysAndOrders) {
  EXPECT_EQ(ParseSortKey("id"), SortKey::kId);
  // "date" is a second word for the identifier key, so parsing maps two words to one value.
  EXPECT_EQ(ParseSortKey("date"), SortKey::kId);
  EXPECT_EQ(ParseSortKey("title"), SortKey::kTitle);
  // Unknown keys, and keys in the wrong case, are not keys.
  for (std::string_view bad : {"name", "Title", "ID", "", "title "}) {
    EXPECT_FALSE(ParseSortKey(bad).has_value()) << bad;
  }
  EXPECT_EQ(ParseSortOrder("asc"), SortOrder::kAsc);
  EXPECT_EQ(ParseSortOrder("desc"), SortOrder::kDesc);
  for (std::string_view bad : {"ASC", "", "descending", "1"}) {
    EXPECT_FALSE(ParseSortOrder(bad).has_value()) << bad;
  }
}

TEST(SortTest, EqualKeysKeepTheirOrder) {
  // Two records of one identifier (two files of one note), and titles that
  // differ only in case, stay in the order they came in, either way.
  const Results base = {
      rec("20240102T000000", "Same"), rec("20240101T000000", "b"),
      rec("20240102T000000", "same"), rec("20240103T000000", "SAME"),
      rec("20240101T000000", "a"),
  };
  // Compares titles because identifiers repeat here and could not tell "Same" from "same".
  auto titles = [](const Results& rs) {
    std::vector<std::string> out;
    for (const auto& r : rs) out.push_back(r->title);
    return out;
  };
  struct Case {
    SortKey key;
    SortOrder order;
    std::vector<std::string> want;
  } cases[] = {
      {SortKey::kId, SortOrder::kAsc, {"b", "a", "Same", "same", "SAME"}},
      {SortKey::kId, SortOrder::kDesc, {"SAME", "Same", "same", "b", "a"}},
      {SortKey::kTitle, SortOrder::kAsc, {"a", "b", "Same", "same", "SAME"}},
      {SortKey::kTitle, SortOrder::kDesc, {"Same", "same", "SAME", "b", "a"}},
  };
  for (const auto& c : cases) {
    Results rs = base;
    Sort(rs, c.key, c.order);
    EXPECT_EQ(titles(rs), c.want)
        << static_cast<int>(c.key) << " " << static_cast<int>(c.order);
  }
}

// The part up to the last zero is 15 bytes long and "_" is the sixteenth, so the three longer
// identifiers agree in their first 16 bytes. A comparison that stopped there would leave them
// tied.
TEST(SortTest, LongIdentifiersOrderPastTheirSixteenthByte) {
  Results rs = {rec("20240101T000000_b", "1"), rec("20240101T000000_a", "2"),
                rec("20240101T000000", "3"), rec("20240101T000000_ab", "4")};
  Sort(rs, SortKey::kId, SortOrder::kAsc);
  EXPECT_EQ(Ids(rs), (std::vector<std::string>{
                         "20240101T000000", "20240101T000000_a",
                         "20240101T000000_ab", "20240101T000000_b"}));
  Sort(rs, SortKey::kId, SortOrder::kDesc);
  EXPECT_EQ(Ids(rs),
            (std::vector<std::string>{"20240101T000000_b", "20240101T000000_ab",
                                      "20240101T000000_a", "20240101T000000"}));
}

TEST(SortTest, ReordersSharedReferences) {
  Results all = {rec("2", "b"), rec("1", "a"), rec("3", "c")};
  // Copies the references only: sorting view must leave the order of all alone, while both lists
  // still point at the same records.
  Results view = all;
  Sort(view, SortKey::kId, SortOrder::kAsc);
  EXPECT_EQ(Ids(view), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(Ids(all), (std::vector<std::string>{"2", "1", "3"}));
  EXPECT_EQ(view[0].get(), all[1].get());
  view[0]->title = "changed";
  EXPECT_EQ(all[1]->title, "changed");

  Results empty;
  Sort(empty, SortKey::kTitle, SortOrder::kDesc);
  EXPECT_TRUE(empty.empty());
}

TEST(SortTest, TitleIgnoresCaseOnly) {
  Results rs = {rec("1", "B"), rec("2", "a"), rec("3", "A"), rec("4", "b")};
  Sort(rs, SortKey::kTitle, SortOrder::kAsc);
  // Stops the test on a wrong size, since the loops below index four entries.
  ASSERT_EQ(rs.size(), 4u);
  // Equal keys may come in either order, but a before b whatever the case.
  for (int i = 0; i < 2; i++)
    EXPECT_TRUE(rs[i]->title == "a" || rs[i]->title == "A");
  for (int i = 2; i < 4; i++)
    EXPECT_TRUE(rs[i]->title == "b" || rs[i]->title == "B");
}

}  // namespace
}  // namespace tavelo::note
