/*
 * Checks Grünwald-Letnikov style fractional differencing of a short signal, the parsing of padding
 * modes, and the generation of coefficients that stops at a tolerance. The differencing tests pass
 * a signal, kernel length, padding and order to one call and compare the whole output exactly. The
 * coefficient tests check values, signs and where the sequence ends. The error tests pass several
 * bad arguments at once, so they also fix which check comes first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "frac/fractional.h"

namespace qn::frac::fractional {
namespace {

using qn::tensor::TensorError;

// Consecutive squares have small whole-number differences (3, 5, 7, 9) that floats hold exactly,
// which is why the results can be compared with EXPECT_EQ.
const std::vector<float> kSignal = {1.0f, 4.0f, 9.0f, 16.0f, 25.0f};

// A one-entry kernel holds just the leading coefficient 1, so neither the padding value 7 nor the
// order 0.37 may show in the output.
TEST(FracDiff, KernelOfOneIsIdentity) {
  auto y = fracdiff_gl_1d(kSignal, 1, PadMode::constant(7.0f), 0.37f);
  ASSERT_TRUE(y);
  EXPECT_EQ(*y, kSignal);
}

struct DiffCase {
  const char* name;
  PadMode mode;
  float alpha;
  std::size_t kernel;
  std::vector<float> expected;
};

// The padding stands in for the sample before the signal and so shows in the first output: 1 - 0 =
// 1 with zeros, 1 - 1 = 0 with the edge value, 1 - 2.5 = -1.5 with 2.5.
TEST(FracDiff, FirstDifferenceAndPadding) {
  const std::vector<DiffCase> cases = {
      // alpha 1: w = 1, -1, 0, ...
      {"constant zero pad", PadMode::constant(0.0f), 1.0f, 4, {1, 3, 5, 7, 9}},
      {"edge pad", PadMode::edge(), 1.0f, 4, {0, 3, 5, 7, 9}},
      {"constant 2.5 pad", PadMode::constant(2.5f), 1.0f, 2, {1.0f - 2.5f, 3, 5, 7, 9}},
      // alpha 2: w = 1, -2, 1: second difference.
      {"second difference", PadMode::constant(0.0f), 2.0f, 3, {1, 2, 2, 2, 2}},
      // Kernel longer than the signal reaches into the padding.
      {"long kernel edge", PadMode::edge(), 1.0f, 9, {0, 3, 5, 7, 9}},
  };
  for (const DiffCase& c : cases) {
    auto y = fracdiff_gl_1d(kSignal, c.kernel, c.mode, c.alpha);
    ASSERT_TRUE(y) << c.name;
    EXPECT_EQ(*y, c.expected) << c.name;
  }
}

TEST(FracDiff, HalfOrderCoefficients) {
  // w = 1, -0.5, -0.125: the response to an impulse is the kernel itself.
  const std::vector<float> impulse = {1.0f, 0.0f, 0.0f, 0.0f};
  auto y = fracdiff_gl_1d(impulse, 3, PadMode::constant(0.0f), 0.5f);
  ASSERT_TRUE(y);
  const std::vector<float> expected = {1.0f, -0.5f, -0.125f, 0.0f};
  EXPECT_EQ(*y, expected);
}

// Both the signal and the kernel length are bad in the first call, and the empty signal must win.
TEST(FracDiff, Errors) {
  auto empty = fracdiff_gl_1d({}, 0, PadMode::edge(), 0.5f);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), TensorError::Kind::EmptyInput);
  EXPECT_EQ(empty.error().message(), "xs must not be empty for this computation");
  auto zero_kernel = fracdiff_gl_1d(kSignal, 0, PadMode::edge(), 0.5f);
  ASSERT_FALSE(zero_kernel);
  EXPECT_EQ(zero_kernel.error().kind(), TensorError::Kind::InvalidDimensions);
  EXPECT_EQ(zero_kernel.error().message(), "invalid tensor dimensions (0 x 0)");
}

TEST(PadModeParse, LowerCasesAndRejects) {
  auto edge = PadMode::parse("EDGE", 5.0f);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->kind, PadMode::Kind::Edge);
  auto constant = PadMode::parse("Constant");
  ASSERT_TRUE(constant);
  EXPECT_EQ(constant->kind, PadMode::Kind::Constant);
  EXPECT_EQ(constant->value, 0.0f);
  EXPECT_EQ(PadMode::parse("constant", 2.5f)->value, 2.5f);
  EXPECT_EQ(PadMode::parse("reflect").error(), "unknown pad mode 'reflect', expected 'constant' or 'edge'");
  EXPECT_EQ(PadMode::parse("MiRRor").error(), "unknown pad mode 'mirror', expected 'constant' or 'edge'");
  // Only letter case is normalised: the leading space is kept, so the name is unknown.
  EXPECT_EQ(PadMode::parse(" edge").error(), "unknown pad mode ' edge', expected 'constant' or 'edge'");
}

struct AdaptiveCase {
  const char* name;
  float alpha;
  float tol;
  std::size_t max_len;
  std::vector<float> expected;
};

// The coefficient that falls below the tolerance is kept as the last entry: order 1 gives 1, -1, 0
// and ends there with length 3.
TEST(GlCoeffsAdaptive, StopsAtFirstSmallCoefficient) {
  const std::vector<AdaptiveCase> cases = {
      {"alpha 1", 1.0f, 1e-6f, 8192, {1.0f, -1.0f, 0.0f}},
      {"alpha 2", 2.0f, 1e-6f, 8192, {1.0f, -2.0f, 1.0f, -0.0f}},
      {"max_len 1", 0.3f, 1e-6f, 1, {1.0f}},
      {"max_len cuts", 0.5f, 1e-6f, 3, {1.0f, -0.5f, -0.125f}},
  };
  for (const AdaptiveCase& c : cases) {
    auto w = gl_coeffs_adaptive(c.alpha, c.tol, c.max_len);
    ASSERT_TRUE(w) << c.name;
    ASSERT_EQ(w->size(), c.expected.size()) << c.name;
    for (std::size_t k = 0; k < w->size(); ++k) {
      EXPECT_EQ((*w)[k], c.expected[k]) << c.name << " k=" << k;
      // EXPECT_EQ treats 0 and -0 as equal, so the sign bit needs its own check; order 2 must end
      // in -0.
      EXPECT_EQ(std::signbit((*w)[k]), std::signbit(c.expected[k])) << c.name << " k=" << k;
    }
  }
}

TEST(GlCoeffsAdaptive, UnreachableToleranceRunsToMaxLen) {
  auto w = gl_coeffs_adaptive(0.5f, std::numeric_limits<float>::denorm_min(), 500);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->size(), 500u);
  // NaN compares false with the tolerance, so the stop never triggers and the length limit alone
  // ends the run.
  auto nan = gl_coeffs_adaptive(std::numeric_limits<float>::quiet_NaN(), 1e-6f, 40);
  ASSERT_TRUE(nan);
  EXPECT_EQ(nan->size(), 40u);
  // A huge limit with an early stop is fine.
  auto big = gl_coeffs_adaptive(1.0f, 1e-6f, std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(big);
  // Storage must grow with the coefficients produced, since reserving max_len entries here could
  // not succeed.
  EXPECT_EQ(big->size(), 3u);
}

TEST(GlCoeffsAdaptive, Errors) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The length is checked before the tolerance: both are bad here.
  EXPECT_EQ(gl_coeffs_adaptive(0.5f, -1.0f, 0).error().message(), "kernel_len must be > 0");
  for (float tol : {0.0f, -0.0f, -1.0f, nan, inf}) {
    auto r = gl_coeffs_adaptive(0.5f, tol, 10);
    ASSERT_FALSE(r) << tol;
    EXPECT_EQ(r.error().message(), "tol must be > 0") << tol;
  }
}

}  // namespace
}  // namespace qn::frac::fractional
