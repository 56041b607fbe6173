// The desire Lagrangian's step, phases, temperature, normalisation and the
// Schrodinger boost.
#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desire_fixtures.h"
#include "nn/module/execution.h"
#include "nn/language/desire.h"
#include "nn/language/schrodinger.h"
#include "telemetry/telemetry_hub.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using desiretest::coupled;
using desiretest::fields;
using desiretest::identity_kernel;
using desiretest::lagrangian;
using desiretest::modulo_bridge;
using desiretest::no_hint;
using tensor::optest::OpCapture;

// Steps small DesireLagrangian objects and checks both what a step returns and what it leaves in
// the object. A test takes a Lagrangian from the shared fixtures, changes its public settings
// before stepping, and then calls step(), which advances the phase, the accumulator and the step
// counter together. The later tests call TemperatureController, desire_normalise and
// schrodinger_boost directly with non-finite, overflowing, tiny or empty input. Where a test asks
// which softmax path ran, an OpCapture has to be open before the step, since the answer is read
// from the recorded operations.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Logits rise strictly with the token index, so there are no ties: v = 4 gives {0, 0.1, 0.2, 0.3}
// and the last token is the most probable.
std::vector<float> ramp_logits(std::size_t v) {
  std::vector<float> l(v);
  for (std::size_t i = 0; i < v; ++i) l[i] = 0.1f * static_cast<float>(i);
  return l;
}

TEST(DesireLagrangian, BindFieldsChecksLengths) {
  // Builds a new geometry for each call, so no case depends on what an earlier bind_fields did
  // with its argument.
  auto geometry = [] { return *SymbolGeometry::create(identity_kernel(3), identity_kernel(3)); };
  auto temp = TemperatureController::create(3.5f, 0.0f, 0.1f, 2.0f);
  // Both the repression field and the bridge have length 2 against a vocabulary of 3. The expected
  // message therefore also fixes the order of the checks: repression is reported before the
  // bridge.
  auto r1 = DesireLagrangian::bind_fields(geometry(), *RepressionField::create({0, 0}), modulo_bridge(2, 1), temp);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().message(), "invalid value: repression field must match vocabulary");
  auto r2 = DesireLagrangian::bind_fields(geometry(), *RepressionField::create({0, 0, 0}), modulo_bridge(2, 1), temp);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().message(), "invalid value: semantic bridge must align with vocabulary");
  auto ok = DesireLagrangian::bind_fields(geometry(), *RepressionField::create({0, 0, 0}), modulo_bridge(3, 1), temp);
  ASSERT_TRUE(ok);
  // None of these control values is passed to bind_fields directly; the target entropy equals the
  // 3.5 given to the controller above.
  EXPECT_EQ(ok->control.penalty_gain, 1.0f);
  EXPECT_EQ(ok->control.target_entropy, 3.5f);
  EXPECT_EQ(ok->control.learning_rate_max, 0.003f);
  EXPECT_EQ(ok->control.quality_gain, 4.0f);
  EXPECT_EQ(ok->epsilon, 1e-6f);
  EXPECT_EQ(ok->phase(), DesirePhase::Observation);
  EXPECT_EQ(ok->observation_accumulator(), std::vector<float>(3, 0.0f));
}

// The phase follows from the count before the step, so the first call is step 0 and 301 calls end
// at a count of 301.
TEST(DesireLagrangian, PhasesWithDefaultSchedules) {
  DesireLagrangian l = lagrangian(4);
  const auto logits = ramp_logits(4);
  struct Mark {
    std::uint64_t step;
    DesirePhase phase;
  };
  // Marks sit on both sides of each boundary: 127 is the last Observation step and 128 the first
  // Injection step, and 255 and 256 do the same for Integration. Keep them sorted by step, because
  // the loop compares against the next mark alone.
  const Mark marks[] = {{0, DesirePhase::Observation}, {127, DesirePhase::Observation}, {128, DesirePhase::Injection},
                        {255, DesirePhase::Injection},  {256, DesirePhase::Integration}, {300, DesirePhase::Integration}};
  std::size_t next = 0;
  for (std::uint64_t s = 0; s <= 300; ++s) {
    auto step = l.step(logits, 0, no_hint());
    ASSERT_TRUE(step) << s;
    // The bound is tested first, since next equals the size of the table once the last mark has
    // matched.
    if (next < std::size(marks) && marks[next].step == s) {
      EXPECT_EQ(step->phase, marks[next].phase) << s;
      ++next;
    }
    if (step->phase != DesirePhase::Integration) {
      EXPECT_EQ(step->hypergrad_penalty, 0.0f) << s;
    }
  }
  // Without this check a mark that the loop never reached would pass unnoticed.
  EXPECT_EQ(next, std::size(marks));
  EXPECT_EQ(l.step_count(), 301u);
}

