/*
 * Checks the categorical and hyperbolic cross entropies and the focal, contrastive and triplet
 * losses. Forward gives a 1 x 1 loss and backward a gradient shaped like the prediction; both take
 * the same pair of tensors, and backward needs no forward before it. The tables cover values,
 * settings brought into range, shared input checks and overflowing intermediates. Two longer tests
 * then hold the hyperbolic forward pass on large inputs to reference terms bit for bit and use
 * that loss to train a small network.
 */
#include "nn/layer_test_support.h"
#include "nn/losses/losses.h"

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/layers/activations.h"
#include "nn/layers/linear.h"
#include "nn/losses/loss.h"
#include "nn/module/sequential.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using namespace test;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct ValueCase {
  const char* name;
  std::shared_ptr<const Loss> loss;
  Tensor prediction, target;
  float value;
  std::vector<float> gradient;
  // Absolute allowance, to which the comparison adds 1e-7 of the expected loss or 1e-6 of the
  // expected gradient entry. A 0 here therefore demands exactness only where the expected number
  // is 0 as well.
  float tolerance;
};

template <class L, class... A>
std::shared_ptr<const Loss> make(A... a) {
  return std::make_shared<L>(a...);
}
// Goes through the checked factory and dereferences its result without a test, so the curvature
// has to be negative and finite.
std::shared_ptr<const Loss> hce(float curvature, float epsilon = 1e-5f) {
  return std::make_shared<HyperbolicCrossEntropy>(*HyperbolicCrossEntropy::create(curvature, epsilon));
}

