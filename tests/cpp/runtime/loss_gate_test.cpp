/*
 * Drives the loss gate, a state machine that watches a scalar signal and answers each update with
 * a hold, a brake or a release. The gate's thresholds are derived from three band counts, and its
 * state lives in the LossGate that step passes by reference, so the order of updates decides every
 * result. An update goes through warm-up, cooldown and re-arming before the level, trend and
 * deviation rules can issue a command. Tests that need one rule in isolation change the thresholds
 * or the phase directly before feeding values.
 */
#include "runtime/loss_gate.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace qn::runtime;

// Empty bands give the shortest warm-up, 20 steps, which is why the other tests start feeding
// decisive values at step 20.
LossGate small_gate() { return roundtable_params_from_bands(0, 0, 0, 0.0f, 0.2f); }

LossGateCommand step(LossGate& g, std::uint64_t t, float x) { return loss_gate_update(g, {t, x}); }

bool is_hold(const LossGateCommand& c) { return std::holds_alternative<GateHold>(c); }

TEST(LossGate, ParametersFromEmptyBands) {
  const LossGate g = small_gate();
  EXPECT_EQ(g.max_norm, 1.0f);
  EXPECT_EQ(g.lr_decay, 0.12f);
  EXPECT_EQ(g.warmup_steps, 20u);
  // An empty total counts as 1, so high is 0.6 * ln 2 + 1.4, about 1.816, and low is 0.4 + 0.18 =
  // 0.58. Later tests pick their signal values around these two levels.
  EXPECT_NEAR(g.high, 0.6 * std::log(2.0) + 1.4, 1e-6);
  EXPECT_NEAR(g.low, 0.58f, 1e-6);
  EXPECT_NEAR(g.margin, 0.02 * std::log(2.0) + 0.08, 1e-6);
  EXPECT_EQ(g.cooldown_steps, 2u);
  EXPECT_NEAR(g.grad_scale, 0.4f, 1e-6);
  EXPECT_NEAR(g.lr_mul, 1.05f, 1e-6);
  EXPECT_NEAR(g.trend_alpha, 0.65f, 1e-6);
  EXPECT_NEAR(g.trend_rise, 0.08f, 1e-6);
  EXPECT_NEAR(g.trend_fall, -0.26f, 1e-6);
  EXPECT_NEAR(g.level_alpha, 0.04 + 1.5 / 7.0, 1e-6);
  EXPECT_NEAR(g.deviation_up, 0.35f, 1e-6);
  EXPECT_NEAR(g.deviation_down, 0.16f, 1e-6);
  EXPECT_TRUE(g.enabled);
  EXPECT_FALSE(g.previous || g.level);
  EXPECT_EQ(g.phase, kGateWarmingUp);
}

TEST(LossGate, ParametersGrowWithTheBands) {
  struct Case {
    std::uint32_t above, here, beneath;
    std::uint64_t warmup;
    std::uint32_t cooldown;
    float high, low;
  };
  // The last row reaches the upper limit of high: 0.6 * ln(201) + 1.4 is about 4.58, which is held
  // at 4.5. The first row keeps the same 20-step warm-up as empty bands.
  const Case cases[] = {
      {3, 3, 2, 20, 2, 0.6f * std::log(9.0f) + 1.4f, 0.4f / std::sqrt(8.0f) + 0.18f},
      {20, 10, 5, 70, 4, 0.6f * std::log(36.0f) + 1.4f, 0.4f / std::sqrt(35.0f) + 0.18f},
      {100, 50, 50, 240, 12, 4.5f, 0.4f / std::sqrt(200.0f) + 0.18f},
  };
  for (const auto& c : cases) {
    const float weighted = 1.4f * c.above + c.here + 0.6f * c.beneath;
    const LossGate g = roundtable_params_from_bands(c.above, c.here, c.beneath, weighted, 0.2f);
    EXPECT_EQ(g.warmup_steps, c.warmup) << c.above;
    EXPECT_EQ(g.cooldown_steps, c.cooldown) << c.above;
    EXPECT_NEAR(g.high, c.high, 1e-5) << c.above;
    EXPECT_NEAR(g.low, std::max(c.low, 0.2f), 1e-5) << c.above;
  }
}

