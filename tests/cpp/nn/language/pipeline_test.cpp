// The desire pipeline with its sinks, bundle and geometry bias.
#include <chrono>
#include <cmath>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "desire_fixtures.h"
#include "nn/train/metrics/desire_metrics.h"
#include "nn/language/pipeline.h"

namespace qn::nn {
namespace {

using desiretest::lagrangian;
using desiretest::no_hint;

// Drives a desire pipeline step by step and checks what reaches the places it reports to. A step
// advances the Lagrangian, then hands the outcome to the sinks in order; the bundle's bridges are
// attached as sinks too and gather figures until a drain takes them. Geometry bias comes in
// separately as signals, which later steps turn into energies, a weight and a coherence, kept as
// timed samples. Apart from the threaded test, times are made up from whole seconds so that
// recorded times compare exactly.
DesireWallTime wall(int s) { return DesireWallTime{} + std::chrono::seconds(s); }
DesireMonotonicTime mono(int s) { return DesireMonotonicTime{} + std::chrono::seconds(s); }

// Its length matches the 3 that the tests here pass to lagrangian.
const std::vector<float> kLogits = {0.5f, 1.0f, -0.5f};

// A sink that counts what it is given and can fail.
struct CountingSink final : DesireSink {
  // Not owned: the counters live in the test, so they can be read after the pipeline has taken the
  // sink, and they must outlive it.
  int* steps;
  int* triggers;
  bool fail;
  CountingSink(int* s, int* t, bool f) : steps(s), triggers(t), fail(f) {}
  tensor::Status on_step(const DesireStepOutcome&, DesireWallTime) override {
    // Counted before the failure check, so a failing sink still shows that it was called.
    ++*steps;
    if (fail) return tensor::fail(tensor::TensorError::invalid_value("sink failed"));
    return {};
  }
  tensor::Status on_trigger(const DesireTrigger&, DesireWallTime) override {
    ++*triggers;
    return {};
  }
};

TEST(DesirePipeline, BundleBridgesReceiveEveryStep) {
  DesireLagrangian l = lagrangian(3);
  l.alpha = WeightSchedule::constant(1.0f);
  l.lambda = WeightSchedule::constant(0.5f);
  const DesireTelemetryBundle bundle = DesireTelemetryBundle::create(true, true);
  DesirePipeline pipeline(std::move(l));
  // The test keeps the bundle and drains through it what the pipeline records in the attached
  // bridges.
  pipeline.attach_bridges(bundle.attachments());
  EXPECT_EQ(pipeline.sink_count(), 2u);

  StepMetrics before;
  // Two checks: the drain itself succeeded, and it had a summary to give. An empty bridge is not
  // an error.
  if (auto s = bundle.drain_trainer_summary(); s && *s) write_desire_trainer_metrics(before, **s);
  if (auto s = bundle.drain_roundtable_summary(); s && *s) write_desire_roundtable_metrics(before, **s);
  EXPECT_TRUE(before.empty());  // nothing recorded yet: no desire keys

  ASSERT_TRUE(pipeline.step(kLogits, 0, no_hint(), mono(0), wall(1)));
  ASSERT_TRUE(pipeline.step(kLogits, 1, no_hint(), mono(1), wall(2)));
  const auto impulse = bundle.roundtable->impulse();
  ASSERT_TRUE(impulse && impulse->has_value());
  EXPECT_NEAR((*impulse)->above, 1.2333f, 1e-4f);
  EXPECT_NEAR((*impulse)->here, 0.8833f, 1e-4f);
  EXPECT_NEAR((*impulse)->beneath, 0.8833f, 1e-4f);
  EXPECT_NEAR((*impulse)->drift, 0.1617f, 1e-4f);
  // The impulse carries the time of the latest step, not of the first.
  EXPECT_EQ((*impulse)->wall_time, wall(2));

  StepMetrics metrics;
  // A drain takes away what it returns, so each is called once here and its result kept for the
  // checks below.
  auto t = bundle.drain_trainer_summary();
  auto r = bundle.drain_roundtable_summary();
  ASSERT_TRUE(t && t->has_value() && r && r->has_value());
  write_desire_trainer_metrics(metrics, **t);
  write_desire_roundtable_metrics(metrics, **r);
  // Both writers fill the same map, so this is their joint key count; a metric added to or dropped
  // from either one changes it.
  EXPECT_EQ(metrics.size(), 28u);
  EXPECT_EQ(metrics.at("desire_steps"), 2.0);
  EXPECT_EQ(metrics.at("desire_roundtable_steps"), 2.0);
  EXPECT_FLOAT_EQ(static_cast<float>(metrics.at("desire_mean_alpha")), 1.0f);
  // The impulse survives the drain.
  EXPECT_TRUE(bundle.roundtable->impulse()->has_value());
}

TEST(DesirePipeline, SinkErrorsEndTheStepAfterEarlierSinks) {
  int steps_a = 0, steps_b = 0, steps_c = 0, triggers = 0;
  std::vector<std::unique_ptr<DesireSink>> sinks;
  sinks.push_back(std::make_unique<CountingSink>(&steps_a, &triggers, false));
  // The failing sink sits in the middle, so that one sink before it and one after it show where
  // the step stops.
  sinks.push_back(std::make_unique<CountingSink>(&steps_b, &triggers, true));
  sinks.push_back(std::make_unique<CountingSink>(&steps_c, &triggers, false));
  DesirePipeline pipeline(lagrangian(3), std::move(sinks));
  const auto r = pipeline.step(kLogits, 0, no_hint(), mono(0), wall(0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid value: sink failed");
  EXPECT_EQ(steps_a, 1);
  EXPECT_EQ(steps_b, 1);
  EXPECT_EQ(steps_c, 0);
  EXPECT_EQ(pipeline.lagrangian().step_count(), 1u);  // the Lagrangian has advanced
  // A failed step does not block a later flush.
  EXPECT_TRUE(pipeline.flush());
}

TEST(DesirePipeline, TriggersReachTheSinks) {
  int steps = 0, triggers = 0;
  std::vector<std::unique_ptr<DesireSink>> sinks;
  sinks.push_back(std::make_unique<CountingSink>(&steps, &triggers, false));
  // With one sample enough and both horizons at zero, the very first step is already in the
  // Integration phase and gives a trigger.
  DesireLagrangian l = lagrangian(3, /*min_samples=*/1);
  l.observation_horizon = 0;
  l.integration_horizon = 0;
  DesirePipeline pipeline(std::move(l), std::move(sinks));
  const auto o = pipeline.step(kLogits, 0, no_hint(), mono(0), wall(0));
  ASSERT_TRUE(o);
  EXPECT_EQ(o->step.phase, DesirePhase::Integration);
  EXPECT_TRUE(o->trigger.has_value());
  EXPECT_EQ(triggers, 1);
}

TEST(DesirePipeline, StepsOnOneThreadWhileAnotherDrains) {
  const DesireTelemetryBundle bundle = DesireTelemetryBundle::create(true, true);
  DesirePipeline pipeline(lagrangian(3));
  pipeline.attach_bridges(bundle.attachments());
  constexpr int kSteps = 300;
  std::thread stepper([&] {
    // While the threads run, the pipeline is used by this thread alone; the other one touches just
    // the bundle, so the bridges are the shared state under test.
    for (int i = 0; i < kSteps; ++i) ASSERT_TRUE(pipeline.step_at_now(kLogits, 0, no_hint()));
  });
  std::uint64_t trainer = 0, roundtable = 0;
  auto drain = [&] {
    // Each drain returns the steps since the one before, so the parts must add up to kSteps
    // however the threads interleave.
    if (auto s = bundle.drain_trainer_summary(); s && *s) trainer += (*s)->total;
    if (auto s = bundle.drain_roundtable_summary(); s && *s) roundtable += (*s)->steps;
    (void)bundle.roundtable->impulse();
  };
  while (trainer < kSteps || roundtable < kSteps) {
    drain();
    std::this_thread::yield();
  }
  stepper.join();
  // Nothing should be left by now; a step counted twice would push a total past kSteps in the
  // checks below.
  drain();
  EXPECT_EQ(trainer, static_cast<std::uint64_t>(kSteps));
  EXPECT_EQ(roundtable, static_cast<std::uint64_t>(kSteps));
}

TEST(DesirePipeline, GeometryBiasSamples) {
  DesirePipeline pipeline(lagrangian(3));
  EXPECT_FALSE(pipeline.geometry_bias_metrics().has_value());
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> bad = {1.0f, nan};
  const auto r = pipeline.ingest_geometry_bias(bad, GeometryBiasSource::Zspace);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid value: geometry bias signal must be finite");
  // One NaN rejects the whole signal before any of it is stored, although the first entry is
  // finite.
  EXPECT_FALSE(pipeline.geometry_bias().has_value());

  ASSERT_TRUE(pipeline.ingest_geometry_bias(std::vector<float>{1.0f, 1.0f}, GeometryBiasSource::Zspace));
  ASSERT_TRUE(pipeline.step(kLogits, 0, no_hint(), mono(0), wall(5)));
  auto m = pipeline.geometry_bias_metrics();
  ASSERT_TRUE(m.has_value());
  // The RMS of {1, 1} is 1 and the Z-space gain 0.25, so the composite energy is 0.25 and the
  // weight 1 / (1 + 0.25) = 0.8.
  EXPECT_FLOAT_EQ(m->last_weight, 0.8f);
  // With no roundtable signal there is nothing to balance against, so coherence is 0.
  EXPECT_FLOAT_EQ(m->last_coherence, 0.0f);
  EXPECT_EQ(m->last_wall_time, wall(5));
  EXPECT_EQ(m->capacity, 16u);
  const auto& energies = pipeline.geometry_bias()->last_energies;
  ASSERT_TRUE(energies.has_value());
  EXPECT_FLOAT_EQ(energies->z_energy, 0.25f);
  EXPECT_FLOAT_EQ(energies->roundtable_energy, 0.0f);
  EXPECT_FLOAT_EQ(energies->composite_energy, 0.25f);

  // A roundtable signal balances the energies: z = 0.25, r = 0.1 x 2.5 = 0.25.
  ASSERT_TRUE(pipeline.ingest_geometry_bias(std::vector<float>{2.5f}, GeometryBiasSource::Roundtable));
  // The Z-space signal from before is still in force; signals last across steps until replaced or
  // cleared.
  ASSERT_TRUE(pipeline.step(kLogits, 0, no_hint(), mono(0), wall(6)));
  m = pipeline.geometry_bias_metrics();
  EXPECT_FLOAT_EQ(m->last_coherence, 1.0f);
  EXPECT_FLOAT_EQ(m->last_weight, 1.0f / 1.5f);
  // The mean runs over the samples held: (0 + 1) / 2 = 0.5.
  EXPECT_FLOAT_EQ(m->mean_coherence, 0.5f);

  // The 17th sample drops the first.
  for (int i = 0; i < 15; ++i) ASSERT_TRUE(pipeline.step(kLogits, 0, no_hint(), mono(0), wall(7 + i)));
  // The steps so far were at wall times 5, 6 and 7 to 21, which is 17 samples for 16 places; the
  // one at 5 goes and 6 becomes the front.
  EXPECT_EQ(pipeline.geometry_bias()->samples.size(), 16u);
  EXPECT_EQ(pipeline.geometry_bias()->samples.front().wall_time, wall(6));

  // In the training context no further samples are taken.
  pipeline.set_bias_context(GeometryBiasContext::Training);
  ASSERT_TRUE(pipeline.step(kLogits, 0, no_hint(), mono(0), wall(99)));
  // Still the last step of the loop above, 7 + 14 = 21, and not 99.
  EXPECT_EQ(pipeline.geometry_bias_metrics()->last_wall_time, wall(21));

  // An empty signal removes that source; clearing keeps the geometry bias.
  ASSERT_TRUE(pipeline.ingest_geometry_bias({}, GeometryBiasSource::Roundtable));
  EXPECT_FALSE(pipeline.geometry_bias()->roundtable.has_value());
  pipeline.clear_geometry_bias();
  ASSERT_TRUE(pipeline.geometry_bias().has_value());
  EXPECT_TRUE(pipeline.geometry_bias()->samples.empty());
  EXPECT_FALSE(pipeline.geometry_bias()->zspace.has_value());
  // Without samples there are no metrics, even though the geometry bias itself still exists.
  EXPECT_FALSE(pipeline.geometry_bias_metrics().has_value());
}

// Finite signals whose f32 squares overflow: their energies are the gains times
// their RMS, so equal energies still balance to coherence 1.
TEST(DesirePipeline, GeometryBiasOfSignalsWhoseSquaresOverflow) {
  DesirePipeline pipeline(lagrangian(3));
  // 1e20 squared is 1e40, beyond the float maximum of about 3.4e38, while the RMS, 1e20, fits
  // easily. The energy is then 0.25 x 1e20.
  ASSERT_TRUE(pipeline.ingest_geometry_bias(std::vector<float>{1e20f, -1e20f}, GeometryBiasSource::Zspace));
  ASSERT_TRUE(pipeline.ingest_geometry_bias(std::vector<float>{2.5e20f}, GeometryBiasSource::Roundtable));
  ASSERT_TRUE(pipeline.step(kLogits, 0, no_hint(), mono(0), wall(5)));
  const auto& energies = pipeline.geometry_bias()->last_energies;
  ASSERT_TRUE(energies.has_value());
  EXPECT_FLOAT_EQ(energies->z_energy, 0.25e20f);
  EXPECT_FLOAT_EQ(energies->roundtable_energy, 0.25e20f);
  EXPECT_FLOAT_EQ(energies->composite_energy, 0.5e20f);
  const auto m = pipeline.geometry_bias_metrics();
  ASSERT_TRUE(m.has_value());
  EXPECT_FLOAT_EQ(m->last_coherence, 1.0f);
  // The 1 is lost in float next to 0.5e20, so the weight is about 2e-20: tiny, but not zero.
  EXPECT_FLOAT_EQ(m->last_weight, 1.0f / (0.5e20f + 1.0f));
}

}  // namespace
}  // namespace qn::nn