// Short horizons let three calls pass through the three phases: step 0 is Observation, step 1
// Injection and step 2 Integration.
TEST(DesireLagrangian, PhasesWithThePythonStyleConfiguration) {
  DesireLagrangian l = lagrangian(3);
  // A ramp of length 1 is 0 at step 0 and at its end value from step 1 on, so alpha goes from 0 to
  // 0.2 and beta from 0 to 0.1 between the first two calls.
  l.alpha = WeightSchedule::linear(0.0f, 0.2f, 1);
  l.beta = WeightSchedule::linear(0.0f, 0.1f, 1);
  l.gamma = WeightSchedule::constant(0.05f);
  l.lambda = WeightSchedule::constant(0.02f);
  l.observation_horizon = 1;
  l.integration_horizon = 2;
  const std::vector<float> logits = {1.0f, 0.0f, -1.0f};

  auto s0 = l.step(logits, 0, no_hint());
  ASSERT_TRUE(s0);
  EXPECT_EQ(s0->phase, DesirePhase::Observation);
  EXPECT_EQ(s0->weights.alpha, 0.0f);
  // After the first step the accumulator holds max(1 - p, 0) x observation_gain.
  for (std::size_t i = 0; i < 3; ++i) {
    // Step results are in candidate order but the accumulator is indexed by token, hence the
    // lookup through indices. The softmax of {1, 0, -1} is about {0.665, 0.245, 0.090}, which
    // leaves {0.335, 0.755, 0.910} in the accumulator and puts token 2 first in the avoidance
    // list.
    EXPECT_FLOAT_EQ(l.observation_accumulator()[s0->indices[i]], 1.0f - s0->probabilities[i]);
  }
  ASSERT_TRUE(s0->avoidance.has_value());
  EXPECT_EQ(s0->avoidance->tokens.front(), 2u);  // the least probable token is avoided most
  // Has to be read before the next step changes the accumulator. The values above sum to 2, so the
  // normalised bias is about {0.167, 0.378, 0.455}.
  const std::vector<float> seeded = desire_normalise(l.observation_accumulator());

  // The desire bias at step 1 starts from the normalised accumulator of step 0.
  const std::vector<float> bias_before = seeded;
  auto s1 = l.step(logits, 0, no_hint());
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->phase, DesirePhase::Injection);
  EXPECT_FLOAT_EQ(s1->weights.alpha, 0.2f);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::uint64_t t = s1->indices[i];
    // offset = desire x alpha + gamma x sem + beta x par + alpha x syn (previous token 0).
    const float syn = l.geometry().syntactic.value(0, t), par = l.geometry().paradigm.value(0, t);
    // With no hint the two concepts weigh 0.5 each, and the fixture's log couplings are 0, so sem
    // is 0 for each token.
    const float sem = l.bridge().expected_log_coupling(t, std::vector<float>{0.5f, 0.5f});
    // Token 0 meets its own entry in the identity kernels, so syn and par are 0 there. The other
    // tokens get the default ln(1e-6), about -13.8, which makes their kernel part 0.3 x -13.8,
    // near -4.1. The repression term is written out as 0 because the fixture's field is zero.
    const float want = bias_before[t] * 0.2f + ((0.05f * sem + ((0.1f * par + 0.2f * syn) - 0.02f * 0.0f)) + 0.0f);
    EXPECT_NEAR(s1->logit_offsets[i], want, 1e-5f) << i;
  }
  auto s2 = l.step(logits, 0, no_hint());
  ASSERT_TRUE(s2);
  EXPECT_EQ(s2->phase, DesirePhase::Integration);
  EXPECT_GT(s2->hypergrad_penalty, 0.0f);
}

// Two different failures run on one object, and the checks at the end compare it with a freshly
// built one. A caller can therefore correct its input and step again.
TEST(DesireLagrangian, FailuresLeaveTheStateUnchanged) {
  DesireLagrangian l = lagrangian(3);
  const std::vector<float> short_logits = {1.0f, 2.0f};
  auto bad = l.step(short_logits, 0, no_hint());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid value: LM logits must match vocabulary");
  // The logits now have the right length, so the step gets past the length check and fails on the
  // empty candidate list.
  l.top_k = 0;
  auto none = l.step(ramp_logits(3), 0, no_hint());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "invalid value: no candidate tokens available for desire step");
  EXPECT_EQ(l.step_count(), 0u);
  EXPECT_EQ(l.observation_accumulator(), std::vector<float>(3, 0.0f));
  EXPECT_EQ(l.temperature_controller().temperature, 1.0f);
}

