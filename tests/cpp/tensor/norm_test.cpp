/*
 * Runs layer normalisation, scaled dot attention and the GELU backward pass on small inputs and
 * compares results, errors and recorded events with fixed expectations. For the first two, a plain
 * scalar loop computes the expected output: CPU kernels must reproduce it bit for bit in the main
 * comparisons, while GPU results are held to 1e-4. Error tables pair a faulty argument with the
 * exact error wanted, and some rows carry a second fault to pin the order of the checks. An
 * OpCapture is opened before the call whose events are read. The guards that set the strict
 * variable or inject a GPU failure act until their scope ends, so their position in a test decides
 * which calls they affect.
 */
#include "tensor/norm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "layer_norm_moments.h"
#include "op_capture.h"
#include "tensor/gpu/wgpu_dense.h"
#include "tensor/kernels/row_kernels.h"

namespace {

using namespace qn::tensor;
using namespace qn::tensor::optest;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// NaN compares unequal to itself, so a NaN payload is matched with isnan, while an infinity is
// matched by value and therefore by sign as well.
void expect_non_finite(const TensorError& e, const char* label, float value) {
  // A fatal assertion in a void helper leaves only the helper. The label and payload of an error
  // of another kind are then not read, but the calling test goes on with its next statement.
  ASSERT_EQ(e.kind(), TensorError::Kind::NonFiniteValue) << e.message();
  EXPECT_STREQ(e.label(), label);
  if (std::isnan(value))
    EXPECT_TRUE(std::isnan(e.f0())) << e.message();
  else
    EXPECT_EQ(e.f0(), value) << e.message();
}

// Compares the whole text, so that "device lost" from an explicit request and the longer "path
// failed (device lost); fallback disabled" from a strict automatic one cannot be mistaken for each
// other.
void expect_backend_failure(const TensorError& e, const std::string& text) {
  ASSERT_EQ(e.kind(), TensorError::Kind::BackendFailure) << e.message();
  EXPECT_STREQ(e.label(), "wgpu");
  EXPECT_EQ(e.text(), text);
}

// Compares the bytes of each float and not the values: -0 and +0 count as different, and a NaN
// equals a NaN of the same bits. The fatal assertion stops at the first difference, so a long
// tensor gives one message with the index.
void expect_bits_equal(const std::vector<float>& a, const std::vector<float>& b,
                       const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i)
    ASSERT_EQ(std::memcmp(&a[i], &b[i], sizeof(float)), 0)
        << what << " at " << i << ": " << a[i] << " vs " << b[i];
}

// Builds the 1 x cols shape that gamma and beta must have. A row of ones as gamma with a row of
// zeros as beta leaves the normalised values as the output.
Tensor ones_row(std::size_t cols, float v = 1.0f) {
  return make(1, cols, std::vector<float>(cols, v));
}

// ---- layer normalisation ----------------------------------------------------

// Layer normalisation as a plain per-row loop, without checks: the moments
// of layer_norm_moments.h, the f32 mean and denominator, then a division per
// element.
std::vector<float> reference_layer_norm(const std::vector<float>& x, const std::vector<float>* r,
                                        const std::vector<float>& gamma,
                                        const std::vector<float>& beta, float eps,
                                        std::size_t rows, std::size_t cols) {
  std::vector<float> out(x.size());
  for (std::size_t i = 0; i < rows; ++i) {
    // The residual is added in f32 each time a value is read, so the moments and the quotient
    // below see the same rounded sum.
    auto v = [&](std::size_t k) { return r ? x[i * cols + k] + (*r)[i * cols + k] : x[i * cols + k]; };
    double mean64 = 0, sumsq = 0;
    test::reference_moments(v, cols, mean64, sumsq);
    // The mean is narrowed to f32 before it is subtracted. Keeping it in f64 here would change the
    // last bits of the deviations, and the comparison is by bits.
    const float mean = static_cast<float>(mean64);
    const float denom = test::reference_denom(sumsq, cols, eps);
    // The order subtract, divide, multiply, add fixes where rounding happens. Multiplying by a
    // reciprocal of denom, or merging gamma into it, would give slightly different floats.
    for (std::size_t k = 0; k < cols; ++k) out[i * cols + k] = ((v(k) - mean) / denom) * gamma[k] + beta[k];
  }
  return out;
}

TEST(LayerNorm, MatchesTheReferenceArithmeticExactly) {
  struct Shape2 {
    std::size_t rows, cols;
  };
  // The sizes mix a single value, widths below and above 16 and row counts on both sides of 16.
  // For example 17 x 37 has one row beyond 16 and a tail of 5 columns after two steps of 16.
  const Shape2 shapes[] = {{1, 1},  {1, 5},     {7, 3},    {8, 64},  {9, 17},
                           {17, 37}, {32, 5}, {20, 1024}, {3, 4096}};
  for (const auto& s : shapes) {
    for (bool with_residual : {false, true}) {
      const auto x = pattern(s.rows * s.cols, 50.0f);
      auto r = pattern(s.rows * s.cols + 3, 2.0f);
      // The generated lists are longer than needed and are cut back here and below, since the
      // residual must have the shape of x, and gamma and beta exactly cols values.
      r.resize(s.rows * s.cols);
      const auto gamma = pattern(s.cols + 1, 1.5f);
      const auto beta = pattern(s.cols + 2, 0.5f);
      const std::vector<float> g(gamma.begin(), gamma.begin() + s.cols);
      const std::vector<float> b(beta.begin(), beta.begin() + s.cols);
      const Tensor rt = make(s.rows, s.cols, r);
      auto out = layer_norm_op(make(s.rows, s.cols, x), with_residual ? &rt : nullptr,
                               make(1, s.cols, g), make(1, s.cols, b), TensorBackend::Cpu, 1e-5f);
      ASSERT_TRUE(out) << out.error().message();
      expect_bits_equal(values(*out),
                        reference_layer_norm(x, with_residual ? &r : nullptr, g, b, 1e-5f, s.rows,
                                             s.cols),
                        std::to_string(s.rows) + "x" + std::to_string(s.cols));
    }
  }
}

// Rows that take each road of the kernel's quotient (v - mean) / denom (the
// common rows, rows whose mean is zero or tiny, rows with -0, tiny or huge
// values, and large gamma) all give exactly the division's values.
TEST(LayerNorm, RowsOfEveryKindMatchTheReferenceArithmeticExactly) {
  const std::size_t cols = 40;  // two 16-lane steps and a tail
  // The row index widens the range passed to pattern, so that two rows of the same kind do not
  // hold the same values.
  auto row = [&](int kind, std::size_t i) -> std::vector<float> {
    std::vector<float> v = pattern(cols, 3.0f + static_cast<float>(i));
    switch (kind) {
      case 0: break;                                      // common row
      case 1: for (std::size_t k = 0; k < cols; k += 2) v[k + 1] = -v[k]; break;  // mean 0
      // The pair at 4 and 5 becomes -0 and +0, which still adds up to zero, so the mean stays
      // zero. The deviation at 4 is then -0 - 0 = -0, a negative zero quotient.
      case 2: for (std::size_t k = 0; k < cols; k += 2) v[k + 1] = -v[k]; v[4] = -0.0f; v[5] = 0.0f; break;
      case 3: for (auto& e : v) e *= 1e-42f; break;       // subnormal values and mean
      case 4: for (auto& e : v) e *= 1e12f; break;        // denominator above 2^30
      case 5: v.assign(cols, 2.5f); v[7] = -1.0f; break;  // several values equal to the mean's neighbours
      case 6: v.assign(cols, 0.0f); break;                // constant zero row
    }
    return v;
  };
  const std::size_t rows = 35;  // two 16-row blocks and single rows
  std::vector<float> x;
  // The seven kinds alternate row by row, so one block of 16 rows contains each of them at least
  // twice and a block cannot be handled as if its rows were alike. Over 35 rows each kind comes up
  // five times.
  for (std::size_t i = 0; i < rows; ++i) {
    const auto r = row(static_cast<int>(i % 7), i);
    x.insert(x.end(), r.begin(), r.end());
  }
  for (float gamma_scale : {1.0f, 1e36f}) {
    std::vector<float> g = pattern(cols, 1.5f), b = pattern(cols + 1, 0.5f);
    b.resize(cols);
    // The absolute value and the small addend make gamma strictly positive, so multiplying by it
    // keeps the sign of the quotient. A value in a row of 40 lies at most sqrt(39), about 6.2,
    // deviations from the mean, which leaves products with a gamma near 1e36 finite.
    for (auto& e : g) e = std::fabs(e) * gamma_scale + 1e-3f;
    // With a quotient of -0 the sum is -0 + -0 = -0, but with +0 it is +0 + -0 = +0. A beta of +0
    // would give +0 in both cases and hide the difference.
    b[4] = -0.0f;  // keeps the sign of a zero quotient visible
    // Both values are above zero because the constant zero rows have no variance: their
    // denominator is sqrt(eps) and their quotient 0. With an epsilon of 0 they would be 0 / 0 and
    // the call would fail.
    for (float eps : {1e-5f, 0.5f}) {
      auto out = layer_norm_affine(make(rows, cols, x), make(1, cols, g), make(1, cols, b), eps);
      ASSERT_TRUE(out) << out.error().message();
      expect_bits_equal(values(*out), reference_layer_norm(x, nullptr, g, b, eps, rows, cols),
                        "gamma x" + std::to_string(gamma_scale) + " eps " + std::to_string(eps));
    }
  }
}

