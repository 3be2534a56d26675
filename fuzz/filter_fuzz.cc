// The filter parser: any term or query compiles or is refused without a
// crash, and a compiled term can be matched against any note.
//
// Input: the query, then a NUL and fields of a note to match against
// (title, tags split at commas, identifier, NUL-separated).

#include <memory>
#include <string>

#include "harness.h"
#include "note/filter.h"
#include "service/server.h"

namespace tavelo::fuzz {

void FuzzOne(std::string_view input) {
  size_t nul = input.find('\0');
  std::string_view query = input.substr(0, nul);
  std::string_view rest = nul == std::string_view::npos ? std::string_view()
                                                        : input.substr(nul + 1);

  auto note = std::make_shared<metadata::Metadata>();
  note->Identifier = "20240101T120000";
  note->Title = "A note title";
  note->Tags = {"alpha", "beta"};
  if (!rest.empty()) {
    size_t a = rest.find('\0');
    note->Title = rest.substr(0, a);
    if (a != std::string_view::npos) {
      rest.remove_prefix(a + 1);
      size_t b = rest.find('\0');
      note->Tags.clear();
      std::string_view tags = rest.substr(0, b);
      while (!tags.empty()) {
        size_t comma = tags.find(',');
        note->Tags.emplace_back(tags.substr(0, comma));
        if (comma == std::string_view::npos) break;
        tags.remove_prefix(comma + 1);
      }
      if (b != std::string_view::npos) note->Identifier = rest.substr(b + 1);
    }
  }

  if (auto f = metadata::NewFilter(query)) (void)metadata::IsMatch(*f, *note);
  auto filters = fs::parseFilterQuery(query);
  if (!filters) return;
  Check(!filters->empty(), "a query compiled to no terms");
  for (const metadata::Filter& f : *filters) {
    (void)metadata::IsMatch(f, *note);
  }
}

}  // namespace tavelo::fuzz
