// The element-wise kernels on every SIMD target this processor runs: each
// target's outputs and non-finite flags must equal the scalar operations.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "hwy/highway.h"
#include "hwy/tests/hwy_gtest.h"
#include "tensor/kernels/elementwise_kernels.h"

namespace qn::tensor::detail {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Lengths around every lane count (4, 8, 16) and the kernels' tails.
constexpr std::size_t kLengths[] = {1, 3, 4, 7, 8, 15, 16, 17, 33, 100, 1029};

// Repeatable pseudo-random values: the same n and seed give the same vector. The top 24 bits of
// the state fit a float exactly, so k / 2^24 lies in [0, 1) and the result in [-4, 4); k = 2^23
// gives 0. Sums and products of such values stay far from overflow. n must be at least 1 because
// index 0 is written unconditionally.
std::vector<float> values_of(std::size_t n, std::uint32_t seed) {
  std::vector<float> out(n);
  std::uint64_t state = 0x9e3779b97f4a7c15ull * (seed + 1);
  for (auto& v : out) {
    // Unsigned arithmetic wraps modulo 2^64 by definition. The next line takes the high bits since
    // the low bits of such a generator repeat with short periods.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    v = (static_cast<float>(state >> 40) / static_cast<float>(1u << 24) - 0.5f) * 8.0f;
  }
  // Signed zeros and a negative value exercise the ReLU.
  out[0] = -0.0f;
  // Lengths 1 and 2 have no index 2.
  if (n > 2) out[2] = 0.0f;
  return out;
}

// Comparing bits tells -0.0f from 0.0f, which == would treat as equal. The size check comes first
// so that the loop can't read past want. A failed ASSERT leaves only this helper; the calling test
// goes on.
void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(got[i]), std::bit_cast<std::uint32_t>(want[i]))
        << what << " index " << i;
}

// The test parameter is a Highway target; the fixture limits dynamic dispatch to it, so the same
// k_ calls run that target's code.
class ElementwiseTargets : public hwy::TestWithParamTarget {};
HWY_TARGET_INSTANTIATE_TEST_SUITE_P(ElementwiseTargets);

// The checked maps: outputs equal the scalar operation and the flag is set
// exactly when some output is not finite (in a vector or in the tail).
TEST_P(ElementwiseTargets, CheckedMapsEqualTheScalarOperations) {
  // Gives the kernels one signature so that a single loop can drive them; the one-operand entries
  // ignore the second pointer.
  struct Map {
    const char* name;
    std::function<std::uint32_t(const float*, const float*, float*, std::size_t)> kernel;
    std::function<float(float, float)> scalar;
  };
  // The ReLU reference turns both -0.0f and NaN into 0.0f, because neither is greater than zero. A
  // kernel returning -0.0f would fail the bit comparison.
  const Map maps[] = {
      {"add", k_add, [](float a, float b) { return a + b; }},
      {"sub", k_sub, [](float a, float b) { return a - b; }},
      {"mul", k_mul, [](float a, float b) { return a * b; }},
      {"scale", [](const float* a, const float*, float* o, std::size_t n) { return k_scale_checked(a, 1.7f, o, n); },
       [](float a, float) { return a * 1.7f; }},
      {"relu", [](const float* a, const float*, float* o, std::size_t n) { return k_relu(a, o, n); },
       [](float a, float) { return a > 0.0f ? a : 0.0f; }},
  };
  for (const auto& map : maps) {
    for (std::size_t n : kLengths) {
      // With n = 17, index 0 is in the first vector and index 16 in the tail for 4, 8 or 16 lanes.
      // With n = 1 both bad positions are index 0.
      for (std::size_t bad_at : {n, std::size_t{0}, n - 1}) {  // n: all finite
        auto a = values_of(n, 1);
        const auto b = values_of(n, 2);
        // NaN would not do for the ReLU: it maps to 0, a finite output, and no flag would be due.
        // Infinity passes through and must raise it.
        if (bad_at < n) a[bad_at] = std::string(map.name) == "relu" ? kInf : kNaN;
        std::vector<float> out(n), want(n);
        bool want_bad = false;
        for (std::size_t i = 0; i < n; ++i) {
          want[i] = map.scalar(a[i], b[i]);
          // The expected flag comes from the outputs, not from the inputs.
          want_bad |= !std::isfinite(want[i]);
        }
        const std::string what = std::string(map.name) + " n=" + std::to_string(n) + " bad at " + std::to_string(bad_at);
        // The whole word is compared, so a kernel must return the sign bit alone and no leftover
        // bits from its lanes.
        EXPECT_EQ(map.kernel(a.data(), b.data(), out.data(), n), want_bad ? 0x80000000u : 0u) << what;
        if (!want_bad) expect_same_bits(out, want, what);
      }
    }
  }
}