TEST(LossGate, WarmUpThenBrakeCooldownAndRearm) {
  LossGate g = small_gate();
  // Steps 0 to 19 hold even though 9.0 is far above high, and none of these values enters the
  // smoothing.
  for (std::uint64_t t = 0; t < 20; ++t) EXPECT_TRUE(is_hold(step(g, t, 9.0f)));
  EXPECT_EQ(g.phase, kGateWarmingUp);
  EXPECT_FALSE(g.previous.has_value());
  EXPECT_EQ(g.last_step, 19u);

  // The first value after the warm-up at or above `high` brakes at once.
  EXPECT_EQ(step(g, 20, 2.0f), LossGateCommand(GateBrake{1.0f, 0.12f, 0.4f, false, false}));
  EXPECT_EQ(g.phase, kGateBraking);
  EXPECT_EQ(g.cooldown_left, 2u);
  // During the cooldown the smoothed values stay frozen.
  for (std::uint64_t t : {21u, 22u}) {
    // A value of 0.0 lies below low and would otherwise release; each cooldown update only uses up
    // one of the two counts.
    EXPECT_TRUE(is_hold(step(g, t, 0.0f)));
    EXPECT_EQ(g.previous, 2.0f);
    EXPECT_EQ(g.level, 2.0f);
    EXPECT_EQ(g.trend, 0.0f);
  }
  EXPECT_EQ(g.cooldown_left, 0u);
  // Braking: below high - margin re-arms, with a hold.
  EXPECT_TRUE(is_hold(step(g, 23, 1.0f)));
  EXPECT_EQ(g.phase, kGateArmed);
  // The trend blends 0.65 of the latest change with 0.35 of the old trend: 0.65 * (1.0 - 2.0) +
  // 0.35 * 0 = -0.65.
  EXPECT_NEAR(g.trend, -0.65f, 1e-6);
  // Still falling below the level: released for the deviation.
  EXPECT_EQ(step(g, 24, 1.0f), LossGateCommand(GateRelease{g.lr_mul, false, true}));
  // The trend has decayed to 0.35 * -0.65 = -0.2275, short of the -0.26 limit, so the release
  // carries only the deviation flag.
  EXPECT_EQ(g.phase, kGateReleased);
  // Already released, so a signal below low does not issue a second release.
  EXPECT_TRUE(is_hold(step(g, 25, 0.5f)));
  EXPECT_TRUE(is_hold(step(g, 26, 0.5f)));
  // Released: the gate re-arms only once the signal is margin above low.
  EXPECT_TRUE(is_hold(step(g, 27, 0.6f)));
  // Re-arming needs low + margin, about 0.674: 0.6 is too low and 0.7 is enough. The gap keeps a
  // signal hovering near low from toggling the gate.
  EXPECT_EQ(g.phase, kGateReleased);
  EXPECT_TRUE(is_hold(step(g, 28, 0.7f)));
  EXPECT_EQ(g.phase, kGateArmed);
}

