// The memory bound of the row-sum kernel (`sum_axis1`) on one core.
//
// Each row is summed left to right, one addition after the other, so a row's
// sum is one chain of dependent additions. To keep the add pipes busy the
// kernel lets the lanes of two vectors (three on four-lane targets, one on
// sixteen-lane targets) carry 16 rows at once, and the 16 rows come from 16
// places in memory: the kernel reads 16 streams, each a run of rows, one
// vector a step, each stream a step behind the one before. An unordered sum
// (PyTorch's) reads the matrix as one stream. This program times, on one
// thread and in turns, on the vectors of the chosen level:
//   kernel:      the row-sum kernel itself (one call, no threads);
//   stream read: loads of the kernel's 16 staggered streams added into four
//                sums, with no transposes and no order (the kernel's reads
//                alone);
//   sequential:  loads of the matrix in memory order added into four sums
//                (what an unordered row sum reads).
// and prints
//
//   ratio row_sums_<rows>x<cols>_of_stream_read_one_thread       <kernel rate / stream-read rate>
//   ratio stream_read_of_sequential_read_<rows>x<cols>_one_thread <stream-read rate / sequential rate>
//
// The second ratio is the most an ordered row sum can reach against an
// unordered one on this core at that size.
//
// Not a test: numbers depend on the machine and its load. Check the loops with
// `python3 benchmarks/loop_spills.py build/bench_row_sums_bound Read`: none
// may touch the stack.
// usage: bench_row_sums_bound [--isa=avx512|avx2]
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "tensor/kernels/row_sums.h"
#include "timing.h"

namespace {

// The rows the kernel keeps in flight, one stream each.
constexpr std::size_t kStreams = qn::tensor::detail::kRowSumBlock;

// Vectors of 8 and 16 floats, loaded from any float's address.
typedef float v8 __attribute__((vector_size(32), aligned(4)));
typedef float v16 __attribute__((vector_size(64), aligned(4)));

// The vector at q (any float's address), by reference: a vector returned by
// value from a function without the vector target would change the ABI.
template <class V>
__attribute__((always_inline)) inline const V& load(const float* q) {
  return *reinterpret_cast<const V*>(q);
}

// Four sums of the loads of 16 streams at b + j (span - L), advanced L values
// a step for `steps` steps: the addresses of the kernel's streams when every
// stream is inside its rows.
template <class V>
__attribute__((always_inline)) inline float stream_read(const float* b, std::size_t span, std::size_t steps) {
  static_assert(kStreams == 16, "four bases of four streams each");
  constexpr std::size_t L = sizeof(V) / sizeof(float);
  const std::ptrdiff_t s = static_cast<std::ptrdiff_t>(span - L);
  V a0 = {}, a1 = {}, a2 = {}, a3 = {};
  for (std::size_t t = 0; t < steps; ++t, b += L) {
    const float* b4 = b + 4 * s;
    const float* b8 = b4 + 4 * s;
    const float* b12 = b8 + 4 * s;
    for (const float* base : {b, b4, b8, b12}) {
      a0 += load<V>(base);
      a1 += load<V>(base + s);
      a2 += load<V>(base + 2 * s);
      a3 += load<V>(base + 3 * s);
    }
  }
  return ((a0 + a1) + (a2 + a3))[0];
}

// Four sums of n values in memory order, four vectors a step.
template <class V>
__attribute__((always_inline)) inline float sequential_read(const float* p, std::size_t n) {
  constexpr std::size_t L = sizeof(V) / sizeof(float);
  V a0 = {}, a1 = {}, a2 = {}, a3 = {};
  for (std::size_t i = 0; i + 4 * L <= n; i += 4 * L) {
    a0 += load<V>(p + i);
    a1 += load<V>(p + i + L);
    a2 += load<V>(p + i + 2 * L);
    a3 += load<V>(p + i + 3 * L);
  }
  return ((a0 + a1) + (a2 + a3))[0];
}

__attribute__((target("avx2"), noinline)) float StreamRead256(const float* b, std::size_t span, std::size_t steps) {
  return stream_read<v8>(b, span, steps);
}
__attribute__((target("avx512f"), noinline)) float StreamRead512(const float* b, std::size_t span, std::size_t steps) {
  return stream_read<v16>(b, span, steps);
}
__attribute__((target("avx2"), noinline)) float SequentialRead256(const float* p, std::size_t n) {
  return sequential_read<v8>(p, n);
}
__attribute__((target("avx512f"), noinline)) float SequentialRead512(const float* p, std::size_t n) {
  return sequential_read<v16>(p, n);
}

struct FreeAligned {
  void operator()(float* p) const { ::operator delete[](p, std::align_val_t{64}); }
};

}  // namespace

