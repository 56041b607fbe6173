// Row-wise and elementwise kernels split their work over the pool once it is
// large; every value must equal the one-row-at-a-time result, and a
// failure must be the one of the earliest failing row.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif
#include <oneapi/tbb/global_control.h>

#include "tensor/kernels/cpu_pool.h"

#include "tensor/norm.h"
#include "tensor/random.h"
#include "tensor/softmax.h"

namespace {

using namespace qn::tensor;

Tensor random_tensor(size_t rows, size_t cols, uint64_t seed) { return randn(rows, cols, 0.0f, 3.0f, seed).value(); }

Tensor row_of(const Tensor& t, size_t r) {
  auto d = t.data();
  return Tensor::from_span(1, t.cols(), d.subspan(r * t.cols(), t.cols())).value();
}

// Shapes above the parallel threshold: many rows (chunks of whole row
// blocks), and fewer row blocks than threads (each thread a run of rows).
struct RowShape {
  size_t rows, cols;
};
constexpr RowShape kParallelRowShapes[] = {{300, 517}, {5, 20011}, {40, 4099}, {23, 3001}};

TEST(RowwiseParallel, SoftmaxAndLayerNormMatchRowByRow) {
  for (const RowShape& sh : kParallelRowShapes) {
    const Tensor x = random_tensor(sh.rows, sh.cols, 1);
    const Tensor gamma = randn(1, sh.cols, 1.0f, 0.1f, 2).value();
    const Tensor beta = randn(1, sh.cols, 0.0f, 0.1f, 3).value();
    for (size_t threads : {size_t{0}, size_t{3}}) {
      std::optional<oneapi::tbb::global_control> limit;
      if (threads) limit.emplace(oneapi::tbb::global_control::max_allowed_parallelism, threads);
      auto soft = row_softmax_with_backend(x, TensorBackend::Cpu);
      auto norm = layer_norm_affine(x, gamma, beta, 1e-5f);
      ASSERT_TRUE(soft && norm);
      for (size_t r = 0; r < x.rows(); r += x.rows() > 50 ? 37 : 1) {
        const Tensor row = row_of(x, r);
        auto s1 = row_softmax_with_backend(row, TensorBackend::Cpu);
        auto n1 = layer_norm_affine(row, gamma, beta, 1e-5f);
        ASSERT_TRUE(s1 && n1);
        for (size_t c = 0; c < x.cols(); ++c) {
          ASSERT_EQ(soft->data()[r * x.cols() + c], s1->data()[c]) << sh.rows << "x" << sh.cols << " " << r << "," << c;
          ASSERT_EQ(norm->data()[r * x.cols() + c], n1->data()[c]) << sh.rows << "x" << sh.cols << " " << r << "," << c;
        }
      }
    }
  }
}

TEST(RowwiseParallel, LayerNormReportsTheEarliestFailingRow) {
  struct Case {
    RowShape shape;
    size_t late, earliest;
  };
  for (const Case& c : {Case{{400, 300}, 390, 120}, Case{{10, 9001}, 8, 3}}) {
    const size_t cols = c.shape.cols;
    Tensor x = random_tensor(c.shape.rows, cols, 4);
    const Tensor gamma = Tensor::from_vec(1, cols, std::vector<float>(cols, 1.0f)).value();
    const Tensor beta = Tensor::zeros(1, cols).value();
    auto values = x.make_data_mut();
    const float inf = std::numeric_limits<float>::infinity();
    values[c.late * cols + 5] = -inf;
    values[c.earliest * cols + 7] = inf;
    auto r = layer_norm_affine(x, gamma, beta, 1e-5f);
    ASSERT_FALSE(r);
    auto sequential = layer_norm_affine(row_of(x, c.earliest), gamma, beta, 1e-5f);
    ASSERT_FALSE(sequential);
    EXPECT_EQ(r.error(), sequential.error()) << c.shape.rows << "x" << cols;
  }
}

TEST(RowwiseParallel, AttentionContextsMatchOneContextAtATime) {
  const size_t contexts = 8, seq = 64, d = 32;
  const Tensor q = random_tensor(contexts * seq, d, 5), k = random_tensor(contexts * seq, d, 6),
               v = random_tensor(contexts * seq, d, 7);
  auto all = scaled_dot_attention_with_backend(q, k, v, contexts, seq, 0.125f, nullptr, nullptr, TensorBackend::Cpu);
  ASSERT_TRUE(all);
  for (size_t c = 0; c < contexts; c += 3) {
    auto slice = [&](const Tensor& t) {
      return Tensor::from_span(seq, d, t.data().subspan(c * seq * d, seq * d)).value();
    };
    auto one = scaled_dot_attention_with_backend(slice(q), slice(k), slice(v), 1, seq, 0.125f, nullptr, nullptr,
                                                 TensorBackend::Cpu);
    ASSERT_TRUE(one);
    for (size_t i = 0; i < seq * d; ++i) ASSERT_EQ(all->data()[c * seq * d + i], one->data()[i]) << c << "," << i;
  }
}

}  // namespace

