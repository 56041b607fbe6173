/*
 * Tests the recurrent layer VellixRnn against a plain double-precision evaluation of the same
 * recurrence. Layer weights are copied into a Weights struct, run through the reference and
 * compared with forward, while central differences of a weighted output sum check backward.
 * Further tests cover batch averaging, a single step worked out by hand, clamping and saturation
 * of extreme values, and which failures keep or drop the cache. A forward must come before each
 * backward, which normally consumes the cache. Parameter gradients are averaged over the batch,
 * but the input gradient is not.
 */
#include "nn/layers/recurrent/vellix_rnn.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "nn/layer_test_support.h"
#include "nn/module/gradient_bands.h"

namespace qn::nn {
namespace {

using tensor::Tensor;
using tensor::TensorError;
using test::t;
using test::values;

// Plain f64 evaluation of the layer. `mix_anchor` drives the anchor-mix term,
// `init_anchor` the initial state, so the anchor's mix-only gradient can be
// differenced on its own.
struct Weights {
  // All arrays are flat and row-major: ik is in x 2*hid, sk is hid x 2*hid and pk is hid x hid. Of
  // the 2*hid columns, the first half drives the candidate state and the second half feeds both
  // the gate and the anchor mix.
  std::vector<double> ik, sk, pk, b, pb, mix_anchor, init_anchor;
};

Weights weights_of(const VellixRnn& layer) {
  auto d = [](const Parameter& p) { return std::vector<double>(p.value().data().begin(), p.value().data().end()); };
  // The anchor is copied twice so each role can be shifted alone. The order must follow the field
  // order in Weights, because this is positional initialisation.
  return {d(layer.input_kernel()), d(layer.state_kernel()), d(layer.phase_kernel()), d(layer.bias()),
          d(layer.phase_bias()), d(layer.anchor()), d(layer.anchor())};
}

std::vector<double> reference(const Weights& w, const std::vector<float>& x, std::size_t batch, std::size_t in,
                              std::size_t hid, std::size_t steps) {
  std::vector<double> out;
  for (std::size_t r = 0; r < batch; ++r) {
    // Every batch row starts again from the anchor, so no state passes between rows.
    std::vector<double> h(w.init_anchor);
    for (std::size_t s = 0; s < steps; ++s) {
      std::vector<double> comb(2 * hid), next(hid);
      for (std::size_t c = 0; c < 2 * hid; ++c) {
        double v = w.b[c];
        // Input k of step s in row r sits at r*steps*in + s*in + k: with 3 steps and 2 inputs, row
        // 1, step 2, input 1 is 6 + 4 + 1 = 11.
        for (std::size_t k = 0; k < in; ++k) v += x[r * steps * in + s * in + k] * w.ik[k * 2 * hid + c];
        for (std::size_t k = 0; k < hid; ++k) v += h[k] * w.sk[k * 2 * hid + c];
        comb[c] = v;
      }
      for (std::size_t c = 0; c < hid; ++c) {
        // The second half of comb enters the gate as well as the anchor mix, so its weights
        // influence the output along two paths.
        double q = w.pb[c] + comb[hid + c];
        for (std::size_t k = 0; k < hid; ++k) q += h[k] * w.pk[k * hid + c];
        const double g = 1.0 / (1.0 + std::exp(-q));
        // The gate blends the old state with the candidate, then the anchor term is added. With h
        // = 0.4, g = 0.75, a candidate of 0.8 and no anchor term, the result is 0.3 + 0.2 = 0.5.
        next[c] = h[c] * g + std::tanh(comb[c]) * (1.0 - g) + w.mix_anchor[c] * std::tanh(comb[hid + c]);
      }
      // The state is replaced only after all columns are done, because the phase sum for each
      // column reads the whole previous state.
      h = next;
    }
    out.insert(out.end(), h.begin(), h.end());
  }
  return out;
}

// Reduces the outputs to one scalar whose derivative with respect to each output is its upstream
// value, which is what backward receives.
double weighted(const std::vector<double>& out, const std::vector<float>& upstream) {
  double s = 0.0;
  for (std::size_t i = 0; i < out.size(); ++i) s += out[i] * upstream[i];
  return s;
}

// Gives repeatable values bounded by scale; different shifts give different sequences, so tests
// need no random seed.
std::vector<float> ramp(std::size_t n, float scale, float shift) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = scale * std::sin(0.7f * static_cast<float>(i) + shift);
  return v;
}

// Moves every parameter off its initial value so the gradients are generic.
void perturb(VellixRnn& layer) {
  float shift = 0.1f;
  // A fatal assertion only leaves this helper and not the calling test, and it requires the helper
  // to return void.
  ASSERT_TRUE(layer
                  .visit_parameters_mut([&](Parameter& p) -> tensor::Status {
                    const Tensor& v = p.value();
                    auto moved = ramp(v.rows() * v.cols(), 0.3f, shift);
                    for (std::size_t i = 0; i < moved.size(); ++i) moved[i] += v.data()[i];
                    // Advancing the shift gives each parameter its own offsets. The sequence is
                    // fixed, so two layers of the same shape end up with identical weights.
                    shift += 0.9f;
                    return p.load_value(t(v.rows(), v.cols(), moved));
                  })
                  .has_value());
}

TEST(VellixRnn, ConstructionErrorsAndParameters) {
  struct Case {
    std::size_t in, hid, steps, rows, cols;
  };
  // The reported pair is (in, hid) with a zero raised to 1: 0 inputs and 4 hidden give (1, 4), 3
  // inputs and 0 hidden give (3, 1). Zero steps leave the pair as it is, (3, 4).
  for (const Case& c : {Case{0, 4, 3, 1, 4}, Case{3, 4, 0, 3, 4}, Case{3, 0, 2, 3, 1}}) {
    auto layer = VellixRnn::create("r", c.in, c.hid, c.steps);
    ASSERT_FALSE(layer);
    EXPECT_EQ(layer.error(), TensorError::invalid_dimensions(c.rows, c.cols));
  }
  auto layer = VellixRnn::create("r", 2, 3, 1).value();
  std::vector<std::string> names;
  std::vector<std::pair<std::size_t, std::size_t>> shapes;
  ASSERT_TRUE(layer
                  .visit_parameters([&](const Parameter& p) -> tensor::Status {
                    names.push_back(p.name());
                    shapes.emplace_back(p.value().rows(), p.value().cols());
                    return {};
                  })
                  .has_value());
  EXPECT_EQ(names, (std::vector<std::string>{"r::input_kernel", "r::state_kernel", "r::phase_kernel", "r::bias",
                                             "r::phase_bias", "r::anchor"}));
  // With 2 inputs and 3 hidden units, the two kernels that feed both halves have 6 columns, while
  // the phase kernel has 3.
  EXPECT_EQ(shapes, (std::vector<std::pair<std::size_t, std::size_t>>{{2, 6}, {3, 6}, {3, 3}, {1, 6}, {1, 3}, {1, 3}}));
  EXPECT_FLOAT_EQ(layer.input_kernel().value().data()[0], 0.0027f);
  EXPECT_FLOAT_EQ(layer.state_kernel().value().data()[0], 0.0013f);
  EXPECT_EQ(layer.anchor().value().data()[0], 0.0f);
  // Anchor entry i starts at sin(ln(i + 1)) * 0.05, so entry 0 is exactly 0 and entry 2 is about
  // 0.0445.
  EXPECT_FLOAT_EQ(layer.anchor().value().data()[2], static_cast<float>(std::sin(std::log(3.0)) * 0.05));
  for (float v : layer.bias().value().data()) EXPECT_EQ(v, 0.0f);
  for (float v : layer.phase_bias().value().data()) EXPECT_EQ(v, 0.0f);
}

TEST(VellixRnn, ForwardMatchesF64ReferenceForOneToFourSteps) {
  // One step sees only the anchor as its state; longer runs also test that an evolved state is fed
  // back correctly.
  for (std::size_t steps = 1; steps <= 4; ++steps) {
    auto layer = VellixRnn::create("r", 3, 4, steps).value();
    perturb(layer);
    const std::size_t batch = 2;
    auto x = ramp(batch * steps * 3, 0.8f, 0.3f);
    auto out = layer.forward(t(batch, steps * 3, x));
    ASSERT_TRUE(out) << steps;
    ASSERT_EQ(out->rows(), batch);
    ASSERT_EQ(out->cols(), 4u);
    auto want = reference(weights_of(layer), x, batch, 3, 4, steps);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(out->data()[i], want[i], 2e-5) << steps << " " << i;
  }
}

TEST(VellixRnn, BackwardMatchesCentralDifferences) {
  const std::size_t batch = 3, in = 2, hid = 3, steps = 3;
  auto layer = VellixRnn::create("r", in, hid, steps).value();
  perturb(layer);
  auto x = ramp(batch * steps * in, 0.9f, 1.1f);
  auto up = ramp(batch * hid, 1.0f, 0.4f);
  ASSERT_TRUE(layer.forward(t(batch, steps * in, x)));
  // An empty input tensor is enough here, because backward works from the cached forward.
  auto gin = layer.backward(Tensor(), t(batch, hid, up));
  ASSERT_TRUE(gin);
  ASSERT_EQ(gin->rows(), batch);
  ASSERT_EQ(gin->cols(), steps * in);
  const Weights base = weights_of(layer);
  // So small a step is usable only because the reference runs in double precision; in float32 the
  // rounding would swamp the difference.
  const double eps = 1e-6;
  // Parameter gradients are the sums over the batch divided by the batch.
  auto check = [&](const char* what, const Parameter& p, std::vector<double> Weights::*field) {
    ASSERT_TRUE(p.gradient().has_value()) << what;
    const auto grad = p.gradient()->data();
    for (std::size_t i = 0; i < grad.size(); ++i) {
      // The member pointer selects which weight array to shift, so one lambda serves all the
      // parameters.
      Weights hi = base, lo = base;
      (hi.*field)[i] += eps;
      (lo.*field)[i] -= eps;
      // The difference is divided by 2 * eps for the slope and then by 3, the batch size, to match
      // the averaged gradient.
      const double fd = (weighted(reference(hi, x, batch, in, hid, steps), up) -
                         weighted(reference(lo, x, batch, in, hid, steps), up)) /
                        (2 * eps) / static_cast<double>(batch);
      EXPECT_NEAR(grad[i], fd, 1e-4 + 1e-3 * std::abs(fd)) << what << " " << i;
    }
  };
  check("input_kernel", layer.input_kernel(), &Weights::ik);
  check("state_kernel", layer.state_kernel(), &Weights::sk);
  check("phase_kernel", layer.phase_kernel(), &Weights::pk);
  check("bias", layer.bias(), &Weights::b);
  check("phase_bias", layer.phase_bias(), &Weights::pb);
  // The anchor receives its mix terms only, not the initial-state path.
  check("anchor", layer.anchor(), &Weights::mix_anchor);
  // The input gradient is not divided by the batch.
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The inputs are floats, so the step is a larger 1e-3, and the divisor below uses the actual
    // gap between hi and lo after rounding.
    auto hi = x, lo = x;
    hi[i] += 1e-3f;
    lo[i] -= 1e-3f;
    const double fd = (weighted(reference(base, hi, batch, in, hid, steps), up) -
                       weighted(reference(base, lo, batch, in, hid, steps), up)) /
                      (static_cast<double>(hi[i]) - lo[i]);
    EXPECT_NEAR(gin->data()[i], fd, 1e-4 + 1e-3 * std::abs(fd)) << "input " << i;
  }
}