// Categorical terms are -target * ln(prediction), with the prediction held between epsilon and 1,
// summed and divided by the number of rows: e^-1 and e^-3 give (1 + 3) / 2 = 2. The gradient
// divides by the clamped prediction as well, so 1.5 gives -1 and not -1 / 1.5.
TEST(Losses, ValuesAndGradientsOfTheEdgeCases) {
  // Hyperbolic terms scale the logit by sqrt(-curvature), so curvature -4 turns logit 1 into 2 and
  // doubles the gradient too: (0.880797 - 0.00001) * 2, about 1.76157. Targets are clamped to
  // [epsilon, 1 - epsilon]; epsilon 0.7 is cut to 0.499999, hence a target of 1 becomes 0.500001
  // and the gradient at logit 0 is about -0.000001.
  const float ln2 = std::log(2.0f);
  // Focal terms are 0.25 * 0.1^2 * -ln 0.9 for a target above 0.5 and 0.75 * 0.9^2 * -ln 0.1
  // otherwise. Contrastive terms mix distance^2 and max(0, margin - distance)^2 by the target:
  // (0.09 + 0.49) / 2 = 0.29. Triplet rows score max(0, first - second + margin), here (0 + 2.5) /
  // 2 = 1.25, and the third column plays no part. A first target of -3 weighs its row by 3, giving
  // 3.75, while 0 weighs it by 1.
  const ValueCase cases[] = {
      {"categorical one row", make<CategoricalCrossEntropy>(), t(1, 3, {0.7f, 0.2f, 0.1f}), t(1, 3, {1, 0, 0}),
       0.35667497f, {-1.4285715f, -0.0f, -0.0f}, 1e-7f},
      {"categorical clamps 0 to epsilon", make<CategoricalCrossEntropy>(), t(2, 1, {0, 0.5f}), t(2, 1, {1, 0}),
       -std::log(1e-9f) / 2.0f, {-1e9f / 2.0f, 0}, 1e-4f},
      {"categorical above 1 contributes 0", make<CategoricalCrossEntropy>(), t(1, 2, {1.5f, 1}), t(1, 2, {1, 1}), 0.0f,
       {-1, -1}, 0.0f},
      {"categorical divides by rows", make<CategoricalCrossEntropy>(), t(2, 1, {std::exp(-1.0f), std::exp(-3.0f)}),
       t(2, 1, {1, 1}), 2.0f, {-0.5f / std::exp(-1.0f), -0.5f / std::exp(-3.0f)}, 1e-5f},
      {"categorical epsilon 5 becomes 1", make<CategoricalCrossEntropy>(5.0f), t(1, 2, {0.1f, 0.3f}), t(1, 2, {1, 1}),
       0.0f, {-1, -1}, 0.0f},
      {"hyperbolic zero logit", hce(-1.0f), t(1, 1, {0}), t(1, 1, {1}), ln2, {0.5f - (1.0f - 1e-5f)}, 1e-6f},
      {"hyperbolic curvature -4 doubles the logit", hce(-4.0f), t(1, 1, {1}), t(1, 1, {0}),
       (1.0f - 1e-5f) * (2.0f + std::log1p(std::exp(-2.0f))) + 1e-5f * std::log1p(std::exp(-2.0f)),
       {(1.0f / (1.0f + std::exp(-2.0f)) - 1e-5f) * 2.0f}, 1e-5f},
      {"hyperbolic large logit stays finite", hce(-1.0f), t(1, 1, {100}), t(1, 1, {0}), 100.0f, {1.0f - 1e-5f}, 1e-3f},
      {"hyperbolic epsilon 0.7 pulls targets to one half", hce(-1.0f, 0.7f), t(1, 1, {0}), t(1, 1, {1}), ln2,
       {0.5f - (1.0f - 0.499999f)}, 1e-6f},
      {"focal positive", make<FocalLoss>(0.25f, 2.0f), t(1, 1, {0.9f}), t(1, 1, {1}), 0.00026340f, {-0.0080458f},
       1e-7f},
      {"focal negative", make<FocalLoss>(0.25f, 2.0f), t(1, 1, {0.9f}), t(1, 1, {0}), 1.3988202f, {9.183487f}, 1e-5f},
      {"focal target 0.5 is negative", make<FocalLoss>(0.25f, 0.0f), t(1, 1, {0.9f}), t(1, 1, {0.5f}),
       -0.75f * std::log(0.1f), {0.75f / 0.1f}, 1e-5f},
      {"focal target 0.51 is positive", make<FocalLoss>(0.25f, 0.0f), t(1, 1, {0.9f}), t(1, 1, {0.51f}),
       -0.25f * std::log(0.9f), {-0.25f / 0.9f}, 1e-6f},
      {"focal target 3 is clamped to 1", make<FocalLoss>(0.25f, 0.0f), t(1, 1, {0.9f}), t(1, 1, {3}),
       -0.25f * std::log(0.9f), {-0.25f / 0.9f}, 1e-6f},
      {"contrastive", make<ContrastiveLoss>(1.0f), t(1, 2, {0.3f, 0.3f}), t(1, 2, {1, 0}), 0.29f, {0.3f, -0.7f}, 1e-6f},
      {"contrastive beyond the margin", make<ContrastiveLoss>(1.0f), t(1, 2, {1.0f, 2.0f}), t(1, 2, {0, 0}), 0.0f,
       {0, 0}, 0.0f},
      {"contrastive mixed target", make<ContrastiveLoss>(1.0f), t(1, 1, {0.5f}), t(1, 1, {0.25f}),
       0.25f * 0.25f + 0.75f * 0.25f, {0.25f - 0.75f}, 1e-6f},
      {"contrastive clamps targets", make<ContrastiveLoss>(1.0f), t(1, 2, {0.5f, 0.5f}), t(1, 2, {-3, 7}),
       (0.25f + 0.25f) / 2.0f, {-0.5f, 0.5f}, 1e-6f},
      {"contrastive margin -1 becomes 0", make<ContrastiveLoss>(-1.0f), t(1, 2, {-0.5f, 0.5f}), t(1, 2, {0, 0}),
       0.25f / 2.0f, {-0.5f, 0}, 1e-6f},
      {"triplet", make<TripletLoss>(1.0f), t(2, 3, {0.5f, 2.0f, 9.0f, 2.0f, 0.5f, 9.0f}), t(2, 3, std::vector<float>(6, 0)),
       1.25f, {0, 0, 0, 0.5f, -0.5f, 0}, 0.0f},
      {"triplet weights", make<TripletLoss>(1.0f), t(2, 3, {0.5f, 2.0f, 9.0f, 2.0f, 0.5f, 9.0f}),
       t(2, 3, {0, 0, 0, -3, 0, 0}), 3.75f, {0, 0, 0, 1.5f, -1.5f, 0}, 0.0f},
      {"triplet score exactly 0", make<TripletLoss>(1.0f), t(1, 2, {1.0f, 2.0f}), t(1, 2, {0, 0}), 0.0f, {0, 0}, 0.0f},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = c.loss->forward(c.prediction, c.target);
    auto b = c.loss->backward(c.prediction, c.target);
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(f->shape(), (tensor::Shape{1, 1}));
    EXPECT_NEAR(f->data()[0], c.value, c.tolerance + 1e-7f * std::fabs(c.value));
    ASSERT_EQ(b->shape(), c.prediction.shape());
    for (std::size_t i = 0; i < c.gradient.size(); ++i)
      EXPECT_NEAR(b->data()[i], c.gradient[i], c.tolerance + 1e-6f * std::fabs(c.gradient[i])) << i;
  }
}

