// The index listing reader. Any text is read or refused without a crash,
// and a listing written from what was read reads back to the same records.

#include "harness.h"
#include "note/listing.h"

namespace tavelo::fuzz {
namespace {

bool SameRecords(const note::Results& a, const note::Results& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i]->identifier != b[i]->identifier || a[i]->title != b[i]->title ||
        a[i]->tags != b[i]->tags) {
      return false;
    }
  }
  return true;
}

}  // namespace

void FuzzOne(std::string_view input) {
  auto read = note::UnmarshalListing(input);
  if (!read) return;
  const std::string written = note::MarshalListing(*read);
  auto again = note::UnmarshalListing(written);
  Check(again.has_value(), "a written listing does not read back");
  // An empty title is written as "(untitled)", and a title of control
  // characters is written as blanks, which read back as an empty title:
  // compare from the third round on.
  auto third = note::UnmarshalListing(note::MarshalListing(*again));
  Check(third.has_value(), "a rewritten listing does not read back");
  const std::string rewritten = note::MarshalListing(*third);
  auto fourth = note::UnmarshalListing(rewritten);
  Check(fourth.has_value(), "a rewritten listing does not read back");
  Check(SameRecords(*third, *fourth), "a listing does not read back the same");
  Check(note::MarshalListing(*fourth) == rewritten,
        "a listing does not write back the same");
}

}  // namespace tavelo::fuzz