TEST(VellixRnn, RepeatedBatchRowsLeaveParameterGradientsUnchanged) {
  const std::size_t batch = 2, in = 2, hid = 3, steps = 2;
  auto x = ramp(batch * steps * in, 0.9f, 0.2f);
  auto up = ramp(batch * hid, 1.0f, 0.5f);
  std::vector<float> x2(x), up2(up);
  // Stacking the batch on itself doubles the summed parameter gradients and also the row count
  // from 2 to 4, so their average must stay the same.
  x2.insert(x2.end(), x.begin(), x.end());
  up2.insert(up2.end(), up.begin(), up.end());
  auto once = VellixRnn::create("r", in, hid, steps).value();
  auto twice = VellixRnn::create("r", in, hid, steps).value();
  perturb(once);
  perturb(twice);
  ASSERT_TRUE(once.forward(t(batch, steps * in, x)));
  auto g1 = once.backward(Tensor(), t(batch, hid, up));
  ASSERT_TRUE(twice.forward(t(2 * batch, steps * in, x2)));
  auto g2 = twice.backward(Tensor(), t(2 * batch, hid, up2));
  ASSERT_TRUE(g1 && g2);
  // Input gradients are per row and not averaged, so the second half of g2 simply repeats g1; the
  // modulo maps it back.
  for (std::size_t i = 0; i < g2->data().size(); ++i) EXPECT_FLOAT_EQ(g2->data()[i], g1->data()[i % g1->data().size()]);
  std::vector<const Parameter*> a, b;
  ASSERT_TRUE(once.visit_parameters([&](const Parameter& p) -> tensor::Status { a.push_back(&p); return {}; }).has_value());
  ASSERT_TRUE(twice.visit_parameters([&](const Parameter& p) -> tensor::Status { b.push_back(&p); return {}; }).has_value());
  // Both layers visit their parameters in the same order, so equal positions refer to the same
  // parameter.
  for (std::size_t k = 0; k < a.size(); ++k) {
    const auto ga = a[k]->gradient()->data(), gb = b[k]->gradient()->data();
    for (std::size_t i = 0; i < ga.size(); ++i) EXPECT_NEAR(gb[i], ga[i], 1e-5 + 1e-5 * std::abs(ga[i])) << a[k]->name();
  }
}

