// Edge coverage for AFL++ from GCC's own instrumentation. Code built with
// -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc at every
// basic block; this records the edge from the previous block into AFL++'s
// coverage map, as AFL++'s compiler plugins do. AFL++'s runtime
// (afl-compiler-rt.o, linked beside this) provides the map, the fork server
// and the persistent loop. This file itself is built without the
// instrumentation.

#include <cstdint>

extern "C" uint8_t* __afl_area_ptr;

// Inputs come through shared memory, not a file on standard input.
extern "C" {
int __afl_sharedmem_fuzzing = 1;
}

namespace {

constexpr uintptr_t kMapMask = (1u << 16) - 1;  // AFL++'s default map size
thread_local uintptr_t previous = 0;

}  // namespace

extern "C" __attribute__((no_sanitize_coverage)) void
__sanitizer_cov_trace_pc() {
  uintptr_t pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  uintptr_t block = (pc ^ (pc >> 16)) * 0x9E3779B97F4A7C15ULL >> 48;
  block &= kMapMask;
  __afl_area_ptr[block ^ previous]++;
  previous = block >> 1;
}
