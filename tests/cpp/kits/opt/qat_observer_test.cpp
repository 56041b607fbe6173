/*
 * Checks the observer that tracks a running weight range and uses it to snap weights onto a
 * uniform grid. Observing batches updates the minimum, maximum and step count; quantising then
 * derives bounds, scale and zero point from that state, rewrites the weights in place and reports
 * the error, leaving the observer unchanged. Observation should come first, since an observer
 * without data has no usable range. Many expected values repeat the arithmetic in single precision
 * so that they can be compared exactly.
 */
#include "kits/opt/qat_observer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace {

using qn::opt::QatObserver;
using qn::opt::QuantizationError;
using qn::opt::QuantizationScheme;

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNan = std::numeric_limits<float>::quiet_NaN();

// Puts the scheme first and gives the rest defaults, so each test spells out just what it varies.
// An empty clamp means that weights are not clamped.
QatObserver make(QuantizationScheme scheme, std::optional<float> clamp = std::nullopt,
                 std::uint8_t bits = 8, float decay = 0.9f, float eps = 1e-6f) {
  return QatObserver(bits, decay, clamp, eps, scheme);
}

TEST(QatObserverObserve, RunningRange) {
  struct Case {
    const char* name;
    float decay;
    std::vector<std::vector<float>> batches;
    float min, max;
    std::uint64_t steps;
  };
  // Computed rather than written as 0.1f, which is a different float and would break the exact
  // comparison.
  const float keep = 1.0f - 0.9f;
  // A later batch first widens the running range, then each end is blended as batch * (1 - decay)
  // + widened * decay. For {0, 4} after {-1, 2}, the maximum widens to 4 and stays 4, while the
  // minimum becomes 0 * 0.1 + -1 * 0.9 = -0.9. So the range grows at once but shrinks gradually.
  // Decay is limited to 0..1: 1.5 acts as 1 and -1 as 0. An empty batch is not a step, but an
  // all-NaN batch is, and leaves the range at its inverted infinities.
  const Case cases[] = {
      {"first_batch_sets_range", 0.9f, {{-1, 2}}, -1, 2, 1},
      {"ema_blend", 0.9f, {{-1, 2}, {0, 4}}, 0.0f * keep + -1.0f * 0.9f, 4.0f * keep + 4.0f * 0.9f, 2},
      {"empty_batch_changes_nothing", 0.9f, {{-1, 2}, {}}, -1, 2, 1},
      {"nan_values_ignored", 0.9f, {{kNan, 3, -2, kNan}}, -2, 3, 1},
      {"all_nan_first_batch", 0.9f, {{kNan, kNan}}, kInf, -kInf, 1},
      {"decay_above_one_keeps_extremes", 1.5f, {{-1, 2}, {-5, 1}}, -5, 2, 2},
      {"decay_below_zero_takes_batch", -1.0f, {{-1, 2}, {-5, 1}}, -5, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QatObserver obs = make(QuantizationScheme::Symmetric, std::nullopt, 8, c.decay);
    for (const auto& b : c.batches) obs.observe(b);
    EXPECT_EQ(obs.running_min(), c.min);
    EXPECT_EQ(obs.running_max(), c.max);
    EXPECT_EQ(obs.observed_steps(), c.steps);
  }
}

TEST(QatObserverQuantize, RangeScaleAndZeroPoint) {
  struct Case {
    const char* name;
    QuantizationScheme scheme;
    std::uint8_t bits;
    float lo, hi, scale, zero_point;
  };
  // The scale is (hi - lo) / levels. The asymmetric zero point is -lo / scale, rounded: 1 /
  // (3/255) = 85, and 1 / (3/15) = 5. Widths of 0 and 40 fall back to one level, so the scale is
  // the whole range, 3, and 1/3 rounds to 0. The symmetric scheme reports zero point 0 although
  // its grid also starts at lo.
  const Case cases[] = {
      {"symmetric_mirrors_largest_end", QuantizationScheme::Symmetric, 8, -2, 2, 4.0f / 255.0f, 0},
      {"asymmetric_keeps_ends", QuantizationScheme::Asymmetric, 8, -1, 2, 3.0f / 255.0f, 85},
      {"four_bits", QuantizationScheme::Asymmetric, 4, -1, 2, 3.0f / 15.0f, 5},
      {"zero_bits_single_step", QuantizationScheme::Asymmetric, 0, -1, 2, 3.0f, 0},
      {"forty_bits_single_step", QuantizationScheme::Asymmetric, 40, -1, 2, 3.0f, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QatObserver obs = make(c.scheme, std::nullopt, c.bits);
    obs.observe(std::vector<float>{-1, 2});
    std::vector<float> w = {0.0f};
    const auto r = obs.quantize(w);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->bit_width, c.bits);
    EXPECT_EQ(r->observed_min, c.lo);
    EXPECT_EQ(r->observed_max, c.hi);
    EXPECT_EQ(r->scale, c.scale);
    EXPECT_EQ(r->zero_point, c.zero_point);
    EXPECT_EQ(r->observed_steps, 1u);
    // Grid anchored at lo: lo + round((w - lo) / scale) * scale.
    const float q = std::round((0.0f - c.lo) / c.scale);
    const float expected = q * c.scale + c.lo;
    EXPECT_EQ(w[0], expected);
    // The weight was 0, so its squared error is the square of where it landed; with a single step
    // of 3 it lands on -1 and the error is 1.
    EXPECT_EQ(r->quant_error, expected * expected);
  }
}

// A weight that was exactly zero comes out non-zero, so a count of zeros taken after symmetric
// quantisation misses it.
TEST(QatObserverQuantize, SymmetricGridMissesZero) {
  QatObserver obs = make(QuantizationScheme::Symmetric);
  obs.observe(std::vector<float>{-1, 2});
  std::vector<float> w = {0.0f};
  ASSERT_TRUE(obs.quantize(w).has_value());
  // Grid points are -2 + q * 4/255; 0 falls halfway between q = 127 and 128
  // (in f32, 2 / (4/255) is just below 127.5), so it lands 2/255 off zero.
  EXPECT_NE(w[0], 0.0f);
  EXPECT_NEAR(std::fabs(w[0]), 2.0f / 255.0f, 1e-6f);
}

TEST(QatObserverQuantize, ClampsBeforeQuantising) {
  struct Case {
    const char* name;
    std::optional<float> clamp;
    float weight;
    float clamped;  // the value the error is measured against
  };
  // The clamp limits the weights but does not narrow the grid, which still spans the observed
  // [-10, 10]. For 10 clamped to 6, (6 + 10) / (20/255) = 204 steps, which lands back on about 6.
  // The error therefore stays near 0: the 4 lost to clamping is not included.
  const Case cases[] = {
      {"clamped_to_six", 6.0f, 10.0f, 6.0f},
      {"clamped_below", 6.0f, -7.5f, -6.0f},
      {"inside_clamp", 6.0f, 2.5f, 2.5f},
      {"no_clamp", std::nullopt, 10.0f, 10.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QatObserver obs = make(QuantizationScheme::Symmetric, c.clamp);
    obs.observe(std::vector<float>{-10, 10});
    std::vector<float> w = {c.weight};
    const auto r = obs.quantize(w);
    ASSERT_TRUE(r.has_value());
    const float scale = 20.0f / 255.0f;
    const float expected = std::round((c.clamped + 10.0f) / scale) * scale + -10.0f;
    EXPECT_EQ(w[0], expected);
    EXPECT_EQ(r->quant_error, (c.clamped - expected) * (c.clamped - expected));
  }
}

TEST(QatObserverQuantize, SpecialInputs) {
  // Empty list: zeros except the bit width, even after observations.
  QatObserver seen = make(QuantizationScheme::Asymmetric, 6.0f, 5);
  seen.observe(std::vector<float>{-1, 2});
  std::vector<float> empty;
  const auto e = seen.quantize(empty);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->bit_width, 5);
  EXPECT_EQ(e->observed_min, 0.0f);
  EXPECT_EQ(e->observed_max, 0.0f);
  EXPECT_EQ(e->scale, 0.0f);
  EXPECT_EQ(e->zero_point, 0.0f);
  EXPECT_EQ(e->quant_error, 0.0f);
  EXPECT_EQ(e->observed_steps, 0u);

  // Nothing observed, asymmetric: the range is [-epsilon, epsilon].
  QatObserver fresh = make(QuantizationScheme::Asymmetric);
  std::vector<float> w = {0.5f};
  const auto a = fresh.quantize(w);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->observed_min, -1e-6f);
  EXPECT_EQ(a->observed_max, 1e-6f);
  // The weight 0.5 lies far above the range and is held to its upper end, so the distance from the
  // lower bound is 2e-6 rather than about 0.5.
  EXPECT_EQ(w[0], std::round(2e-6f / a->scale) * a->scale + -1e-6f);

  // Nothing observed, symmetric: an infinite bound makes every value NaN.
  QatObserver fresh_sym = make(QuantizationScheme::Symmetric);
  std::vector<float> ws = {0.5f, -1.0f};
  // The call still succeeds here, so a caller learns of the missing observation just from the NaN
  // results.
  const auto s = fresh_sym.quantize(ws);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(std::isnan(ws[0]) && std::isnan(ws[1]));
  EXPECT_TRUE(std::isnan(s->quant_error));

  // A NaN weight stays NaN through the clamp and lands on the lower bound.
  QatObserver clamped = make(QuantizationScheme::Asymmetric, 6.0f);
  clamped.observe(std::vector<float>{-1, 2});
  std::vector<float> wn = {kNan};
  const auto n = clamped.quantize(wn);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(wn[0], -1.0f);
  // The stored weight is finite, but the error is measured against the NaN input, so one NaN
  // weight shows up in the report and not in the list.
  EXPECT_TRUE(std::isnan(n->quant_error));

  // quantize reads the observer only.
  EXPECT_EQ(clamped.observed_steps(), 1u);
  EXPECT_EQ(clamped.running_min(), -1.0f);
}