// Quotients (v - mean) / denom lying next to a rounding midpoint, the
// hardest inputs of a division done without the division instruction. Each
// row is [A, -A, p1, -p1, ..., p4, -p4] with the probes repeated four times:
// its sum is exactly 0 at every step, so mean = 0, and with A near 2^16 the
// probes' squares move the denominator d by about 2^-35 of it: d is fixed by
// A before the probes are chosen (a row where they do move it is skipped).
// With d = D 2^k (D odd, 24 bits), a probe P 2^j with
// P = (m D - r) / 2^25, m = r / D mod 2^25 odd and 25 bits, and a small odd r,
// has P / D = m / 2^25 - r / (D 2^25): a midpoint between two floats, missed
// by about r 2^-49 of it.
TEST(LayerNorm, QuotientsNextToRoundingMidpointsMatchTheDivision) {
  constexpr std::size_t kRows = 300;  // 16-row blocks and single rows
  constexpr std::size_t kProbes = 4, kRepeats = 4;
  constexpr std::size_t cols = 2 + 2 * kProbes * kRepeats;  // 34: sqrt(2 / 34) is irrational
  constexpr float eps = 1e-5f;
  std::vector<float> x;
  std::size_t rows = 0;
  // A step yields at most one row and many yield none, so the loop runs until 300 rows are found.
  // The limit on step turns a search that finds too few into a failure instead of an endless loop.
  for (std::uint32_t step = 0; rows < kRows; ++step) {
    ASSERT_LT(step, 4096u) << "too few denominators";
    // The values stay below 2^17 and are whole numbers, so they are exact in f32, and each step
    // gives another denominator to try.
    const float a = 65536.0f + 4.0f * static_cast<float>(step);
    const double sumsq = 2.0 * static_cast<double>(a * a);  // f32 squares
    const float denom = test::reference_denom(sumsq, cols, eps);
    int exp = 0;
    // frexp returns a fraction in [0.5, 1), so scaling by 2^24 gives a whole number of exactly 24
    // bits without rounding. The exponent is left unused, because a power of two does not change
    // how close a quotient lies to a midpoint.
    const auto d24 = static_cast<std::uint64_t>(std::ldexp(std::frexp(denom, &exp), 24));
    // An even number has no inverse modulo a power of two, so the construction below needs an odd
    // D.
    if ((d24 & 1) == 0) continue;
    std::uint64_t inv = d24;  // d24^-1 mod 2^25 by Newton's iteration
    // An odd number is its own inverse modulo 8, so the start has 3 correct low bits, and each
    // pass doubles them: 6, 12, 24, 48, then the full 64. The wrap-around of unsigned arithmetic
    // is the reduction modulo 2^64 that this relies on.
    for (int i = 0; i < 5; ++i) inv *= 2 - d24 * inv;
    std::vector<float> probes;
    // Takes r in the order 1, -1, 3, -3, up to 11, -11, so the probes nearest to a midpoint are
    // found first. The values stay odd, which keeps m odd.
    for (std::int64_t r = 1; probes.size() < kProbes && r < 13; r = r > 0 ? -r : 2 - r) {
      // Casting a negative r wraps modulo 2^64, and since 2^25 divides 2^64 the mask still yields
      // the right residue.
      const std::uint64_t m = (inv * static_cast<std::uint64_t>(r)) & ((std::uint64_t{1} << 25) - 1);
      // Only an odd m of 25 bits lies halfway between two 24-bit significands. A smaller m would
      // be a float itself and no midpoint.
      if (m < (std::uint64_t{1} << 24)) continue;
      // The division is exact since m * D leaves the remainder r modulo 2^25. The same steps with
      // D = 3 and modulus 32: the inverse is 11, r = 1 gives m = 11 and P = (33 - 1) / 32 = 1, and
      // 1/3 = 11/32 - 1/96. The product stays below 2^49, so it does not overflow.
      const std::uint64_t p24 = (m * d24 - static_cast<std::uint64_t>(r)) >> 25;
      // Holding P to 24 bits makes the conversion to float exact. A rounded P would no longer sit
      // beside its midpoint.
      if (p24 < (std::uint64_t{1} << 23) || p24 >= (std::uint64_t{1} << 24)) continue;
      probes.push_back(std::ldexp(static_cast<float>(p24), -27));  // in [1/16, 1/8)
    }
    if (probes.size() < kProbes) continue;  // the closest misses only
    std::vector<float> row{a, -a};
    for (std::size_t t = 0; t < kRepeats; ++t) {
      for (float p : probes) {
        row.push_back(p);
        row.push_back(-p);
      }
    }
    double mean64 = 0, with_probes = 0;
    test::reference_moments([&](std::size_t k) { return row[k]; }, cols, mean64, with_probes);
    // The comparison is exact because the probes were built for this one denominator. If it moved
    // by a single unit in the last place, their quotients would be ordinary ones and the row would
    // test nothing special.
    if (test::reference_denom(with_probes, cols, eps) != denom) continue;
    x.insert(x.end(), row.begin(), row.end());
    ++rows;
  }
  const std::vector<float> g(cols, 1.0f), b(cols, 0.0f);  // outputs are the quotients
  auto out = layer_norm_affine(make(kRows, cols, x), make(1, cols, g), make(1, cols, b), eps);
  ASSERT_TRUE(out) << out.error().message();
  expect_bits_equal(values(*out), reference_layer_norm(x, nullptr, g, b, eps, kRows, cols),
                    "near-midpoint quotients");
}

