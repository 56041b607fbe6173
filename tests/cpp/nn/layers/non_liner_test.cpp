/*
 * Checks an activation layer with per-feature gain, slope and bias, whose output can then pass
 * through a curved geometry that rescales each row. The geometry is tested first by itself: it
 * works in place on raw rows and returns a mean radius, or none when flat. The layer tests then
 * cover the activations, the metrics that forward stores, and the gradients. Both backward passes
 * are compared with central differences of a weighted sum of the output, since the gradient of
 * that sum with respect to the output is simply the weights.
 */
#include "nn/layers/non_liner.h"

#include <ctype.h>
#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/layer_test_support.h"
#include "tensor/op_capture.h"
#include "tensor/random.h"
#include "util/temp_dir.h"
#include "util/test_locales.h"

namespace qn::nn {
namespace {

using tensor::Shape;
using namespace test;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The curvature is passed with its sign, so c has to be negative here and positive in the elliptic
// helper below. The defaults are a unit z scale and no retention.
NonLinerGeometry hyperbolic(float c, float z = 1.0f, float r = 0.0f) {
  return NonLinerGeometry::negative_curvature(c, z, r).value();
}
NonLinerGeometry elliptic(float c, float z = 1.0f, float r = 0.0f) {
  return NonLinerGeometry::positive_curvature(c, z, r).value();
}

TEST(NonLinerGeometry, ConstructorsCheckCurvatureAndRetention) {
  // Both signs of zero, both infinities and NaN are refused by each constructor. The hyperbolic
  // one is compared by kind only, while the elliptic error can be compared whole.
  for (float c : {-0.0f, 0.0f, kInf, -kInf, kNaN}) {
    EXPECT_EQ(NonLinerGeometry::negative_curvature(c, 1, 0).error().kind(), TensorError::Kind::NonHyperbolicCurvature);
    EXPECT_EQ(NonLinerGeometry::positive_curvature(c, 1, 0).error(), TensorError::invalid_value("non_liner_curvature"));
  }
  // Retention has to lie between 0 and 1, and a NaN gets the non-finite error instead of the range
  // error.
  EXPECT_EQ(NonLinerGeometry::negative_curvature(-1, 1, 1.5f).error(), TensorError::invalid_value("non_liner_retention"));
  EXPECT_EQ(NonLinerGeometry::positive_curvature(1, 1, -0.1f).error(), TensorError::invalid_value("non_liner_retention"));
  EXPECT_EQ(NonLinerGeometry::negative_curvature(-1, 1, kNaN).error().message(),
            TensorError::non_finite_value("non_liner_retention", kNaN).message());
  // This is below the smallest normal f32 of about 1.2e-38 but is still not zero, so it has to
  // count as a valid curvature.
  EXPECT_TRUE(NonLinerGeometry::negative_curvature(-1e-40f, 1, 0).has_value());  // subnormal
  // The fourth argument is reported back as given: 1.5 is not the logarithm of the z scale 3,
  // which is about 1.1.
  const NonLinerGeometry g = NonLinerGeometry::negative_curvature(-2, 3, 0.25f, 1.5f).value();
  EXPECT_EQ(g.name(), "hyperbolic");
  EXPECT_EQ(g.log_z_scale(), 1.5f);
  EXPECT_EQ(NonLinerGeometry().name(), "euclidean");
}

TEST(NonLinerGeometry, ForwardMapsRowsRadially) {
  struct Case {
    const char* what;
    NonLinerGeometry g;
    std::vector<float> row;
    std::vector<float> want;
    float radius;
  };
  const float th5 = std::tanh(5.0f);
  // With curvature -1 the row {3, 4} has norm 5 and is rescaled to norm tanh(5) in the same
  // direction. The elliptic map uses the sine but stops at radius 1, so norm 5 gives {0.6, 0.8}
  // and not a factor of sin(5), which is negative. Retention 1 returns the row unchanged while the
  // radius is still that of the mapped point. A z scale of zero or less skips the map and reports
  // radius 0.
  const Case cases[] = {
      {"hyperbolic (3, 4)", hyperbolic(-1), {3, 4}, {3 * th5 / 5, 4 * th5 / 5}, th5},
      {"elliptic past the cap", elliptic(1), {3, 4}, {0.6f, 0.8f}, 1.0f},
      {"elliptic below the cap", elliptic(1), {0.6f, 0.8f}, {0.6f * std::sin(1.0f), 0.8f * std::sin(1.0f)}, std::sin(1.0f)},
      {"retention 1 keeps the row", hyperbolic(-1, 1, 1), {3, 4}, {3, 4}, th5},
      {"zero row", hyperbolic(-1), {0, 0}, {0, 0}, 0.0f},
      {"degenerate z_scale", hyperbolic(-1, 0, 0.5f), {3, 4}, {3, 4}, 0.0f},
      {"negative z_scale", elliptic(4, -1), {1, 1}, {1, 1}, 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // forward overwrites its argument, so it works on a copy and the case table stays intact.
    std::vector<float> v = c.row;
    auto radius = c.g.forward(1, v.size(), v);
    ASSERT_TRUE(radius.has_value());
    // The outer layer says whether the call succeeded and the inner one whether the geometry has a
    // radius at all.
    ASSERT_TRUE(radius->has_value());
    EXPECT_NEAR(**radius, c.radius, 1e-6f);
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], c.want[i], 1e-6f) << i;
  }
  // Two rows: the radius is their mean; euclidean reports none.
  std::vector<float> two = {3, 4, 0, 0};
  // The zero row counts with radius 0, so the mean over two rows is half of tanh(5).
  EXPECT_NEAR(**hyperbolic(-1).forward(2, 2, two), th5 / 2, 1e-6f);
  EXPECT_FALSE(NonLinerGeometry().forward(2, 2, two)->has_value());
}

TEST(NonLinerGeometry, NonFiniteValuesAreReported) {
  std::vector<float> bad = {1, kNaN};
  EXPECT_EQ(hyperbolic(-1).forward(1, 2, bad).error().message(),
            TensorError::non_finite_value("non_liner_geometry_raw", kNaN).message());
  // Each value is finite, but 3e38 squared is past the f32 range, so the failure shows up in the
  // squared norm and not in the input check.
  std::vector<float> huge = {3e38f, 1};
  EXPECT_EQ(std::string(hyperbolic(-1).forward(1, 2, huge).error().label()), "non_liner_geometry_norm_sq");
  // The raw row is finite, so only the incoming gradient can cause this error.
  std::vector<float> raw = {1, 2}, grads = {kInf, 0};
  EXPECT_EQ(std::string(hyperbolic(-1).backward(1, 2, raw, grads).error().label()), "non_liner_geometry_backward_grad");
}

// Sum of w * forward(v), in double.
double geometry_loss(const NonLinerGeometry& g, std::vector<float> v, const std::vector<float>& w, std::size_t cols) {
  // v was taken by value because forward writes the mapped rows into it, so the caller's row is
  // left for the next evaluation.
  auto ok = g.forward(v.size() / cols, cols, v);
  EXPECT_TRUE(ok.has_value());
  double s = 0.0;
  for (std::size_t i = 0; i < v.size(); ++i) s += double(v[i]) * w[i];
  return s;
}

TEST(NonLinerGeometry, BackwardMatchesCentralDifferences) {
  const NonLinerGeometry cases[] = {hyperbolic(-1, 1, 0), hyperbolic(-0.5f, 2, 0.3f), elliptic(1, 1, 0),
                                    elliptic(2, 3, 0.6f)};
  // The first two rows are large enough to be mapped, while the third has a norm of 1e-8.
  const std::vector<float> raw = {0.3f, -0.4f, 0.2f, 0.05f, 0.02f, -0.01f, 1e-8f, 0.0f, 0.0f};
  const std::vector<float> w = {0.5f, 1.0f, -2.0f, 0.25f, 1.5f, -0.5f, 3.0f, 1.0f, -1.0f};
  for (const NonLinerGeometry& g : cases) {
    SCOPED_TRACE(::testing::Message() << g.name() << " " << g.curvature() << " r" << g.retention());
    // backward replaces the output gradient with the input gradient in place. Starting from w
    // gives the derivative of the weighted sum that geometry_loss computes.
    std::vector<float> grads = w;
    ASSERT_TRUE(g.backward(3, 3, raw, grads));
    const double h = 1e-3;
    for (std::size_t i = 0; i < 6; ++i) {  // the last row is below the map threshold
      std::vector<float> plus = raw, minus = raw;
      plus[i] += float(h);
      minus[i] -= float(h);
      // Steps on both sides cancel the first-order error of the difference. The tolerance covers
      // what remains, along with the rounding of the f32 forward pass divided by the small step.
      const double numeric = (geometry_loss(g, plus, w, 3) - geometry_loss(g, minus, w, 3)) / (2 * h);
      EXPECT_NEAR(grads[i], numeric, 2e-3) << i;
    }
    // A row at or below the threshold passes its gradient unchanged.
    for (std::size_t i = 6; i < 9; ++i) EXPECT_EQ(grads[i], w[i]) << i;
  }
}

TEST(NonLiner, ConstructionChecks) {
  // A layer with no features is refused, and both dimensions are reported as 0.
  EXPECT_EQ(NonLiner::create("n", 0, NonLinerActivation::Tanh, {}).error(), TensorError::invalid_dimensions(0, 0));
  EXPECT_EQ(NonLiner::create("n", 2, NonLinerActivation::Tanh, {}, 1.0f, kNaN).error().message(),
            TensorError::non_finite_value("non_liner_gain", kNaN).message());
  EXPECT_EQ(NonLiner::create("n", 2, NonLinerActivation::Tanh, {}, kInf).error().message(),
            TensorError::non_finite_value("non_liner_slope", kInf).message());
  // create takes slope, gain and bias in that order, so the gain is 3 here, whereas visiting goes
  // gain, slope, bias. Swapping the two orders would mix up values of the same shape without any
  // type error.
  const NonLiner n = NonLiner::create("n", 3, NonLinerActivation::Sigmoid, {}, 2, 3, -1).value();
  EXPECT_EQ(values(n.gain().value()), (std::vector<float>{3, 3, 3}));
  EXPECT_EQ(n.slope().name(), "n::slope");
  std::vector<std::string> order;
  ASSERT_TRUE(n.visit_parameters([&](const Parameter& p) -> tensor::Status {
    order.push_back(p.name());
    return {};
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"n::gain", "n::slope", "n::bias"}));
  EXPECT_EQ(parse_non_liner_activation("SoftSign"), NonLinerActivation::Softsign);
  EXPECT_FALSE(parse_non_liner_activation("relu").has_value());
}

// Activation names match in any ASCII case whatever the calling thread's
// locale: "SIGMOID" is sigmoid under a Turkish locale too.
TEST(NonLiner, ActivationNamesIgnoreTheLocale) {
  const locale_t turkish = qn::testlocale::turkish_locale();
  if (!turkish) GTEST_SKIP() << "no Turkish locale installed and localedef could not build one";
  const struct {
    const char* name;
    std::optional<NonLinerActivation> want;
  } cases[] = {
      {"SIGMOID", NonLinerActivation::Sigmoid}, {"SoftSign", NonLinerActivation::Softsign},
      {"SOFTSIGN", NonLinerActivation::Softsign}, {"TANH", NonLinerActivation::Tanh},
      {"S\xC4\xB0GMOID", std::nullopt},  // capital dotted I is not an ASCII letter
      {"s\xC4\xB1gmoid", std::nullopt},  // nor is dotless i
  };
  // uselocale changes only the calling thread. The loop uses EXPECT so that a mismatch cannot
  // return early and skip the restore, which would leave later tests on this thread in the Turkish
  // locale.
  const locale_t previous = uselocale(turkish);
  for (const auto& c : cases) EXPECT_EQ(parse_non_liner_activation(c.name), c.want) << c.name;
  uselocale(previous);
}

TEST(NonLiner, ForwardActivationsAndMetrics) {
  struct Case {
    const char* what;
    NonLinerActivation act;
    float slope, gain, bias;
    std::vector<float> x, want;
  };
  // In the sigmoid case 2 * 0.5 - 1 is 0, the sigmoid of 0 is 0.5, and the gain of 3 makes it 1.5.
  // Softsign is x / (1 + |x|), so -3 becomes -0.75.
  const Case cases[] = {
      {"tanh", NonLinerActivation::Tanh, 1, 1, 0, {0, 1}, {0, std::tanh(1.0f)}},
      {"sigmoid", NonLinerActivation::Sigmoid, 2, 3, -1, {0.5f, 0.5f}, {1.5f, 1.5f}},
      {"softsign", NonLinerActivation::Softsign, 1, 1, 0, {-3, 1}, {-0.75f, 0.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const NonLiner n = NonLiner::create("n", 2, c.act, {}, c.slope, c.gain, c.bias).value();
    // The metric is absent, not zero, until a forward has succeeded.
    EXPECT_FALSE(n.psi_probe().has_value());
    const Tensor y = n.forward(t(1, 2, c.x)).value();
    for (std::size_t i = 0; i < 2; ++i) EXPECT_NEAR(y.data()[i], c.want[i], 1e-6f);
    // The probe is the mean absolute value of the output: for the softsign case, (0.75 + 0.5) / 2
    // = 0.625.
    EXPECT_NEAR(*n.psi_probe(), (std::fabs(c.want[0]) + std::fabs(c.want[1])) / 2, 1e-6f);
    EXPECT_FALSE(n.last_hyperbolic_radius().has_value());
  }
  NonLiner n = NonLiner::create("n", 2, NonLinerActivation::Tanh, hyperbolic(-1)).value();
  // The geometry works on the activated values, so the second row reaches it as {tanh(1), tanh(1)}
  // with norm u of about 1.08.
  ASSERT_TRUE(n.forward(t(2, 2, {0, 0, 1, 1})));
  // The zero row stays zero and adds radius 0 to the mean.
  const float u = std::sqrt(2.0f) * std::tanh(1.0f);
  EXPECT_NEAR(*n.last_hyperbolic_radius(), std::tanh(u) / 2, 1e-6f);
  n.reset_metrics();
  EXPECT_FALSE(n.psi_probe().has_value());
  EXPECT_FALSE(n.last_hyperbolic_radius().has_value());
}

TEST(NonLiner, EmptyInputsAndShapeErrors) {
  NonLiner n = NonLiner::create("n", 4, NonLinerActivation::Tanh, hyperbolic(-1)).value();
  // No columns: the parameters are not examined.
  auto y = n.forward(*Tensor::zeros(3, 0));
  ASSERT_TRUE(y.has_value());
  EXPECT_EQ(y->shape(), (Shape{3, 0}));
  // A successful empty pass sets the metrics to 0, unlike a reset, which removes them.
  EXPECT_EQ(*n.psi_probe(), 0.0f);
  EXPECT_EQ(*n.last_hyperbolic_radius(), 0.0f);
  EXPECT_EQ(n.forward(*Tensor::zeros(0, 4))->shape(), (Shape{0, 4}));
  // The column count is checked even when there are no rows, and the error describes both sides as
  // single rows.
  EXPECT_EQ(n.forward(*Tensor::zeros(0, 5)).error(), TensorError::shape_mismatch({1, 5}, {1, 4}));
  EXPECT_EQ(n.backward(*Tensor::zeros(2, 4), *Tensor::zeros(2, 3)).error(), TensorError::shape_mismatch({2, 4}, {2, 3}));
  EXPECT_EQ(n.forward(t(1, 4, {0, kNaN, 0, 0})).error().message(),
            TensorError::non_finite_value("non_liner_input", kNaN).message());
  // A failed forward keeps the metrics of the last good one.
  EXPECT_EQ(*n.psi_probe(), 0.0f);
  // The backward refused above for its shapes has not created a gradient either.
  EXPECT_FALSE(n.gain().gradient().has_value());
}

// Sum of w * forward(x), in double.
double loss(const NonLiner& n, const Tensor& x, const Tensor& w) {
  // n can be const because forward changes none of the parameters, so repeated evaluations differ
  // only by the perturbed value.
  const Tensor y = n.forward(x).value();
  double s = 0.0;
  for (std::size_t i = 0; i < y.data().size(); ++i) s += double(y.data()[i]) * w.data()[i];
  return s;
}

TEST(NonLiner, BackwardMatchesCentralDifferences) {
  const NonLinerGeometry geometries[] = {NonLinerGeometry(), hyperbolic(-1, 1, 0.2f), elliptic(0.5f, 1, 0.1f)};
  const NonLinerActivation acts[] = {NonLinerActivation::Tanh, NonLinerActivation::Sigmoid, NonLinerActivation::Softsign};
  const Tensor x = tensor::randn(3, 4, 0.0f, 0.7f, 21).value();
  const Tensor w = tensor::randn(3, 4, 0.0f, 1.0f, 22).value();
  const double h = 1e-3;
  for (const NonLinerGeometry& geo : geometries) {
    for (NonLinerActivation act : acts) {
      SCOPED_TRACE(::testing::Message() << geo.name() << " " << non_liner_activation_name(act));
      // The slope, gain and bias are all away from 0 and 1, so a factor missing from a gradient
      // formula would change the result. A fresh layer for each combination also keeps gradients
      // from adding up.
      NonLiner n = NonLiner::create("n", 4, act, geo, 1.3f, 0.8f, 0.1f).value();
      const Tensor dx = n.backward(x, w).value();
      for (std::size_t i = 0; i < 12; ++i) {
        std::vector<float> plus = values(x), minus = values(x);
        plus[i] += float(h);
        minus[i] -= float(h);
        // The input gradient is compared with the plain derivative of the sum, with no division by
        // the number of rows.
        const double numeric = (loss(n, t(3, 4, plus), w) - loss(n, t(3, 4, minus), w)) / (2 * h);
        EXPECT_NEAR(dx.data()[i], numeric, 2e-3) << "x" << i;
      }
      // Parameter gradients are batch means of the per-row terms.
      const Parameter* params[] = {&n.gain(), &n.slope(), &n.bias()};
      for (std::size_t p = 0; p < 3; ++p) {
        for (std::size_t j = 0; j < 4; ++j) {
          // The shifted values go into copies, so n keeps the parameters and gradients that are
          // being checked.
          NonLiner up = n, down = n;
          std::vector<float> vu = values(params[p]->value()), vd = vu;
          vu[j] += float(h);
          vd[j] -= float(h);
          // Both dictionaries start from the full state and replace a single entry, so the other
          // two parameters stay equal on both sides of the difference.
          StateDict su = *n.state_dict(), sd = su;
          su[params[p]->name()] = t(1, 4, vu);
          sd[params[p]->name()] = t(1, 4, vd);
          ASSERT_TRUE(up.load_state_dict(su));
          ASSERT_TRUE(down.load_state_dict(sd));
          // The loss sums over 3 rows while the parameter gradients are means over them, hence the
          // division by 3.
          const double numeric = (loss(up, x, w) - loss(down, x, w)) / (2 * h) / 3.0;
          EXPECT_NEAR(params[p]->gradient()->data()[j], numeric, 2e-3) << params[p]->name() << j;
        }
      }
    }
  }
}

TEST(NonLiner, PassesReportThemselvesOnlyOnSuccess) {
  NonLiner n = NonLiner::create("n", 2, NonLinerActivation::Tanh, {}).value();
  OpCapture capture;
  ASSERT_TRUE(n.forward(t(1, 2, {0.5f, 1})));
  ASSERT_TRUE(n.backward(t(1, 2, {0.5f, 1}), t(1, 2, {1, 1})));
  // The NaN makes this forward fail, and the expected list below has only one forward in it, so a
  // failed pass leaves no record.
  ASSERT_FALSE(n.forward(t(1, 2, {kNaN, 1})));
  EXPECT_EQ(own_ops(capture, "non_liner"), (std::vector<std::string>{"non_liner_forward", "non_liner_backward"}));
}

}  // namespace
}  // namespace qn::nn
