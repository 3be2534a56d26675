// Lexical path operations in the manner of Plan 9's cleanname and Go's
// path/filepath, plus the few file system look-ups built on them. All
// paths are '/'-separated byte strings.
#ifndef TAVELO_BASE_PATH_H_
#define TAVELO_BASE_PATH_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavelo::path {

// The shortest lexically equal path: repeated separators collapse, "."
// elements go, ".." removes the element before it (and is dropped at the
// root). "" cleans to ".".
std::string Clean(std::string_view p);

// The elements joined with "/" and cleaned; empty elements are skipped.
std::string Join(std::string_view a, std::string_view b);
std::string Join(std::string_view a, std::string_view b, std::string_view c);

// Everything but the last element, cleaned ("." when there is none).
std::string Dir(std::string_view p);

// The last element after trailing separators are removed; "." for "",
// "/" for a path of separators only.
std::string Base(std::string_view p);

// p made absolute against the working directory, and cleaned.
Result<std::string> Abs(std::string_view p);

// The path of target relative to base, both cleaned first; an error when
// one is absolute and the other is not, or when it cannot be expressed.
Result<std::string> Rel(std::string_view base, std::string_view target);

// Whether the absolute, clean path p is dir itself or lies below it.
bool IsWithin(std::string_view dir, std::string_view p);

}  // namespace tavelo::path

#endif  // TAVELO_BASE_PATH_H_
