// The four normalisation layers against f64 references (forward values and
// central-difference gradients), their edge cases, state and events.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/norm/batch_norm.h"
#include "nn/module/execution.h"
#include "nn/norm/layer_norm.h"
#include "nn/norm/norm_kernels.h"
#include "nn/norm/zspace_norm.h"
#include "tensor/backend.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using tensor::Tensor;
using tensor::TensorError;
using tensor::optest::OpCapture;
using Kind = TensorError::Kind;
using Mat = std::vector<double>;  // row-major

// The result is dereferenced without a check, so v has to hold exactly rows * cols values in
// row-major order.
Tensor tensor_of(std::size_t rows, std::size_t cols, const std::vector<float>& v) {
  return *Tensor::from_vec(rows, cols, v);
}

// ---- f64 references: y = affine(project(normalise(x))) ----

struct RefLayer {
  bool batch_axis = false;  // statistics per feature over the batch, else per sample
  // The epsilon actually added to the variance. For the layer norms that is effective_epsilon(),
  // not the value given to create.
  double eps = 1e-5;
  double k = 1.0;     // sqrt(-curvature)
  double gain = 0.0;  // projector gain; 0: no projection
  // One entry per column, and empty by default; with_affine fills them before ref_forward indexes
  // them.
  std::vector<double> gamma, beta;
};

// One routine serves both axes: a group is the set of values sharing a mean and a variance, a
// column for batch norm and a row for layer norm. Neither count may be zero for the divisions by n
// to make sense.
Mat ref_forward(const RefLayer& L, const Mat& x, std::size_t rows, std::size_t cols) {
  Mat y(rows * cols);
  const std::size_t groups = L.batch_axis ? cols : rows, n = L.batch_axis ? rows : cols;
  // Flat index of member i of group g. With 3 columns, at(1, 2) is 2 * 3 + 1 = 7 on the batch axis
  // and 1 * 3 + 2 = 5 on the feature axis.
  const auto at = [&](std::size_t g, std::size_t i) { return L.batch_axis ? i * cols + g : g * cols + i; };
  for (std::size_t g = 0; g < groups; ++g) {
    double mean = 0, var = 0;
    for (std::size_t i = 0; i < n; ++i) mean += x[at(g, i)];
    mean /= static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) var += (x[at(g, i)] - mean) * (x[at(g, i)] - mean);
    // The biased variance, divided by n and not by n - 1, as the running variance test further
    // down expects of the layers too.
    var /= static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t e = at(g, i);
      const double v = (x[e] - mean) / std::sqrt(var + L.eps);
      // Blends the projected value tanh(k v) / k with v itself in the ratio gain to 1 - gain. With
      // k = 1, gain 0.4 and v = 1 this is 0.4 * 0.7616 + 0.6 = 0.9046.
      const double p = L.gain > 0 ? std::tanh(v * L.k) / L.k * L.gain + v * (1 - L.gain) : v;
      // e % cols is the feature on either axis, since gamma and beta belong to columns even when
      // the statistics belong to rows.
      y[e] = p * L.gamma[e % cols] + L.beta[e % cols];
    }
  }
  return y;
}

// d/dtheta of sum(ref_forward * g) by central differences.
double numeric(const std::function<double(double)>& loss_at, double theta) {
  // The step grows with the parameter but never falls below 1e-5: theta = 2 gives 2e-5 and theta =
  // 0.5 gives 1e-5. A smaller step would let f64 cancellation dominate the difference.
  const double h = 1e-5 * std::max(1.0, std::fabs(theta));
  return (loss_at(theta + h) - loss_at(theta - h)) / (2 * h);
}

// The scalar loss behind the gradient checks. Its derivative with respect to x is what backward(x,
// g) returns, so g acts as the weights of the outputs.
double dot(const Mat& a, const std::vector<float>& g) {
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += a[i] * g[i];
  return s;
}

// Both x and g are rows * cols long and row-major; g is the gradient fed to backward as well as
// the weights in dot.
struct Batch {
  const char* name;
  std::size_t rows, cols;
  std::vector<float> x, g;
};

// rows x cols values of a smooth, irregular pattern.
std::vector<float> pattern(std::size_t rows, std::size_t cols, float phase) {
  std::vector<float> v(rows * cols);
  // Computed in f32 from the index alone, so the values are the same on each call; they stay near
  // the range -1.3 to 1.7.
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.37f * static_cast<float>(i) + phase) * 1.5f + 0.2f;
  return v;
}

// The one-row batch gives batch norm a variance of zero in all columns, so its normalised values
// and input gradients vanish, while layer norm still has four values to normalise. The constant
// column leaves a single batch-norm denominator resting on epsilon.
std::vector<Batch> batches() {
  return {
      // Several row blocks and a row length that is not a multiple of the
      // sum lanes of the fused passes.
      {"70x11", 70, 11, pattern(70, 11, 0.3f), pattern(70, 11, 1.7f)},
      // Rows longer than one vector with a ragged end, and a last block whose
      // rows are not a multiple of four.
      {"38x21", 38, 21, pattern(38, 21, 0.9f), pattern(38, 21, 2.3f)},
      {"4x5", 4, 5, {0.5f, -1.2f, 2.0f, 0.3f, 1.1f, -0.7f, 0.9f, 0.1f, -2.2f, 1.4f,
                     1.5f, 0.2f, -0.4f, 0.8f, -1.0f, 0.0f, 1.3f, -0.6f, 0.6f, 0.35f},
       {0.3f, -0.5f, 1.0f, 0.2f, -0.8f, 0.7f, 0.1f, -0.3f, 0.4f, 0.9f,
        -1.1f, 0.6f, 0.25f, -0.45f, 0.15f, 0.5f, -0.2f, 0.8f, -0.6f, 0.05f}},
      {"one row", 1, 4, {0.4f, -1.0f, 2.5f, 0.1f}, {1.0f, -0.5f, 0.25f, 0.75f}},
      // The middle column is constant over the batch.
      {"constant column", 3, 3, {0.5f, 2.0f, -1.0f, -0.25f, 2.0f, 0.75f, 1.5f, 2.0f, 0.0f},
       {0.2f, 0.6f, -0.4f, -0.9f, 0.1f, 0.3f, 0.5f, -0.7f, 0.8f}},
  };
}

