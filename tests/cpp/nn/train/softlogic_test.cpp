// Soft-logic configuration, band weights and Z-signal feedback.
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#define QN_FAILING_ALLOCATION_ELSEWHERE  // the replacements live in another source of this executable
#include "failing_allocation.h"
#include "nn/train/softlogic.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using tensor::optest::ScopedEnv;

// The rows separate two outcomes. A readable number outside its range is pulled to the limit, as
// when an inertia of 2 becomes 0.95 or a drift gain of -1 becomes 0. Text that reads as NaN or
// infinity, or that starts with a blank, is dropped and the default stays, so the two bad floors
// give 0.25 while a floor of 0 gives the lower limit 0.05.
TEST(SoftLogicConfig, EnvironmentOverridesAndSanitizing) {
  struct Case {
    const char* var;
    const char* value;
    float SoftLogicConfig::*field;
    float want;
  };
  const Case cases[] = {
      {"VELLIX_SOFTLOGIC_INERTIA", "2", &SoftLogicConfig::inertia, 0.95f},
      {"VELLIX_SOFTLOGIC_INERTIA_MIN", "0.9", &SoftLogicConfig::inertia_min, 0.65f},
      {"VELLIX_SOFTLOGIC_FLOOR", "0", &SoftLogicConfig::floor, 0.05f},
      {"VELLIX_SOFTLOGIC_FLOOR", "nan", &SoftLogicConfig::floor, 0.25f},
      {"VELLIX_SOFTLOGIC_FLOOR", " 0.5", &SoftLogicConfig::floor, 0.25f},
      {"VELLIX_SOFTLOGIC_PSI_GAIN", "-inf", &SoftLogicConfig::psi_gain, 0.5f},
      {"VELLIX_SOFTLOGIC_REGION_FACTOR_GAIN", "7", &SoftLogicConfig::region_factor_gain, 2.0f},
      {"VELLIX_SOFTLOGIC_MEAN_NORMALIZE_AUTO", "+0.5", &SoftLogicConfig::mean_normalize_auto, 0.5f},
      {"VELLIX_SOFTLOGIC_DRIFT_GAIN", "-1", &SoftLogicConfig::drift_gain, 0.0f},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.var, std::string(c.value));
    const SoftLogicConfig config = SoftLogicConfig::from_env();
    EXPECT_EQ(config.*c.field, c.want) << c.var << "=" << c.value;
  }
  // The minimum inertia may not exceed the inertia, and sanitize keeps this by lowering the
  // minimum, here from 0.3 to 0.1. The environment row with 0.9 ends at 0.65 by the same rule,
  // since the default inertia is 0.65.
  SoftLogicConfig low;
  low.inertia = 0.1f;
  low.inertia_min = 0.3f;
  low.sanitize();
  EXPECT_EQ(low.inertia_min, 0.1f);
}

TEST(SoftLogicState, EmptyBandsUseTheEnergyFloor) {
  SoftLogicState s = SoftLogicState::with_config({});
  BandEnergy e;
  e.drift = 0.001f;
  const auto w = s.band_weights(e);
  // t = tanh(0.0006) + 0.12, inertia = (1 - t) 0.65; here = 1 - 0.35 x 10 is floored at 0.25.
  const double i = (1.0 - (std::tanh(0.0006) + 0.12)) * 0.65;
  EXPECT_NEAR(s.inertia, i, 1e-6);
  EXPECT_NEAR(w[0], 1.0, 1e-6);
  EXPECT_NEAR(w[1], 1.0 + (1.0 - i) * (0.25 - 1.0), 1e-5);
  EXPECT_NEAR(w[2], 1.0 + (1.0 - i) * (-0.125 * std::tanh(0.001)), 1e-6);
}

