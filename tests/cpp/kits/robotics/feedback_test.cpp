/*
 * Checks how runtime steps and vision samples become training data. The synchronizer reduces a
 * list of samples and one named channel of the fused frame to a snapshot. The learner takes a step
 * with an optional snapshot and returns averages over its recent history, weighting older steps
 * less. The episode builder feeds a learner of its own and groups the results into episodes, which
 * end on a final push or on flush, while the learner's history carries on across them.
 */
#include "kits/robotics/feedback.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace qn::robotics;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Writes the total to both the energy report and the telemetry so the two agree, with stability 1
// standing for a calm step.
RuntimeStep step_of(float total, std::unordered_map<std::string, std::vector<float>> coordinates = {}) {
  RuntimeStep s;
  s.frame.coordinates = std::move(coordinates);
  s.energy.total = total;
  s.telemetry.stability = 1.0f;
  s.telemetry.energy = total;
  return s;
}

TEST(VisionFeedbackSynchronizer, SnapshotStatistics) {
  // With samples of energy 1 and 3 the mean is 2 and the RMS is sqrt((1 + 9) / 2) = sqrt(5).
  // Channel arm has length 5, which makes the alignment 2 / 5 = 0.4.
  const RuntimeStep step = step_of(0.0f, {{"arm", {3.0f, 4.0f}}, {"zero", {0.0f, 0.0f}}});
  const VisionSample samples[] = {{1.0f, 0.0f, 0.0f, 0.0f}, {3.0f, 1.0f, 1.0f, 1.0f}};
  auto s = VisionFeedbackSynchronizer("arm").sync(step, samples);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->energy_mean, 2.0f);
  EXPECT_EQ(s->energy_rms, std::sqrt(5.0f));
  EXPECT_EQ(s->chroma_r, 0.5f);
  EXPECT_EQ(s->sensor_norm, 5.0f);
  EXPECT_EQ(s->alignment, 0.4f);
  EXPECT_EQ(s->metrics().size(), 7u);
  EXPECT_EQ(s->metrics().at("vision.chroma.b"), 0.5f);

  // No samples, or a channel of length zero, must give 0 where a plain division would give NaN or
  // infinity.
  auto none = VisionFeedbackSynchronizer("arm").sync(step, {});
  EXPECT_EQ(none->energy_mean, 0.0f);
  EXPECT_EQ(none->alignment, 0.0f);
  EXPECT_EQ(VisionFeedbackSynchronizer("zero").sync(step, samples)->alignment, 0.0f);

  auto missing = VisionFeedbackSynchronizer("cam").sync(step, samples);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to synchronise vision feedback: channel 'cam' missing from fused frame");
}

TEST(VisionFeedbackSynchronizer, PatchClamps) {
  // Values that are too small are raised to a floor: 1e-6 for coherence and tension, 1 for depth.
  // NaN lands on the same floor instead of being stored.
  VisionFeedbackSynchronizer s("arm", 0.0f, -1.0f, 0);
  EXPECT_EQ(s.coherence(), 1e-6f);
  EXPECT_EQ(s.tension(), 1e-6f);
  EXPECT_EQ(s.depth(), 1u);
  s.set_patch(kNaN, 2.5f, 7);
  EXPECT_EQ(s.coherence(), 1e-6f);
  EXPECT_EQ(s.tension(), 2.5f);
  EXPECT_EQ(s.depth(), 7u);
}

TEST(TemporalFeedbackLearner, ConstructorChecks) {
  struct Case {
    std::size_t horizon, capacity;
    float discount;
    const char* message;
  };
  // The rows fix the order of the checks. The last one breaks all three rules and reports the
  // capacity; the first has a bad horizon and a bad discount and reports the horizon.
  const Case cases[] = {
      {0, 1, 0.0f, "temporal horizon must be positive"},
      {1, 1, 0.0f, "discount factor must be in the range (0, 1]"},
      {1, 1, 1.5f, "discount factor must be in the range (0, 1]"},
      {1, 1, kNaN, "discount factor must be in the range (0, 1]"},
      {0, 0, kNaN, "episode capacity must be positive"},
  };
  for (const Case& c : cases) {
    auto b = ZSpaceTrainerEpisodeBuilder::create(c.horizon, c.discount, c.capacity);
    ASSERT_FALSE(b) << c.message;
    EXPECT_EQ(b.error().message(), std::string("temporal feedback trainer error: ") + c.message);
    // The learner takes no capacity, so it can only be compared on rows where the capacity is
    // valid. Both types must then give the same text.
    if (c.capacity > 0) {
      EXPECT_EQ(TemporalFeedbackLearner::create(c.horizon, c.discount).error().message(), b.error().message());
    }
  }
  EXPECT_TRUE(TemporalFeedbackLearner::create(3, 1.0f));
}

