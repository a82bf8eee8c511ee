// A console reporter that keeps each benchmark's CPU time per iteration (the median when the run
// has repetitions), so that a benchmark program can print ratios of its runs at the end: on a
// shared machine CPU time is steadier than the wall clock for one-thread measurements. The wall
// clock is kept too (realTimes), for runs on several threads.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <set>
#include <string>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Iteration && !medians.count(name)) {
        times[name] = r.GetAdjustedCPUTime();
        realTimes[name] = r.GetAdjustedRealTime();
      }
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        medians.insert(name);
        times[name] = r.GetAdjustedCPUTime();
        realTimes[name] = r.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
  std::map<std::string, double> realTimes;
  std::set<std::string> medians;
};
