/*
 * Checks the coherence scan layer against an independent double-precision forward pass. The scan
 * takes rows of steps x dim values, treats the last step as the query and averages the last few
 * steps by their closeness to it. The reference gives expected outputs, and its central
 * differences give expected gradients for the layer's backward. A second test pins small
 * hand-worked cases, where weights are uniform or one-hot, and the errors for bad arguments. Each
 * backward needs a forward before it, because the gradient is computed from what that forward
 * cached.
 */
#include "nn/layer_test_support.h"
#include "nn/layers/recurrent/coherence_scan.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/layers/recurrent/wave_reference.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using namespace test;
using tensor::optest::pattern;

// The forward pass in float64 (no fallback rows).
std::vector<double> scan_reference(const std::vector<double>& x, std::size_t batch, std::size_t steps,
                                   std::size_t dim, std::size_t memory, double curvature, double temperature,
                                   double self_scale, double residual) {
  // The exponent grows with curvature but is capped: curvature -1 gives s = 1 and e = 2, while
  // anything below -16 stays at e = 5.
  const double s = std::sqrt(-curvature), e = std::min(s, 4.0) + 1.0;
  std::vector<double> out(batch * dim, 0.0);
  for (std::size_t b = 0; b < batch; ++b) {
    const double* row = x.data() + b * steps * dim;
    const double* q = row + (steps - 1) * dim;
    std::vector<double> v(steps, 0.0);
    double total = 0;
    // Only the last memory steps are scored. The start index is unsigned, so memory must not
    // exceed steps or it would wrap.
    for (std::size_t p = steps - memory; p < steps; ++p) {
      double d2 = 0;
      for (std::size_t k = 0; k < dim; ++k) d2 += (row[p * dim + k] - q[k]) * (row[p * dim + k] - q[k]);
      const double xv = std::sqrt(d2 / dim) * s / temperature;
      // The query is at distance 0 from itself, so the 1e-6 floor decides its score: with e = 2 it
      // is 1 / (1e-12 + 1e-12) = 5e11, before self_scale. The query therefore dominates the
      // average unless self_scale is 0 or another step nearly coincides with it.
      v[p] = 1.0 / (std::pow(std::max(xv, 1e-6), e) + 1e-12) * (p == steps - 1 ? self_scale : 1.0);
      total += v[p];
    }
    // Weights are divided by their total, so that total must be non-zero; the callers here keep
    // self_scale positive.
    for (std::size_t p = steps - memory; p < steps; ++p)
      for (std::size_t k = 0; k < dim; ++k) out[b * dim + k] += v[p] / total * row[p * dim + k];
    for (std::size_t k = 0; k < dim; ++k) out[b * dim + k] += residual * q[k];
  }
  return out;
}

TEST(ZSpaceCoherenceScan, GradientMatchesCentralDifferences) {
  const std::size_t batch = 2, steps = 4, dim = 3, memory = 3;
  struct Case {
    float self_scale, residual;
  };
  for (Case c : {Case{1.0f, 0.0f}, Case{0.5f, 0.25f}}) {
    SCOPED_TRACE(std::to_string(c.self_scale) + " " + std::to_string(c.residual));
    auto scan = *ZSpaceCoherenceScan::create_with_scales(dim, steps, memory, -1.0f, 0.7f, c.self_scale, c.residual);
    const Tensor x = t(batch, steps * dim, pattern(batch * steps * dim, 1.0f));
    std::vector<double> xd(x.data().begin(), x.data().end());
    auto y = scan.forward(x);
    ASSERT_TRUE(y);
    const auto want = scan_reference(xd, batch, steps, dim, memory, -1.0, 0.7, c.self_scale, c.residual);
    for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(y->data()[i], want[i], 1e-5) << i;
    const std::vector<float> gf = pattern(batch * dim, 0.5f);
    auto dx = scan.backward(x, t(batch, dim, gf));
    ASSERT_TRUE(dx);
    const auto numeric = test::central_gradient(
        [&](const std::vector<double>& v) {
          return scan_reference(v, batch, steps, dim, memory, -1.0, 0.7, c.self_scale, c.residual);
        },
        xd, gf);
    // The tolerance is absolute for small gradients and relative for large ones: 2e-3 at 0.1, but
    // 1e-2 at 5.
    for (std::size_t i = 0; i < xd.size(); ++i)
      EXPECT_NEAR(dx->data()[i], numeric[i], 2e-3 * std::max(1.0, std::fabs(numeric[i]))) << i;
    // The first successful backward used up the cache, so an identical second call must fail.
    auto again = scan.backward(x, t(batch, dim, gf));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), TensorError::empty_input("zspace_coherence_scan_cache"));
  }
}

