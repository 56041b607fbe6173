// Timing, input and start-up helpers shared by the C++ benchmarks.
//
// Every benchmark's main() starts with qn::bench::start(argc, argv), which
// takes the options every benchmark shares out of argv:
//   --isa=avx512|avx2|sse4|scalar   run the vector kernels on that target only
//                                   (default: the best this processor has)
// and reads QUENLITH_BENCH_QUICK: when set (and not "0") a benchmark runs the
// smallest case of each table (sizes()), one round of each repeated
// comparison (rounds()) and one timed call of each timer, keeping its
// correctness checks, so that a pass over all benchmarks shows quickly that
// each still runs. Quick-mode figures are not speed figures.
#pragma once

#include <hwy/targets.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qn::bench {

inline bool quick() {
  static const bool on = [] {
    const char* v = std::getenv("QUENLITH_BENCH_QUICK");
    return v != nullptr && *v != '\0' && std::string_view(v) != "0";
  }();
  return on;
}

// The cases of a table: all of them, or the first (the smallest) in quick mode.
template <class T>
std::vector<T> sizes(std::initializer_list<T> table) {
  std::vector<T> all(table);
  if (quick() && all.size() > 1) all.erase(all.begin() + 1, all.end());
  return all;
}

// Rounds of a repeated comparison: `n`, or 1 in quick mode.
inline int rounds(int n) { return quick() ? 1 : n; }

// The vector levels --isa= names, best first, with the Highway targets each
// one stands for.
struct IsaLevel {
  const char* name;
  std::int64_t targets;
};
inline constexpr IsaLevel kIsaLevels[] = {
    {"avx512", HWY_AVX3_DL | HWY_AVX3},
    {"avx2", HWY_AVX2},
    {"sse4", HWY_SSE4},
    {"scalar", HWY_EMU128 | HWY_SCALAR},
};

// Highway targets this processor runs that the kernels are compiled for.
inline std::int64_t machine_targets() { return hwy::SupportedTargets() & HWY_TARGETS; }

// The best level whose targets the processor runs ("scalar" at least).
inline const char* best_isa() {
  for (const IsaLevel& level : kIsaLevels)
    if (machine_targets() & level.targets) return level.name;
  return "scalar";
}

// Restricts the kernels' run-time dispatch to one level. Returns an empty text
// on success, else why the level cannot run here.
inline std::string select_isa(std::string_view name) {
  for (const IsaLevel& level : kIsaLevels) {
    if (name != level.name) continue;
    const std::int64_t available = machine_targets() & level.targets;
    if (available == 0) {
      std::string have;
      for (const IsaLevel& l : kIsaLevels)
        if (machine_targets() & l.targets) have += (have.empty() ? "" : ", ") + std::string(l.name);
      return "--isa=" + std::string(name) + ": this processor cannot run it (it runs " + have + ")";
    }
    // The best target of the level alone (the lowest bit is the best target).
    hwy::SetSupportedTargetsForTest(available & -available);
    return {};
  }
  return "--isa=" + std::string(name) + ": unknown vector level (use avx512, avx2, sse4 or scalar)";
}

// The level the kernels run on: best_isa(), or the one --isa= chose.
inline std::string& chosen_isa() {
  static std::string level = best_isa();
  return level;
}

// Takes the shared options out of argv (the benchmark sees only its own
// arguments), applies them and prints the vector level and the mode. Ends the
// program with status 2 on an option it cannot apply.
inline void start(int& argc, char** argv) {
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.substr(0, 6) == "--isa=") {
      if (const std::string why = select_isa(arg.substr(6)); !why.empty()) {
        std::fprintf(stderr, "%s\n", why.c_str());
        std::exit(2);
      }
      chosen_isa() = arg.substr(6);
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  argv[argc] = nullptr;
  std::printf("vector level %s%s\n", chosen_isa().c_str(), quick() ? "; quick mode (QUENLITH_BENCH_QUICK): not speed figures" : "");
}

// Processors this process may run on: the pool's default thread count (and
// OpenBLAS's and PyTorch's). std::thread::hardware_concurrency() counts every
// processor of the machine, also those a taskset or a container's CPU set
// keeps the process off.
inline int available_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The thread count given as argv[index], or `fallback` when there is none.
// Ends the program with its usage (`rest`: the arguments after the count)
// and status 2 on anything but a positive whole number: a thread limit of 0
// is no limit the pool can take.
inline int threads_arg(int argc, char** argv, int index, int fallback, const char* rest = "") {
  if (index >= argc) return fallback;
  char* end = nullptr;
  const long n = std::strtol(argv[index], &end, 10);
  if (end == argv[index] || *end != '\0' || n < 1 || n > 4096) {
    std::fprintf(stderr, "usage: %s [threads, a whole number from 1]%s [--isa=avx512|avx2|sse4|scalar]\n", argv[0],
                 rest);
    std::exit(2);
  }
  return static_cast<int>(n);
}

// Best ns per call over `rounds` rounds of `calls` calls (one call in quick mode).
inline double ns_per_call(const std::function<void()>& fn, int calls, int rounds = 7) {
  if (quick()) calls = rounds = 1;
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
// `min_runs` runs and `min_total` seconds (at most 2000 runs; one run in quick
// mode). `between`, when given, runs untimed after each timed run (a
// reference timed in turns with `fn`).
inline double best_seconds(const std::function<void()>& fn, double min_total = 0.3, int min_runs = 5,
                           const std::function<void()>& between = {}) {
  fn();
  if (quick()) min_total = 0.0, min_runs = 1;
  double best = 1e30, total = 0.0;
  for (int runs = 0; (total < min_total || runs < min_runs) && runs < 2000; ++runs) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, s);
    total += s;
    if (between) between();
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

// The larger of `largest` and `value`, NaN once either is NaN (std::max keeps
// its first argument when the second is NaN): a difference taken with it
// fails every `error <= bound` check once a NaN came in.
inline double larger_or_nan(double largest, double value) {
  if (std::isnan(largest)) return largest;
  return std::isnan(value) || value > largest ? value : largest;
}

// Ends the benchmark (status 1) unless `got` has the size of `reference` and
// differs from it by at most `tolerance` of its largest magnitude: a result
// that is fast and wrong is no figure. `what` and `against` name the two in the
// message.
inline void check_close(std::span<const float> got, std::span<const float> reference, const std::string& what,
                        const char* against, double tolerance = 1e-4) {
  double error = got.size() == reference.size() ? 0.0 : INFINITY, scale = 0.0;
  for (std::size_t i = 0; i < reference.size() && i < got.size(); ++i) {
    error = larger_or_nan(error, std::fabs(double(got[i]) - reference[i]));
    scale = std::max(scale, std::fabs(double(reference[i])));
  }
  if (!(error <= tolerance * scale)) {
    std::fprintf(stderr, "%s differs from %s by %g (largest value %g)\n", what.c_str(), against, error, scale);
    std::exit(1);
  }
}

// check_close of a call's result (a Result of Tensor); a failed call ends the
// benchmark too.
template <class Result>
void check_result_close(const Result& got, std::span<const float> reference, const std::string& what,
                        const char* against) {
  if (!got) {
    std::fprintf(stderr, "%s failed: %s\n", what.c_str(), got.error().message().c_str());
    std::exit(1);
  }
  check_close(got->data(), reference, what, against);
}

}  // namespace qn::bench
