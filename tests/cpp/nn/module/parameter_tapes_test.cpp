// Parameter behaviour over the four accumulator configurations: no tape,
// hypergrad, realgrad, both. Expected values come from the tapes themselves,
// driven directly, so the tests pin what Parameter routes where and in which
// order rather than the tapes' arithmetic.
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/module/parameter.h"
#include "pure/hypergrad.h"
#include "pure/realgrad.h"
#include "pure/wave_encoder.h"
#include "runtime/zspace_round.h"

namespace qn::nn {
namespace {

using pure::Hypergrad;
using pure::Realgrad;
using tensor::Tensor;
using tensor::TensorBackend;
using tensor::TensorError;

// The curvature must be negative: the attach test below expects 0.5 to be refused as
// non-hyperbolic. The two tape rates differ, so a step that used the wrong tape's rate would show
// up in the compared values.
constexpr float kCurvature = -1.0f;
constexpr float kHyperRate = 0.05f;
constexpr float kRealRate = 0.1f;
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

enum class Tapes { None, Hyper, Real, Both };
constexpr Tapes kAllTapes[] = {Tapes::None, Tapes::Hyper, Tapes::Real, Tapes::Both};

const char* label(Tapes t) {
  switch (t) {
    case Tapes::None: return "no tape";
    case Tapes::Hyper: return "hypergrad";
    case Tapes::Real: return "realgrad";
    case Tapes::Both: return "both tapes";
  }
  // Reached only for a value outside the enumerators; it gives the function a return on that path
  // too.
  return "?";
}
bool has_hyper(Tapes t) { return t == Tapes::Hyper || t == Tapes::Both; }
bool has_real(Tapes t) { return t == Tapes::Real || t == Tapes::Both; }

// Dereferences the result at once, so callers must pass exactly r * c entries in row-major order.
Tensor t(std::size_t r, std::size_t c, std::vector<float> v) { return *Tensor::from_vec(r, c, std::move(v)); }
// Copies the data out, so a snapshot stays as it was while the parameter changes. The copies are
// compared with vector ==, which is exact per element and would treat a NaN as different from
// itself.
std::vector<float> values(const Tensor& x) { return {x.data().begin(), x.data().end()}; }
std::vector<float> values(std::span<const float> s) { return {s.begin(), s.end()}; }
std::vector<float> zeros(std::size_t n) { return std::vector<float>(n, 0.0f); }

// One static tensor serves all callers, so its storage id is stable and a test can check by
// identity that a parameter still holds the very value it was built from. The fixture mixes signs
// and includes a zero.
const Tensor& start_value() {
  static const Tensor v = t(2, 3, {0.1f, -0.2f, 0.3f, 0.05f, 0.0f, -0.15f});
  return v;
}
// The zero at index 3 and the non-zero entry at index 4, where the start value is 0, cover both an
// element that should stay put and one that must leave zero.
const Tensor& grad_one() {
  static const Tensor g = t(2, 3, {0.4f, -0.1f, 0.2f, 0.0f, 0.3f, -0.5f});
  return g;
}
const Tensor& grad_two() {
  static const Tensor g = t(2, 3, {-0.2f, 0.25f, 0.1f, 0.6f, -0.3f, 0.05f});
  return g;
}

// Attaches hypergrad first and realgrad second; the second attach keeps the first tape, which is
// how Both arises. The checks are EXPECT and not ASSERT because a fatal assertion can't be used in
// a function that returns a value.
Parameter make_param(Tapes tapes, const Tensor& value = start_value()) {
  Parameter p("layer::weight", value);
  if (has_hyper(tapes)) {
    EXPECT_TRUE(p.attach_hypergrad(kCurvature, kHyperRate));
  }
  if (has_real(tapes)) {
    EXPECT_TRUE(p.attach_realgrad(kRealRate));
  }
  return p;
}

// The tapes of a configuration, built and driven directly.
struct Reference {
  std::optional<Hypergrad> hyper;
  std::optional<Realgrad> real;
  // Uses the same shape, curvature and rates as make_param, so equal input must give bit-equal
  // buffers. A tape that the configuration lacks stays nullopt, and the tests branch on that.
  explicit Reference(Tapes tapes, const Tensor& value = start_value()) {
    if (has_hyper(tapes)) hyper = *Hypergrad::create(value.rows(), value.cols(), kCurvature, kHyperRate);
    if (has_real(tapes)) real = *Realgrad::create(value.rows(), value.cols(), kRealRate);
  }
  // A failed ASSERT here returns from this helper only; the calling test records the failure and
  // carries on.
  void accumulate(const Tensor& g) {
    if (hyper) {
      ASSERT_TRUE(hyper->accumulate_wave(g, TensorBackend::Auto));
    }
    if (real) {
      ASSERT_TRUE(real->accumulate_wave(g));
    }
  }
};

// Every active accumulator of p, in the order hypergrad, realgrad, plain.
std::vector<std::vector<float>> accumulators(const Parameter& p) {
  std::vector<std::vector<float>> out;
  if (p.hypergrad()) out.push_back(values(p.hypergrad()->gradient()));
  if (p.realgrad()) out.push_back(values(p.realgrad()->gradient()));
  // The plain gradient is reported only when neither tape is attached. With no tape and nothing
  // accumulated the result is therefore empty, so callers that use front() or an index must
  // accumulate first.
  if (!p.hypergrad() && !p.realgrad() && p.gradient()) out.push_back(values(*p.gradient()));
  return out;
}

// Widens each element before multiplying and sums in element order. The result is compared with
// the parameter's norm by exact equality, so float arithmetic here could break the match.
double squares(std::span<const float> v) {
  double s = 0.0;
  for (float x : v) s += static_cast<double>(x) * static_cast<double>(x);
  return s;
}

// Feeds the same two gradients to the parameter and to the bare tapes, then compares buffers,
// presence flags and norm. Two calls are needed to tell adding from overwriting.
TEST(ParameterTapes, AccumulateFeedsExactlyTheAttachedAccumulators) {
  for (Tapes tapes : kAllTapes) {
    SCOPED_TRACE(label(tapes));
    Parameter p = make_param(tapes);
    Reference ref(tapes);
    for (const Tensor* g : {&grad_one(), &grad_two()}) {
      ASSERT_TRUE(p.accumulate(*g));
      ref.accumulate(*g);
    }
    EXPECT_EQ(p.hypergrad().has_value(), has_hyper(tapes));
    EXPECT_EQ(p.realgrad().has_value(), has_real(tapes));
    // A tape takes the place of the plain gradient: as soon as one is attached, accumulate leaves
    // gradient() empty.
    EXPECT_EQ(p.gradient().has_value(), tapes == Tapes::None);
    double expected_norm = 0.0;
    if (ref.hyper) {
      EXPECT_EQ(values(p.hypergrad()->gradient()), values(ref.hyper->gradient()));
      // With both tapes the expected norm is the sum over both buffers, so the same gradient
      // counts once per tape.
      expected_norm += squares(ref.hyper->gradient());
    }
    if (ref.real) {
      EXPECT_EQ(values(p.realgrad()->gradient()), values(ref.real->gradient()));
      expected_norm += squares(ref.real->gradient());
    }
    if (tapes == Tapes::None) {
      std::vector<float> sum(6);
      // Plain accumulation is an elementwise float sum; for index 0 it is 0.4 + (-0.2), about 0.2.
      for (std::size_t i = 0; i < 6; ++i) sum[i] = grad_one().data()[i] + grad_two().data()[i];
      EXPECT_EQ(values(*p.gradient()), sum);
      expected_norm = squares(sum);
    }
    EXPECT_EQ(p.accumulator_squared_norm(), expected_norm);
    EXPECT_EQ(p.value().storage_id(), start_value().storage_id()) << "accumulation must not touch the value";

    // Six entries in a 3 x 2 shape match the element count but not the dimensions, so a check on
    // size alone would not refuse them. The error names the value's shape first and the gradient's
    // second.
    auto bad = p.accumulate(t(3, 2, zeros(6)));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), TensorError::shape_mismatch({2, 3}, {3, 2}));
  }
}

