// The listing read as the listing window does it, for benchmarks: on one
// connection, the service's index and then every listed note's path.
#ifndef TAVELO_BENCH_SUPPORT_LISTING_READ_H_
#define TAVELO_BENCH_SUPPORT_LISTING_READ_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "service/client.h"

namespace tavelo::bench {

// The bytes of all the paths read, or the first failure.
inline Result<size_t> ReadListingWithPaths() {
  size_t paths = 0;
  auto r = service::With9P([&](p9::Fid& root) -> Result<> {
    auto index = service::ReadFile(root, "index");
    if (!index) return Fail(index.error());
    std::string_view rest = *index;
    while (!rest.empty()) {
      size_t bar = rest.find(" | ");
      size_t nl = rest.find('\n');
      auto path = service::ReadFile(
          root, "n/" + std::string(rest.substr(0, bar)) + "/path");
      if (!path) return Fail(path.error());
      paths += path->size();
      rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
    }
    return {};
  });
  if (!r) return Fail(r.error());
  return paths;
}

}  // namespace tavelo::bench

#endif  // TAVELO_BENCH_SUPPORT_LISTING_READ_H_
