// Per-call cost of the shared data-parallel pool (for_each_chunk) beside a
// oneTBB parallel_for over the same chunks (affinity partitioner, as the pool
// used before), for an empty job and for a max(v, 0) pass over 2^20 values,
// with 0, 20 and 200 us of caller work between calls (the gap lets idle
// workers fall asleep). Runs alternate between the two, best of several.
// Prints `ratio pool_<job>_gap<us>_vs_tbb` (tbb time / pool time). Not a test.
//
// usage: bench_pool [threads]   (QUENLITH_NUM_THREADS sizes both)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/global_control.h>
#include <oneapi/tbb/parallel_for.h>
#include <oneapi/tbb/task_arena.h>

#include "tensor/kernels/cpu_pool.h"
#include "timing.h"

namespace {

using Body = std::function<void(std::size_t, std::size_t)>;
using Clock = std::chrono::steady_clock;

void tbb_chunks(std::size_t items, std::size_t threads, const Body& body) {
  const std::size_t grain = std::max<std::size_t>(1, items / (threads * 4));
  const oneapi::tbb::blocked_range<std::size_t> range(0, items, grain);
  auto run = [&](const oneapi::tbb::blocked_range<std::size_t>& r) { body(r.begin(), r.end()); };
  thread_local oneapi::tbb::affinity_partitioner affinity;
  oneapi::tbb::this_task_arena::isolate([&] { oneapi::tbb::parallel_for(range, run, affinity); });
}

void busy_for(std::chrono::microseconds gap) {
  const auto start = Clock::now();
  while (Clock::now() - start < gap) {
  }
}

// Best mean microseconds per call (the gaps are not timed).
double us_per_call(const std::function<void()>& call, std::chrono::microseconds gap, int calls) {
  double total = 0.0;
  for (int i = 0; i < calls; ++i) {
    busy_for(gap);
    const auto start = Clock::now();
    call();
    total += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
  }
  return total / calls;
}

}  // namespace

int main(int argc, char** argv) {
  qn::bench::start(argc, argv);
  if (argc > 1) setenv("QUENLITH_NUM_THREADS", argv[1], 1);
  const std::size_t threads = qn::tensor::pool_thread_count();
  constexpr std::size_t kValues = std::size_t{1} << 20, kBlock = 16384;
  const std::vector<float> in = qn::bench::random_values(kValues, 3);
  std::vector<float> out(kValues);
  const Body relu = [&](std::size_t b0, std::size_t b1) {
    for (std::size_t i = b0 * kBlock; i < b1 * kBlock; ++i) out[i] = in[i] > 0.0f ? in[i] : 0.0f;
  };
  const Body empty = [](std::size_t, std::size_t) {};
  std::printf("pool per-call cost, %zu threads; load average %s\n", threads, [] {
    static char text[64] = "?";
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
      if (!std::fgets(text, sizeof text, f)) text[0] = '\0';
      std::fclose(f);
    }
    for (char* c = text; *c; ++c)
      if (*c == '\n') *c = '\0';
    return text;
  }());
  struct Job {
    const char* name;
    const Body* body;
    int calls;
  };
  for (const Job& job : {Job{"empty", &empty, 2000}, Job{"relu1m", &relu, 500}}) {
    for (int gap_us : {0, 20, 200}) {
      const std::chrono::microseconds gap(gap_us);
      const std::size_t items = kValues / kBlock;
      auto pool = [&] { qn::tensor::for_each_chunk(items, kBlock, 0, *job.body); };
      auto tbb = [&] { tbb_chunks(items, threads, *job.body); };
      double best_pool = 1e30, best_tbb = 1e30;
      for (int round = 0; round < qn::bench::rounds(7); ++round) {
        best_pool = std::min(best_pool, us_per_call(pool, gap, job.calls));
        best_tbb = std::min(best_tbb, us_per_call(tbb, gap, job.calls));
      }
      std::printf("  %-7s gap %3d us: pool %8.2f us   tbb %8.2f us\n", job.name, gap_us, best_pool,
                  best_tbb);
      std::printf("ratio pool_%s_gap%d_vs_tbb %.3f\n", job.name, gap_us, best_tbb / best_pool);
    }
  }
  return 0;
}