TEST(VellixRnn, SingleStepFormulaAndAnchorGradient) {
  auto layer = VellixRnn::create("r", 1, 2, 1).value();
  perturb(layer);
  const Weights w = weights_of(layer);
  const std::vector<float> x{0.4f, -0.7f};
  auto out = layer.forward(t(2, 1, x));
  ASSERT_TRUE(out);
  const std::vector<float> up{0.5f, -1.5f, 2.0f, 0.25f};
  ASSERT_TRUE(layer.backward(Tensor(), t(2, 2, up)));
  for (std::size_t c = 0; c < 2; ++c) {
    double anchor_grad = 0.0;
    for (std::size_t r = 0; r < 2; ++r) {
      // q starts from the reset sum before any state terms are in it. The loop then adds those
      // terms to reset and q separately, so q ends up with the full reset sum plus the phase
      // terms.
      double drive = w.b[c] + x[r] * w.ik[c], reset = w.b[2 + c] + x[r] * w.ik[2 + c], q = w.pb[c] + reset;
      for (std::size_t k = 0; k < 2; ++k) {
        // Each sk row has 4 columns for 2 hidden units: 0 and 1 drive the candidate, 2 and 3 the
        // reset half. The anchor stands in for the state, as this is the first step.
        drive += w.mix_anchor[k] * w.sk[k * 4 + c];
        reset += w.mix_anchor[k] * w.sk[k * 4 + 2 + c];
        q += w.mix_anchor[k] * (w.pk[k * 2 + c] + w.sk[k * 4 + 2 + c]);
      }
      const double g = 1.0 / (1.0 + std::exp(-q)), a = w.mix_anchor[c];
      EXPECT_NEAR(out->data()[r * 2 + c], a * g + std::tanh(drive) * (1 - g) + a * std::tanh(reset), 1e-5);
      // Only the explicit anchor factor is differentiated. The anchor's effect as the initial
      // state is left out, and the sum is later divided by the 2 rows.
      anchor_grad += up[r * 2 + c] * std::tanh(reset);
    }
    EXPECT_NEAR(layer.anchor().gradient()->data()[c], anchor_grad / 2.0, 1e-5);
  }
}

