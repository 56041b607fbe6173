/*
 * Tests a layer that blends its input with a Poincare projection according to a strength. Strength
 * 0 passes input and gradient through, strength 1 gives the projection alone, and values between
 * mix the two linearly in both passes. The gradient is checked against central differences inside
 * the window, and by sign or exact value where the window saturates. The helpers build the topos
 * and the encoder with matching curvature, because the factory rejects a pair that differs too
 * much.
 */
#include "nn/layers/zspace_projector.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "tensor/elementwise.h"
#include "nn/layer_test_support.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using namespace test;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

pure::OpenCartesianTopos topos(float c = -1.0f, float window = 10.0f) {
  return pure::OpenCartesianTopos::from_parts(c, 1e-6f, window, 8, 1 << 20);
}
pure::LanguageWaveEncoder encoder(float c = -1.0f) { return pure::LanguageWaveEncoder::create(c, 1.0f).value(); }
// The encoder's curvature is capped at -1e-7, so a topos curvature of 0 is paired with one just
// below it. That gap is small enough for the factory, which lets the flat case be built and then
// fail in its passes.
ZSpaceProjector make(float strength, float c = -1.0f, float window = 10.0f) {
  return ZSpaceProjector::create(topos(c, window), encoder(std::min(c, -1e-7f)), strength).value();
}

TEST(ZSpaceProjector, FactoryChecks) {
  // A gap of 0.5 is refused and the error names the topos curvature first; the next line's gap of
  // about 5e-7 is tolerated.
  EXPECT_EQ(ZSpaceProjector::create(topos(-1), encoder(-1.5f)).error(), TensorError::curvature_mismatch(-1, -1.5f));
  EXPECT_TRUE(ZSpaceProjector::create(topos(-1), encoder(-1.0000005f)).has_value());
  for (float s : {kNaN, -0.5f, std::numeric_limits<float>::infinity()}) {
    EXPECT_EQ(ZSpaceProjector::create(topos(), encoder(), s).error(), TensorError::invalid_value("zspace_projector_strength"));
  }
  // Negative zero compares equal to zero, so it must not be caught by the check for negative
  // strengths.
  EXPECT_TRUE(ZSpaceProjector::create(topos(), encoder(), -0.0f).has_value());
}

TEST(ZSpaceProjector, StrengthBlendsInputAndProjection) {
  const Tensor x = t(2, 2, {0.3f, -0.4f, 0, 0});
  const Tensor g = t(2, 2, {1, 2, 3, 4});
  const Tensor proj = tensor::project_to_poincare(x, -1.0f).value();
  // Strength 0: input and gradient pass through, sharing storage.
  ZSpaceProjector off = make(0.0f);
  EXPECT_EQ(off.forward(x)->storage_id(), x.storage_id());
  EXPECT_EQ(off.backward(x, g)->storage_id(), g.storage_id());
  // Passing the input through does not skip the check for finite values.
  EXPECT_EQ(off.forward(t(1, 1, {kNaN})).error().kind(), TensorError::Kind::NonFiniteValue);
  // Strength 1: the projection; 0.5: the mean of input and projection.
  EXPECT_EQ(values(*make(1.0f).forward(x)), values(proj));
  const Tensor half = *make(0.5f).forward(x);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(half.data()[i], 0.5f * (x.data()[i] + proj.data()[i]), 1e-6f);
  ZSpaceProjector full = make(1.0f), mid = make(0.5f);
  const Tensor chain = *full.backward(x, g);
  const Tensor blended = *mid.backward(x, g);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(blended.data()[i], 0.5f * g.data()[i] + 0.5f * chain.data()[i], 1e-6f);
  // A zero row passes g / sqrt(-c) through the projection stage.
  ZSpaceProjector curved = make(1.0f, -4.0f);
  // With c = -4, sqrt(-c) is 2, so the gradient {1, -2} becomes {0.5, -1}.
  const Tensor zr = *curved.backward(t(1, 2, {0, 0}), t(1, 2, {1, -2}));
  EXPECT_EQ(values(zr), (std::vector<float>{0.5f, -1.0f}));
}

