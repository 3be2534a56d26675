#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "note/sort.h"

namespace tavelo::metadata {
namespace {

std::shared_ptr<Metadata> rec(std::string id, std::string title) {
  auto m = std::make_shared<Metadata>();
  m->Identifier = std::move(id);
  m->Title = std::move(title);
  return m;
}

std::vector<std::string> ids(const Results& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r->Identifier);
  return out;
}

TEST(SortTest, KeysAndOrders) {
  const Results base = {
      rec("20240102T000000", "Banana"), rec("20240101T000000", "apple"),
      rec("20240103T000000", "Été"),    rec("2024", "zebra"),
      rec("20240104T000000", "cherry pie"),
      rec("20240105T000000", "cherry"),
  };
  struct Case {
    std::string key;
    SortOrder order;
    std::vector<std::string> want;
  } cases[] = {
      {"id", SortOrderAsc,
       {"2024", "20240101T000000", "20240102T000000", "20240103T000000",
        "20240104T000000", "20240105T000000"}},
      {"id", SortOrderDesc,
       {"20240105T000000", "20240104T000000", "20240103T000000",
        "20240102T000000", "20240101T000000", "2024"}},
      {"date", SortOrderAsc,
       {"2024", "20240101T000000", "20240102T000000", "20240103T000000",
        "20240104T000000", "20240105T000000"}},
      {"date", 7,
       {"20240105T000000", "20240104T000000", "20240103T000000",
        "20240102T000000", "20240101T000000", "2024"}},
      // apple, banana, cherry, cherry pie, zebra, été (code point order).
      {"title", SortOrderAsc,
       {"20240101T000000", "20240102T000000", "20240105T000000",
        "20240104T000000", "2024", "20240103T000000"}},
      {"title", -1,
       {"20240103T000000", "2024", "20240104T000000", "20240105T000000",
        "20240102T000000", "20240101T000000"}},
      // Unknown keys, and keys in the wrong case, sort newest first.
      {"name", SortOrderAsc,
       {"20240105T000000", "20240104T000000", "20240103T000000",
        "20240102T000000", "20240101T000000", "2024"}},
      {"Title", SortOrderAsc,
       {"20240105T000000", "20240104T000000", "20240103T000000",
        "20240102T000000", "20240101T000000", "2024"}},
  };
  for (const auto& c : cases) {
    Results rs = base;
    Sort(rs, c.key, c.order);
    EXPECT_EQ(ids(rs), c.want) << c.key << " " << c.order;
  }
}

TEST(SortTest, ReordersSharedReferences) {
  Results all = {rec("2", "b"), rec("1", "a"), rec("3", "c")};
  Results view = all;
  Sort(view, "id", SortOrderAsc);
  EXPECT_EQ(ids(view), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(ids(all), (std::vector<std::string>{"2", "1", "3"}));
  EXPECT_EQ(view[0].get(), all[1].get());
  view[0]->Title = "changed";
  EXPECT_EQ(all[1]->Title, "changed");

  Results empty;
  Sort(empty, "title", SortOrderDesc);
  EXPECT_TRUE(empty.empty());
}

TEST(SortTest, TitleIgnoresCaseOnly) {
  Results rs = {rec("1", "B"), rec("2", "a"), rec("3", "A"), rec("4", "b")};
  Sort(rs, "title", SortOrderAsc);
  ASSERT_EQ(rs.size(), 4u);
  // Equal keys may come in either order, but a before b whatever the case.
  for (int i = 0; i < 2; i++) EXPECT_TRUE(rs[i]->Title == "a" || rs[i]->Title == "A");
  for (int i = 2; i < 4; i++) EXPECT_TRUE(rs[i]->Title == "b" || rs[i]->Title == "B");
}

}  // namespace
}  // namespace tavelo::metadata