#include "tensor/elementwise.h"
#include "tensor/reduce.h"

namespace {

TEST(ElementwiseParallel, LargeResultsMatchSmallPiecesAndReportTheFirstBadValue) {
  const size_t rows = 1024, cols = 700;  // above the parallel threshold
  Tensor a = random_tensor(rows, cols, 8), b = random_tensor(rows, cols, 9);
  auto sum = add(a, b);
  auto sums = try_sum_axis1(a);
  ASSERT_TRUE(sum && sums);
  for (size_t r = 0; r < rows; r += 101) {
    auto one = add(row_of(a, r), row_of(b, r));
    auto one_sum = try_sum_axis1(row_of(a, r));
    ASSERT_TRUE(one && one_sum);
    EXPECT_EQ((*sums)[r], (*one_sum)[0]) << r;
    for (size_t c = 0; c < cols; ++c) ASSERT_EQ(sum->data()[r * cols + c], one->data()[c]) << r << "," << c;
  }
  // Two overflowing sums far apart: the error carries the first in storage order.
  auto av = a.make_data_mut();
  auto bv = b.make_data_mut();
  av[900 * cols + 3] = 3e38f;
  bv[900 * cols + 3] = 3e38f;
  av[200 * cols + 5] = -3e38f;
  bv[200 * cols + 5] = -3e38f;
  auto bad = add(a, b);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), TensorError::non_finite_value("add_output", -std::numeric_limits<float>::infinity()));
  av[950 * cols] = std::numeric_limits<float>::quiet_NaN();
  av[300 * cols + 1] = std::numeric_limits<float>::infinity();
  auto bad_sums = try_sum_axis1(a);
  ASSERT_FALSE(bad_sums);
  auto first_bad_row = try_sum_axis1(row_of(a, 300));
  ASSERT_FALSE(first_bad_row);
  EXPECT_EQ(bad_sums.error(), first_bad_row.error());
}

}  // namespace

// ---- the shared pool's chunking --------------------------------------------

namespace pool_checks {

// Counts how often each item is visited and checks that every chunk is a
// non-empty range inside [0, items).
struct Coverage {
  explicit Coverage(std::size_t items) : visits(items) {}
  void operator()(std::size_t begin, std::size_t end) {
    if (begin >= end || end > visits.size()) bad_chunks.fetch_add(1);
    for (std::size_t i = begin; i < end && i < visits.size(); ++i) visits[i].fetch_add(1);
  }
  bool every_item_once() const {
    for (const auto& v : visits)
      if (v.load() != 1) return false;
    return bad_chunks.load() == 0;
  }
  std::vector<std::atomic<int>> visits;
  std::atomic<int> bad_chunks{0};
};

}  // namespace pool_checks

TEST(PoolChunks, EveryItemRunsOnceInWholeChunks) {
  for (std::size_t items : {2u, 3u, 7u, 64u, 65u, 1000u, 100003u}) {
    for (int round = 0; round < 3; ++round) {  // repeated jobs reuse the awake workers
      pool_checks::Coverage cover(items);
      for_each_chunk(items, 1, 0, [&](std::size_t b, std::size_t e) { cover(b, e); });
      EXPECT_TRUE(cover.every_item_once()) << items << " items, round " << round;
    }
  }
}

