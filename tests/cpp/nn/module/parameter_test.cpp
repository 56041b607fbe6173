/*
 * Checks a parameter without tapes using small hand-computed numbers. Gradients are summed into a
 * buffer of the value's shape, apply_step subtracts rate times that buffer and zeroes it, and a
 * refused call leaves value and gradient as they were. The gradient is absent until the first
 * accumulate and stays present from then on, even after clearing.
 */
#include "nn/layer_test_support.h"
#include "nn/module/parameter.h"

#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace qn::nn {
namespace {

using namespace test;

TEST(Parameter, AccumulateSumsGradientsOfTheValueShape) {
  Parameter p("w", t(1, 3, {1, 2, 3}));
  EXPECT_FALSE(p.gradient().has_value());
  ASSERT_TRUE(p.accumulate(t(1, 3, {1, 1, 1})));
  // The sums are 1 + 0.5, 1 + 0 and 1 - 1, all exact in float.
  ASSERT_TRUE(p.accumulate(t(1, 3, {0.5f, 0, -1})));
  EXPECT_EQ(values(*p.gradient()), (std::vector<float>{1.5f, 1, 0}));
  auto bad = p.accumulate(t(3, 1, {1, 1, 1}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), TensorError::shape_mismatch({1, 3}, {3, 1}));
  EXPECT_EQ(values(*p.gradient()), (std::vector<float>{1.5f, 1, 0}));
}

TEST(Parameter, AccumulateDoesNotWriteThroughTheFirstGradient) {
  Parameter p("w", t(1, 2, {0, 0}));
  const Tensor first = t(1, 2, {1, 2});
  ASSERT_TRUE(p.accumulate(first));
  // The first gradient may be kept by sharing its storage, so the second addition must not write
  // into the caller's tensor.
  ASSERT_TRUE(p.accumulate(t(1, 2, {1, 1})));
  EXPECT_EQ(values(first), (std::vector<float>{1, 2}));
}

TEST(Parameter, ApplyStepSubtractsScaledGradientAndZeroesIt) {
  Parameter p("w", t(1, 2, {1, 2}));
  ASSERT_TRUE(p.apply_step(0.1f));  // no gradient: nothing changes
  EXPECT_EQ(values(p.value()), (std::vector<float>{1, 2}));
  ASSERT_TRUE(p.accumulate(t(1, 2, {10, -10})));
  ASSERT_TRUE(p.apply_step(0.1f));
  // 1 - 10 * 0.1 = 0 and 2 + 10 * 0.1 = 3; the product rounds to exactly 1 in float.
  EXPECT_EQ(values(p.value()), (std::vector<float>{0, 3}));
  ASSERT_TRUE(p.gradient().has_value());
  EXPECT_EQ(values(*p.gradient()), (std::vector<float>{0, 0}));
}

TEST(Parameter, ApplyStepFailuresLeaveValueUnchanged) {
  const float big = std::numeric_limits<float>::max();
  struct Case {
    const char* name;
    std::vector<float> value, grad;
    float lr;
    TensorError::Kind kind;
  };
  // The rate cases fail before any arithmetic. The overflow cases fail on max * 4 and on -max -
  // max.
  const Case cases[] = {
      {"zero rate", {1, 2}, {1, 1}, 0.0f, TensorError::Kind::NonPositiveLearningRate},
      {"infinite rate", {1, 2}, {1, 1}, std::numeric_limits<float>::infinity(), TensorError::Kind::NonPositiveLearningRate},
      {"delta overflows", {1, 2}, {0, big}, 4.0f, TensorError::Kind::NonFiniteValue},
      {"update overflows", {1, -big}, {0, big}, 1.0f, TensorError::Kind::NonFiniteValue},
  };
  for (const auto& c : cases) {
    Parameter p("w", t(1, 2, c.value));
    ASSERT_TRUE(p.accumulate(t(1, 2, c.grad)));
    auto s = p.apply_step(c.lr);
    ASSERT_FALSE(s.has_value()) << c.name;
    EXPECT_EQ(s.error().kind(), c.kind) << c.name;
    EXPECT_EQ(values(p.value()), c.value) << c.name;
    EXPECT_EQ(values(*p.gradient()), c.grad) << c.name;
  }
}

TEST(Parameter, ZeroAccumulatorsKeepsGradientPresentAndLoadChecksShape) {
  Parameter p("w", t(1, 2, {1, 2}));
  p.zero_accumulators();
  // Clearing before the first accumulate must not create a gradient.
  EXPECT_FALSE(p.gradient().has_value());
  ASSERT_TRUE(p.accumulate(t(1, 2, {3, 4})));
  p.zero_accumulators();
  EXPECT_EQ(values(*p.gradient()), (std::vector<float>{0, 0}));
  // Same element count, other shape.
  auto bad = p.load_value(t(2, 1, {5, 6}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), TensorError::shape_mismatch({1, 2}, {2, 1}));
  const Tensor next = t(1, 2, {5, 6});
  ASSERT_TRUE(p.load_value(next));
  // A load takes over the tensor's storage rather than copying the elements.
  EXPECT_EQ(p.value().storage_id(), next.storage_id());
}

}  // namespace
}  // namespace qn::nn
