// The band stage of a step: energies, the desire impulse, soft-logic weights,
// scaled bands and the weighted loss base.
#include <cmath>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#define QN_FAILING_ALLOCATION_ELSEWHERE  // the replacements live in another source of this executable
#include "failing_allocation.h"
#include "nn/language/bridges.h"
#include "nn/train/step_stages.h"
#include "nn/train/train_support.h"
#include "telemetry/telemetry_hub.h"

namespace qn::nn {
namespace {

using namespace train_test;

// Runs the band stage and the soft-logic feedback stage on small trainers and compares them with
// values rebuilt from the schedule and a copy of the trainer's soft-logic state. The band stage
// measures the gradient's band energies, applies a desire impulse if a bridge is set, derives
// weights and scales the split bands. The feedback stage then turns energies and a weighted loss
// into a record kept both in the trainer and in the telemetry hub. The hub is reached through free
// functions and outlives a single trainer, so tests that read it first publish to it.
Tensor gradient() { return filled(4, 2, -0.4f, 0.15f); }

TEST(BandStage, WithoutFeedbackLoopsTheBaseIsTheWeightedStepLoss) {
  ModuleTrainer trainer = make_trainer();
  auto net = mlp();
  const RoundtableSchedule schedule = schedule_for();
  const Tensor g = gradient();
  // Copied before the stage runs, so that band_weights starts here from the same state the stage
  // starts from.
  SoftLogicState expected_state = trainer.softlogic;
  StepMetrics metrics;
  auto band = run_band_stage(trainer, *net, g, 2.5f, schedule, metrics);
  ASSERT_TRUE(band) << band.error().message();
  // The expected values come from the same calls on the same gradient, which is why exact float
  // equality is used.
  const BandEnergy measured = *schedule.band_energy(g);
  EXPECT_EQ(band->baseline, measured);
  // With no desire bridge set nothing changes the energies, so adjusted equals baseline.
  EXPECT_EQ(band->adjusted, measured);
  const std::array<float, 3> w = expected_state.band_weights(measured);
  EXPECT_EQ(band->weights, w);
  const float mean = (w[0] + w[1] + w[2]) / 3.0f;
  // The base is the mean weight, floored at 0, times the step loss of 2.5; a negative mean would
  // give 0, not a negative loss.
  EXPECT_EQ(band->weighted_loss_base, std::max(mean, 0.0f) * 2.5f);
  // The bands are the split scaled by the weights.
  const GradientBands split = *schedule.split(g);
  // Weight 0 belongs to the above band and weight 2 to the beneath band; the index order is above,
  // here, beneath.
  for (std::size_t i = 0; i < g.size(); ++i) {
    EXPECT_EQ(band->bands.above().data()[i], split.above().data()[i] * w[0]);
    EXPECT_EQ(band->bands.beneath().data()[i], split.beneath().data()[i] * w[2]);
  }
  ASSERT_TRUE(trainer.last_band_snapshot);
  EXPECT_EQ(trainer.last_band_snapshot->bands, measured);
  EXPECT_EQ(metrics.at("softlogic_w_here"), w[1]);
  // Without a bridge the multiplier key is absent, not written as 1.
  EXPECT_EQ(metrics.count("desire_roundtable_multiplier_above"), 0u);
  EXPECT_FALSE(band->impulse);
}

TEST(BandStage, DesireImpulseScalesEnergiesAndWeights) {
  ModuleTrainer trainer = make_trainer();
  auto bridge = std::make_shared<DesireRoundtableBridge>();
  bridge->set_blend(1.0f);
  bridge->set_drift_gain(0.5f);
  DesireStepOutcome outcome;
  outcome.step.weights = DesireWeights{0.6f, 0.1f, 0.3f, 0.8f};
  // The bridge needs a recorded step before impulse() has something to return.
  ASSERT_TRUE(bridge->record(outcome, DesireWallTime{}));
  // The first dereference opens the result, the second the optional impulse inside it.
  const DesireRoundtableImpulse impulse = **bridge->impulse();
  // A multiplier of exactly 1 would let the checks below pass even if the stage never applied the
  // impulse.
  ASSERT_NE(impulse.above, 1.0f);
  trainer.desire_roundtable_bridge = bridge;

  auto net = mlp();
  const RoundtableSchedule schedule = schedule_for();
  const Tensor g = gradient();
  // Taken before the run for the same reason as in the test above: both sides must weigh from
  // equal state.
  SoftLogicState expected_state = trainer.softlogic;
  StepMetrics metrics;
  auto band = run_band_stage(trainer, *net, g, 1.0f, schedule, metrics);
  ASSERT_TRUE(band) << band.error().message();
  BandEnergy adjusted = *schedule.band_energy(g);
  // The baseline keeps the measured energies; the impulse shows up in adjusted and the weights.
  EXPECT_EQ(band->baseline, adjusted);
  adjusted.above *= impulse.above;
  adjusted.here *= impulse.here;
  adjusted.beneath *= impulse.beneath;
  // Drift is shifted by addition, while the three band energies are multiplied.
  adjusted.drift += impulse.drift;
  EXPECT_EQ(band->adjusted, adjusted);
  // The impulse acts twice on the weights: first through the adjusted energies given to
  // band_weights, then as a direct multiplier on each result.
  std::array<float, 3> w = expected_state.band_weights(adjusted);
  w[0] *= impulse.above;
  w[1] *= impulse.here;
  w[2] *= impulse.beneath;
  EXPECT_EQ(band->weights, w);
  EXPECT_EQ(metrics.at("desire_roundtable_multiplier_above"), impulse.above);
  EXPECT_EQ(metrics.at("desire_roundtable_multiplier_beneath"), impulse.beneath);
  EXPECT_EQ(metrics.at("desire_roundtable_drift"), impulse.drift);
  // Read, not consumed.
  EXPECT_TRUE(*bridge->impulse());
}

// A 0 x 2 gradient holds no values, so the error reports at least 1 expected and 0 found. It is
// returned before a metric is written.
TEST(BandStage, EmptyGradientFailsWithTheAssignmentError) {
  ModuleTrainer trainer = make_trainer();
  auto net = mlp();
  StepMetrics metrics;
  auto band = run_band_stage(trainer, *net, *Tensor::zeros(0, 2), 1.0f, schedule_for(), metrics);
  ASSERT_FALSE(band);
  EXPECT_EQ(band.error(), TensorError::data_length(1, 0));
  EXPECT_TRUE(metrics.empty());
}

// A key is the event name with its dots turned into underscores behind softlogic_event_, so
// equalize.clamp.off becomes softlogic_event_equalize_clamp_off.
TEST(SoftlogicFeedbackStage, EventsBecomeKeysAndTheBaseIsTheWeightedLoss) {
  ModuleTrainer trainer = make_trainer();
  trainer.softlogic.events = {"normalize.on", "equalize.clamp.off"};
  BandEnergy e;
  e.above = 1.0f;
  e.here = 2.0f;
  e.beneath = 0.5f;
  StepMetrics metrics;
  const float weighted = run_softlogic_feedback(trainer, e, 0.75f, std::nullopt, metrics);
  EXPECT_EQ(weighted, 0.75f);
  EXPECT_EQ(metrics.at("softlogic_event_normalize_on"), 1.0);
  EXPECT_EQ(metrics.at("softlogic_event_equalize_clamp_off"), 1.0);
  ASSERT_TRUE(trainer.softlogic.last_feedback);
  EXPECT_EQ(metrics.at("softlogic_z"), trainer.softlogic.last_feedback->z_signal);
  // The stage takes the pending events, so they are not reported again by the next step.
  EXPECT_TRUE(trainer.softlogic.events.empty());
  // The hub holds the same record; without a psi meter its psi total is absent (0).
  const auto published = telemetry::latest_softlogic_feedback();
  ASSERT_TRUE(published);
  EXPECT_EQ(published->weighted_loss, 0.75f);
  EXPECT_EQ(published->psi_total, 0.0f);
  EXPECT_TRUE(published->has_event("normalize.on"));
}

// Every allocation of the stage made to fail in turn: a failed stage leaves the
// trainer's soft-logic state and the hub's record as they were, and the stage
// run again gives the record of an untouched trainer.
TEST(SoftlogicFeedbackStage, AFailedAllocationChangesNothing) {
  BandEnergy e;
  e.above = 1.0f;
  e.here = 2.0f;
  e.beneath = 0.5f;
  // Builds an identical trainer for each round; the preset signal and events are what a failed
  // stage must leave in place.
  const auto fresh = [] {
    ModuleTrainer trainer = make_trainer();
    trainer.softlogic.z_signal = 0.375f;
    trainer.softlogic.events = {"normalize.on", "equalize.clamp.off"};
    return trainer;
  };
  // One run without failures gives the record and metrics that a repeated stage has to match.
  ModuleTrainer reference = fresh();
  StepMetrics reference_metrics;
  run_softlogic_feedback(reference, e, 0.75f, std::nullopt, reference_metrics);
  const telemetry::SoftlogicZFeedback expected = *reference.softlogic.last_feedback;

  std::size_t failures = 0;
  // Round n makes the n-th allocation fail. A stage with k allocations gives k failing rounds and
  // then one complete run that ends the loop; 64 only bounds it.
  for (std::size_t n = 1; n < 64; ++n) {
    ModuleTrainer trainer = fresh();
    // A recognisable old record, so that a partly finished stage that replaced or cleared it would
    // be noticed.
    trainer.softlogic.last_feedback = telemetry::SoftlogicZFeedback{};
    trainer.softlogic.last_feedback->z_signal = -0.5f;
    // Published anew in each round, because the successful repeat at the end of the previous round
    // has replaced the hub's record.
    telemetry::SoftlogicZFeedback marker;
    marker.weighted_loss = 123.0f;
    telemetry::publish_softlogic_feedback(marker);
    const float inertia = trainer.softlogic.inertia;
    StepMetrics metrics;
    bool threw = false;
    // Armed directly before the stage, so that the allocations of the set-up above are not
    // counted.
    test_support::fail_allocation(n);
    try {
      run_softlogic_feedback(trainer, e, 0.75f, std::nullopt, metrics);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    // Switched off before the checks, since they allocate too; the result tells whether a failure
    // was really triggered.
    const bool failed = test_support::stop_failing_allocations();
    if (!failed) break;
    // A triggered failure has to reach the caller as std::bad_alloc and must not be swallowed
    // inside the stage.
    ASSERT_TRUE(threw) << n;
    ++failures;
    const SoftLogicState& s = trainer.softlogic;
    EXPECT_EQ(s.z_signal, 0.375f) << n;
    EXPECT_EQ(s.inertia, inertia) << n;
    EXPECT_EQ(s.events, (std::vector<std::string>{"normalize.on", "equalize.clamp.off"})) << n;
    ASSERT_TRUE(s.last_feedback) << n;
    EXPECT_EQ(s.last_feedback->z_signal, -0.5f) << n;
    const auto published = telemetry::latest_softlogic_feedback();
    ASSERT_TRUE(published) << n;
    EXPECT_EQ(published->weighted_loss, 123.0f) << n;

    // A new map, because the one passed to the failed run may already hold some keys.
    StepMetrics again;
    run_softlogic_feedback(trainer, e, 0.75f, std::nullopt, again);
    ASSERT_TRUE(trainer.softlogic.last_feedback);
    EXPECT_EQ(trainer.softlogic.last_feedback->z_signal, expected.z_signal) << n;
    EXPECT_EQ(trainer.softlogic.last_feedback->events, expected.events) << n;
    EXPECT_EQ(again, reference_metrics) << n;
  }
  // Guards against a loop that ends at n = 1 without having tested a failure.
  EXPECT_GT(failures, 0u);
}

}  // namespace
}  // namespace qn::nn
