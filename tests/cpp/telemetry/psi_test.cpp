/*
 * Checks the psi telemetry from its text forms to the running meter: component masks are parsed
 * and printed, a config is derived from a band plan or filled with defaults, and a meter built
 * from a config turns step inputs into smoothed readings and threshold events. Components are bits
 * in a mask, and the same one-bit values serve as keys for weights, thresholds and breakdowns. A
 * meter carries its step count and smoothed values from one update to the next, so the order of
 * the update calls decides the expected numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "telemetry/psi.h"

namespace qn::telemetry {
namespace {

constexpr PsiComponent kGrad{PsiComponent::GRAD_NORM};

// A list with no tokens gives the default mask 79 = 1 + 2 + 4 + 8 + 64. Tokens are trimmed, also
// of no-break spaces, matched without regard to case and combined with a bitwise or: loss, grad
// and act give 1 + 2 + 8 = 11, and a repeated loss stays 1.
TEST(PsiComponent, ParsesListsAndTokens) {
  const std::pair<const char*, std::uint32_t> cases[] = {
      {"", 79},        {",,", 79},          {" ; ", 79},           {" Loss | grad ; ACT ", 11},
      {"attention", 16}, {"pos_curv|energy", 96}, {"\u00a0Update\u00a0", 4}, {"loss,loss", 1},
  };
  for (const auto& [text, bits] : cases) {
    auto got = parse_psi_components(text);
    ASSERT_TRUE(got.has_value()) << text;
    EXPECT_EQ(got->bits, bits) << text;
  }
  // One unknown token rejects the whole list, even after a valid one, and the message quotes it in
  // lower case.
  auto bad = parse_psi_components("loss,Foo");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "unknown psi component 'foo': expected one of Loss, Grad, Update, Act, Attn, Band, Curvature");
  // White space is not a separator here.
  EXPECT_FALSE(parse_psi_components("loss grad").has_value());
}

TEST(PsiComponent, DisplayAndDebugForms) {
  // The display form has a name for a single known bit, and combined, empty or unnamed masks read
  // "unknown". The debug form lists the known names and puts leftover bits in hex, so 0x81 becomes
  // LOSS | 0x80.
  const std::tuple<std::uint32_t, const char*, const char*> cases[] = {
      {64, "positive_curvature", "PsiComponent(POSITIVE_CURVATURE)"},
      {3, "unknown", "PsiComponent(LOSS | GRAD_NORM)"},
      {0, "unknown", "PsiComponent(0x0)"},
      {0x80, "unknown", "PsiComponent(0x80)"},
      {0x81, "unknown", "PsiComponent(LOSS | 0x80)"},
  };
  for (const auto& [bits, display, debug] : cases) {
    EXPECT_EQ(PsiComponent{bits}.display(), display);
    EXPECT_EQ(PsiComponent{bits}.debug(), debug);
  }
  PsiEvent e{40, kGrad, 0.55f, 0.5f, true};
  // Value and threshold are printed with three decimals and the step follows the @. A NaN value is
  // spelled NaN.
  EXPECT_EQ(e.display(), "psi.threshold:PsiComponent(GRAD_NORM):up:0.550:0.500@40");
  e.up = false;
  e.value = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(e.display(), "psi.threshold:PsiComponent(GRAD_NORM):down:NaN:0.500@40");
}

TEST(PsiConfig, SizedByBandPlan) {
  struct Case {
    PsiBandPlan plan;
    float alpha;
    std::uint32_t rate;
    float update, drift, band, curv;
  };
  // The expected curvature weights match the first count divided by the sum of the three: 10 / 25
  // = 0.4 and 20 / 60 = 1/3. The outer rows show the ends of the range: 100 / 129 is about 0.78
  // but gives 0.6, and an all-zero plan gives 0.1 with no division by zero.
  const Case cases[] = {
      {{0, 0, 0, 0.0f, 0.0f}, 0.28f, 1, 0.6f, 0.1f, 0.1f, 0.1f},
      {{10, 10, 5, 5.0f, 0.3f}, 0.22f, 1, 0.2f, 0.3f, 0.2f, 0.4f},
      {{20, 20, 20, 60.0f, 1.0f}, 0.22f, 2, 0.2f, 0.4f, 0.5f, 1.0f / 3.0f},
      {{100, 0, 29, 1.0f, 0.0f}, 0.16f, 4, 0.2f, 0.1f, 0.1f, 0.6f},
  };
  for (const Case& c : cases) {
    const PsiConfig cfg = PsiConfig::from_band_plan(c.plan);
    // 111 is 127 - 16: every named component except attention, which is why no weight for 16 is
    // expected below.
    EXPECT_EQ(cfg.components.bits, 111u);
    EXPECT_TRUE(cfg.enabled);
    EXPECT_TRUE(cfg.thresholds.empty());
    EXPECT_EQ(cfg.alpha, c.alpha);
    EXPECT_EQ(cfg.sample_rate, c.rate);
    EXPECT_EQ(cfg.weights.at(PsiComponent{1}), 1.0f);
    EXPECT_EQ(cfg.weights.at(PsiComponent{2}), 0.35f);
    EXPECT_FLOAT_EQ(cfg.weights.at(PsiComponent{4}), c.update);
    EXPECT_FLOAT_EQ(cfg.weights.at(PsiComponent{8}), c.drift);
    EXPECT_FLOAT_EQ(cfg.weights.at(PsiComponent{32}), c.band);
    EXPECT_FLOAT_EQ(cfg.weights.at(PsiComponent{64}), c.curv);
    EXPECT_FALSE(cfg.weights.contains(PsiComponent{16}));
  }
}

TEST(PsiMeter, FromConfigFillsDefaults) {
  const PsiMeter m = PsiMeter::from_config(PsiConfig::default_config());
  EXPECT_EQ(m.config().components.bits, 79u);
  EXPECT_EQ(m.config().alpha, 0.2f);
  EXPECT_EQ(m.config().sample_rate, 1u);
  // Five weights, one for each bit set in the default mask 79.
  EXPECT_EQ(m.config().weights.size(), 5u);
  EXPECT_EQ(m.config().weights.at(PsiComponent{64}), 0.25f);
  EXPECT_EQ(m.config().weights.at(PsiComponent{4}), 0.4f);

  PsiConfig own;
  own.weights[PsiComponent{1}] = 2.0f;
  own.weights[PsiComponent{64}] = 0.9f;
  own.alpha = 1.0f;  // not strictly inside (0, 1)
  own.sample_rate = 3;
  const PsiMeter kept = PsiMeter::from_config(own);
  // A config that brings its own weights keeps exactly those; the defaults are not merged in. The
  // unusable alpha is replaced by 0.2 while the valid sample rate stays.
  EXPECT_EQ(kept.config().weights.size(), 2u);
  EXPECT_EQ(kept.config().weights.at(PsiComponent{64}), 0.9f);
  EXPECT_EQ(kept.config().alpha, 0.2f);
  EXPECT_EQ(kept.config().sample_rate, 3u);
}

TEST(PsiMeter, SmoothsMeasuredComponentsAndWeighsTotal) {
  PsiConfig cfg;
  cfg.enabled = true;
  cfg.components = PsiComponent{PsiComponent::LOSS | PsiComponent::GRAD_NORM};
  cfg.alpha = 0.5f;
  cfg.weights[PsiComponent{1}] = 2.0f;
  cfg.weights[PsiComponent{2}] = 1.0f;
  cfg.weights[PsiComponent{8}] = 5.0f;  // not measured: adds nothing on measured steps
  PsiMeter m = PsiMeter::from_config(cfg);
  // The first update takes its inputs unsmoothed: |-2| = 2 and ln(e - 1 + 1) = 1, so the total is
  // 2 * 2 + 1 * 1 = 5. The activation drift is outside the mask and is ignored.
  PsiUpdate first = m.update({.loss = -2.0f, .grad_norm = std::exp(1.0f) - 1.0f, .act_drift = 9.0f});
  EXPECT_EQ(first.reading.step, 1u);
  EXPECT_EQ(first.reading.breakdown.at(PsiComponent{1}), 2.0f);  // |loss|, no previous value
  EXPECT_FLOAT_EQ(first.reading.breakdown.at(kGrad), 1.0f);      // ln(grad + 1)
  EXPECT_FALSE(first.reading.breakdown.contains(PsiComponent{8}));
  EXPECT_FLOAT_EQ(first.reading.total, 5.0f);
  // With alpha 0.5 the loss becomes (2 + 4) / 2 = 3 and the gradient (1 + 0) / 2 = 0.5, so the
  // total is 2 * 3 + 0.5 = 6.5.
  PsiUpdate second = m.update({.loss = 4.0f, .grad_norm = 0.0f});
  EXPECT_EQ(second.reading.breakdown.at(PsiComponent{1}), 3.0f);
  EXPECT_FLOAT_EQ(second.reading.breakdown.at(kGrad), 0.5f);
  EXPECT_FLOAT_EQ(second.reading.total, 6.5f);
}

TEST(PsiMeter, UnmeasuredStepsRepeatSmoothedValues) {
  PsiConfig cfg;
  cfg.enabled = true;
  cfg.components = PsiComponent{PsiComponent::LOSS};
  cfg.sample_rate = 2;
  cfg.alpha = 0.5f;
  cfg.weights[PsiComponent{1}] = 1.0f;
  cfg.weights[PsiComponent{8}] = 3.0f;
  cfg.thresholds[PsiComponent{1}] = 0.0f;
  PsiMeter m = PsiMeter::from_config(cfg);
  // With a sample rate of 2 the odd steps are not measured. Step 1 has no smoothed value to repeat
  // yet, so its breakdown is empty and its total 0.
  PsiUpdate odd = m.update({.loss = 1.0f});
  EXPECT_EQ(odd.reading.step, 1u);
  EXPECT_TRUE(odd.reading.breakdown.empty());
  EXPECT_EQ(odd.reading.total, 0.0f);
  PsiUpdate even = m.update({.loss = 1.0f});
  EXPECT_EQ(even.reading.breakdown.at(PsiComponent{1}), 1.0f);
  // Step 3 is counted but its loss of 100 is not taken in: the reading repeats the 1 from step 2
  // and raises no event.
  PsiUpdate odd2 = m.update({.loss = 100.0f});
  EXPECT_EQ(odd2.reading.step, 3u);
  EXPECT_EQ(odd2.reading.breakdown.at(PsiComponent{1}), 1.0f);
  EXPECT_EQ(odd2.reading.total, 1.0f);
  EXPECT_TRUE(odd2.events.empty());

  PsiConfig off = cfg;
  off.enabled = false;
  off.sample_rate = 1;
  // A disabled meter measures nothing even at sample rate 1, yet its step count still advances.
  PsiMeter disabled = PsiMeter::from_config(off);
  EXPECT_TRUE(disabled.update({.loss = 5.0f}).reading.breakdown.empty());
  EXPECT_EQ(disabled.step(), 1u);
}

TEST(PsiMeter, ThresholdCrossings) {
  // The first update sets the smoothed value to its input; with alpha 0.5 the
  // second input is chosen so the smoothed value lands on `next`.
  struct Case {
    float prev, next;
    int expect;  // +1 up, -1 down, 0 none
  };
  // An upward crossing may start on the threshold but must end above it, so 0.5 to 0.6 counts.
  // Coming down, landing exactly on 0.5 is not yet a crossing; the value has to fall below.
  const Case cases[] = {{0.45f, 0.55f, 1}, {0.55f, 0.48f, -1}, {0.5f, 0.6f, 1}, {0.6f, 0.5f, 0},
                        {0.4f, 0.45f, 0},  {0.5f, 0.5f, 0}};
  for (const Case& c : cases) {
    PsiConfig cfg;
    cfg.enabled = true;
    cfg.components = PsiComponent{PsiComponent::UPDATE_RATIO};
    cfg.alpha = 0.5f;
    cfg.thresholds[PsiComponent{4}] = 0.5f;
    PsiMeter m = PsiMeter::from_config(cfg);
    m.update({.update_ratio = c.prev});
    // Solves next = (prev + input) / 2 for the input: going from 0.45 to 0.55 needs 0.65, since
    // (0.45 + 0.65) / 2 = 0.55.
    const float input = 2.0f * c.next - c.prev;
    PsiUpdate u = m.update({.update_ratio = input});
    ASSERT_FLOAT_EQ(u.reading.breakdown.at(PsiComponent{4}), c.next);
    if (c.expect == 0) {
      EXPECT_TRUE(u.events.empty()) << c.prev << "->" << c.next;
      continue;
    }
    ASSERT_EQ(u.events.size(), 1u) << c.prev << "->" << c.next;
    EXPECT_EQ(u.events[0].up, c.expect > 0);
    EXPECT_EQ(u.events[0].threshold, 0.5f);
    // The event carries the smoothed value, not the raw input.
    EXPECT_EQ(u.events[0].value, u.reading.breakdown.at(PsiComponent{4}));
    EXPECT_EQ(u.events[0].step, 2u);
  }
}

TEST(PsiMeter, EventsComeInBitOrderAndNanRaisesNone) {
  PsiConfig cfg;
  cfg.enabled = true;
  cfg.components = PsiComponent{PsiComponent::LOSS | PsiComponent::BAND_ENERGY};
  cfg.alpha = 0.5f;
  // Thresholds are set with the higher bit first, so the expected order 1, 32 cannot come from the
  // order of insertion. Both smoothed values go from 0 to 1 and cross 0.5.
  cfg.thresholds[PsiComponent{32}] = 0.5f;
  cfg.thresholds[PsiComponent{1}] = 0.5f;
  PsiMeter m = PsiMeter::from_config(cfg);
  m.update({.loss = 0.0f, .band_energy = 0.0f});
  PsiUpdate u = m.update({.loss = 2.0f, .band_energy = 2.0f});
  ASSERT_EQ(u.events.size(), 2u);
  EXPECT_EQ(u.events[0].component.bits, 1u);
  EXPECT_EQ(u.events[1].component.bits, 32u);
  // The NaN loss makes its smoothed value NaN, which compares false with the threshold either way.
  // Band energy stays at (1 + 1) / 2 = 1, above its threshold, so it adds no event either.
  PsiUpdate nan = m.update({.loss = std::numeric_limits<float>::quiet_NaN(), .band_energy = 1.0f});
  EXPECT_TRUE(std::isnan(nan.reading.breakdown.at(PsiComponent{1})));
  EXPECT_TRUE(nan.events.empty());
}

}  // namespace
}  // namespace qn::telemetry
