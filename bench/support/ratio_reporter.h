// A console reporter that also keeps each benchmark's mean real time, so a
// program can print a figure beside the baseline measured in the same run.
#ifndef TAVELO_BENCH_SUPPORT_RATIO_REPORTER_H_
#define TAVELO_BENCH_SUPPORT_RATIO_REPORTER_H_

#include <benchmark/benchmark.h>

#include <map>
#include <string>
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

 private:
  std::map<std::string, std::pair<double, int>> times_;
};

}  // namespace tavelo::bench

#endif  // TAVELO_BENCH_SUPPORT_RATIO_REPORTER_H_
