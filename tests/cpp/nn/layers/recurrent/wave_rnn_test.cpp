/*
 * Checks a recurrent layer that chains a sequence convolution, a wave gate and a linear readout of
 * the last gated position. Outputs and input gradients are compared with a float64 reference that
 * reads the layer's own parameters, so the two cannot drift apart. The other tests follow the
 * cache that forward fills and backward reads: it must exist before a backward, survives repeated
 * ones and is dropped when a new forward begins. Construction errors, non-finite parameters and
 * the gate's row limit complete the set.
 */
#include "nn/layer_test_support.h"
#include "nn/layers/recurrent/wave_rnn.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/module/gradient_bands.h"
#include "nn/layers/recurrent/wave_reference.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using namespace test;
using tensor::optest::pattern;

WaveRnn make(std::size_t in = 2, std::size_t hidden = 3, std::size_t kernel = 2) {
  // The curvature must stay -1 for the reference comparison: gated_last_position applies tanh to
  // the plain norm, without dividing by sqrt(-curvature).
  auto r = WaveRnn::create("rnn", in, hidden, kernel, -1.0f, 1.0f, 1, 1);
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// Float64 forward from the layer's parameter values: the gated last position,
// then the readout.
std::vector<double> rnn_reference(const WaveRnn& m, const std::vector<double>& x, std::size_t batch) {
  const std::size_t h = m.hidden();
  // The parameters are read again on each call, so the reference describes the layer as it is now.
  // It stays valid after a backward, which accumulates gradients but leaves the values alone.
  const std::vector<double> fh = test::gated_last_position(m.conv(), m.gate(), h, x, batch);
  const auto r = m.readout().value().data();
  const auto rb = m.readout_bias().value().data();
  std::vector<double> out(batch * h);
  for (std::size_t n = 0; n < batch; ++n)
    for (std::size_t col = 0; col < h; ++col) {
      double acc = rb[col];
      // The hidden row multiplies the readout from the left, so q selects the matrix row and col
      // its column; swapping them would use the transpose.
      for (std::size_t q = 0; q < h; ++q) acc += fh[n * h + q] * r[q * h + col];
      out[n * h + col] = acc;
    }
  return out;
}

TEST(WaveRnn, OutputAndInputGradientMatchTheReference) {
  WaveRnn m = make();
  EXPECT_EQ(m.readout().name(), "rnn::readout");
  EXPECT_EQ(m.readout_bias().name(), "rnn::bias");
  const std::size_t batch = 2, len = 4;
  const Tensor x = t(batch, 2 * len, pattern(batch * 2 * len, 3.0f));
  auto y = m.forward(x);
  ASSERT_TRUE(y);
  std::vector<double> xd(x.data().begin(), x.data().end());
  const auto want = rnn_reference(m, xd, batch);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(y->data()[i], want[i], 1e-6) << i;
  const std::vector<float> gf = pattern(batch * 3, 0.5f);
  auto dx = m.backward(x, t(batch, 3, gf));
  ASSERT_TRUE(dx);
  // Only the reference is rerun on shifted inputs. The float layer could not resolve steps of 1e-6
  // reliably.
  const auto numeric = test::central_gradient([&](const std::vector<double>& v) { return rnn_reference(m, v, batch); },
                                              xd, gf);
  test::expect_gradient_matches(dx->data(), numeric);
  // Readout gradients are batch means.
  const Tensor readout_grad = *m.readout().gradient();
  EXPECT_EQ(readout_grad.shape(), (tensor::Shape{3, 3}));
  std::vector<float> bias_mean(3);
  // The bias adds straight to the output, so its gradient is the incoming one averaged over the
  // two samples: entries c and 3 + c, divided by 2.
  for (std::size_t c = 0; c < 3; ++c) bias_mean[c] = (gf[c] + gf[3 + c]) / 2.0f;
  for (std::size_t c = 0; c < 3; ++c) EXPECT_FLOAT_EQ(m.readout_bias().gradient()->data()[c], bias_mean[c]);
}

TEST(WaveRnn, TheCacheOutlivesBackward) {
  WaveRnn m = make();
  const Tensor x = t(1, 6, pattern(6, 1.0f));
  const Tensor g = t(1, 3, {1, -1, 0.5f});
  auto none = m.backward(x, g);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), TensorError::empty_input("wave_rnn_cache"));
  ASSERT_TRUE(m.forward(x));
  auto first = m.backward(x, g);
  // The second call also finds parameter gradients left by the first; these must not affect the
  // input gradient.
  auto second = m.backward(x, g);
  ASSERT_TRUE(first && second) << "the cache stays for one backward per band";
  EXPECT_EQ(values(*first), values(*second));
  // Three non-zero bands through the default band loop.
  WaveRnn banded = make();
  ASSERT_TRUE(banded.forward(x));
  // The three bands add up to g, {1, -1, 0.5}. Backward is linear in the incoming gradient, so the
  // band results must sum to the result of the single pass, up to rounding.
  auto bands = GradientBands::create(t(1, 3, {1, 0, 0}), t(1, 3, {0, -1, 0}), t(1, 3, {0, 0, 0.5f}));
  auto dx = banded.backward_bands(x, *bands);
  ASSERT_TRUE(dx);
  for (std::size_t i = 0; i < 6; ++i) EXPECT_NEAR(dx->data()[i], first->data()[i], 1e-6f);
  // An empty batch keeps the cache and accumulates nothing.
  WaveRnn empty = make();
  ASSERT_TRUE(empty.forward(*Tensor::zeros(0, 6)));
  // x has one row but the cached batch has none, and the result follows the cache: zero rows of
  // six columns.
  EXPECT_EQ(empty.backward(x, *Tensor::zeros(0, 3))->shape(), (tensor::Shape{0, 6}));
  EXPECT_TRUE(empty.has_cache());
  EXPECT_FALSE(empty.readout().gradient().has_value());
  // The gradient must match the cached output of one row, so two rows are refused.
  auto shape = m.backward(x, t(2, 3, std::vector<float>(6, 0)));
  ASSERT_FALSE(shape.has_value());
  EXPECT_EQ(shape.error(), TensorError::shape_mismatch({2, 3}, {1, 3}));
}