// Rows whose values share an offset far above their spread, where a variance
// taken as the mean of squares minus the squared mean cancels: each output
// against the normalisation in f64 of the same f32 values, through the
// operation with and without a residual (the residual holding part of the
// row).
TEST(LayerNorm, RowsWithALargeCommonOffsetMatchTheF64Normalisation) {
  struct Case {
    const char* name;
    std::vector<float> row;
    double tolerance;
  };
  // In the first case the squares are near 1e8, where neighbouring f32 values are 8 apart, while
  // the variance is only 1.25, so a difference of f32 squares could not resolve it. In the last
  // two cases 2e19 squared is 4e38, above the largest f32 of about 3.4e38.
  const Case cases[] = {
      {"offset 1e4", {10001, 10002, 10003, 10004}, 1e-6},
      {"offset 3e3", {3001, 3002, 3003, 3004, 3005, 3006}, 1e-6},
      {"offset 1e5", {100001, 100003, 100002, 100004, 100000}, 1e-6},
      {"offset 1e6", {1e6f + 1, 1e6f + 2, 1e6f + 3, 1e6f + 4}, 1e-6},
      {"squares beyond f32", {1, 2e19f, 3, 4}, 1e-6},
      {"near 1e19", {1e19f, 2e19f, 3e19f, 4e19f}, 1e-6},
  };
  for (const auto& c : cases) {
    const std::size_t cols = c.row.size();
    double mean = 0, var = 0;
    // The sums run in f64 and the variance is taken from deviations, not from squares of the
    // values, so the expected result does not suffer from the cancellation under test.
    for (float v : c.row) mean += v;
    mean /= static_cast<double>(cols);
    for (float v : c.row) var += (v - mean) * (v - mean);
    const double denom = std::sqrt(var / static_cast<double>(cols) + 1e-5);
    // The same row as x + residual, residual ones.
    std::vector<float> x(cols);
    // Both calls must normalise the same f32 row, so the split is asserted to be exact. Near 2e19
    // the 1 is smaller than the spacing of floats and is lost in both directions, which also gives
    // back the original value.
    for (std::size_t k = 0; k < cols; ++k) {
      x[k] = c.row[k] - 1.0f;
      ASSERT_EQ(x[k] + 1.0f, c.row[k]) << c.name;
    }
    const Tensor rt = ones_row(cols);
    auto plain = layer_norm_affine(make(1, cols, c.row), ones_row(cols), ones_row(cols, 0.0f), 1e-5f);
    auto added = layer_norm_affine_add(make(1, cols, x), rt, ones_row(cols), ones_row(cols, 0.0f), 1e-5f);
    // Looping over pointers checks the two results with the same code and leaves the result
    // objects in place.
    for (auto* out : {&plain, &added}) {
      ASSERT_TRUE(*out) << c.name << ": " << out->error().message();
      for (std::size_t k = 0; k < cols; ++k)
        EXPECT_NEAR(values(**out)[k], (c.row[k] - mean) / denom, c.tolerance) << c.name << " at " << k;
    }
  }
}

TEST(LayerNorm, StatedRowsAndEpsilonEdges) {
  auto out = layer_norm_affine(make(1, 4, {1, 2, 3, 4}), ones_row(4), ones_row(4, 0.0f), 1e-5f);
  ASSERT_TRUE(out);
  // The mean is 2.5 and the variance divides by the count: (2.25 + 0.25 + 0.25 + 2.25) / 4 = 1.25.
  // The first output is thus about -1.5 / 1.118 = -1.34.
  const float denom = std::sqrt(1.25f + 1e-5f);
  for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(values(*out)[k], (k + 1 - 2.5f) / denom);

  // Deviations of a constant row are 0, and the positive epsilon keeps the denominator above zero,
  // so gamma has no effect and the output is beta alone.
  auto constant = layer_norm_affine(make(1, 4, {2, 2, 2, 2}), ones_row(4), ones_row(4, 0.75f),
                                    1e-5f);
  ASSERT_TRUE(constant);
  EXPECT_EQ(values(*constant), std::vector<float>(4, 0.75f));

  // An epsilon of -0 is not less than zero and is accepted like 0. The row has mean 2 and variance
  // 1, so it gives exactly -1 and 1.
  auto negative_zero = layer_norm_affine(make(1, 2, {1, 3}), ones_row(2), ones_row(2, 0.0f), -0.0f);
  ASSERT_TRUE(negative_zero);
  EXPECT_EQ(values(*negative_zero), (std::vector<float>{-1, 1}));

  // The row 1, 3 again, now split between the input and the residual, so the result must be the
  // same.
  auto added = layer_norm_affine_add(make(1, 2, {1, 0}), make(1, 2, {0, 3}), ones_row(2),
                                     ones_row(2, 0.0f), 0.0f);
  ASSERT_TRUE(added);
  EXPECT_EQ(values(*added), (std::vector<float>{-1, 1}));
}

