// The SIMD product engine's register tiles on every vector target this
// processor runs: each target's tiles, blocking and task splits must give the
// bits of the plain ascending-k sum (a product rounded, then added), and the
// row-major first non-finite value.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tensor/cpu_simd_gemm_targets_test.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "tensor/kernels/cpu_simd_gemm-inl.h"

#ifndef QN_CPU_SIMD_GEMM_TARGETS_TEST_COMMON
#define QN_CPU_SIMD_GEMM_TARGETS_TEST_COMMON

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "hwy/tests/hwy_gtest.h"

namespace qn::tensor::detail::gemm_targets_test {

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Values of mixed sign and magnitude, so that any change of the order of a
// sum, or a fused step, changes bits.
inline std::vector<float> values_of(std::size_t n, std::uint32_t seed) {
  std::vector<float> out(n);
  std::uint64_t state = 0x9e3779b97f4a7c15ull * (seed + 1);
  for (auto& v : out) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const float unit = static_cast<float>(state >> 40) / static_cast<float>(1u << 24);
    v = (2.0f * unit - 1.0f) * (1.0f + static_cast<float>(state >> 60));
  }
  return out;
}

// c = a b, each value 0 + a0 b0 + a1 b1 + ... in ascending k, each product
// rounded before its addition.
inline std::vector<float> reference(const std::vector<float>& a, const std::vector<float>& b, std::size_t m,
                                    std::size_t k, std::size_t n) {
  std::vector<float> c(m * n);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < n; ++j) {
      float s = 0.0f;
      for (std::size_t t = 0; t < k; ++t) {
        const volatile float p = a[i * k + t] * b[t * n + j];
        s = s + p;
      }
      c[i * n + j] = s;
    }
  return c;
}

inline std::string first_difference(const std::vector<float>& got, const std::vector<float>& want) {
  for (std::size_t i = 0; i < got.size(); ++i)
    if (std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(want[i]))
      return "index " + std::to_string(i) + ": " + std::to_string(got[i]) + " vs " + std::to_string(want[i]);
  return "";
}

struct Shape {
  std::size_t m, k, n;
  const char* what;
};
// Full and partial row tiles and panels of every tile shape (4 to 12 rows, 8
// to 64 columns; kernel 0's narrow tile where the output is narrow), one to
// several depth blocks, the left operand read in place (narrow tasks, and
// rows of other lengths) or packed (a task spanning 512 columns or more with
// rows a multiple of 4 KiB long), and right operands copied by the first row
// tile's call (small) or by a copying pass (over 2^19 values, or any
// column-major one), once per task or, past one task's 384 rows, shared by
// the later row groups.
constexpr Shape kShapes[] = {
    {1, 1, 1, "one value"},
    {5, 3, 7, "smaller than every tile"},
    {24, 64, 192, "whole tiles of every shape"},
    {48, 64, 96, "whole half-width tiles"},
    {24, 64, 96, "whole narrow tiles"},
    {37, 600, 70, "ragged, several depth blocks"},
    {13, 1030, 49, "long depth, ragged panels"},
    {14, 700, 760, "large right operand: copying pass"},
    {13, 1024, 520, "rows of 4 KiB in a wide task: left rows packed"},
    {389, 600, 40, "several row groups: column-major panels copied once, shared"},
};

}  // namespace qn::tensor::detail::gemm_targets_test

#endif  // QN_CPU_SIMD_GEMM_TARGETS_TEST_COMMON