TEST(TemporalFeedbackLearner, DiscountedValues) {
  auto learner = TemporalFeedbackLearner::create(8, 0.5f);
  RuntimeStep older = step_of(2.0f);
  older.commands["halt"] = 1.0f;
  older.halted = true;
  learner->push(older, nullptr);
  // The newest step weighs 1 and the one before it 0.5, so the energy is (4 + 0.5 * 2) / 1.5. The
  // newest step has no halt command and counts as 0, yet its weight stays in the divisor: 0.5 /
  // 1.5.
  const TemporalFeedbackSummary s = learner->push(step_of(4.0f), nullptr);
  EXPECT_EQ(s.discounted_energy, 5.0f / 1.5f);
  EXPECT_EQ(s.partial.weight, 1.5f);
  EXPECT_EQ(s.commands.at("halt"), 0.5f / 1.5f);
  EXPECT_EQ(s.partial.metrics.at("feedback.command.halt"), 0.5f / 1.5f);
  // Without any snapshot the alignment is absent, not zero, and its metric key is left out as
  // well.
  EXPECT_FALSE(s.discounted_alignment.has_value());
  EXPECT_FALSE(s.partial.metrics.contains("vision.alignment.discounted"));
  // The older step was halted but listed no anomalies, and the score stays at 0.
  EXPECT_EQ(s.anomaly_score, 0.0f);
}

TEST(TemporalFeedbackLearner, GradientInChannelOrder) {
  RuntimeStep step = step_of(4.0f, {{"a", {1.0f}}, {"b", {3.0f}}});
  step.energy.per_channel = {{"b", 3.0f}, {"a", 1.0f}};
  step.energy.gravitational_per_channel = {{"a", -2.0f}};
  step.telemetry.anomalies = {"instability", "norm_overflow"};
  step.telemetry.failsafe = true;
  step.halted = true;
  VisionFeedbackSnapshot vision;
  vision.alignment = 0.25f;
  vision.energy_rms = 0.75f;
  // A horizon of 1 leaves just this step in the average, so the figures appear undiluted.
  auto learner = TemporalFeedbackLearner::create(1, 1.0f);
  const TemporalFeedbackSummary s = learner->push(step, &vision);
  // Channel a contributes 3 from its energy of 1 and gravity of -2, channel b contributes 3, and
  // the snapshot's alignment and RMS follow.
  EXPECT_EQ(s.partial.gradient, (std::vector<float>{3.0f, 3.0f, 0.25f, 0.75f}));
  EXPECT_EQ(s.anomaly_score, 4.0f);
  EXPECT_EQ(s.discounted_alignment, 0.25f);
  EXPECT_EQ(s.partial.metrics.at("sensor.norm.mean"), 2.0f);
  EXPECT_EQ(s.partial.metrics.at("psi.anomalies"), 2.0f);
}

TEST(ZSpaceTrainerEpisodeBuilder, RefusedPushLeavesTheLearner) {
  auto b = ZSpaceTrainerEpisodeBuilder::create(4, 0.5f, 1);
  ASSERT_TRUE(b->push(step_of(2.0f), nullptr, false));
  // Capacity is checked before the learner sees the step. Had the total of 100 entered the
  // history, the average of 5 / 1.5 further down would be far larger.
  auto refused = b->push(step_of(100.0f), nullptr, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "temporal feedback trainer error: episode capacity exceeded before flush");
  EXPECT_EQ(b->bridge().learner().history_len(), 1u);
  std::optional<TrainerEpisode> e = b->flush();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->length, 1u);
  EXPECT_EQ(e->average_memory, 2.0f);
  EXPECT_EQ(b->held(), 0u);
  EXPECT_EQ(b->bridge().learner().history_len(), 1u);  // flush keeps the history
  auto next = b->push(step_of(4.0f), nullptr, true);
  // The outer result says the push was accepted; the inner optional holds an episode because the
  // final flag closed it.
  ASSERT_TRUE(next && *next);
  // The history kept across the flush still holds the first step, hence (4 + 0.5 * 2) / 1.5. With
  // no channels and no snapshot, the gradient is that one number.
  EXPECT_EQ((*next)->samples[0].metrics.memory, 5.0f / 1.5f);
  EXPECT_EQ((*next)->samples[0].metrics.gradient, std::vector<float>{5.0f / 1.5f});
  EXPECT_FALSE(b->flush());
}

}  // namespace
