// Desire trainer and roundtable bridges, the telemetry bundle and the desire
// step-metric writers.
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "nn/train/metrics/desire_metrics.h"
#include "nn/language/bridges.h"

namespace qn::nn {

// Holds a bridge's lock while `body` runs; a throwing body poisons it.
struct DesireBridgeTestAccess {
  template <class F>
  static void hold_records(DesireTrainerBridge& b, F&& body) {
    // The body runs while the guard is alive. If it throws, the guard is released during
    // unwinding, and that is what marks the lock as poisoned.
    auto guard = b.records_.lock();
    body();
  }
  template <class F>
  static void hold_pending(DesireRoundtableBridge& b, F&& body) {
    // Pending records and the latest impulse sit behind separate locks in parts_, which copies of
    // a handle share. Each can therefore be poisoned without the other.
    auto guard = b.parts_->pending.lock();
    body();
  }
  template <class F>
  static void hold_latest(DesireRoundtableBridge& b, F&& body) {
    auto guard = b.parts_->latest.lock();
    body();
  }
};

namespace {

using namespace std::chrono_literals;

DesireWallTime at(int seconds) { return DesireWallTime{} + std::chrono::seconds(seconds); }

DesireStepOutcome outcome(DesirePhase phase, DesireWeights w, float entropy = 1.0f, float temperature = 1.0f,
                          float penalty = 0.0f, std::optional<DesireTrigger> trigger = std::nullopt) {
  DesireStepOutcome o;
  o.step.phase = phase;
  o.step.weights = w;
  o.step.entropy = entropy;
  o.step.temperature = temperature;
  o.step.hypergrad_penalty = penalty;
  o.step.indices = {3, 1};
  o.step.probabilities = {0.75f, 0.25f};
  o.trigger = std::move(trigger);
  return o;
}

TEST(DesireRoundtableImpulse, MultipliersFromWeights) {
  struct Case {
    // The weights stand in the order alpha, beta, gamma, lambda. Alpha acts on above, gamma on
    // here and beta on beneath.
    DesireWeights w;
    float blend, drift_gain;
    float above, here, beneath, drift;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Each multiplier is 1 + blend * (share - 1/3), where the share is the weight over the sum of
  // alpha, beta and gamma. The first case has the shares 1, 0, 0: above is 1 + 0.35 * 2/3 = 1.2333
  // and the others are 1 - 0.35 / 3 = 0.8833. With all weights 0 the shares are 0 as well. In the
  // third case 1 + 2/3 would be 1.6667, but the multiplier is capped at 1.65. Drift is
  // tanh(lambda) * drift_gain.
  const Case cases[] = {
      {{1, 0, 0, 0.5f}, 0.35f, 0.35f, 1.2333333f, 0.8833333f, 0.8833333f, std::tanh(0.5f) * 0.35f},
      {{0, 0, 0, 0}, 0.35f, 0.35f, 0.8833333f, 0.8833333f, 0.8833333f, 0.0f},
      {{0, 1, 0, 0}, 1.0f, 0.35f, 2.0f / 3.0f, 2.0f / 3.0f, 1.65f, 0.0f},
      // Negative and NaN weights count as 0; the drift follows lambda's sign.
      {{-2, nan, 1, -100}, 0.35f, 1.0f, 0.8833333f, 1.2333333f, 0.8833333f, -1.0f},
      // Finite weights whose f32 sum overflows keep their shares.
      {{3e38f, 3e38f, 0, 0}, 1.0f, 0.35f, 1.1666667f, 2.0f / 3.0f, 1.1666667f, 0.0f},
      {{3e38f, 1e38f, 2e38f, 0}, 1.0f, 0.35f, 1.1666667f, 1.0f, 0.8333333f, 0.0f},
  };
  // The last case has the shares 3/6, 1/6 and 2/6, which give 1.1667 for above, 0.8333 for beneath
  // and 1 for here. Adding the raw floats would give infinity and shares of 0.
  for (const Case& c : cases) {
    const DesireRoundtableImpulse i = desire_roundtable_impulse(c.w, c.blend, c.drift_gain, at(1));
    EXPECT_NEAR(i.above, c.above, 1e-5f);
    EXPECT_NEAR(i.here, c.here, 1e-5f);
    EXPECT_NEAR(i.beneath, c.beneath, 1e-5f);
    EXPECT_NEAR(i.drift, c.drift, 1e-5f);
    EXPECT_EQ(i.wall_time, at(1));
  }
  // Ties the expression used for the expected drift to a plain number: tanh(0.5) is about 0.4621,
  // times 0.35 about 0.1617.
  EXPECT_NEAR(std::tanh(0.5f) * 0.35f, 0.1617f, 1e-4f);
}

template <class F>
void throw_while_holding(F&& hold) {
  // The exception passes through the guard inside hold and ends here, so the test goes on with a
  // poisoned bridge.
  EXPECT_THROW(hold([] { throw std::runtime_error("holder failed"); }), std::runtime_error);
}

template <class T>
void expect_poisoned(const tensor::Result<T>& r, const char* label) {
  // A failed ASSERT returns from this helper alone, not from the calling test. It keeps error()
  // from being asked of a result that holds a value.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), tensor::TensorError::Kind::InvalidValue);
  EXPECT_STREQ(r.error().label(), label);
}

TEST(DesireTrainerBridge, HolderFailurePoisonsTheQueue) {
  DesireTrainerBridge b;
  // This record gives the queue a length of 1, so the 0 read after poisoning comes from the
  // failure and not from a queue that was empty anyway.
  ASSERT_TRUE(b.record(outcome(DesirePhase::Observation, {}), at(1)));
  // A holder that returns normally leaves the lock usable.
  DesireBridgeTestAccess::hold_records(b, [] {});
  EXPECT_EQ(b.len(), 1u);
  throw_while_holding([&](auto body) { DesireBridgeTestAccess::hold_records(b, body); });
  // len and is_empty return plain values and cannot carry an error, so a poisoned queue looks
  // empty to them. Callers learn of the failure from record or drain_summary.
  EXPECT_EQ(b.len(), 0u);
  EXPECT_TRUE(b.is_empty());
  expect_poisoned(b.drain_summary(), "desire trainer bridge poisoned");
  expect_poisoned(b.record(outcome(DesirePhase::Observation, {}), at(2)), "desire trainer bridge poisoned");
}

TEST(DesireRoundtableBridge, HolderFailurePoisonsEachPartAlone) {
  {
    DesireRoundtableBridge b;
    ASSERT_TRUE(b.record(outcome(DesirePhase::Observation, {1, 0, 0, 0}), at(1)));
    throw_while_holding([&](auto body) { DesireBridgeTestAccess::hold_pending(b, body); });
    EXPECT_EQ(b.len(), 0u);
    EXPECT_TRUE(b.is_empty());
    expect_poisoned(b.drain_summary(), "desire roundtable bridge poisoned");
    expect_poisoned(b.record(outcome(DesirePhase::Observation, {}), at(2)), "desire roundtable bridge poisoned");
    // The latest impulse has its own lock and still reads the first step.
    const auto latest = b.impulse();
    // The result has two layers: the outer one says whether the impulse could be read, the inner
    // one whether there is one yet.
    ASSERT_TRUE(latest && latest->has_value());
    EXPECT_EQ((*latest)->wall_time, at(1));
  }
  {
    DesireRoundtableBridge b;
    throw_while_holding([&](auto body) { DesireBridgeTestAccess::hold_latest(b, body); });
    expect_poisoned(b.impulse(), "desire roundtable bridge poisoned");
    // The record is appended before the latest impulse fails.
    expect_poisoned(b.record(outcome(DesirePhase::Observation, {}), at(3)), "desire roundtable bridge poisoned");
    // A failed record is therefore no proof that nothing was stored; repeating the call would
    // append the step a second time.
    EXPECT_EQ(b.len(), 1u);
    // A copy of the handle shares the poisoned part.
    DesireRoundtableBridge copy = b;
    expect_poisoned(copy.impulse(), "desire roundtable bridge poisoned");
  }
}

TEST(DesireRoundtableSink, WorkedExampleAndHandleCopies) {
  // alpha 1, beta 0, gamma 0 with blend 0.35: above 1 + 0.35 x 2/3, here and
  // beneath 1 - 0.35 / 3.
  const DesireTelemetryBundle bundle = DesireTelemetryBundle::create(false, true);
  DesireBridgeAttachments set;
  bundle.attach_roundtable_bridge(set);
  ASSERT_TRUE(set.roundtable);
  EXPECT_NE(set.roundtable, bundle.roundtable) << "the set holds its own handle";
  EXPECT_TRUE(set.roundtable->shares_with(*bundle.roundtable));
  // Changing the bundle's handle after attaching leaves the sink's blend.
  bundle.roundtable->set_blend(0.0f);
  DesireRoundtableSink sink(set.roundtable);
  ASSERT_TRUE(sink.on_step(outcome(DesirePhase::Injection, {1, 0, 0, 0}), at(4)));
  const auto impulse = bundle.roundtable->impulse();
  ASSERT_TRUE(impulse && impulse->has_value());
  // With the bundle's new blend of 0 the multipliers would all be 1, so 1.2333 shows that the sink
  // used its own 0.35. The impulse is still visible here because both handles share their parts.
  EXPECT_FLOAT_EQ((*impulse)->above, 1.2333333f);
  EXPECT_FLOAT_EQ((*impulse)->here, 0.8833333f);
  EXPECT_FLOAT_EQ((*impulse)->beneath, 0.8833333f);
  EXPECT_EQ((*impulse)->drift, 0.0f);
  EXPECT_EQ(bundle.roundtable->len(), 1u);
  EXPECT_FALSE(DesireRoundtableBridge().shares_with(*bundle.roundtable));
}

TEST(DesireRoundtableBridge, SettingsClamp) {
  DesireRoundtableBridge b;
  EXPECT_EQ(b.blend(), 0.35f);
  EXPECT_EQ(b.drift_gain(), 0.35f);
  b.set_blend(2.0f);
  b.set_drift_gain(-1.0f);
  EXPECT_EQ(b.blend(), 1.0f);
  EXPECT_EQ(b.drift_gain(), 0.0f);
  // The clamp lets NaN through, so a reader of the setting cannot rely on a value from 0 to 1.
  b.set_blend(std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(std::isnan(b.blend()));
}

TEST(DesireRoundtableBridge, ImpulseSurvivesDrainAndSummaryMeans) {
  DesireRoundtableBridge b;
  // With nothing recorded both calls succeed and carry an empty optional; absence of data is not
  // an error.
  EXPECT_FALSE(b.impulse()->has_value());
  EXPECT_FALSE(b.drain_summary()->has_value());
  EXPECT_TRUE(b.is_empty());
  DesireTrigger trig;
  trig.samples = 4;
  ASSERT_TRUE(b.record(outcome(DesirePhase::Injection, {1, 0, 0, 0.5f}, 2.0f, 0.5f), at(20)));
  // This step is recorded second but has the earlier wall time, which separates two rules: the
  // impulse follows the order of recording, while the summary's last_wall_time takes the latest
  // time, 20.
  ASSERT_TRUE(b.record(outcome(DesirePhase::Integration, {0, 0, 0, 0}, 1.0f, 1.5f, 0.0f, trig), at(10)));
  EXPECT_EQ(b.len(), 2u);
  const auto latest = b.impulse();
  ASSERT_TRUE(latest && latest->has_value());
  EXPECT_EQ((*latest)->wall_time, at(10));  // the second step, not the later wall time
  EXPECT_NEAR((*latest)->above, 0.8833333f, 1e-5f);

  const auto summary = b.drain_summary();
  ASSERT_TRUE(summary && summary->has_value());
  const DesireRoundtableSummary& s = **summary;
  EXPECT_EQ(s.steps, 2u);
  EXPECT_EQ(s.triggers, 1u);
  EXPECT_EQ(s.last_wall_time, at(20));
  EXPECT_FLOAT_EQ(s.mean_entropy, 1.5f);
  EXPECT_FLOAT_EQ(s.mean_temperature, 1.0f);
  EXPECT_FLOAT_EQ(s.mean_alpha, 0.5f);
  EXPECT_FLOAT_EQ(s.mean_lambda, 0.25f);
  // The two steps' multipliers are averaged, (1.2333 + 0.8833) / 2 = 1.0583. One impulse computed
  // from the mean weights would give 1.2333, since alpha 0.5 alone still has the share 1.
  EXPECT_NEAR(s.mean_above, (1.2333333f + 0.8833333f) / 2, 1e-5f);
  EXPECT_NEAR(s.mean_drift, std::tanh(0.5f) * 0.35f / 2, 1e-6f);

  // Draining empties the pending records but keeps the latest impulse for later readers.
  EXPECT_TRUE(b.is_empty());
  EXPECT_FALSE(b.drain_summary()->has_value());
  EXPECT_TRUE(b.impulse()->has_value());
}

TEST(DesireTrainerBridge, SummaryCountsPhasesAndTriggerMeans) {
  DesireTrainerBridge b;
  EXPECT_FALSE(b.drain_summary()->has_value());
  ASSERT_TRUE(b.record(outcome(DesirePhase::Observation, {0, 0, 0.5f, 0}, 1.0f, 1.0f, 0.0f), at(1)));
  ASSERT_TRUE(b.record(outcome(DesirePhase::Injection, {0.2f, 0.2f, 0.5f, 0.1f}, 2.0f, 0.8f, 0.0f), at(2)));
  ASSERT_TRUE(b.record(outcome(DesirePhase::Integration, {0.4f, 0.4f, 0.5f, 0.2f}, 3.0f, 0.6f, 0.9f), at(3)));
  // These means run over all three steps: entropy (1 + 2 + 3) / 3 = 2, penalty 0.9 / 3 = 0.3,
  // alpha (0 + 0.2 + 0.4) / 3 = 0.2.
  auto s = b.drain_summary();
  ASSERT_TRUE(s && s->has_value());
  EXPECT_EQ((*s)->total, 3u);
  EXPECT_EQ((*s)->observation, 1u);
  EXPECT_EQ((*s)->injection, 1u);
  EXPECT_EQ((*s)->integration, 1u);
  EXPECT_EQ((*s)->triggers, 0u);
  EXPECT_FLOAT_EQ((*s)->mean_entropy, 2.0f);
  EXPECT_FLOAT_EQ((*s)->mean_penalty, 0.3f);
  EXPECT_FLOAT_EQ((*s)->mean_alpha, 0.2f);
  EXPECT_FLOAT_EQ((*s)->mean_gamma, 0.5f);
  // Without triggers the trigger means are 0, not the NaN of 0 / 0.
  EXPECT_EQ((*s)->trigger_mean_samples, 0.0f);
  EXPECT_EQ((*s)->trigger_mean_penalty, 0.0f);
  EXPECT_FALSE(b.drain_summary()->has_value());

  DesireTrigger t1, t2;
  t1.samples = 2, t1.mean_penalty = 1.0f, t1.mean_entropy = 2.0f, t1.temperature = 0.5f;
  t2.samples = 5, t2.mean_penalty = 3.0f, t2.mean_entropy = 4.0f, t2.temperature = 1.5f;
  ASSERT_TRUE(b.record(outcome(DesirePhase::Integration, {}, 1, 1, 0, t1), at(1)));
  ASSERT_TRUE(b.record(outcome(DesirePhase::Integration, {}, 1, 1, 0), at(2)));
  ASSERT_TRUE(b.record(outcome(DesirePhase::Integration, {}, 1, 1, 0, t2), at(3)));
  // Trigger means divide by the two triggers, not by the three steps: samples (2 + 5) / 2 = 3.5,
  // where three steps would give 2.33.
  s = b.drain_summary();
  EXPECT_EQ((*s)->triggers, 2u);
  EXPECT_FLOAT_EQ((*s)->trigger_mean_samples, 3.5f);
  EXPECT_FLOAT_EQ((*s)->trigger_mean_penalty, 2.0f);
  EXPECT_FLOAT_EQ((*s)->trigger_mean_entropy, 3.0f);
  EXPECT_FLOAT_EQ((*s)->trigger_mean_temperature, 1.0f);
}

// Temperatures up to the controller's bound and large penalties are finite
// f32 values whose f32 sums overflow; their means must stay finite.
TEST(DesireBridges, MeansOfValuesWhoseSumOverflows) {
  // A single 3e38 fits below the float maximum of about 3.4e38, but two added together do not.
  constexpr float kBig = 3e38f;
  DesireTrainerBridge trainer;
  DesireRoundtableBridge roundtable;
  DesireTrigger trig;
  trig.temperature = kBig, trig.mean_penalty = kBig;
  for (int i = 0; i < 3; ++i) {
    const DesireStepOutcome o = outcome(DesirePhase::Integration, {0, 0, 0, 0}, 1.0f, kBig, kBig, trig);
    ASSERT_TRUE(trainer.record(o, at(i)));
    ASSERT_TRUE(roundtable.record(o, at(i)));
  }
  const auto t = trainer.drain_summary();
  ASSERT_TRUE(t && t->has_value());
  EXPECT_FLOAT_EQ((*t)->mean_temperature, kBig);
  EXPECT_FLOAT_EQ((*t)->mean_penalty, kBig);
  EXPECT_FLOAT_EQ((*t)->trigger_mean_temperature, kBig);
  EXPECT_FLOAT_EQ((*t)->trigger_mean_penalty, kBig);
  EXPECT_FLOAT_EQ((*t)->mean_entropy, 1.0f);
  const auto r = roundtable.drain_summary();
  ASSERT_TRUE(r && r->has_value());
  EXPECT_FLOAT_EQ((*r)->mean_temperature, kBig);

  // An infinite value keeps its infinite mean.
  ASSERT_TRUE(trainer.record(outcome(DesirePhase::Integration, {}, 1.0f, kBig), at(0)));
  // Keeping large finite sums in range must not hide a real infinity or turn it into NaN.
  ASSERT_TRUE(trainer.record(outcome(DesirePhase::Integration, {}, 1.0f, std::numeric_limits<float>::infinity()), at(1)));
  const auto inf = trainer.drain_summary();
  ASSERT_TRUE(inf && inf->has_value());
  EXPECT_EQ((*inf)->mean_temperature, std::numeric_limits<float>::infinity());
}

TEST(DesireTelemetryBundle, SharedHandlesReachSinks) {
  // The blend of 2 is clamped as in set_blend and becomes 1.
  const DesireTelemetryBundle bundle = DesireTelemetryBundle::create(true, true, 2.0f, 0.5f);
  ASSERT_TRUE(bundle.trainer && bundle.roundtable);
  EXPECT_EQ(bundle.roundtable->blend(), 1.0f);
  EXPECT_EQ(bundle.roundtable->drift_gain(), 0.5f);
  const auto sinks = bundle.attachments().sinks();
  ASSERT_EQ(sinks.size(), 2u);
  for (const auto& sink : sinks) {
    ASSERT_TRUE(sink->on_step(outcome(DesirePhase::Observation, {}), at(1)));
    // Triggers and flushes succeed without adding a record: the lengths below stay at 1 from the
    // step alone.
    EXPECT_TRUE(sink->on_trigger(DesireTrigger{}, at(1)));
    EXPECT_TRUE(sink->flush());
  }
  EXPECT_EQ(bundle.trainer->len(), 1u);
  EXPECT_EQ(bundle.roundtable->len(), 1u);
  EXPECT_EQ((*bundle.drain_trainer_summary())->total, 1u);
  EXPECT_EQ((*bundle.drain_roundtable_summary())->steps, 1u);

  const DesireTelemetryBundle only_trainer = DesireTelemetryBundle::create(true, false);
  EXPECT_FALSE(only_trainer.roundtable);
  EXPECT_EQ(only_trainer.attachments().sinks().size(), 1u);
  // A bundle without a roundtable bridge reports an empty summary, not an error.
  EXPECT_FALSE(only_trainer.drain_roundtable_summary()->has_value());

  // A slot keeps the last handle copied into it.
  DesireBridgeAttachments set;
  only_trainer.attach_trainer_bridge(set);
  bundle.attach_trainer_bridge(set);
  // The trainer slot holds the bundle's own pointer, unlike the roundtable slot, which receives a
  // separate handle.
  EXPECT_EQ(set.trainer, bundle.trainer);
  EXPECT_FALSE(set.roundtable);
}

TEST(DesireBridges, RecordingWhileAnotherThreadDrains) {
  auto trainer = std::make_shared<DesireTrainerBridge>();
  auto roundtable = std::make_shared<DesireRoundtableBridge>();
  constexpr int kSteps = 2000;
  std::thread writer([&] {
    for (int i = 0; i < kSteps; ++i) {
      const auto o = outcome(DesirePhase::Injection, {1, 0, 0, 0});
      ASSERT_TRUE(trainer->record(o, at(i)));
      ASSERT_TRUE(roundtable->record(o, at(i)));
    }
  });
  std::uint64_t trainer_total = 0, roundtable_total = 0;
  // Adds up what each drain removed. How many steps one summary holds depends on the timing, but a
  // step must be counted in exactly one of them.
  auto drain = [&] {
    if (auto s = trainer->drain_summary(); s && *s) trainer_total += (*s)->total;
    if (auto s = roundtable->drain_summary(); s && *s) roundtable_total += (*s)->steps;
  };
  while (trainer_total < kSteps || roundtable_total < kSteps) {
    drain();
    std::this_thread::yield();
  }
  // After the join no more records can arrive, and the thread no longer touches this test's
  // locals. The drain that follows collects what the loop left behind, so a step stored or counted
  // twice would push a total past 2000 and fail the equality.
  writer.join();
  drain();
  EXPECT_EQ(trainer_total, static_cast<std::uint64_t>(kSteps));
  EXPECT_EQ(roundtable_total, static_cast<std::uint64_t>(kSteps));
}

TEST(DesireMetrics, WritersFillTheirKeys) {
  DesireTrainerSummary t;
  t.total = 3, t.observation = 1, t.injection = 1, t.integration = 1;
  t.mean_entropy = 2.0f;
  t.mean_lambda = std::numeric_limits<float>::quiet_NaN();
  t.trigger_mean_samples = 3.5f;
  // The old desire_steps of 99 must be replaced and the foreign key kept: 16 keys from the writer
  // plus "other" make 17.
  StepMetrics m{{"desire_steps", 99.0}, {"other", 1.0}};
  write_desire_trainer_metrics(m, t);
  EXPECT_EQ(m.size(), 17u);
  const std::pair<const char*, double> trainer_keys[] = {
      {"desire_steps", 3},           {"desire_phase_observation", 1},  {"desire_phase_injection", 1},
      {"desire_phase_integration", 1}, {"desire_mean_entropy", 2},     {"desire_mean_temperature", 0},
      {"desire_mean_penalty", 0},    {"desire_mean_alpha", 0},         {"desire_mean_beta", 0},
      {"desire_mean_gamma", 0},      {"desire_triggers", 0},           {"desire_trigger_mean_penalty", 0},
      {"desire_trigger_mean_entropy", 0}, {"desire_trigger_mean_temperature", 0},
      {"desire_trigger_mean_samples", 3.5},
  };
  for (const auto& [key, want] : trainer_keys) {
    ASSERT_TRUE(m.contains(key)) << key;
    EXPECT_EQ(m.at(key), want) << key;
  }
  // NaN is written as it is. It compares unequal to itself, so the table above could not check it.
  EXPECT_TRUE(std::isnan(m.at("desire_mean_lambda")));

  DesireRoundtableSummary r;
  r.steps = 2, r.triggers = 1, r.mean_above = 1.25f, r.mean_drift = -0.5f, r.mean_here = 0.75f;
  StepMetrics rm;
  write_desire_roundtable_metrics(rm, r);
  // The map started empty, so these 12 are exactly the writer's own keys.
  EXPECT_EQ(rm.size(), 12u);
  const std::pair<const char*, double> roundtable_keys[] = {
      {"desire_roundtable_steps", 2},        {"desire_roundtable_triggers", 1},
      {"desire_roundtable_mean_entropy", 0}, {"desire_roundtable_mean_temperature", 0},
      {"desire_roundtable_mean_alpha", 0},   {"desire_roundtable_mean_beta", 0},
      {"desire_roundtable_mean_gamma", 0},   {"desire_roundtable_mean_lambda", 0},
      {"desire_roundtable_mean_above", 1.25}, {"desire_roundtable_mean_here", 0.75},
      {"desire_roundtable_mean_beneath", 0}, {"desire_roundtable_mean_drift", -0.5},
  };
  for (const auto& [key, want] : roundtable_keys) {
    ASSERT_TRUE(rm.contains(key)) << key;
    EXPECT_EQ(rm.at(key), want) << key;
  }
}

}  // namespace
}  // namespace qn::nn