TEST(SoftLogicState, EqualisationOfOneDominantBand) {
  SoftLogicConfig config;
  config.energy_equalize_gain = 1.0f;
  config.energy_equalize_auto = 1.0f;
  SoftLogicState s = SoftLogicState::with_config(config);
  BandEnergy e;
  e.above = 1.0f;
  s.band_weights(e);
  EXPECT_EQ(s.equalize_strength, 1.0f);
  EXPECT_FLOAT_EQ(s.equalize_over, 1.0f);
  // The clamp moves from 1 toward its target 0.25.
  EXPECT_LT(s.equalize_clamp, 1.0f);
  EXPECT_GT(s.equalize_clamp, 0.25f);
  EXPECT_EQ(s.equalize_gain_eff, s.equalize_clamp);
  EXPECT_EQ(s.equalize_state, s.equalize_clamp);
  EXPECT_EQ(s.events, (std::vector<std::string>{"equalize.guard.on", "equalize.clamp.on"}));
  // One step only starts the clamp moving, so the loop runs until it has settled near 0.25. The
  // flags were already on after the first step, so these steps must add no further events.
  for (int k = 0; k < 40; ++k) s.band_weights(e);
  EXPECT_NEAR(s.equalize_clamp, 0.25f, 1e-4f);
  EXPECT_EQ(s.events.size(), 2u) << "flags report changes only";
  // The starved bands' factors are capped at 9^gain (gain = clamp 0.25): sqrt(3).
  EXPECT_NEAR(s.weights[1], std::sqrt(3.0f), 1e-3f);
  EXPECT_NEAR(s.weights[2], std::sqrt(3.0f) * (1.0f - 0.25f), 1e-3f);

  // feedback hands the queued events to its record and empties the queue. Without that, the two
  // "on" events would still precede the "off" events checked below.
  const auto record = s.feedback(e, 0.5f, std::nullopt, std::nullopt);
  EXPECT_EQ(record.events, (std::vector<std::string>{"equalize.guard.on", "equalize.clamp.on"}));
  EXPECT_TRUE(s.events.empty());
  // A single balanced step is enough to switch both flags off, although the clamp has just settled
  // near 0.25.
  BandEnergy balanced;
  balanced.above = balanced.here = balanced.beneath = 1.0f;
  s.band_weights(balanced);
  EXPECT_EQ(s.events, (std::vector<std::string>{"equalize.guard.off", "equalize.clamp.off"}));
}

// Everything band_weights reads or writes, for comparing two states.
auto weight_fields(const SoftLogicState& s) {
  // make_tuple copies the fields, so a tuple stays a true snapshot even if the state changes
  // later. A new field that band_weights touches has to be added here, or the out-of-memory test
  // will not notice it changing.
  return std::make_tuple(s.weights, s.inertia, s.z_signal, s.events, s.region_scale, s.equalize_clamp,
                         s.normalize_factor, s.equalize_guard_on, s.equalize_clamp_on, s.normalize_on,
                         std::array<float, 8>{s.equalize_gain_eff, s.equalize_strength, s.equalize_over,
                                              s.equalize_state, s.normalize_gain_eff, s.normalize_need,
                                              s.normalize_state, s.mean_target});
}

