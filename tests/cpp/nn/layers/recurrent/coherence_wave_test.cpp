/*
 * Tests the coherence wave block, which combines a coherence scan, a stack of dilated wave scans
 * and a final resonator, and maps rows of steps x dim values to rows of dim values. The tests fix
 * the parameter order and construction errors, the order of recorded events and the one-use cache
 * between forward and backward. The input gradient is compared with differences of the block's own
 * forward, text infusion is compared with the language wave encoder, and a short training run
 * drives the block through banded gradients inside a Sequential.
 */
#include "nn/layer_test_support.h"
#include "nn/layers/recurrent/coherence_wave.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/module/gradient_bands.h"
#include "nn/layers/linear.h"
#include "nn/losses/mse.h"
#include "nn/module/sequential.h"
#include "pure/wave_encoder.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using namespace test;
using tensor::optest::pattern;

// The shared fixture has 4 steps, a memory of 2, kernel size 3 and dilations 1 and 2. Inputs must
// be 4 * dim wide, which is 24 for the default dim of 6.
ZSpaceCoherenceWaveBlock block(std::size_t dim = 6) {
  auto b = ZSpaceCoherenceWaveBlock::create(dim, 4, 2, 3, {1, 2}, -1.0f, 1.0f);
  EXPECT_TRUE(b.has_value());
  return std::move(*b);
}

TEST(CoherenceWaveBlock, ConstructionNamesAndShapes) {
  ZSpaceCoherenceWaveBlock b = block();
  ASSERT_EQ(b.stack().scans().size(), 2u);
  // Padding is dilation * (3 - 1) / 2, so dilations 1 and 2 give 1 and 2 and the convolution keeps
  // its length.
  EXPECT_EQ(b.stack().scans()[0].conv().padding(), 1u);
  EXPECT_EQ(b.stack().scans()[1].conv().padding(), 2u);
  std::vector<std::string> names;
  ASSERT_TRUE(b.visit_parameters([&](const Parameter& p) -> tensor::Status {
    names.push_back(p.name());
    return {};
  }));
  // Parameters are visited scan by scan, convolution before gate, with the resonator last. The
  // coherence scan adds no names because it has no parameters.
  EXPECT_EQ(names, (std::vector<std::string>{"wave_scan_0::conv::weight", "wave_scan_0::conv::bias",
                                             "wave_scan_0::gate::gate", "wave_scan_0::gate::bias",
                                             "wave_scan_1::conv::weight", "wave_scan_1::conv::bias",
                                             "wave_scan_1::gate::gate", "wave_scan_1::gate::bias",
                                             "coherence_wave_resonator::gate", "coherence_wave_resonator::bias"}));
  auto y = b.forward(t(3, 24, pattern(72, 1.0f)));
  ASSERT_TRUE(y);
  EXPECT_EQ(y->shape(), (tensor::Shape{3, 6}));
  struct Case {
    tensor::Result<ZSpaceCoherenceWaveBlock> made;
    std::string expected;
  };
  // Each case breaks one argument: no dilations, a zero dilation, zero temperature, memory 5 over
  // 4 steps, a zero kernel and a negative self-score scale. Temperature and scale errors carry the
  // inner scan's label, so a caller sees which part refused.
  const Case cases[] = {
      {ZSpaceCoherenceWaveBlock::create(6, 4, 2, 3, {}, -1, 1), TensorError::empty_input("wave_dilations").message()},
      {ZSpaceCoherenceWaveBlock::create(6, 4, 2, 3, {1, 0}, -1, 1), TensorError::invalid_dimensions(1, 0).message()},
      {ZSpaceCoherenceWaveBlock::create(6, 4, 2, 3, {1}, -1, 0),
       TensorError::non_finite_value("zspace_coherence_scan_temperature", 0).message()},
      {ZSpaceCoherenceWaveBlock::create(6, 4, 5, 3, {1}, -1, 1), TensorError::invalid_dimensions(5, 4).message()},
      {ZSpaceCoherenceWaveBlock::create(6, 4, 2, 0, {1}, -1, 1), TensorError::invalid_dimensions(1, 0).message()},
      {ZSpaceCoherenceWaveBlock::with_scan_scales(6, 4, 2, 3, {1}, -1, 1, -1.0f, 0),
       TensorError::non_finite_value("zspace_coherence_scan_self_score_scale", -1.0f).message()},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.made.has_value()) << c.expected;
    EXPECT_EQ(c.made.error().message(), c.expected);
  }
}

TEST(CoherenceWaveBlock, CachesEventsAndTheSecondBackward) {
  ZSpaceCoherenceWaveBlock b = block();
  const Tensor x = t(2, 24, pattern(48, 1.0f));
  const Tensor g = t(2, 6, pattern(12, 0.5f));
  // Without a forward there is nothing to differentiate, and the error names the block's own
  // cache.
  EXPECT_EQ(b.backward(x, g).error(), TensorError::empty_input("coherence_wave_cache"));
  std::vector<std::string> order;
  {
    OpCapture capture;
    ASSERT_TRUE(b.forward(x));
    ASSERT_TRUE(b.backward(x, g));
    // Events are filtered by prefix so that operations recorded by lower layers do not affect the
    // expected order.
    for (const auto& e : capture.ops())
      if (e.op.rfind("zspace_coherence", 0) == 0 || e.op.rfind("wave_scan_stack", 0) == 0 ||
          e.op.rfind("coherence_wave", 0) == 0)
        order.push_back(e.op);
  }
  // In both directions the scan's event precedes the stack's, and the block reports last, after
  // its parts.
  EXPECT_EQ(order, (std::vector<std::string>{"zspace_coherence_scan_forward", "wave_scan_stack_forward",
                                             "coherence_wave_forward", "zspace_coherence_scan_backward",
                                             "wave_scan_stack_backward", "coherence_wave_backward"}));
  EXPECT_EQ(b.backward(x, g).error(), TensorError::empty_input("coherence_wave_cache"));
}

