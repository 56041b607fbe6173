// The metadata events of the coherence engine's reduction and the
// sequencer's Maxwell pulse summary, read back through a capturing observer.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/coherence/sequencer.h"
#include "nn/layer_test_support.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using tensor::MetaValue;
using tensor::Tensor;
using namespace tensor::optest;
using test::t;

// Builds the topos from the same curvature that is passed to the sequencer, so the two agree. A
// refused configuration surfaces through value() and not as a later failed expectation.
ZSpaceCoherenceSequencer make(std::uint64_t dim, std::uint64_t heads, float curvature = -1.0f) {
  return ZSpaceCoherenceSequencer::create(dim, heads, curvature, ZSpaceCoherenceSequencer::default_topos(curvature))
      .value();
}

TEST(LanguageOpEventsCoherence, ReductionReportsTheEngineFigures) {
  // dim 8, 2 channels of 4 columns at curvature -4 (gain 3).
  const ZSpaceCoherenceEngine engine(8, 2, -4.0f);
  // The capture has to exist before the call it observes, and it is made after the engine so that
  // setup stays outside it.
  OpCapture capture;
  auto c = engine.measure_phases(t(1, 8, {1, 1, 1, 1, 2, 2, 2, 2}));
  ASSERT_TRUE(c);
  const auto ops = capture.ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].op, "coherence_measure_phases");
  EXPECT_EQ(ops[0].input, (std::vector<std::size_t>{1, 8}));
  EXPECT_EQ(ops[0].output, (std::vector<std::size_t>{1, 2}));
  const MetaValue d = only_with_shape(capture, "coherence_measure_phases");
  // The whole key list is compared, so adding, renaming or dropping a field of the event fails
  // here.
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{
                            "accelerated_requested", "backend", "backend_bias", "channel_width", "channels", "cols",
                            "curvature", "curvature_bias", "dim", "dominant_weight", "entropy", "kind",
                            "linguistic_profiles", "output_cols", "output_rows", "raw_total", "requested_backend",
                            "rows", "values"}));
  EXPECT_EQ(str_of(d, "backend"), "cpu");
  EXPECT_EQ(str_of(d, "requested_backend"), "pure_native");
  EXPECT_EQ(str_of(d, "kind"), "coherence_reduction");
  EXPECT_EQ(cnt(d, "rows"), 1u);
  EXPECT_EQ(cnt(d, "cols"), 8u);
  EXPECT_EQ(cnt(d, "values"), 8u);
  EXPECT_EQ(cnt(d, "dim"), 8u);
  EXPECT_EQ(cnt(d, "channels"), 2u);
  EXPECT_EQ(cnt(d, "channel_width"), 4u);
  EXPECT_EQ(cnt(d, "output_rows"), 1u);
  EXPECT_EQ(cnt(d, "output_cols"), 2u);
  EXPECT_EQ(cnt(d, "linguistic_profiles"), 0u);
  EXPECT_FALSE(flag(d, "accelerated_requested"));
  EXPECT_EQ(num(d, "curvature"), -4.0);
  EXPECT_EQ(num(d, "curvature_bias"), 3.0);
  EXPECT_EQ(num(d, "backend_bias"), 1.0);
  // The cells are constant within a channel, so the raw figures are 1 and 2 times the gain of 3.
  // Their shares of the total 9 are 1/3 and 2/3.
  EXPECT_EQ(num(d, "raw_total"), 9.0);  // 3 + 6
  // The second channel has the larger share, so the reported dominant weight must be the second
  // coefficient returned by the call, widened to double.
  EXPECT_DOUBLE_EQ(num(d, "dominant_weight"), static_cast<double>((*c)[1]));
  const double p = 1.0 / 3.0, q = 2.0 / 3.0;
  // Entropy uses the natural logarithm of the shares, about 0.6365 here. The tolerance allows for
  // single precision in the engine.
  EXPECT_NEAR(num(d, "entropy"), -(p * std::log(p) + q * std::log(q)), 1e-6);
}

TEST(LanguageOpEventsCoherence, MoreChannelsThanColumnsAndFailures) {
  // Channels past the last column hold the floor; the width is 1.
  const ZSpaceCoherenceEngine engine(4, 8, -1.0f);
  {
    // The enclosing block ends this capture before the next one is made, so the failing call below
    // is observed on its own.
    OpCapture capture;
    auto c = engine.measure_phases(t(1, 4, {1, 1, 1, 1}));
    ASSERT_TRUE(c);
    // Four channels have a column and contribute 2 each, and the other four hold the floor of
    // 1e-6. The total is therefore 8 + 4e-6, and each floor channel's share is about 1.25e-7.
    for (std::size_t i = 4; i < 8; ++i) EXPECT_FLOAT_EQ((*c)[i], 1e-6f / (8.0f + 4e-6f)) << i;
    const MetaValue d = only_with_shape(capture, "coherence_measure_phases");
    EXPECT_EQ(cnt(d, "channel_width"), 1u);
    EXPECT_EQ(cnt(d, "output_cols"), 8u);
  }
  // A shape mismatch emits neither event.
  OpCapture capture;
  // Three columns do not match the engine's dimension of 4, so the call fails before anything is
  // reported.
  EXPECT_FALSE(engine.measure_phases(t(1, 3, {1, 1, 1})));
  EXPECT_TRUE(capture.ops().empty());
  EXPECT_TRUE(capture.metas().empty());
}