TEST(LayerNorm, ArgumentAndValueErrorsInTheirOrder) {
  const Tensor x = make(2, 4, {1, 2, 3, 4, 5, 6, 7, 8});
  const Tensor col_major_x = optest::in_layout(x, Layout::col_major());
  const Tensor g = ones_row(4), b = ones_row(4, 0.0f);
  const Tensor g_col = optest::in_layout(g, Layout::col_major());
  const Tensor residual = make(2, 4, std::vector<float>(8, 1.0f));
  const Tensor bad_residual = make(2, 4, {0, 0, 0, 0, 0, kInf, 0, 0});
  // The cases hold references and pointers, so the tensors they name must be declared before the
  // table and outlive the loop over it.
  struct Case {
    const char* name;
    const Tensor& x;
    const Tensor* residual;
    const Tensor& gamma;
    const Tensor& beta;
    float epsilon;
    TensorError want;
  };
  const Tensor wide_gamma = make(2, 4, std::vector<float>(8, 1.0f));
  const Tensor nan_x = make(2, 4, {1, 2, kNaN, 4, 5, 6, 7, 8});
  // The faulty value in nan_g is a negative infinity, so an error from it carries -inf, while
  // nan_x and nan_b carry NaN. This lets the payload show which tensor was reported.
  const Tensor nan_g = make(1, 4, {1, -kInf, 1, 1});
  const Tensor nan_b = make(1, 4, {0, 0, 0, kNaN});
  const Tensor empty_cols = make(3, 0, {});
  const Tensor wrong_residual = make(4, 2, std::vector<float>(8, 1.0f));
  const Tensor col_residual = optest::in_layout(residual, Layout::col_major());
  const Tensor constant_row = make(1, 4, {2, 2, 2, 2});
  // Finite statistics, but 3e38 - mean overflows.
  const Tensor deviation_overflows = make(1, 4, {3e38f, -3e38f, -3e38f, -3e38f});
  // Used as both input and residual: 3e38 + 3e38 is 6e38, beyond f32, although each operand passes
  // the finiteness check by itself.
  const Tensor huge_row = make(1, 4, {3e38f, 0, 0, 0});
  // The row has mean 0.5 and deviation 0.5, so its quotients are -1 and 1. With huge_gamma and
  // huge_beta the first output is -3e38 - 3e38, which overflows to -inf, and this is reported
  // rather than the +inf of the second.
  const Tensor two = make(1, 2, {0, 1});
  const Tensor huge_gamma = make(1, 2, {3e38f, 3e38f});
  const Tensor huge_beta = make(1, 2, {-3e38f, 3e38f});
  // A row long enough for the vector kernels, whose last value's output
  // overflows by its gamma alone (beta 0).
  std::vector<float> spike_values(40, 0.0f), spike_gamma_values(40, 1.0f);
  // The mean is 0.025 and the denominator about 0.156, so the last quotient is about 6.24, and
  // times 3e38 it overflows. At index 39 the value lies in the tail after two steps of 16, so a
  // check covering only full steps would miss it.
  spike_values.back() = 1.0f;
  spike_gamma_values.back() = 3e38f;
  const Tensor spike = make(1, 40, spike_values);
  const Tensor spike_gamma = make(1, 40, spike_gamma_values);
  const Tensor zero_beta = make(1, 40, std::vector<float>(40, 0.0f));
  // The cases with a negative or infinite epsilon expect the same error kind. The 3 x 0 input is
  // also given a gamma of width 4, which does not fit it, so that case shows the dimensions being
  // rejected before gamma's shape is compared.
  const Case cases[] = {
      {"negative epsilon", x, nullptr, g, b, -1e-9f,
       TensorError::non_finite_value("layernorm_epsilon", -1e-9f)},
      {"infinite epsilon", x, nullptr, g, b, kInf,
       TensorError::non_finite_value("layernorm_epsilon", kInf)},
      {"zero cols before layout", empty_cols, nullptr, g, b, 1e-5f,
       TensorError::invalid_dimensions(3, 0)},
      {"column-major input", col_major_x, nullptr, g, b, 1e-5f,
       TensorError::unsupported_layout("layer_norm input")},
      {"gamma of two rows", x, nullptr, wide_gamma, b, 1e-5f,
       TensorError::shape_mismatch({2, 4}, {1, 4})},
      {"beta of two rows", x, nullptr, g, wide_gamma, 1e-5f,
       TensorError::shape_mismatch({2, 4}, {1, 4})},
      {"column-major gamma", x, nullptr, g_col, b, 1e-5f,
       TensorError::unsupported_layout("layer_norm gamma")},
      {"column-major beta", x, nullptr, g, g_col, 1e-5f,
       TensorError::unsupported_layout("layer_norm beta")},
      {"infinite gamma", x, nullptr, nan_g, b, 1e-5f,
       TensorError::non_finite_value("layer_norm_gamma", -kInf)},
      {"residual shape", x, &wrong_residual, g, b, 1e-5f,
       TensorError::shape_mismatch({4, 2}, {2, 4})},
      {"residual layout", x, &col_residual, g, b, 1e-5f,
       TensorError::unsupported_layout("layer_norm residual")},
      {"infinite residual", x, &bad_residual, g, b, 1e-5f,
       TensorError::non_finite_value("layer_norm_residual", kInf)},
      {"constant row without epsilon", constant_row, nullptr, g, b, 0.0f,
       TensorError::non_finite_value("layer_norm_normed", kNaN)},
      {"deviation overflows", deviation_overflows, nullptr, g, b, 0.0f,
       TensorError::non_finite_value("layer_norm_normed", kInf)},
      {"input plus residual overflows", huge_row, &huge_row, g, b, 0.0f,
       TensorError::non_finite_value("layer_norm_value", kInf)},
      {"output overflows", two, nullptr, huge_gamma, huge_beta, 0.0f,
       TensorError::non_finite_value("layer_norm_output", -kInf)},
      {"output overflows by gamma alone", spike, nullptr, spike_gamma, zero_beta, 1e-5f,
       TensorError::non_finite_value("layer_norm_output", kInf)},
  };
  // Each case has its own capture, so an event left by one case cannot be taken for one of the
  // next.
  for (const auto& c : cases) {
    OpCapture cap;
    auto out = layer_norm_op(c.x, c.residual, c.gamma, c.beta, TensorBackend::Cpu, c.epsilon);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().kind(), c.want.kind()) << c.name << ": " << out.error().message();
    // The wanted payload may be NaN, which a plain comparison would never find equal, so this kind
    // goes through the helper.
    if (c.want.kind() == TensorError::Kind::NonFiniteValue)
      expect_non_finite(out.error(), c.want.label(), c.want.f0());
    else
      EXPECT_EQ(out.error(), c.want) << c.name << ": " << out.error().message();
    // A rejected call must leave no trace: neither an operation nor its metadata may be recorded,
    // even when the failure comes from the kernel after the arguments were accepted.
    EXPECT_TRUE(cap.ops().empty() && cap.metas().empty()) << c.name;
  }
  // The input is checked before gamma and beta.
  auto first = layer_norm_op(nan_x, nullptr, nan_g, nan_b, TensorBackend::Cpu, 1e-5f);
  ASSERT_FALSE(first);
  expect_non_finite(first.error(), "layer_norm_input", kNaN);
  // The residual has the wrong shape, yet the NaN of the input is reported, so the values of the
  // input are scanned before the residual's shape is looked at.
  auto before_residual = layer_norm_op(nan_x, &wrong_residual, g, b, TensorBackend::Cpu, 1e-5f);
  ASSERT_FALSE(before_residual);
  expect_non_finite(before_residual.error(), "layer_norm_input", kNaN);
  auto before_kernel = layer_norm_op(nan_x, &bad_residual, g, b, TensorBackend::Cpu, 1e-5f);
  ASSERT_FALSE(before_kernel);
  expect_non_finite(before_kernel.error(), "layer_norm_input", kNaN);
  // Beta is the only faulty tensor here, which lets the checks get as far as its values.
  auto beta_nan = layer_norm_op(x, nullptr, g, nan_b, TensorBackend::Cpu, 1e-5f);
  ASSERT_FALSE(beta_nan);
  expect_non_finite(beta_nan.error(), "layer_norm_beta", kNaN);
}

TEST(LayerNorm, FirstFailingRowWinsAcrossARowBlock) {
  // Row 2 fails (a constant row with epsilon 0), and so would row 5 (3e38 -
  // mean overflows): the earlier row is reported.
  std::vector<float> x = pattern(10 * 4, 3.0f);
  for (int k = 0; k < 4; ++k) x[2 * 4 + k] = 1.5f;
  // The mean of this row is (3e38 - 9e38) / 4 = -1.5e38, so its first deviation is 4.5e38 and
  // becomes +inf. The denominator, about 2.6e38, stays finite, so the quotient is +inf and differs
  // from the NaN of row 2.
  for (int k = 0; k < 4; ++k) x[5 * 4 + k] = k == 0 ? 3e38f : -3e38f;
  auto out = layer_norm_op(make(10, 4, x), nullptr, ones_row(4), ones_row(4, 0.0f),
                           TensorBackend::Cpu, 0.0f);
  ASSERT_FALSE(out);
  expect_non_finite(out.error(), "layer_norm_normed", kNaN);
  // One changed value gives row 2 a variance above zero, so it passes and row 5 becomes the first
  // row to fail.
  x[2 * 4] = 0.0f;
  auto later = layer_norm_op(make(10, 4, x), nullptr, ones_row(4), ones_row(4, 0.0f),
                             TensorBackend::Cpu, 0.0f);
  ASSERT_FALSE(later);
  expect_non_finite(later.error(), "layer_norm_normed", kInf);
}

TEST(LayerNorm, EventsOfTheCpuAndEmptyRoads) {
  {
    OpCapture cap;
    const Tensor r = make(2, 3, std::vector<float>(6, 0.5f));
    auto out = layer_norm_op(make(2, 3, pattern(6)), &r, ones_row(3), ones_row(3, 0.0f),
                             TensorBackend::Cpu, 0.1f);
    ASSERT_TRUE(out);
    ASSERT_EQ(cap.ops().size(), 1u);
    EXPECT_EQ(cap.ops()[0].op, "layer_norm");
    EXPECT_EQ(cap.ops()[0].input, (std::vector<std::size_t>{2, 3}));
    EXPECT_EQ(cap.ops()[0].output, (std::vector<std::size_t>{2, 3}));
    // The whole JSON text is compared, so an added, renamed or missing key fails the test. The
    // epsilon shows the digits of 0.1f widened to f64. Values such as 0.5 in the other tests are
    // exact in binary and print short.
    EXPECT_EQ(cap.single_meta().dump(),
              R"({"backend":"cpu","cols":3,"epsilon":0.10000000149011612,)"
              R"("flags":{"use_residual":true},"requested_backend":"cpu","rows":2})");
  }
  // A tensor without rows succeeds on the CPU even when the GPU is requested explicitly. The
  // events keep the two apart: the backend used is cpu, while the requested one is repeated as
  // given.
  for (auto request : {TensorBackend::Auto, TensorBackend::Wgpu}) {
    OpCapture cap;
    auto out = layer_norm_with_backend(make(0, 8, {}), ones_row(8), ones_row(8), request, 0.5f);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->rows(), 0u);
    EXPECT_EQ(out->cols(), 8u);
    EXPECT_EQ(cap.ops()[0].input, (std::vector<std::size_t>{0, 8}));
    const std::string requested = request == TensorBackend::Auto ? "auto" : "wgpu";
    EXPECT_EQ(cap.single_meta().dump(),
              R"({"backend":"cpu","cols":8,"epsilon":0.5,"flags":{"empty":true,)"
              R"("use_residual":false},"requested_backend":")" +
                  requested + R"(","rows":0})");
  }
}

