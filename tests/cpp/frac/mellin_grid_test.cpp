/*
 * Checks a grid of complex samples spaced evenly in the logarithm, plus the generators of
 * exponential decay samples. A grid takes its samples, a log start and a log step, gives the
 * samples trapezoid weights that a window may reshape, and exposes the weights, the weighted
 * samples and the span it covers. Tables of cases pin the numbers and also the order in which bad
 * arguments are rejected. Results are tested for a value before they are read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "frac/mellin.h"

namespace qn::frac {
namespace {

std::vector<Complex> real_samples(std::vector<float> v) {
  std::vector<Complex> out;
  for (float x : v) out.push_back({x, 0.0f});
  return out;
}

// One row of the weight table. The expected list needs exactly n entries, because the loop indexes
// it up to n after comparing its size with the grid's weights.
struct WeightCase {
  const char* name;
  std::size_t n;
  MellinWindow window;
  bool preserve;
  std::vector<float> expected;
};

// Weights start as 0.5 at both ends and 1 between, or a lone 1 for one sample, and are not
// multiplied by the log step. The window then scales them, except that one or two samples keep the
// plain weights. Preservation rescales to the unwindowed sum: five Hann weights add up to 2
// against a trapezoid sum of 4, so they double to 0, 1, 2, 1, 0. Five Tukey weights add up to 3,
// giving 4/3 each in the middle.
TEST(MellinLogGrid, WeightsFollowTrapezoidWindowAndSumPreservation) {
  const std::vector<WeightCase> cases = {
      {"one sample rectangular", 1, MellinWindow::Rectangular, false, {1.0f}},
      {"one sample hann preserved", 1, MellinWindow::Hann, true, {1.0f}},
      {"one sample blackman", 1, MellinWindow::Blackman, false, {1.0f}},
      {"two samples", 2, MellinWindow::Rectangular, true, {0.5f, 0.5f}},
      {"two samples hann untouched", 2, MellinWindow::Hann, false, {0.5f, 0.5f}},
      {"two samples tukey preserved", 2, MellinWindow::Tukey, true, {0.5f, 0.5f}},
      {"three hann", 3, MellinWindow::Hann, false, {0.0f, 1.0f, 0.0f}},
      {"five hann", 5, MellinWindow::Hann, false, {0.0f, 0.5f, 1.0f, 0.5f, 0.0f}},
      {"five hann preserved", 5, MellinWindow::Hann, true, {0.0f, 1.0f, 2.0f, 1.0f, 0.0f}},
      {"five tukey", 5, MellinWindow::Tukey, false, {0.0f, 1.0f, 1.0f, 1.0f, 0.0f}},
      {"five tukey preserved", 5, MellinWindow::Tukey, true, {0.0f, 1.33333337f, 1.33333337f, 1.33333337f, 0.0f}},
      {"four rectangular preserved", 4, MellinWindow::Rectangular, true, {0.5f, 1.0f, 1.0f, 0.5f}},
  };
  for (const WeightCase& c : cases) {
    auto grid = MellinLogGrid::with_window(real_samples(std::vector<float>(c.n, 1.0f)), c.window, c.preserve, 0.0f, 0.5f);
    ASSERT_TRUE(grid.has_value()) << c.name;
    ASSERT_EQ(grid->weights().size(), c.expected.size()) << c.name;
    for (std::size_t k = 0; k < c.n; ++k) {
      EXPECT_NEAR(grid->weights()[k], c.expected[k], 1e-6f) << c.name << " k=" << k;
    }
  }
}

TEST(MellinLogGrid, BlackmanEndFactorIsNotForcedToZero) {
  auto grid = MellinLogGrid::with_window(real_samples({1, 1, 1}), MellinWindow::Blackman, false, 0.0f, 1.0f);
  ASSERT_TRUE(grid.has_value());
  // In single precision the Blackman terms 0.42 - 0.5 + 0.08 leave a tiny negative remainder
  // instead of zero, and the trapezoid half is applied to it. Exact equality means that clamping
  // the ends to zero would fail here.
  EXPECT_EQ(grid->weights()[0], -7.450581e-9f);
  EXPECT_EQ(grid->weights()[2], -7.450581e-9f);
  EXPECT_FLOAT_EQ(grid->weights()[1], 1.0f);
}

TEST(MellinLogGrid, WeightedSeriesIsSamplesTimesWeights) {
  // The weights are 0.5, 1, 0.5, so 3 becomes 1.5. These products are exact in binary, which
  // allows equality instead of a tolerance.
  auto grid = MellinLogGrid::create({{1, 0}, {2, 0}, {3, 0}}, 0.0f, 0.5f);
  ASSERT_TRUE(grid.has_value());
  auto series = grid->weighted_series();
  ASSERT_TRUE(series.has_value());
  const std::vector<Complex> expected = {{0.5f, 0.0f}, {2.0f, 0.0f}, {1.5f, 0.0f}};
  EXPECT_EQ(*series, expected);
  // Imaginary parts are weighted too.
  auto g2 = MellinLogGrid::create({{1, -2}, {4, 6}}, 0.0f, 1.0f);
  ASSERT_TRUE(g2.has_value());
  const std::vector<Complex> expected2 = {{0.5f, -1.0f}, {2.0f, 3.0f}};
  EXPECT_EQ(g2->weighted(), expected2);
  // Weighting must leave the stored samples as they were given.
  EXPECT_EQ(g2->samples()[1], (Complex{4, 6}));
}

TEST(MellinLogGrid, SupportSpansFirstAndLastAbscissa) {
  auto one = MellinLogGrid::create({{1, 0}}, 0.5f, 0.25f);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(one->support().first, std::exp(0.5f));
  EXPECT_EQ(one->support().second, std::exp(0.5f));
  // The last abscissa lies n - 1 steps after the first: -1 + 3 * 0.5 = 0.5, so the support ends at
  // exp(0.5). With a single sample both ends coincide.
  auto four = MellinLogGrid::create(real_samples({1, 2, 3, 4}), -1.0f, 0.5f);
  ASSERT_TRUE(four.has_value());
  EXPECT_EQ(four->support().first, std::exp(-1.0f));
  EXPECT_EQ(four->support().second, std::exp(0.5f));
  EXPECT_EQ(four->len(), 4u);
  EXPECT_FALSE(four->is_empty());
}

struct GridErrorCase {
  const char* name;
  std::vector<Complex> samples;
  float log_start;
  float log_step;
  const char* message;
};

// Checks run in the order emptiness, step, start, samples. Rows with two bad arguments fix that
// order, and the sample message carries the zero-based index of the offending entry.
TEST(MellinLogGrid, ConstructionReportsTheFirstFailingCheck) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const char* step = "log_step must be positive and finite";
  const std::vector<GridErrorCase> cases = {
      {"empty before bad step", {}, 0.0f, -1.0f, "samples must not be empty"},
      {"zero step", {{1, 0}}, 0.0f, 0.0f, step},
      {"negative zero step", {{1, 0}}, 0.0f, -0.0f, step},
      {"negative step", {{1, 0}}, 0.0f, -1.0f, step},
      {"nan step", {{1, 0}}, 0.0f, nan, step},
      {"infinite step", {{1, 0}}, 0.0f, inf, step},
      {"step before start", {{1, 0}}, nan, 0.0f, step},
      {"nan start", {{1, 0}}, nan, 1.0f, "log_start must be finite"},
      {"infinite start", {{1, 0}}, -inf, 1.0f, "log_start must be finite"},
      {"infinite sample", {{1, 0}, {inf, 0}}, 0.0f, 1.0f, "sample[1] coefficient is not finite"},
      {"nan imaginary part", {{1, 0}, {2, 0}, {3, nan}}, 0.0f, 1.0f, "sample[2] coefficient is not finite"},
  };
  for (const GridErrorCase& c : cases) {
    auto grid = MellinLogGrid::create(c.samples, c.log_start, c.log_step);
    ASSERT_FALSE(grid.has_value()) << c.name;
    EXPECT_EQ(grid.error().message(), c.message) << c.name;
  }
}

// The smallest positive float passes, so the step check is a comparison with zero, not a test for
// a normal number, and the step is stored unchanged.
TEST(MellinLogGrid, PositiveSubnormalStepIsAccepted) {
  const float sub = std::numeric_limits<float>::denorm_min();
  auto grid = MellinLogGrid::create({{1, 0}}, 0.0f, sub);
  ASSERT_TRUE(grid.has_value());
  EXPECT_EQ(grid->log_step(), sub);
}

// Sample k is exp(-rate * exp(start + k * step)), with rate 1 in the unscaled form. For start 0
// and step 1, sample 2 is therefore exp(-exp(2)).
TEST(ExpDecaySamples, ValuesAndChecks) {
  auto s = exp_decay_samples(3, 0.0f, 1.0f);
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->size(), 3u);
  EXPECT_EQ((*s)[0], (Complex{std::exp(-1.0f), 0.0f}));
  EXPECT_EQ((*s)[2], (Complex{std::exp(-std::exp(2.0f)), 0.0f}));

  auto scaled = exp_decay_samples_scaled(2, 0.0f, 1.0f, 2.0f);
  ASSERT_TRUE(scaled.has_value());
  EXPECT_EQ((*scaled)[0], (Complex{std::exp(-2.0f), 0.0f}));
  EXPECT_EQ((*scaled)[1], (Complex{std::exp(-std::exp(1.0f) * 2.0f), 0.0f}));

  struct Case {
    const char* name;
    MellinResult<std::vector<Complex>> result;
    const char* message;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The scaled form checks its rate before the count, then both forms check count, step and start
  // in that order. The NaN starts and bad steps in the earlier rows show which check wins.
  const std::vector<Case> cases = {
      {"empty first", exp_decay_samples(0, nan, -1.0f), "samples must not be empty"},
      {"bad step", exp_decay_samples(2, nan, 0.0f), "log_step must be positive and finite"},
      {"bad start", exp_decay_samples(2, nan, 1.0f), "log_start must be finite"},
      {"rate first", exp_decay_samples_scaled(0, 0.0f, 1.0f, 0.0f), "rate must be positive and finite"},
      {"nan rate", exp_decay_samples_scaled(1, 0.0f, 1.0f, nan), "rate must be positive and finite"},
      {"scaled empty", exp_decay_samples_scaled(0, 0.0f, -1.0f, 1.0f), "samples must not be empty"},
      {"scaled step", exp_decay_samples_scaled(1, 0.0f, -1.0f, 1.0f), "log_step must be positive and finite"},
      {"scaled start", exp_decay_samples_scaled(1, nan, 1.0f, 1.0f), "log_start must be finite"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.name;
    EXPECT_EQ(c.result.error().message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace qn::frac