// In these cases the first coefficient is the band above, the second is here, and the rest add up
// to beneath: 0.5 + 0.125 = 0.625 in the last one. A band without coefficients is expected as
// -0.0, the sign an empty sum has when it starts from negative zero.
TEST(LanguageOpEventsCoherence, PulseBands) {
  struct Case {
    std::vector<float> c;
    double above, here, beneath;
  };
  const Case cases[] = {
      {{0.5f}, 0.5, -0.0, -0.0},
      {{0.25f, 0.75f}, 0.25, 0.75, -0.0},
      {{0.125f, 0.25f, 0.5f, 0.125f}, 0.125, 0.25, 0.625},
  };
  const auto s = make(8, 2, -4.0f);
  for (const auto& c : cases) {
    OpCapture capture;
    const auto pulse = s.maxwell_pulse_summary(t(2, 2, {1, 2, 3, 4}), c.c);
    const auto ops = capture.ops();
    ASSERT_EQ(ops.size(), 1u);
    // The third input figure is the number of coefficients, which changes from case to case while
    // the tensor stays 2x2.
    EXPECT_EQ(ops[0].input, (std::vector<std::size_t>{2, 2, c.c.size()}));
    EXPECT_EQ(ops[0].output, (std::vector<std::size_t>{1, 5}));
    const MetaValue d = only_with_shape(capture, "zspace_maxwell_pulse_summary");
    EXPECT_EQ(keys_of(d).size(), 15u);
    EXPECT_EQ(str_of(d, "backend"), "summary_cpu");
    EXPECT_EQ(str_of(d, "requested_backend"), "host");
    EXPECT_EQ(str_of(d, "kind"), "sequencer_maxwell_pulse_summary");
    EXPECT_EQ(cnt(d, "values"), 4u);
    EXPECT_EQ(cnt(d, "coherence_channels"), c.c.size());
    EXPECT_EQ(num(d, "band_above"), c.above);
    EXPECT_EQ(num(d, "band_here"), c.here);
    EXPECT_EQ(num(d, "band_beneath"), c.beneath);
    // Equality cannot tell -0.0 from 0.0, so the sign of an empty band is compared separately.
    EXPECT_EQ(std::signbit(num(d, "band_here")), std::signbit(c.here)) << c.c.size();
    EXPECT_EQ(std::signbit(num(d, "band_beneath")), std::signbit(c.beneath)) << c.c.size();
    // The event must agree with the summary handed back to the caller, so these figures are
    // compared with the returned pulse and not with constants.
    EXPECT_EQ(num(d, "z_bias"), static_cast<double>(pulse.z_bias));
    EXPECT_EQ(num(d, "curvature"), -4.0);
    EXPECT_EQ(num(d, "mean"), 2.5);
    EXPECT_DOUBLE_EQ(num(d, "standard_error"), pulse.standard_error);
    EXPECT_DOUBLE_EQ(num(d, "z_score"), pulse.z_score);
  }
  // An input without values: mean and standard error -0, z score 0.
  OpCapture capture;
  // Zero rows leave nothing to average, so the figures must come from the empty case and not from
  // a division by the count.
  s.maxwell_pulse_summary(Tensor::zeros(0, 8).value(), std::vector<float>{0.5f, 0.5f});
  const MetaValue d = only_with_shape(capture, "zspace_maxwell_pulse_summary");
  EXPECT_TRUE(std::signbit(num(d, "mean")));
  EXPECT_TRUE(std::signbit(num(d, "standard_error")));
  EXPECT_EQ(num(d, "z_score"), 0.0);
  EXPECT_FALSE(std::signbit(num(d, "z_score")));
}

TEST(LanguageOpEventsCoherence, APassReportsReductionThenPulse) {
  auto s = make(16, 2);
  OpCapture capture;
  ASSERT_TRUE(s.forward(t(1, 16, std::vector<float>(16, 0.1f))));
  std::vector<std::string> own;
  // A forward pass may report other operations too, so the events are filtered down to these two.
  // Their order is kept, which is what shows that the reduction comes before the pulse.
  for (const auto& m : capture.metas())
    if (m.op == "coherence_measure_phases" || m.op == "zspace_maxwell_pulse_summary") own.push_back(m.op);
  EXPECT_EQ(own, (std::vector<std::string>{"coherence_measure_phases", "zspace_maxwell_pulse_summary"}));
  EXPECT_EQ(cnt(metas_named(capture, "coherence_measure_phases")[0], "channels"), 2u);
}

}  // namespace
}  // namespace qn::nn