class LayerNormGpu : public ::testing::Test {
 protected:
  // As a fixture member this is built before each test body and destroyed after it, so a strict
  // setting in the surrounding environment does not decide the outcome. A test can still lay its
  // own setting over it.
  ScopedEnv strict_off_{"QUENLITH_STRICT_GPU", std::nullopt};
};

TEST_F(LayerNormGpu, AutoTriesTheGpuFrom4096ValuesAndFallsBackUnlessStrict) {
  ScopedGpuFailure gpu("device lost");
  struct Case {
    std::size_t rows;
    bool strict;
    bool fails;
  };
  // 63 rows of 64 are 4032 values, below the limit: the strict call succeeds although the GPU is
  // set to fail, which proves that it was not tried. At 64 rows, 4096 values, the same strict
  // setting turns the failure into an error.
  const Case cases[] = {{63, true, false}, {64, false, false}, {64, true, true}};
  for (const auto& c : cases) {
    ScopedEnv strict("QUENLITH_STRICT_GPU",
                     c.strict ? std::optional<std::string>("true") : std::nullopt);
    OpCapture cap;
    auto out = layer_norm_affine(make(c.rows, 64, pattern(c.rows * 64)), ones_row(64),
                                 ones_row(64, 0.0f), 1e-5f);
    if (c.fails) {
      ASSERT_FALSE(out);
      expect_backend_failure(out.error(),
                             "layer_norm wgpu path failed (device lost); fallback disabled");
      continue;
    }
    ASSERT_TRUE(out) << c.rows;
    EXPECT_EQ(str_of(cap.single_meta(), "backend"), "cpu");
    EXPECT_EQ(str_of(cap.single_meta(), "requested_backend"), "auto");
    // The fallback of layer normalisation shows only in the backend field. The GELU backward
    // metadata, in contrast, has an entry for it.
    EXPECT_FALSE(cap.single_meta().contains("fallback"));
  }
}

TEST_F(LayerNormGpu, ExplicitRequestNeverFallsBack) {
  {
    // The injected failure is confined to this block, so that the availability query after it sees
    // the real state of the machine.
    ScopedGpuFailure gpu("no suitable WGPU adapter");
    auto out = layer_norm_with_backend(make(2, 4, pattern(8)), ones_row(4), ones_row(4),
                                       TensorBackend::Wgpu, 1e-5f);
    ASSERT_FALSE(out);
    expect_backend_failure(out.error(), "no suitable WGPU adapter");
  }
  // With a usable GPU this request could succeed, so the message expected below holds only where
  // there is none.
  if (wgpu_dense::is_available()) return;
  auto out = layer_norm_with_backend(make(2, 4, pattern(8)), ones_row(4), ones_row(4),
                                     TensorBackend::Wgpu, 1e-5f);
  ASSERT_FALSE(out);
  expect_backend_failure(out.error(), "layer_norm does not support shape 2x4 on the WGPU backend");
}

TEST_F(LayerNormGpu, APresentGpuAgreesWithTheCpu) {
  if (!wgpu_dense::is_available()) GTEST_SKIP() << "no usable GPU";
  const Tensor x = make(8, 48, pattern(8 * 48, 4.0f));
  const Tensor g = make(1, 48, pattern(48, 1.0f)), b = make(1, 48, pattern(48, 0.5f));
  // The CPU call runs before the capture is opened. Otherwise its own cpu event would be recorded
  // and break the count and the backend check at the end.
  auto cpu = layer_norm_with_backend(x, g, b, TensorBackend::Cpu, 1e-5f);
  OpCapture cap;
  auto gpu = layer_norm_with_backend(x, g, b, TensorBackend::Wgpu, 1e-5f);
  ASSERT_TRUE(cpu && gpu) << (gpu ? "" : gpu.error().message());
  for (std::size_t i = 0; i < 8 * 48; ++i)
    EXPECT_NEAR(values(*gpu)[i], values(*cpu)[i], 1e-4f) << i;
  ASSERT_EQ(cap.ops().size(), 1u);
  for (const auto& m : cap.metas()) EXPECT_NE(str_of(m.data, "backend"), "cpu");
}

TEST_F(LayerNormGpu, ANonFiniteGpuResultFailsAsTextOfTheGpuRoad) {
  if (!wgpu_dense::is_available()) GTEST_SKIP() << "no usable GPU";
  // The same numbers overflow to -inf on the CPU and give a NonFiniteValue error there. On the GPU
  // the condition is expected as a BackendFailure whose text names the value checked.
  auto out = layer_norm_with_backend(make(1, 2, {0, 1}), make(1, 2, {3e38f, 3e38f}),
                                     make(1, 2, {-3e38f, 3e38f}), TensorBackend::Wgpu, 0.0f);
  ASSERT_FALSE(out);
  ASSERT_EQ(out.error().kind(), TensorError::Kind::BackendFailure) << out.error().message();
  EXPECT_STREQ(out.error().label(), "wgpu");
  // rfind with start position 0 can match only at the beginning, so this tests for a prefix and
  // leaves the rest of the message open.
  EXPECT_EQ(out.error().text().rfind("non-finite value detected for layer_norm_output; ", 0), 0u)
      << out.error().text();
}

// ---- attention --------------------------------------------------------------

struct AttentionInputs {
  // Rows are grouped by context: q, k and v hold contexts * sequence rows of d values, z_bias one
  // value per key of a context, and attn_bias one value per query and key. Query j of context c is
  // row c * sequence + j.
  std::size_t contexts, sequence, d;
  std::vector<float> q, k, v, z_bias, attn_bias;
};

// A different number of leading values is dropped for each input after q, so that inputs drawn
// from the same generator do not start alike. The range argument scales only q and k, which sets
// the size of the logits, while v and the biases keep fixed ranges.
AttentionInputs attention_inputs(std::size_t c, std::size_t s, std::size_t d, float range) {
  AttentionInputs in{c, s, d, {}, {}, {}, {}, {}};
  in.q = pattern(c * s * d + 1, range);
  in.q.resize(c * s * d);
  in.k = pattern(c * s * d + 2, range);
  in.k.erase(in.k.begin(), in.k.begin() + 2);
  in.v = pattern(c * s * d + 5, 2.0f);
  in.v.erase(in.v.begin(), in.v.begin() + 5);
  in.z_bias = pattern(c * s + 7, 1.0f);
  in.z_bias.erase(in.z_bias.begin(), in.z_bias.begin() + 7);
  in.attn_bias = pattern(c * s * s + 11, 1.0f);
  in.attn_bias.erase(in.attn_bias.begin(), in.attn_bias.begin() + 11);
  return in;
}

