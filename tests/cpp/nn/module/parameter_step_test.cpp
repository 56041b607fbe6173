// The plain-gradient step over buffers long enough to be split over the pool:
// values, errors (which check wins, which value is reported) and what a failed
// call leaves, against the arithmetic written out element by element, and the
// op events of the scaling and the addition in their order.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/module/parameter.h"
#include "tensor/kernels/packed.h"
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

// Adding into a gradient that already holds values (backward twice without
// clearing, or one call per band): the sums of the element-wise addition in
// the order of the calls, whether the magnitudes rule a failure out (one
// pass) or not (checked first); the events of the addition; and failures in
// a late chunk that leave the gradient as it was.
TEST(ParameterStep, AddingIntoAGradientHoldingValues) {
  constexpr std::size_t kLate = 410000;  // in the last pool chunk
  const std::vector<float> g1 = pattern(kRows * kCols, 4.0f, 11), g2 = pattern(kRows * kCols, 2.0f, 12),
                           g3 = pattern(kRows * kCols, 8.0f, 13);
  Parameter p("w", tensor_of(pattern(kRows * kCols, 1.0f, 14)));
  const Tensor first = tensor_of(g1);
  ASSERT_TRUE(p.accumulate(first));
  std::vector<float> want = g1;
  for (const auto* g : {&g2, &g3, &g2}) {
    OpNames ops;
    ASSERT_TRUE(p.accumulate(tensor_of(*g)));
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = want[i] + (*g)[i];
    EXPECT_TRUE(same_bits(values(*p.gradient()), want));
    EXPECT_EQ(*ops.names, (std::vector<std::string>{"add_scaled"}));
  }
  EXPECT_TRUE(same_bits(values(first), g1));

  struct Case {
    const char* name;
    float held;   // gradient value at kLate before the call
    float added;  // value added there
    const char* label;  // nullptr: the addition succeeds
  };
  const Case cases[] = {
      {"sum overflows", 3e38f, 3e38f, "add_scaled_output"},
      {"negative sum overflows", -3e38f, -1e38f, "add_scaled_output"},
      {"NaN added", 1.0f, kNan, "add_scaled_delta"},
      {"infinity added", 1.0f, -std::numeric_limits<float>::infinity(), "add_scaled_delta"},
      {"large magnitudes, finite sum", 3e38f, -3e38f, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> held = g1, added = g2;
    held[kLate] = c.held;
    added[kLate] = c.added;
    // Magnitudes as large elsewhere in the second call: the bounds alone
    // cannot rule out a failure, the values decide.
    added[17] = std::copysign(3e38f, c.held);
    Parameter q("w", tensor_of(g1));
    ASSERT_TRUE(q.accumulate(tensor_of(g1)));
    q.zero_accumulators();
    ASSERT_TRUE(q.accumulate(tensor_of(held)));  // into the cleared gradient: its bound is known
    ASSERT_TRUE(q.accumulate(tensor_of(std::vector<float>(kRows * kCols, 0.0f))));  // bounded again
    auto s = q.accumulate(tensor_of(added));
    if (!c.label) {
      ASSERT_TRUE(s.has_value()) << s.error().message();
      std::vector<float> sum = held;
      for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = sum[i] + added[i];
      EXPECT_TRUE(same_bits(values(*q.gradient()), sum));
      // Bounded again from the values: a small addition is one pass.
      ASSERT_TRUE(q.accumulate(tensor_of(g3)));
      for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = sum[i] + g3[i];
      EXPECT_TRUE(same_bits(values(*q.gradient()), sum));
      continue;
    }
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), TensorError::Kind::NonFiniteValue);
    EXPECT_NE(s.error().message().find(c.label), std::string::npos) << s.error().message();
    std::vector<float> kept = held;
    for (std::size_t i = 0; i < kept.size(); ++i) kept[i] = kept[i] + 0.0f;
    EXPECT_TRUE(same_bits(values(*q.gradient()), kept));
    // A later addition sees the values as they are.
    ASSERT_TRUE(q.accumulate(tensor_of(g3)));
    for (std::size_t i = 0; i < kept.size(); ++i) kept[i] = kept[i] + g3[i];
    EXPECT_TRUE(same_bits(values(*q.gradient()), kept));
  }
}

// Replaces every value it reduces by one constant.
struct ConstantSync final : AccumulatorSynchronizer {
  float value;
  explicit ConstantSync(float v) : value(v) {}
  std::size_t rank() const override { return 0; }
  std::size_t world_size() const override { return 1; }
  std::expected<void, theory::AccumulatorSyncError> reduce(std::span<float> values) override {
    for (float& x : values) x = value;
    return {};
  }
};

