// The plain-gradient step over buffers long enough to be split over the pool:
// values, errors (which check wins, which value is reported) and what a failed
// call leaves, against the arithmetic written out element by element, and the
// op events of the scaling and the addition in their order.
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/parameter.h"
#include "tensor/observe.h"

namespace qn::nn {
namespace {

using tensor::Tensor;
using tensor::TensorError;

constexpr std::size_t kRows = 600, kCols = 700;  // 420000 values: several pool chunks
constexpr float kBig = std::numeric_limits<float>::max();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

std::vector<float> pattern(std::size_t n, float scale, unsigned seed) {
  std::vector<float> v(n);
  unsigned s = seed;
  for (auto& x : v) {
    s = s * 1664525u + 1013904223u;
    x = scale * (static_cast<float>(s >> 8) / 16777216.0f - 0.5f);
  }
  return v;
}

Tensor tensor_of(const std::vector<float>& v) { return *Tensor::from_vec(kRows, kCols, v); }
std::vector<float> values(const Tensor& x) { return {x.data().begin(), x.data().end()}; }

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct FixedPolicy final : StepPolicy {
  float factor;
  explicit FixedPolicy(float f) : factor(f) {}
  std::size_t segment_count() const override { return 4; }
  float scale(std::string_view, const runtime::zspace_round::SegmentProfile&) override { return factor; }
};

// Names of the op events emitted while it lives.
struct OpNames {
  std::shared_ptr<std::vector<std::string>> names = std::make_shared<std::vector<std::string>>();
  tensor::OpObserver previous;
  OpNames() {
    auto sink = names;
    previous = tensor::install_op_observer(
        tensor::make_op_observer([sink](const tensor::OpEvent& e) { sink->emplace_back(e.op_name); }));
  }
  ~OpNames() { tensor::install_op_observer(previous); }
};

TEST(ParameterStep, LongStepsMatchTheElementwiseArithmetic) {
  const std::vector<float> value = pattern(kRows * kCols, 2.0f, 1);
  const std::vector<float> grad = pattern(kRows * kCols, 8.0f, 2);
  struct Case {
    const char* name;
    float factor;  // 1: no policy
  };
  for (const Case c : {Case{"plain", 1.0f}, Case{"scaled", 3.0f}, Case{"scaled down", 0.3f}}) {
    SCOPED_TRACE(c.name);
    const float lr = 0.0625f;
    Parameter p("w", tensor_of(value));
    ASSERT_TRUE(p.accumulate(tensor_of(grad)));
    FixedPolicy policy(c.factor);
    OpNames ops;
    ASSERT_TRUE(c.factor == 1.0f ? p.apply_step(lr) : p.apply_step_with_policy(&policy, lr));
    std::vector<float> expected(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      const float g = c.factor == 1.0f ? grad[i] : grad[i] * c.factor;
      const float delta = g * -lr;
      expected[i] = value[i] + delta;
    }
    EXPECT_TRUE(same_bits(values(p.value()), expected));
    EXPECT_TRUE(same_bits(values(*p.gradient()), std::vector<float>(value.size(), 0.0f)));
    const std::vector<std::string> want =
        c.factor == 1.0f ? std::vector<std::string>{"add_scaled"} : std::vector<std::string>{"scale", "add_scaled"};
    EXPECT_EQ(*ops.names, want);
    // The step's own check covered every written value.
    EXPECT_TRUE(p.check_value_finite("value"));
  }
}

TEST(ParameterStep, FailuresReportTheFirstCheckAndLeaveTheValue) {
  const std::vector<float> value = pattern(kRows * kCols, 2.0f, 3);
  const std::vector<float> grad = pattern(kRows * kCols, 8.0f, 4);
  constexpr float kLr = 16.0f;
  constexpr float kStepOverflow = kBig / 8.0f;  // finite doubled, overflows times 16
  struct Case {
    const char* name;
    float factor;  // the policy's factor; 1: a plain apply_step
    std::vector<std::size_t> step_at, product_at;
    const char* label;
    std::size_t reported_at;
    bool scaled_after;  // the gradient is left scaled
  };
  const Case cases[] = {
      // Every product is checked before any step entry, even an earlier one.
      {"product after step", 2.0f, {1000}, {400000}, "scaled_accumulator", 400000, false},
      {"two products", 2.0f, {}, {250000, 140000}, "scaled_accumulator", 140000, false},
      {"step in a late chunk", 2.0f, {380000}, {}, "parameter_delta", 380000, true},
      {"two steps", 2.0f, {390000, 300001}, {}, "parameter_delta", 300001, true},
      {"plain step", 1.0f, {200000}, {}, "parameter_delta", 200000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> g = grad;
    for (std::size_t i : c.step_at) g[i] = kStepOverflow;
    for (std::size_t i : c.product_at) g[i] = kBig;
    Parameter p("w", tensor_of(value));
    ASSERT_TRUE(p.accumulate(tensor_of(g)));
    FixedPolicy policy(c.factor);
    auto s = c.factor == 1.0f ? p.apply_step(kLr) : p.apply_step_with_policy(&policy, kLr);
    ASSERT_FALSE(s.has_value());
    const float scaled = g[c.reported_at] * c.factor;
    const float reported = std::string(c.label) == "scaled_accumulator" ? scaled : scaled * kLr;
    EXPECT_EQ(s.error(), TensorError::non_finite_value(c.label, reported));
    EXPECT_TRUE(same_bits(values(p.value()), value));
    std::vector<float> left = g;
    if (c.scaled_after)
      for (float& x : left) x = x * c.factor;
    EXPECT_TRUE(same_bits(values(*p.gradient()), left));
  }
}

TEST(ParameterStep, AddingIntoAClearedGradient) {
  std::vector<float> grad = pattern(kRows * kCols, 4.0f, 5);
  grad[7] = -0.0f;
  Parameter p("w", tensor_of(pattern(kRows * kCols, 1.0f, 6)));
  ASSERT_TRUE(p.accumulate(tensor_of(grad)));
  p.zero_accumulators();
  // A zeroed gradient plus -0 holds +0, as any addition into +0 gives.
  ASSERT_TRUE(p.accumulate(tensor_of(grad)));
  std::vector<float> expected = grad;
  expected[7] = 0.0f;
  EXPECT_TRUE(same_bits(values(*p.gradient()), expected));
  ASSERT_TRUE(p.apply_step(0.001f));

  // A failure in a late chunk leaves the cleared gradient as it was.
  std::vector<float> bad = grad;
  bad[410000] = kNan;
  bad[410001] = std::numeric_limits<float>::infinity();
  auto s = p.accumulate(tensor_of(bad));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), TensorError::Kind::NonFiniteValue);
  EXPECT_NE(s.error().message().find("add_scaled_delta"), std::string::npos) << s.error().message();
  EXPECT_TRUE(same_bits(values(*p.gradient()), std::vector<float>(grad.size(), 0.0f)));

  // Every later write is seen by the next clearing.
  ASSERT_TRUE(p.accumulate(tensor_of(grad)));
  ASSERT_TRUE(p.accumulate(tensor_of(grad)));
  p.zero_accumulators();
  EXPECT_TRUE(same_bits(values(*p.gradient()), std::vector<float>(grad.size(), 0.0f)));
  // A cleared gradient times a negative factor holds -0: clearing writes +0 again.
  ASSERT_TRUE(p.scale_accumulators(-2.0f));
  p.zero_accumulators();
  EXPECT_TRUE(same_bits(values(*p.gradient()), std::vector<float>(grad.size(), 0.0f)));
}

}  // namespace
}  // namespace qn::nn