// Forward values and every gradient of `layer` against the reference. The
// parameter accumulators hold batch means, so they are compared times rows.
template <class Layer>
void check_against_reference(Layer& layer, const RefLayer& ref, const Batch& b, double tol) {
  SCOPED_TRACE(b.name);
  const Tensor x = tensor_of(b.rows, b.cols, b.x), g = tensor_of(b.rows, b.cols, b.g);
  const Mat x64(b.x.begin(), b.x.end());
  // Forward has to run before backward: the batch norms and the ZSpace layers read values cached
  // by their last forward.
  auto y = layer.forward(x);
  ASSERT_TRUE(y.has_value()) << y.error().message();
  const Mat want = ref_forward(ref, x64, b.rows, b.cols);
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(y->data()[i], want[i], 1e-5) << i;
  auto dx = layer.backward(x, g);
  ASSERT_TRUE(dx.has_value()) << dx.error().message();
  // The reference is evaluated twice per input value, and its mean and variance are recomputed
  // each time. The numeric gradient therefore includes the path through the statistics, which an
  // analytic gradient can easily miss.
  for (std::size_t i = 0; i < x64.size(); ++i) {
    const double n = numeric(
        [&](double v) {
          // A fresh copy per evaluation, so the perturbations at theta + h and theta - h both
          // start from the unchanged input.
          Mat xp = x64;
          xp[i] = v;
          return dot(ref_forward(ref, xp, b.rows, b.cols), b.g);
        },
        x64[i]);
    EXPECT_NEAR(dx->data()[i], n, tol) << "input " << i;
  }
  const auto& dgamma = layer.gamma().gradient();
  const auto& dbeta = layer.beta().gradient();
  ASSERT_TRUE(dgamma && dbeta);
  for (std::size_t c = 0; c < b.cols; ++c) {
    RefLayer r = ref;
    const double ng = numeric(
        [&](double v) {
          r.gamma[c] = v;
          return dot(ref_forward(r, x64, b.rows, b.cols), b.g);
        },
        ref.gamma[c]);
    // Restores gamma[c] before beta is perturbed; otherwise the last gamma step would leak into
    // the beta derivative.
    r = ref;
    const double nb = numeric(
        [&](double v) {
          r.beta[c] = v;
          return dot(ref_forward(r, x64, b.rows, b.cols), b.g);
        },
        ref.beta[c]);
    EXPECT_NEAR(dgamma->data()[c] * static_cast<double>(b.rows), ng, tol) << "gamma " << c;
    EXPECT_NEAR(dbeta->data()[c] * static_cast<double>(b.rows), nb, tol) << "beta " << c;
  }
}

// Loads gamma = 1 + 0.1 c and beta = 0.05 c - 0.1 into a layer and its reference.
template <class Layer>
RefLayer with_affine(Layer& layer, RefLayer ref, std::size_t cols) {
  std::vector<float> g(cols), b(cols);
  for (std::size_t c = 0; c < cols; ++c) {
    g[c] = 1.0f + 0.1f * static_cast<float>(c);
    b[c] = 0.05f * static_cast<float>(c) - 0.1f;
  }
  // Starts from the layer's own state, so running statistics and a stored gain go back unchanged
  // while gamma and beta are replaced under their parameter names.
  StateDict s = *layer.state_dict();
  s.insert_or_assign(layer.gamma().name(), tensor_of(1, cols, g));
  s.insert_or_assign(layer.beta().name(), tensor_of(1, cols, b));
  // EXPECT and not ASSERT, because ASSERT needs a function that returns void.
  EXPECT_TRUE(layer.load_state_dict(s).has_value());
  // The reference takes the rounded f32 values, not the decimal formulas, so both sides use
  // identical parameters.
  ref.gamma.assign(g.begin(), g.end());
  ref.beta.assign(b.begin(), b.end());
  return ref;
}

TEST(NormalizationLayers, MatchCentralDifferencesOfAnF64Reference) {
  for (const Batch& b : batches()) {
    {
      // Layers are built anew for each batch: the width changes, and a gradient left over from an
      // earlier batch would add to the one under test. With epsilon 1e-3 the denominator of a
      // constant column is about 0.032, far above the difference step near 1e-5.
      auto ln = *LayerNorm::create("ln", b.cols, -1.0f, 1e-3f);
      RefLayer ref = with_affine(ln, {false, ln.effective_epsilon(), 1.0, 0.0, {}, {}}, b.cols);
      check_against_reference(ln, ref, b, 2e-3);
    }
    {
      auto bn = *BatchNorm1d::create("bn", b.cols, 0.1f, 1e-3f);
      // Batch norm adds the given epsilon as it is; no curvature widens it.
      RefLayer ref = with_affine(bn, {true, 1e-3, 1.0, 0.0, {}, {}}, b.cols);
      check_against_reference(bn, ref, b, 2e-3);
    }
    // Full projection, a blend, and no projection, which takes its own branch in the reference.
    for (const float gain : {1.0f, 0.4f, 0.0f}) {
      SCOPED_TRACE(gain);
      auto zl = *ZSpaceLayerNorm::with_projector_gain(*ZSpaceLayerNorm::create("zl", b.cols, -0.5f, 1e-3f), gain);
      // The reference wants k = sqrt(-curvature), so curvature -0.5 becomes sqrt(0.5) here and -2
      // becomes sqrt(2) for the batch variant below.
      RefLayer ref = with_affine(zl, {false, zl.effective_epsilon(), std::sqrt(0.5), gain, {}, {}}, b.cols);
      check_against_reference(zl, ref, b, 2e-3);
      auto zb = *ZSpaceBatchNorm1d::with_projector_gain(*ZSpaceBatchNorm1d::create("zb", b.cols, -2.0f, 0.1f, 1e-3f),
                                                        gain);
      RefLayer rb = with_affine(zb, {true, 1e-3, std::sqrt(2.0), gain, {}, {}}, b.cols);
      check_against_reference(zb, rb, b, 2e-3);
    }
  }
}