TEST(DesireLagrangian, TopKOrdersByLogitWithTiesInTokenOrder) {
  struct Case {
    std::vector<float> logits;
    std::uint64_t k;
    std::vector<std::uint64_t> want;
  };
  // Tokens 1, 2 and 4 tie at 2.0, and k = 2 keeps the two lowest indices. A k of 9 over five
  // tokens returns five. NaN logits sort behind the finite ones, in token order among themselves,
  // which puts tokens 0 and 2 last in the third case.
  const Case cases[] = {
      {{0.5f, 2.0f, 2.0f, -1.0f, 2.0f}, 2, {1, 2}},
      {{0.5f, 2.0f, 2.0f, -1.0f, 2.0f}, 9, {1, 2, 4, 0, 3}},
      {{kNaN, 1.0f, kNaN, 3.0f, 0.0f}, 5, {3, 1, 4, 0, 2}},
  };
  for (const Case& c : cases) {
    DesireLagrangian l = lagrangian(c.logits.size());
    l.top_k = c.k;
    auto s = l.step(c.logits, 0, no_hint());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->indices, c.want);
    EXPECT_EQ(s->probabilities.size(), c.want.size());
  }
  // With top_k left alone the candidates stay in token order, although the ramp makes token 2 the
  // most probable.
  DesireLagrangian all = lagrangian(3);
  auto s = all.step(ramp_logits(3), 0, no_hint());
  EXPECT_EQ(s->indices, (std::vector<std::uint64_t>{0, 1, 2}));
}

