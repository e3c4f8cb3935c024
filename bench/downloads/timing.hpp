/*
 * Steady-clock helpers for the benchmarks: elapsed milliseconds since a start point, and the
 * median of a copied sample vector.
 */
#pragma once
// Wall-clock helpers shared by the download benchmarks.
#include <algorithm>
#include <chrono>
#include <vector>

namespace bv::bench {

using Clock = std::chrono::steady_clock;

inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  // An even count averages the two middle values, so sorted {1, 2, 5, 9} gives 3.5; the vector
  // must hold at least one value.
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace bv::bench