// Several rows pass more than one bad argument, and the error that comes back shows which check
// runs first: the feature count, then the curvature where there is one, then momentum, then
// epsilon.
TEST(NormalizationLayers, ConstructionChecksInOrder) {
  const float nan = std::nanf("");
  const auto kind_of = [](const auto& r) { return r.has_value() ? std::string("ok") : std::string(r.error().kind_name()); };
  // An empty label in the table means that the error kind carries none or that creation succeeded.
  const auto label_of = [](const auto& r) { return r.has_value() ? std::string() : std::string(r.error().label()); };
  struct Case {
    std::function<tensor::Result<int>()> make;
    const char* kind;
    const char* label;
  };
  // The create functions return results of different types. This reduces them to Result<int> so
  // that they fit one table, passing the error through unchanged.
  const auto wrap = [](auto f) {
    return [f]() -> tensor::Result<int> {
      auto r = f();
      if (!r) return tensor::fail(r.error());
      return 0;
    };
  };
  // Two values are accepted on purpose and show up through the epsilon error after them: the tiny
  // curvature -1e-40f still counts as negative, and a momentum of -0.0f counts as 0. Momentum is
  // bounded by [0, 1], so 1.5 and NaN are refused while 1 passes.
  const Case cases[] = {
      {wrap([] { return LayerNorm::create("a", 0, 1.0f, -1.0f); }), "InvalidDimensions", ""},
      {wrap([] { return LayerNorm::create("a", 2, 0.0f, -1.0f); }), "NonHyperbolicCurvature", ""},
      {wrap([&] { return LayerNorm::create("a", 2, nan, 1.0f); }), "NonHyperbolicCurvature", ""},
      {wrap([] { return LayerNorm::create("a", 2, -1e-40f, 0.0f); }), "NonFiniteValue", "layernorm_epsilon"},
      {wrap([] { return BatchNorm1d::create("b", 0, 2.0f, 0.0f); }), "InvalidDimensions", ""},
      {wrap([] { return BatchNorm1d::create("b", 2, 1.5f, 0.0f); }), "InvalidValue", "batchnorm_momentum"},
      {wrap([] { return BatchNorm1d::create("b", 2, -0.0f, 0.0f); }), "NonFiniteValue", "batchnorm_epsilon"},
      {wrap([&] { return BatchNorm1d::create("b", 2, nan, 1.0f); }), "InvalidValue", "batchnorm_momentum"},
      {wrap([] { return ZSpaceLayerNorm::create("z", 2, INFINITY, 1.0f); }), "NonHyperbolicCurvature", ""},
      {wrap([] { return ZSpaceLayerNorm::create("z", 2, -1.0f, -1.0f); }), "NonFiniteValue", "zspace_layernorm_epsilon"},
      {wrap([] { return ZSpaceLayerNorm::create("z", 2, -1.0f, 3e38f); }), "ok", ""},
      {wrap([] { return ZSpaceBatchNorm1d::create("z", 2, 1.0f, 5.0f, 0.0f); }), "NonHyperbolicCurvature", ""},
      {wrap([] { return ZSpaceBatchNorm1d::create("z", 2, -1.0f, -0.5f, 0.0f); }), "InvalidValue", "zspace_batchnorm_momentum"},
      {wrap([] { return ZSpaceBatchNorm1d::create("z", 2, -1.0f, 1.0f, 0.0f); }), "NonFiniteValue", "zspace_batchnorm_epsilon"},
  };
  for (const auto& c : cases) {
    const auto r = c.make();
    EXPECT_EQ(kind_of(r), c.kind);
    EXPECT_EQ(label_of(r), c.label);
  }
  // A huge epsilon whose widened form overflows is caught at the forward pass.
  auto z = *ZSpaceLayerNorm::create("z", 2, -100.0f, 3e38f);
  const auto r = z.forward(tensor_of(1, 2, {1, 2}));
  ASSERT_FALSE(r.has_value());
  EXPECT_STREQ(r.error().label(), "zspace_layernorm_epsilon");
}

TEST(LayerNormLayer, EffectiveEpsilonNamesAndEdgeRows) {
  // Both expectations fit eps * (1 + 0.1 * sqrt(-curvature)): a factor of 1.1 at curvature -1 and
  // of 2 at curvature -100.
  EXPECT_FLOAT_EQ(LayerNorm::create("l", 2, -1.0f, 1e-5f)->effective_epsilon(), 1.1e-5f);
  EXPECT_FLOAT_EQ(LayerNorm::create("l", 2, -100.0f, 1e-5f)->effective_epsilon(), 2e-5f);
  auto ln = *LayerNorm::create("l", 3, -1.0f, 1e-5f);
  EXPECT_EQ(ln.gamma().name(), "l_gamma");
  EXPECT_EQ(ln.beta().name(), "l_beta");
  // One row of equal values: x-hat is 0, the input gradient r (g - mean g).
  const Tensor x = tensor_of(1, 3, {2, 2, 2}), g = tensor_of(1, 3, {1, 2, 6});
  // No forward comes before this call: LayerNorm works out its statistics from the x it is given,
  // where BatchNorm1d needs its cache.
  const auto dx = ln.backward(x, g);
  // The variance is zero, so r is 1 / sqrt(1.1e-5), about 301.5. The mean of g is 3, which makes
  // the expected gradient about -603, -302 and 905. The tolerance is scaled by r for that reason.
  const float r = 1.0f / std::sqrt(ln.effective_epsilon());
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(dx->data()[i], r * (g.data()[i] - 3.0f), 1e-3f * r);
  // A row whose deviations from the mean overflow f32.
  const auto big = ln.backward(tensor_of(1, 3, {3e38f, -3e38f, -3e38f}), tensor_of(1, 3, {1, 1, 1}));
  ASSERT_FALSE(big.has_value());
  EXPECT_STREQ(big.error().label(), "layernorm_backward_normed");
  EXPECT_EQ(big.error().f0(), INFINITY);
  // Shape checks come before any finiteness check.
  const auto shape = ln.backward(tensor_of(1, 2, {NAN, 1}), tensor_of(1, 2, {1, 1}));
  EXPECT_EQ(shape.error().kind(), Kind::ShapeMismatch);
  EXPECT_EQ(ln.forward(tensor_of(2, 2, {1, 2, 3, 4})).error(), TensorError::shape_mismatch({2, 2}, {2, 3}));
  // Zero rows are valid input and give an output of the same empty shape, not an error.
  EXPECT_EQ(ln.forward(*Tensor::zeros(0, 3))->shape(), (tensor::Shape{0, 3}));
}