TEST(ParameterTapes, ApplyStepRunsHypergradThenRealgradOrThePlainGradient) {
  // This rate enters the expected value only in the plain case. The tapes step with the rates they
  // were created with, which is why their apply takes no rate below.
  const float lr = 0.5f;
  for (Tapes tapes : kAllTapes) {
    SCOPED_TRACE(label(tapes));
    Parameter p = make_param(tapes);
    Reference ref(tapes);
    ASSERT_TRUE(p.accumulate(grad_one()));
    ref.accumulate(grad_one());

    // The reference tapes update this tensor in turn, so with both attached realgrad starts from
    // the value hypergrad has already moved. Swapping the two blocks would describe a different
    // order of steps.
    Tensor expected = start_value();
    if (ref.hyper) {
      ASSERT_TRUE(ref.hyper->apply(expected, TensorBackend::Auto));
    }
    if (ref.real) {
      ASSERT_TRUE(ref.real->apply(expected, TensorBackend::Auto));
    }
    if (tapes == Tapes::None) {
      std::vector<float> v = values(start_value());
      // Forms the product first and then subtracts, the same rounding the exact comparison expects
      // from the parameter. Index 0 gives 0.1 - 0.4 * 0.5, about -0.1.
      for (std::size_t i = 0; i < v.size(); ++i) v[i] -= grad_one().data()[i] * lr;
      expected = t(2, 3, v);
    }
    ASSERT_TRUE(p.apply_step(lr));
    EXPECT_EQ(values(p.value()), values(expected));
    // Guards against a step that does nothing on both sides, which the equality above would
    // accept.
    EXPECT_NE(values(p.value()), values(start_value()));
    // A successful step consumes what was accumulated: each active buffer is zeroed but stays in
    // place.
    for (const auto& acc : accumulators(p)) EXPECT_EQ(acc, zeros(6));
    EXPECT_EQ(p.gradient().has_value(), tapes == Tapes::None) << "the plain gradient stays present";
    EXPECT_EQ(p.accumulator_squared_norm(), 0.0);
  }
}

