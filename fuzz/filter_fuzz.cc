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

  auto note = std::make_shared<note::Metadata>();
  note->identifier = "20240101T120000";
  note->title = "A note title";
  note->tags = {"alpha", "beta"};
  if (!rest.empty()) {
    size_t a = rest.find('\0');
    note->title = rest.substr(0, a);
    if (a != std::string_view::npos) {
      rest.remove_prefix(a + 1);
      size_t b = rest.find('\0');
      note->tags.clear();
      std::string_view tags = rest.substr(0, b);
      while (!tags.empty()) {
        size_t comma = tags.find(',');
        note->tags.emplace_back(tags.substr(0, comma));
        if (comma == std::string_view::npos) break;
        tags.remove_prefix(comma + 1);
      }
      if (b != std::string_view::npos) note->identifier = rest.substr(b + 1);
    }
  }

  if (auto f = note::NewFilter(query)) (void)note::IsMatch(*f, *note);
  auto filters = service::ParseFilterQuery(query);
  if (!filters) return;
  Check(!filters->empty(), "a query compiled to no terms");
  for (const note::Filter& f : *filters) {
    (void)note::IsMatch(f, *note);
  }
}

}  // namespace tavelo::fuzz