TEST(Losses, ConstructorsClampAndReplaceSettings) {
  // NaN falls back to the default of 1e-9, whereas 0 and 5 are clamped to the ends of [1e-12, 1].
  EXPECT_EQ(CategoricalCrossEntropy().epsilon(), 1e-9f);
  EXPECT_EQ(CategoricalCrossEntropy(kNan).epsilon(), 1e-9f);
  EXPECT_EQ(CategoricalCrossEntropy(0.0f).epsilon(), 1e-12f);
  EXPECT_EQ(CategoricalCrossEntropy(5.0f).epsilon(), 1.0f);
  // Negative zero is not below zero, so it is refused along with plain zero; negative infinity has
  // the right sign but is refused for not being finite.
  for (float c : {0.0f, -0.0f, 1.0f, kInf, -kInf, kNan}) {
    auto bad = HyperbolicCrossEntropy::create(c, 1e-5f);
    ASSERT_FALSE(bad.has_value()) << c;
    EXPECT_EQ(bad.error().kind(), TensorError::Kind::NonHyperbolicCurvature);
  }
  // The smallest subnormal float is still accepted: its root is about 3.7e-23, so the logit scale
  // does not become 0.
  EXPECT_TRUE(HyperbolicCrossEntropy::with_curvature(-1e-45f));
  EXPECT_EQ(HyperbolicCrossEntropy::create(-1, kInf)->epsilon(), 1e-5f);
  // Epsilon is capped just under one half so that the target range [epsilon, 1 - epsilon] cannot
  // turn inside out; 0.7 would run from 0.7 down to 0.3.
  EXPECT_EQ(HyperbolicCrossEntropy::create(-1, 0.7f)->epsilon(), 0.4999989867f);
  EXPECT_EQ(HyperbolicCrossEntropy::with_curvature(-2)->epsilon(), 1e-5f);
  // A NaN alpha takes the default of 0.25 and one out of range is clamped to [0, 1]; a negative or
  // infinite gamma becomes 0.
  EXPECT_EQ(FocalLoss(kNan, 2).alpha(), 0.25f);
  EXPECT_EQ(FocalLoss(2, 2).alpha(), 1.0f);
  EXPECT_EQ(FocalLoss(-1, 2).alpha(), 0.0f);
  EXPECT_EQ(FocalLoss(0.5f, -1).gamma(), 0.0f);
  EXPECT_EQ(FocalLoss(0.5f, kInf).gamma(), 0.0f);
  EXPECT_EQ(FocalLoss(0.5f, 2).epsilon(), 1e-6f);
  EXPECT_EQ(FocalLoss(0.5f, 2).with_epsilon(0.9f).epsilon(), 0.4999989867f);
  EXPECT_EQ(FocalLoss(0.5f, 2).with_epsilon(kNan).epsilon(), 1e-6f);
  EXPECT_EQ(FocalLoss(0.5f, 2).with_epsilon(0).epsilon(), 1e-12f);
  // A margin that is given but negative or NaN becomes 0; the default of 1 applies only when none
  // is given.
  for (auto margin : {std::optional<float>(-1.0f), std::optional<float>(kNan), std::optional<float>(0.0f)}) {
    EXPECT_EQ(ContrastiveLoss(margin).margin(), 0.0f);
    EXPECT_EQ(TripletLoss(margin).margin(), 0.0f);
  }
  EXPECT_EQ(ContrastiveLoss().margin(), 1.0f);
  EXPECT_EQ(TripletLoss().margin(), 1.0f);
}

