// Ordering note lists. Keys are computed once per record so that a
// comparison never follows a record's pointer: an identifier's first
// sixteen bytes become two integers, a title is lower-cased once.

#include "note/sort.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "base/unicode.h"

namespace tavelo::note {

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

Result<> ApplySortWord(std::string_view rest, SortKey* key, SortOrder* order) {
  size_t comma = rest.find(',');
  std::string_view k = rest.substr(0, comma);
  std::optional<SortKey> parsed_key = ParseSortKey(k);
  if (!parsed_key) return Fail("unknown sort key {}", Quote(k));
  if (comma == std::string_view::npos) {
    *key = *parsed_key;
    *order = SortOrder::kAsc;
    return {};
  }
  std::string_view o = rest.substr(comma + 1);
  o = o.substr(0, o.find(','));
  std::optional<SortOrder> parsed_order = ParseSortOrder(o);
  if (!parsed_order) return Fail("unknown sort order {}", Quote(o));
  *key = *parsed_key;
  *order = *parsed_order;
  return {};
}

namespace {

// Eight bytes of s from at, big-endian and zero-padded: integers that
// order as the bytes do. An identifier holds no NUL byte, so a shorter
// text sorts first, as it should.
uint64_t Word(std::string_view s, size_t at) {
  uint64_t k = 0;
  for (size_t i = at; i < at + 8; ++i) {
    k = (k << 8) | (i < s.size() ? static_cast<unsigned char>(s[i]) : 0);
  }
  return k;
}

struct IdKey {
  uint64_t hi, lo;
  uint32_t at;  // the record's place in the list before the sort
};

// Puts md's references into the order of keys, in place: each cycle of
// the permutation is followed once. The keys' places are used up.
template <typename Key>
void Permute(Results& md, std::vector<Key>& keys) {
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].at == i) continue;
    std::shared_ptr<Metadata> first = std::move(md[i]);
    size_t j = i;
    while (keys[j].at != i) {
      size_t from = keys[j].at;
      md[j] = std::move(md[from]);
      keys[j].at = static_cast<uint32_t>(j);
      j = from;
    }
    md[j] = std::move(first);
    keys[j].at = static_cast<uint32_t>(j);
  }
}

void SortById(Results& md, bool desc) {
  std::vector<IdKey> keys;
  keys.reserve(md.size());
  for (size_t i = 0; i < md.size(); ++i) {
    std::string_view id = md[i]->identifier;
    keys.push_back({Word(id, 0), Word(id, 8), static_cast<uint32_t>(i)});
  }
  // Past the first sixteen bytes the texts decide; records with equal
  // identifiers keep their order.
  auto before = [&](const IdKey& a, const IdKey& b) {
    if (a.hi != b.hi) return desc ? a.hi > b.hi : a.hi < b.hi;
    if (a.lo != b.lo) return desc ? a.lo > b.lo : a.lo < b.lo;
    std::string_view x = md[a.at]->identifier, y = md[b.at]->identifier;
    if (x.size() > 16 || y.size() > 16) {
      int c = x.compare(y);
      if (c != 0) return desc ? c > 0 : c < 0;
    }
    return a.at < b.at;
  };
  if (std::is_sorted(keys.begin(), keys.end(), before)) return;
  std::sort(keys.begin(), keys.end(), before);
  Permute(md, keys);
}

struct TitleKey {
  std::string lower;
  uint32_t at;
};

void SortByTitle(Results& md, bool desc) {
  std::vector<TitleKey> keys;
  keys.reserve(md.size());
  for (size_t i = 0; i < md.size(); ++i) {
    keys.push_back({unicode::ToLower(md[i]->title), static_cast<uint32_t>(i)});
  }
  std::sort(keys.begin(), keys.end(),
            [desc](const TitleKey& a, const TitleKey& b) {
              int c = a.lower.compare(b.lower);
              if (c != 0) return desc ? c > 0 : c < 0;
              return a.at < b.at;
            });
  Permute(md, keys);
}

}  // namespace

void Sort(Results& md, SortKey key, SortOrder order) {
  bool desc = order == SortOrder::kDesc;
  if (key == SortKey::kTitle) {
    SortByTitle(md, desc);
  } else {
    SortById(md, desc);
  }
}

}  // namespace tavelo::note
