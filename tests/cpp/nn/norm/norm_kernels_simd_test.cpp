// The normalisation row kernels on every SIMD target this machine runs: each
// target must give the bits of the scalar reference below (index-order row
// statistics, sixteen logical lanes for the gradient row sums, sequential
// column sums, element-wise formulas), and
// report a non-finite value as a failed check.

#undef HWY_TARGET_INCLUDE
// Highway's foreach_target.h includes this path again for each target it compiles, so the string
// has to name this very file. The part under the ONCE guard is compiled in the first pass; the
// part between HWY_BEFORE_NAMESPACE and HWY_AFTER_NAMESPACE is compiled again for each target.
#define HWY_TARGET_INCLUDE "nn/norm/norm_kernels_simd_test.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "nn/norm/norm_kernels-inl.h"
#include "tensor/kernels/row_kernels.h"
#include "tensor/layer_norm_moments.h"

#ifndef QN_NORM_KERNELS_SIMD_TEST_ONCE
#define QN_NORM_KERNELS_SIMD_TEST_ONCE

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace qn::nn::norm_simd_test {

struct Shape {
  std::size_t rows, cols;
};
// Widths below, at and across one vector and the sixteen logical lanes, with
// tails of every length class.
inline const Shape kShapes[] = {{1, 1}, {3, 5}, {5, 16}, {4, 17}, {7, 33}, {9, 100}, {2, 1024}, {6, 1031}};

// The generator is seeded per call, so a given seed yields the same inputs in the pass of each
// target and a failure on one target can be repeated.
inline std::vector<float> values(std::size_t n, std::uint32_t seed, float lo, float hi) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

// Compares representations, not values: 0.0f and -0.0f differ here, and two NaNs match if their
// bits do. The size test comes first so that memcmp cannot read past the shorter vector.
inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// One comparison covers both bad cases: it is false for NaN, and an infinity is above FLT_MAX.
inline bool finite_ref(float v) { return std::fabs(v) <= FLT_MAX; }

// Layer-norm backward of all rows, the order of the fused kernel spelled out
// one value at a time. The row statistics are the forward pass's: the mean,
// then the sum of the squared deviations from it, each in index order, then
// the f32 mean and denominator (tensor/layer_norm_moments.h).
inline bool layer_norm_backward_reference(const float* xs, const float* gs, const float* gm, float* dxs, float* dg,
                                          float* db, std::size_t rows, std::size_t cols, float eps) {
  // Columns that fill whole groups of sixteen; the rest is the tail. 100 columns give 96 and a
  // tail of 4, while 5 columns give 0, so the row sums then come from the tail alone.
  const std::size_t full = cols / 16 * 16;
  const float fcols = static_cast<float>(cols);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* x = xs + r * cols;
    const float* g = gs + r * cols;
    float* dx = dxs + r * cols;
    double mean64 = 0.0, varsum = 0.0;
    tensor::test::reference_moments([x](std::size_t c) { return x[c]; }, cols, mean64, varsum);
    const float mean = static_cast<float>(mean64);
    // Sum, division, epsilon and square root stay in f64 and the result is narrowed once.
    // Narrowing earlier would round differently and break the bit comparison.
    const float d = static_cast<float>(std::sqrt(varsum / static_cast<double>(cols) + eps));
    // A zero denominator is refused here because the reciprocal follows at once.
    if (!finite_ref(mean) || !finite_ref(d) || d == 0.0f) return false;
    const float inv = 1.0f / d;
    float l1[16] = {}, l2[16] = {};
    float s1 = 0.0f, s2 = 0.0f;
    for (std::size_t c = 0; c < cols; ++c) {
      const float n = (x[c] - mean) * inv;
      const float gn = g[c] * gm[c];
      // The two column accumulators run across all rows and are not cleared here, so the caller
      // passes them zeroed. They take the raw gradient g; the gamma-scaled gn goes into the row
      // sums.
      dg[c] += g[c] * n;
      db[c] += g[c];
      if (c < full) {
        l1[c % 16] += gn;
        l2[c % 16] += gn * n;
      }
    }
    // Lanes are folded in ascending order starting from lane 0, and the tail is then added value
    // by value. f32 addition is not associative, so a pairwise fold could change the last bits.
    s1 = l1[0];
    s2 = l2[0];
    for (std::size_t k = 1; k < 16; ++k) {
      s1 += l1[k];
      s2 += l2[k];
    }
    for (std::size_t c = full; c < cols; ++c) {
      const float n = (x[c] - mean) * inv;
      const float gn = g[c] * gm[c];
      s1 += gn;
      s2 += gn * n;
    }
    if (!finite_ref(s1) || !finite_ref(s2)) return false;
    for (std::size_t c = 0; c < cols; ++c) {
      const float n = (x[c] - mean) * inv;
      // The share of the row's mean and deviation in the gradient: s1 is the sum of gn and s2 the
      // sum of gn times n. It multiplies by the rounded reciprocal of cols, since a direct
      // division could give other bits.
      const float t = (n * s2 + s1) * (1.0f / fcols);
      dx[c] = (g[c] * gm[c] - t) * inv;
      if (!finite_ref(dx[c])) return false;
    }
  }
  return true;
}