TEST(Losses, CommonChecksEmptyInputsAndEvents) {
  struct Named {
    const char* name;
    std::shared_ptr<const Loss> loss;
    const char* forward_op;
    const char* backward_op;
  };
  const Named losses[] = {
      {"categorical", make<CategoricalCrossEntropy>(), "categorical_cross_entropy_forward",
       "categorical_cross_entropy_backward"},
      {"hyperbolic", hce(-1.0f), "hyperbolic_cross_entropy_forward", "hyperbolic_cross_entropy_backward"},
      {"focal", make<FocalLoss>(0.25f, 2.0f), "focal_loss_forward", "focal_loss_backward"},
      {"contrastive", make<ContrastiveLoss>(1.0f), "contrastive_loss_forward", "contrastive_loss_backward"},
      {"triplet", make<TripletLoss>(1.0f), "triplet_loss_forward", "triplet_loss_backward"},
  };
  for (const Named& l : losses) {
    SCOPED_TRACE(l.name);
    // Only the triplet loss needs at least two columns, and it gets an extra check for that below.
    const bool triplet = std::string(l.name) == "triplet";
    auto shapes = l.loss->forward(t(2, 3, std::vector<float>(6, kNan)), t(3, 2, std::vector<float>(6, 0)));
    ASSERT_FALSE(shapes.has_value());
    EXPECT_EQ(shapes.error(), TensorError::shape_mismatch({2, 3}, {3, 2}));
    auto target = l.loss->backward(t(1, 2, {0.5f, 0.5f}), t(1, 2, {0, kNan}));
    ASSERT_FALSE(target.has_value());
    EXPECT_EQ(target.error().message(), TensorError::non_finite_value("loss_target", kNan).message());
    auto both = l.loss->forward(t(1, 2, {kInf, 0.5f}), t(1, 2, {kNan, 0}));
    ASSERT_FALSE(both.has_value());
    EXPECT_EQ(both.error().message(), TensorError::non_finite_value("loss_prediction", kInf).message());

    // Starts after the failing calls, so the events read below are those of the two empty passes.
    OpCapture capture;
    const Tensor empty = *Tensor::zeros(0, 3);
    auto f = l.loss->forward(empty, empty);
    auto b = l.loss->backward(empty, empty);
    ASSERT_TRUE(f && b);
    EXPECT_EQ(values(*f), (std::vector<float>{0.0f}));
    EXPECT_EQ(b->shape(), (tensor::Shape{0, 3}));
    std::vector<std::string> named;
    for (const auto& e : capture.ops())
      if (e.op == l.forward_op || e.op == l.backward_op) named.push_back(e.op);
    EXPECT_EQ(named, (std::vector<std::string>{l.forward_op, l.backward_op}));
    if (triplet) {
      auto narrow = l.loss->forward(t(4, 1, {1, 2, 3, 4}), t(4, 1, {0, 0, 0, 0}));
      ASSERT_FALSE(narrow.has_value());
      EXPECT_EQ(narrow.error(), TensorError::invalid_dimensions(4, 1));
    } else {
      EXPECT_TRUE(capture.ops().size() == 2u) << "the empty path runs nothing else";
    }
  }
}

