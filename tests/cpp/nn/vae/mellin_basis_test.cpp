/*
 * Checks that a MellinBasis is built with the right exponents and that project raises each input's
 * magnitude to its exponent, keeps the sign and scales the result to unit length.
 */
#include "nn/vae/mellin_basis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using qn::nn::vae::MellinBasis;

TEST(MellinBasis, RampAndConstantExponents) {
  // A ramp includes both ends, so five points from 0.5 to 2 are 1.5 / 4 = 0.375 apart. A ramp of 0
  // or 1 points holds just the start, while a constant basis of 0 is empty. The values are exact
  // in binary, which allows ==.
  const struct {
    MellinBasis basis;
    std::vector<double> exponents;
  } cases[] = {
      {MellinBasis::ramp(3, 0.0, 1.0), {0.0, 0.5, 1.0}},
      {MellinBasis::ramp(5, 0.5, 2.0), {0.5, 0.875, 1.25, 1.625, 2.0}},
      {MellinBasis::ramp(0, 0.5, 2.0), {0.5}},
      {MellinBasis::ramp(1, 0.5, 2.0), {0.5}},
      {MellinBasis::constant(0, 2.0), {}},
      {MellinBasis::constant(3, -1.5), {-1.5, -1.5, -1.5}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.basis.exponents(), c.exponents);
    EXPECT_EQ(c.basis.dimension(), c.exponents.size());
  }
}

TEST(MellinBasis, ProjectsSignedPowersToUnitLength) {
  const double r = 1.0 / std::sqrt(2.0);
  // With exponents {2} and input {2, 3} the powers are 4 and 3, and their length 5 gives 0.8 and
  // 0.6. A NaN also counts as 1e-9. Squaring 3e200 would overflow, so a plain sum of squares
  // cannot give the length.
  const struct {
    std::vector<double> exponents;
    std::vector<double> input;
    std::vector<double> expected;
  } cases[] = {
      {{}, {1, 2}, {1 / std::sqrt(5.0), 2 / std::sqrt(5.0)}},          // no exponent: power 1
      {{1, 1}, {3, -4}, {0.6, -0.8}},
      {{2, 2}, {1, 2}, {1 / std::sqrt(17.0), 4 / std::sqrt(17.0)}},
      {{1, 1}, {0, 0}, {r, r}},                                        // zeros count as 1e-9
      {{1, 1}, {-0.0, 0}, {-r, r}},                                    // the sign bit of -0.0 is kept
      {{2}, {2, 3}, {4 / 5.0, 3 / 5.0}},                               // the tail keeps power 1
      {{1, 1, 7}, {3, 4}, {0.6, 0.8}},                                 // extra exponents unused
      {{1, 1}, {NAN, 1}, {1e-9 / std::hypot(1e-9, 1.0), 1 / std::hypot(1e-9, 1.0)}},
      {{1}, {}, {}},
      // Finite powers whose squares overflow still come out at unit length.
      {{1, 1}, {3e200, -4e200}, {0.6, -0.8}},
      {{1, 1}, {1e155, 1e155}, {r, r}},
      {{2, 1}, {1e100, 1e-300}, {1.0, 1e-9 / 1e200}},
      {{1, 1, 1}, {1.7976931348623157e308, 1.7976931348623157e308, 1.0}, {r, r, 1 / (1.7976931348623157e308 * std::sqrt(2.0))}},
  };
  for (const auto& c : cases) {
    const std::vector<double> y = MellinBasis(c.exponents).project(c.input);
    ASSERT_EQ(y.size(), c.expected.size());
    for (std::size_t i = 0; i < y.size(); ++i) {
      EXPECT_NEAR(y[i], c.expected[i], 1e-12) << i;
      // Checked apart from the value because the tolerance cannot tell 0.0 from -0.0 or see the
      // sign of a tiny result.
      EXPECT_EQ(std::signbit(y[i]), std::signbit(c.expected[i])) << i;
    }
  }
}

}  // namespace