// A policy that records what it was asked.
struct RecordingPolicy final : StepPolicy {
  // Passed on by segment_count(); by default the profile splits the six gradient entries into two
  // segments. A test sets it to 0 to reach the edge case.
  std::size_t segments = 2;
  float factor = 1.0f;
  mutable int asked = 0;
  mutable std::string name;
  mutable runtime::zspace_round::SegmentProfile profile;
  std::size_t segment_count() const override { return segments; }
  // Copies the name into a string, since the view is only known to be valid during the call. The
  // answer is the preset factor, whatever the profile says.
  float scale(std::string_view n, const runtime::zspace_round::SegmentProfile& pr) override {
    ++asked;
    name = std::string(n);
    profile = pr;
    return factor;
  }
};

TEST(ParameterTapes, TheRateIsValidatedBeforeAnythingChanges) {
  // Zero of either sign, negatives, both infinities and NaN must all be refused. NaN is the subtle
  // one: it compares false with everything, so a test of the form rate <= 0 would let it through.
  const float rates[] = {0.0f, -0.0f, -1.0f, kInf, -kInf, kNan};
  for (Tapes tapes : kAllTapes) {
    for (float rate : rates) {
      SCOPED_TRACE(std::string(label(tapes)) + " rate " + std::to_string(rate));
      Parameter p = make_param(tapes);
      ASSERT_TRUE(p.accumulate(grad_one()));
      const auto before = accumulators(p);
      // Holding this copy keeps its buffer alive, so the later identity check can't be satisfied
      // by a new buffer at the same address.
      const auto packed = p.packed_value();
      ASSERT_TRUE(packed);
      RecordingPolicy policy;
      // 0.5 is a factor that would scale the buffers, so consulting the policy before checking the
      // rate would leave a visible trace.
      policy.factor = 0.5f;
      // The braced list runs all three steps, left to right, before the loop body starts. The
      // state checks after the loop therefore see the combined effect of three refusals.
      for (auto s : {p.apply_step(rate), p.apply_step_with_policy(&policy, rate), p.apply_step_with_policy(nullptr, rate)}) {
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().kind(), TensorError::Kind::NonPositiveLearningRate);
      }
      EXPECT_EQ(policy.asked, 0);
      EXPECT_EQ(values(p.value()), values(start_value()));
      EXPECT_EQ(accumulators(p), before);
      EXPECT_EQ(p.packed_value()->data, packed->data) << "a refused step keeps the packed copy";
    }
  }
  // Subnormal positive rates pass.
  Parameter p = make_param(Tapes::None);
  // Nothing is accumulated here, so this checks only that the smallest positive float counts as a
  // positive rate.
  EXPECT_TRUE(p.apply_step(std::numeric_limits<float>::denorm_min()));
}

TEST(ParameterTapes, PlainStepTestsEveryValueBeforeWriting) {
  const float big = std::numeric_limits<float>::max();
  struct Case {
    const char* name;
    std::vector<float> value, grad;
    float lr;
    // Text that must occur in the error message; it tells which of the two computed quantities,
    // the product or the new value, was not finite.
    const char* label;
  };
  // In the first case the product max * 4 is already infinite. In the second the product max * 1
  // is finite, but -max - max overflows, so the check has to cover the result as well as the
  // product.
  const Case cases[] = {
      {"delta overflows", {1, 2}, {0, big}, 4.0f, "parameter_delta"},
      {"update overflows at the last value", {1, -big}, {0, big}, 1.0f, "parameter_update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parameter p("w", t(1, 2, c.value));
    ASSERT_TRUE(p.accumulate(t(1, 2, c.grad)));
    auto s = p.apply_step(c.lr);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind(), TensorError::Kind::NonFiniteValue);
    EXPECT_NE(s.error().message().find(c.label), std::string::npos) << s.error().message();
    EXPECT_EQ(values(p.value()), c.value);
    // A refused step also keeps the gradient, so the caller can inspect, scale or clear it.
    EXPECT_EQ(values(*p.gradient()), c.grad);
  }
}

