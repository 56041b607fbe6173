/*
 * Checks two layers that multiply each input column by its own trainable factor, Scaler and
 * ZSpaceMixer, on small tensors whose results can be worked out by hand. A forward pass scales the
 * columns; a backward pass returns the input gradient and stores a batch-mean gradient for the
 * factors, which apply_step then uses. Scaler also holds a baseline for its gain, reset by
 * calibration and by loading, and psi_probe reports the drift from it. A rejected calibration must
 * leave the gain unchanged, and a rejected load must leave the probe unchanged.
 */
#include "nn/layer_test_support.h"
#include "nn/layers/scaler.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/layers/linear.h"
#include "nn/losses/mse.h"

namespace qn::nn {
namespace {

using namespace test;

// A NaN is unequal to itself, so expected errors that carry one are compared by message text.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// Dereferences the result unchecked, so the feature count must be above zero. The name "x" yields
// the parameter key "x::gain".
Scaler make(std::size_t features) { return *Scaler::create("x", features); }

TEST(Scaler, ConstructionAndTheFreshProbe) {
  Scaler s = make(3);
  EXPECT_EQ(s.gain().name(), "x::gain");
  EXPECT_EQ(values(s.gain().value()), (std::vector<float>{1, 1, 1}));
  EXPECT_EQ(s.psi_probe(), 0.0f);
  ASSERT_EQ(s.state_dict()->size(), 1u);
  struct Case {
    const char* name;
    tensor::Result<Scaler> made;
    std::string expected;
  };
  const Case cases[] = {
      {"no features", Scaler::create("x", 0), TensorError::invalid_dimensions(1, 0).message()},
      {"two rows", Scaler::from_gain("x", t(2, 3, std::vector<float>(6, 1))),
       TensorError::shape_mismatch({2, 3}, {1, 3}).message()},
      {"no columns", Scaler::from_gain("x", *Tensor::zeros(1, 0)), TensorError::invalid_dimensions(1, 0).message()},
      {"NaN gain", Scaler::from_gain("x", t(1, 2, {1, kNan})),
       TensorError::non_finite_value("scaler_gain", kNan).message()},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.made.has_value()) << c.name;
    EXPECT_EQ(c.made.error().message(), c.expected) << c.name;
  }
}

// The gain of a column is 1 / (standard deviation + epsilon), dividing by n rather than n - 1.
// Samples {1, 2, 3, 6} form the columns (1, 3) and (2, 6) with deviations 1 and 2, giving gains 1
// and 0.5. With epsilon 1 they become 1/2 and 1/3.
TEST(Scaler, CalibrationUsesPopulationStatistics) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    float epsilon;
    std::vector<float> gain;
  };
  const Case cases[] = {
      {"two columns", {1, 2, 3, 6}, 0.0f, {1, 0.5f}},
      {"a constant column keeps gain 1", {5, 2, 5, 6}, 0.0f, {1, 0.5f}},
      {"epsilon joins the denominator", {1, 2, 3, 6}, 1.0f, {0.5f, 1.0f / 3.0f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scaler s = make(2);
    // Leaves a nonzero gradient behind, so the later check for zeros proves that calibrate cleared
    // it.
    ASSERT_TRUE(s.backward(t(1, 2, {1, 1}), t(1, 2, {1, 1})));
    ASSERT_TRUE(s.calibrate(t(2, 2, c.samples), c.epsilon));
    EXPECT_EQ(values(s.gain().value()), c.gain);
    EXPECT_EQ(values(s.baseline()), c.gain);
    EXPECT_EQ(values(*s.gain().gradient()), (std::vector<float>{0, 0})) << "calibration clears the accumulators";
    EXPECT_EQ(s.psi_probe(), 0.0f);
  }
  struct Bad {
    const char* name;
    Tensor samples;
    float epsilon;
    std::string expected;
  };
  // The column mismatch is reported against the samples' own row count, hence {2, 2}. In the last
  // row 3e38 + 3e38 passes the float limit of about 3.4e38, so the sum is infinite before a mean
  // exists.
  const Bad bad[] = {
      {"negative epsilon", t(1, 2, {1, 2}), -0.1f, TensorError::invalid_value("scaler_calibrate_epsilon").message()},
      {"NaN epsilon", t(1, 2, {1, 2}), kNan, TensorError::non_finite_value("scaler_calibrate_epsilon", kNan).message()},
      {"columns", t(2, 3, std::vector<float>(6, 1)), 0.0f, TensorError::shape_mismatch({2, 3}, {2, 2}).message()},
      {"no rows", *Tensor::zeros(0, 2), 0.0f, TensorError::invalid_dimensions(0, 2).message()},
      {"NaN sample", t(1, 2, {1, kNan}), 0.0f, TensorError::non_finite_value("scaler_calibrate_samples", kNan).message()},
      {"sum overflows", t(2, 2, {3e38f, 1, 3e38f, 1}), 0.0f,
       TensorError::non_finite_value("scaler_calibrate_mean_sum", std::numeric_limits<float>::infinity()).message()},
  };
  for (const Bad& c : bad) {
    SCOPED_TRACE(c.name);
    Scaler s = make(2);
    auto r = s.calibrate(c.samples, c.epsilon);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.expected);
    EXPECT_EQ(values(s.gain().value()), (std::vector<float>{1, 1}));
  }
}