// Adjusted logits that are not finite leave the tensor softmax; an infinite gamma produces them
// through the offsets. Raw NaN or +inf logits are dealt with earlier and still take the tensor
// path.
TEST(DesireLagrangian, DistributionPaths) {
  struct Case {
    const char* name;
    std::vector<float> logits;
    std::vector<float> couplings;
    float gamma;
    bool tensor_path;
    std::vector<float> want;
  };
  // Softmax denominator for {1, 0, -1} after dividing by e, so the largest probability is 1 / z,
  // about 0.665. With the NaN token out, the gap of 2 gives 1 / (1 + e^-2) = 0.8808.
  const float z = 1.0f + std::exp(-1.0f) + std::exp(-2.0f);
  const Case cases[] = {
      {"finite", {1.0f, 0.0f, -1.0f}, {0, 0, 0}, 0.0f, true, {1 / z, std::exp(-1.0f) / z, std::exp(-2.0f) / z}},
      // A raw NaN logit gets the log-probability floor; the others keep their ratio.
      {"NaN logit", {1.0f, kNaN, -1.0f}, {0, 0, 0}, 0.0f, true, {0.8807971f, 0.0f, 0.1192029f}},
      // A raw +inf logit takes the candidate mass before the offsets.
      {"+inf logit", {0.0f, kInf, 1.0f}, {0, 0, 0}, 0.0f, true, {1e-6f, 0.999998f, 1e-6f}},
      {"+inf offset takes the mass", {0.0f, 0.0f, 0.0f}, {0, 2, -1}, kInf, false, {0, 1, 0}},
      {"NaN offsets get no mass", {0.0f, 1.0f, 2.0f}, {0, 0, 0}, kInf, false, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    DesireLagrangian l = coupled(c.couplings, c.gamma);
    OpCapture capture;
    auto s = l.step(c.logits, 0, no_hint());
    ASSERT_TRUE(s) << c.name;
    bool softmax_op = false;
    // The presence of a row_softmax operation is what tells the two paths apart.
    for (const auto& op : capture.ops()) softmax_op = softmax_op || op.op == "row_softmax";
    EXPECT_EQ(softmax_op, c.tensor_path) << c.name;
    ASSERT_EQ(s->probabilities.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(s->probabilities[i], c.want[i], 1e-5f) << c.name << " " << i;
    // Entropy has to be finite even in the last case, where the probabilities are all 0 and a
    // plain 0 x log 0 would be NaN.
    EXPECT_TRUE(std::isfinite(s->entropy)) << c.name;
    EXPECT_GE(s->temperature, 0.1f);
    EXPECT_LE(s->temperature, 2.0f);
  }
  // Observation weights are 0 and the temperature 1: no offsets, so "finite" is the logits' softmax.
  DesireLagrangian l = lagrangian(3);
  auto s = l.step(std::vector<float>{1.0f, 0.0f, -1.0f}, 0, no_hint());
  EXPECT_EQ(s->logit_offsets, std::vector<float>(3, 0.0f));
}

// A counter that wrapped to 0 would send the object back to the Observation phase; at the largest
// value it stays where it is.
TEST(DesireLagrangian, StepCounterSaturates) {
  DesireLagrangian l = lagrangian(2);
  l.set_step_count(std::numeric_limits<std::uint64_t>::max());
  ASSERT_TRUE(l.step(ramp_logits(2), 0, no_hint()));
  EXPECT_EQ(l.step_count(), std::numeric_limits<std::uint64_t>::max());
}

TEST(DesireLagrangian, SoftmaxFollowsTheContextBackend) {
  DesireLagrangian l = lagrangian(3);
  ExecutionContext ctx;
  ctx.softmax = 1;
  // The guard needs a name: a temporary would be destroyed at the end of this statement, before
  // the step runs.
  auto guard = ExecutionContext::enter(ctx);
  OpCapture capture;
  ASSERT_TRUE(l.step(ramp_logits(3), 0, no_hint()));
  bool softmax_op = false;
  for (const auto& op : capture.ops()) softmax_op = softmax_op || op.op == "row_softmax";
  EXPECT_TRUE(softmax_op);
}

// An accumulated value is (1 - p) x gain, here at most 1e-5 and so ten times below 1e-4. No token
// qualifies, and the optional stays empty where a list might be expected.
TEST(DesireLagrangian, AvoidanceNeedsValuesAbove1e4) {
  DesireLagrangian l = lagrangian(2);
  l.control.observation_gain = 1e-5f;  // every accumulated value stays below 1e-4
  auto s = l.step(ramp_logits(2), 0, no_hint());
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->avoidance.has_value());
}

TEST(TemperatureController, ConstructionAndBounds) {
  struct Case {
    float target, eta, min, max;
    float want_temperature, want_min, want_max, want_target, want_eta;
  };
  // The start temperature is 1 clamped into the bounds: [2, 3] gives 2 and [0.2, 0.5] gives 0.5.
  // Zero bounds rise to 0.001, a zero target to 1e-4, and a negative eta becomes 0. NaN arguments
  // end on the same values.
  const Case cases[] = {
      {3.5f, 0.1f, 0.1f, 2.0f, 1.0f, 0.1f, 2.0f, 3.5f, 0.1f},
      {0.0f, -1.0f, 0.0f, 0.0f, 0.001f, 0.001f, 0.001f, 1e-4f, 0.0f},
      {1.0f, 0.1f, 2.0f, 3.0f, 2.0f, 2.0f, 3.0f, 1.0f, 0.1f},
      {1.0f, 0.1f, 0.2f, 0.5f, 0.5f, 0.2f, 0.5f, 1.0f, 0.1f},
      {kNaN, kNaN, kNaN, kNaN, 0.001f, 0.001f, 0.001f, 1e-4f, 0.0f},
  };
  for (const Case& c : cases) {
    const auto t = TemperatureController::create(c.target, c.eta, c.min, c.max);
    EXPECT_FLOAT_EQ(t.temperature, c.want_temperature);
    EXPECT_FLOAT_EQ(t.min, c.want_min);
    EXPECT_FLOAT_EQ(t.max, c.want_max);
    EXPECT_FLOAT_EQ(t.target_entropy, c.want_target);
    EXPECT_FLOAT_EQ(t.eta, c.want_eta);
    EXPECT_LE(t.min, t.max);
  }
}

TEST(TemperatureController, UpdateStaysInBounds) {
  // Four equal probabilities have entropy ln 4, which is the target set below, so the entropy
  // error is 0.
  const float uniform4[] = {0.25f, 0.25f, 0.25f, 0.25f};
  auto t = TemperatureController::create(std::log(4.0f), 0.5f, 0.5f, 1.5f);
  EXPECT_FLOAT_EQ(t.update(uniform4, std::nullopt), 1.0f);  // H equals the target: no change
  const float peaked[] = {1.0f, 0.0f};
  for (int i = 0; i < 20; ++i) t.update(peaked, std::nullopt);
  EXPECT_FLOAT_EQ(t.temperature, 0.5f);
  telemetry::SoftlogicZFeedback f;
  f.psi_total = 1.0f;
  f.drift = 100.0f;
  f.z_signal = kNaN;
  f.scale = std::make_pair(1.0f, -50.0f);
  const std::optional<telemetry::SoftlogicZFeedback> fb = f;
  // Repeated updates let the running drift average build up under extreme feedback. A NaN
  // temperature would fail both comparisons, so the bounds also prove that the result is a number.
  for (int i = 0; i < 50; ++i) {
    const float got = t.update(uniform4, fb);
    EXPECT_GE(got, 0.5f);
    EXPECT_LE(got, 1.5f);
  }
  telemetry::SoftlogicZFeedback g;
  g.z_signal = 2.0f;
  // Zero eta and an entropy at the target leave the feedback as the sole influence, and the wide
  // bounds keep clamping from hiding it. The new controller also starts its drift average from 0.
  t = TemperatureController::create(std::log(4.0f), 0.0f, 0.001f, 10.0f);
  // exp(-0.35 x 2) x (1 + 0) / (1 + 0.35 x (max(-ema, 0) + 2)), ema = 0.2 x (0 - 2) = -0.4.
  const float want = 1.0f * std::exp(-0.35f * 2.0f) * 1.0f / (1.0f + 0.35f * (0.4f + 2.0f));
  // In numbers this is 0.4966 / 1.84, about 0.2699.
  EXPECT_NEAR(t.update(uniform4, g), want, 1e-6f);
  EXPECT_NEAR(t.drift_ema, -0.4f, 1e-6f);
}

TEST(DesireNormalise, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<float> values;
    std::vector<float> want;
  };
  // Negative and NaN values count as 0, so {NaN, 1, 1} shares out as {0, 0.5, 0.5}. A sum of 2e-8
  // is treated as no mass at all. 3e38 + 1e38 exceeds the largest float, yet the shares still come
  // out as 0.75 and 0.25.
  const Case cases[] = {
      {"all zero", {0, 0, 0}, {0, 0, 0}},
      {"all negative", {-1, -2}, {0, 0}},
      {"plain", {1, 3}, {0.25f, 0.75f}},
      {"NaN counts as 0", {kNaN, 1, 1}, {0, 0.5f, 0.5f}},
      {"+inf takes the mass", {1, kInf, -kInf}, {0, 1, 0}},
      {"tiny sum", {1e-8f, 1e-8f}, {0, 0}},
      {"finite values whose sum overflows", {3e38f, 1e38f, 0}, {0.75f, 0.25f, 0}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desire_normalise(c.values), c.want) << c.name;
  }
}

