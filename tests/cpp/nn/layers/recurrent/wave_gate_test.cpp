// WaveGate and SequenceConv: geometry, guards and gradients against
// central differences of float64 references of their forward passes.
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/layer_test_support.h"
#include "nn/layers/conv/sequence_conv.h"
#include "nn/layers/recurrent/wave_gate.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using namespace test;
using tensor::optest::pattern;

// d/dv of sum(weights . f(v)) by central differences in float64.
std::vector<double> central_difference(const std::function<std::vector<double>(const std::vector<double>&)>& f,
                                       std::vector<double> v, const std::vector<double>& weights, double h = 1e-6) {
  // Each entry costs two full evaluations of f, one with the entry raised by h and one with it
  // lowered. v is a private copy, so the caller's data never moves.
  std::vector<double> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    const double keep = v[i];
    v[i] = keep + h;
    const auto up = f(v);
    v[i] = keep - h;
    const auto down = f(v);
    // Restoring the saved value, rather than adding h back, leaves no rounding residue to leak
    // into the differences for later entries.
    v[i] = keep;
    double s = 0.0;
    for (std::size_t j = 0; j < up.size(); ++j) s += weights[j] * (up[j] - down[j]);
    out[i] = s / (2 * h);
  }
  return out;
}

// Every float is exactly representable as a double, so the references start from the very values
// the layers use.
std::vector<double> wide(std::span<const float> v) { return {v.begin(), v.end()}; }

void expect_close(std::span<const float> got, const std::vector<double>& want, double tol, const char* what) {
  // A size mismatch ends only this helper, before the loop can index past the shorter range; the
  // calling test goes on. The tolerance is absolute up to magnitude 1 and relative above it: with
  // tol 1e-4 a wanted 20 may be off by 2e-3.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_NEAR(got[i], want[i], tol * std::max(1.0, std::fabs(want[i]))) << what << " " << i;
}

// The gate's forward in float64, away from the saturation window: rows of
// u = x g + b projected by tanh(|u| / s) u / |u|.
std::vector<double> gate_reference(const std::vector<double>& x, const std::vector<double>& g,
                                   const std::vector<double>& b, std::size_t rows, std::size_t f, double curvature) {
  // The curvature must be negative for this root to exist. For -0.8, s is about 0.894.
  const double s = std::sqrt(-curvature);
  std::vector<double> y(rows * f);
  for (std::size_t r = 0; r < rows; ++r) {
    double norm = 0;
    std::vector<double> u(f);
    for (std::size_t k = 0; k < f; ++k) {
      u[k] = x[r * f + k] * g[k] + b[k];
      norm += u[k] * u[k];
    }
    norm = std::sqrt(norm);
    // The norm belongs to the whole row, so each output depends on every feature of its row and on
    // no other row. A zero row would divide 0 by 0 and is therefore copied through.
    for (std::size_t k = 0; k < f; ++k) y[r * f + k] = norm > 0 ? std::tanh(norm / s) * u[k] / norm : u[k];
  }
  return y;
}

TEST(WaveGate, ConstructionChecksInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::size_t features;
    float curvature, temperature;
    TensorError::Kind kind;
  };
  // The rows with several bad arguments pin the order of the checks. The first breaks all three
  // and must report the dimensions; the second breaks curvature and temperature and must report
  // the curvature. NaN needs its own rows because every ordered comparison with it is false, so a
  // bare "is it >= 0" test would let it through.
  const Case cases[] = {
      {0, 1.0f, -1.0f, TensorError::Kind::InvalidDimensions},
      {4, 0.0f, -1.0f, TensorError::Kind::NonHyperbolicCurvature},
      {4, nan, 1.0f, TensorError::Kind::NonHyperbolicCurvature},
      {4, -1.0f, 0.0f, TensorError::Kind::NonPositiveTemperature},
      {4, -1.0f, nan, TensorError::Kind::NonPositiveTemperature},
  };
  for (const Case& c : cases) {
    auto g = WaveGate::create("wg", c.features, c.curvature, c.temperature);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().kind(), c.kind);
  }
  WaveGate g = *WaveGate::create("wg", 3, -1.0f, 0.5f);
  EXPECT_EQ(g.gate().name(), "wg::gate");
  EXPECT_EQ(g.bias().name(), "wg::bias");
  // The initial gate is a fixed function of the feature index, not random: feature 0 starts at 0.1
  // sin(0.01), about 0.001. Tests that build two gates with the same arguments can therefore
  // expect equal parameters.
  for (std::size_t c = 0; c < 3; ++c)
    EXPECT_FLOAT_EQ(g.gate().value().data()[c], 0.1f * std::sin(0.01f * static_cast<float>(c + 1)));
  // The volume limit is features times 1024, here 3072, so it amounts to a limit of 1024 rows
  // whatever the width.
  EXPECT_EQ(g.topos().max_volume(), 3u * 1024u);
  EXPECT_EQ(g.topos().saturation(), 10000.0f);
}