// Rows of unit spread around large common offsets, long rows, and a row near
// 1e19 (whose sum of squares exceeds the f32 range) on the CPU: the forward
// values, the input gradient and the gamma gradient of LayerNorm and of
// ZSpaceLayerNorm without projection against the f64 formulas on the same f32
// values. Forward and backward normalise with the same statistics, so both
// stay within the error the rounded f32 mean leaves.
TEST(NormalizationLayers, OffsetAndLongRowsMatchTheF64FormulasForwardAndBackward) {
  struct Case {
    std::size_t rows, cols;
    float offset, spread;  // values offset + spread * (u - 0.5) * 2, u in [0, 1)
    double tol;            // on the normalised values
  };
  // A uniform spread of sqrt(3) has deviation 1, so tol can be read against the rounding of the
  // mean. At 1e6 f32 values are 0.0625 apart, the mean may be off by 0.031, and 0.1 allows for it;
  // at 1e4 the same bound is about 0.0005 against 2e-3.
  const Case cases[] = {
      {5, 64, 1e3f, 1.7320508f, 1e-4},     {3, 1024, 1e4f, 1.7320508f, 2e-3},   {2, 4096, 1e6f, 1.7320508f, 0.1},
      {17, 100, 1e6f, 1.7320508f, 0.1},    {3, 64, 1e19f, 1e18f, 1e-5},         {1, 1000000, 1e-3f, 1.7320508f, 6.8e-7},
  };
  ExecutionContext cpu;
  // 1 selects the CPU route in these fields and 2 the GPU route, as the GPU tests below use them.
  // The context holds while guard lives, here to the end of the test.
  cpu.layer_norm = 1;
  cpu.tensor_util = 1;
  auto guard = ExecutionContext::enter(cpu);
  for (const Case& c : cases) {
    const std::string what = std::to_string(c.rows) + "x" + std::to_string(c.cols) + " around " + std::to_string(c.offset);
    SCOPED_TRACE(what);
    const std::size_t n = c.rows * c.cols;
    std::vector<float> x(n), g(n);
    // The size is mixed into the start value, so cases of different size draw different sequences.
    std::uint64_t state = 12345 + n;
    for (std::size_t i = 0; i < n; ++i) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      // The top 24 bits of the state divided by 2^24. A 24-bit integer is exact in f32, so u stays
      // strictly below 1.
      const float u = static_cast<float>(state >> 40) / static_cast<float>(1u << 24);
      x[i] = c.offset + c.spread * (2.0f * u - 1.0f);
      g[i] = std::sin(0.37f * static_cast<float>(i));
    }
    // The f64 formulas, with the layers' widened epsilon.
    auto ln = *LayerNorm::create("ln", c.cols, -1.0f, 1e-5f);
    auto zl = *ZSpaceLayerNorm::with_projector_gain(*ZSpaceLayerNorm::create("zl", c.cols, -1.0f, 1e-5f), 0.0f);
    // One epsilon serves both layers, since they are created with the same curvature and epsilon.
    const double eps = ln.effective_epsilon();
    std::vector<double> xhat(n), dx(n), dgamma(c.cols, 0.0), inv(c.rows);
    for (std::size_t r = 0; r < c.rows; ++r) {
      const float* row = x.data() + r * c.cols;
      double mean = 0, var = 0, m1 = 0, m2 = 0;
      for (std::size_t k = 0; k < c.cols; ++k) mean += row[k];
      mean /= static_cast<double>(c.cols);
      for (std::size_t k = 0; k < c.cols; ++k) var += (row[k] - mean) * (row[k] - mean);
      inv[r] = 1.0 / std::sqrt(var / static_cast<double>(c.cols) + eps);
      for (std::size_t k = 0; k < c.cols; ++k) {
        const std::size_t i = r * c.cols + k;
        xhat[i] = (row[k] - mean) * inv[r];
        // Uses g without a gamma factor, because freshly created layers have gamma 1 and beta 0.
        // The output is compared with xhat directly for the same reason.
        m1 += g[i];
        m2 += g[i] * xhat[i];
        dgamma[k] += g[i] * xhat[i];
      }
      m1 /= static_cast<double>(c.cols);
      m2 /= static_cast<double>(c.cols);
      for (std::size_t k = 0; k < c.cols; ++k) {
        const std::size_t i = r * c.cols + k;
        // Closed form of the input gradient: g minus its row mean and minus its component along
        // xhat, scaled by the inverse deviation.
        dx[i] = inv[r] * (g[i] - m1 - xhat[i] * m2);
      }
    }
    const Tensor xt = tensor_of(c.rows, c.cols, x), gt = tensor_of(c.rows, c.cols, g);
    // Generic because the two layers have no common type here. An ASSERT inside leaves the lambda
    // alone, so the second layer is still tested if the first fails.
    const auto check = [&](auto& layer, const char* name) {
      SCOPED_TRACE(name);
      const auto y = layer.forward(xt);
      ASSERT_TRUE(y.has_value()) << y.error().message();
      const auto dxt = layer.backward(xt, gt);
      ASSERT_TRUE(dxt.has_value()) << dxt.error().message();
      const auto& dg = layer.gamma().gradient();
      ASSERT_TRUE(dg.has_value());
      double worst_y = 0, worst_dx = 0, worst_dg = 0;
      for (std::size_t i = 0; i < n; ++i) {
        worst_y = std::fmax(worst_y, std::fabs(y->data()[i] - xhat[i]));
        // Input gradients scale with the inverse deviation. For the rows near 1e19 that is around
        // 1e-18, where an absolute tolerance would accept anything.
        worst_dx = std::fmax(worst_dx, std::fabs(dxt->data()[i] - dx[i]) / inv[i / c.cols]);
      }
      for (std::size_t k = 0; k < c.cols; ++k)
        worst_dg = std::fmax(worst_dg, std::fabs(dg->data()[k] * static_cast<double>(c.rows) - dgamma[k]));
      EXPECT_LE(worst_y, c.tol);
      // In units of the row's inverse deviation; the gradient's f32 sums add
      // their own rounding.
      EXPECT_LE(worst_dx, 4 * c.tol + 1e-5);
      // The gamma gradient sums over rows, and as |g| is at most 1, a row can add an error of at
      // most about tol. The bound grows with the row count accordingly.
      EXPECT_LE(worst_dg, static_cast<double>(c.rows) * (c.tol + 1e-5));
    };
    check(ln, "LayerNorm");
    check(zl, "ZSpaceLayerNorm");
  }
}

TEST(BatchNormLayer, ModesRunningStatisticsAndCaches) {
  // The column means are 2 and 20 and the biased variances 1 and 100, which the assertions below
  // repeat exactly.
  const Tensor x = tensor_of(2, 2, {1, 10, 3, 30});
  // Momentum 0 keeps the running statistics, momentum 1 takes the batch's.
  auto still = *BatchNorm1d::create("bn", 2, 0.0f, 1e-5f);
  ASSERT_TRUE(still.forward(x).has_value());
  EXPECT_EQ(std::vector<float>(still.running_mean().data().begin(), still.running_mean().data().end()),
            (std::vector<float>{0, 0}));
  auto full = *BatchNorm1d::create("bn", 2, 1.0f, 1e-5f);
  ASSERT_TRUE(full.forward(x).has_value());
  EXPECT_EQ(std::vector<float>(full.running_mean().data().begin(), full.running_mean().data().end()),
            (std::vector<float>{2, 20}));
  EXPECT_EQ(std::vector<float>(full.running_var().data().begin(), full.running_var().data().end()),
            (std::vector<float>{1, 100}));  // biased
  // One training row: every output is beta, the running variance moves toward 0.
  auto one = *BatchNorm1d::create("bn", 2, 0.5f, 1e-5f);
  const auto y1 = one.forward(tensor_of(1, 2, {4, -7}));
  // With one row the mean equals the row, so the normalised value is zero and just beta, initially
  // 0, remains.
  EXPECT_EQ(y1->data()[0], 0.0f);
  // The running variance starts at 1 and the batch variance is 0, so momentum 0.5 gives 0.5 * 1 +
  // 0.5 * 0.
  EXPECT_EQ(one.running_var().data()[0], 0.5f);
  // A fresh layer in evaluation mode: x / sqrt(1 + eps).
  auto fresh = *BatchNorm1d::create("bn", 2, 0.1f, 0.25f);
  ASSERT_TRUE(fresh.eval().has_value());
  const auto ye = fresh.forward(x);
  // The running mean is 0 and the running variance 1, and epsilon is 0.25, hence 10 / sqrt(1.25),
  // about 8.94.
  EXPECT_FLOAT_EQ(ye->data()[1], 10.0f / std::sqrt(1.25f));
  // An evaluation forward leaves the training cache of this layer empty; ZSpaceBatchNorm1d differs
  // here.
  EXPECT_FALSE(fresh.cached_mean().has_value());
  // Backward needs a training forward first; evaluation mode refuses it even with a cache.
  auto bn = *BatchNorm1d::create("bn", 2, 0.1f, 1e-5f);
  const Tensor g = tensor_of(2, 2, {1, 2, 3, 4});
  EXPECT_EQ(bn.backward(x, g).error(), TensorError::invalid_value("batchnorm_cached_mean"));
  ASSERT_TRUE(bn.forward(x).has_value());
  ASSERT_TRUE(bn.eval().has_value());
  EXPECT_EQ(bn.backward(x, g).error(), TensorError::invalid_value("batchnorm_backward_eval"));
  ASSERT_TRUE(bn.train().has_value());
  // No new forward is needed after train(): the cache from before the switch to evaluation mode is
  // still there.
  EXPECT_TRUE(bn.backward(x, g).has_value());
  // An empty forward empties the caches: the next backward fails as after construction.
  ASSERT_TRUE(bn.forward(*Tensor::zeros(0, 2)).has_value());
  EXPECT_FALSE(bn.cached_mean().has_value());
  EXPECT_EQ(bn.backward(x, g).error(), TensorError::invalid_value("batchnorm_cached_mean"));
  // A failed forward leaves running statistics and caches alone.
  const float before = bn.running_mean().data()[0];
  // The NaN is found before any state is written, so the running mean has to match exactly, not
  // approximately.
  EXPECT_EQ(bn.forward(tensor_of(1, 2, {NAN, 0})).error().kind(), Kind::NonFiniteValue);
  EXPECT_EQ(bn.running_mean().data()[0], before);
}