TEST(SchrodingerBoost, EdgeCases) {
  using Rows = std::vector<std::vector<SparseKernel::Entry>>;
  // The paradigm rows are empty, so the tests vary the syntactic kernel alone.
  auto build = [](Rows syn_rows) {
    const std::size_t v = syn_rows.size();
    auto syn = *SparseKernel::from_rows(syn_rows, 1e-6f);
    auto par = *SparseKernel::from_rows(Rows(v), 1e-6f);
    return *SymbolGeometry::create(std::move(syn), std::move(par));
  };
  const DesireWeights zero{};
  const std::vector<float> c = {1.0f};
  const auto repression = *RepressionField::create({0, 0, 0});
  const auto bridge = modulo_bridge(3, 1);
  // Every row holds (u, ln 1): every amplitude is 1.000001 and every boost 0.
  const auto self = build({{{0, 1.0f}}, {{1, 1.0f}}, {{2, 1.0f}}});
  // Zero iterations still return one entry per token, not an empty vector.
  EXPECT_EQ(schrodinger_boost(self, repression, bridge, zero, c, 0), std::vector<float>(3, 0.0f));
  for (float b : schrodinger_boost(self, repression, bridge, zero, c, 1)) EXPECT_EQ(b, 0.0f);
  // An empty row ends at 1e-6; a column of V or more carries nothing.
  const auto gaps = build({{{0, 1.0f}}, {}, {{7, 1.0f}}});
  const auto b = schrodinger_boost(gaps, repression, bridge, zero, c, 2);
  EXPECT_NEAR(b[0], 0.0f, 1e-6f);
  // Token 1 has no entries and token 2 points at column 7 of a vocabulary of 3, so both get the
  // same boost, about -13.8, while token 0 stays near 0.
  EXPECT_NEAR(b[1], std::log(1e-6f) - std::log(1.0f + 1e-6f + 1e-6f), 1e-3f);
  EXPECT_FLOAT_EQ(b[1], b[2]);
}

TEST(SchrodingerBoost, IterationsEnterTheOffsets) {
  DesireLagrangian with = lagrangian(3), without = lagrangian(3);
  with.schrodinger_iterations = 1;
  auto a = with.step(ramp_logits(3), 0, no_hint());
  auto b = without.step(ramp_logits(3), 0, no_hint());
  ASSERT_TRUE(a && b);
  // Identity kernels give every token the same amplitude: the boost is 0 everywhere.
  EXPECT_EQ(a->logit_offsets, b->logit_offsets);
}

}  // namespace
}  // namespace qn::nn
