// The index listing reader. Any text is read or refused without a crash,
// and a listing written from what was read reads back to the same records.

#include "note/listing.h"
#include "harness.h"

namespace tavelo::fuzz {
namespace {

bool SameRecords(const metadata::Results& a, const metadata::Results& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i]->Identifier != b[i]->Identifier || a[i]->Title != b[i]->Title ||
        a[i]->Tags != b[i]->Tags) {
      return false;
    }
  }
  return true;
}

}  // namespace

void FuzzOne(std::string_view input) {
  auto read = results::Unmarshal(input);
  if (!read) return;
  const std::string written = results::Marshal(*read);
  auto again = results::Unmarshal(written);
  Check(again.has_value(), "a written listing does not read back");
  // An empty title is written as "(untitled)", so compare from the second
  // round on.
  const std::string rewritten = results::Marshal(*again);
  auto third = results::Unmarshal(rewritten);
  Check(third.has_value(), "a rewritten listing does not read back");
  Check(SameRecords(*again, *third), "a listing does not read back the same");
  Check(results::Marshal(*third) == rewritten,
        "a listing does not write back the same");
}

}  // namespace tavelo::fuzz