TEST(BatchNormLayer, StateKeysAndPartialLoads) {
  // Momentum 1 puts the batch mean 20 into the state, which is easy to tell from the initial 0
  // when the loads below are checked.
  auto bn = *BatchNorm1d::create("bn", 2, 1.0f, 1e-5f);
  ASSERT_TRUE(bn.forward(tensor_of(2, 2, {1, 10, 3, 30})).has_value());
  const StateDict s = *bn.state_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s) keys.push_back(k);
  // Sorted so that the comparison does not depend on the iteration order of StateDict.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"bn::beta", "bn::gamma", "bn::running_mean", "bn::running_var"}));
  auto other = *BatchNorm1d::create("bn", 2, 0.1f, 1e-5f);
  StateDict partial = s;
  // Running statistics may be absent from a state, and the layer then keeps its own. Gamma and
  // beta are required, as the missing beta at the end shows.
  partial.erase("bn::running_mean");
  partial.erase("bn::running_var");
  ASSERT_TRUE(other.load_state_dict(partial).has_value());
  EXPECT_EQ(other.running_mean().data()[1], 0.0f);  // kept
  ASSERT_TRUE(other.load_state_dict(s).has_value());
  EXPECT_EQ(other.running_mean().data()[1], 20.0f);
  StateDict wrong = s;
  wrong.insert_or_assign("bn::running_var", *Tensor::zeros(1, 3));
  // The shape found in the state comes first, the shape the layer expects second.
  EXPECT_EQ(other.load_state_dict(wrong).error(), TensorError::shape_mismatch({1, 3}, {1, 2}));
  StateDict missing = s;
  missing.erase("bn::beta");
  EXPECT_EQ(other.load_state_dict(missing).error(), TensorError::missing_parameter("bn::beta"));
}

TEST(ZSpaceNorms, ProjectionGainAndTelemetry) {
  // Gain 1, curvature -1: p = tanh(x-hat); a large x-hat is clamped at 25.
  const ZSpaceProjectionLabels labels{"p", "j", "r", "g", "t", "tr", "s", "rm"};
  const auto p = zspace_project(0.5f, 1.0f, 1.0f, labels);
  EXPECT_FLOAT_EQ(p->p, std::tanh(0.5f));
  // j is the slope of the projection at the same point: tanh(0.5) is about 0.462, so j is about
  // 0.786.
  EXPECT_FLOAT_EQ(p->j, 1 - std::tanh(0.5f) * std::tanh(0.5f));
  EXPECT_FLOAT_EQ(zspace_project(100.0f, 1.0f, 1.0f, labels)->p, std::tanh(25.0f));
  // With the last number at 1e-7 the projection is skipped: the value comes back exactly, with
  // slope 1 and rho 0.
  const auto off = zspace_project(3.0f, 1.0f, 1e-7f, labels);
  EXPECT_EQ(off->p, 3.0f);
  EXPECT_EQ(off->j, 1.0f);
  EXPECT_EQ(off->rho, 0.0f);

  auto zl = *ZSpaceLayerNorm::create("zl", 2, -1.0f, 1e-5f);
  for (const float bad : {-0.1f, 1.5f, NAN}) {
    EXPECT_EQ(zl.set_projector_gain(bad).error().kind(), Kind::NonFiniteValue);
    // A refused gain leaves the stored one alone, here the initial 1. The negative zero below is
    // accepted, as it is not less than 0.
    EXPECT_EQ(zl.projector_gain(), 1.0f);
  }
  EXPECT_TRUE(zl.set_projector_gain(-0.0f).has_value());
  EXPECT_FALSE(zl.telemetry().has_value());
  // Adapting reads the telemetry of the last forward, so without one it fails.
  EXPECT_EQ(zl.adapt_projector_gain(0.5f, 0.1f).error(), TensorError::invalid_value("zspace_layernorm_telemetry"));
  // Empty batch: telemetry with batch 0, adapt keeps the gain.
  ASSERT_TRUE(zl.set_projector_gain(0.5f).has_value());
  ASSERT_TRUE(zl.forward(*Tensor::zeros(0, 2)).has_value());
  ASSERT_TRUE(zl.telemetry().has_value());
  EXPECT_EQ(zl.telemetry()->batch, 0u);
  EXPECT_EQ(*zl.adapt_projector_gain(0.5f, 0.1f), 0.5f);
  // Full batch: the mean radius steers the gain toward the target, clamped to [0, 1].
  ASSERT_TRUE(zl.forward(tensor_of(2, 2, {1, 3, -2, 5})).has_value());
  const auto t = *zl.telemetry();
  EXPECT_EQ(t.batch, 2u);
  EXPECT_EQ(t.features, 2u);
  ASSERT_EQ(t.radius.size(), 2u);
  const float mean_radius = (t.radius[0] + t.radius[1]) / 2;
  // The update is gain + (target - mean radius) * smoothing, starting from the 0.5 set above and
  // using the telemetry of the last forward.
  EXPECT_FLOAT_EQ(*zl.adapt_projector_gain(0.9f, 0.1f), 0.5f + (0.9f - mean_radius) * 0.1f);
  // Target 0 with smoothing 100 pushes the gain far below zero, so the result shows the lower
  // clamp.
  EXPECT_EQ(*zl.adapt_projector_gain(0.0f, 100.0f), 0.0f);
  EXPECT_STREQ(zl.adapt_projector_gain(-1.0f, 0.1f).error().label(), "zspace_layernorm_target_radius");
  EXPECT_STREQ(zl.adapt_projector_gain(0.5f, 0.0f).error().label(), "zspace_layernorm_smoothing");
  // Backward with another batch size than the last forward.
  EXPECT_EQ(zl.backward(tensor_of(1, 2, {1, 2}), tensor_of(1, 2, {1, 1})).error(),
            TensorError::invalid_value("zspace_layernorm_cached_batch"));
  // The gain is not part of the layer-norm state.
  EXPECT_EQ(zl.state_dict()->size(), 2u);
}