TEST_P(ElementwiseTargets, UncheckedMapsAndRowKernelsEqualTheScalarOperations) {
  for (std::size_t n : kLengths) {
    const auto a = values_of(n, 3), b = values_of(n, 4), c = values_of(n, 5);
    const std::string at = " n=" + std::to_string(n);
    std::vector<float> out(n), want(n);
    k_scale(a.data(), -0.3f, out.data(), n);
    for (std::size_t i = 0; i < n; ++i) want[i] = a[i] * -0.3f;
    expect_same_bits(out, want, "scale" + at);
    k_mul_row(a.data(), b.data(), out.data(), n);
    for (std::size_t i = 0; i < n; ++i) want[i] = b[i] * a[i];
    expect_same_bits(out, want, "mul_row" + at);
    // The reference rounds the product and then the sum. A fused multiply-add rounds once and can
    // differ in the last bit, so kernel and reference must round alike.
    k_row_affine(a.data(), b.data(), c.data(), out.data(), n);
    for (std::size_t i = 0; i < n; ++i) want[i] = a[i] * b[i] + c[i];
    expect_same_bits(out, want, "row_affine" + at);
    k_add_row(a.data(), b.data(), out.data(), n);
    for (std::size_t i = 0; i < n; ++i) want[i] = b[i] + a[i];
    expect_same_bits(out, want, "add_row" + at);
    // k_add_scaled updates its first argument in place; a stays untouched as the source for the
    // reference.
    out = a;
    k_add_scaled(out.data(), b.data(), 0.37f, n);
    for (std::size_t i = 0; i < n; ++i) want[i] = a[i] + b[i] * 0.37f;
    expect_same_bits(out, want, "add_scaled" + at);
    EXPECT_EQ(k_add_scaled_bad(a.data(), b.data(), 0.37f, n), 0u) << at;
    // The product overflows in the last element, or the sum does.
    auto big = b;
    big[n - 1] = 3e38f;
    // 3e38 x 2 = 6e38 exceeds the largest float, about 3.4e38, so the product is already infinite.
    EXPECT_EQ(k_add_scaled_bad(a.data(), big.data(), 2.0f, n), 0x80000000u) << at;
    auto sum_over = a;
    sum_over[n - 1] = 3e38f;
    big[n - 1] = 3e38f;
    // With factor 1 the product stays finite at 3e38; only the sum, 6e38, overflows.
    EXPECT_EQ(k_add_scaled_bad(sum_over.data(), big.data(), 1.0f, n), 0x80000000u) << at;
  }
}

TEST_P(ElementwiseTargets, AccumulationsAddRowsInOrder) {
  for (std::size_t n : kLengths) {
    // Three extra values separate the rows, so a kernel that steps by n instead of stride reads
    // wrong data.
    const std::size_t stride = n + 3;
    const auto x = values_of(4 * stride, 6);
    const auto acc0 = values_of(n, 7);
    std::vector<float> want = acc0, one = acc0, four = acc0, plain = acc0;
    // Float addition is not associative. One call with four rows, four calls with one row and the
    // plain kernel must all add rows 0 to 3 in this order to match bit for bit.
    for (std::size_t j = 0; j < n; ++j)
      for (std::size_t r = 0; r < 4; ++r) want[j] += x[r * stride + j];
    EXPECT_EQ(k_accumulate_rows(four.data(), x.data(), stride, 4, n), 0u);
    expect_same_bits(four, want, "rows4 n=" + std::to_string(n));
    for (std::size_t r = 0; r < 4; ++r) {
      EXPECT_EQ(k_accumulate_rows(one.data(), x.data() + r * stride, stride, 1, n), 0u);
      k_plain_accumulate_row(plain.data(), x.data() + r * stride, n);
    }
    expect_same_bits(one, want, "row n=" + std::to_string(n));
    expect_same_bits(plain, want, "plain n=" + std::to_string(n));
    auto bad = x;
    // Last column of the last row. The accumulators still hold finite sums from above, so the flag
    // can only come from this value.
    bad[3 * stride + n - 1] = -kInf;
    EXPECT_EQ(k_accumulate_rows(four.data(), bad.data(), stride, 4, n), 0x80000000u);
    EXPECT_EQ(k_accumulate_rows(one.data(), bad.data() + 3 * stride, stride, 1, n), 0x80000000u);
  }
}

