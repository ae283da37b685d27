#pragma once
// What every benchmark's `target:` line reports besides its own figure: the
// spread of the per-run ratios and the machine's load while they ran.
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace sc::bench {

// The one-minute load average, or 0 when it cannot be read.
inline double load_average() {
  double load = 0;
  return ::getloadavg(&load, 1) == 1 ? load : 0;
}

struct Spread {
  double min = 0;
  double median = 0;
  double mean = 0;
  double max = 0;
};

// Min, median (the mean of the middle two for an even count), mean and max;
// all zero for no values.
inline Spread spread_of(std::vector<double> values) {
  Spread result;
  if (values.empty()) return result;
  std::sort(values.begin(), values.end());
  for (double value : values) result.mean += value;
  result.mean /= static_cast<double>(values.size());
  const std::size_t middle = values.size() / 2;
  result.median = values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
  result.min = values.front();
  result.max = values.back();
  return result;
}

// The target line of a target whose baseline (or enough runs) did not run in
// this process, for example in a filtered run: no figure and no verdict.
inline void print_not_measured(const char* what, const char* why) {
  std::printf("target: %s | not measured (%s)\n", what, why);
  std::fflush(stdout);
}

}  // namespace sc::bench