TEST(ZSpaceNorms, BatchNormGainStateAndModes) {
  auto zb = *ZSpaceBatchNorm1d::create("zbn", 2, -1.0f, 0.5f, 1e-5f);
  const Tensor x = tensor_of(2, 2, {1, 10, 3, 30}), g = tensor_of(2, 2, {1, 2, 3, 4});
  ASSERT_TRUE(zb.set_projector_gain(0.25f).has_value());
  ASSERT_TRUE(zb.forward(x).has_value());
  StateDict s = *zb.state_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : s) keys.push_back(k);
  // Unlike the layer norm above, this layer stores its projector gain in the state, so the list
  // has five keys.
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"zbn::beta", "zbn::gamma", "zbn::projector_gain", "zbn::running_mean",
                                            "zbn::running_var"}));
  EXPECT_EQ(s.at("zbn::projector_gain").data()[0], 0.25f);
  // A stored gain of 1.5 fails after gamma, beta and the running statistics were loaded.
  auto other = *ZSpaceBatchNorm1d::create("zbn", 2, -1.0f, 0.5f, 1e-5f);
  s.insert_or_assign("zbn::projector_gain", tensor_of(1, 1, {1.5f}));
  const auto r = other.load_state_dict(s);
  ASSERT_FALSE(r.has_value());
  EXPECT_STREQ(r.error().label(), "zspace_batchnorm_projector_gain");
  EXPECT_EQ(r.error().f0(), 1.5f);
  // Loading is not all or nothing: the running mean has already been copied when the bad gain is
  // found, while the gain keeps its old value 1. Code that retries after a failed load cannot
  // assume an untouched layer.
  EXPECT_EQ(other.running_mean().data()[1], zb.running_mean().data()[1]);
  EXPECT_EQ(other.projector_gain(), 1.0f);
  s.insert_or_assign("zbn::projector_gain", tensor_of(1, 2, {0.5f, 0.5f}));
  EXPECT_EQ(other.load_state_dict(s).error(), TensorError::shape_mismatch({1, 2}, {1, 1}));
  // Evaluation forwards rewrite the caches, so adapting works; backward refuses.
  ASSERT_TRUE(zb.eval().has_value());
  ASSERT_TRUE(zb.forward(x).has_value());
  EXPECT_TRUE(zb.adapt_projector_gain(0.5f, 0.1f).has_value());
  EXPECT_EQ(zb.backward(x, g).error(), TensorError::invalid_value("zspace_batchnorm_backward_eval"));
  // Another batch size than the last forward fails on the cached normed values.
  ASSERT_TRUE(zb.train().has_value());
  // One row of two values meets a cache of 2 * 2, so the error reports the lengths 2 and 4 where
  // the layer norm names its cached batch.
  EXPECT_EQ(zb.backward(tensor_of(1, 2, {1, 2}), tensor_of(1, 2, {1, 1})).error(), TensorError::data_length(2, 4));
  // Gain 0 behaves as BatchNorm1d with the same momentum and epsilon.
  auto plain = *BatchNorm1d::create("b", 2, 0.5f, 1e-5f);
  // Curvature -3 has no effect once the gain is 0, so outputs and running variance must equal
  // those of the plain layer exactly.
  auto zero = *ZSpaceBatchNorm1d::with_projector_gain(*ZSpaceBatchNorm1d::create("z", 2, -3.0f, 0.5f, 1e-5f), 0.0f);
  const auto yp = plain.forward(x), yz = zero.forward(x);
  EXPECT_EQ(std::vector<float>(yp->data().begin(), yp->data().end()),
            std::vector<float>(yz->data().begin(), yz->data().end()));
  EXPECT_EQ(plain.running_var().data()[1], zero.running_var().data()[1]);
  const auto telemetry = zero.telemetry();
  ASSERT_TRUE(telemetry.has_value());
  for (const float radius : telemetry->radius) EXPECT_EQ(radius, 0.0f);
}

TEST(NormalizationLayers, EachBackwardEmitsOneEventAfterAccumulatingAndNoneOnFailure) {
  const Tensor x = tensor_of(2, 3, {1, 2, 4, -1, 0, 5}), g = tensor_of(2, 3, {1, -1, 2, 0.5f, 0.25f, 1});
  const Tensor empty = *Tensor::zeros(0, 3);
  const auto count = [](const OpCapture& c, const char* op) {
    std::size_t n = 0;
    // The comparison yields 0 or 1, so this counts the events of the given operation and ignores
    // those of inner tensor operations.
    for (const auto& e : c.ops()) n += e.op == op;
    return n;
  };
  auto ln = *LayerNorm::create("l", 3, -1.0f, 1e-5f);
  auto bn = *BatchNorm1d::create("b", 3, 0.1f, 1e-5f);
  auto zl = *ZSpaceLayerNorm::create("zl", 3, -1.0f, 1e-5f);
  auto zb = *ZSpaceBatchNorm1d::create("zb", 3, -1.0f, 0.1f, 1e-5f);
  const std::vector<std::pair<Module*, const char*>> layers = {
      {&ln, "layer_norm_backward"}, {&bn, "batch_norm_backward"}, {&zl, "zspace_layer_norm_backward"},
      {&zb, "zspace_batch_norm_backward"}};
  for (auto [layer, op] : layers) {
    SCOPED_TRACE(op);
    // Runs outside the capture scopes; it fills the caches the backward below needs without adding
    // events to them.
    ASSERT_TRUE(layer->forward(x).has_value());
    {
      OpCapture capture;
      ASSERT_TRUE(layer->backward(x, g).has_value());
      EXPECT_EQ(count(capture, op), 1u);
      // Being last also proves the order: a listener that sees this event can already read the
      // accumulated gradients.
      EXPECT_EQ(capture.ops().back().op, op);  // the last event of the pass
    }
    {
      OpCapture capture;
      // A single NaN in the gradient makes the pass fail, and a failed pass must not announce
      // itself as done.
      EXPECT_FALSE(layer->backward(x, tensor_of(2, 3, {NAN, 0, 0, 0, 0, 0})).has_value());
      EXPECT_EQ(count(capture, op), 0u);
    }
    {
      OpCapture capture;
      ASSERT_TRUE(layer->forward(empty).has_value());
      // An empty batch counts as a successful pass and emits its event as well. The forward before
      // it makes the caches empty too, so that sizes agree.
      ASSERT_TRUE(layer->backward(empty, empty).has_value());
      EXPECT_EQ(count(capture, op), 1u);
    }
    bool accumulated = true;
    ASSERT_TRUE(layer->visit_parameters([&](const Parameter& p) {
      // Folds over all parameters, and the default status lets the visit continue. The gradients
      // may come from the first pass; the failed and the empty one have not removed them.
      accumulated = accumulated && p.gradient().has_value();
      return tensor::Status{};
    }));
    EXPECT_TRUE(accumulated);
  }
}

