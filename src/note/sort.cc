// Ordering note lists. Keys are computed once per record so that the
// title order does not lower-case texts on every comparison.

#include "note/sort.h"

#include <algorithm>
#include <utility>

#include "base/unicode.h"

namespace tavelo::metadata {

void Sort(Results& md, const SortBy& sortType, SortOrder order) {
  bool byTitle = sortType == "title";
  bool desc = order != SortOrderAsc;
  if (sortType != "id" && sortType != "date" && !byTitle) desc = true;

  std::vector<std::pair<std::string, std::shared_ptr<Metadata>>> keyed;
  keyed.reserve(md.size());
  for (auto& r : md) {
    std::string key = byTitle ? unicode::ToLower(r->Title) : r->Identifier;
    keyed.emplace_back(std::move(key), std::move(r));
  }
  if (desc) {
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& a, const auto& b) { return a.first > b.first; });
  } else {
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  for (size_t i = 0; i < keyed.size(); i++) md[i] = std::move(keyed[i].second);
}

}  // namespace tavelo::metadata