TEST(Losses, IntermediatesFailUnderTheirLabels) {
  struct Case {
    const char* name;
    // A callable and not a stored result, so that the loss runs while the loop's OpCapture is
    // alive.
    std::function<tensor::Result<Tensor>()> run;
    std::string expected;
  };
  // Each case lets the named step, and none before it, pass the float limit of about 3.4e38. A
  // prediction of 0 is clamped to 1e-9, so the term is about 3e38 * 20.7 and the gradient -3e38 /
  // 1e-9. For the total, two finite terms of about -2.08e38 add up to -4.16e38. The last triplet
  // case has a finite score of about 3e38, which the target weight of 10 takes over the limit.
  const Case cases[] = {
      {"categorical term", [] { return CategoricalCrossEntropy().forward(t(1, 1, {0.0f}), t(1, 1, {3e38f})); },
       TensorError::non_finite_value("categorical_cross_entropy_term", kInf).message()},
      {"categorical gradient", [] { return CategoricalCrossEntropy().backward(t(1, 1, {0.0f}), t(1, 1, {3e38f})); },
       TensorError::non_finite_value("categorical_cross_entropy_gradient", -kInf).message()},
      {"categorical total",
       [] { return CategoricalCrossEntropy(0.5f).forward(t(1, 2, {0.5f, 0.5f}), t(1, 2, {-3e38f, -3e38f})); },
       TensorError::non_finite_value("categorical_cross_entropy_loss", -kInf).message()},
      {"hyperbolic scaled logit",
       [] { return HyperbolicCrossEntropy::create(-4.0f, 1e-5f)->forward(t(1, 1, {3e38f}), t(1, 1, {1})); },
       TensorError::non_finite_value("hyperbolic_cross_entropy_scaled_logit", kInf).message()},
      {"contrastive squared distance", [] { return ContrastiveLoss(1.0f).forward(t(1, 1, {2e19f}), t(1, 1, {1})); },
       TensorError::non_finite_value("contrastive_distance_squared", kInf).message()},
      {"contrastive margin delta", [] { return ContrastiveLoss(3e38f).backward(t(1, 1, {-3e38f}), t(1, 1, {0})); },
       TensorError::non_finite_value("contrastive_margin_delta", kInf).message()},
      {"triplet pair delta",
       [] { return TripletLoss(1.0f).forward(t(1, 2, {3e38f, -3e38f}), t(1, 2, {0, 0})); },
       TensorError::non_finite_value("triplet_pair_delta", kInf).message()},
      {"triplet term", [] { return TripletLoss(1.0f).forward(t(1, 2, {3e38f, 0}), t(1, 2, {10, 0})); },
       TensorError::non_finite_value("triplet_loss_term", kInf).message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpCapture capture;
    auto r = c.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.expected);
    for (const auto& e : capture.ops()) EXPECT_EQ(e.op.find("_loss_"), std::string::npos) << e.op;
  }
}

