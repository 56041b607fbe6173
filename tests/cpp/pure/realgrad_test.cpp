/*
 * Checks the plain gradient tape, the statistics taken over a buffer, and the control settings
 * derived from two such statistics. Unlike the hyperbolic tape, this one adds waves undamped and
 * lets infinities and NaNs in, so bad values come to light only in apply or in scaling. The
 * statistics skip non-finite values, and on long buffers they are compared bit for bit with an
 * in-order reference. The control tests feed summaries of small buffers to the desire functions
 * and check limits, edge cases and event flags.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "pure/desire.h"
#include "pure/realgrad.h"
#include "tensor/op_capture.h"

namespace qn::pure {
namespace {

using Kind = tensor::TensorError::Kind;
using tensor::Tensor;
using tensor::TensorBackend;
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

Tensor make(size_t r, size_t c, std::vector<float> v) { return *Tensor::from_vec(r, c, std::move(v)); }
std::vector<float> values(std::span<const float> s) { return {s.begin(), s.end()}; }

TEST(RealgradTape, CreateAccumulateApply) {
  for (auto [r, c, lr, kind] : {std::tuple{2, 0, 0.1f, Kind::InvalidDimensions},
                               std::tuple{2, 2, -0.1f, Kind::NonPositiveLearningRate},
                               std::tuple{2, 2, kNaN, Kind::NonPositiveLearningRate},
                               std::tuple{2, 2, kInf, Kind::NonPositiveLearningRate}}) {
    auto t = Realgrad::create(r, c, lr);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().kind(), kind);
  }
  // The rate is subnormal but above zero, and that is enough.
  EXPECT_TRUE(Realgrad::create(1, 1, 1e-40f).has_value());
  auto t = *Realgrad::create(1, 2, 0.5f);
  ASSERT_TRUE(t.accumulate_pair(make(1, 2, {3, 1}), make(1, 2, {1, 1})).has_value());
  EXPECT_EQ(values(t.gradient()), (std::vector<float>{2, 0}));
  Tensor w = make(1, 2, {1, 1});
  Tensor shared = w;
  // The step is plain descent with no damping or projection: 1 - 0.5 · 2 = 0 and 1 - 0.5 · 0 = 1.
  // The copy held in shared must not follow.
  ASSERT_TRUE(t.apply(w, TensorBackend::Auto).has_value());
  EXPECT_EQ(values(w.data()), (std::vector<float>{0, 1}));
  EXPECT_EQ(values(shared.data()), (std::vector<float>{1, 1}));
  EXPECT_EQ(values(t.gradient()), (std::vector<float>{0, 0}));

  auto shape = t.accumulate_wave(make(2, 1, {1, 1}));
  ASSERT_FALSE(shape.has_value());
  // The argument is named first and the tape second. For a wrong target, further down, the left
  // side is the valid shape and the target stands on the right.
  EXPECT_EQ(shape.error().message(), "shape mismatch: left=(2, 1), right=(1, 2) cannot be combined");
  auto target = t.accumulate_pair(make(1, 2, {1, 1}), make(2, 1, {1, 1}));
  ASSERT_FALSE(target.has_value());
  EXPECT_EQ(target.error().message(), "shape mismatch: left=(1, 2), right=(2, 1) cannot be combined");
}

TEST(RealgradTape, NonFiniteSurfacesAtApply) {
  struct Case {
    std::vector<float> wave, weights;
    float lr;
    std::string label;
    float value;
  };
  // In the first row the infinity is already in the gradient, so the scaled step fails. In the
  // second the step of 2e38 is finite, and only 3e38 + 2e38 = 5e38 overflows, so the error names
  // the update.
  const Case cases[] = {
      {{kInf, 0}, {1, 1}, 0.5f, "realgrad_delta", kInf},
      {{-2e38f, 0}, {3e38f, 1}, 1.0f, "realgrad_update", kInf},
  };
  for (const Case& c : cases) {
    auto t = *Realgrad::create(1, 2, c.lr);
    ASSERT_TRUE(t.accumulate_wave(make(1, 2, c.wave)).has_value());
    Tensor w = make(1, 2, c.weights);
    auto r = t.apply(w, TensorBackend::Auto);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), Kind::NonFiniteValue);
    EXPECT_NE(r.error().message().find(c.label), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().f0(), c.value);
    EXPECT_EQ(values(w.data()), c.weights);
    // The gradient survives the failed apply with its infinity. The comparison works because
    // infinity equals itself; a NaN in the wave would not.
    EXPECT_EQ(values(t.gradient()), c.wave);
  }
}

TEST(RealgradTape, ScalingAndReset) {
  auto t = *Realgrad::create(1, 2, 0.5f);
  ASSERT_TRUE(t.accumulate_wave(make(1, 2, {1, -2})).has_value());
  // A non-finite factor is ignored here, whereas the hyperbolic tape clears its gradient for one.
  for (float f : {kInf, kNaN, 1.0f}) {
    ASSERT_TRUE(t.scaled_gradient(TensorBackend::Auto, f).has_value());
    EXPECT_EQ(values(t.gradient()), (std::vector<float>{1, -2}));
  }
  ASSERT_TRUE(t.scaled_gradient(TensorBackend::Cpu, 3.0f).has_value());
  EXPECT_EQ(values(t.gradient()), (std::vector<float>{3, -6}));
  // 3 · 1e38 still fits a float, but -6 · 1e38 does not. The failure is found at the second entry,
  // and the first must not have been scaled by then.
  auto over = t.scaled_gradient(TensorBackend::Auto, 1e38f);
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().message().find("realgrad_scaled_gradient"), std::string::npos);
  EXPECT_EQ(values(t.gradient()), (std::vector<float>{3, -6}));
  t.scale_learning_rate(-2.0f);
  t.scale_learning_rate(kInf);
  EXPECT_EQ(t.learning_rate(), 0.5f);
  t.scale_learning_rate(4.0f);
  EXPECT_EQ(t.learning_rate(), 2.0f);
  // Clears the gradient only; the learning rate keeps the scaling done above.
  t.reset();
  EXPECT_EQ(values(t.gradient()), (std::vector<float>{0, 0}));
  EXPECT_EQ(t.learning_rate(), 2.0f);

  auto enc = *LanguageWaveEncoder::create(-1.0f, 1.0f);
  auto text = *Realgrad::create(1, 2, 0.1f);
  ASSERT_TRUE(text.absorb_text(enc, "a").has_value());
  EXPECT_NEAR(text.gradient()[0], 0.6252f, 1e-4f);
  auto cw = *ComplexTensor::create(1, 1, {{1, -2}});
  // Entry 1 ends at -2, where damping would have made it -0.4. It also means that the text left
  // about 0 in that entry.
  ASSERT_TRUE(text.accumulate_complex_wave(cw).has_value());
  EXPECT_NEAR(text.gradient()[1], -2.0f, 1e-6f);
}

TEST(RealgradTape, EventsCarryTheTapeStatistics) {
  tensor::optest::OpCapture capture;
  auto t = *Realgrad::create(1, 3, 0.1f);
  // The NaN is accepted and stored. The event counts it as non-finite input, and the gradient
  // statistics leave it out: two finite values with an l1 of 1 + 2 = 3.
  ASSERT_TRUE(t.accumulate_wave(make(1, 3, {1, kNaN, -2})).has_value());
  auto ops = capture.ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].op, "realgrad_accumulate_wave");
  auto m = capture.single_meta();
  EXPECT_EQ(m.find("input_non_finite_values")->as_uint(), 1u);
  EXPECT_EQ(m.find("gradient_finite_values")->as_uint(), 2u);
  EXPECT_FLOAT_EQ(m.find("gradient_l1")->as_float(), 3.0f);
  EXPECT_FALSE(m.contains("curvature"));
  EXPECT_FALSE(m.contains("fallback"));
  capture.clear();
  ASSERT_TRUE(t.accumulate_pair(make(1, 3, {1, 1, 1}), make(1, 3, {0, 0, 0})).has_value());
  m = capture.single_meta();
  EXPECT_EQ(m.find("rhs_rows")->as_uint(), 1u);
  EXPECT_EQ(m.find("target_non_finite_values")->as_uint(), 0u);
  EXPECT_FALSE(m.contains("curvature"));
}

TEST(GradientSummaryStats, MembersAndDerivedStatistics) {
  // The NaN is not counted, so the means divide by 3: the squares sum to 2 and the variance is 2 /
  // 3. One positive and one negative value are an even split, which gives the full sign entropy of
  // 1.
  const float values_a[] = {1, -1, 0, kNaN};
  auto a = GradientSummary::from_values(values_a);
  EXPECT_EQ(a.count, 3u);
  EXPECT_EQ(a.positive_count, 1u);
  EXPECT_EQ(a.negative_count, 1u);
  EXPECT_EQ(a.near_zero_count, 1u);
  EXPECT_EQ(a.zero_count(), 1u);
  EXPECT_EQ(a.l1, 2.0f);
  EXPECT_FLOAT_EQ(a.l2, std::sqrt(2.0f));
  EXPECT_EQ(a.linf, 1.0f);
  EXPECT_EQ(a.sum, 0.0f);
  EXPECT_EQ(a.min, -1.0f);
  EXPECT_EQ(a.max, 1.0f);
  EXPECT_EQ(a.mean(), 0.0f);
  EXPECT_FLOAT_EQ(a.variance(), 2.0f / 3.0f);
  EXPECT_EQ(a.sign_lean(), 0.0f);
  EXPECT_FLOAT_EQ(a.sign_entropy(), 1.0f);
  EXPECT_FLOAT_EQ(a.activation(), 2.0f / 3.0f);
  EXPECT_EQ(a.support_width(), 2.0f);

  const float twos[] = {2, 2};
  auto b = GradientSummary::from_values(twos);
  EXPECT_EQ(b.variance(), 0.0f);
  // With zero variance the normalised moments would be 0 / 0; they are defined as 0 instead.
  EXPECT_EQ(b.skewness(), 0.0f);
  EXPECT_EQ(b.kurtosis(), 0.0f);
  EXPECT_EQ(b.sign_entropy(), 0.0f);

  // The deviations from the mean are -1, -1, -1 and 3. Their squares sum to 12, their cubes to 24
  // and their fourth powers to 84, each then divided by 4.
  const float skewed[] = {0, 0, 0, 4};
  auto c = GradientSummary::from_values(skewed);
  // mean 1, variance 3, third central moment 6, fourth 21.
  EXPECT_NEAR(c.skewness(), 6.0f / std::pow(3.0f, 1.5f), 1e-5f);
  // This is the plain ratio of the fourth moment to the squared variance; no 3 is subtracted.
  EXPECT_NEAR(c.kurtosis(), 21.0f / 9.0f, 1e-5f);
  EXPECT_NEAR(c.std_dev(), std::sqrt(3.0f), 1e-6f);

  const float near[] = {1e-5f, -1e-5f, 2e-5f};
  // The magnitude 1e-5 still counts as near zero for both signs, and 2e-5 does not.
  EXPECT_EQ(GradientSummary::from_values(near).near_zero_count, 2u);

  const float junk[] = {kNaN, kInf, -kInf};
  // A buffer with nothing finite in it must look like an empty one. The extremes become 0, not the
  // infinities a search might start from, and no ratio divides by the zero count.
  for (auto s : {GradientSummary::from_values({}), GradientSummary::from_values(junk)}) {
    EXPECT_EQ(s.count, 0u);
    EXPECT_EQ(s.min, 0.0f);
    EXPECT_EQ(s.max, 0.0f);
    for (float v : {s.mean_abs(), s.rms(), s.mean(), s.activation(), s.sign_entropy(), s.variance(), s.skewness(),
                    s.kurtosis(), s.near_zero_fraction(), s.positive_fraction()}) {
      EXPECT_EQ(v, 0.0f);
    }
  }
}

TEST(GradientSummaryStats, LongBuffersGiveTheInOrderBitsExactly) {
  auto ramp = [](std::size_t n, float scale) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = scale * std::sin(0.37f * static_cast<float>(i) + 0.1f);
    return v;
  };
  auto with = [](std::vector<float> v, std::size_t at, float x) {
    v[at] = x;
    return v;
  };
  std::vector<float> alternating(4099);
  for (std::size_t i = 0; i < alternating.size(); ++i) alternating[i] = i % 2 ? -1.0f : 1.0f;
  // 2^-24 then 1 make 1 + 2^-24, a tie between two floats (rounded down to
  // even); the 2^-60 terms vanish when added in order after the 1, but summed
  // apart from it they would lift the total past the tie.
  std::vector<float> absorbed(256, 0.0f);
  // Every fourth entry, starting at 3, is kept free of the tiny terms, so a sum over those entries
  // alone sees just the 1. Entries 0 and 3 are set after the loop because it would overwrite entry
  // 0.
  for (std::size_t i = 0; i < absorbed.size(); ++i)
    if (i % 4 != 3) absorbed[i] = std::ldexp(1.0f, -60);
  absorbed[0] = std::ldexp(1.0f, -24);
  absorbed[3] = 1.0f;
  // The extremes keep the first of equal values: the -0 at 5 comes before
  // the +0 at 8.
  std::vector<float> zero_minimum(200, 0.5f), zero_maximum(200, -0.5f);
  for (auto* v : {&zero_minimum, &zero_maximum}) {
    (*v)[5] = -0.0f;
    (*v)[8] = 0.0f;
  }
  // Multiples of 2^-140 from -3 to 3, below the smallest normal float 2^-126. Flushing them to
  // zero would change the sign counts as well as the sums.
  std::vector<float> subnormal(301);
  for (std::size_t i = 0; i < subnormal.size(); ++i)
    subnormal[i] = std::ldexp(static_cast<float>(i % 7) - 3.0f, -140);
  // The lengths 65, 66 and 67 leave one, two and three values after the last full group of four.
  // Index 517 lies inside a full group, while index 1000 of 1001 lies in the tail. At scale 3e9 a
  // peak has a fourth power of about 8.1e37, so the sum over 500 values passes the float range but
  // not that of a double.
  const std::vector<std::pair<const char*, std::vector<float>>> cases = {
      {"smooth 8192", ramp(8192, 1e-3f)},
      {"tail 1", ramp(65, 2.0f)},
      {"tail 2", ramp(66, 2.0f)},
      {"tail 3", ramp(67, 2.0f)},
      {"below the lane pass", ramp(63, 2.0f)},
      {"exact cancellation", alternating},
      {"absorbed in order", absorbed},
      {"zero minimum", zero_minimum},
      {"zero maximum", zero_maximum},
      {"NaN inside", with(ramp(1000, 1.0f), 517, kNaN)},
      {"infinity in the tail", with(ramp(1001, 1.0f), 1000, -kInf)},
      {"quartic sum overflows", ramp(500, 3e9f)},
      {"subnormal", subnormal},
  };
  for (const auto& [name, v] : cases) {
    SCOPED_TRACE(name);
    const GradientSummary got = GradientSummary::from_values(v), want = detail::in_order_gradient_summary(v);
    EXPECT_EQ(got.count, want.count);
    EXPECT_EQ(got.positive_count, want.positive_count);
    EXPECT_EQ(got.negative_count, want.negative_count);
    EXPECT_EQ(got.near_zero_count, want.near_zero_count);
    const float got_f[] = {got.l1, got.l2, got.linf, got.sum, got.sum_squares, got.sum_cubes, got.sum_quartic,
                           got.min, got.max};
    const float want_f[] = {want.l1, want.l2, want.linf, want.sum, want.sum_squares, want.sum_cubes, want.sum_quartic,
                            want.min, want.max};
    // Compares bits because -0 and +0 are equal as floats, and the two zero cases are there to
    // tell them apart.
    for (std::size_t k = 0; k < std::size(got_f); ++k)
      EXPECT_EQ(std::bit_cast<std::uint32_t>(got_f[k]), std::bit_cast<std::uint32_t>(want_f[k])) << "member " << k;
  }
}

// A NaN gain controls like gain 0: every setting finite, none of them NaN.
TEST(DesireControl, NanGainActsAsNoGain) {
  const float spread[] = {0.5f, -0.25f, 1.5f, -0.5f};
  const auto h = GradientSummary::from_values(spread);
  const float other[] = {0.1f, 0.2f, -0.3f};
  const auto r = GradientSummary::from_values(other);
  const auto nan = desire_control(h, r, std::numeric_limits<float>::quiet_NaN());
  const auto zero = desire_control(h, r, 0.0f);
  const std::pair<const char*, float DesireGradientControl::*> members[] = {
      {"penalty_gain", &DesireGradientControl::penalty_gain},
      {"hyper_rate_scale", &DesireGradientControl::hyper_rate_scale},
      {"real_rate_scale", &DesireGradientControl::real_rate_scale},
      {"tuning_gain", &DesireGradientControl::tuning_gain},
      {"learning_rate_eta", &DesireGradientControl::learning_rate_eta},
      {"temperature_kappa", &DesireGradientControl::temperature_kappa},
      {"quality_gain", &DesireGradientControl::quality_gain},
      {"clip_norm", &DesireGradientControl::clip_norm},
  };
  // Equality alone would also pass if both settings were the same infinity, so finiteness is
  // checked as well.
  for (const auto& [name, member] : members) {
    EXPECT_TRUE(std::isfinite(nan.*member)) << name;
    EXPECT_EQ(nan.*member, zero.*member) << name;
  }
  EXPECT_EQ(nan.events, zero.events);
}

TEST(DesireControl, InterpretationAndControlEdgeCases) {
  const GradientSummary empty;
  auto in = desire_interpretation(empty, empty);
  EXPECT_EQ(in.balance, 1.0f);
  EXPECT_EQ(in.stability, 1.0f);
  EXPECT_EQ(in.sign_alignment, 1.0f);
  EXPECT_EQ(in.activation, 0.0f);
  EXPECT_FLOAT_EQ(in.penalty_gain(), 1.1f);

  const float spread[] = {0.5f, -0.5f, 0.5f, -0.5f};
  const auto h = GradientSummary::from_values(spread);
  EXPECT_NEAR(h.rms(), 0.5f, 1e-6f);
  // Against an empty summary with rms 0 the balance comes out as 16, not as an infinite ratio.
  auto lone = desire_interpretation(h, empty);
  EXPECT_EQ(lone.balance, 16.0f);
  auto same = desire_interpretation(h, h);
  EXPECT_EQ(same.balance, 1.0f);
  EXPECT_EQ(same.stability, 1.0f);
  EXPECT_EQ(same.sign_alignment, 1.0f);

  // Balance 16 gives E = 4: the dominant hyperbolic side slowed to 0.25, the real side at 1.8.
  auto c = desire_control(h, empty, 1.0f);
  EXPECT_EQ(c.tuning_gain, 1.0f);
  EXPECT_EQ(c.learning_rate_min, 0.0001f);
  EXPECT_EQ(c.learning_rate_max, 0.003f);
  EXPECT_EQ(c.quality_bias, 0.1f);
  EXPECT_TRUE(c.events & kLrIncrease);
  EXPECT_LE(c.hyper_rate_scale, c.real_rate_scale);
  // A negative gain acts like 0: the tuned settings vanish and neither quality event is raised.
  for (float gain : {-1.0f, 0.0f}) {
    auto z = desire_control(h, h, gain);
    EXPECT_EQ(z.tuning_gain, 0.0f);
    EXPECT_EQ(z.learning_rate_eta, 0.0f);
    EXPECT_EQ(z.temperature_kappa, 0.0f);
    EXPECT_EQ(z.quality_gain, 0.0f);
    EXPECT_FALSE(z.events & (kQualityWeight | kQualitySuppress));
  }
  // Gains above 1 act like 1, so 5 gives the same learning rate setting.
  auto five = desire_control(h, h, 5.0f);
  auto one = desire_control(h, h, 1.0f);
  EXPECT_EQ(five.learning_rate_eta, one.learning_rate_eta);
  EXPECT_EQ(five.tuning_gain, 1.0f);
  EXPECT_TRUE(one.events & kQualityWeight);

  // 0x85 has bits 0, 2 and 7 set, which gives three names in that order; with no bits set the list
  // is empty.
  EXPECT_EQ(desire_event_names(0x85), (std::vector<std::string_view>{"lr_increase", "lr_clipped", "lr_slew_limit"}));
  EXPECT_TRUE(desire_event_names(0).empty());

  // Values far outside those of real summaries still have to give a bounded gain, here 2.55.
  DesireGradientInterpretation extreme;
  extreme.balance = 5;
  extreme.stability = -10;
  extreme.sharpness = 100;
  extreme.sign_alignment = -10;
  extreme.activation = -10;
  EXPECT_FLOAT_EQ(extreme.penalty_gain(), 2.55f);
  // The opposite end: a stability of 3 must not pull the gain below 1.
  DesireGradientInterpretation low;
  low.balance = 1;
  low.stability = 3;
  low.sharpness = 0;
  low.sign_alignment = 1;
  low.activation = 1;
  EXPECT_EQ(low.penalty_gain(), 1.0f);
}

}  // namespace
}  // namespace qn::pure
