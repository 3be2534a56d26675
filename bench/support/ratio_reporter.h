// A console reporter that also keeps each benchmark's mean real time, so a
// program can print a figure beside the floor measured in the same run.
#ifndef TAVELO_BENCH_SUPPORT_RATIO_REPORTER_H_
#define TAVELO_BENCH_SUPPORT_RATIO_REPORTER_H_

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavelo::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      auto& [sum, count] = times_[run.run_name.function_name];
      sum += run.GetAdjustedRealTime();
      ++count;
    }
  }

  // The mean real time of the named benchmark, 0 when it did not run.
  double Mean(const std::string& name) const {
    auto it = times_.find(name);
    if (it == times_.end() || it->second.second == 0) return 0;
    return it->second.first / it->second.second;
  }

  // Prints "WHAT T UNIT, FLOOR_WHAT F UNIT, ratio T/F" and then tail, for
  // the mean times T of the benchmark measure and F of floor, shown with
  // digits decimals; nothing when either did not run.
  void PrintRatio(const std::string& measure, const std::string& floor,
                  std::string_view what, std::string_view floor_what,
                  std::string_view unit = "ms", std::string_view tail = "",
                  int digits = 2) const {
    const double t = Mean(measure), f = Mean(floor);
    if (t <= 0 || f <= 0) return;
    std::printf("%.*s %.*f %.*s, %.*s %.*f %.*s, ratio %.2f%.*s\n",
                static_cast<int>(what.size()), what.data(), digits, t,
                static_cast<int>(unit.size()), unit.data(),
                static_cast<int>(floor_what.size()), floor_what.data(), digits,
                f, static_cast<int>(unit.size()), unit.data(), t / f,
                static_cast<int>(tail.size()), tail.data());
  }

 private:
  std::map<std::string, std::pair<double, int>> times_;
};

}  // namespace tavelo::bench

#endif  // TAVELO_BENCH_SUPPORT_RATIO_REPORTER_H_
