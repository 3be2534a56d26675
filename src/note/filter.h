// One compiled term of a search: an optional field (date, title, tag), a
// case-insensitive pattern and a negation. A plain value matches itself
// literally anywhere in the field; a value between slashes is an RE2
// regular expression.
#ifndef TAVELO_NOTE_FILTER_H_
#define TAVELO_NOTE_FILTER_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "note/metadata.h"

namespace re2 {
class RE2;
}

namespace tavelo::note {

// "", "date", "title" or "tag".
using FilterField = std::string;

// Immutable once made; may be shared by any number of threads.
class Filter {
 public:
  const FilterField& field() const { return field_; }
  bool negate() const { return negate_; }

 private:
  friend Result<Filter> NewFilter(std::string_view arg);
  friend bool IsMatch(const Filter& f, const Metadata& n);

  FilterField field_;
  std::shared_ptr<const re2::RE2> re_;
  bool negate_ = false;
};

// Compiles one filter term; errors "invalid filter syntax: %s",
// "title with spaces must be quoted: %s" and "invalid regex: %v".
Result<Filter> NewFilter(std::string_view arg);

// Whether note n passes term f.
bool IsMatch(const Filter& f, const Metadata& n);

}  // namespace tavelo::note

#endif  // TAVELO_NOTE_FILTER_H_