TEST(VellixRnn, ForwardAndBackwardErrorsKeepOrEmptyTheCache) {
  auto layer = VellixRnn::create("r", 2, 3, 3).value();
  auto ok_input = t(5, 6, ramp(30, 0.5f, 0.0f));
  EXPECT_EQ(layer.backward(Tensor(), t(5, 3, ramp(15, 1.0f, 0.0f))).error(), TensorError::empty_input("vellix_rnn_cache"));
  ASSERT_TRUE(layer.forward(ok_input));
  // A wrong width is refused before the earlier cache is touched, so a backward for the first
  // input remains possible.
  EXPECT_EQ(layer.forward(t(5, 7, ramp(35, 0.5f, 0.0f))).error(), TensorError::shape_mismatch({5, 7}, {5, 6}));
  EXPECT_TRUE(layer.has_cache());
  // Wrong gradient shape keeps the cache; the next correct call works once.
  EXPECT_EQ(layer.backward(Tensor(), t(5, 2, ramp(10, 1.0f, 0.0f))).error(), TensorError::shape_mismatch({5, 2}, {5, 3}));
  auto nan_grad = ramp(15, 1.0f, 0.0f);
  nan_grad[4] = std::numeric_limits<float>::quiet_NaN();
  // The gradient is checked for non-finite values before the cache is consumed, which lets the
  // correct call further down still succeed.
  auto bad = layer.backward(Tensor(), t(5, 3, nan_grad));
  ASSERT_FALSE(bad);
  // Kind and label are compared separately, so the 0.0f given here plays no part in the result.
  EXPECT_EQ(bad.error().kind_name(), TensorError::non_finite_value("vellix_rnn_grad_output", 0.0f).kind_name());
  EXPECT_EQ(std::string(bad.error().label()), "vellix_rnn_grad_output");
  EXPECT_TRUE(layer.backward(Tensor(), t(5, 3, ramp(15, 1.0f, 0.0f))));
  EXPECT_FALSE(layer.has_cache());
  EXPECT_EQ(layer.backward(Tensor(), t(5, 3, ramp(15, 1.0f, 0.0f))).error(), TensorError::empty_input("vellix_rnn_cache"));
  // A non-finite input fails and leaves no cache.
  ASSERT_TRUE(layer.forward(ok_input));
  auto nan_input = ramp(30, 0.5f, 0.0f);
  nan_input[7] = std::numeric_limits<float>::quiet_NaN();
  auto failed = layer.forward(t(5, 6, nan_input));
  ASSERT_FALSE(failed);
  EXPECT_EQ(std::string(failed.error().label()), "vellix_rnn_input");
  // Unlike the width error above, this failure also discards the cache of the earlier successful
  // forward.
  EXPECT_FALSE(layer.has_cache());
  // Batch 0 returns zeros at once and keeps the cache.
  ASSERT_TRUE(layer.forward(t(0, 6, {})));
  auto empty = layer.backward(Tensor(), t(0, 3, {}));
  ASSERT_TRUE(empty);
  // Even with no rows the result keeps the input width of 3 steps * 2 inputs.
  EXPECT_EQ(empty->cols(), 6u);
  EXPECT_TRUE(layer.has_cache());
}