TEST(Scaler, BackwardGivesBatchMeanGainGradients) {
  Scaler s = *Scaler::from_gain("x", t(1, 2, {2, 3}));
  EXPECT_EQ(values(*s.forward(t(2, 2, {1, 2, 3, 4}))), (std::vector<float>{2, 6, 6, 12}));
  auto dx = s.backward(t(2, 2, {1, 2, 3, 4}), t(2, 2, {1, 1, 1, 1}));
  ASSERT_TRUE(dx);
  EXPECT_EQ(values(*dx), (std::vector<float>{2, 3, 2, 3}));
  // The gain gradient is the mean over rows of input times output gradient: (1 + 3) / 2 = 2 and (2
  // + 4) / 2 = 3. The input gradient above is not averaged.
  EXPECT_EQ(values(*s.gain().gradient()), (std::vector<float>{2, 3}));
  Scaler empty = make(3);
  auto none = empty.backward(*Tensor::zeros(0, 3), *Tensor::zeros(0, 3));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->shape(), (tensor::Shape{0, 3}));
  // An empty batch succeeds but creates no accumulator, so there is no division by zero rows.
  EXPECT_FALSE(empty.gain().gradient().has_value());
  auto wrong = s.forward(t(1, 3, {1, 1, 1}));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), TensorError::shape_mismatch({1, 2}, {1, 3}));
}

TEST(Scaler, ProbeMeasuresDriftFromTheBaseline) {
  Scaler s = make(2);
  // One plain step moving the first gain from 1 to 1.5.
  ASSERT_TRUE(s.backward(t(1, 2, {1, 0}), t(1, 2, {-0.5f, 0})));
  // The stored gradient is 1 * -0.5 = -0.5, so a rate of 1 gives 1 - (-0.5) = 1.5.
  ASSERT_TRUE(s.apply_step(1.0f));
  EXPECT_EQ(values(s.gain().value()), (std::vector<float>{1.5f, 1}));
  EXPECT_EQ(s.psi_probe(), 0.25f);
  EXPECT_EQ(values(*(*s.psi_components())), (std::vector<float>{0.5f, 0}));
  // Loading resets the baseline; a missing or non-finite entry changes nothing.
  ASSERT_FALSE(s.load_state_dict({}).has_value());
  auto nan = s.load_state_dict({{"x::gain", t(1, 2, {kNan, 1})}});
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().message(), TensorError::non_finite_value("scaler_gain", kNan).message());
  // Two failed loads left both the gain and its baseline in place, so the earlier drift is still
  // reported.
  EXPECT_EQ(s.psi_probe(), 0.25f);
  ASSERT_TRUE(s.load_state_dict({{"x::gain", t(1, 2, {3, 4})}}));
  EXPECT_EQ(s.psi_probe(), 0.0f);
}