TEST(ZSpaceCoherenceScan, WindowsFallbacksAndConstruction) {
  // memory 1: the output is the query.
  auto one = *ZSpaceCoherenceScan::create(2, 3, 1, -1.0f, 1.0f);
  EXPECT_EQ(values(*one.forward(t(1, 6, {1, 2, 3, 4, 5, 6}))), (std::vector<float>{5, 6}));
  // A repeated vector: uniform weights and no weight part in the gradient.
  auto same = *ZSpaceCoherenceScan::create(2, 4, 4, -1.0f, 1.0f);
  const Tensor rep = t(1, 8, {1, 2, 1, 2, 1, 2, 1, 2});
  EXPECT_EQ(values(*same.forward(rep)), (std::vector<float>{1, 2}));
  const std::vector<float> uniform = *same.cached_weights();
  EXPECT_EQ(uniform, std::vector<float>(4, 0.25f));
  // Every step gets its weight times the upstream gradient, 0.25 * {1, -1}, hence the same pair
  // four times.
  auto dx = same.backward(rep, t(1, 2, {1, -1}));
  ASSERT_TRUE(dx);
  EXPECT_EQ(values(*dx), (std::vector<float>{0.25f, -0.25f, 0.25f, -0.25f, 0.25f, -0.25f, 0.25f, -0.25f}));
  // Self-score scale 0 with memory 1: the fallback set is empty, the query gets weight 1.
  auto none = *ZSpaceCoherenceScan::create_with_scales(2, 3, 1, -1.0f, 1.0f, 0.0f, 0.0f);
  EXPECT_EQ(values(*none.forward(t(1, 6, {1, 2, 3, 4, 5, 6}))), (std::vector<float>{5, 6}));
  EXPECT_EQ(*none.cached_weights(), (std::vector<float>{0, 0, 1}));
  EXPECT_EQ(ZSpaceCoherenceScan::create(3, 4, 5, -1, 1).error(), TensorError::invalid_dimensions(5, 4));
  // With zero steps the error names (1, 3) and not the (memory, steps) pair (1, 0), so the zero
  // check has to come before the window check.
  EXPECT_EQ(ZSpaceCoherenceScan::create(3, 0, 1, -1, 1).error(), TensorError::invalid_dimensions(1, 3));
  // steps x dim beyond the size range: refused, so no wrapped width can match a short row.
  const std::size_t huge = std::size_t{1} << 62;
  // 2^62 * 4 is 2^64, which wraps to 0 in a 64-bit size.
  EXPECT_EQ(ZSpaceCoherenceScan::create(4, huge, 2, -1, 1).error(), TensorError::invalid_dimensions(huge, 4));
  EXPECT_EQ(ZSpaceCoherenceScan::create(3, 2, 1, 0, 1).error().kind(), TensorError::Kind::NonHyperbolicCurvature);
  // A zero temperature is reported under the non-finite kind although zero itself is finite.
  EXPECT_EQ(ZSpaceCoherenceScan::create(3, 2, 1, -1, 0).error().kind(), TensorError::Kind::NonFiniteValue);
  EXPECT_EQ(one.forward(t(1, 5, {1, 2, 3, 4, 5})).error(), TensorError::shape_mismatch({1, 5}, {1, 6}));
  EXPECT_TRUE(one.state_dict()->empty());
}

}  // namespace
}  // namespace qn::nn