// Every allocation of a band-weight step that reports events made to fail in
// turn: the failed step leaves every field as it was (the events collected
// before it included), and the step run again gives the untouched result.
TEST(SoftLogicState, BandWeightsOutOfMemoryChangeNothing) {
  SoftLogicConfig config;
  config.energy_equalize_gain = config.energy_equalize_auto = 1.0f;
  config.mean_normalize_gain = config.mean_normalize_auto = 1.0f;
  SoftLogicState start = SoftLogicState::with_config(config);
  start.z_signal = 0.25f;
  // An event is already waiting, so a failed step that cleared or reordered the queue would show
  // up. It also makes the expected total 1 + 3 = 4.
  start.events = {"normalize.off"};
  BandEnergy e;
  e.above = 1.0f;
  SoftLogicState reference = start;
  const auto expected = reference.band_weights(e);
  ASSERT_EQ(reference.events.size(), 4u) << "the step reports three events";

  std::size_t failures = 0;
  // n selects which allocation fails. Once n exceeds the number of allocations in a step, nothing
  // fails and the loop breaks; 64 is just an upper limit.
  for (std::size_t n = 1; n < 64; ++n) {
    SoftLogicState s = start;
    // Spare capacity could let a new event be appended without allocating, which would hide that
    // failure point. The request is non-binding under the standard.
    s.events.shrink_to_fit();
    test_support::fail_allocation(n);
    bool threw = false;
    try {
      s.band_weights(e);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    // Failing is switched off before any assertion runs, because the checks and weight_fields
    // allocate too.
    if (!test_support::stop_failing_allocations()) break;
    ASSERT_TRUE(threw) << n;
    ++failures;
    EXPECT_EQ(weight_fields(s), weight_fields(start)) << n;
    // The retry uses the same state that just failed, so leftovers from the failed attempt would
    // make it differ from the reference.
    EXPECT_EQ(s.band_weights(e), expected) << n;
    EXPECT_EQ(weight_fields(s), weight_fields(reference)) << n;
  }
  // Guards against the loop breaking at n = 1, which would pass without having tested a single
  // failure.
  EXPECT_GT(failures, 0u);
}

// The automatic part is fully on and one band dominates, yet with no equalisation gain the
// strength and state stay 0 and no flag event is queued, even over several steps.
TEST(SoftLogicState, WithoutEqualisationGainNothingIsReported) {
  SoftLogicConfig config;
  config.energy_equalize_auto = 1.0f;
  SoftLogicState s = SoftLogicState::with_config(config);
  BandEnergy e;
  e.beneath = 3.0f;
  for (int k = 0; k < 5; ++k) s.band_weights(e);
  EXPECT_EQ(s.equalize_gain_eff, 0.0f);
  EXPECT_EQ(s.equalize_strength, 0.0f);
  EXPECT_EQ(s.equalize_state, 0.0f);
  EXPECT_TRUE(s.events.empty());
}

TEST(SoftLogicState, MeanNormalisationAtMeanOne) {
  // With the automatic part at 0 the normalisation state stays 1 and the full gain of 0.5 applies.
  // At 1 the factor follows the need, which is 0 here, and scales the gain down. The weights are 1
  // in both cases because their mean already equals the target.
  for (float automatic : {0.0f, 1.0f}) {
    SoftLogicConfig config;
    config.mean_normalize_gain = 0.5f;
    config.mean_normalize_auto = automatic;
    SoftLogicState s = SoftLogicState::with_config(config);
    const auto w = s.band_weights(BandEnergy{});
    EXPECT_EQ(s.mean_target, 1.0f);
    EXPECT_EQ(s.normalize_need, 0.0f);
    EXPECT_EQ(w, (std::array<float, 3>{1.0f, 1.0f, 1.0f})) << "factor 1";
    EXPECT_TRUE(s.events.empty());
    if (automatic > 0.0f) {
      EXPECT_LT(s.normalize_factor, 1.0f) << "moves toward need 0";
      EXPECT_EQ(s.normalize_gain_eff, 0.5f * s.normalize_factor);
    } else {
      EXPECT_EQ(s.normalize_state, 1.0f);
      EXPECT_EQ(s.normalize_gain_eff, 0.5f);
    }
  }
}

TEST(SoftLogicState, FeedbackMovesTheZSignal) {
  SoftLogicState s = SoftLogicState::with_config({});
  BandEnergy e;
  e.above = 3.0f;
  e.beneath = 1.0f;
  e.drift = 0.5f;
  const auto record = s.feedback(e, 0.25f, 1.0f, std::make_pair(2.0f, std::log(2.0f)));
  // The tanh argument is 0.15 + 0.45 + 0.05 = 0.65, giving a target near 0.572. The signal starts
  // at 0 and covers the share 1 - inertia of that distance, about 0.2 at an inertia of 0.65.
  const float i = s.inertia;
  const float target = std::tanh(0.3f * 0.5f + 0.6f * 0.75f + 0.05f);
  EXPECT_NEAR(s.z_signal, target * (1.0f - i), 1e-6f);
  EXPECT_EQ(record.z_signal, s.z_signal);
  EXPECT_EQ(record.psi_total, 1.0f);
  EXPECT_EQ(record.weighted_loss, 0.25f);
  EXPECT_EQ(record.band_energy, (std::array<float, 3>{3.0f, 0.0f, 1.0f}));
  EXPECT_EQ(record.scale, std::make_pair(2.0f, std::log(2.0f)));
  ASSERT_TRUE(s.last_feedback);
  EXPECT_EQ(s.last_feedback->z_signal, record.z_signal);
  // The Z signal now raises the above weight through psi_gain.
  const auto w = s.band_weights(BandEnergy{});
  EXPECT_GT(w[0], 1.0f);
  EXPECT_LT(w[2], 1.0f);
}

TEST(SoftLogicState, ResetRestoresTheEnvironmentConfig) {
  ScopedEnv env("VELLIX_SOFTLOGIC_LOSS_GAIN", std::string("1.25"));
  SoftLogicState s = SoftLogicState::from_env();
  EXPECT_EQ(s.config.loss_gain, 1.25f);
  SoftLogicConfig other;
  other.loss_gain = 0.5f;
  other.inertia = 0.3f;
  // A step is run first so that the weights can leave their starting value of 1; otherwise keeping
  // them and resetting them would look the same.
  s.band_weights(BandEnergy{.above = 1.0f});
  const auto weights = s.weights;
  s.set_config(other);
  EXPECT_EQ(s.config.loss_gain, 0.5f);
  EXPECT_EQ(s.inertia, 0.3f);
  EXPECT_EQ(s.weights, weights) << "set_config keeps the weights";
  // reset drops the config given to set_config and returns to the environment's 1.25. Unlike
  // set_config, it also puts the weights back to 1.
  s.reset();
  EXPECT_EQ(s.config.loss_gain, 1.25f);
  EXPECT_EQ(s.weights, (std::array<float, 3>{1.0f, 1.0f, 1.0f}));
  EXPECT_EQ(s.inertia, s.config.inertia);
}

}  // namespace
}  // namespace qn::nn
