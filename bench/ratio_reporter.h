// Console output as usual, plus a table of ours / SQLite per workload at the
// end. Benchmarks are registered as "Ours/<name>" and "SQLite/<name>"; with
// repetitions the median decides, otherwise the one run.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only on a terminal.
  explicit RatioReporter(std::vector<std::string> names)
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None), names_(std::move(names)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const std::string name = r.run_name.str();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[name] = r.GetAdjustedCPUTime();
        from_median_[name] = true;
      } else if (r.run_type == Run::RT_Iteration && !from_median_[name]) {
        times_[name] = r.GetAdjustedCPUTime();
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nours / SQLite (CPU time per statement; below 1 means faster than SQLite)\n");
    for (const std::string& n : names_) {
      auto ours = times_.find("Ours/" + n);
      auto peer = times_.find("SQLite/" + n);
      if (ours == times_.end() || peer == times_.end() || peer->second <= 0) continue;
      std::printf("  %-32s %8.3f\n", n.c_str(), ours->second / peer->second);
    }
  }

 private:
  std::vector<std::string> names_;
  std::map<std::string, double> times_;
  std::map<std::string, bool> from_median_;
};
