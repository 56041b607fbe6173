/*
 * Runs a gradient tape through its calls and checks the buffer, its statistics, the errors and the
 * emitted events against values worked out by hand. Data enters through pairs, waves, text,
 * complex waves or a barycenter path, adds up in one gradient buffer, and leaves through apply,
 * which moves the weights and clears the buffer. A refused call must leave that buffer as it was,
 * so the error tests compare it with its earlier values. The device comparisons start a CPU tape
 * and a copy of it from the same state, and read the event metadata to learn which backend ran.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pure/hypergrad.h"
#include "tensor/gpu_test_support.h"
#include "tensor/op_capture.h"

namespace qn::pure {
namespace {

using Kind = tensor::TensorError::Kind;
using tensor::TensorBackend;
constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Dereferences the result without a check, so the caller must pass one value per entry, r · c in
// all.
Tensor make(size_t r, size_t c, std::vector<float> v) { return *Tensor::from_vec(r, c, std::move(v)); }
// Returns an owned copy, so a test can hold on to the gradient as it was before a call and compare
// it after the tape has changed.
std::vector<float> values(std::span<const float> s) { return {s.begin(), s.end()}; }
std::vector<float> values(const Tensor& t) { return values(t.data()); }

// Dereferences like make, so only a curvature and a rate that create accepts may be passed. The
// topos is the default one, whose depth and capacity follow from the shape.
Hypergrad tape(size_t r, size_t c, float curvature = -1.0f, float lr = 0.1f) { return *Hypergrad::create(r, c, curvature, lr); }

TEST(HypergradCreate, ChecksAndDefaultTopos) {
  struct Case {
    size_t rows, cols;
    float curvature, lr;
    Kind kind;
  };
  // Each row breaks one rule and keeps the other arguments valid, so the error kind points to a
  // single check. Zero, NaN and infinite curvature share one kind, and so do a zero and an
  // infinite rate.
  const Case cases[] = {
      {0, 3, -1, 0.1f, Kind::InvalidDimensions},   {2, 2, 0, 0.1f, Kind::NonHyperbolicCurvature},
      {2, 2, kNaN, 0.1f, Kind::NonHyperbolicCurvature}, {2, 2, -kInf, 0.1f, Kind::NonHyperbolicCurvature},
      {2, 2, -1, 0, Kind::NonPositiveLearningRate},  {2, 2, -1, kInf, Kind::NonPositiveLearningRate},
  };
  for (const Case& c : cases) {
    auto t = Hypergrad::create(c.rows, c.cols, c.curvature, c.lr);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().kind(), c.kind) << t.error().message();
  }
  // -1e-40f is subnormal but still below zero. The curvature check must therefore look at the sign
  // and not at a smallest magnitude, and it must not flush the value to zero.
  EXPECT_TRUE(Hypergrad::create(1, 1, -1e-40f, 0.1f).has_value());
  auto one = tape(1, 1);
  // The default depths in these tests fit four times the volume with a floor of 8: volume 1 gives
  // 8 instead of 4, and volume 15 gives 60. The length limit in the text test depends on this.
  EXPECT_EQ(one.topos().max_depth(), 8u);
  EXPECT_EQ(one.topos().max_volume(), 1u);
  auto wide = tape(3, 5);
  EXPECT_EQ(wide.topos().max_depth(), 60u);
  EXPECT_EQ(wide.topos().max_volume(), 15u);
  EXPECT_EQ(wide.topos().tolerance(), 1e-6f);
  EXPECT_EQ(wide.topos().saturation(), 1e6f);
  const GradientSummary s = wide.summary();
  EXPECT_EQ(s.count, 15u);
  EXPECT_EQ(s.near_zero_count, 15u);
  EXPECT_EQ(s.l1 + s.l2 + s.linf + s.sum + s.min + s.max, 0.0f);

  // The arguments are curvature, tolerance, saturation, depth and volume. With a capacity of 5, a
  // 2 x 3 tape needs 6 and is refused, while the 1 x 5 tape below fits exactly.
  auto small = *OpenCartesianTopos::create(-1, 1e-6f, 1, 4, 5);
  auto too_big = Hypergrad::with_topos(2, 3, small, -1, 0.1f);
  ASSERT_FALSE(too_big.has_value());
  EXPECT_EQ(too_big.error().message(), "tensor 'hypergradient_tape' volume 6 exceeds open-cartesian capacity 5");
  auto own = Hypergrad::with_topos(1, 5, small, -2, 0.1f);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->topos().curvature(), -1.0f);  // the topos is copied unchanged
}

TEST(HypergradRules, PairWaveApplyOnOneEntry) {
  auto t = tape(1, 1, -1.0f, 0.1f);
  ASSERT_TRUE(t.accumulate_pair(make(1, 1, {3}), make(1, 1, {1})).has_value());
  EXPECT_EQ(values(t.gradient()), std::vector<float>{2.0f});
  // A wave value x enters as x / (1 - curvature · x²), unlike a pair, which adds its plain
  // difference. Here 2 / (1 + 4) = 0.4 comes on top of the 3 - 1 = 2 already there.
  ASSERT_TRUE(t.accumulate_wave(make(1, 1, {2}), TensorBackend::Auto).has_value());
  EXPECT_NEAR(t.gradient()[0], 2.4f, 1e-6f);
  Tensor w = make(1, 1, {0.5f});
  Tensor other = w;
  // The gradient is damped by the weight before the step: 2.4 / (1 + 0.5²) = 1.92, times the rate
  // 0.1 gives 0.192, and 0.5 - 0.192 = 0.308 is then projected with tanh. The copy taken above
  // must keep 0.5, so apply may not write through to other holders of the same values.
  ASSERT_TRUE(t.apply(w, TensorBackend::Auto).has_value());
  EXPECT_NEAR(w.data()[0], std::tanh(0.308f), 1e-6f);
  EXPECT_EQ(other.data()[0], 0.5f);
  EXPECT_EQ(values(t.gradient()), std::vector<float>{0.0f});
  EXPECT_EQ(t.summary().l1, 0.0f);
}

TEST(HypergradRules, ShapeGuardAndFiniteErrorsLeaveTheTape) {
  auto topos = *OpenCartesianTopos::create(-1, 1e-6f, 1e30f, 8, 6);
  auto t = *Hypergrad::with_topos(2, 3, topos, -1.0f, 0.1f);
  ASSERT_TRUE(t.accumulate_pair(make(2, 3, {1, 2, 3, 4, 5, 6}), make(2, 3, {0, 0, 0, 0, 0, 0})).has_value());
  const auto before = values(t.gradient());
  Tensor w = make(2, 3, {1, 1, 1, 1, 1, 1});
  struct Case {
    const char* name;
    std::function<tensor::Status()> op;
    std::string message;
  };
  const Tensor good = make(2, 3, {1, 1, 1, 1, 1, 1});
  // Made for the pair sum case. The first five differences stay finite, and only the last, 3e38 +
  // 3e38 = 6e38, passes the float range of about 3.4e38. A rule that wrote entry by entry would
  // have changed five entries before it failed.
  const Tensor huge = make(2, 3, {1e30f, 1e30f, 1e30f, 1e30f, 1e30f, 3e38f});
  const std::vector<Case> cases = {
      {"pair shape", [&] { return t.accumulate_pair(make(3, 2, std::vector<float>(6)), good); }, "left=(3, 2), right=(2, 3)"},
      {"target shape", [&] { return t.accumulate_pair(good, make(1, 6, std::vector<float>(6))); }, "left=(2, 3), right=(1, 6)"},
      {"prediction finite", [&] { return t.accumulate_pair(make(2, 3, {1, kNaN, 1, 1, 1, 1}), good); }, "hypergrad_prediction"},
      {"target finite", [&] { return t.accumulate_pair(good, make(2, 3, {1, 1, kInf, 1, 1, 1})); }, "hypergrad_target"},
      {"pair sum", [&] { return t.accumulate_pair(huge, make(2, 3, {-3e38f, 0, 0, 0, 0, -3e38f})); }, "hypergrad_accumulate_pair"},
      {"wave shape", [&] { return t.accumulate_wave(make(3, 2, std::vector<float>(6)), TensorBackend::Auto); }, "left=(3, 2)"},
      {"wave finite", [&] { return t.accumulate_wave(make(2, 3, {1, 1, 1, 1, 1, kNaN}), TensorBackend::Auto); }, "hypergrad_wave"},
      {"apply shape", [&] { Tensor x = make(1, 6, std::vector<float>(6)); return t.apply(x, TensorBackend::Auto); }, "left=(1, 6)"},
      {"apply weights", [&] { Tensor x = make(2, 3, {1, 1, kInf, 1, 1, 1}); return t.apply(x, TensorBackend::Auto); }, "hypergrad_weights"},
  };
  // The cases share one tape and one snapshot, so a call that changed the buffer would also upset
  // the cases after it. The label in the message tells which operand or stage was refused.
  for (const Case& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << c.name << ": " << r.error().message();
    EXPECT_EQ(values(t.gradient()), before) << c.name;
  }
  auto small = *OpenCartesianTopos::create(-1, 1e-6f, 10, 8, 5);
  auto capped = *Hypergrad::with_topos(1, 5, small, -1, 0.1f);
  // Five values against a capacity of 5 pass, so the volume limit is inclusive.
  auto volume = capped.accumulate_wave(make(1, 5, std::vector<float>(5)), TensorBackend::Auto);
  ASSERT_TRUE(volume.has_value());
}

TEST(HypergradRules, ApplyStepErrorsLeaveWeightsAndTape) {
  struct Case {
    std::string label;
    float curvature, learning_rate, window, gradient, weight;
    bool infinite_curvature;  // retuned to -inf after construction
  };
  // The rows fail at successive stages. In the second, 3e38 · 2 = 6e38 overflows the delta. In the
  // third, -1e-45f is stored as about -1.4e-45, so curvature · w · w, taken from the left, is
  // about -1.26e32; the step is about -0.8 and the delta about -2.4e38, both finite, but 3e38 +
  // 2.4e38 overflows the update. Squaring the weight first in float would give infinity and a zero
  // step instead.
  const Case cases[] = {
      // -inf · 0 · 0 is NaN: the damping and so the step are NaN.
      {"hypergrad_step", -1.0f, 0.1f, 1e6f, 1.0f, 0.0f, true},
      {"hypergrad_delta", -1.0f, 3e38f, 1e6f, 2.0f, 0.0f, false},
      {"hypergrad_update", -1e-45f, 3e38f, 1e38f, -1e32f, 3e38f, false},
  };
  for (const Case& c : cases) {
    auto topos = *OpenCartesianTopos::create(-1, 1e-6f, c.window, 8, 1);
    auto t = *Hypergrad::with_topos(1, 1, topos, c.curvature, c.learning_rate);
    // Hypergrad::create refuses an infinite curvature while retune takes it, hence the detour. It
    // has to come before the pair is added, because a successful retune clears the gradient.
    if (c.infinite_curvature) ASSERT_TRUE(t.retune(-kInf, c.learning_rate).has_value());
    ASSERT_TRUE(t.accumulate_pair(make(1, 1, {c.gradient}), make(1, 1, {0})).has_value());
    Tensor w = make(1, 1, {c.weight});
    auto r = t.apply(w, TensorBackend::Auto);
    ASSERT_FALSE(r.has_value()) << c.label;
    EXPECT_EQ(r.error().kind(), Kind::NonFiniteValue);
    EXPECT_NE(r.error().message().find(c.label), std::string::npos) << r.error().message();
    EXPECT_EQ(w.data()[0], c.weight);
    EXPECT_EQ(t.gradient()[0], c.gradient);
  }
}

TEST(HypergradScaling, FactorRulesAndRms) {
  auto t = tape(1, 4);
  ASSERT_TRUE(t.accumulate_pair(make(1, 4, {1, -2, 3, -4}), make(1, 4, {0, 0, 0, 0})).has_value());
  const auto start = values(t.gradient());
  // The factor is the next float above 1. Multiplying by it would change the last bits of these
  // values, so exact equality shows that a factor this close to 1 is treated as 1.
  t.scale_gradient(1.0000001f);
  EXPECT_EQ(values(t.gradient()), start);
  t.scale_gradient(2.0f);
  EXPECT_EQ(values(t.gradient()), (std::vector<float>{2, -4, 6, -8}));
  ASSERT_TRUE(t.scaled_gradient(TensorBackend::Cpu, 0.5f).has_value());
  EXPECT_EQ(values(t.gradient()), start);
  // The return value is the factor that was applied. A NaN target applies none, reports 1 and
  // leaves the tape alone.
  EXPECT_EQ(t.rescale_rms(kNaN), 1.0f);
  EXPECT_EQ(values(t.gradient()), start);
  // The squares 1 + 4 + 9 + 16 make 30, over four entries 7.5, so the rms is about 2.74 and the
  // factor for a target of 1 is about 0.365.
  const float rms = std::sqrt(30.0f / 4.0f);
  EXPECT_NEAR(t.rescale_rms(1.0f), 1.0f / rms, 1e-6f);
  EXPECT_NEAR(t.summary().rms(), 1.0f, 1e-5f);
  EXPECT_EQ(t.rescale_rms(0.0f), 0.0f);
  EXPECT_EQ(values(t.gradient()), std::vector<float>(4, 0.0f));
  EXPECT_EQ(t.rescale_rms(1.0f), 0.0f);  // rms 0: nothing to rescale
  ASSERT_TRUE(t.accumulate_pair(make(1, 4, {1, 1, 1, 1}), make(1, 4, {0, 0, 0, 0})).has_value());
  // A non-finite factor clears this tape instead of spreading infinities or NaNs through it.
  // scaled_gradient does the same below and still reports success.
  t.scale_gradient(kInf);
  EXPECT_EQ(values(t.gradient()), std::vector<float>(4, 0.0f));
  ASSERT_TRUE(t.accumulate_pair(make(1, 4, {1, 1, 1, 1}), make(1, 4, {0, 0, 0, 0})).has_value());
  ASSERT_TRUE(t.scaled_gradient(TensorBackend::Auto, kNaN).has_value());
  EXPECT_EQ(values(t.gradient()), std::vector<float>(4, 0.0f));
  // Saturation applies to scaled values.
  auto topos = *OpenCartesianTopos::create(-1, 1e-6f, 1.0f, 8, 2);
  auto s = *Hypergrad::with_topos(1, 2, topos, -1.0f, 0.1f);
  ASSERT_TRUE(s.accumulate_pair(make(1, 2, {0.5f, -0.5f}), make(1, 2, {0, 0})).has_value());
  // 0.5 · 6 = 3 lies beyond the saturation of 1. The expected 0.975 shows a soft limit, since a
  // plain clamp would give 1, and the negative entry mirrors it.
  s.scale_gradient(6.0f);
  EXPECT_NEAR(s.gradient()[0], 0.975f, 1e-6f);
  EXPECT_NEAR(s.gradient()[1], -0.975f, 1e-6f);
  // An overflowing factor fails in the scaling and leaves the tape.
  auto wide = *OpenCartesianTopos::create(-1, 1e-6f, 1e30f, 8, 1);
  auto o = *Hypergrad::with_topos(1, 1, wide, -1.0f, 0.1f);
  ASSERT_TRUE(o.accumulate_pair(make(1, 1, {1e30f}), make(1, 1, {0})).has_value());
  EXPECT_FALSE(o.scaled_gradient(TensorBackend::Auto, 1e30f).has_value());
  EXPECT_EQ(o.gradient()[0], 1e30f);

  auto lr = tape(1, 1, -1.0f, 0.5f);
  // A factor that is not positive and finite is ignored without an error, so the old rate stays in
  // force.
  for (float f : {-2.0f, 0.0f, kInf, kNaN, 1e39f}) {
    lr.scale_learning_rate(f);
    EXPECT_EQ(lr.learning_rate(), 0.5f) << f;
  }
  lr.scale_learning_rate(2.0f);
  EXPECT_EQ(lr.learning_rate(), 1.0f);
  auto fast = tape(1, 1, -1.0f, 4.0f);
  fast.scale_learning_rate(1e38f);  // the product overflows
  EXPECT_EQ(fast.learning_rate(), 4.0f);
}

// A refused retune keeps the gradient, and an accepted one clears it. The bad rates come with a
// valid curvature of -1, so the error kind belongs to the rate check alone.
TEST(HypergradRetune, ChecksThenResetsTheTopos) {
  auto topos = *OpenCartesianTopos::create(-1, 1e-3f, 5.0f, 9, 4);
  auto t = *Hypergrad::with_topos(2, 2, topos, -1.0f, 0.1f);
  ASSERT_TRUE(t.accumulate_pair(make(2, 2, {1, 1, 1, 1}), make(2, 2, {0, 0, 0, 0})).has_value());
  for (auto [c, lr, kind] : {std::tuple{0.0f, 0.1f, Kind::NonHyperbolicCurvature},
                            std::tuple{kNaN, 0.1f, Kind::NonHyperbolicCurvature},
                            std::tuple{-1.0f, -0.1f, Kind::NonPositiveLearningRate},
                            std::tuple{-1.0f, kNaN, Kind::NonPositiveLearningRate}}) {
    auto r = t.retune(c, lr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), kind);
    EXPECT_EQ(t.gradient()[0], 1.0f);
  }
  // The checks here are looser than in create: minus infinity counts as negative and plus infinity
  // as positive. The new curvature must reach the tape, the topos and the site of the topos, while
  // tolerance, saturation and depth keep the values they were built with.
  ASSERT_TRUE(t.retune(-kInf, kInf).has_value());
  EXPECT_EQ(t.curvature(), -kInf);
  EXPECT_EQ(t.topos().curvature(), -kInf);
  EXPECT_EQ(t.topos().site().curvature, -kInf);
  EXPECT_EQ(t.topos().tolerance(), 1e-3f);
  EXPECT_EQ(t.topos().saturation(), 5.0f);
  EXPECT_EQ(t.topos().max_depth(), 9u);
  EXPECT_EQ(values(t.gradient()), std::vector<float>(4, 0.0f));
}

TEST(HypergradText, CurvatureAndLengthChecks) {
  auto t = tape(1, 4, -1.0f, 0.1f);  // max_depth 16
  auto other = *LanguageWaveEncoder::create(-1.5f, 1.0f);
  auto mismatch = t.absorb_text(other, "ab");
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind(), Kind::CurvatureMismatch);
  // The first value is the curvature of the tape, the second that of the encoder.
  EXPECT_EQ(mismatch.error().f0(), -1.0f);
  EXPECT_EQ(mismatch.error().f1(), -1.5f);
  auto enc = *LanguageWaveEncoder::create(-1.0f, 1.0f);
  auto longer = tape(1, 16, -1.0f, 0.1f);  // max_depth 64
  // 64 characters against a depth of 64 already fail, so the text has to be shorter than the
  // depth.
  auto loop = longer.absorb_text(enc, std::string(64, 'x'));
  ASSERT_FALSE(loop.has_value());
  EXPECT_EQ(loop.error().kind(), Kind::LoopDetected);
  EXPECT_EQ(loop.error().u0(), 64u);
  // Two characters give a 1 x 4 wave, damped into the tape.
  ASSERT_TRUE(t.absorb_text(enc, "ab").has_value());
  const auto z = values(*enc.encode_z_space("ab"));
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(t.gradient()[i], z[i] / (1 + z[i] * z[i]), 1e-6f);
  // Real and imaginary parts are interleaved, so two complex values fill four entries as 1, 2, 0,
  // -1. Entry 1 becomes 2 / (1 + 4) and entry 3 becomes -1 / (1 + 1); parts stored in two blocks
  // would put 0 in entry 1.
  auto cw = *ComplexTensor::create(1, 2, {{1, 2}, {0, -1}});
  auto c = tape(1, 4);
  ASSERT_TRUE(c.accumulate_complex_wave(cw).has_value());
  EXPECT_NEAR(c.gradient()[1], 2.0f / 5.0f, 1e-6f);
  EXPECT_NEAR(c.gradient()[3], -0.5f, 1e-6f);
}

TEST(HypergradPath, WaveThenPairsAndShapeCheckFirst) {
  const Tensor d = make(1, 2, {0.25f, 0.75f});
  auto result = *z_space_barycenter(std::vector<float>{1}, std::vector<Tensor>{d}, 0, 0, nullptr);
  // The first intermediate goes in as a wave, and the later ones add their difference to the one
  // before.
  auto t = tape(1, 2);
  ASSERT_TRUE(t.accumulate_barycenter_path(result.intermediates).has_value());
  // All intermediates equal d: the wave enters damped, every pair adds zero.
  EXPECT_NEAR(t.gradient()[0], 0.25f / (1 + 0.0625f), 1e-6f);
  EXPECT_NEAR(t.gradient()[1], 0.75f / (1 + 0.5625f), 1e-6f);
  auto empty = t.accumulate_barycenter_path({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), Kind::EmptyInput);
  // Only the last density gets a wrong shape. The unchanged gradient shows that all shapes are
  // checked before the first intermediate is added.
  auto wrong = result.intermediates;
  wrong.back().density = make(2, 1, {0.5f, 0.5f});
  const auto before = values(t.gradient());
  auto shape = t.accumulate_barycenter_path(wrong);
  ASSERT_FALSE(shape.has_value());
  EXPECT_EQ(values(t.gradient()), before);
}

TEST(HypergradSummary, StaleExtremesAreRescanned) {
  auto t = tape(1, 3);
  ASSERT_TRUE(t.accumulate_pair(make(1, 3, {-5, 1, 2}), make(1, 3, {0, 0, 0})).has_value());
  EXPECT_EQ(t.summary().min, -5.0f);
  EXPECT_EQ(t.summary().linf, 5.0f);
  // The tape goes from -5, 1, 2 to 1, 1, 2, so the entry that held both the minimum and the
  // largest magnitude is gone. Extremes that were only widened on each write would stay at -5 and
  // 5; they have to be found again from the buffer.
  ASSERT_TRUE(t.accumulate_pair(make(1, 3, {6, 0, 0}), make(1, 3, {0, 0, 0})).has_value());
  const GradientSummary s = t.summary();
  EXPECT_EQ(s.min, 1.0f);
  EXPECT_EQ(s.max, 2.0f);
  EXPECT_EQ(s.linf, 2.0f);
  EXPECT_EQ(s.positive_count, 3u);
  EXPECT_EQ(t.finite_count(), 3u);
  EXPECT_EQ(t.non_finite_count(), 0u);
  EXPECT_FALSE(t.has_non_finite());
  const HypergradTelemetry tel = t.telemetry();
  EXPECT_EQ(tel.rows, 1u);
  EXPECT_EQ(tel.cols, 3u);
  EXPECT_EQ(tel.max_depth, 12u);
  EXPECT_EQ(tel.non_finite_ratio, 0.0f);
  EXPECT_EQ(tel.summary.l1, 4.0f);
}

// The reset before the write puts the tape in its cleared state. If reset skips work on a tape it
// takes for cleared, a write that failed to mark the tape as changed would survive the second
// reset and show up here.
TEST(HypergradSummary, EveryWriteIsClearedByTheNextReset) {
  // Each write after a reset, then a reset: the buffer and its statistics are zero again.
  const std::function<void(Hypergrad&)> writes[] = {
      [](Hypergrad& t) { ASSERT_TRUE(t.accumulate_pair(make(1, 3, {-5, 1, 2}), make(1, 3, {0, 0, 0}))); },
      [](Hypergrad& t) { ASSERT_TRUE(t.accumulate_wave(make(1, 3, {0.5f, -1, 2}), TensorBackend::Cpu)); },
      [](Hypergrad& t) { t.gradient_mut()[1] = 3.0f; },
      [](Hypergrad& t) {
        t.gradient_mut()[0] = 1.0f;
        t.scale_gradient(-2.0f);
      },
  };
  for (const auto& write : writes) {
    auto t = tape(1, 3);
    t.reset();
    write(t);
    // An ASSERT inside a lambda leaves only that lambda, so this check also stops the test when
    // the write itself failed.
    ASSERT_NE(values(t.gradient()), std::vector<float>(3, 0.0f));
    t.reset();
    EXPECT_EQ(values(t.gradient()), std::vector<float>(3, 0.0f));
    EXPECT_EQ(t.summary().l1, 0.0f);
    t.reset();
    EXPECT_EQ(values(t.gradient()), std::vector<float>(3, 0.0f));
  }
}

TEST(HypergradEvents, OpAndMetadataMembers) {
  // The capture has to exist before the calls it records, and it is cleared between steps because
  // single_meta is read for one call at a time.
  tensor::optest::OpCapture capture;
  auto t = tape(2, 3);
  ASSERT_TRUE(t.accumulate_pair(make(2, 3, {1, 0, 0, 0, 0, 0}), make(2, 3, std::vector<float>(6))).has_value());
  auto ops = capture.ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].op, "hypergrad_accumulate_pair");
  EXPECT_EQ(ops[0].input, (std::vector<size_t>{2, 3, 2, 3}));
  auto m = capture.single_meta();
  EXPECT_EQ(m.find("rows")->as_uint(), 2u);
  EXPECT_EQ(m.find("cols")->as_uint(), 3u);
  EXPECT_EQ(m.find("output_rows")->as_uint(), 2u);
  EXPECT_EQ(m.find("values")->as_uint(), 6u);
  EXPECT_EQ(m.find("backend")->as_string(), "cpu");
  EXPECT_EQ(m.find("requested_backend")->as_string(), "auto");
  EXPECT_EQ(m.find("kernel")->as_string(), "scalar");
  EXPECT_EQ(m.find("kind")->as_string(), "gradient_tape_accumulate");
  EXPECT_FLOAT_EQ(m.find("curvature")->as_float(), -1.0f);
  EXPECT_FLOAT_EQ(m.find("learning_rate")->as_float(), 0.1f);
  EXPECT_EQ(m.find("gradient_finite_values")->as_uint(), 6u);
  // One entry is 1 and five are 0, which gives six finite values, five near zero and an l1 of 1.
  EXPECT_EQ(m.find("gradient_near_zero_values")->as_uint(), 5u);
  EXPECT_FLOAT_EQ(m.find("gradient_l1")->as_float(), 1.0f);
  EXPECT_EQ(m.find("rhs_layout")->as_string(), "row_major");
  // Asking for auto and running on the CPU does not count as a fallback.
  EXPECT_FALSE(m.contains("fallback"));

  capture.clear();
  ASSERT_TRUE(t.accumulate_wave(make(2, 3, std::vector<float>(6, 1)), TensorBackend::Cpu).has_value());
  m = capture.single_meta();
  EXPECT_EQ(m.find("requested_backend")->as_string(), "cpu");
  EXPECT_FLOAT_EQ(m.find("saturation")->as_float(), 1e6f);
  EXPECT_FLOAT_EQ(m.find("tolerance")->as_float(), 1e-6f);
  EXPECT_EQ(m.find("input_non_finite_values")->as_uint(), 0u);
  EXPECT_FALSE(m.contains("porosity"));

  capture.clear();
  Tensor w = make(2, 3, std::vector<float>(6, 0.1f));
  ASSERT_TRUE(t.apply(w, TensorBackend::Cpu).has_value());
  // apply emits one event for the update and one for the projection, so the update is picked out
  // by name. The list of ops at the end pins their order.
  bool saw_update = false;
  for (const auto& meta : capture.metas()) {
    if (meta.op != "hypergrad_apply_update") continue;
    saw_update = true;
    EXPECT_EQ(meta.data.find("kind")->as_string(), "gradient_tape_update");
    EXPECT_EQ(meta.data.find("projection_requested_backend")->as_string(), "cpu");
    EXPECT_EQ(meta.data.find("weight_non_finite_values")->as_uint(), 0u);
  }
  EXPECT_TRUE(saw_update);
  std::vector<std::string> names;
  for (const auto& op : capture.ops()) names.push_back(op.op);
  EXPECT_EQ(names, (std::vector<std::string>{"hypergrad_apply_update", "project_to_poincare"}));
}

TEST(HypergradGpu, WaveOnTheDeviceMatchesTheCpuRule) {
  QN_REQUIRE_GPU();
  tensor::optest::ScopedEnv strict("QUENLITH_STRICT_GPU", std::nullopt);
  const auto wave_values = qn::test::gpu_sample(48, 7, -3.0f, 3.0f, 1);
  const auto start = qn::test::gpu_sample(48, 8, -1.0f, 1.0f, 2);
  auto topos = *OpenCartesianTopos::create(-0.5f, 1e-6f, 2.0f, 8, 48);
  auto cpu = *Hypergrad::with_topos(6, 8, topos, -0.5f, 0.1f);
  ASSERT_TRUE(cpu.accumulate_pair(make(6, 8, start), make(6, 8, std::vector<float>(48))).has_value());
  // Copied after the shared start values went in and before the wave, so both tapes differ only in
  // the backend that runs the wave.
  auto gpu = cpu;
  ASSERT_TRUE(cpu.accumulate_wave(make(6, 8, wave_values), TensorBackend::Cpu).has_value());
  tensor::optest::OpCapture capture;
  ASSERT_TRUE(gpu.accumulate_wave(make(6, 8, wave_values), TensorBackend::Wgpu).has_value());
  for (size_t i = 0; i < 48; ++i) EXPECT_NEAR(gpu.gradient()[i], cpu.gradient()[i], 1e-6f) << i;
  // With the strict variable unset, a device failure would fall back to the CPU and the values
  // would still agree. The backend and kernel names prove that the device did the work.
  auto m = capture.single_meta();
  EXPECT_EQ(m.find("backend")->as_string(), "wgpu_dense");
  EXPECT_EQ(m.find("kernel")->as_string(), "hypergrad.wgpu_accumulate_wave");
  EXPECT_EQ(m.find("requested_backend")->as_string(), "wgpu");
  EXPECT_FLOAT_EQ(m.find("porosity")->as_float(), 0.2f);
}

// The wave step on the device against the CPU rule over a table of shapes
// and value kinds; each GPU run shows itself in its event.
TEST(HypergradGpu, WaveMatchesTheCpuRuleOverShapesAndValueKinds) {
  QN_REQUIRE_GPU();
  tensor::optest::ScopedEnv strict("QUENLITH_STRICT_GPU", std::nullopt);
  // The volumes are 257, 257, 4095, 4096 and 65535, on or next to powers of two, where an error in
  // splitting the work would show.
  struct Shape {
    size_t rows, cols;
  } shapes[] = {{1, 257}, {257, 1}, {63, 65}, {64, 64}, {255, 257}};
  // Hides the alias for the error kind within this test. The ties row maps a draw to -1, 0, 1 or
  // 2, and the squares of the values in the last two rows are beyond the float range.
  struct Kind {
    const char* name;
    std::function<float(float)> value;  // of a uniform draw in [0, 1)
  } kinds[] = {
      {"random", [](float u) { return -3.0f + 6.0f * u; }},
      {"ties", [](float u) { return static_cast<float>(static_cast<int>(u * 4.0f)) - 1.0f; }},
      {"all equal", [](float) { return 0.75f; }},
      {"near overflow", [](float u) { return (u < 0.5f ? -1.0f : 1.0f) * 3.0e38f; }},
      {"very negative", [](float u) { return -(1.0f + 9.0f * u) * 1e32f; }},
  };
  for (const Shape& s : shapes) {
    const size_t n = s.rows * s.cols;
    for (const Kind& k : kinds) {
      const std::string what = std::to_string(s.rows) + "x" + std::to_string(s.cols) + " " + k.name;
      std::vector<float> wave = qn::test::gpu_sample(n, 7, 0.0f, 1.0f, 3);
      for (float& v : wave) v = k.value(v);
      const auto start = qn::test::gpu_sample(n, 8, -1.0f, 1.0f, 2);
      auto topos = *OpenCartesianTopos::create(-0.5f, 1e-6f, 2.0f, 8, n);
      auto cpu = *Hypergrad::with_topos(s.rows, s.cols, topos, -0.5f, 0.1f);
      ASSERT_TRUE(cpu.accumulate_pair(make(s.rows, s.cols, start), make(s.rows, s.cols, std::vector<float>(n))))
          << what;
      auto gpu = cpu;
      const auto on_cpu = cpu.accumulate_wave(make(s.rows, s.cols, wave), TensorBackend::Cpu);
      tensor::optest::OpCapture capture;
      const auto on_gpu = gpu.accumulate_wave(make(s.rows, s.cols, wave), TensorBackend::Wgpu);
      ASSERT_EQ(on_cpu.has_value(), on_gpu.has_value()) << what;
      // When the CPU rule refuses a wave, the device has to refuse it with the same message, and
      // there is no gradient left to compare.
      if (!on_cpu) {
        EXPECT_EQ(on_gpu.error().message(), on_cpu.error().message()) << what;
        continue;
      }
      // The tolerance has a fixed part for entries near zero and a part that grows with the CPU
      // value.
      for (size_t i = 0; i < n; ++i)
        ASSERT_NEAR(gpu.gradient()[i], cpu.gradient()[i], 1e-6f + 1e-5f * std::fabs(cpu.gradient()[i]))
            << what << " at " << i;
      auto m = capture.single_meta();
      EXPECT_EQ(m.find("backend")->as_string(), "wgpu_dense") << what;
      EXPECT_FALSE(m.contains("fallback")) << what;
    }
  }
}

// In strict mode a device failure becomes an error and the tape stays at zero. Without it the same
// call runs on the CPU and succeeds. The inner blocks end the injected failure and the variable
// setting before the next part begins.
TEST(HypergradGpu, InjectedFailureFallsBackOrFailsInStrictMode) {
  auto t = tape(1, 2);
  const Tensor wave = make(1, 2, {1, 2});
  {
    tensor::ScopedGpuFailure failure("injected kernel failure");
    tensor::optest::ScopedEnv strict("QUENLITH_STRICT_GPU", "1");
    auto r = t.accumulate_wave(wave, TensorBackend::Wgpu);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(),
              "wgpu backend failure: wgpu hypergrad_accumulate_wave path failed (injected kernel failure); "
              "fallback disabled");
    EXPECT_EQ(values(t.gradient()), (std::vector<float>{0, 0}));
  }
  // Created after the strict run, so the only event it holds is that of the fallback. From a zero
  // tape the CPU rule gives 1 / 2 and 2 / 5.
  tensor::optest::OpCapture capture;
  {
    tensor::ScopedGpuFailure failure("injected kernel failure");
    tensor::optest::ScopedEnv strict("QUENLITH_STRICT_GPU", std::nullopt);
    ASSERT_TRUE(t.accumulate_wave(wave, TensorBackend::Wgpu).has_value());
  }
  EXPECT_NEAR(t.gradient()[0], 0.5f, 1e-6f);
  EXPECT_NEAR(t.gradient()[1], 0.4f, 1e-6f);
  auto m = capture.single_meta();
  EXPECT_EQ(m.find("backend")->as_string(), "cpu");
  EXPECT_EQ(m.find("requested_backend")->as_string(), "wgpu");
  ASSERT_TRUE(m.contains("fallback"));
  EXPECT_EQ(m.find("fallback")->find("message")->as_string(), "injected kernel failure");
}

}  // namespace
}  // namespace qn::pure
