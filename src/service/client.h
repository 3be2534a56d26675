// The operations through which every part of the program reaches its own
// note service: a connection scoped to one call (With9P) and whole-file
// reads and writes of single service files. They keep no state; every
// With9P call dials, exchanges versions, attaches, runs the function and
// closes again, so any number of threads may use them at once.
#ifndef TAVELO_SERVICE_CLIENT_H_
#define TAVELO_SERVICE_CLIENT_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavelo::p9 {
class Fid;  // an attached or walked file of one 9P connection (p9/conn.h)
}

namespace tavelo::service {

// Connects to the socket "tavelo" in the namespace directory, attaches as
// "tavelo" and calls fn with the root. Returns fn's error unchanged, or
// "failed to get namespace", "failed to connect to tavelo service: %w",
// "failed to attach: %w".
Result<> With9P(const std::function<Result<>(p9::Fid& root)>& fn);

// Opens path (relative to the root) for writing and writes all of data
// from offset 0, in as many messages as it takes (one empty write for empty
// data).
Result<> WriteFile(p9::Fid& f, std::string_view path, std::string_view data);

// The whole content of path, with white space at both ends removed.
Result<std::string> ReadFile(p9::Fid& f, std::string_view path);

// "n/<identifier>/<field>" for each field, trimmed; the first failure is
// "failed to read %s: %w" with the field name.
Result<std::map<std::string, std::string>> ReadFields(
    p9::Fid& f, std::string_view identifier,
    const std::vector<std::string>& fields);

}  // namespace tavelo::service

#endif  // TAVELO_SERVICE_CLIENT_H_
