// How the benchmarks repeat a measurement: one iteration per repetition, and the median,
// mean and spread (smallest and largest) of the repetitions reported, in milliseconds of
// real time.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

namespace tamri::bench {

inline double smallest(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
inline double largest(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

template <int Count>
void repetitions(benchmark::internal::Benchmark* b) {
  b->Iterations(1)
      ->Repetitions(Count)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("min", smallest)
      ->ComputeStatistics("max", largest)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace tamri::bench