TEST(WaveGate, GradientsMatchCentralDifferences) {
  const std::size_t rows = 3, f = 4;
  const float curvature = -0.8f;
  WaveGate gate = *WaveGate::create("wg", f, curvature, 1.0f);
  const Tensor g0 = t(1, f, {0.9f, -1.2f, 0.6f, 1.5f});
  const Tensor b0 = t(1, f, {0.1f, -0.2f, 0.05f, 0.3f});
  // The initial gate values for four features stay below about 0.004. The input gradient scales
  // with the gate, so loading values near 1 keeps it well above the 1e-4 tolerance used below.
  ASSERT_TRUE(gate.load_state_dict({{"wg::gate", g0}, {"wg::bias", b0}}));
  const Tensor x = t(rows, f, pattern(rows * f, 1.0f));
  const std::vector<float> wf = pattern(rows * f, 0.5f);
  const Tensor w = t(rows, f, wf);
  const std::vector<double> weights = wide(wf);

  auto y = gate.forward(x);
  ASSERT_TRUE(y);
  expect_close(y->data(), gate_reference(wide(x.data()), wide(g0.data()), wide(b0.data()), rows, f, curvature), 1e-6,
               "forward");
  // w plays the gradient arriving from above, so backward yields the derivative of sum(w . y), the
  // same scalar that central_difference differentiates.
  auto dx = gate.backward(x, w);
  ASSERT_TRUE(dx);
  const auto fx = [&](const std::vector<double>& v) {
    return gate_reference(v, wide(g0.data()), wide(b0.data()), rows, f, curvature);
  };
  expect_close(dx->data(), central_difference(fx, wide(x.data()), weights), 1e-4, "input gradient");
  // Parameter gradients are batch means (1 / rows).
  auto fg = [&](const std::vector<double>& v) {
    return gate_reference(wide(x.data()), v, wide(b0.data()), rows, f, curvature);
  };
  auto fb = [&](const std::vector<double>& v) {
    return gate_reference(wide(x.data()), wide(g0.data()), v, rows, f, curvature);
  };
  auto dg = central_difference(fg, wide(g0.data()), weights);
  auto db = central_difference(fb, wide(b0.data()), weights);
  // The numeric derivative sums over the rows, while the layer stores the mean, so both parameter
  // references are divided by 3 before comparing.
  for (double& v : dg) v /= rows;
  for (double& v : db) v /= rows;
  expect_close(gate.gate().gradient()->data(), dg, 1e-4, "gate gradient");
  expect_close(gate.bias().gradient()->data(), db, 1e-4, "bias gradient");

  // An explicit scale replaces 1 / rows; the input gradient is unscaled.
  WaveGate scaled = *WaveGate::create("wg", f, curvature, 1.0f);
  ASSERT_TRUE(scaled.load_state_dict({{"wg::gate", g0}, {"wg::bias", b0}}));
  // No forward has run on this gate: backward works from the x it is given and needs no cached
  // state.
  auto dx2 = scaled.backward_with_scale(x, w, 2.0f);
  ASSERT_TRUE(dx2);
  EXPECT_EQ(values(*dx2), values(*dx));
  // dg was already divided by rows, so multiplying by rows recovers the sum and 2 applies the
  // scale: 2 * 3 = 6 times the mean. The tolerance grows by the same factor.
  for (std::size_t k = 0; k < f; ++k)
    EXPECT_NEAR(scaled.gate().gradient()->data()[k], 2.0 * rows * dg[k], 1e-4 * std::max(1.0, std::fabs(dg[k]) * 6));
}

