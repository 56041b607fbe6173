// The desire automation: bias blending, integration histories, triggers and
// their cooldown.
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "desire_fixtures.h"
#include "nn/language/desire.h"

namespace qn::nn {
namespace {

using desiretest::lagrangian;
using namespace std::chrono_literals;

DesireMonotonicTime at(std::chrono::seconds s) { return DesireMonotonicTime{} + s; }

DesireStep integration(float penalty, float entropy = 1.0f) {
  DesireStep s;
  s.phase = DesirePhase::Integration;
  s.hypergrad_penalty = penalty;
  s.entropy = entropy;
  s.temperature = 0.7f;
  return s;
}

TEST(DesireAutomation, TriggersAfterMinSamplesAndEmptiesTheHistories) {
  DesireLagrangian l = lagrangian(3, /*min_samples=*/2, /*cooldown=*/0, /*score_thresh=*/0.0f);
  struct Expect {
    float penalty;
    bool trigger;
    std::size_t history_after;
  };
  // The second penalty fills the minimum of two samples, and the mean (0.5 + 1.5) / 2 = 1 clears
  // the threshold 0. The trigger empties both histories, so the next pair collects from zero
  // again. With a cooldown of 0 the second trigger may fall on the same instant as the first.
  const Expect steps[] = {{0.5f, false, 1}, {1.5f, true, 0}, {1.0f, false, 1}, {1.0f, true, 0}};
  for (const Expect& e : steps) {
    const DesireStepOutcome o = l.observe_step(integration(e.penalty), at(0s));
    EXPECT_EQ(o.trigger.has_value(), e.trigger);
    EXPECT_EQ(l.penalty_history().size(), e.history_after);
    EXPECT_EQ(l.entropy_history().size(), e.history_after);
    if (o.trigger) {
      EXPECT_EQ(o.trigger->samples, 2u);
      EXPECT_FLOAT_EQ(o.trigger->temperature, 0.7f);
      EXPECT_FLOAT_EQ(o.trigger->mean_entropy, 1.0f);
    }
  }
  EXPECT_EQ(l.trigger_count(), 2u);
  EXPECT_EQ(l.last_trigger(), at(0s));
}

TEST(DesireAutomation, TriggerReportsMeansAndIgnoresNonFinitePenalties) {
  DesireLagrangian l = lagrangian(3, 2, 0, 1.0f);
  EXPECT_FALSE(l.observe_step(integration(0.5f, 2.0f), at(0s)).trigger);
  EXPECT_FALSE(l.observe_step(integration(std::numeric_limits<float>::quiet_NaN(), -1.0f), at(0s)).trigger);
  EXPECT_EQ(l.penalty_history().size(), 1u);  // the NaN penalty is not recorded
  EXPECT_EQ(l.entropy_history().size(), 2u);  // the entropy -1 is recorded as 0
  // Mean penalty (0.5 + 1.0) / 2 = 0.75 is below the threshold 1.
  EXPECT_FALSE(l.observe_step(integration(1.0f, 1.0f), at(0s)).trigger);
  // Three penalties give (0.5 + 1.0 + 2.5) / 3, about 1.33, which clears the threshold 1. Four
  // entropies enter the other mean, because the step with the NaN penalty still recorded its
  // entropy; samples counts the penalties.
  const auto o = l.observe_step(integration(2.5f, 1.0f), at(0s));
  ASSERT_TRUE(o.trigger);
  EXPECT_EQ(o.trigger->samples, 3u);
  EXPECT_FLOAT_EQ(o.trigger->mean_penalty, (0.5f + 1.0f + 2.5f) / 3.0f);
  EXPECT_FLOAT_EQ(o.trigger->mean_entropy, (2.0f + 0.0f + 1.0f + 1.0f) / 4.0f);
}

// Finite penalties whose f32 sum overflows: their mean stays below a threshold
// above it, and a trigger reports it finite.
TEST(DesireAutomation, MeanOfPenaltiesWhoseSumOverflows) {
  // Already 2e38 + 2e38 is beyond the largest float, about 3.4e38. A plain float sum would make
  // the third mean infinite and trigger too early.
  DesireLagrangian l = lagrangian(3, /*min_samples=*/3, /*cooldown=*/0, /*score_thresh=*/2.5e38f);
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(l.observe_step(integration(2e38f), at(0s)).trigger);
  // The mean (2e38 * 2 + 3e38) / 3, about 2.33e38, is below 2.5e38.
  EXPECT_FALSE(l.observe_step(integration(3e38f), at(0s)).trigger);
  const auto o = l.observe_step(integration(3.4e38f), at(0s));  // mean 2.6e38
  ASSERT_TRUE(o.trigger);
  EXPECT_EQ(o.trigger->samples, 4u);
  EXPECT_FLOAT_EQ(o.trigger->mean_penalty, 2.6e38f);
}

TEST(DesireAutomation, CooldownCountsOnTheTimePointsPassedIn) {
  // One sample and a threshold of 0 make each step ready by itself, so the cooldown of 10 seconds
  // decides: the trigger at 100 sets the deadline 110.
  DesireLagrangian l = lagrangian(3, 1, 10, 0.0f);
  EXPECT_TRUE(l.observe_step(integration(1.0f), at(100s)).trigger);
  EXPECT_FALSE(l.observe_step(integration(1.0f), at(105s)).trigger);
  EXPECT_FALSE(l.observe_step(integration(1.0f), at(109s)).trigger);
  EXPECT_TRUE(l.observe_step(integration(1.0f), at(110s)).trigger);  // exactly the deadline passes
  EXPECT_EQ(l.trigger_count(), 2u);
  // A cooldown too long for the clock never passes.
  DesireLagrangian never = lagrangian(3, 1, std::numeric_limits<std::uint64_t>::max(), 0.0f);
  // The first trigger has no cooldown to wait for. After it, the time plus the cooldown lies
  // beyond the clock's range, and a deadline wrapped into the past would let the second step
  // through.
  EXPECT_TRUE(never.observe_step(integration(1.0f), at(0s)).trigger);
  EXPECT_FALSE(never.observe_step(integration(1.0f), DesireMonotonicTime::max()).trigger);
}

TEST(DesireAutomation, ObservationAndInjectionNeverTrigger) {
  DesireLagrangian l = lagrangian(3, 1, 0, 0.0f);
  for (DesirePhase phase : {DesirePhase::Observation, DesirePhase::Injection}) {
    // Under these settings the same step in the Integration phase would trigger at once, so the
    // phase alone holds it back.
    DesireStep s = integration(5.0f);
    s.phase = phase;
    EXPECT_FALSE(l.observe_step(s, at(0s)).trigger);
  }
  EXPECT_TRUE(l.penalty_history().empty());
}

TEST(DesireAutomation, BlendMovesTowardTheSourceAndDecaysOnZeros) {
  DesireLagrangian l = lagrangian(3);
  const std::vector<float> source = {1.0f, 3.0f, 0.0f};
  l.blend_automation_bias(source, 0.5f);
  // bias = 0.5 x (0.25, 0.75, 0), renormalised to sum 1.
  EXPECT_NEAR(l.automation_bias()[0], 0.25f, 1e-6f);
  EXPECT_NEAR(l.automation_bias()[1], 0.75f, 1e-6f);
  EXPECT_EQ(l.automation_bias()[2], 0.0f);
  const std::vector<float> zeros(3, 0.0f);
  l.blend_automation_bias(zeros, 0.35f);
  // An all-zero source adds nothing and cannot be normalised, so the bias shrinks to 0.65 of
  // itself, 0.4875 here, and no longer sums to 1.
  EXPECT_NEAR(l.automation_bias()[1], 0.75f * 0.65f, 1e-6f);
  // An empty source differs from zeros: it must not cause a second decay, to about 0.317.
  l.blend_automation_bias({}, 0.35f);  // nothing happens
  EXPECT_NEAR(l.automation_bias()[1], 0.75f * 0.65f, 1e-6f);
  // The five-entry source makes the bias grow from 3 entries to 5. At rate 1 nothing of the old
  // bias remains, and 2 / 2 = 1.
  const std::vector<float> longer = {0.0f, 0.0f, 0.0f, 0.0f, 2.0f};
  l.blend_automation_bias(longer, 1.0f);
  EXPECT_EQ(l.automation_bias(), (std::vector<float>{0, 0, 0, 0, 1}));
  const std::vector<float> with_inf = {std::numeric_limits<float>::infinity(), 1.0f};
  l.blend_automation_bias(with_inf, 0.5f);  // the source sums to +inf: its quotients are NaN and 0
  for (float b : l.automation_bias()) EXPECT_TRUE(std::isfinite(b));
}

TEST(DesireAutomation, ObservationStepsDecayOnAZeroAccumulator) {
  DesireLagrangian l = lagrangian(2);
  l.blend_automation_bias(std::vector<float>{1.0f, 1.0f}, 1.0f);
  DesireStep s;
  s.phase = DesirePhase::Observation;
  l.observe_step(s, at(0s));  // the accumulator is still all zeros
  // The blend at rate 1 left 0.5 for each token; the step scales it by 0.65 to 0.325.
  EXPECT_NEAR(l.automation_bias()[0], 0.5f * 0.65f, 1e-6f);
}

TEST(DesireAutomation, TopBias) {
  DesireLagrangian l = lagrangian(4);
  EXPECT_TRUE(l.top_bias(12).first.empty());
  // Normalised over the sum 7, tokens 1 and 3 tie at 3 / 7, and the lower index comes first.
  l.blend_automation_bias(std::vector<float>{1.0f, 3.0f, 0.0f, 3.0f}, 1.0f);
  const auto [tokens, scores] = l.top_bias(2);
  EXPECT_EQ(tokens, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_FLOAT_EQ(scores[0], 3.0f / 7.0f);
  // A count of 0 still returns one entry, the best one.
  EXPECT_EQ(l.top_bias(0).first, (std::vector<std::uint64_t>{1}));
}

}  // namespace
}  // namespace qn::nn
