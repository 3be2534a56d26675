// The persistent-mode entry points of AFL++'s runtime, as its compiler
// wrappers declare them for the code they build.
#ifndef TAVELO_FUZZ_AFL_AFL_H_
#define TAVELO_FUZZ_AFL_AFL_H_

#include <cstddef>

extern "C" {
extern unsigned int* __afl_fuzz_len;
extern unsigned char* __afl_fuzz_ptr;
int __afl_persistent_loop(unsigned int max_runs);
void __afl_manual_init();
}

// The runtime looks for these marks in the program to switch the fuzzer
// to shared-memory input and persistent runs.
__attribute__((used)) inline volatile const char* kAflPersistentMark =
    "##SIG_AFL_PERSISTENT##";
__attribute__((used)) inline volatile const char* kAflDeferMark =
    "##SIG_AFL_DEFER_FORKSRV##";

#endif  // TAVELO_FUZZ_AFL_AFL_H_
