// What every fuzzing harness provides and the checks they share. A harness
// is one function that takes one input and returns normally when every
// property held; a broken property aborts the process with a message, which
// the fuzzer records as a crash. driver.cc runs a harness over files, whole
// directories or standard input.
#ifndef TAVELO_FUZZ_HARNESS_H_
#define TAVELO_FUZZ_HARNESS_H_

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace tavelo::fuzz {

// Runs the harness on one input.
void FuzzOne(std::string_view input);

// Ends the process with a message when a property does not hold.
[[noreturn]] inline void Broken(const char* what) {
  std::fprintf(stderr, "fuzz: property broken: %s\n", what);
  std::abort();
}

inline void Check(bool ok, const char* what) {
  if (!ok) Broken(what);
}

}  // namespace tavelo::fuzz

#endif  // TAVELO_FUZZ_HARNESS_H_