TEST(WaveGate, ZeroRowsBatchesAndTheRowGuard) {
  WaveGate gate = *WaveGate::create("wg", 2, -1.0f, 1.0f);
  EXPECT_EQ(gate.forward(*Tensor::zeros(0, 2))->shape(), (tensor::Shape{0, 2}));
  EXPECT_EQ(gate.backward(*Tensor::zeros(0, 2), *Tensor::zeros(0, 2))->shape(), (tensor::Shape{0, 2}));
  // The gradient must stay unset, not become a tensor of zeros, after a backward with no rows.
  EXPECT_FALSE(gate.gate().gradient().has_value());
  // The guard's limit is inclusive: 1024 rows of 2 features fill the volume of 2048 exactly, and
  // one more row makes 2050.
  EXPECT_TRUE(gate.forward(*Tensor::zeros(1024, 2)));
  auto big = gate.forward(*Tensor::zeros(1025, 2));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().kind(), TensorError::Kind::TensorVolumeExceeded);
  EXPECT_NE(big.error().message().find("wave_gate_forward_in"), std::string::npos);
  // A gated row of zeros passes unchanged and its gradient is G / sqrt(-c).
  WaveGate zero = *WaveGate::create("wg", 2, -4.0f, 1.0f);
  // As |u| goes to 0, tanh(|u| / s) / |u| tends to 1 / s. With curvature -4, s is 2, so the
  // gradient {1, -3} comes back as {0.5, -1.5} instead of the NaN that a plain division by the
  // norm would give.
  ASSERT_TRUE(zero.load_state_dict({{"wg::gate", t(1, 2, {1, 1})}, {"wg::bias", t(1, 2, {0, 0})}}));
  EXPECT_EQ(values(*zero.forward(t(1, 2, {0, 0}))), (std::vector<float>{0, 0}));
  EXPECT_EQ(values(*zero.backward(t(1, 2, {0, 0}), t(1, 2, {1, -3}))), (std::vector<float>{0.5f, -1.5f}));
  // Large values are compressed into (9500, 10000] before the projection.
  WaveGate wide_gate = *WaveGate::create("wg", 1, -1e10f, 1.0f);
  // The huge curvature sets s to 1e5. Under a smaller s, tanh of a value near 10000 would round to
  // 1 and could not be inverted; here the argument is at most 0.1.
  ASSERT_TRUE(wide_gate.load_state_dict({{"wg::gate", t(1, 1, {1})}, {"wg::bias", t(1, 1, {0})}}));
  // One positive value v projects to tanh(v / sqrt(-c)); undo that to see
  // the saturated value.
  const float y = wide_gate.forward(t(1, 1, {1e7f}))->data()[0];
  // Without the compression the argument would be 1e7 / 1e5 = 100, tanh would round to 1 and atanh
  // would give infinity, failing the upper bound. The 0.1% margins below absorb the float rounding
  // of y.
  const double saturated = 1e5 * std::atanh(static_cast<double>(y));
  EXPECT_GT(saturated, 9500.0 * 0.999);
  EXPECT_LE(saturated, 10000.0 * 1.001);
  // A non-finite input is refused by the guard.
  auto inf = gate.forward(t(1, 2, {std::numeric_limits<float>::infinity(), 0}));
  ASSERT_FALSE(inf.has_value());
  EXPECT_EQ(inf.error().kind(), TensorError::Kind::NonFiniteValue);
  // Both shapes hold two values, so comparing element counts would miss this; the shapes
  // themselves must be compared. The error names the gradient's shape first and the expected one
  // second.
  auto shapes = gate.backward(t(1, 2, {0, 0}), t(2, 1, {0, 0}));
  ASSERT_FALSE(shapes.has_value());
  EXPECT_EQ(shapes.error(), TensorError::shape_mismatch({2, 1}, {1, 2}));
}

