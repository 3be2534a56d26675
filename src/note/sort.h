// Ordering note lists by identifier or title.
#ifndef TAVELO_NOTE_SORT_H_
#define TAVELO_NOTE_SORT_H_

#include <string>

#include "note/metadata.h"

namespace tavelo::metadata {

// "id", "date" and "title" have a meaning; any other key sorts newest
// first.
using SortBy = std::string;

// 0 is ascending; every other value is descending.
using SortOrder = int;
inline constexpr SortOrder SortOrderAsc = 0;
inline constexpr SortOrder SortOrderDesc = 1;

// Reorders the references of md in place.
void Sort(Results& md, const SortBy& sortType, SortOrder order);

}  // namespace tavelo::metadata

#endif  // TAVELO_NOTE_SORT_H_