int main(int argc, char** argv) {
  qn::bench::start(argc, argv);
  using qn::bench::best_seconds;
  // The kernel's 16-lane copy runs where the level is AVX-512 and the core
  // runs 512-bit operations whole; elsewhere its 8-lane copy.
  const bool wide = __builtin_cpu_supports("avx512f") && qn::bench::chosen_isa() == "avx512" &&
                    qn::tensor::detail::full_width_row_sums_pay();
  if (qn::bench::chosen_isa() != "avx2" && qn::bench::chosen_isa() != "avx512") {
    std::puts("no AVX2 at this vector level: nothing to compare");
    return 0;
  }
  const std::size_t lanes = wide ? 16 : 8;
  auto* stream_read = wide ? StreamRead512 : StreamRead256;
  auto* sequential_read = wide ? SequentialRead512 : SequentialRead256;
  std::printf("row sums on %zu-lane vectors, %zu streams, one thread\n", lanes, kStreams);
  struct Shape {
    std::size_t rows, cols;
  };
  // Second-level, last-level cache and memory sizes on the cores measured.
  for (const Shape shape : qn::bench::sizes({Shape{1024, 1024}, Shape{256, 1024}, Shape{4096, 4096}})) {
    const std::size_t rows = shape.rows, cols = shape.cols, n = rows * cols;
    // 64-byte aligned, as numpy's and PyTorch's buffers of this size are.
    std::unique_ptr<float[], FreeAligned> buffer(new (std::align_val_t{64}) float[n]);
    float* p = buffer.get();
    const std::vector<float> values = qn::bench::random_values(n, 1);
    std::copy(values.begin(), values.end(), p);
    std::vector<float> out(rows);
    // The kernel against the left-to-right sums it must give.
    qn::tensor::detail::row_sums(p, cols, rows, cols, out.data());
    for (std::size_t r = 0; r < rows; ++r) {
      float acc = 0.0f;
      for (std::size_t j = 0; j < cols; ++j) acc += p[r * cols + j];
      if (acc != out[r]) {
        std::fprintf(stderr, "row %zu: the kernel's sum %.9g differs from the left-to-right sum %.9g\n", r,
                     static_cast<double>(out[r]), static_cast<double>(acc));
        return 1;
      }
    }
    // The streams' reads: rows / 16 rows each, 16 steps of start-up left out.
    const std::size_t span = rows / kStreams * cols, steps = span / lanes - kStreams;
    const float* first = p + kStreams * lanes;  // stream 0 at step 16 (stream j at step 16 - j)
    volatile float sink = 0.0f;
    double kernel = 1e30, streams = 1e30, sequential = 1e30;
    for (int round = 0; round < qn::bench::rounds(5); ++round) {
      kernel = std::min(kernel, best_seconds([&] { qn::tensor::detail::row_sums(p, cols, rows, cols, out.data()); }));
      streams = std::min(streams, best_seconds([&] { sink = stream_read(first, span, steps); }));
      sequential = std::min(sequential, best_seconds([&] { sink = sequential_read(p, n); }));
    }
    const double read = static_cast<double>(steps * lanes * kStreams);
    const double g_kernel = n / kernel * 1e-9, g_streams = read / streams * 1e-9, g_seq = n / sequential * 1e-9;
    std::printf("%zux%zu (%zu KB): kernel %.2f G values/s, stream read %.2f, sequential read %.2f\n", rows, cols,
                n * sizeof(float) / 1024, g_kernel, g_streams, g_seq);
    std::printf("ratio row_sums_%zux%zu_of_stream_read_one_thread %.3f\n", rows, cols, g_kernel / g_streams);
    std::printf("ratio stream_read_of_sequential_read_%zux%zu_one_thread %.3f\n", rows, cols, g_streams / g_seq);
  }
  return 0;
}