// A step after earlier steps (whose writes told the parameter how large its
// value and gradient are) must still fail wherever the element-wise checks
// fail: every later write of value or gradient counts, and the policy's
// factor too.
TEST(ParameterStep, EarlierStepsNeverHideALaterFailure) {
  constexpr std::size_t kLate = 410000;  // in the last pool chunk
  const std::vector<float> small = pattern(kRows * kCols, 1.0f, 7);
  struct Case {
    const char* name;
    float lr;
    float factor;  // 1: a plain apply_step
    // Runs between the first step and the second accumulation (into the
    // cleared gradient) of `second`.
    std::function<void(Parameter&)> between;
    std::vector<float> second;
    std::function<void(Parameter&)> after;  // after the second accumulation
    const char* label;
  };
  std::vector<float> late_large = small;
  late_large[kLate] = -1e36f;
  std::vector<float> huge_value(kRows * kCols, 3.3e38f);
  const Case cases[] = {
      {"loaded value", 16.0f, 1.0f, [&](Parameter& p) { ASSERT_TRUE(p.load_value(tensor_of(huge_value))); },
       late_large, nullptr, "parameter_update"},
      {"gradient added to", 16.0f, 1.0f, nullptr, small,
       [&](Parameter& p) {
         std::vector<float> add(kRows * kCols, 0.0f);
         add[kLate] = 3e37f;
         ASSERT_TRUE(p.accumulate(tensor_of(add)));
       },
       "parameter_delta"},
      {"gradient synchronized", 16.0f, 1.0f, nullptr, small,
       [](Parameter& p) {
         ConstantSync sync(3e37f);
         std::size_t count = 0;
         ASSERT_TRUE(synchronize_parameter_accumulator(p, count, sync));
       },
       "parameter_delta"},
      {"gradient scaled", 1e10f, 1.0f, nullptr, small, [](Parameter& p) { ASSERT_TRUE(p.scale_accumulators(1e30f)); },
       "parameter_delta"},
      {"policy factor", 1.0f, 8.0f, nullptr, [&] {
         std::vector<float> g = small;
         g[kLate] = 5e37f;
         return g;
       }(), nullptr, "scaled_accumulator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parameter p("w", tensor_of(small));
    ASSERT_TRUE(p.accumulate(tensor_of(small)));
    ASSERT_TRUE(p.apply_step(1e-3f));
    ASSERT_TRUE(p.accumulate(tensor_of(small)));
    ASSERT_TRUE(p.apply_step(1e-3f));  // value and gradient bounds known from here on
    if (c.between) c.between(p);
    ASSERT_TRUE(p.accumulate(tensor_of(c.second)));
    if (c.after) c.after(p);
    const std::vector<float> value_before = values(p.value());
    FixedPolicy policy(c.factor);
    auto s = c.factor == 1.0f ? p.apply_step(c.lr) : p.apply_step_with_policy(&policy, c.lr);
    ASSERT_FALSE(s.has_value());
    EXPECT_NE(s.error().message().find(c.label), std::string::npos) << s.error().message();
    EXPECT_TRUE(same_bits(values(p.value()), value_before));
  }

  // The largest value may sit in any chunk of the step that wrote it.
  std::vector<float> value = small;
  value[kLate] = 3.3e38f;
  Parameter p("w", tensor_of(value));
  ASSERT_TRUE(p.accumulate(tensor_of(small)));
  ASSERT_TRUE(p.apply_step(1e-3f));
  ASSERT_TRUE(p.accumulate(tensor_of(small)));
  ASSERT_TRUE(p.apply_step(1e-3f));
  ASSERT_TRUE(p.accumulate(tensor_of(late_large)));
  auto s = p.apply_step(16.0f);
  ASSERT_FALSE(s.has_value());
  EXPECT_NE(s.error().message().find("parameter_update"), std::string::npos) << s.error().message();
}

// A step of a value packed before it leaves the packed copy of the new
// value, equal to packing it afresh; a packed copy someone still holds keeps
// the old values.
TEST(ParameterStep, PackedCopyAfterAStepEqualsAFreshPacking) {
  for (const float factor : {1.0f, 3.0f}) {
    SCOPED_TRACE(factor);
    Parameter p("w", tensor_of(pattern(kRows * kCols, 2.0f, 8)));
    FixedPolicy policy(factor);
    auto step = [&] { return factor == 1.0f ? p.apply_step(0.01f) : p.apply_step_with_policy(&policy, 0.01f); };
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(p.packed_value());
      std::optional<tensor::PackedRhs> held;
      std::vector<float> held_values;
      if (round == 1) {
        held = *p.packed_value();
        held_values.assign(held->values().begin(), held->values().end());
      }
      ASSERT_TRUE(p.accumulate(tensor_of(pattern(kRows * kCols, 4.0f, 9 + round))));
      ASSERT_TRUE(step());
      auto after = p.packed_value();
      auto fresh = tensor::pack_rhs(p.value(), tensor::PackSpec{1, 1, 1});
      ASSERT_TRUE(after && fresh);
      EXPECT_EQ(after->layout, fresh->layout);
      EXPECT_EQ(after->cols, fresh->cols);
      EXPECT_EQ(after->inner, fresh->inner);
      EXPECT_EQ(after->spec, fresh->spec);
      EXPECT_TRUE(same_bits({after->values().begin(), after->values().end()},
                            {fresh->values().begin(), fresh->values().end()}));
      if (held) EXPECT_TRUE(same_bits({held->values().begin(), held->values().end()}, held_values));
    }
  }
}

}  // namespace
}  // namespace qn::nn
