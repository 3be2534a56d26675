// Ordering note lists. Keys are computed once per record so that the
// title order does not lower-case texts on every comparison.

#include "note/sort.h"

#include <algorithm>
#include <utility>

#include "base/unicode.h"

namespace tavelo::metadata {

std::optional<SortKey> ParseSortKey(std::string_view text) {
  if (text == "id" || text == "date") return SortKey::kId;
  if (text == "title") return SortKey::kTitle;
  return std::nullopt;
}

std::optional<SortOrder> ParseSortOrder(std::string_view text) {
  if (text == "asc") return SortOrder::kAsc;
  if (text == "desc") return SortOrder::kDesc;
  return std::nullopt;
}

void Sort(Results& md, SortKey key, SortOrder order) {
  bool byTitle = key == SortKey::kTitle;
  bool desc = order == SortOrder::kDesc;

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