TEST(ParameterTapes, AttachRulesDecideWhatIsKeptAndWhatIsDropped) {
  // The last argument is the volume limit: 5 is one less than the 2 x 3 = 6 entries of the value,
  // so a tape of that shape does not fit.
  const pure::OpenCartesianTopos small = *pure::OpenCartesianTopos::create(kCurvature, 1e-6f, 1e3f, 8, 5);
  using Run = std::function<tensor::Status(Parameter&)>;
  struct Case {
    const char* name;
    Run run;
    // What the parameter must hold after the attach: a hypergrad tape, a realgrad tape, a plain
    // gradient. An empty error means that the attach must succeed.
    bool hyper, real, gradient;
    std::optional<TensorError::Kind> error;
  };
  const Case cases[] = {
      {"hypergrad after plain gradients drops them",
       [](Parameter& p) { return p.attach_hypergrad(kCurvature, kHyperRate); }, true, false, false, {}},
      {"realgrad after plain gradients drops them", [](Parameter& p) { return p.attach_realgrad(kRealRate); },
       false, true, false, {}},
      {"realgrad after hypergrad keeps both",
       [](Parameter& p) {
         // The first attach is checked inside the lambda, so the returned status belongs to the
         // second one, which is the one under test.
         EXPECT_TRUE(p.attach_hypergrad(kCurvature, kHyperRate));
         return p.attach_realgrad(kRealRate);
       },
       true, true, false, {}},
      {"hypergrad after realgrad keeps both",
       [](Parameter& p) {
         EXPECT_TRUE(p.attach_realgrad(kRealRate));
         return p.attach_hypergrad(kCurvature, kHyperRate);
       },
       true, true, false, {}},
      {"non-hyperbolic curvature changes nothing", [](Parameter& p) { return p.attach_hypergrad(0.5f, kHyperRate); },
       false, false, true, TensorError::Kind::NonHyperbolicCurvature},
      {"zero hypergrad rate changes nothing", [](Parameter& p) { return p.attach_hypergrad(kCurvature, 0.0f); },
       false, false, true, TensorError::Kind::NonPositiveLearningRate},
      {"zero realgrad rate changes nothing", [](Parameter& p) { return p.attach_realgrad(0.0f); }, false, false,
       true, TensorError::Kind::NonPositiveLearningRate},
      {"topos too small for the value changes nothing",
       [&](Parameter& p) { return p.attach_hypergrad_with_topos(small, kCurvature, kHyperRate); }, false, false,
       true, TensorError::Kind::TensorVolumeExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Parameter p = make_param(Tapes::None);
    // Each case starts with a plain gradient in place, so the run shows whether an attach drops it
    // or a refused attach leaves it alone.
    ASSERT_TRUE(p.accumulate(grad_one()));
    const tensor::Status s = c.run(p);
    // Fatal, because the error is read below only when the status really holds one.
    ASSERT_EQ(s.has_value(), !c.error.has_value());
    if (c.error) {
      EXPECT_EQ(s.error().kind(), *c.error);
    }
    EXPECT_EQ(p.hypergrad().has_value(), c.hyper);
    EXPECT_EQ(p.realgrad().has_value(), c.real);
    EXPECT_EQ(p.gradient().has_value(), c.gradient);
    if (c.gradient) {
      // A refused attach must not discard gradients: validation and creation of the tape come
      // before the plain gradient is dropped.
      EXPECT_EQ(values(*p.gradient()), values(grad_one()));
    } else {
      // Dropped gradients are not carried over into the tape; training code that attaches halfway
      // through an accumulation starts again from zero.
      for (const auto& acc : accumulators(p)) EXPECT_EQ(acc, zeros(6)) << "a new tape starts empty";
    }
  }
}

TEST(ParameterTapes, AttachReplacesATapeWithAnEmptyOneCarryingTheNewSettings) {
  // Curvature and volume limit both differ from the first tape's setup, and 6 is just enough for
  // the 2 x 3 value.
  const pure::OpenCartesianTopos topos = *pure::OpenCartesianTopos::create(-0.5f, 1e-5f, 2.0f, 64, 6);
  Parameter p = make_param(Tapes::Both);
  ASSERT_TRUE(p.accumulate(grad_one()));
  // Attaching over an existing tape is allowed and replaces it whole: settings, topos and buffer,
  // including the gradient accumulated just before.
  ASSERT_TRUE(p.attach_hypergrad_with_topos(topos, -0.5f, 0.2f));
  EXPECT_EQ(p.hypergrad()->curvature(), -0.5f);
  EXPECT_EQ(p.hypergrad()->learning_rate(), 0.2f);
  EXPECT_EQ(p.hypergrad()->topos().max_volume(), 6u);
  EXPECT_EQ(values(p.hypergrad()->gradient()), zeros(6));
  // After one accumulate the realgrad buffer equals the raw gradient, so this comparison needs no
  // reference tape.
  EXPECT_EQ(values(p.realgrad()->gradient()), values(grad_one())) << "the other tape keeps its buffer";
  // Replacing the realgrad tape works the same way, and here too the accumulated buffer is lost.
  ASSERT_TRUE(p.attach_realgrad(0.3f));
  EXPECT_EQ(p.realgrad()->learning_rate(), 0.3f);
  EXPECT_EQ(values(p.realgrad()->gradient()), zeros(6));
}

TEST(ParameterTapes, ZeroAccumulatorsClearsEveryActiveAccumulator) {
  for (Tapes tapes : kAllTapes) {
    SCOPED_TRACE(label(tapes));
    Parameter p = make_param(tapes);
    p.zero_accumulators();  // nothing accumulated yet: no plain gradient appears
    // Clearing must not create a zero gradient as a side effect, because presence of the plain
    // gradient is what tells the step and the policy that something was accumulated.
    EXPECT_EQ(p.gradient().has_value(), false);
    ASSERT_TRUE(p.accumulate(grad_one()));
    p.zero_accumulators();
    const auto acc = accumulators(p);
    // With no tape the single buffer is the plain gradient, which stays present after clearing
    // instead of vanishing.
    ASSERT_EQ(acc.size(), tapes == Tapes::Both ? 2u : 1u);
    for (const auto& a : acc) EXPECT_EQ(a, zeros(6));
    if (p.hypergrad()) {
      Hypergrad h = *p.hypergrad();
      // l1 is the sum of absolute values over the buffer, so a value other than 0 here would come
      // from statistics computed before the reset.
      EXPECT_EQ(h.summary().l1, 0.0f) << "the statistics follow the reset";
    }
  }
}

TEST(ParameterTapes, ScaleAccumulatorsScalesAllOrNothing) {
  for (Tapes tapes : kAllTapes) {
    SCOPED_TRACE(label(tapes));
    Parameter p = make_param(tapes);
    Reference ref(tapes);
    ASSERT_TRUE(p.accumulate(grad_one()));
    ref.accumulate(grad_one());
    const auto before = accumulators(p);

    // A non-finite factor is not an error: the call succeeds and leaves the buffers alone, so a
    // caller can't tell from the status that nothing was scaled.
    for (float ignored : {kNan, kInf, -kInf}) {
      ASSERT_TRUE(p.scale_accumulators(ignored));
      EXPECT_EQ(accumulators(p), before);
    }
    ASSERT_TRUE(p.scale_accumulators(3.0f));
    // Filled in the order accumulators() uses, hypergrad then realgrad, because the vectors are
    // compared position by position.
    std::vector<std::vector<float>> expected;
    if (ref.hyper) {
      ASSERT_TRUE(ref.hyper->scaled_gradient(TensorBackend::Auto, 3.0f));
      expected.push_back(values(ref.hyper->gradient()));
    }
    if (ref.real) {
      ASSERT_TRUE(ref.real->scaled_gradient(TensorBackend::Auto, 3.0f));
      expected.push_back(values(ref.real->gradient()));
    }
    if (tapes == Tapes::None) {
      std::vector<float> g = values(grad_one());
      for (float& x : g) x *= 3.0f;
      expected.push_back(g);
    }
    EXPECT_EQ(accumulators(p), expected);
    // Zero is finite and so is applied, unlike the factors ignored above.
    ASSERT_TRUE(p.scale_accumulators(0.0f));
    for (const auto& a : accumulators(p)) EXPECT_EQ(a, zeros(6)) << "a factor of 0 clears";
  }
}

TEST(ParameterTapes, ScaleOverflowInTheLaterBufferLeavesTheEarlierOneUnscaled) {
  // The hypergrad tape saturates the huge entry at its window (1e6); the
  // realgrad tape keeps it, so only the realgrad product overflows.
  Parameter p = make_param(Tapes::Both);
  // Scaling by 1e10 takes 1e30 to 1e40, beyond the float maximum of about 3.4e38. The saturated
  // hypergrad entry becomes about 1e16, which fits.
  ASSERT_TRUE(p.accumulate(t(2, 3, {1e30f, 0.5f, 0, 0, 0, 0})));
  const auto before = accumulators(p);
  // Checks the premise of the test: unless hypergrad has cut the entry down, its own product would
  // overflow and the case would not reach the later buffer.
  ASSERT_LT(before[0][0], 1e7f);
  auto s = p.scale_accumulators(1e10f);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), TensorError::Kind::NonFiniteValue);
  EXPECT_NE(s.error().message().find("scaled_accumulator"), std::string::npos);
  // The hypergrad products were all finite, yet that buffer is unscaled too. Both buffers have to
  // be tested before either is written.
  EXPECT_EQ(accumulators(p), before);
}

