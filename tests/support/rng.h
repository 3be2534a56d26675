// splitmix64: a small, fast generator that gives the same sequence on every
// platform (unlike the standard distributions), so generated test inputs
// and benchmark trees are the same on every run.
#ifndef TAVELO_TESTS_SUPPORT_RNG_H_
#define TAVELO_TESTS_SUPPORT_RNG_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavelo::testing {

class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [0, n).
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  // Uniform in [lo, hi].
  int Between(int lo, int hi) {
    return lo + static_cast<int>(Next() % static_cast<uint64_t>(hi - lo + 1));
  }
  template <typename T>
  const T& Pick(const std::vector<T>& v) {
    return v[Next() % v.size()];
  }

 private:
  uint64_t state_;
};

}  // namespace tavelo::testing

#endif  // TAVELO_TESTS_SUPPORT_RNG_H_
