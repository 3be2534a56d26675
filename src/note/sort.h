// Ordering note lists by identifier or title.
#ifndef TAVELO_NOTE_SORT_H_
#define TAVELO_NOTE_SORT_H_

#include <optional>
#include <string_view>

#include "base/error.h"
#include "note/metadata.h"

namespace tavelo::note {

// What a list is ordered by: the identifier (which is also the date) or
// the title without regard to case.
enum class SortKey { kId, kTitle };

enum class SortOrder { kAsc, kDesc };

// The key a sort word names: "id" and "date" are the identifier, "title"
// the title; nothing for any other text (case matters).
std::optional<SortKey> ParseSortKey(std::string_view text);

// "asc" or "desc"; nothing for any other text.
std::optional<SortOrder> ParseSortOrder(std::string_view text);

// Applies what follows "sort:" in a search, KEY[,ORDER]: the key and the
// order (asc when none is given); parts after the second are ignored.
// "unknown sort key 'K'", "unknown sort order 'O'".
Result<> ApplySortWord(std::string_view rest, SortKey* key, SortOrder* order);

// Reorders the references of md in place. Records that compare equal
// keep their order.
void Sort(Results& md, SortKey key, SortOrder order);

}  // namespace tavelo::note

#endif  // TAVELO_NOTE_SORT_H_