TEST(ParameterTapes, PolicyScalesOnlyByAUsableFactor) {
  const float lr = 0.25f;
  // 1.0000001f is the next float above 1. Its distance from 1 is exactly the tolerance used below,
  // so it counts as 1 and must not scale.
  const float factors[] = {1.0f, 1.0000001f, -2.0f, 0.0f, kNan, kInf, 0.5f, 4.0f};
  for (Tapes tapes : kAllTapes) {
    for (float factor : factors) {
      SCOPED_TRACE(std::string(label(tapes)) + " factor " + std::to_string(factor));
      // Mirrors the rule under test: finite, positive and further from 1 than one float epsilon.
      // Of the eight factors only 0.5 and 4 pass; the others leave an ordinary step.
      const bool scales = std::isfinite(factor) && factor > 0.0f && std::fabs(factor - 1.0f) > 1.1920929e-7f;
      Parameter p = make_param(tapes);
      // The twin takes the same route by hand, scale_accumulators followed by apply_step, so the
      // policy step is pinned to that sequence.
      Parameter twin = make_param(tapes);
      ASSERT_TRUE(p.accumulate(grad_one()));
      ASSERT_TRUE(twin.accumulate(grad_one()));
      // The policy is shown a profile of the first active accumulator only, so with both tapes
      // that is hypergrad. The snapshot is taken before the step because scaling and zeroing would
      // change it.
      const std::vector<float> profiled = accumulators(p).front();

      RecordingPolicy policy;
      policy.factor = factor;
      ASSERT_TRUE(p.apply_step_with_policy(&policy, lr));
      if (scales) {
        ASSERT_TRUE(twin.scale_accumulators(factor));
      }
      ASSERT_TRUE(twin.apply_step(lr));
      EXPECT_EQ(values(p.value()), values(twin.value()));
      // Asked once per step, even with two tapes and even when the answer turns out to be
      // unusable.
      EXPECT_EQ(policy.asked, 1);
      EXPECT_EQ(policy.name, "layer::weight");
      EXPECT_EQ(policy.profile, *runtime::zspace_round::segment_profile(profiled, 2));
    }
  }
}