TEST(PoolChunks, NestedAndConcurrentCallsCoverTheirItems) {
  // Each outer chunk starts an inner job; several threads start outer jobs at
  // once, so some find the pool busy and run on their own thread.
  static constexpr std::size_t kOuter = 40, kInner = 500;
  auto job = [] {
    std::vector<std::unique_ptr<pool_checks::Coverage>> inner;
    for (std::size_t i = 0; i < kOuter; ++i) inner.push_back(std::make_unique<pool_checks::Coverage>(kInner));
    pool_checks::Coverage outer(kOuter);
    for_each_chunk(kOuter, 1, 0, [&](std::size_t b, std::size_t e) {
      outer(b, e);
      for (std::size_t i = b; i < e; ++i)
        for_each_chunk(kInner, 1, 0, [&](std::size_t ib, std::size_t ie) { (*inner[i])(ib, ie); });
    });
    bool ok = outer.every_item_once();
    for (const auto& c : inner) ok = ok && c->every_item_once();
    return ok;
  };
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int r = 0; r < 20; ++r)
        if (!job()) failures.fetch_add(1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(PoolChunks, TheCallerWaitsForASlowChunkOnAnotherThread) {
  // One chunk run elsewhere takes milliseconds, so the caller stops polling
  // and sleeps; it must be woken when that chunk ends, every time.
  if (pool_thread_count() < 2) GTEST_SKIP() << "one pool thread: everything runs on the caller";
  const auto caller = std::this_thread::get_id();
  for (int round = 0; round < 5; ++round) {
    pool_checks::Coverage cover(64);
    std::atomic<bool> slowed{false};
    for_each_chunk(64, 1, 0, [&](std::size_t b, std::size_t e) {
      if (std::this_thread::get_id() != caller) {
        if (!slowed.exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      } else {
        // Hold the caller's first chunk until a worker has started one.
        const auto start = std::chrono::steady_clock::now();
        while (!slowed.load() && std::chrono::steady_clock::now() - start < std::chrono::seconds(2))
          std::this_thread::yield();
      }
      cover(b, e);
    });
    EXPECT_TRUE(cover.every_item_once()) << "round " << round;
    EXPECT_TRUE(slowed.load()) << "round " << round << ": no chunk ran on a worker";
  }
}

TEST(PoolChunks, RepeatedJobsKeepTheirChunksWhicheverThreadsRanThemBefore) {
  // A sticky job of a size seen before is dealt by which thread ran each
  // chunk last time. Skew that (a worker stalls in some rounds, so others
  // take over its share) and change the thread count between rounds: every
  // job must still cover each item once, in the chunks the first job of that
  // size and thread count had, whatever the placement.
  const auto caller = std::this_thread::get_id();
  const std::size_t all = pool_thread_count();
  for (auto [items, placement] : {std::pair{64u, ChunkPlacement::Sticky}, std::pair{100u, ChunkPlacement::Sticky},
                                  std::pair{1000u, ChunkPlacement::Sticky}, std::pair{64u, ChunkPlacement::Even},
                                  std::pair{1000u, ChunkPlacement::Even}}) {
    std::map<std::size_t, std::set<std::pair<std::size_t, std::size_t>>> first_bounds;
    for (int round = 0; round < 12; ++round) {
      std::optional<oneapi::tbb::global_control> limit;
      if (round % 4 == 3) limit.emplace(oneapi::tbb::global_control::max_allowed_parallelism, 3);
      const bool stall = round % 3 == 1;
      std::atomic<bool> stalled{false};
      std::mutex guard;
      std::set<std::pair<std::size_t, std::size_t>> bounds;
      pool_checks::Coverage cover(items);
      for_each_chunk(
          items, 1, 0,
          [&](std::size_t b, std::size_t e) {
            if (stall && std::this_thread::get_id() != caller && !stalled.exchange(true))
              std::this_thread::sleep_for(std::chrono::milliseconds(2));
            cover(b, e);
            std::lock_guard lock(guard);
            bounds.insert({b, e});
          },
          placement);
      EXPECT_TRUE(cover.every_item_once()) << items << " items, round " << round;
      // The limit sets the count to 3 even on a machine with fewer cores.
      const std::size_t threads = pool_thread_count();
      EXPECT_EQ(threads, round % 4 == 3 ? std::size_t{3} : all);
      auto [known, fresh] = first_bounds.try_emplace(threads, bounds);
      if (!fresh) {
        EXPECT_EQ(bounds, known->second) << items << " items, round " << round;
      }
    }
  }
}

// One job of 64 items in which a worker stops inside the first chunk it runs
// until every other item is done, and the caller's own chunks each take
// `caller_chunk` longer: true when every item ran once and the stalled worker
// saw the others finish (false also when it waited out its deadline).
bool others_run_the_stalled_workers_share(ChunkPlacement placement, std::chrono::milliseconds caller_chunk) {
  const auto caller = std::this_thread::get_id();
  constexpr std::size_t kItems = 64;
  pool_checks::Coverage cover(kItems);
  std::atomic<std::size_t> done{0};
  std::atomic<bool> held{false}, others_finished{false};
  for_each_chunk(
      kItems, 1, 0,
      [&](std::size_t b, std::size_t e) {
        if (std::this_thread::get_id() == caller) {
          if (caller_chunk.count() > 0) std::this_thread::sleep_for(caller_chunk);
        } else if (!held.exchange(true)) {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
          while (done.load() < kItems - (e - b) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
          others_finished.store(done.load() == kItems - (e - b));
        }
        cover(b, e);
        done.fetch_add(e - b);
      },
      placement);
  return cover.every_item_once() && (!held.load() || others_finished.load());
}

TEST(PoolChunks, AStalledWorkersRemainingChunksAreTakenOver) {
  // The rest of the stalled worker's share, its final chunk included, must be
  // run by the others.
  if (pool_thread_count() < 2) GTEST_SKIP() << "one pool thread: everything runs on the caller";
  for (int round = 0; round < 6; ++round) {
    EXPECT_TRUE(others_run_the_stalled_workers_share(round % 2 ? ChunkPlacement::Sticky : ChunkPlacement::Even,
                                                     std::chrono::milliseconds(0)))
        << "round " << round;
  }
}

TEST(PoolChunks, AStalledWorkersLastChunkIsTakenOverWhenTheCallersChunksAreSlow) {
  // The caller's own chunks take longer than its polling before it sleeps
  // (its core is shared, say). The other workers leave a started share its
  // final chunk, so the caller must take it before it sleeps.
  if (pool_thread_count() < 2) GTEST_SKIP() << "one pool thread: everything runs on the caller";
  for (ChunkPlacement placement : {ChunkPlacement::Even, ChunkPlacement::Sticky})
    EXPECT_TRUE(others_run_the_stalled_workers_share(placement, std::chrono::milliseconds(6)));
}

TEST(PoolChunks, AThrowingChunkReachesTheCallerAndThePoolStaysUsable) {
  for (std::size_t thrower : {0u, 37u, 99u}) {
    std::atomic<int> ran{0};
    try {
      for_each_chunk(100, 1, 0, [&](std::size_t b, std::size_t e) {
        ran.fetch_add(1);
        if (b <= thrower && thrower < e) throw std::runtime_error("chunk failed");
      });
      ADD_FAILURE() << "no exception for item " << thrower;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "chunk failed");
    }
    EXPECT_GE(ran.load(), 1);
    pool_checks::Coverage cover(1000);
    for_each_chunk(1000, 1, 0, [&](std::size_t b, std::size_t e) { cover(b, e); });
    EXPECT_TRUE(cover.every_item_once());
  }
}

#if defined(__x86_64__) || defined(__i386__)
TEST(PoolChunks, ChunksOnWorkersRunUnderTheCallersFloatingPointControl) {
  // The caller switches its rounding mode, flush-to-zero / denormals-are-zero
  // and exception masks between jobs; every chunk, wherever it runs, must see
  // the caller's control bits of that job (a worker keeps none from an
  // earlier job), and the caller's own bits stay as it set them.
  if (pool_thread_count() < 2) GTEST_SKIP() << "one pool thread: everything runs on the caller";
  constexpr unsigned kControl = 0xffc0u;
  const unsigned initial = _mm_getcsr();
  const unsigned defaults = initial & kControl;
  const struct {
    const char* name;
    unsigned control;
  } states[] = {
      {"round up", (defaults & ~0x6000u) | 0x4000u},
      {"default", defaults},
      {"flush to zero, denormals are zero", defaults | 0x8040u},
      {"round toward zero", defaults | 0x6000u},
      {"invalid and divide-by-zero unmasked", defaults & ~0x0280u},
      {"default again", defaults},
  };
  const auto caller = std::this_thread::get_id();
  for (const auto& state : states) {
    _mm_setcsr((initial & ~kControl) | state.control);
    std::mutex m;
    std::set<unsigned> seen;
    std::atomic<bool> on_worker{false};
    for_each_chunk(64, 1, 0, [&](std::size_t, std::size_t) {
      if (std::this_thread::get_id() != caller) {
        on_worker.store(true);
      } else {
        // Hold the caller's chunk until a worker has run one.
        const auto start = std::chrono::steady_clock::now();
        while (!on_worker.load() && std::chrono::steady_clock::now() - start < std::chrono::seconds(2))
          std::this_thread::yield();
      }
      std::lock_guard lock(m);
      seen.insert(_mm_getcsr() & kControl);
    });
    const unsigned after = _mm_getcsr() & kControl;
    _mm_setcsr(initial);
    EXPECT_TRUE(on_worker.load()) << state.name << ": no chunk ran on a worker";
    EXPECT_EQ(seen, std::set<unsigned>{state.control}) << state.name;
    EXPECT_EQ(after, state.control) << state.name;
  }
}
#endif

TEST(PoolChunks, OneAllowedThreadRunsOnTheCaller) {
  oneapi::tbb::global_control one(oneapi::tbb::global_control::max_allowed_parallelism, 1);
  const auto caller = std::this_thread::get_id();
  std::atomic<int> calls{0}, elsewhere{0};
  for_each_chunk(1000, 1000, 0, [&](std::size_t b, std::size_t e) {
    calls.fetch_add(1);
    if (std::this_thread::get_id() != caller || b != 0 || e != 1000) elsewhere.fetch_add(1);
  });
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(elsewhere.load(), 0);
}

// Row counts near SIZE_MAX occur for n x 0 tensors: the runs and their bounds
// must still tile [0, items) in order (no wrapped rounding, no division by 0).
TEST(PoolChunks, RunsOfItemCountsNearTheSizeLimitTileTheRange) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  for (std::size_t threads : {std::size_t{2}, std::size_t{3}}) {
    oneapi::tbb::global_control limit(oneapi::tbb::global_control::max_allowed_parallelism, threads);
    for (std::size_t items : {kMax, kMax - 1, kMax - 2, kMax / 2 + 1}) {
      std::mutex m;
      std::vector<std::pair<std::size_t, std::size_t>> runs;
      for_each_run(items, 0, 0, [&](std::size_t b, std::size_t e) {
        std::lock_guard lock(m);
        runs.emplace_back(b, e);
      });
      std::sort(runs.begin(), runs.end());
      ASSERT_FALSE(runs.empty()) << items;
      std::size_t next = 0;
      for (auto [b, e] : runs) {
        EXPECT_EQ(b, next) << items;
        EXPECT_LT(b, e) << items;
        next = e;
      }
      EXPECT_EQ(next, items) << threads << " threads, " << items << " items";
    }
  }
}

TEST(RowwiseParallel, SoftmaxOfRowsNearTheSizeLimitAndNoColumns) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  for (std::size_t rows : {kMax, kMax - 7, kMax - 15}) {
    const Tensor x = Tensor::zeros(rows, 0).value();
    auto soft = row_softmax_with_backend(x, TensorBackend::Cpu);
    ASSERT_TRUE(soft) << rows;
    EXPECT_EQ(soft->rows(), rows);
    EXPECT_EQ(soft->cols(), 0u);
  }
}
