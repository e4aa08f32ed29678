// Console output as usual, plus a table of ours / SQLite per workload at the
// end. Benchmarks are registered as "Ours/<name>" and "SQLite/<name>"; with
// repetitions the median decides, otherwise the one run. A program with
// further ratios to print adds them in more().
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
  enum class Clock { Cpu, Real };

  // Colour only on a terminal. `what` says what is timed, for the table's title.
  explicit RatioReporter(std::vector<std::string> names, Clock clock = Clock::Cpu,
                         std::string what = "CPU time per statement")
      : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None),
        names_(std::move(names)),
        clock_(clock),
        what_(std::move(what)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const std::string name = r.run_name.str();
      const double t = clock_ == Clock::Cpu ? r.GetAdjustedCPUTime() : r.GetAdjustedRealTime();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[name] = t;
        from_median_[name] = true;
      } else if (r.run_type == Run::RT_Iteration && !from_median_[name]) {
        times_[name] = t;
      }
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nours / SQLite (%s; below 1 means faster than SQLite)\n", what_.c_str());
    for (const std::string& n : names_) print_ratio("Ours/" + n, "SQLite/" + n, n);
    more();
  }

 protected:
  // Further lines after the table.
  virtual void more() {}

  // "  <label> <time of num / time of den>  (<note>)" when both are known.
  void print_ratio(const std::string& num, const std::string& den, const std::string& label,
                   const std::string& note = "") const {
    auto a = times_.find(num);
    auto b = times_.find(den);
    if (a == times_.end() || b == times_.end() || b->second <= 0) return;
    std::printf("  %-32s %8.3f%s\n", label.c_str(), a->second / b->second, note.empty() ? "" : ("  (" + note + ")").c_str());
  }

 private:
  std::vector<std::string> names_;
  Clock clock_;
  std::string what_;
  std::map<std::string, double> times_;
  std::map<std::string, bool> from_median_;
};