TEST(ParameterTapes, PolicyEdgeCases) {
  // A segment count of 0 profiles one segment.
  {
    Parameter p = make_param(Tapes::Real);
    ASSERT_TRUE(p.accumulate(grad_one()));
    RecordingPolicy policy;
    policy.segments = 0;
    ASSERT_TRUE(p.apply_step_with_policy(&policy, 0.1f));
    // The realgrad buffer equals the raw gradient after one accumulate, so grad_one stands in for
    // it here.
    EXPECT_EQ(policy.profile, *runtime::zspace_round::segment_profile(values(grad_one()), 1));
  }
  // Nothing accumulated: the policy is not asked and the step still runs.
  {
    Parameter p = make_param(Tapes::None);
    RecordingPolicy policy;
    // A usable factor, so the unchanged value below is not explained by the factor being ignored.
    policy.factor = 2.0f;
    ASSERT_TRUE(p.apply_step_with_policy(&policy, 0.1f));
    EXPECT_EQ(policy.asked, 0);
    EXPECT_EQ(values(p.value()), values(start_value()));
  }
  // No policy: exactly apply_step.
  for (Tapes tapes : kAllTapes) {
    SCOPED_TRACE(label(tapes));
    Parameter p = make_param(tapes);
    Parameter twin = make_param(tapes);
    ASSERT_TRUE(p.accumulate(grad_two()));
    ASSERT_TRUE(twin.accumulate(grad_two()));
    ASSERT_TRUE(p.apply_step_with_policy(nullptr, 0.3f));
    ASSERT_TRUE(twin.apply_step(0.3f));
    EXPECT_EQ(values(p.value()), values(twin.value()));
  }
}

TEST(ParameterTapes, AbsorbTextFeedsTheTapesOrThePlainGradient) {
  const pure::LanguageWaveEncoder encoder = *pure::LanguageWaveEncoder::create(kCurvature, 0.7f);
  const Tensor wave = *encoder.encode_z_space("abc");
  // Confirms that this text encodes to one row of six columns; the shapes of the value and of the
  // expected error below depend on it.
  ASSERT_EQ(wave.shape(), (tensor::Shape{1, 6}));
  const Tensor value = t(1, 6, zeros(6));
  for (Tapes tapes : kAllTapes) {
    SCOPED_TRACE(label(tapes));
    Parameter p = make_param(tapes, value);
    Reference ref(tapes, value);
    // Absorbs the text twice to show that waves add up like ordinary gradients.
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(p.absorb_text(encoder, "abc"));
      if (ref.hyper) {
        ASSERT_TRUE(ref.hyper->absorb_text(encoder, "abc"));
      }
      if (ref.real) {
        ASSERT_TRUE(ref.real->absorb_text(encoder, "abc"));
      }
    }
    std::vector<std::vector<float>> expected;
    if (ref.hyper) expected.push_back(values(ref.hyper->gradient()));
    if (ref.real) expected.push_back(values(ref.real->gradient()));
    if (tapes == Tapes::None) {
      std::vector<float> twice = values(wave);
      // Doubling is exact in float, so it equals adding the same wave to itself.
      for (float& x : twice) x += x;
      expected.push_back(twice);
    }
    EXPECT_EQ(accumulators(p), expected);
  }
  // Four columns against a six-column wave: the width follows from the text, so the parameter has
  // to fit it.
  Parameter wrong = make_param(Tapes::None, t(1, 4, zeros(4)));
  auto s = wrong.absorb_text(encoder, "abc");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), TensorError::shape_mismatch({1, 4}, {1, 6}));
  // The shape is checked before the plain gradient is created, so a refusal leaves none behind.
  EXPECT_FALSE(wrong.gradient().has_value());
}