TEST(Scaler, InFrontOfALinearLayerItTrainsAndDrifts) {
  Scaler scaler = make(2);
  Linear linear = *Linear::create("fc", 2, 1);
  const MeanSquaredError mse;
  const Tensor x = t(4, 2, {1, 2, -1, 0.5f, 2, -1, 0.5f, 0.5f});
  std::vector<float> ys(4);
  // The target is linear in the inputs without an offset, so the scaler and linear layer together
  // can fit it.
  for (std::size_t r = 0; r < 4; ++r) ys[r] = 0.7f * x.data()[r * 2] - 0.4f * x.data()[r * 2 + 1];
  const Tensor y = t(4, 1, ys);
  float first = 0, last = 0;
  for (int step = 0; step < 300; ++step) {
    auto h = scaler.forward(x);
    auto pred = linear.forward(*h);
    auto loss = mse.forward(*pred, y);
    auto g = mse.backward(*pred, y);
    ASSERT_TRUE(h && pred && loss && g);
    last = loss->data()[0];
    if (step == 0) first = last;
    auto gh = linear.backward(*h, *g);
    ASSERT_TRUE(gh);
    ASSERT_TRUE(scaler.backward(x, *gh));
    // Both backward passes finish before either layer is updated, so the gradients belong to the
    // same set of weights. Clearing afterwards keeps the next step's gradients separate.
    ASSERT_TRUE(linear.apply_step(0.5f));
    ASSERT_TRUE(scaler.apply_step(0.5f));
    ASSERT_TRUE(linear.zero_accumulators());
    ASSERT_TRUE(scaler.zero_accumulators());
  }
  EXPECT_LT(last, first * 0.05f) << first << " -> " << last;
  EXPECT_GT(*scaler.psi_probe(), 0.0f) << "training moved the gain away from its baseline";
}

TEST(ZSpaceMixer, GateForwardBackwardAndState) {
  EXPECT_EQ(ZSpaceMixer::create("g", 0).error(), TensorError::invalid_dimensions(1, 0));
  ZSpaceMixer m = *ZSpaceMixer::create("g", 2);
  auto state = m.state_dict();
  ASSERT_EQ(state->size(), 1u);
  // The state key is the bare layer name, without the suffix that Scaler adds.
  EXPECT_EQ(values(state->at("g")), (std::vector<float>{1, 1}));
  ASSERT_TRUE(m.load_state_dict({{"g", t(1, 2, {2, 0.5f})}}));
  const Tensor x = t(2, 2, {1, 2, 3, 4});
  EXPECT_EQ(values(*m.forward(x)), (std::vector<float>{2, 1, 6, 2}));
  auto dx = m.backward(x, t(2, 2, {1, 1, 1, 1}));
  ASSERT_TRUE(dx);
  EXPECT_EQ(values(*dx), (std::vector<float>{2, 0.5f, 2, 0.5f}));
  EXPECT_EQ(values(*m.weight().gradient()), (std::vector<float>{2, 3}));
  // The layer tests no value: a NaN reaches the broadcast product, whose own
  // output check is the only one that reports it.
  auto nan = m.forward(t(1, 2, {kNan, 1}));
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().kind(), TensorError::Kind::NonFiniteValue);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::string(nan.error().label()).rfind("mul_row", 0), 0u) << nan.error().message();
  ZSpaceMixer fresh = *ZSpaceMixer::create("g", 3);
  EXPECT_EQ(fresh.backward(*Tensor::zeros(0, 3), *Tensor::zeros(0, 3))->shape(), (tensor::Shape{0, 3}));
  EXPECT_FALSE(fresh.weight().gradient().has_value());
  EXPECT_EQ(m.forward(t(1, 3, {1, 1, 1})).error(), TensorError::shape_mismatch({1, 2}, {1, 3}));
  // With input and gradient of different row counts, the input shape is named first.
  EXPECT_EQ(m.backward(t(1, 2, {1, 1}), t(2, 2, {1, 1, 1, 1})).error(), TensorError::shape_mismatch({1, 2}, {2, 2}));
}

}  // namespace
}  // namespace qn::nn
