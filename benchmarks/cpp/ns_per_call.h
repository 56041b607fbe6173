// Timing helper of the C++ benchmarks for calls too short to time one by one.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>

namespace qn::bench {

// Best ns per call over `rounds` rounds of `calls` calls.
inline double ns_per_call(const std::function<void()>& fn, int calls, int rounds = 7) {
  double best = 1e30;
  for (int round = 0; round < rounds; ++round) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i) fn();
    const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
    best = std::min(best, spent.count() / calls);
  }
  return best;
}

}  // namespace qn::bench