// The per-query online softmax as a plain loop; the blocked kernel must match
// it bit for bit.
std::vector<float> reference_attention(const AttentionInputs& in, float scale, bool use_z,
                                       bool use_attn) {
  const std::size_t s = in.sequence, d = in.d;
  std::vector<float> out(in.contexts * s * d, 0.0f);
  for (std::size_t c = 0; c < in.contexts; ++c) {
    for (std::size_t j = 0; j < s; ++j) {
      const std::size_t row = c * s + j;
      float* acc = out.data() + row * d;
      // Before the first key there is no maximum and no weight. The zero denom makes g zero
      // without evaluating the exponential of -inf, so the first key simply takes over the result.
      float m = -kInf, denom = 0.0f;
      for (std::size_t key = 0; key < s; ++key) {
        float e = 0.0f;
        // The products are added one by one from index 0. Another order of summation would round
        // differently and break the comparison by bits.
        for (std::size_t l = 0; l < d; ++l) e += in.q[row * d + l] * in.k[(c * s + key) * d + l];
        e = e * scale;
        if (use_z) e += in.z_bias[c * s + key];
        if (use_attn) e += in.attn_bias[row * s + key];
        // The new maximum is at least as large as both operands, so both exponents below are at
        // most 0 and the exponentials cannot overflow, however large the logits are.
        const float mp = m > e ? m : e;
        // The old weights were relative to the old maximum and are rescaled to the new one. With
        // logits 0 and 1, the second key gives g = exp(-1) = 0.368, h = 1 and dp = 1.368, so a =
        // 0.269 and b = 0.731, the softmax of the two.
        const float g = denom > 0.0f ? denom * detail::exp_f32(m - mp) : 0.0f;
        const float h = detail::exp_f32(e - mp);
        const float dp = h + g;
        // The shares a and b add up to about 1, so acc is a finished weighted mean after each key
        // and needs no division at the end. The test on dp keeps a zero sum from giving 0 / 0.
        const float a = dp > 0.0f ? g / dp : 0.0f;
        const float b = dp > 0.0f ? h / dp : 0.0f;
        for (std::size_t t = 0; t < d; ++t)
          acc[t] = in.v[(c * s + key) * d + t] * b + acc[t] * a;
        m = mp;
        denom = dp;
      }
    }
  }
  return out;
}

// Both bias tensors are built in any case and live until the call returns. The flags only decide
// whether their address or null is passed.
Result<Tensor> run_attention(const AttentionInputs& in, float scale, bool use_z, bool use_attn,
                             TensorBackend backend = TensorBackend::Cpu) {
  const std::size_t rows = in.contexts * in.sequence;
  const Tensor zb = make(in.contexts, in.sequence, in.z_bias);
  const Tensor ab = make(rows, in.sequence, in.attn_bias);
  return scaled_dot_attention_with_backend(make(rows, in.d, in.q), make(rows, in.d, in.k),
                                           make(rows, in.d, in.v), in.contexts, in.sequence, scale,
                                           use_z ? &zb : nullptr, use_attn ? &ab : nullptr,
                                           backend);
}

TEST(Attention, BlockedKernelEqualsThePerQueryLoop) {
  struct Case {
    std::size_t contexts, sequence, d;
  };
  const Case cases[] = {{1, 1, 1},  {1, 5, 3},   {2, 16, 32}, {3, 17, 64},
                        {1, 33, 70}, {2, 40, 20}, {1, 4, 100},
                        {2, 200, 16}};  // query blocks split over the pool, the last one partial
  for (const auto& c : cases) {
    // Counting from 0 to 3 covers the four combinations, with bit 0 for z_bias and bit 1 for
    // attn_bias.
    for (int biases = 0; biases < 4; ++biases) {
      const bool use_z = biases & 1, use_attn = biases & 2;
      const auto in = attention_inputs(c.contexts, c.sequence, c.d, 1.5f);
      const float scale = 1.0f / std::sqrt(static_cast<float>(c.d));
      auto out = run_attention(in, scale, use_z, use_attn);
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(out->rows(), c.contexts * c.sequence);
      EXPECT_EQ(out->cols(), c.d);
      expect_bits_equal(values(*out), reference_attention(in, scale, use_z, use_attn),
                        std::to_string(c.contexts) + "x" + std::to_string(c.sequence) + "x" +
                            std::to_string(c.d) + " biases " + std::to_string(biases));
    }
  }
}

TEST(Attention, SingleKeyAndEqualLogits) {
  // The softmax over a single key gives it the weight 1, whatever the scale and biases are, so the
  // output must equal v exactly.
  auto single = attention_inputs(3, 1, 5, 2.0f);
  auto out = run_attention(single, 0.7f, true, true);
  ASSERT_TRUE(out);
  EXPECT_EQ(values(*out), single.v);

  auto equal = attention_inputs(1, 6, 4, 2.0f);
  // Zero queries make the logits equal, so each key weighs 1/6 and each query returns the mean of
  // the values. The running shares 1/2, 1/3 and so on are rounded, hence a tolerance and not
  // equality.
  std::fill(equal.q.begin(), equal.q.end(), 0.0f);
  auto mean = run_attention(equal, 1.0f, false, false);
  ASSERT_TRUE(mean);
  for (std::size_t t = 0; t < 4; ++t) {
    double want = 0;
    for (std::size_t key = 0; key < 6; ++key) want += equal.v[key * 4 + t];
    for (std::size_t j = 0; j < 6; ++j)
      EXPECT_NEAR(values(*mean)[j * 4 + t], want / 6.0, 1e-6) << j << "," << t;
  }
}

TEST(Attention, ArgumentErrorsInTheirOrder) {
  const Tensor q = make(4, 2, pattern(8)), k = make(4, 2, pattern(8)), v = make(4, 2, pattern(8));
  const Tensor k_wide = make(4, 3, pattern(12)), v_wide = make(4, 3, pattern(12));
  const Tensor zb_bad = make(4, 1, pattern(4)), ab_bad = make(4, 4, pattern(16));
  const Tensor zb = make(2, 2, pattern(4)), ab = make(4, 2, pattern(8));
  const Tensor nan_q = make(4, 2, {0, 0, 0, kNaN, 0, 0, 0, 0});
  const Tensor inf_k = make(4, 2, {0, 0, 0, 0, 0, 0, 0, kInf});
  const Tensor nan_v = make(4, 2, {kNaN, 0, 0, 0, 0, 0, 0, 0});
  const Tensor inf_zb = make(2, 2, {0, -kInf, 0, 0});
  const Tensor nan_ab = make(4, 2, {0, 0, 0, 0, 0, 0, 0, kNaN});
  // 2^63 contexts times a sequence of 4 is 2^65, which would wrap to 0 in 64 bits. The expected
  // error gives the largest count of contexts that still fits, the 64-bit maximum divided by 4.
  const std::size_t big = std::size_t{1} << 63;
  struct Case {
    const char* name;
    const Tensor &q, &k, &v;
    std::size_t contexts, sequence;
    float scale;
    const Tensor *zb, *ab;
    TensorError want;
  };
  // From the scale case to the z_bias case, each row also carries a fault that belongs to a later
  // check. The scale case has a NaN query, the query case an infinite key, and so on, so a changed
  // order of checks would show as a different label.
  const Case cases[] = {
      {"contexts x sequence overflows", q, k, v, big, 4, 1.0f, nullptr, nullptr,
       TensorError::tensor_volume_exceeded("attention contexts*sequence", big,
                                           std::numeric_limits<std::uint64_t>::max() / 4)},
      {"query rows", q, k, v, 3, 1, 1.0f, nullptr, nullptr,
       TensorError::shape_mismatch({4, 2}, {3, 2})},
      {"key shape", q, k_wide, v, 2, 2, 1.0f, nullptr, nullptr,
       TensorError::shape_mismatch({4, 3}, {4, 2})},
      {"value shape", q, k, v_wide, 2, 2, 1.0f, nullptr, nullptr,
       TensorError::shape_mismatch({4, 3}, {4, 2})},
      {"z_bias shape", q, k, v, 2, 2, 1.0f, &zb_bad, nullptr,
       TensorError::shape_mismatch({4, 1}, {2, 2})},
      {"attn_bias shape", q, k, v, 2, 2, 1.0f, nullptr, &ab_bad,
       TensorError::shape_mismatch({4, 4}, {4, 2})},
      {"scale", nan_q, k, v, 2, 2, kInf, nullptr, nullptr,
       TensorError::non_finite_value("scaled_dot_attention_scale", kInf)},
      {"query", nan_q, inf_k, v, 2, 2, 1.0f, nullptr, nullptr,
       TensorError::non_finite_value("scaled_dot_attention_query", kNaN)},
      {"key", q, inf_k, nan_v, 2, 2, 1.0f, nullptr, nullptr,
       TensorError::non_finite_value("scaled_dot_attention_key", kInf)},
      {"value", q, k, nan_v, 2, 2, 1.0f, &inf_zb, nullptr,
       TensorError::non_finite_value("scaled_dot_attention_value", kNaN)},
      {"z_bias", q, k, v, 2, 2, 1.0f, &inf_zb, &nan_ab,
       TensorError::non_finite_value("scaled_dot_attention_z_bias", -kInf)},
      {"attn_bias", q, k, v, 2, 2, 1.0f, &zb, &nan_ab,
       TensorError::non_finite_value("scaled_dot_attention_attn_bias", kNaN)},
  };
  for (const auto& c : cases) {
    OpCapture cap;
    auto out = scaled_dot_attention_with_backend(c.q, c.k, c.v, c.contexts, c.sequence, c.scale,
                                                 c.zb, c.ab, TensorBackend::Cpu);
    ASSERT_FALSE(out) << c.name;
    if (c.want.kind() == TensorError::Kind::NonFiniteValue)
      expect_non_finite(out.error(), c.want.label(), c.want.f0());
    else
      EXPECT_EQ(out.error(), c.want) << c.name << ": " << out.error().message();
    EXPECT_TRUE(cap.ops().empty() && cap.metas().empty()) << c.name;
  }
}

