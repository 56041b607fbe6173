// Phase detection against the trainer's memory, and the "TrainerPhase" data
// of every kind.
#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/train/step_stages.h"
#include "nn/train/train_support.h"

namespace qn::nn {
namespace {

using namespace train_test;

// Feeds single steps to detect_phases and checks both the changes it reports and the memory it
// leaves in the ModuleTrainer. Steps are built with energies and step_of; the returned
// PhaseChanges has one optional for each kind of change, and phase_event_data turns the filled
// ones into event records. Detection compares a step with values remembered from earlier steps, so
// the order of calls on one trainer matters and the tests build fresh trainers. Some tests write
// the memory fields directly to reach a state without running a step for it.
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

BandEnergy energies(float above, float here, float beneath, float drift = 0.0f) {
  BandEnergy e;
  e.above = above;
  e.here = here;
  e.beneath = beneath;
  e.drift = drift;
  return e;
}

// Baseline and adjusted energies start out equal. A test that needs them to differ overwrites
// `adjusted` afterwards.
PhaseInputs step_of(const BandEnergy& e, float loss, std::optional<CoherenceLabel> label = std::nullopt) {
  return PhaseInputs{e, e, loss, label};
}

std::set<std::string> keys(const tensor::MetaValue& v) { return {v.keys().begin(), v.keys().end()}; }

// Bands are compared by magnitude, which is why -4 beats 3 and gives band 0. A later band wins
// only when it is strictly larger: (1, 2, 2) stays at 1. An index outside the three bands gets a
// name instead of failing.
TEST(PhaseDetection, DominantBandKeepsTheLowerIndexOnTies) {
  EXPECT_EQ(dominant_band(energies(1, 1, 0)), 0);
  EXPECT_EQ(dominant_band(energies(1, 2, 2)), 1);
  EXPECT_EQ(dominant_band(energies(1, 2, 3)), 2);
  EXPECT_EQ(dominant_band(energies(-4, 2, 3)), 0);
  EXPECT_EQ(dominant_band(energies(0, 0, 0)), 0);
  EXPECT_EQ(band_name(1), "here");
  EXPECT_EQ(band_name(7), "unknown");
}

// Drift 5 and loss 100 are far above their limits, yet with no earlier step there is nothing to
// compare with. The step only seeds the memory, and the loss average starts at the loss itself
// rather than climbing from zero.
TEST(PhaseDetection, FirstStepReportsNothing) {
  ModuleTrainer t = make_trainer();
  t.enable_spectral_learning_rate();
  const PhaseChanges c = detect_phases(t, step_of(energies(0, 0, 9, 5.0f), 100.0f, CoherenceLabel::DiffuseDrift));
  EXPECT_FALSE(c.label || c.turnover || c.band || c.drift || c.loss);
  EXPECT_EQ(t.last_coherence_label, CoherenceLabel::DiffuseDrift);
  EXPECT_EQ(t.phase_last_band, 2);
  EXPECT_EQ(t.phase_last_drift, 5.0f);
  EXPECT_EQ(t.phase_loss_ema, 100.0f);
  EXPECT_FALSE(t.phase_loss_high);
}

// The average takes in the current loss before the level is computed. At the third step it is 1 +
// 0.12 * (2 - 1) = 1.12 and the level is 1.12 * 1.25 = 1.4, so a loss of 2 spikes. The fourth step
// moves the average to 1.12 + 0.12 * 0.88 = 1.2256, with a level of 1.532; 2 is still above it,
// but the high flag suppresses a second report.
TEST(PhaseDetection, LossSpikeOnceForARunOfHighSteps) {
  ModuleTrainer t = make_trainer();
  // The expected numbers below are worked out from these two defaults, so a changed default stops
  // the test here instead of failing further down.
  ASSERT_EQ(t.phase_loss_ema_alpha, 0.12f);
  ASSERT_EQ(t.phase_loss_spike_ratio, 0.25f);
  std::vector<bool> spikes;
  for (float loss : {1.0f, 1.0f, 2.0f, 2.0f}) {
    const PhaseChanges c = detect_phases(t, step_of(energies(1, 0, 0), loss));
    spikes.push_back(c.loss.has_value());
    if (c.loss) {
      EXPECT_FLOAT_EQ(c.loss->ema, 1.12f);
      EXPECT_FLOAT_EQ(c.loss->level, 1.4f);
      EXPECT_EQ(c.loss->loss, 2.0f);
    }
  }
  EXPECT_EQ(spikes, (std::vector<bool>{false, false, true, false}));
  EXPECT_NEAR(*t.phase_loss_ema, 1.2256f, 1e-5f);
  EXPECT_TRUE(t.phase_loss_high);
  // Back below the level: the memory clears and a later rise spikes again.
  detect_phases(t, step_of(energies(1, 0, 0), 1.0f));
  EXPECT_FALSE(t.phase_loss_high);
  EXPECT_TRUE(detect_phases(t, step_of(energies(1, 0, 0), 5.0f)).loss);
}

// A spike needs a remembered magnitude that is not above the 0.6 threshold and a new one that is.
// Drift is compared and stored as a magnitude, so -0.7 spikes like 0.7 and is remembered as 0.7.
// Going from 0.7 to 0.9 stays above the threshold and reports nothing, and without a previous
// value the drift is only stored.
TEST(PhaseDetection, DriftSpikesCrossTheThresholdUpward) {
  struct Case {
    std::optional<float> previous;
    float drift;
    bool spike;
    std::optional<float> stored;
  };
  const Case cases[] = {
      {0.1f, 0.7f, true, 0.7f},   {0.1f, -0.7f, true, 0.7f},  {0.7f, 0.9f, false, 0.9f},
      {0.1f, 0.5f, false, 0.5f},  {std::nullopt, 0.9f, false, 0.9f},
      {0.1f, kNan, false, 0.1f},  // a non-finite drift neither reports nor updates
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "drift " << c.drift);
    ModuleTrainer t = make_trainer();
    // Sets the memory by hand, so the single detect_phases call below acts as a second step.
    t.phase_last_drift = c.previous;
    const PhaseChanges ch = detect_phases(t, step_of(energies(1, 0, 0, c.drift), 1.0f));
    EXPECT_EQ(ch.drift.has_value(), c.spike);
    // Dereferencing c.previous relies on the table: each case that expects a spike also has a
    // previous value.
    if (ch.drift) EXPECT_EQ(ch.drift->previous, *c.previous);
    EXPECT_EQ(t.phase_last_drift, c.stored);
  }
}

TEST(PhaseDetection, BandShiftFollowsTheBaselineEnergies) {
  ModuleTrainer t = make_trainer();
  detect_phases(t, step_of(energies(1, 0, 0), 1.0f));
  // The adjusted copy is not what decides the band.
  PhaseInputs s = step_of(energies(1, 3, 0), 1.0f);
  // These energies would give band 0, the remembered band, so a shift to 1 can only come from the
  // baseline.
  s.adjusted = energies(9, 0, 0);
  const PhaseChanges c = detect_phases(t, s);
  ASSERT_TRUE(c.band);
  EXPECT_EQ(c.band->from, 0);
  EXPECT_EQ(c.band->to, 1);
  // Band 1 dominates again and is now the remembered band, so staying there is no shift.
  EXPECT_FALSE(detect_phases(t, step_of(energies(0, 5, 1), 1.0f)).band);
}

TEST(PhaseDetection, LabelChangeOnlyBetweenTwoLabelledSteps) {
  ModuleTrainer t = make_trainer();
  // Without a policy the coherence sample's label is the step's label.
  EXPECT_FALSE(detect_phases(t, step_of(energies(1, 0, 0), 1.0f, CoherenceLabel::Background)).label);
  // No label this step: the memory stays.
  EXPECT_FALSE(detect_phases(t, step_of(energies(1, 0, 0), 1.0f)).label);
  EXPECT_EQ(t.last_coherence_label, CoherenceLabel::Background);
  EXPECT_FALSE(detect_phases(t, step_of(energies(1, 0, 0), 1.0f, CoherenceLabel::Background)).label);
  // The unlabelled step in between did not clear the memory, so this change is reported against
  // Background, the last label seen.
  const PhaseChanges c = detect_phases(t, step_of(energies(1, 0, 0), 1.0f, CoherenceLabel::CascadeImbalance));
  ASSERT_TRUE(c.label);
  EXPECT_EQ(c.label->from, CoherenceLabel::Background);
  EXPECT_EQ(c.label->to, CoherenceLabel::CascadeImbalance);
}

// A policy whose turnover moves by `smoothing` per sheet change.
SpectralLearningRatePolicy turning_policy(float smoothing, int changes) {
  SpectralLearningRatePolicy p;
  p.set_turnover_smoothing(smoothing);
  CoherenceSample s;
  s.channel_count = 4;
  // Makes changes + 1 updates, because the first one only supplies a channel to compare with. With
  // one change the channels are 0 then 1, and a smoothing of 0.5 leaves the turnover at 0.5.
  for (int i = 0; i <= changes; ++i) {
    s.dominant_channel = static_cast<std::uint64_t>(i % 2);
    p.update(s, energies(1, 1, 1), -1.0f);
  }
  return p;
}

// The threshold is 0.35 and the new turnover is 0.5 in each case. A previous value equal to the
// threshold still counts as below it, so 0.35 spikes while 0.4 does not. The memory takes the new
// turnover whether or not a spike is reported.
TEST(PhaseDetection, TurnoverSpikeFromAtOrBelowTheThreshold) {
  struct Case {
    std::optional<float> previous;
    bool spike;
  };
  for (const Case c : {Case{0.2f, true}, Case{0.35f, true}, Case{0.4f, false}, Case{std::nullopt, false}}) {
    SCOPED_TRACE(testing::Message() << "previous " << c.previous.value_or(-1));
    ModuleTrainer t = make_trainer();
    t.spectral_policy = turning_policy(0.5f, 1);
    ASSERT_FLOAT_EQ(t.spectral_policy->dominant_turnover(), 0.5f);
    t.phase_last_turnover = c.previous;
    const PhaseChanges ch = detect_phases(t, step_of(energies(1, 0, 0), 1.0f));
    EXPECT_EQ(ch.turnover.has_value(), c.spike);
    if (ch.turnover) {
      EXPECT_EQ(ch.turnover->previous, *c.previous);
      EXPECT_EQ(ch.turnover->turnover, 0.5f);
    }
    EXPECT_EQ(t.phase_last_turnover, 0.5f);
  }
  // Without a policy the turnover memory is left alone.
  ModuleTrainer t = make_trainer();
  t.phase_last_turnover = 0.1f;
  detect_phases(t, step_of(energies(1, 0, 0), 1.0f));
  EXPECT_EQ(t.phase_last_turnover, 0.1f);
}

TEST(PhaseDetection, EventDataOfEveryKind) {
  ModuleTrainer t = make_trainer();
  t.spectral_policy = turning_policy(0.5f, 1);
  t.curvature = -0.5f;
  // Filled by hand rather than by detect_phases, so that all five kinds occur in one step.
  PhaseChanges c;
  c.step_label = CoherenceLabel::SymmetricPulse;
  c.label = PhaseChanges::Label{CoherenceLabel::Background, CoherenceLabel::SymmetricPulse};
  c.turnover = PhaseChanges::Turnover{0.2f, 0.5f};
  c.band = PhaseChanges::Band{0, 2};
  c.drift = PhaseChanges::Drift{0.1f, 0.75f};
  c.loss = PhaseChanges::Loss{2.0f, 1.12f, 1.4f};
  PhaseInputs s = step_of(energies(1, 2, 3, 0.0f), 2.0f);
  // Baseline and adjusted differ in beneath (3 against 1.5) and in drift (0 against -0.75), so the
  // checks below can tell which of them a field was taken from.
  s.adjusted = energies(2, 2, 1.5f, -0.75f);
  const auto events = phase_event_data(t, c, s, 3, 7);
  ASSERT_EQ(events.size(), 5u);
  const std::set<std::string> head = {"epoch", "step", "kind"};
  auto with_head = [&](std::set<std::string> rest) {
    rest.insert(head.begin(), head.end());
    return rest;
  };
  const std::set<std::string> context = {"turnover", "label", "label_code", "curvature"};
  auto with_context = [&](std::set<std::string> rest) {
    rest.insert(context.begin(), context.end());
    return with_head(rest);
  };
  // The label change names its labels in `from` and `to`, so it leaves out the `label` and
  // `label_code` that the other four kinds carry.
  EXPECT_EQ(keys(events[0]), with_head({"from", "to", "turnover", "curvature"}));
  EXPECT_EQ(keys(events[1]), with_context({"turnover_prev", "threshold"}));
  EXPECT_EQ(keys(events[2]), with_context({"from", "to", "baseline_energy", "energy"}));
  EXPECT_EQ(keys(events[3]), with_context({"drift", "drift_abs_prev", "drift_abs", "threshold"}));
  EXPECT_EQ(keys(events[4]), with_context({"loss_weighted", "loss_ema", "threshold", "ratio"}));

  // Events come in this fixed order: label, turnover, band, drift, loss.
  const char* kinds[] = {"label_change", "turnover_spike", "band_shift", "drift_spike", "loss_spike"};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(at(events[i], "kind").as_string(), kinds[i]);
    EXPECT_EQ(at(events[i], "epoch").as_uint(), 3u);
    EXPECT_EQ(at(events[i], "step").as_uint(), 7u);
    EXPECT_EQ(number(at(events[i], "curvature")), -0.5);
    EXPECT_EQ(number(at(events[i], "turnover")), 0.5);
  }
  EXPECT_EQ(at(at(events[0], "from"), "label").as_string(), "background");
  EXPECT_EQ(at(at(events[0], "to"), "code").as_uint(), 1u);
  // The floats are widened to double in the event data. The expected side must widen the same
  // float, since the double 0.2 differs from 0.2f.
  EXPECT_EQ(number(at(events[1], "turnover_prev")), static_cast<double>(0.2f));
  EXPECT_EQ(number(at(events[1], "threshold")), static_cast<double>(0.35f));
  EXPECT_EQ(at(events[1], "label").as_string(), "symmetric_pulse");
  EXPECT_EQ(at(events[1], "label_code").as_uint(), 1u);
  EXPECT_EQ(at(at(events[2], "to"), "band").as_string(), "beneath");
  EXPECT_EQ(keys(at(events[2], "energy")), (std::set<std::string>{"above", "here", "beneath", "drift"}));
  EXPECT_EQ(number(at(at(events[2], "baseline_energy"), "beneath")), 3.0);
  EXPECT_EQ(number(at(at(events[2], "energy"), "drift")), -0.75);
  // The signed drift comes from the adjusted energies, while `drift_abs` is the magnitude held in
  // the change record.
  EXPECT_EQ(number(at(events[3], "drift")), -0.75);
  EXPECT_EQ(number(at(events[3], "drift_abs")), 0.75);
  EXPECT_EQ(number(at(events[3], "threshold")), static_cast<double>(0.6f));
  EXPECT_EQ(number(at(events[4], "ratio")), 0.25);
  EXPECT_EQ(number(at(events[4], "threshold")), static_cast<double>(1.4f));

  // Without a policy and a label: nulls in the shared tail.
  ModuleTrainer plain = make_trainer();
  // step_label is left empty here, and that is what makes `label` and `label_code` null.
  PhaseChanges only_loss;
  only_loss.loss = PhaseChanges::Loss{2.0f, 1.12f, 1.4f};
  const auto e = phase_event_data(plain, only_loss, s, 1, 3);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_TRUE(at(e[0], "turnover").is_null());
  EXPECT_TRUE(at(e[0], "label").is_null());
  EXPECT_TRUE(at(e[0], "label_code").is_null());
  EXPECT_TRUE(phase_event_data(plain, PhaseChanges{}, s, 1, 1).empty());
}

}  // namespace
}  // namespace qn::nn