// The one-call column accumulation equals row-by-row additions in order for
// row counts around its steps of four and widths around the lane counts,
// narrow ones included, and flags a non-finite value in its last row.
TEST_P(ElementwiseTargets, RowRangeAccumulationAddsEveryRowInOrder) {
  // With steps of four, 5 rows leave one over and 11 rows take two steps and leave three.
  for (std::size_t rows : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{5}, std::size_t{11}}) {
    for (std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{17}, std::size_t{33}}) {
      const std::size_t stride = n + 5;
      const auto x = values_of(rows * stride, 9);
      const auto acc0 = values_of(n, 10);
      std::vector<float> want = acc0, got = acc0;
      for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t j = 0; j < n; ++j) want[j] += x[r * stride + j];
      const std::string at = " rows=" + std::to_string(rows) + " n=" + std::to_string(n);
      EXPECT_EQ(k_accumulate_rows(got.data(), x.data(), stride, rows, n), 0u) << at;
      expect_same_bits(got, want, "rows" + at);
      auto bad = x;
      // For 5 rows this lands in the leftover row, for 4 rows in the last row of a full step.
      bad[(rows - 1) * stride + n - 1] = kNaN;
      EXPECT_EQ(k_accumulate_rows(got.data(), bad.data(), stride, rows, n), 0x80000000u) << at;
    }
  }
}

TEST_P(ElementwiseTargets, BlockScanFindsEveryNonFiniteValueInsideTheBlockOnly) {
  // Columns 19 to 22 of a row are padding. Column 18 lies beyond the last full vector of 4, 8 or
  // 16 lanes.
  const std::size_t rows = 5, cols = 19, stride = 23;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c : {std::size_t{0}, std::size_t{8}, cols - 1}) {
      auto p = values_of(rows * stride, 8);
      EXPECT_EQ(block_non_finite_bits(p.data(), rows, cols, stride), 0u);
      p[r * stride + c] = kNaN;
      EXPECT_EQ(block_non_finite_bits(p.data(), rows, cols, stride), 0x80000000u) << r << "," << c;
      // Outside the block (the padding between rows) does not count.
      p[r * stride + c] = 1.0f;
      // The first padding value after row r. For the last row it is index 4 x 23 + 19 = 111, still
      // inside the 115 allocated values.
      p[r * stride + cols] = kInf;
      EXPECT_EQ(block_non_finite_bits(p.data(), rows, cols, stride), 0u) << r;
    }
  }
}

TEST_P(ElementwiseTargets, RowGroupSquaresAreSequentialPerRow) {
  for (std::size_t cols : kLengths) {
    // Eight rows stored back to back, without padding, give one sum of squares per row.
    const auto x = values_of(8 * cols, 9);
    float got[8];
    k_row_group_squares(x.data(), cols, got);
    for (std::size_t g = 0; g < 8; ++g) {
      // Minus zero is the exact identity of float addition, so the first square enters the sum
      // unchanged.
      float q = -0.0f;
      // Squares are added from left to right, each product rounded before its addition. Splitting
      // a row into partial sums per lane would change the rounding.
      for (std::size_t j = 0; j < cols; ++j) q += x[g * cols + j] * x[g * cols + j];
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got[g]), std::bit_cast<std::uint32_t>(q)) << cols << " row " << g;
    }
  }
}

}  // namespace
}  // namespace qn::tensor::detail