HWY_BEFORE_NAMESPACE();
namespace qn::tensor::detail::HWY_NAMESPACE {
namespace {

using namespace qn::tensor::detail::gemm_targets_test;

// Both kernels at both widths (half width: 8-lane tiles on a 16-lane
// target), both right-operand layouts, one task or a grid of tasks (several
// "threads": tasks share panel copies), against the reference. One thread
// runs alone (kernel 0 then takes its narrow tile on 32-register targets) or
// beside others, as inside a pool task (its main tile).
void TestTilesGiveTheAscendingSums() {
  struct Run {
    std::size_t threads;
    bool alone;
  };
  constexpr Run kRuns[] = {{1, true}, {1, false}, {3, false}};
  for (const Shape& s : kShapes) {
    const auto a = values_of(s.m * s.k, 1), b = values_of(s.k * s.n, 2);
    std::vector<float> b_cols(s.k * s.n);
    for (std::size_t t = 0; t < s.k; ++t)
      for (std::size_t j = 0; j < s.n; ++j) b_cols[j * s.k + t] = b[t * s.n + j];
    const auto want = reference(a, b, s.m, s.k, s.n);
    for (const bool full : {true, false})
    for (std::size_t kernel : {0, 1}) {
      for (bool col_major : {false, true}) {
        for (const Run& run : kRuns) {
          std::size_t tile_rows = 0, tile_cols = 0;
          SimdKernelTileAt(full, kernel, s.n, run.alone, &tile_rows, &tile_cols);
          std::vector<float> out(s.m * s.n, std::numeric_limits<float>::quiet_NaN());
          std::size_t bad = 0;
          SimdGemmAt(full, run.alone, kernel, out.data(), a.data(), col_major ? b_cols.data() : b.data(), col_major,
                     s.m, s.k, s.n, run.threads > 1, run.threads, &bad);
          EXPECT_EQ(first_difference(out, want), "")
              << s.what << " " << s.m << "x" << s.k << "x" << s.n << ", tile " << tile_rows << "x" << tile_cols
              << (col_major ? ", column-major" : ", row-major") << ", " << run.threads << " threads"
              << (run.alone ? ", alone" : "");
          EXPECT_EQ(bad, kNone) << s.what;
        }
      }
    }
  }
}

// The tiles at the last rows and columns of every height and width: 1 to 12
// rows past whole row tiles (and as the only tile), panels ending on a
// vector or inside one, read in place or from a packed task's rows.
void TestEdgeTilesOfEveryHeightAndWidth() {
  struct Case {
    std::size_t k, max_m, m_step;
    std::initializer_list<std::size_t> widths;
    const char* what;
  };
  const Case kCases[] = {{40, 25, 1, {40, 70, 88}, "read in place"}, {1024, 25, 3, {520}, "packed rows of 4 KiB"}};
  for (const Case& c : kCases)
    for (const std::size_t n : c.widths)
      for (std::size_t m = 1; m <= c.max_m; m += c.m_step) {
        const auto a = values_of(m * c.k, 5), b = values_of(c.k * n, 6);
        const auto want = reference(a, b, m, c.k, n);
        for (const bool full : {true, false})
          for (std::size_t kernel : {0, 1})
            for (const bool alone : {true, false}) {
              std::size_t tile_rows = 0, tile_cols = 0;
              SimdKernelTileAt(full, kernel, n, alone, &tile_rows, &tile_cols);
              std::vector<float> out(m * n, std::numeric_limits<float>::quiet_NaN());
              std::size_t bad = 0;
              SimdGemmAt(full, alone, kernel, out.data(), a.data(), b.data(), false, m, c.k, n, false, 1, &bad);
              EXPECT_EQ(first_difference(out, want), "")
                  << c.what << " " << m << "x" << c.k << "x" << n << ", tile " << tile_rows << "x" << tile_cols;
              EXPECT_EQ(bad, kNone) << c.what << " " << m << "x" << n;
            }
      }
}

// The first non-finite value in row-major order, wherever the poison sits:
// in a full tile, an edge tile (whose padding lanes turn non-finite too) or
// a later task's rows.
void TestFirstNonFiniteIsTheRowMajorFirst() {
  constexpr std::size_t m = 37, k = 300, n = 70;
  struct Poison {
    std::size_t row, col;  // the output value the poisoned input first reaches
    float value;
  };
  const Poison cases[] = {{0, 0, std::numeric_limits<float>::infinity()},
                          {36, 69, std::numeric_limits<float>::quiet_NaN()},
                          {20, 5, -std::numeric_limits<float>::infinity()}};
  for (const Poison& p : cases) {
    // A poisoned left value spoils its whole output row, a right value its
    // whole column: the first is the row's first value or the column's
    // value in row 0, whichever comes first.
    auto a = values_of(m * k, 3), b = values_of(k * n, 4);
    a[p.row * k + 7] = p.value;
    const std::size_t want = p.row * n;
    for (const bool full : {true, false})
    for (std::size_t kernel : {0, 1}) {
      for (std::size_t threads : {1, 3}) {
        std::vector<float> out(m * n);
        std::size_t bad = 0;
        SimdGemmAt(full, threads == 1, kernel, out.data(), a.data(), b.data(), false, m, k, n, threads > 1, threads,
                   &bad);
        EXPECT_EQ(bad, want) << "row " << p.row << " kernel " << kernel << " threads " << threads
                             << (full ? "" : ", half width");
        EXPECT_FALSE(std::isfinite(out[want]));
      }
    }
    auto b2 = values_of(k * n, 4);
    b2[7 * n + p.col] = p.value;
    for (const bool full : {true, false}) {
      std::vector<float> out(m * n);
      std::size_t bad = 0;
      SimdGemmAt(full, true, 0, out.data(), values_of(m * k, 3).data(), b2.data(), false, m, k, n, false, 1, &bad);
      EXPECT_EQ(bad, p.col) << "column " << p.col << (full ? "" : ", half width");
    }
  }
}

}  // namespace
}  // namespace qn::tensor::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qn::tensor::detail {
HWY_BEFORE_TEST(SimdGemmTargets);
HWY_EXPORT_AND_TEST_P(SimdGemmTargets, TestTilesGiveTheAscendingSums);
HWY_EXPORT_AND_TEST_P(SimdGemmTargets, TestEdgeTilesOfEveryHeightAndWidth);
HWY_EXPORT_AND_TEST_P(SimdGemmTargets, TestFirstNonFiniteIsTheRowMajorFirst);
}  // namespace qn::tensor::detail
#endif
