/*
 * Checks a row-wise softmax in fixed mode and in adaptive mode, where a row's entropy moves its
 * temperature one step towards a target. Forward is const yet leaves per-row entropies and
 * temperatures behind; the tests read them straight after the call, since the next successful
 * forward replaces them. Gradients are held against central differences of a weighted sum of the
 * output, and a CPU and a GPU request must agree on the same input.
 */
#include "nn/layers/zspace_softmax.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "nn/layer_test_support.h"
#include "nn/module/execution.h"
#include "tensor/random.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using tensor::Shape;
using namespace test;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

ZSpaceSoftmax adaptive(float target, float gain = 0.5f, float c = -1.0f, float temp = 1.0f) {
  ZSpaceSoftmax::Options o;
  o.entropy_target = target;
  o.entropy_gain = gain;
  return ZSpaceSoftmax::create(c, temp, o).value();
}

TEST(ZSpaceSoftmax, FactoryRulesAndDefaultBounds) {
  EXPECT_EQ(ZSpaceSoftmax::create(0.0f, 1.0f).error().kind(), TensorError::Kind::NonHyperbolicCurvature);
  EXPECT_EQ(ZSpaceSoftmax::create(-1.0f, 0.0f).error().message(),
            TensorError::non_finite_value("zspace_softmax_temperature", 0.0f).message());
  struct Case {
    float temp, min, max;
  };
  // The expected defaults are a tenth of the temperature and ten times it, with 0.001 as the floor
  // of the minimum: 0.05 gives 0.005 and 0.5, whereas 0.001 would give 0.0001 and is raised to
  // 0.001.
  for (Case c : {Case{0.05f, 0.005f, 0.5f}, Case{0.001f, 0.001f, 0.01f}, Case{2.0f, 0.2f, 20.0f}}) {
    const ZSpaceSoftmax s = ZSpaceSoftmax::create(-1.0f, c.temp).value();
    EXPECT_FLOAT_EQ(s.min_temperature(), c.min);
    EXPECT_FLOAT_EQ(s.max_temperature(), c.max);
    EXPECT_EQ(s.clamped_temperature(), c.temp);
  }
  // Below 0.0001 the default bounds would be inverted: refused.
  EXPECT_EQ(ZSpaceSoftmax::create(-1.0f, 5e-5f).error(), TensorError::invalid_value("zspace_softmax_temperature_bounds"));
  // Bounds come as a pair: one alone is refused, and the message names the absent one.
  ZSpaceSoftmax::Options one;
  one.min_temperature = 0.5f;
  EXPECT_EQ(ZSpaceSoftmax::create(-1.0f, 1.0f, one).error().message(), "max_temperature must be provided when setting bounds");
  one.min_temperature.reset();
  one.max_temperature = 2.0f;
  EXPECT_EQ(ZSpaceSoftmax::create(-1.0f, 1.0f, one).error().message(), "min_temperature must be provided when setting bounds");

  ZSpaceSoftmax s = ZSpaceSoftmax::create(-1.0f, 1.0f).value();
  // The error carries the bounds cut to whole numbers, so 2.5 and 1.5 are reported as 2 and 1.
  EXPECT_EQ(s.set_temperature_bounds(2.5f, 1.5f).error(), TensorError::invalid_dimensions(2, 1));
  EXPECT_EQ(std::string(s.set_temperature_bounds(0.0f, 1.0f).error().label()), "zspace_softmax_min_temperature");
  EXPECT_TRUE(s.set_entropy_target(0.3f, 0.0f, 0.5f).has_value());
  EXPECT_EQ(std::string(s.set_entropy_target(0.3f, -1.0f, 0.5f).error().label()), "zspace_softmax_entropy_tolerance");
  EXPECT_EQ(std::string(s.set_entropy_target(kNaN, 0.0f, 0.5f).error().label()), "zspace_softmax_entropy_target");
}