TEST(Attention, OverflowsInsideTheKernelReportTheFirstFailingStep) {
  struct Case {
    const char* name;
    std::size_t poisoned_query;  // of 20 queries in one context
    float q_value, k_value, scale, z_value;
    const char* label;
  };
  // The products show which step overflows first. 1e30 * 1e30 is already too large as a dot
  // product. 1e19 * 1e19 = 1e38 fits, but times 1e3 it does not. 1.7e38 fits too, and only adding
  // the bias of 3.3e38 carries it past the limit.
  const Case cases[] = {
      {"dot product", 0, 1e30f, 1e30f, 1.0f, 0.0f, "scaled_dot_attention_dot"},
      {"scaled logit in the second block", 17, 1e19f, 1e19f, 1e3f, 0.0f,
       "scaled_dot_attention_logit"},
      {"z_bias pushes the logit over", 5, 1.7e19f, 1e19f, 1.0f, 3.3e38f,
       "scaled_dot_attention_logit"},
  };
  for (const auto& c : cases) {
    auto in = attention_inputs(1, 20, 2, 0.5f);
    // Only the first component of each key is large. The other queries have small values there, so
    // their logits stay finite and the poisoned query is the one that fails.
    for (std::size_t key = 0; key < 20; ++key) in.k[key * 2] = c.k_value;
    in.z_bias.assign(20, c.z_value);
    in.q[c.poisoned_query * 2] = c.q_value;
    auto out = run_attention(in, c.scale, c.z_value != 0.0f, false);
    ASSERT_FALSE(out) << c.name;
    expect_non_finite(out.error(), c.label, kInf);
  }
}

// With the queries of one context split over the pool, the failure reported
// is still the one of the earliest failing query.
TEST(Attention, TheEarliestFailingQueryBlockIsReported) {
  auto in = attention_inputs(1, 300, 8, 0.5f);
  for (std::size_t key = 0; key < 300; ++key) in.k[key * 8] = 1e19f;
  in.q[250 * 8] = 1e30f;  // a later block: the dot product overflows
  in.q[70 * 8] = 1e19f;   // the second block: the scaled logit overflows
  auto out = run_attention(in, 1e3f, false, false);
  ASSERT_FALSE(out);
  // The two failures carry different labels, so the label alone tells which query was reported:
  // the logit belongs to query 70 and the dot product to query 250.
  expect_non_finite(out.error(), "scaled_dot_attention_logit", kInf);
}

// A non-finite input is reported under its input label, before any failure of
// the kernel's own steps, also when it sits in the last value of an input that
// the pool splits over several threads.
TEST(Attention, NonFiniteInputsOutrankKernelFailures) {
  struct Case {
    const char* name;
    // A pointer to member lets one table name which input to spoil. It is applied to a fresh set
    // of inputs in each case.
    std::vector<float> AttentionInputs::*input;
    std::size_t position;  // from the end of that input
    float value;
    bool kernel_overflow;  // also make the first query's dot product overflow
    const char* label;
  };
  const Case cases[] = {
      {"last query value", &AttentionInputs::q, 1, kNaN, false, "scaled_dot_attention_query"},
      {"last key value", &AttentionInputs::k, 1, -kInf, false, "scaled_dot_attention_key"},
      {"last value", &AttentionInputs::v, 1, kInf, false, "scaled_dot_attention_value"},
      {"value after an overflowing dot", &AttentionInputs::v, 1, kNaN, true,
       "scaled_dot_attention_value"},
      {"last z_bias", &AttentionInputs::z_bias, 1, kNaN, false, "scaled_dot_attention_z_bias"},
      {"attn_bias after an overflowing dot", &AttentionInputs::attn_bias, 3, kInf, true,
       "scaled_dot_attention_attn_bias"},
  };
  for (const auto& c : cases) {
    // The 520 rows of 16 make inputs of 8320 values, and attn_bias has 67600, so the last value
    // lies far from the start of the scan.
    auto in = attention_inputs(4, 130, 16, 0.5f);
    if (c.kernel_overflow) {
      // Both values are finite and pass the input checks, but their product of 1e60 overflows in
      // the first query. The error of the spoiled input must still be the one reported.
      in.q[0] = 1e30f;
      in.k[0] = 1e30f;
    }
    // This name hides the helper function values inside the loop body. The reference writes
    // straight into the inputs used by the call below.
    auto& values = in.*c.input;
    values[values.size() - c.position] = c.value;
    auto out = run_attention(in, 0.25f, true, true);
    ASSERT_FALSE(out) << c.name;
    expect_non_finite(out.error(), c.label, c.value);
  }
}

TEST(Attention, EmptyResultsAndCpuEvents) {
  for (auto request : {TensorBackend::Cpu, TensorBackend::Wgpu}) {
    OpCapture cap;
    // Zero contexts give zero rows whatever the sequence is, so the width of 3 is the only size
    // left to carry over to the result.
    auto out = scaled_dot_attention_with_backend(make(0, 3, {}), make(0, 3, {}), make(0, 3, {}),
                                                 0, 5, 0.25f, nullptr, nullptr, request);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->rows(), 0u);
    EXPECT_EQ(out->cols(), 3u);
    EXPECT_EQ(cap.ops()[0].op, "scaled_dot_attention");
    EXPECT_EQ(cap.ops()[0].input, (std::vector<std::size_t>{0, 3}));
    const std::string requested = request == TensorBackend::Cpu ? "cpu" : "wgpu";
    EXPECT_EQ(cap.single_meta().dump(),
              R"({"backend":"cpu","contexts":0,"flags":{"empty":true,"use_attn_bias":false,)"
              R"("use_z_bias":false},"head_dim":3,"requested_backend":")" +
                  requested + R"(","scale":0.25,"sequence":5})");
  }
  OpCapture cap;
  const auto in = attention_inputs(2, 3, 4, 1.0f);
  auto out = run_attention(in, 0.5f, true, false);
  ASSERT_TRUE(out);
  // One 6 x 4 shape is recorded as input although three tensors go in. The GELU backward event
  // lists the shapes of both of its inputs.
  EXPECT_EQ(cap.ops()[0].input, (std::vector<std::size_t>{6, 4}));
  EXPECT_EQ(cap.ops()[0].output, (std::vector<std::size_t>{6, 4}));
  EXPECT_EQ(cap.single_meta().dump(),
            R"({"backend":"cpu","contexts":2,"flags":{"use_attn_bias":false,"use_z_bias":true},)"
            R"("head_dim":4,"requested_backend":"cpu","scale":0.5,"sequence":3})");
}