TEST(WaveRnn, NonFiniteReadoutFailsBothPassesFirst) {
  WaveRnn m = make();
  const Tensor x = t(1, 6, pattern(6, 1.0f));
  ASSERT_TRUE(m.forward(x));
  auto state = *m.state_dict();
  // Two parameters each for the convolution, the gate and the readout.
  ASSERT_EQ(state.size(), 6u);
  std::vector<float> bad = values(state.at("rnn::readout"));
  bad[4] = std::numeric_limits<float>::quiet_NaN();
  state["rnn::readout"] = t(3, 3, bad);
  ASSERT_TRUE(m.load_state_dict(state));
  const std::string expected =
      TensorError::non_finite_value("wave_rnn_readout", std::numeric_limits<float>::quiet_NaN()).message();
  // Backward has to be tried first, because the forward below empties the cache. Getting the
  // readout's error here also shows that loading a state keeps the cache. Messages are compared
  // since NaN is unequal to itself.
  EXPECT_EQ(m.backward(x, t(1, 3, {1, 1, 1})).error().message(), expected);
  EXPECT_EQ(m.forward(x).error().message(), expected);
  EXPECT_FALSE(m.has_cache()) << "forward empties the cache first";
}

TEST(WaveRnn, ConstructionAndTheRowGuard) {
  // A zero hidden size, input size, kernel or stride gives the same error, so it does not tell
  // which argument was wrong.
  EXPECT_EQ(WaveRnn::create("r", 1, 0, 1, -1, 1).error(), TensorError::invalid_dimensions(1, 0));
  EXPECT_EQ(WaveRnn::create("r", 0, 2, 1, -1, 1).error(), TensorError::invalid_dimensions(1, 0));
  EXPECT_EQ(WaveRnn::create("r", 1, 2, 0, -1, 1).error(), TensorError::invalid_dimensions(1, 0));
  EXPECT_EQ(WaveRnn::create("r", 1, 2, 1, -1, 1, 0).error(), TensorError::invalid_dimensions(1, 0));
  EXPECT_EQ(WaveRnn::create("r", 1, 2, 1, 0.5f, 1).error().kind(), TensorError::Kind::NonHyperbolicCurvature);
  // in_channels = hidden = 1, kernel 1: steps is the sequence length.
  WaveRnn one = *WaveRnn::create("r", 1, 1, 1, -1, 1);
  auto y = one.forward(t(1, 5, {1, 2, 3, 4, 5}));
  ASSERT_TRUE(y);
  const float w = one.conv().weight().value().data()[0];
  // With kernel 1 the last position sees only the last input, 5, and both biases start at zero.
  const float u = 5.0f * w * one.gate().gate().value().data()[0];
  // For a single feature u / |u| is just the sign of u.
  const float gated = std::tanh(std::fabs(u)) * (u < 0 ? -1.0f : 1.0f);
  EXPECT_NEAR(y->data()[0], gated * one.readout().value().data()[0], 1e-7f);
  WaveRnn wide = make();
  // Four inputs with padding 1 and kernel 2 give 5 steps, so 300 samples make 1500 gate rows,
  // above the limit of 1024.
  auto big = wide.forward(*Tensor::zeros(300, 2 * 4));
  ASSERT_FALSE(big.has_value());
  EXPECT_NE(big.error().message().find("wave_gate_forward_in"), std::string::npos);
}

}  // namespace
}  // namespace qn::nn