TEST(ZSpaceSoftmax, FixedModeProbabilitiesAndRecords) {
  // Both pairs leave the logits unscaled, so exp gives 1 and 3 and the probabilities are 1/4 and
  // 3/4. The entropy is 0.25 ln 4 + 0.75 ln(4/3), about 0.562335.
  for (auto [c, temp] : {std::pair{-1.0f, 1.0f}, std::pair{-4.0f, 2.0f}}) {
    const ZSpaceSoftmax s = ZSpaceSoftmax::create(c, temp).value();
    const Tensor p = s.forward(t(1, 2, {0.0f, std::log(3.0f)})).value();
    EXPECT_NEAR(p.data()[0], 0.25f, 1e-6f);
    EXPECT_NEAR(p.data()[1], 0.75f, 1e-6f);
    ASSERT_EQ(s.last_entropies().size(), 1u);
    EXPECT_NEAR(s.last_entropies()[0], 0.562335f, 1e-5f);
    EXPECT_EQ(s.last_temperatures(), (std::vector<float>{temp}));
  }
  const ZSpaceSoftmax s = ZSpaceSoftmax::create(-1.0f, 0.5f).value();
  // Rows without columns still leave one record each: entropy 0 and the base temperature.
  const Tensor empty = s.forward(*Tensor::zeros(3, 0)).value();
  EXPECT_EQ(empty.shape(), (Shape{3, 0}));
  EXPECT_EQ(s.last_entropies(), (std::vector<float>{0, 0, 0}));
  EXPECT_EQ(s.last_temperatures(), (std::vector<float>{0.5f, 0.5f, 0.5f}));
  // A failure keeps the last records.
  EXPECT_FALSE(s.forward(t(1, 2, {kNaN, 0})).has_value());
  EXPECT_EQ(s.last_entropies().size(), 3u);
  s.reset_metrics();
  EXPECT_TRUE(s.last_entropies().empty());
  EXPECT_TRUE(s.last_temperatures().empty());
}

TEST(ZSpaceSoftmax, AdaptiveModeTakesOneStep) {
  // Two equal logits have entropy ln 2 at whatever temperature, so the first row's entropy is the
  // same before and after the step, while its temperature falls from 1 to 0.703426.
  const ZSpaceSoftmax s = adaptive(0.1f);
  const Tensor p = s.forward(t(2, 2, {0, 0, 0, 0.0001f})).value();
  EXPECT_NEAR(p.data()[0], 0.5f, 1e-6f);
  const float h0 = std::log(2.0f);
  const float factor = (0.1f - h0) * 0.5f + 1.0f;  // about 0.703426
  EXPECT_NEAR(s.last_temperatures()[0], factor, 1e-6f);
  EXPECT_NEAR(s.last_entropies()[0], h0, 1e-6f);
  // Within the tolerance the base temperature stays.
  const ZSpaceSoftmax near = adaptive(std::log(2.0f) + 5e-5f);
  ASSERT_TRUE(near.forward(t(1, 2, {0, 0})));
  EXPECT_EQ(near.last_temperatures(), (std::vector<float>{1.0f}));
  // A factor below 0.25 is raised to it.
  const ZSpaceSoftmax low = adaptive(-5.0f);
  // Here the factor is (-5 - 0.693147) * 0.5 + 1, about -1.85. The default minimum temperature of
  // 0.1 lies lower, so the 0.25 comes from the floor of the factor and not from the bounds.
  ASSERT_TRUE(low.forward(t(1, 2, {0, 0})));
  EXPECT_NEAR(low.last_temperatures()[0], 0.25f, 1e-7f);
}

// Weights the output by w, so its derivative with respect to x is what backward(x, w) has to
// return. The sum is kept in double because the caller subtracts two nearly equal values.
double loss(const ZSpaceSoftmax& s, const Tensor& x, const Tensor& w) {
  const Tensor y = s.forward(x).value();
  double sum = 0.0;
  for (std::size_t i = 0; i < y.data().size(); ++i) sum += double(y.data()[i]) * w.data()[i];
  return sum;
}