TEST(CoherenceWaveBlock, InputGradientMatchesCentralDifferencesOfTheComposition) {
  // The parts are each checked against float64 references; here the
  // composition is checked against central differences of the block's own
  // forward (step 1e-2, so the float32 rounding stays well below the
  // tolerance).
  ZSpaceCoherenceWaveBlock b = block();
  const Tensor x = t(2, 24, pattern(48, 1.0f));
  const std::vector<float> gf = pattern(12, 0.5f);
  // This forward fills the cache for the single backward below; the objective runs further
  // forwards, but only after dx has been taken.
  ASSERT_TRUE(b.forward(x));
  auto dx = b.backward(x, t(2, 6, gf));
  ASSERT_TRUE(dx);
  auto objective = [&](const std::vector<float>& v) {
    auto y = b.forward(t(2, 24, v));
    EXPECT_TRUE(y);
    // The sum is kept in double so that subtracting two nearly equal objectives loses no more than
    // the float32 forward already did.
    double s = 0;
    for (std::size_t j = 0; j < gf.size(); ++j) s += static_cast<double>(gf[j]) * y->data()[j];
    return s;
  };
  const std::vector<float> base = values(x);
  const float h = 1e-2f;
  for (std::size_t i = 0; i < base.size(); ++i) {
    auto up = base, down = base;
    up[i] += h;
    down[i] -= h;
    const double d = (objective(up) - objective(down)) / (2.0 * h);
    // The allowance has a fixed and a relative part: 2e-3 for a zero slope and 2.2e-2 for a slope
    // of 1.
    EXPECT_NEAR(dx->data()[i], d, 2e-3 + 2e-2 * std::fabs(d)) << i;
  }
}

TEST(CoherenceWaveBlock, TextInfusionRepeatsTheText) {
  ZSpaceCoherenceWaveBlock b = block(8);
  ASSERT_TRUE(b.infuse_text("ab"));
  // The expected wave encodes the text twice over, since "ab" alone is too short for a width of 8.
  const auto wave = *pure::LanguageWaveEncoder::create(-1.0f, 1.0f)->encode_z_space("abab");
  // Infusion shows up in the gradients, so parameter values only change once a step is applied.
  // Gate and bias receive the same wave.
  EXPECT_EQ(values(*b.resonator().gate().gradient()), values(wave));
  EXPECT_EQ(values(*b.resonator().bias().gradient()), values(wave));
  for (const WaveScan& s : b.stack().scans()) {
    EXPECT_EQ(values(*s.gate().gate().gradient()), values(wave));
    EXPECT_FALSE(s.conv().weight().gradient().has_value()) << "the convolutions are not infused";
  }
  ZSpaceCoherenceWaveBlock odd = *ZSpaceCoherenceWaveBlock::create(5, 4, 2, 3, {1}, -1.0f, 1.0f);
  // An odd width such as 5 is refused with the pair (5, 2).
  EXPECT_EQ(odd.infuse_text("ab").error(), TensorError::invalid_dimensions(5, 2));
  EXPECT_EQ(b.infuse_text("").error(), TensorError::empty_input("infuse_text"));
}

TEST(CoherenceWaveBlock, TrainsInsideASequentialWithThreeBands) {
  Sequential net;
  net.push(std::make_unique<ZSpaceCoherenceWaveBlock>(block()));
  net.push(std::make_unique<Linear>(*Linear::create("head", 6, 2)));
  const Tensor x = t(8, 24, pattern(8 * 24, 1.0f));
  std::vector<float> ys(16);
  for (std::size_t r = 0; r < 8; ++r) {
    // The targets are linear in the last and first input of each row, so the loss has a simple
    // relation to learn.
    ys[r * 2] = 0.3f * x.data()[r * 24 + 23] - 0.1f;
    ys[r * 2 + 1] = 0.2f * x.data()[r * 24] + 0.05f;
  }
  const Tensor y = t(8, 2, ys);
  const MeanSquaredError mse;
  float first = 0, last = 0;
  for (int step = 0; step < 300; ++step) {
    auto pred = net.forward(x);
    ASSERT_TRUE(pred) << pred.error().message();
    auto loss = mse.forward(*pred, y);
    auto g = mse.backward(*pred, y);
    ASSERT_TRUE(loss && g);
    last = loss->data()[0];
    if (step == 0) first = last;
    // Three non-zero bands: the entries split by column and sign.
    std::vector<float> a(16, 0.0f), h(16, 0.0f), b(16, 0.0f);
    for (std::size_t i = 0; i < 16; ++i) {
      // Each entry goes to exactly one band, so the bands add up to the full gradient: 0.2 in
      // column 0 goes to a, -0.2 there goes to h, and column 1 goes to b whatever its sign.
      const float v = g->data()[i];
      (i % 2 == 0 ? (v > 0 ? a : h) : b)[i] = v;
    }
    auto bands = GradientBands::create(t(8, 2, a), t(8, 2, h), t(8, 2, b));
    // One forward has to serve all three bands here, even though a second plain backward on the
    // block finds the cache empty.
    ASSERT_TRUE(net.backward_bands(x, *bands)) << step;
    ASSERT_TRUE(net.apply_step(2.0f));
    // Clearing after every step keeps one iteration's gradients out of the next update.
    ASSERT_TRUE(net.zero_accumulators());
  }
  // The last loss is measured before the final update, and it must be below half of the first.
  EXPECT_LT(last, first * 0.5f) << first << " -> " << last;
}

}  // namespace
}  // namespace qn::nn