TEST(ParameterTapes, PackedCopiesAreBuiltOnceAndFollowEveryValueChange) {
  Parameter p = make_param(Tapes::None);
  // Captures p by reference and compares its caches with copies packed afresh from v. A failed
  // ASSERT leaves only the lambda, so SCOPED_TRACE names the stage that went wrong.
  auto expect_packed_from = [&](const Tensor& v, const char* when) {
    SCOPED_TRACE(when);
    const auto packed = p.packed_value();
    const auto transposed = p.packed_transpose();
    ASSERT_TRUE(packed && transposed);
    EXPECT_EQ(values(packed->values()), values(tensor::pack_rhs(v)->values()));
    EXPECT_EQ(values(transposed->values()), values(tensor::pack_transposed_rhs(v)->values()));
    EXPECT_EQ(packed->spec, (tensor::PackSpec{1, 1, 1}));
  };
  // These copies are held to the end of the test. A held buffer is not taken again, so a differing
  // data handle later really means a rebuild.
  const auto first = p.packed_value();
  const auto first_t = p.packed_transpose();
  ASSERT_TRUE(first && first_t);
  EXPECT_EQ(p.packed_value()->data, first->data) << "the second call must not repack";
  EXPECT_EQ(p.packed_transpose()->data, first_t->data);
  expect_packed_from(start_value(), "start");

  // A refused load keeps the cache.
  ASSERT_FALSE(p.load_value(t(3, 2, zeros(6))).has_value());
  EXPECT_EQ(p.packed_value()->data, first->data);

  const Tensor loaded = t(2, 3, {1, 2, 3, 4, 5, 6});
  ASSERT_TRUE(p.load_value(loaded));
  EXPECT_NE(p.packed_value()->data, first->data);
  expect_packed_from(loaded, "after load_value");

  ASSERT_TRUE(p.accumulate(grad_one()));
  const auto before_step = p.packed_value();
  ASSERT_TRUE(p.apply_step(0.5f));
  EXPECT_NE(p.packed_value()->data, before_step->data);
  expect_packed_from(p.value(), "after a step");

  // With cleared accumulators the next step leaves the value as it is, which shows that the cache
  // is dropped by the step itself and not by a detected change.
  const auto before_empty_step = p.packed_value();
  p.zero_accumulators();
  ASSERT_TRUE(p.apply_step(0.5f));
  EXPECT_NE(p.packed_value()->data, before_empty_step->data) << "every step empties the caches";

  // The transposed copy of a row-major value shares its buffer, so only the
  // plain packed copy shows the rebuild by identity.
  const auto before_invalidate = p.packed_value();
  p.invalidate_packed();
  EXPECT_NE(p.packed_value()->data, before_invalidate->data);
  expect_packed_from(p.value(), "after invalidate_packed");
}

TEST(ParameterTapes, APackedBufferIsWrittenAgainOnlyWhenNothingElseHoldsIt) {
  for (Tapes tapes : {Tapes::None, Tapes::Hyper}) {
    SCOPED_TRACE(label(tapes));
    Parameter p = make_param(tapes);
    // Keeps the bare address and not the packed copy. A held copy would count as another owner and
    // prevent the reuse tested below; the pointer is only compared, not read through.
    const float* first = p.packed_value()->values().data();
    const Tensor loaded = t(2, 3, {1, 2, 3, 4, 5, 6});
    ASSERT_TRUE(p.load_value(loaded));
    EXPECT_EQ(p.packed_value()->values().data(), first) << "the sole buffer is taken again";
    // The buffer is the old one, so its contents must be checked too: reuse without rewriting
    // would leave the previous value in it.
    EXPECT_EQ(values(p.packed_value()->values()), values(tensor::pack_rhs(loaded)->values()));

    // A packed copy still held elsewhere keeps its values; the next one gets
    // a buffer of its own.
    const auto held = p.packed_value();
    ASSERT_TRUE(p.accumulate(grad_one()));
    ASSERT_TRUE(p.apply_step(0.5f));
    EXPECT_EQ(values(held->values()), values(tensor::pack_rhs(loaded)->values()));
    EXPECT_NE(p.packed_value()->values().data(), held->values().data());
    EXPECT_EQ(values(p.packed_value()->values()), values(tensor::pack_rhs(p.value())->values()));

  }
}

TEST(ParameterTapes, PackedCopiesFollowTapeSteps) {
  for (Tapes tapes : {Tapes::Hyper, Tapes::Real, Tapes::Both}) {
    SCOPED_TRACE(label(tapes));
    Parameter p = make_param(tapes);
    const auto before = p.packed_value();
    ASSERT_TRUE(p.accumulate(grad_one()));
    ASSERT_TRUE(p.apply_step(0.1f));
    EXPECT_EQ(values(p.packed_value()->values()), values(tensor::pack_rhs(p.value())->values()));
    // Makes sure the tape step moved the value; otherwise a stale cache would pass the comparison
    // above.
    EXPECT_NE(values(p.packed_value()->values()), values(before->values()));
  }
}

TEST(ParameterTapes, AValueThatCannotBePackedLeavesTheCacheEmpty) {
  tensor::AlignedVec buffer = tensor::AlignedVec::alloc(4);
  // A tiled layout is one that packing refuses, while the tensor itself is valid and can be held
  // by a parameter.
  const Tensor tiled = *Tensor::from_aligned(2, 2, std::move(buffer), tensor::Layout::tiled(2, 2, 2));
  Parameter p("tiled", tiled);
  // The second round shows that a failure is not remembered as a filled cache: it must report the
  // same error again.
  for (int i = 0; i < 2; ++i) {
    auto packed = p.packed_value();
    ASSERT_FALSE(packed.has_value());
    EXPECT_EQ(packed.error().kind(), TensorError::Kind::UnsupportedLayout);
    ASSERT_FALSE(p.packed_transpose().has_value());
  }
}

// Sums the values over a pretend world of `world` equal ranks (a factor).
struct FakeSynchronizer final : AccumulatorSynchronizer {
  float world = 2.0f;
  // Text of the backend error; while it is unset, reduce succeeds.
  std::optional<std::string> fail_with;
  int fail_on_call = -1;  // -1: never
  bool produce_nan = false;
  int calls = 0;
  std::size_t rank() const override { return 0; }
  std::size_t world_size() const override { return static_cast<std::size_t>(world); }
  std::expected<void, theory::AccumulatorSyncError> reduce(std::span<float> v) override {
    const int call = calls++;
    for (float& x : v) x *= world;  // the synchronizer may scribble before failing
    if (produce_nan) v.back() = kNan;
    // With fail_with set, a negative fail_on_call makes each call fail; otherwise only the call
    // with that zero-based index does. The buffer has been multiplied by then, so the caller has
    // to discard it.
    if (fail_with && (fail_on_call < 0 || call == fail_on_call))
      return std::unexpected(theory::AccumulatorSyncError(*fail_with));
    return {};
  }
};

