// Timing and input helpers shared by the C++ benchmarks.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <random>
#include <vector>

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

// Best seconds of one call of `fn` after a warm-up call, over at least
// `min_runs` runs and `min_total` seconds.
inline double best_seconds(const std::function<void()>& fn, double min_total = 0.3, int min_runs = 3) {
  fn();
  double best = 1e30, total = 0.0;
  for (int runs = 0; total < min_total || runs < min_runs; ++runs) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, s);
    total += s;
  }
  return best;
}

// `n` uniform values in [-1, 1) from a fixed seed.
inline std::vector<float> random_values(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = dist(gen);
  return v;
}

}  // namespace qn::bench