TEST(QatObserverQuantize, RefusesInvalidClampOrRangeWithoutTouchingWeights) {
  struct Case {
    const char* name;
    QatObserver obs;
    QuantizationError::Kind kind;
    const char* message;
  };
  // None of these observers has seen data. The clamp is checked by value, with NaN refused as well
  // as negatives. In the last case the unobserved range [-epsilon, epsilon] with epsilon -1 turns
  // into [1, -1], whose lower bound exceeds its upper one.
  const Case cases[] = {
      {"negative_clamp", make(QuantizationScheme::Symmetric, -1.0f),
       QuantizationError::Kind::InvalidClampValue, "clamp value must be zero or positive, got -1"},
      {"nan_clamp", make(QuantizationScheme::Symmetric, kNan),
       QuantizationError::Kind::InvalidClampValue, "clamp value must be zero or positive, got NaN"},
      {"negative_epsilon_inverts_range",
       make(QuantizationScheme::Asymmetric, std::nullopt, 8, 0.9f, -1.0f),
       QuantizationError::Kind::InvalidRange, "quantization range [1, -1] is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> w = {10.0f, -3.0f};
    // The observer is reached through a const reference, so quantize has to remain a const method.
    const auto r = c.obs.quantize(w);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(w, (std::vector<float>{10.0f, -3.0f}));
  }
}

TEST(QuantizationLevels, BitWidths) {
  // Widths 1 to 30 give 2^bits - 1; anything else gives 1, which keeps the scale's divisor from
  // being zero at width 0. The value for 30 bits is not representable as a float and rounds to
  // 2^30 on both sides.
  const std::pair<std::uint8_t, float> cases[] = {
      {0, 1.0f},   {1, 1.0f},   {2, 3.0f},   {8, 255.0f}, {30, 1073741823.0f},
      {31, 1.0f},  {32, 1.0f},  {40, 1.0f},  {255, 1.0f},
  };
  for (const auto& [bits, levels] : cases) {
    // Without the conversion the 8-bit value would be printed as a character.
    SCOPED_TRACE(int(bits));
    EXPECT_EQ(qn::opt::detail::quantization_levels(bits), levels);
  }
}

}  // namespace