TEST(ParameterTapes, SynchronizeReducesEveryActiveBufferAndCountsThem) {
  for (Tapes tapes : kAllTapes) {
    SCOPED_TRACE(label(tapes));
    Parameter p = make_param(tapes);
    FakeSynchronizer sync;
    // A non-zero start shows that the function adds to the counter instead of assigning it.
    std::size_t counter = 7;
    // No plain gradient yet: nothing to reduce.
    auto none = synchronize_parameter_accumulator(p, counter, sync);
    ASSERT_TRUE(none);
    // Tape buffers exist from the moment of attaching and are reduced even while empty; the plain
    // gradient takes part only once something has been accumulated.
    EXPECT_EQ(*none, tapes == Tapes::None ? 0u : tapes == Tapes::Both ? 2u : 1u);

    ASSERT_TRUE(p.accumulate(grad_one()));
    if (p.hypergrad()) {
      Hypergrad* h = p.hypergrad_mut();
      (void)h->summary();  // fill the statistics cache before the rewrite
    }
    auto before = accumulators(p);
    counter = 7;
    sync.calls = 0;
    auto count = synchronize_parameter_accumulator(p, counter, sync);
    ASSERT_TRUE(count);
    const std::size_t buffers = tapes == Tapes::Both ? 2 : 1;
    EXPECT_EQ(*count, buffers);
    // The counter grows by elements, not buffers: 7 + 6 = 13 with one buffer and 7 + 12 = 19 with
    // both tapes.
    EXPECT_EQ(counter, 7 + buffers * 6);
    // The fake has a world of 2 and multiplies by it, so the expected buffers are the old ones
    // doubled.
    for (auto& b : before)
      for (float& x : b) x *= 2.0f;
    EXPECT_EQ(accumulators(p), before);
    if (p.hypergrad()) {
      const auto reduced = values(p.hypergrad()->gradient());
      float l1 = 0.0f;
      for (float x : reduced) l1 += std::fabs(x);
      // The statistics were cached before the reduction, so a stale cache would give half of this
      // sum. The comparison allows rounding because the order of summation may differ.
      EXPECT_FLOAT_EQ(p.hypergrad_mut()->summary().l1, l1) << "the statistics must see the reduced buffer";
    }
  }
}

TEST(ParameterTapes, SynchronizeFailuresLeaveTheBufferUnchanged) {
  struct Case {
    const char* name;
    bool fail, nan;
    // The complete message, so the wrapping of the backend's text and the label of the non-finite
    // value are pinned as well.
    std::string expected;
  };
  const Case cases[] = {
      {"backend failure", true, false,
       TensorError::backend_failure("accumulator_synchronizer",
                                    "accumulator synchronization backend failed: link down")
           .message()},
      {"non-finite reduction", false, true, TensorError::non_finite_value("synchronized_accumulator", kNan).message()},
  };
  for (const Case& c : cases) {
    for (Tapes tapes : kAllTapes) {
      SCOPED_TRACE(std::string(c.name) + ", " + label(tapes));
      Parameter p = make_param(tapes);
      ASSERT_TRUE(p.accumulate(grad_one()));
      const auto before = accumulators(p);
      FakeSynchronizer sync;
      if (c.fail) sync.fail_with = "link down";
      sync.produce_nan = c.nan;
      std::size_t counter = 0;
      auto r = synchronize_parameter_accumulator(p, counter, sync);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.expected);
      // The fake doubles its input before failing. An unchanged accumulator means that the
      // reduction ran on a copy, written back only after it succeeded and proved finite.
      EXPECT_EQ(accumulators(p), before);
      EXPECT_EQ(sync.calls, 1) << "the first error ends the walk";
    }
  }
  // With both tapes a failure of the second reduction keeps the first one.
  Parameter p = make_param(Tapes::Both);
  ASSERT_TRUE(p.accumulate(grad_one()));
  const auto before = accumulators(p);
  FakeSynchronizer sync;
  sync.fail_with = "late";
  // Call index 1 is the second reduction, which is the realgrad buffer.
  sync.fail_on_call = 1;
  std::size_t counter = 0;
  ASSERT_FALSE(synchronize_parameter_accumulator(p, counter, sync).has_value());
  std::vector<float> doubled = before[0];
  for (float& x : doubled) x *= 2.0f;
  // The walk is atomic per buffer, not across both: after a late failure hypergrad is already
  // reduced and realgrad is not, so repeating the whole call would reduce hypergrad twice.
  EXPECT_EQ(accumulators(p)[0], doubled);
  EXPECT_EQ(accumulators(p)[1], before[1]);
}

}  // namespace
}  // namespace qn::nn