TEST(VellixRnn, BandwiseBackwardFailsAtTheSecondNonZeroBand) {
  auto layer = VellixRnn::create("r", 1, 2, 2).value();
  auto input = t(1, 2, {0.3f, -0.2f});
  auto zero = t(1, 2, {0.0f, 0.0f});
  auto some = t(1, 2, {1.0f, 0.5f});
  ASSERT_TRUE(layer.forward(input));
  // Zero bands pass without needing the cache, so a single non-zero band succeeds after one
  // forward.
  EXPECT_TRUE(layer.backward_bands(input, GradientBands::create(some, zero, zero).value()));
  ASSERT_TRUE(layer.forward(input));
  // The first non-zero band consumes the cache, so the second finds it empty. Callers with several
  // non-zero bands get an error and not a partial sum.
  EXPECT_EQ(layer.backward_bands(input, GradientBands::create(some, some, zero).value()).error(),
            TensorError::empty_input("vellix_rnn_cache"));
}

TEST(VellixRnn, SanitisingClampsWithoutToposAndSaturatesWithTheAnchorTape) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> v{2e6f, -3e7f, inf, -inf, std::numeric_limits<float>::quiet_NaN(), 5.0f};
  // Finite values are clamped to +-1e6, so 2e6 becomes 1e6, but infinities and NaN become 0 and
  // not the limit. The null argument means no topos is applied.
  vellix_sanitize_values(v, nullptr);
  EXPECT_EQ(v, (std::vector<float>{1e6f, -1e6f, 0.0f, 0.0f, 0.0f, 5.0f}));

  // Huge weights drive the intermediates past the clamp; the output stays finite.
  auto layer = VellixRnn::create("r", 1, 2, 2).value();
  ASSERT_TRUE(layer
                  .visit_parameters_mut([](Parameter& p) -> tensor::Status {
                    // Returning success without loading leaves the other parameters at their
                    // initial values.
                    if (p.name() != "r::input_kernel") return {};
                    return p.load_value(t(1, 4, {1e4f, 3e4f, -1e4f, 2.0f}));
                  })
                  .has_value());
  // The second input of row 0 times the second kernel entry is 3e5 * 3e4 = 9e9, far above the 1e6
  // limit.
  auto x = t(2, 2, {1e4f, 3e5f, -1.0f, 2.0f});
  auto out = layer.forward(x);
  ASSERT_TRUE(out) << std::string(out.error().label());
  for (float o : out->data()) EXPECT_TRUE(std::isfinite(o));
  // Backward has to accept the clamped intermediates as well, not just forward.
  ASSERT_TRUE(layer.backward(Tensor(), t(2, 2, {1.0f, 1.0f, 1.0f, 1.0f})));

  // With a hypergrad tape on the anchor its topos bounds every intermediate.
  auto taped = VellixRnn::create("r", 1, 2, 2).value();
  auto topos = pure::OpenCartesianTopos::create(-1.0f, 1e-3f, 0.5f, 8, 64).value();
  ASSERT_TRUE(taped.anchor_mut().attach_hypergrad_with_topos(topos, -1.0f, 0.01f).has_value());
  auto big = t(2, 2, {40.0f, 30.0f, -50.0f, 20.0f});
  auto saturated = taped.forward(big);
  ASSERT_TRUE(saturated);
  // Construction is deterministic, so this layer has the same weights as the taped one and any
  // difference in output comes from the attached topos.
  auto plain = VellixRnn::create("r", 1, 2, 2).value().forward(big);
  ASSERT_TRUE(plain);
  std::vector<float> expect = values(*saturated);
  // Saturating a copy of the output must change nothing, which shows the layer already applied the
  // same bound.
  topos.saturate_slice(expect);
  EXPECT_EQ(values(*saturated), expect);  // the output is already a fixed point of the saturation
  EXPECT_NE(values(*saturated), values(*plain));
}

TEST(VellixRnn, TwoForwardPassesKeepOnlyTheSecondCache) {
  auto layer = VellixRnn::create("r", 1, 2, 1).value();
  ASSERT_TRUE(layer.forward(t(1, 1, {0.5f})));
  ASSERT_TRUE(layer.forward(t(3, 1, {0.1f, 0.2f, 0.3f})));
  // A gradient for the first batch of 1 is measured against the second batch of 3, so the later
  // forward replaced the cache and did not add to it.
  EXPECT_EQ(layer.backward(Tensor(), t(1, 2, {1.0f, 1.0f})).error(), TensorError::shape_mismatch({1, 2}, {3, 2}));
  // The refused call above left the cache in place, so the matching shape still works.
  EXPECT_TRUE(layer.backward(Tensor(), t(3, 2, {1, 1, 1, 1, 1, 1})));
}

}  // namespace
}  // namespace qn::nn