TEST(WaveGate, TextInfusionTakesHalfTheFeatureCount) {
  WaveGate gate = *WaveGate::create("wg", 8, -1.0f, 0.5f);
  const auto before = values(gate.gate().value());
  // Four characters encode to eight values, one for each feature. The three characters tried at
  // the end cannot match the gate's width.
  ASSERT_TRUE(gate.infuse_text("abcd"));
  // The encoder must get the same curvature and temperature as the gate, since the wave is
  // compared exactly.
  auto wave = *pure::LanguageWaveEncoder::create(-1.0f, 0.5f)->encode_z_space("abcd");
  // The same wave goes into both parameters' gradients. Nothing was accumulated before, so each
  // gradient equals the wave itself.
  EXPECT_EQ(values(*gate.gate().gradient()), values(wave));
  EXPECT_EQ(values(*gate.bias().gradient()), values(wave));
  EXPECT_EQ(values(gate.gate().value()), before) << "infusion only accumulates";
  // A rate of 1 makes the step subtract the wave unscaled, which ties the stored gradient to the
  // sign of the update.
  ASSERT_TRUE(gate.apply_step(1.0f));
  for (std::size_t k = 0; k < 8; ++k) EXPECT_FLOAT_EQ(gate.gate().value().data()[k], before[k] - wave.data()[k]);
  auto wrong = gate.infuse_text("abc");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), TensorError::Kind::ShapeMismatch);
}

TEST(WaveGate, EventsComeAfterSuccessOnly) {
  WaveGate gate = *WaveGate::create("wg", 2, -1.0f, 1.0f);
  // The capture has to exist before the passes it is meant to record.
  OpCapture capture;
  ASSERT_TRUE(gate.forward(t(1, 2, {0.5f, 0.25f})));
  ASSERT_TRUE(gate.backward(t(1, 2, {0.5f, 0.25f}), t(1, 2, {1, 1})));
  ASSERT_FALSE(gate.forward(t(1, 3, {1, 1, 1})).has_value());
  std::vector<std::string> gate_ops;
  // rfind with position 0 matches only at the start of the name, so this keeps the gate's own
  // events and drops those of other operations.
  for (const auto& e : capture.ops())
    if (e.op.rfind("wave_gate", 0) == 0) gate_ops.push_back(e.op);
  EXPECT_EQ(gate_ops, (std::vector<std::string>{"wave_gate_forward", "wave_gate_backward"}));
  // The last captured event of any kind is still the backward's, so the refused forward left
  // nothing behind, not even an event from an inner step.
  EXPECT_EQ(capture.ops().back().op, "wave_gate_backward");
}

// The convolution in float64: y[n][o * out_len + i] = b[o] + sum over taps.
std::vector<double> conv_reference(const std::vector<double>& x, const std::vector<double>& w,
                                   const std::vector<double>& b, std::size_t n, std::size_t c, std::size_t len,
                                   std::size_t o, std::size_t k, std::size_t stride, std::size_t pad,
                                   std::size_t dil, std::size_t out_len) {
  std::vector<double> y(n * o * out_len);
  for (std::size_t s = 0; s < n; ++s)
    for (std::size_t ch = 0; ch < o; ++ch)
      for (std::size_t i = 0; i < out_len; ++i) {
        // Each output channel has one bias, added once per position whatever number of taps falls
        // on padding.
        double acc = b[ch];
        for (std::size_t j = 0; j < c; ++j)
          for (std::size_t tap = 0; tap < k; ++tap) {
            // pos counts from the start of the left padding. It is unsigned, so pos < pad must be
            // tested before the subtraction, which would otherwise wrap. With pad 1, stride 2 and
            // dilation 2, position 0 has taps at 0, 2 and 4: the first is padding and the others
            // read inputs 1 and 3.
            const std::size_t pos = i * stride + tap * dil;
            if (pos < pad || pos - pad >= len) continue;
            // Weights are ordered by output channel, then input channel, then tap. Input rows are
            // channel-major, so channel j starts at j * len.
            acc += w[ch * c * k + j * k + tap] * x[s * c * len + (pos - pad) + j * len];
          }
        y[s * o * out_len + ch * out_len + i] = acc;
      }
  return y;
}