TEST(Attention, GpuRequestsFollowTheirRule) {
  ScopedEnv strict_off("QUENLITH_STRICT_GPU", std::nullopt);
  const auto in = attention_inputs(1, 4, 2, 1.0f);
  // Stays in force to the end of the test, so the explicit, automatic and strict requests below
  // meet the same failure.
  ScopedGpuFailure gpu("no suitable WGPU adapter");
  auto explicit_gpu = run_attention(in, 1.0f, false, false, TensorBackend::Wgpu);
  ASSERT_FALSE(explicit_gpu);
  expect_backend_failure(explicit_gpu.error(), "no suitable WGPU adapter");
  {
    OpCapture cap;
    // Even this 4 x 2 input tries the GPU under Auto, as the strict request further down shows by
    // failing, so attention does not share the limit of 4096 values.
    auto fallback = run_attention(in, 1.0f, false, false, TensorBackend::Auto);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(values(*fallback), reference_attention(in, 1.0f, false, false));
    EXPECT_EQ(str_of(cap.single_meta(), "requested_backend"), "auto");
  }
  // The value 1 switches strict mode on just as true does in the layer normalisation test. Locals
  // are destroyed in reverse order, so this setting is undone before the outer one.
  ScopedEnv strict("QUENLITH_STRICT_GPU", "1");
  auto strict_auto = run_attention(in, 1.0f, false, false, TensorBackend::Auto);
  ASSERT_FALSE(strict_auto);
  expect_backend_failure(strict_auto.error(),
                         "scaled_dot_attention wgpu path failed (no suitable WGPU adapter); "
                         "fallback disabled");
}

TEST(Attention, APresentGpuAgreesWithTheCpu) {
  if (!wgpu_dense::is_available()) GTEST_SKIP() << "no usable GPU";
  const auto in = attention_inputs(2, 12, 16, 1.0f);
  auto gpu = run_attention(in, 0.25f, true, true, TensorBackend::Wgpu);
  ASSERT_TRUE(gpu) << gpu.error().message();
  // The GPU is measured against the plain loop and not against the CPU kernel, so an error in that
  // kernel cannot affect this test.
  const auto want = reference_attention(in, 0.25f, true, true);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(values(*gpu)[i], want[i], 1e-4f) << i;
}

// ---- GELU backward ----------------------------------------------------------

TEST(GeluBackward, StatedPointsAndTheDerivativeOfTheTanhForm) {
  const std::vector<float> z = {0.0f, 10.0f, -10.0f, 0.5f, -1.25f, 3.0f};
  const std::vector<float> grad = {2.0f, 3.0f, 4.0f, 1.0f, -2.0f, 0.5f};
  auto out = gelu_backward_with_backend(make(2, 3, z), make(2, 3, grad), TensorBackend::Cpu);
  ASSERT_TRUE(out);
  const auto got = values(*out);
  // The slope at 0 is exactly 0.5, and times the gradient 2 this is 1. At 10 and -10 the tanh has
  // saturated in f32, so the slopes are 1 and 0 and the results 3 and 0 are exact.
  EXPECT_EQ(got[0], 1.0f);
  EXPECT_EQ(got[1], 3.0f);
  EXPECT_EQ(got[2], 0.0f);
  auto gelu = [](double x) {
    return 0.5 * x * (1.0 + std::tanh(0.7978845608028654 * (x + 0.044715 * x * x * x)));
  };
  for (std::size_t i = 3; i < z.size(); ++i) {
    const double h = 1e-4;
    // A central difference in f64 has an error of the order of h squared, about 1e-8, far below
    // the tolerance, so what is measured is the f32 result.
    const double slope = (gelu(z[i] + h) - gelu(z[i] - h)) / (2 * h);
    EXPECT_NEAR(got[i], slope * grad[i], 2e-5) << z[i];
  }
}

TEST(GeluBackward, ShapeMismatchAndNoFinitenessChecks) {
  auto bad = gelu_backward_with_backend(make(2, 3, pattern(6)), make(3, 2, pattern(6)),
                                        TensorBackend::Cpu);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), TensorError::shape_mismatch({2, 3}, {3, 2}));
  // Unlike the other two operations, this one passes non-finite values through and succeeds. The
  // slope at 1 is positive, so an infinite gradient stays +inf.
  auto nan = gelu_backward_with_backend(make(1, 2, {kNaN, 1.0f}), make(1, 2, {1.0f, kInf}),
                                        TensorBackend::Cpu);
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(values(*nan)[0]));
  EXPECT_EQ(values(*nan)[1], kInf);
}

TEST(GeluBackward, RoadsAndTheirEvents) {
  ScopedEnv strict_off("QUENLITH_STRICT_GPU", std::nullopt);
  const Tensor z = make(2, 2, pattern(4)), grad = make(2, 2, pattern(4, 2.0f));
  {
    OpCapture cap;
    auto out = gelu_backward_with_backend(z, grad, TensorBackend::Cpu);
    ASSERT_TRUE(out);
    // The two input shapes are joined into one list, first z and then the gradient.
    EXPECT_EQ(cap.ops()[0].input, (std::vector<std::size_t>{2, 2, 2, 2}));
    EXPECT_EQ(cap.ops()[0].output, (std::vector<std::size_t>{2, 2}));
    // The fallback entry is present with null fields when the CPU was asked for directly, so a
    // reader of the events finds the key on the CPU road in either case.
    EXPECT_EQ(cap.single_meta().dump(),
              R"({"backend":"cpu","cols":2,"fallback":{"from":null,"message":null},)"
              R"("requested_backend":"cpu","rows":2})");
  }
  if (wgpu_dense::is_available()) {
    OpCapture cap;
    // The GPU call comes first because the check below reads the first recorded metadata. That
    // record has no fallback entry.
    auto gpu = gelu_backward_with_backend(z, grad, TensorBackend::Wgpu);
    auto cpu = gelu_backward_with_backend(z, grad, TensorBackend::Cpu);
    ASSERT_TRUE(gpu && cpu) << (gpu ? "" : gpu.error().message());
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(values(*gpu)[i], values(*cpu)[i], 1e-4f);
    EXPECT_EQ(cap.metas().front().data.dump(),
              R"({"backend":"wgpu_dense","cols":2,"requested_backend":"wgpu","rows":2})");
  }
  // Placed after the comparison with a real GPU, which an injected failure would break. It then
  // covers the remaining calls of the test.
  ScopedGpuFailure gpu("device lost");
  {
    OpCapture cap;
    auto out = gelu_backward_with_backend(z, grad, TensorBackend::Auto);
    ASSERT_TRUE(out);
    // After a fallback the entry names the backend that failed and its message, so the cause stays
    // visible although the call succeeded.
    EXPECT_EQ(cap.single_meta().dump(),
              R"({"backend":"cpu","cols":2,"fallback":{"from":"wgpu","message":"device lost"},)"
              R"("requested_backend":"auto","rows":2})");
  }
  auto explicit_gpu = gelu_backward_with_backend(z, grad, TensorBackend::Wgpu);
  ASSERT_FALSE(explicit_gpu);
  expect_backend_failure(explicit_gpu.error(), "device lost");
  ScopedEnv strict("QUENLITH_STRICT_GPU", "1");
  auto strict_auto = gelu_backward_with_backend(z, grad, TensorBackend::Auto);
  ASSERT_FALSE(strict_auto);
  expect_backend_failure(strict_auto.error(),
                         "gelu_backward wgpu path failed (device lost); fallback disabled");
}

}  // namespace