// Column sums from zero in row order of term(r, c).
template <class Term>
std::vector<float> column_sums_reference(std::size_t rows, std::size_t cols, Term&& term) {
  // Starts from zero and adds rows in ascending order, so each column is a plain sequential f32
  // sum with no lanes involved.
  std::vector<float> acc(cols, 0.0f);
  for (std::size_t r = 0; r < rows; ++r)
    for (std::size_t c = 0; c < cols; ++c) acc[c] += term(r, c);
  return acc;
}

}  // namespace qn::nn::norm_simd_test

#endif  // QN_NORM_KERNELS_SIMD_TEST_ONCE

// From here to HWY_AFTER_NAMESPACE functions are compiled with the current target's instruction
// set, inside a namespace of its own, so the copies for different targets do not collide at link
// time.
HWY_BEFORE_NAMESPACE();
namespace qn::nn::HWY_NAMESPACE {
namespace {

using namespace qn::nn::norm_simd_test;

// The fused kernel over all rows, with the statistics the forward kernels
// give.
bool backward_rows(const std::vector<float>& x, const std::vector<float>& g, const std::vector<float>& gm,
                   std::vector<float>& dx, std::vector<float>& dg, std::vector<float>& db, std::size_t rows,
                   std::size_t cols) {
  // The statistics are computed separately and handed to the fused kernel. The epsilon 1e-5f must
  // equal the one passed to the reference, or the denominators and with them all results differ.
  std::vector<float> mean(rows), denom(rows);
  tensor::detail::layer_norm_row_stats(x.data(), nullptr, 1e-5f, mean.data(), denom.data(), rows, cols);
  return LayerNormBackwardRows(x.data(), g.data(), gm.data(), dx.data(), dg.data(), db.data(), 0, rows, cols,
                               mean.data(), denom.data());
}

void ExpectLayerNormBackwardLikeReference(const std::vector<float>& x, const std::vector<float>& g,
                                          const std::vector<float>& gm, std::size_t rows, std::size_t cols) {
  const std::size_t n = rows * cols;
  std::vector<float> dx(n), dg(cols, 0.0f), db(cols, 0.0f);
  std::vector<float> rdx(n), rdg(cols, 0.0f), rdb(cols, 0.0f);
  // ASSERT leaves this helper but not its caller, so after a failed shape the test goes on with
  // the next one.
  ASSERT_TRUE(backward_rows(x, g, gm, dx, dg, db, rows, cols));
  ASSERT_TRUE(layer_norm_backward_reference(x.data(), g.data(), gm.data(), rdx.data(), rdg.data(), rdb.data(), rows,
                                            cols, 1e-5f));
  EXPECT_TRUE(same_bits(dx, rdx)) << rows << " x " << cols;
  EXPECT_TRUE(same_bits(dg, rdg)) << rows << " x " << cols;
  EXPECT_TRUE(same_bits(db, rdb)) << rows << " x " << cols;
}

void TestLayerNormBackwardRowsMatchesReference() {
  std::uint32_t seed = 1;
  for (const Shape s : kShapes) {
    const std::size_t n = s.rows * s.cols;
    // Offset means, so the centring matters, up to offsets far above the
    // spread.
    for (const float offset : {3.5f, 1e4f, 1e6f}) {
      // At offset 1e6 neighbouring f32 values are 0.0625 apart, so the spread of 3 covers just 48
      // steps and an error in the mean shows up clearly in the normalised values.
      const auto x = values(n, seed++, offset - 1.5f, offset + 1.5f);
      const auto g = values(n, seed++, -1.0f, 1.0f);
      const auto gm = values(s.cols, seed++, 0.5f, 1.5f);
      ExpectLayerNormBackwardLikeReference(x, g, gm, s.rows, s.cols);
    }
  }
  // Terms whose f64 sum depends on its order (2^60 and -2^60 cancel only when
  // added before 2^-60): the row sums must run in index order.
  std::vector<float> x(32, 0.0f);
  // In index order the sum is 2^-60 and the mean 2^-65. The squares add up to 2^121, over 32
  // columns 2^116, so the denominator is 2^58. The 29 zero columns then normalise to -2^-123, and
  // their dg would be zero if the small term were lost.
  x[0] = 0x1p60f;
  x[1] = -0x1p60f;
  x[2] = 0x1p-60f;
  ExpectLayerNormBackwardLikeReference(x, values(32, 90, -1.0f, 1.0f), std::vector<float>(32, 1.0f), 1, 32);
}

void TestLayerNormBackwardRowsFailsOnNonFinite() {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::size_t index;  // into x (below cols * rows) or g (from there on)
    float value;
  };
  constexpr std::size_t rows = 3, cols = 37;
  // With 37 columns, 0 to 31 fill the sixteen lanes twice and 32 to 36 are the tail. The entries
  // hit row 0 column 5 and row 1 column 35 of x, all of row 2, and row 0 columns 20 and 36 of g.
  const Case cases[] = {
      {"NaN input in the vector part", 5, nan},
      {"infinite input in the tail", cols + 35, inf},
      {"input deviation beyond the f32 range", 2 * cols, 3e38f},
      {"NaN gradient in the vector part", rows * cols + 20, nan},
      {"infinite gradient in the tail", rows * cols + cols - 1, -inf},
  };
  for (const Case& k : cases) {
    auto x = values(rows * cols, 7, -1.0f, 1.0f);
    auto g = values(rows * cols, 8, -1.0f, 1.0f);
    // The value itself selects this case, which fills the whole of row 2. The mean is about
    // -2.84e38 and the denominator about 9.7e37, both within f32, but the first deviation is about
    // 5.84e38 and overflows.
    if (k.value == 3e38f) {
      for (std::size_t c = 0; c < cols; ++c) x[2 * cols + c] = c == 0 ? 3e38f : -3e38f;
    } else if (k.index < rows * cols) {
      x[k.index] = k.value;
    } else {
      g[k.index - rows * cols] = k.value;
    }
    const std::vector<float> gm(cols, 1.0f);
    std::vector<float> dx(rows * cols), dg(cols, 0.0f), db(cols, 0.0f);
    EXPECT_FALSE(backward_rows(x, g, gm, dx, dg, db, rows, cols)) << k.what;
  }
}

void TestBatchNormKernelsMatchReference() {
  std::uint32_t seed = 100;
  for (const Shape s : kShapes) {
    const std::size_t n = s.rows * s.cols, cols = s.cols;
    const auto x = values(n, seed++, -3.0f, 4.0f);
    const auto g = values(n, seed++, -1.0f, 1.0f);
    const auto sc = values(cols, seed++, 0.5f, 2.0f);
    const auto bs = values(cols, seed++, -1.0f, 1.0f);
    const auto gm = values(cols, seed++, 0.5f, 1.5f);
    const auto m = values(cols, seed++, -0.5f, 0.5f);
    const auto t1 = values(cols, seed++, -2.0f, 2.0f);
    const auto t2 = values(cols, seed++, -2.0f, 2.0f);
    const std::string where = std::to_string(s.rows) + " x " + std::to_string(cols);

    std::vector<float> dg(cols), db(cols);
    BatchNormSumsRows(x.data(), g.data(), sc.data(), bs.data(), dg.data(), db.data(), 0, s.rows, cols);
    // Turns a row-major matrix into a term for column_sums_reference. The inner lambda keeps a
    // reference, so the vector must outlive it.
    const auto at = [&](const std::vector<float>& v) { return [&v, cols](std::size_t r, std::size_t c) { return v[r * cols + c]; }; };
    EXPECT_TRUE(same_bits(dg, column_sums_reference(s.rows, cols, [&](std::size_t r, std::size_t c) {
                            return g[r * cols + c] * (x[r * cols + c] * sc[c] + bs[c]);
                          })))
        << where;
    EXPECT_TRUE(same_bits(db, column_sums_reference(s.rows, cols, at(g)))) << where;

    std::vector<float> sums(cols), squares(cols);
    // With a null second pointer the kernel is held to plain column sums; with m it is held to
    // sums of squared deviations from m.
    ColumnSumRows(x.data(), nullptr, sums.data(), 0, s.rows, cols);
    ColumnSumRows(x.data(), m.data(), squares.data(), 0, s.rows, cols);
    EXPECT_TRUE(same_bits(sums, column_sums_reference(s.rows, cols, at(x)))) << where;
    EXPECT_TRUE(same_bits(squares, column_sums_reference(s.rows, cols, [&](std::size_t r, std::size_t c) {
                            const float u = x[r * cols + c] - m[c];
                            return u * u;
                          })))
        << where;

    // The f64 column sums: ascending rows per column, on every target.
    std::vector<double> wide(cols), wide_ref(cols, 0.0);
    ColumnSumRowsWide(x.data(), wide.data(), 0, s.rows, cols);
    for (std::size_t r = 0; r < s.rows; ++r)
      for (std::size_t c = 0; c < cols; ++c) wide_ref[c] += static_cast<double>(x[r * cols + c]);
    EXPECT_EQ(0, std::memcmp(wide.data(), wide_ref.data(), cols * sizeof(double))) << where;

    const float inv_count = 1.0f / static_cast<float>(s.rows);
    std::vector<float> dx(n), rdx(n), out(n), rout(n);
    // Here sc and bs are the scale and shift that normalise x as x * sc + bs. In the output call
    // below, bs stands in the place of beta instead, after (x - m) * sc * gm. t1 and t2 are
    // random, because the kernel takes them as plain inputs.
    ASSERT_TRUE(BatchNormGradRows(x.data(), g.data(), gm.data(), sc.data(), bs.data(), t1.data(), t2.data(),
                                  inv_count, dx.data(), 0, s.rows, cols));
    ASSERT_TRUE(BatchNormOutputRows(x.data(), m.data(), sc.data(), gm.data(), bs.data(), out.data(), 0, s.rows, cols));
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t c = i % cols;
      const float nd = x[i] * sc[c] + bs[c];
      // Same form as the layer-norm correction with the axes swapped: per-column terms, scaled by
      // the reciprocal of the row count.
      const float t = (nd * t2[c] + t1[c]) * inv_count;
      rdx[i] = (g[i] * gm[c] - t) * sc[c];
      rout[i] = ((x[i] - m[c]) * sc[c]) * gm[c] + bs[c];
    }
    EXPECT_TRUE(same_bits(dx, rdx)) << where;
    EXPECT_TRUE(same_bits(out, rout)) << where;
  }
}