TEST(SequenceConv, GeometryTable) {
  struct Case {
    std::size_t c, len, k, stride, pad, dil;
    std::size_t out_len;  // 0: the error below
    std::string error;
  };
  // The length is (len + 2 pad - dil (k - 1) - 1) / stride + 1, rounded down in the division. The
  // third row gives (5 + 2 - 2 - 1) / 2 + 1 = 3. In the fifth, three taps at dilation 3 span 7
  // positions but only 5 exist, hence the error (5, 7); padding 1 on each side makes exactly one
  // fit.
  const Case cases[] = {
      {1, 5, 3, 1, 0, 1, 3, ""},
      {1, 5, 3, 1, 1, 1, 5, ""},
      {1, 5, 3, 2, 1, 1, 3, ""},
      {1, 5, 3, 1, 0, 2, 1, ""},
      {1, 5, 3, 1, 0, 3, 0, TensorError::invalid_dimensions(5, 7).message()},
      {1, 5, 3, 1, 1, 3, 1, ""},
  };
  for (const Case& c : cases) {
    SequenceConv conv = *SequenceConv::create("o", c.c, 2, c.k, c.stride, c.pad, c.dil);
    auto g = conv.geometry(c.c * c.len);
    if (c.out_len == 0) {
      ASSERT_FALSE(g.has_value());
      EXPECT_EQ(g.error().message(), c.error);
    } else {
      ASSERT_TRUE(g) << g.error().message();
      EXPECT_EQ(g->out_length, c.out_len);
    }
  }
  SequenceConv two = *SequenceConv::create("o", 2, 2, 3, 1, 0, 1);
  // Seven columns cannot be split between two channels. The expected shape in the error carries
  // the channel count, not a full width.
  EXPECT_EQ(two.geometry(7).error(), TensorError::shape_mismatch({1, 7}, {1, 2}));
  EXPECT_EQ(two.weight().name(), "o::conv::weight");
  EXPECT_EQ(two.bias().name(), "o::conv::bias");
  // The initial weights grow by a factor of 1.37 from one to the next: 0.01, 0.0137, 0.018769.
  EXPECT_FLOAT_EQ(two.weight().value().data()[0], 0.01f);
  EXPECT_FLOAT_EQ(two.weight().value().data()[1], 0.0137f);
  EXPECT_FLOAT_EQ(two.weight().value().data()[2], 0.018769f);
}

// Padding 2^62 around 8 values gives 2^63 + 7 output positions: times 2
// channels or 2 samples that wraps to 14. Neither pass may take the wrapped
// count for the real one (the output shape, the unfolded buffer and the
// gradient's width all depend on it).
TEST(SequenceConv, OutputCountsPast64BitsAreRefused) {
  constexpr std::size_t kPad = std::size_t{1} << 62, kOutLen = (std::size_t{1} << 63) + 7;
  SequenceConv conv = *SequenceConv::create("o", 1, 2, 2, 1, kPad, 1);
  ASSERT_EQ(conv.geometry(8)->out_length, kOutLen);
  // With zero rows the total element count is 0 whatever the width, so a check on the total alone
  // would accept it. The width must be checked by itself.
  for (std::size_t rows : {std::size_t{0}, std::size_t{2}}) {
    SCOPED_TRACE(rows);
    const Tensor x = *Tensor::zeros(rows, 8);
    auto y = conv.forward(x);
    ASSERT_FALSE(y.has_value());
    EXPECT_EQ(y.error().kind(), TensorError::invalid_dimensions(0, 0).kind());
    // The gradient has the wrapped width of 14 on purpose: a backward that computed its expected
    // width with wrapping arithmetic would find the shapes equal and carry on.
    auto dx = conv.backward(x, *Tensor::zeros(rows, 14));
    ASSERT_FALSE(dx.has_value());
    EXPECT_EQ(dx.error().kind(), TensorError::invalid_dimensions(0, 0).kind());
  }
  EXPECT_FALSE(conv.weight().gradient().has_value());
}