TEST(ZSpaceSoftmax, BackwardMatchesCentralDifferences) {
  const Tensor x = t(2, 3, {0.2f, -0.5f, 1.0f, 0.4f, 0.3f, -0.2f});
  const Tensor w = t(2, 3, {1.0f, -2.0f, 0.5f, 0.3f, 1.5f, -1.0f});
  // Fixed mode, and adaptive rows whose step stays unclamped.
  const ZSpaceSoftmax cases[] = {ZSpaceSoftmax::create(-1.0f, 1.0f).value(), ZSpaceSoftmax::create(-2.0f, 0.7f).value(),
                                 adaptive(0.8f, 0.5f), adaptive(1.2f, 0.3f, -1.5f, 0.9f)};
  for (const ZSpaceSoftmax& base : cases) {
    ZSpaceSoftmax s = base;
    SCOPED_TRACE(::testing::Message() << s.curvature() << " " << s.temperature() << " "
                                      << (s.entropy_target() ? *s.entropy_target() : -1.0f));
    const Tensor dx = s.backward(x, w).value();
    const double h = 1e-3;
    for (std::size_t i = 0; i < 6; ++i) {
      std::vector<float> up = values(x), down = values(x);
      up[i] += float(h);
      down[i] -= float(h);
      // Both evaluations run the whole forward pass, so for an adaptive row the numeric slope
      // includes the change of temperature with the logits, and the analytic gradient has to carry
      // it too.
      const double numeric = (loss(s, t(2, 3, up), w) - loss(s, t(2, 3, down), w)) / (2 * h);
      EXPECT_NEAR(dx.data()[i], numeric, 1e-3) << i;
    }
  }
}

TEST(ZSpaceSoftmax, BackwardErrorsAndEvents) {
  ZSpaceSoftmax s = ZSpaceSoftmax::create(-1.0f, 1.0f).value();
  EXPECT_EQ(s.backward(t(1, 2, {0, 0}), t(2, 1, {0, 0})).error(), TensorError::shape_mismatch({1, 2}, {2, 1}));
  EXPECT_EQ(std::string(s.backward(t(1, 2, {0, 0}), t(1, 2, {kNaN, 0})).error().label()),
            "zspace_softmax_backward_grad_output");
  EXPECT_EQ(s.backward(*Tensor::zeros(2, 0), *Tensor::zeros(2, 0))->shape(), (Shape{2, 0}));
  // Capture starts after the calls above, so the list below holds just the two successful passes;
  // the NaN forward that follows them must add no event.
  OpCapture capture;
  ASSERT_TRUE(s.forward(t(1, 2, {0, 1})));
  ASSERT_TRUE(s.backward(t(1, 2, {0, 1}), t(1, 2, {1, 0})));
  ASSERT_FALSE(s.forward(t(1, 2, {kNaN, 1})));
  EXPECT_EQ(own_ops(capture, "zspace_softmax"), (std::vector<std::string>{"zspace_softmax_forward", "zspace_softmax_backward"}));
}

// The GPU softmax (a software Vulkan driver where one is installed) agrees with
// the CPU kernel; without an adapter both requests take the CPU path.
TEST(ZSpaceSoftmax, GpuRequestMatchesTheCpuPath) {
  const Tensor x = tensor::randn(64, 48, 0.0f, 2.0f, 31).value();
  const ZSpaceSoftmax s = ZSpaceSoftmax::create(-1.5f, 0.8f).value();
  // The guard lives until the lambda returns, so the forward pass runs wholly under the requested
  // route.
  auto run = [&](std::uint8_t softmax_code) {
    ExecutionContext context;
    context.softmax = softmax_code;
    auto guard = ExecutionContext::enter(context);
    return s.forward(x).value();
  };
  const Tensor cpu = run(1), gpu = run(2);
  ASSERT_EQ(gpu.shape(), cpu.shape());
  for (std::size_t i = 0; i < cpu.data().size(); ++i) ASSERT_NEAR(gpu.data()[i], cpu.data()[i], 1e-5f) << i;
}

}  // namespace
}  // namespace qn::nn
