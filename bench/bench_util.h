// What the benchmark programs share: a console reporter that also keeps each benchmark's time
// for the ratio lines printed after the run.
#ifndef KORV_BENCH_UTIL_H
#define KORV_BENCH_UTIL_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

// Keeps the lowest CPU and real time of each benchmark (by its full name) over its
// repetitions: the machine is shared, and the least disturbed run is the one to compare.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            if (r.run_type != Run::RT_Iteration)
                continue;
            keep_lowest(cpu_times, r.benchmark_name(), r.GetAdjustedCPUTime());
            keep_lowest(real_times, r.benchmark_name(), r.GetAdjustedRealTime());
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> cpu_times;
    std::map<std::string, double> real_times;

  private:
    static void keep_lowest(std::map<std::string, double> &times, const std::string &name,
                            double t) {
        auto it = times.find(name);
        if (it == times.end() || t < it->second)
            times[name] = t;
    }
};

#endif