TEST(SequenceConv, GradientsMatchCentralDifferencesWithPaddingStrideAndDilation) {
  const std::size_t n = 2, c = 2, len = 6, o = 3, k = 3, stride = 2, pad = 1, dil = 2;
  SequenceConv conv = *SequenceConv::create("o", c, o, k, stride, pad, dil);
  const std::size_t out_len = conv.geometry(c * len)->out_length;
  // Padding makes 8 positions and the dilated kernel spans 5, so (8 - 5) / 2 + 1 = 2.
  ASSERT_EQ(out_len, 2u);
  const Tensor x = t(n, c * len, pattern(n * c * len, 1.0f));
  const std::vector<float> wf = pattern(n * o * out_len, 0.7f);
  const Tensor w = t(n, o * out_len, wf);
  const auto weights = wide(wf);
  const auto w0 = wide(conv.weight().value().data());
  // The reference assumes that a new layer's bias is zero; any other start would shift the forward
  // comparison.
  const auto b0 = std::vector<double>(o, 0.0);
  auto y = conv.forward(x);
  ASSERT_TRUE(y);
  expect_close(y->data(), conv_reference(wide(x.data()), w0, b0, n, c, len, o, k, stride, pad, dil, out_len), 1e-6,
               "forward");
  auto dx = conv.backward(x, w);
  ASSERT_TRUE(dx);
  auto fx = [&](const std::vector<double>& v) {
    return conv_reference(v, w0, b0, n, c, len, o, k, stride, pad, dil, out_len);
  };
  auto fw = [&](const std::vector<double>& v) {
    return conv_reference(wide(x.data()), v, b0, n, c, len, o, k, stride, pad, dil, out_len);
  };
  auto fb = [&](const std::vector<double>& v) {
    return conv_reference(wide(x.data()), w0, v, n, c, len, o, k, stride, pad, dil, out_len);
  };
  // The convolution is linear in the input, the weights and the bias taken one at a time, so
  // central differences have no truncation error here, only rounding.
  expect_close(dx->data(), central_difference(fx, wide(x.data()), weights), 1e-4, "input gradient");
  auto dw = central_difference(fw, w0, weights);
  auto db = central_difference(fb, b0, weights);
  for (double& v : dw) v /= n;
  for (double& v : db) v /= n;
  expect_close(conv.weight().gradient()->data(), dw, 1e-4, "weight gradient");
  expect_close(conv.bias().gradient()->data(), db, 1e-4, "bias gradient");
  // Empty batches touch nothing.
  SequenceConv fresh = *SequenceConv::create("o", c, o, k, stride, pad, dil);
  // conv already holds gradients from the pass above, so only a new layer can show that an empty
  // batch leaves them unset.
  EXPECT_EQ(fresh.forward(*Tensor::zeros(0, c * len))->shape(), (tensor::Shape{0, o * out_len}));
  EXPECT_EQ(fresh.backward(*Tensor::zeros(0, c * len), *Tensor::zeros(0, o * out_len))->shape(),
            (tensor::Shape{0, c * len}));
  EXPECT_FALSE(fresh.weight().gradient().has_value());
  // The gradient is one column too wide, 7 instead of 6, while its row count is right.
  auto bad = fresh.backward(x, *Tensor::zeros(n, o * out_len + 1));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), TensorError::shape_mismatch({n, o * out_len + 1}, {n, o * out_len}));
}

}  // namespace
}  // namespace qn::nn