// A weighted sum of the outputs has w as its gradient with respect to them, so backward(x, w) must
// equal the derivative of this loss by x. Summing in double keeps rounding out of the small
// differences taken below.
double loss(const ZSpaceProjector& p, const Tensor& x, const Tensor& w) {
  const Tensor y = p.forward(x).value();
  double s = 0.0;
  for (std::size_t i = 0; i < y.data().size(); ++i) s += double(y.data()[i]) * w.data()[i];
  return s;
}

TEST(ZSpaceProjector, BackwardMatchesCentralDifferencesInsideTheWindow) {
  const Tensor x = t(2, 3, {0.4f, -0.2f, 0.7f, -0.1f, 0.05f, 0.3f});
  const Tensor w = t(2, 3, {1, -0.5f, 2, 0.3f, 1.2f, -1});
  for (float strength : {1.0f, 0.3f}) {
    for (float c : {-1.0f, -2.5f}) {
      ZSpaceProjector p = make(strength, c);
      const Tensor dx = *p.backward(x, w);
      const double h = 1e-3;
      for (std::size_t i = 0; i < 6; ++i) {
        std::vector<float> up = values(x), down = values(x);
        up[i] += float(h);
        down[i] -= float(h);
        // The symmetric difference has an error of order h^2, about 1e-6, so the tolerance of 1e-3
        // mainly leaves room for float rounding divided by 2h = 0.002.
        const double numeric = (loss(p, t(2, 3, up), w) - loss(p, t(2, 3, down), w)) / (2 * h);
        EXPECT_NEAR(dx.data()[i], numeric, 1e-3) << strength << " " << c << " " << i;
      }
    }
  }
}

TEST(ZSpaceProjector, SaturationDerivativeAndCurvatureErrors) {
  // Outside the window the porous slope applies; with a window of 0 every chain value is 0.
  ZSpaceProjector narrow = make(1.0f, -1.0f, 0.5f);
  const Tensor dx = *narrow.backward(t(1, 2, {2.0f, 0.1f}), t(1, 2, {1, 1}));
  EXPECT_LT(dx.data()[0], 0.0f);  // -2 w^2 min(p/4, 1) / (d + w)^2 times a positive projection gradient
  ZSpaceProjector closed = make(1.0f, -1.0f, 0.0f);
  EXPECT_EQ(values(*closed.backward(t(1, 2, {0.2f, 0.1f}), t(1, 2, {1, 1}))), (std::vector<float>{0, 0}));
  // A curvature of 0 fails in both passes.
  ZSpaceProjector flat = make(1.0f, 0.0f);
  EXPECT_EQ(flat.backward(t(1, 1, {0.1f}), t(1, 1, {1})).error().kind(), TensorError::Kind::NonHyperbolicCurvature);
  EXPECT_EQ(flat.forward(t(1, 1, {0.1f})).error().kind(), TensorError::Kind::NonHyperbolicCurvature);
  // Both shapes hold two elements, so comparing element counts would miss this mismatch.
  EXPECT_EQ(narrow.backward(t(1, 2, {0, 0}), t(2, 1, {0, 0})).error(), TensorError::shape_mismatch({1, 2}, {2, 1}));
}

TEST(ZSpaceProjector, ReportsOnlySuccessfulPasses) {
  ZSpaceProjector p = make(0.5f);
  OpCapture capture;
  ASSERT_TRUE(p.forward(t(1, 2, {0.1f, 0.2f})));
  ASSERT_TRUE(p.backward(t(1, 2, {0.1f, 0.2f}), t(1, 2, {1, 1})));
  // This pass fails on its NaN and must leave no event, so the list below ends with the backward
  // pass.
  ASSERT_FALSE(p.forward(t(1, 2, {kNaN, 0.2f})));
  EXPECT_EQ(own_ops(capture, "zspace_projector"), (std::vector<std::string>{"zspace_projector_forward", "zspace_projector_backward"}));
}

}  // namespace
}  // namespace qn::nn