TEST(LossGate, DecisionRules) {
  // Two values and the command they must lead to. The optional tune function edits the gate before
  // the first value, for instance by setting trend_rise to infinity so the trend rule cannot fire
  // first.
  struct Case {
    const char* what;
    float first, second;
    void (*tune)(LossGate&);
    LossGateCommand expected;
  };
  // In a brake or release the last two flags name the trend and the deviation as causes; both
  // false means the level alone decided. Rising from 1.0 to 1.2 gives a trend of 0.65 * 0.2 =
  // 0.13, above 0.08.
  const Case cases[] = {
      {"first value at or below low releases", 0.5f, 0.5f, nullptr, GateRelease{1.05f, false, false}},
      {"rising trend brakes", 1.0f, 1.2f, nullptr, GateBrake{1.0f, 0.12f, 0.4f, true, false}},
      {"falling below low with a falling trend", 1.0f, 0.55f, nullptr, GateRelease{1.05f, true, true}},
      {"deviation up alone brakes", 1.0f, 1.6f, [](LossGate& g) { g.trend_rise = INFINITY; },
       GateBrake{1.0f, 0.12f, 0.4f, false, true}},
      // The first value arrives while braking (recorded, no decision, re-armed).
      {"low level but jumping up brakes", 1.0f, 1.6f,
       [](LossGate& g) {
         // From any armed state 1.0 would release at once, being below the raised low of 1.7. The
         // second value, 1.6, is also below it, so this row shows the brake taking precedence over
         // the release.
         g.phase = kGateBraking;
         g.trend_rise = INFINITY;
         g.low = 1.7f;
       },
       GateBrake{1.0f, 0.12f, 0.4f, false, true}},
      {"quiet signal holds", 1.0f, 1.01f, nullptr, GateHold{}},
      {"no smoothing of the level: no deviation", 1.0f, 1.6f,
       [](LossGate& g) {
         g.trend_rise = INFINITY;
         // With a zero alpha the deviation rule is off altogether; otherwise 1.6 against a level
         // of 1.0 would exceed 0.35.
         g.level_alpha = 0.0f;
       },
       GateHold{}},
  };
  for (const auto& c : cases) {
    LossGate g = small_gate();
    if (c.tune) c.tune(g);
    const LossGateCommand first = step(g, 20, c.first);
    // The second value is fed only if the first one held, so a row that decides at once is judged
    // on its first command.
    const LossGateCommand second = std::holds_alternative<GateHold>(first) ? step(g, 21, c.second) : first;
    EXPECT_EQ(second, c.expected) << c.what;
  }
}

TEST(LossGate, NanNeverCrossesALevelButPoisonsTheSmoothing) {
  LossGate g = small_gate();
  EXPECT_TRUE(is_hold(step(g, 20, 1.0f)));
  // Comparisons with NaN are false, so no threshold is crossed, but NaN still enters the trend and
  // the level.
  EXPECT_TRUE(is_hold(step(g, 21, NAN)));
  EXPECT_TRUE(std::isnan(g.trend));
  EXPECT_TRUE(std::isnan(*g.level));
  EXPECT_EQ(g.phase, kGateArmed);
  // With a NaN trend and level only the level rule can fire.
  EXPECT_EQ(step(g, 22, 5.0f), LossGateCommand(GateBrake{1.0f, 0.12f, 0.4f, false, false}));
}

TEST(LossGate, AnEarlyStepReturnsToWarmUpKeepingState) {
  LossGate g = small_gate();
  step(g, 20, 2.0f);
  ASSERT_EQ(g.phase, kGateBraking);
  EXPECT_TRUE(is_hold(step(g, 5, 0.0f)));
  EXPECT_EQ(g.phase, kGateWarmingUp);
  EXPECT_EQ(g.cooldown_left, 2u);
  EXPECT_EQ(g.previous, 2.0f);
  EXPECT_TRUE(is_hold(step(g, 30, 0.0f)));
  EXPECT_EQ(g.phase, kGateArmed);
  // The cooldown counts updates, not step numbers: the jump to step 30 uses up one count, and the
  // pending cooldown keeps 0.0 from releasing.
  EXPECT_EQ(g.cooldown_left, 1u);
}

TEST(LossGate, DisabledGateOnlyNotesTheStep) {
  LossGate g = small_gate();
  g.enabled = false;
  // 50.0 at step 100 is past the warm-up and above high, so only the disabled flag can explain the
  // hold.
  EXPECT_TRUE(is_hold(step(g, 100, 50.0f)));
  EXPECT_EQ(g.last_step, 100u);
  EXPECT_EQ(g.phase, kGateWarmingUp);
  EXPECT_FALSE(g.previous.has_value());
}

}  // namespace