void TestBatchNormRowKernelsFailOnNonFinite() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr std::size_t rows = 4;
  // Vector part and tail of a row, for a width with a tail on every target.
  for (const std::size_t at : {std::size_t{3}, std::size_t{2 * 19 + 18}}) {
    for (const bool in_gradient : {false, true}) {
      // The literal 19 in the positions above is this width and has to change with it: index 56 is
      // row 2, column 18, the last column.
      constexpr std::size_t cols = 19;
      auto x = values(rows * cols, 11, -1.0f, 1.0f);
      auto g = values(rows * cols, 12, -1.0f, 1.0f);
      (in_gradient ? g : x)[at] = nan;
      // Ones and zeros keep the other operands finite, so a failed check can come from the planted
      // NaN alone.
      const std::vector<float> ones(cols, 1.0f), zeros(cols, 0.0f);
      std::vector<float> out(rows * cols);
      EXPECT_FALSE(BatchNormGradRows(x.data(), g.data(), ones.data(), ones.data(), zeros.data(), ones.data(),
                                     ones.data(), 0.25f, out.data(), 0, rows, cols))
          << at << (in_gradient ? " gradient" : " input");
      // The output kernel takes no gradient, so it is tried just with the bad input.
      if (!in_gradient) {
        EXPECT_FALSE(BatchNormOutputRows(x.data(), zeros.data(), ones.data(), ones.data(), zeros.data(), out.data(),
                                         0, rows, cols))
            << at;
      }
    }
  }
}

}  // namespace
}  // namespace qn::nn::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "hwy/tests/hwy_gtest.h"

namespace qn::nn {
// Under HWY_ONCE, so the tests are registered a single time. The exported functions then run once
// for each compiled target that the machine supports.
HWY_BEFORE_TEST(NormKernelsSimd);
HWY_EXPORT_AND_TEST_P(NormKernelsSimd, TestLayerNormBackwardRowsMatchesReference);
HWY_EXPORT_AND_TEST_P(NormKernelsSimd, TestLayerNormBackwardRowsFailsOnNonFinite);
HWY_EXPORT_AND_TEST_P(NormKernelsSimd, TestBatchNormKernelsMatchReference);
HWY_EXPORT_AND_TEST_P(NormKernelsSimd, TestBatchNormRowKernelsFailOnNonFinite);
}  // namespace qn::nn
#endif