// Large inputs take their forward terms on the pool: the loss has the bits of
// the terms taken one by one in the stable forms (two softplus evaluations
// each) and reduced as the checked road reduces them, and a non-finite
// scaled logit still fails with the first one in storage order.
TEST(Losses, HyperbolicForwardOfLargeInputsKeepsTheElementwiseTerms) {
  const float curvature = -2.25f, eps = 1e-5f, s = std::sqrt(-curvature);
  const auto loss = *HyperbolicCrossEntropy::create(curvature, eps);
  // In float exp(x) overflows for x above about 88.7, so a positive argument is rewritten as x +
  // ln(1 + e^-x), which stays finite: 90 gives 90.
  const auto softplus = [](float x) { return x > 0.0f ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)); };
  const std::pair<std::size_t, std::size_t> shapes[] = {{3, 7001}, {8192, 1}, {1, 8191}, {64, 1000}};
  for (const auto& [rows, cols] : shapes) {
    SCOPED_TRACE(std::to_string(rows) + " x " + std::to_string(cols));
    std::vector<float> p(rows * cols), y(rows * cols), terms(rows * cols);
    for (std::size_t i = 0; i < p.size(); ++i) {
      // Each eleventh logit may come near 60, or 90 after scaling by 1.5, where the plain
      // exponential would overflow; the rest stay within 6 after scaling.
      p[i] = std::sin(0.37f * static_cast<float>(i)) * (i % 11 == 0 ? 60.0f : 4.0f);
      y[i] = std::cos(0.11f * static_cast<float>(i)) * 0.6f + 0.5f;  // some outside [0, 1]: clamped
      const float yc = std::min(1.0f - eps, std::max(eps, y[i])), z = p[i] * s;
      // The result is compared by its bits, so the order of the operations is part of the
      // reference; a rearranged but equal formula could round differently.
      terms[i] = (1.0f - yc) * softplus(z) + softplus(-z) * yc;
    }
    const auto expected = reduce_loss_terms(t(rows, cols, terms), "terms", "columns", "total",
                                            1.0f / static_cast<float>(rows * cols));
    ASSERT_TRUE(expected.has_value());
    const auto got = loss.forward(t(rows, cols, p), t(rows, cols, y));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(std::bit_cast<std::uint32_t>(got->data()[0]), std::bit_cast<std::uint32_t>(*expected));
    // With curvature -4 the logit scale is 2, so both values overflow, the middle one to plus
    // infinity and the last to minus infinity. Expecting plus infinity shows that storage order
    // decides, not which part of the pool finishes first.
    p[p.size() / 2] = 3e38f;
    p[p.size() - 1] = -3e38f;
    const auto bad = HyperbolicCrossEntropy::create(-4.0f, eps)->forward(t(rows, cols, p), t(rows, cols, y));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(),
              TensorError::non_finite_value("hyperbolic_cross_entropy_scaled_logit", kInf).message());
  }
}

TEST(Losses, ASmallClassifierLearnsWithTheHyperbolicCrossEntropy) {
  Sequential net;
  net.push(std::make_unique<Linear>(*Linear::create("l1", 2, 6)));
  net.push(std::make_unique<Relu>());
  net.push(std::make_unique<Linear>(*Linear::create("l2", 6, 1)));
  const auto loss = *HyperbolicCrossEntropy::create(-1.0f, 1e-5f);
  // Points above the line x1 = x0 - 0.2 are positive.
  const std::vector<float> xs = tensor::optest::pattern(32 * 2, 1.0f);
  std::vector<float> ys(32);
  for (std::size_t r = 0; r < 32; ++r) ys[r] = xs[r * 2 + 1] > xs[r * 2] - 0.2f ? 1.0f : 0.0f;
  const Tensor x = t(32, 2, xs), y = t(32, 1, ys);
  float first = 0, last = 0;
  for (int step = 0; step < 600; ++step) {
    auto pred = net.forward(x);
    ASSERT_TRUE(pred);
    auto value = loss.forward(*pred, y);
    auto g = loss.backward(*pred, y);
    ASSERT_TRUE(value && g);
    last = value->data()[0];
    // Taken before the first update, so it is the loss of the untrained network.
    if (step == 0) first = last;
    // The network gets the same x as in its forward pass, then takes its step, and only then
    // clears its accumulators, so that each step starts from a fresh gradient.
    ASSERT_TRUE(net.backward(x, *g));
    ASSERT_TRUE(net.apply_step(5.0f));
    ASSERT_TRUE(net.zero_accumulators());
  }
  // The last loss was measured before the final update; by then training must have cut the first
  // one by more than 40 percent.
  EXPECT_LT(last, first * 0.6f) << first << " -> " << last;
}

}  // namespace
}  // namespace qn::nn