// On batches that take the fused CPU passes, a bad value anywhere still gives
// the error of the checked steps.
TEST(NormalizationLayers, FusedPassesReportTheCheckedErrors) {
  constexpr std::size_t kRows = 70, kCols = 37;
  const std::vector<float> x = pattern(kRows, kCols, 0.4f), g = pattern(kRows, kCols, 1.1f);
  // Row 67, column 35, flat index 67 * 37 + 35 = 2514. Columns 32 to 36 lie beyond the last full
  // group of sixteen.
  const std::size_t late = (kRows - 3) * kCols + 35;  // in a row's ragged end, in the last block
  struct Case {
    const char* what;
    bool bad_input;  // else the gradient
    std::size_t at;
    float value;
    const char* ln_label;
    const char* bn_label;
  };
  const Case cases[] = {
      {"NaN gradient", false, late, NAN, "layernorm_backward_grad_output", "batchnorm_backward_grad_output"},
      {"infinite gradient", false, 5 * kCols + 3, -INFINITY, "layernorm_backward_grad_output",
       "batchnorm_backward_grad_output"},
      {"infinite input", true, late, INFINITY, "layernorm_backward_input", "batchnorm_backward_input"},
      // Finite, but the gradient times gamma (2) overflows.
      {"overflowing scaled gradient", false, 40 * kCols + 17, 3e38f, "layernorm_backward_grad_normed",
       "batchnorm_backward_grad_normed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> bx = x, bg = g;
    (c.bad_input ? bx : bg)[c.at] = c.value;
    const Tensor tx = tensor_of(kRows, kCols, bx), tg = tensor_of(kRows, kCols, bg);
    auto ln = *LayerNorm::create("l", kCols, -1.0f, 1e-5f);
    auto bn = *BatchNorm1d::create("b", kCols, 0.1f, 1e-5f);
    StateDict ls = *ln.state_dict(), bs = *bn.state_dict();
    // Gamma 2 turns the finite gradient 3e38 into 6e38, beyond f32. Layer norm names its parameter
    // l_gamma, while batch norm uses b::gamma.
    ls.insert_or_assign("l_gamma", *Tensor::from_vec(1, kCols, std::vector<float>(kCols, 2.0f)));
    bs.insert_or_assign("b::gamma", *Tensor::from_vec(1, kCols, std::vector<float>(kCols, 2.0f)));
    ASSERT_TRUE(ln.load_state_dict(ls).has_value());
    ASSERT_TRUE(bn.load_state_dict(bs).has_value());
    // The forward takes the clean x, so the batch norm has valid caches and the error can come
    // from the backward's own arguments.
    ASSERT_TRUE(bn.forward(tensor_of(kRows, kCols, x)).has_value());
    const auto l = ln.backward(tx, tg);
    const auto b = bn.backward(tx, tg);
    ASSERT_FALSE(l.has_value());
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(l.error().kind(), Kind::NonFiniteValue);
    EXPECT_STREQ(l.error().label(), c.ln_label);
    EXPECT_STREQ(b.error().label(), c.bn_label);
    // Neither layer may leave a gradient behind, even though the bad value sits in a late row in
    // some cases and earlier rows are fine.
    EXPECT_FALSE(ln.gamma().gradient().has_value());
    EXPECT_FALSE(bn.gamma().gradient().has_value());
  }
  // A batch-norm forward with a bad value in its last rows fails as the checked
  // steps do and keeps its running statistics.
  std::vector<float> bx = x;
  bx[late] = NAN;
  auto bn = *BatchNorm1d::create("b", kCols, 0.1f, 1e-5f);
  const auto y = bn.forward(tensor_of(kRows, kCols, bx));
  ASSERT_FALSE(y.has_value());
  EXPECT_STREQ(y.error().label(), "batchnorm_input");
  // Exactly the initial 0: the good rows before the NaN must not have reached the running mean.
  EXPECT_EQ(bn.running_mean().data()[0], 0.0f);
}

TEST(NormKernels, StatisticsInverseStdAndVjpEdges) {
  // A single row is its own mean and has zero variance. The four strings are error labels that
  // this valid input does not bring up.
  const auto stats = batch_statistics(tensor_of(1, 3, {1, -2, 3}), "m", "c", "vs", "v");
  EXPECT_EQ(stats->mean, (std::vector<float>{1, -2, 3}));
  EXPECT_EQ(stats->variance, (std::vector<float>{0, 0, 0}));
  // -0.5 plus epsilon 0.5 is exactly 0, which has no inverse root. The NaN case below fails too
  // and hands the NaN back in the error.
  EXPECT_EQ(inverse_std_from_variance("l", std::vector<float>{-0.5f}, 0.5f).error(), TensorError::invalid_value("l"));
  EXPECT_TRUE(std::isnan(inverse_std_from_variance("l", std::vector<float>{NAN}, 0.5f).error().f0()));
  EXPECT_TRUE(inverse_std_from_variance("l", std::vector<float>{}, 0.5f)->empty());
  const Tensor gn = tensor_of(2, 2, {1, 2, 3, 6}), zeros = *Tensor::zeros(2, 2);
  const std::vector<float> v = {2, 0.5f};
  // xh = 0: v (gn - column means of gn).
  const auto r = affine_norm_vjp_batch_axis(gn, zeros, v, 2, tensor::TensorBackend::Cpu, "l");
  // The column means of gn are 2 and 4, the differences -1, -2, 1, 2, and the factors 2 and 0.5
  // turn them into -2, -1, 2, 1.
  EXPECT_EQ(std::vector<float>(r->data().begin(), r->data().end()), (std::vector<float>{-2, -1, 2, 1}));
  const auto z = affine_norm_vjp_batch_axis(zeros, gn, v, 2, tensor::TensorBackend::Cpu, "l");
  for (const float x : z->data()) EXPECT_EQ(x, 0.0f);
  // A batch count of 0 is refused, since the means divide by it.
  EXPECT_EQ(affine_norm_vjp_batch_axis(gn, gn, v, 0, tensor::TensorBackend::Cpu, "l").error(),
            TensorError::empty_input("l"));
  // On the feature axis the factors belong to rows: two rows need 2 factors and 3 are given,
  // although 3 would match the columns.
  EXPECT_EQ(affine_norm_vjp_feature_axis(tensor_of(2, 3, {1, 2, 3, 4, 5, 6}), tensor_of(2, 3, {1, 2, 3, 4, 5, 6}),
                                         std::vector<float>{1, 1, 1}, tensor::TensorBackend::Cpu, "l")
                .error(),
            TensorError::data_length(2, 3));
  const std::vector<float> short_mask = {1, 1, 1};
  // The mask is optional, hence the pointer; three entries do not fit a 2 x 2 gradient.
  EXPECT_EQ(scale_gradient_rows(gn, v, &short_mask, tensor::TensorBackend::Cpu, "l").error().kind(), Kind::DataLength);
}

// With a context that asks for the GPU, the layer-norm forward runs on the GPU
// kernel (Mesa's software Vulkan driver in CI) and equals the CPU path.
TEST(LayerNormLayer, ForwardOnTheGpuEqualsTheCpuPath) {
  if (!tensor::gpu_context_available()) GTEST_SKIP() << "no GPU adapter";
  auto ln = *LayerNorm::create("l", 64, -1.0f, 1e-5f);
  std::vector<float> v(32 * 64);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::sin(0.37f * static_cast<float>(i)) * 3.0f;
  const Tensor x = tensor_of(32, 64, v);
  // Runs before the context is entered, so the GPU request applies to the second forward alone.
  const auto cpu = ln.forward(x);
  ExecutionContext ctx;
  ctx.layer_norm = 2;
  OpCapture capture;
  auto guard = ExecutionContext::enter(ctx);
  const auto gpu = ln.forward(x);
  ASSERT_TRUE(cpu.has_value() && gpu.has_value());
  std::string backend;
  for (const auto& m : capture.metas()) {
    // Reads the backend the operation reports. Without this check a silent fallback to the CPU
    // would pass the value comparison below.
    if (m.op == "layer_norm") backend = tensor::optest::str_of(m.data, "backend");
  }
  EXPECT_NE(backend.find("wgpu"), std::string::npos) << backend;
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(gpu->data()[i], cpu->data()[i], 1e-4f) << i;
}

// The training statistics of both batch norms on the "wgpu" route (column
// sums and squares on the GPU from 1024 values): a column of equal values
// whose f32 sum rounds normalises to 0 with its value as the running mean and
// a zero running variance, and the whole output equals the CPU route's.
TEST(BatchNormLayers, ColumnsOfEqualValuesNormaliseToBetaOnTheGpuRoute) {
  if (!tensor::gpu_context_available()) GTEST_SKIP() << "no GPU adapter";
  struct Case {
    float value;
    std::size_t rows;
  };
  const Case cases[] = {{1e7f + 1, 3}, {123456.789f, 13}, {0.3f, 33}, {1e30f, 3}, {1e6f, 1000}, {3.3f, 70000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.value) + " x " + std::to_string(c.rows));
    // Rounds 1024 / rows up so that the batch reaches the GPU threshold: 3 rows need 342 columns
    // for 1026 values. 70000 rows would need a single column, so the minimum of 2 applies and
    // leaves a varying column beside the constant one.
    const std::size_t cols = std::max<std::size_t>(2, (1024 + c.rows - 1) / c.rows);
    std::vector<float> v(c.rows * cols);
    // Column 0 holds the constant; the others hold the row number modulo 7, so they have a real
    // variance for the route comparison.
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = i % cols == 0 ? c.value : static_cast<float>(i / cols % 7);
    const Tensor x = tensor_of(c.rows, cols, v);
    auto bn = *BatchNorm1d::create("bn", cols, 1.0f, 1e-5f);
    auto zb = *ZSpaceBatchNorm1d::with_projector_gain(*ZSpaceBatchNorm1d::create("zb", cols, -1.0f, 1.0f, 1e-5f), 0.0f);
    // Copied before any forward, so both routes start from the same parameters and running
    // statistics.
    auto bn_cpu = bn;
    auto zb_cpu = zb;
    ExecutionContext cpu;
    cpu.tensor_util = 1;
    ExecutionContext gpu;
    gpu.tensor_util = 2;
    // The guard lives for one call, so the GPU and CPU contexts do not overlap. The layer is taken
    // by reference because its running statistics are read afterwards.
    const auto run = [&](auto& layer, const ExecutionContext& ctx) {
      auto guard = ExecutionContext::enter(ctx);
      return layer.forward(x);
    };
    OpCapture capture;
    const auto y_bn = run(bn, gpu), y_zb = run(zb, gpu);
    bool on_gpu = false;
    // One operation reported on the GPU is enough, across both layers; it shows that the run did
    // not fall back entirely.
    for (const auto& m : capture.metas()) on_gpu |= tensor::optest::str_of(m.data, "backend") == "wgpu_dense";
    EXPECT_TRUE(on_gpu);
    const auto want_bn = run(bn_cpu, cpu), want_zb = run(zb_cpu, cpu);
    ASSERT_TRUE(y_bn.has_value()) << y_bn.error().message();
    ASSERT_TRUE(y_zb.has_value()) << y_zb.error().message();
    ASSERT_TRUE(want_bn.has_value() && want_zb.has_value());
    for (std::size_t r = 0; r < c.rows; ++r) {
      // An exact zero needs the mean to equal the column's value to the last bit, since even a
      // tiny deviation would be divided by a denominator near 0.003.
      ASSERT_EQ(y_bn->data()[r * cols], 0.0f) << r;
      ASSERT_EQ(y_zb->data()[r * cols], 0.0f) << r;
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      ASSERT_NEAR(y_bn->data()[i], want_bn->data()[i], 1e-5f) << i;
      ASSERT_NEAR(y_zb->data()[i], want_zb->data()[i], 1e-5f) << i;
    }
    // Momentum 1 makes the running statistics those of this batch, so they expose the computed
    // mean and variance directly. For 10000001 in three rows the sum 30000003 has no f32 value,
    // yet the mean must still be the value itself.
    EXPECT_EQ(bn.running_mean().data()[0], c.value);
    EXPECT_EQ(bn.running_var().data()[0], 0.0f);
    EXPECT_EQ(zb.running_mean().data()[0], c.value);
    EXPECT_EQ(zb.running_var().data()[0], 0.0f);
  }
}

}  // namespace
}  // namespace qn::nn
