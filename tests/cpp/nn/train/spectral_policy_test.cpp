// The spectral learning-rate policy (band scales, LR factor, setters,
// environment) and the trainer's step adapter.
#include "nn/train/spectral_policy.h"

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using runtime::zspace_round::SegmentProfile;
using tensor::optest::OpCapture;
using tensor::optest::ScopedEnv;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A default sample carries the Background label, no dominant channel and a channel count of 1, so
// the policy treats it as sheet 0 of 1.
CoherenceSample background() { return CoherenceSample{}; }

// Fields other than the label and the channel data keep their defaults, so a difference between
// two such samples comes from these three arguments.
CoherenceSample labelled(CoherenceLabel label, std::optional<std::uint64_t> dominant = std::nullopt,
                         std::uint64_t count = 1) {
  CoherenceSample s;
  s.label = label;
  s.dominant_channel = dominant;
  s.channel_count = count;
  return s;
}

const BandEnergy kNoEnergy{};

// The targets for this sample are 1.175 x 1.6 = 1.88, 1.4625 x 0.7 = 1.02375 and 1.175 x 0.7 =
// 0.8225. The default smoothing of 0.2 moves each scale a fifth of the way from 1, so above
// becomes 1 + 0.2 x 0.88 = 1.176. The learning-rate target is smoothed too: 1.05 x 1.048417 =
// 1.100838, and a fifth of the excess over 1 gives 1.020167. The absolute scale started at 1, so
// the factor equals the target.
TEST(SpectralPolicy, BackgroundSampleFromDefaults) {
  SpectralLearningRatePolicy p;
  const auto out = p.update(background(), kNoEnergy, 0.0f);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(p.dominant_turnover(), 0.0f);
  EXPECT_NEAR(p.band_scale()[0], 1.176f, 1e-5f);
  EXPECT_NEAR(p.band_scale()[1], 1.00475f, 1e-5f);
  EXPECT_NEAR(p.band_scale()[2], 0.9645f, 1e-5f);
  const float m = (p.band_scale()[0] + p.band_scale()[1] + p.band_scale()[2]) / 3.0f;
  EXPECT_NEAR(m, 1.048417f, 1e-5f);
  EXPECT_NEAR(p.lr_target(), 1.020167f, 1e-5f);
  EXPECT_NEAR(out->lr_factor, 1.020167f, 1e-5f);
  EXPECT_NEAR(p.absolute_lr_scale(), 1.020167f, 1e-5f);
  // The local rates compare a band with the mean of the three and are smoothed from 1 in the same
  // way. For above, 1.176 / 1.048417 is about 1.1217, so its local rate is about 1.0243.
  for (std::size_t b = 0; b < 3; ++b)
    EXPECT_NEAR(p.local_lr()[b], 1.0f + 0.2f * (p.band_scale()[b] / m - 1.0f), 1e-5f) << b;

  const SpectralStep& step = out->step;
  // With no dominant channel the step reports no index at all, while last_sheet_index below still
  // reads 0, the sheet the policy fell back to.
  EXPECT_FALSE(step.sheet_index.has_value());
  EXPECT_EQ(step.sheet_count, 1u);
  EXPECT_EQ(step.absolute_lr_scale, p.absolute_lr_scale());
  EXPECT_EQ(step.band_scale, p.band_scale());
  EXPECT_EQ(step.local_lr, p.local_lr());
  EXPECT_EQ(step.spin_alignment, 0.0f);
  EXPECT_EQ(step.spectral_radius, 0.0f);
  EXPECT_EQ(step.spectral_pressure, 0.0f);
  EXPECT_EQ(p.last_coherence_label(), CoherenceLabel::Background);
  EXPECT_EQ(p.last_sheet_index(), 0u);
}

// Curvature -1 would push the bands if it were used. A missing sample therefore has to return
// before any state is touched, not merely skip the sample's own terms.
TEST(SpectralPolicy, NoSampleChangesNothing) {
  SpectralLearningRatePolicy p;
  ASSERT_TRUE(p.update(background(), kNoEnergy, 0.0f));
  const auto scales = p.band_scale();
  const float absolute = p.absolute_lr_scale();
  EXPECT_FALSE(p.update(std::nullopt, kNoEnergy, -1.0f).has_value());
  EXPECT_EQ(p.band_scale(), scales);
  EXPECT_EQ(p.absolute_lr_scale(), absolute);
}

// Index 7 of 3 sheets is limited to 2 for the calculation, so both policies must agree on
// everything except the reported index. Callers that read sheet_index can thus see a value at or
// above sheet_count, whereas last_sheet_index holds the limited one.
TEST(SpectralPolicy, DominantChannelPastTheLastSheetUsesTheLastSheet) {
  SpectralLearningRatePolicy past, last;
  const auto a = past.update(labelled(CoherenceLabel::Background, 7, 3), kNoEnergy, 0.0f);
  const auto b = last.update(labelled(CoherenceLabel::Background, 2, 3), kNoEnergy, 0.0f);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->step.sheet_index, 7u) << "the raw index is reported";
  EXPECT_EQ(b->step.sheet_index, 2u);
  EXPECT_EQ(past.band_scale(), last.band_scale());
  EXPECT_EQ(past.last_sheet_index(), 2u);
  EXPECT_EQ(a->lr_factor, b->lr_factor);
  // Sheet 2 of 3 boosts the band beneath; the sheet offset favours above.
  EXPECT_GT(past.band_scale()[2], past.band_scale()[1]);
}

// The phase gain is 0.25 times a label factor plus 0.35 while stuck, capped at 0.65. For
// SymmetricPulse that is 0.0875 + 0.35 = 0.4375, so above is 1.175 x 1.4375 x 0.96 = 1.6215, here
// is about 1.2111 and beneath 0.88125. Their mean times 0.9 gives a learning-rate target near
// 1.1142. CascadeImbalance has no phase gain even when stuck.
TEST(SpectralPolicy, LabelsSelectPhaseAndBandFactors) {
  // With smoothing 1 the band scales are the band targets themselves.
  // raw (above, here, beneath) for a zero sample at curvature 0:
  // 1.175, 1.4625, 1.175; stuck (turnover 0 < 0.12).
  struct Case {
    CoherenceLabel label;
    float p;            // phase gain
    // outer multiplies the above and beneath bands, centre the here band.
    float outer, centre;
    float label_lr;
  };
  const Case cases[] = {
      {CoherenceLabel::Background, 0.6f, 1.0f, 1.0f, 1.05f},
      {CoherenceLabel::SymmetricPulse, std::min(0.35f * 0.25f + 0.35f, 0.65f), 0.96f, 1.06f, 0.9f},
      {CoherenceLabel::CascadeImbalance, 0.0f, 0.92f, 1.15f, 0.7f},
      {CoherenceLabel::DiffuseDrift, std::min(1.15f * 0.25f + 0.35f, 0.65f), 1.0f, 1.0f, 1.15f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(coherence_label_str(c.label)));
    SpectralLearningRatePolicy p;
    p.set_smoothing(1.0f);
    const auto out = p.update(labelled(c.label), kNoEnergy, 0.0f);
    ASSERT_TRUE(out);
    // Sheet 0 favours the band above, which gains the factor 1 + p while the other two lose p / 2
    // each. The three phase factors therefore still add up to 3.
    const float above = std::clamp(1.175f * (1.0f + c.p) * c.outer, 0.5f, 2.75f);
    const float here = std::clamp(1.4625f * (1.0f - c.p / 2.0f) * c.centre, 0.5f, 2.75f);
    const float beneath = std::clamp(1.175f * (1.0f - c.p / 2.0f) * c.outer, 0.5f, 2.75f);
    EXPECT_NEAR(p.band_scale()[0], above, 1e-5f);
    EXPECT_NEAR(p.band_scale()[1], here, 1e-5f);
    EXPECT_NEAR(p.band_scale()[2], beneath, 1e-5f);
    EXPECT_NEAR(p.lr_target(), c.label_lr * (above + here + beneath) / 3.0f, 1e-5f);
  }
}

TEST(SpectralPolicy, TurnoverAndStuckness) {
  SpectralLearningRatePolicy p;
  p.set_smoothing(1.0f);
  // A first dominant channel has no predecessor to differ from, so this update only sets the base
  // for the next comparison.
  ASSERT_TRUE(p.update(labelled(CoherenceLabel::Background, 0, 2), kNoEnergy, 0.0f));
  EXPECT_EQ(p.dominant_turnover(), 0.0f) << "the first sample is no change";
  ASSERT_TRUE(p.update(labelled(CoherenceLabel::Background, 1, 2), kNoEnergy, 0.0f));
  // One change from a turnover of 0, at the default turnover smoothing of 0.15, gives 0.15 x 1 =
  // 0.15. That is just above the stuck threshold of 0.12, so a single switch is enough to leave
  // the stuck state.
  EXPECT_NEAR(p.dominant_turnover(), 0.15f, 1e-7f);
  // No longer stuck (0.12 > 0.15 fails): phase gain 0.25 on sheet 1 (here),
  // background LR factor 1.0.
  const float s = 0.6f * (1.5f / 2.0f - 0.5f);
  // The sheet offset s is 0.6 x 0.25 = 0.15, which makes the raw value 1 + 0.3 x 0.85 + 0.1625 =
  // 1.4175. Times 1.25 this gives 1.771875, inside the default band limits of 0.5 and 2.75.
  const float raw_here = 1.0f + 0.5f * 0.6f * (1.0f - s) + 0.25f * (1.0f - 0.35f);
  EXPECT_NEAR(p.band_scale()[1], raw_here * 1.25f, 1e-5f);
  const float m = (p.band_scale()[0] + p.band_scale()[1] + p.band_scale()[2]) / 3.0f;
  EXPECT_NEAR(p.lr_target(), m, 1e-5f);
}

TEST(SpectralPolicy, CurvaturePushOnlyForNegativeCurvature) {
  // Each call starts from a fresh policy, so the results differ by curvature alone and not by
  // earlier smoothing.
  auto scales_at = [](float curvature) {
    SpectralLearningRatePolicy p;
    p.set_smoothing(1.0f);
    // This has to be EXPECT_TRUE: the fatal ASSERT macros return without a value and do not
    // compile in a lambda that returns one.
    EXPECT_TRUE(p.update(background(), kNoEnergy, curvature));
    return p.band_scale();
  };
  EXPECT_EQ(scales_at(0.0f), scales_at(2.0f));
  // -4: c = 0.15 x 2 = 0.3.
  const auto pushed = scales_at(-4.0f);
  EXPECT_NEAR(pushed[0], (1.0f + 0.25f * 0.3f + 0.175f) * 1.6f, 1e-5f);
  EXPECT_NEAR(pushed[1], (1.3f + 0.5f * 0.3f + 0.1625f) * 0.7f, 1e-5f);
  EXPECT_NEAR(pushed[2], (1.0f + 0.25f * 0.3f + 0.175f) * 0.7f, 1e-5f);
}

TEST(SpectralPolicy, EnergySharesAreSignedOverTheAbsoluteTotal) {
  SpectralLearningRatePolicy p;
  p.set_smoothing(1.0f);
  // The absolute total is 3 + 1 = 4, so the shares are 0.75 and -0.25. A signed total of 2 would
  // give 1.5 and -0.5 instead. With the energy gain of 0.25, above becomes 1.175 x 1.1875 x 1.6 =
  // 2.2325, below the cap, and here falls to about 0.9598.
  BandEnergy e;
  e.above = 3.0f;
  e.here = -1.0f;
  e.beneath = 0.0f;
  ASSERT_TRUE(p.update(background(), e, 0.0f));
  EXPECT_NEAR(p.band_scale()[0], std::min(1.175f * (1.0f + 0.25f * 0.75f) * 1.6f, 2.75f), 1e-5f);
  EXPECT_NEAR(p.band_scale()[1], 1.4625f * (1.0f - 0.25f * 0.25f) * 0.7f, 1e-5f);
}

// Drives the absolute scale to lr_max (6) with bands so narrow that a later
// LR target of at most 0.1 is reachable in one update.
SpectralLearningRatePolicy at_lr_max() {
  SpectralLearningRatePolicy p;
  p.set_smoothing(1.0f);
  p.set_band_bounds(0.01f, 0.02f);
  // The huge gain together with the energy ratio of 1 outweighs the tiny band scales and drives
  // the learning-rate target to the upper limit.
  p.set_coherence_gain(1e6f);
  CoherenceSample pressured = background();
  pressured.energy_ratio = 1.0f;
  // The rise is held to a factor of 1.4 per update, so going from 1 to 6 takes at least six
  // updates (1.4^5 is about 5.38). The count of 20 only stops the loop if the scale fails to get
  // there.
  for (int i = 0; i < 20 && p.absolute_lr_scale() < 6.0f; ++i) {
    const auto out = p.update(pressured, kNoEnergy, 0.0f);
    EXPECT_TRUE(out);
    // The limit stays at 1.4 throughout: the label is the same in each update, and the first label
    // seen does not count as a change.
    EXPECT_LE(out->lr_factor, 1.4f + 1e-6f);
  }
  EXPECT_EQ(p.absolute_lr_scale(), 6.0f);
  // With the gain gone, the bands of at most 0.02 leave the next target far below the lower
  // learning-rate limit, so it lands on 0.1.
  p.set_coherence_gain(0.0f);
  return p;
}

TEST(SpectralPolicy, FactorIsBoundedByTheStepLimit) {
  {
    SpectralLearningRatePolicy p = at_lr_max();
    const auto out = p.update(background(), kNoEnergy, 0.0f);
    ASSERT_TRUE(out);
    EXPECT_NEAR(p.lr_target(), 0.1f, 1e-6f);
    // Going straight to the target would need a factor of 0.1 / 6, about 0.017. The step limit
    // works downwards as the reciprocal, so the factor stops at 1 / 1.4, about 0.714, and the
    // absolute scale follows the limited factor, not the target.
    EXPECT_NEAR(out->lr_factor, 1.0f / 1.4f, 1e-6f);
    EXPECT_NEAR(p.absolute_lr_scale(), 6.0f / 1.4f, 1e-5f);
  }
  {
    SpectralLearningRatePolicy p = at_lr_max();
    // at_lr_max ends on the Background label, so this sample is a label change and the limit grows
    // from 1.4 to 1.75 for the update. The factor may then fall to about 0.571.
    const auto out = p.update(labelled(CoherenceLabel::SymmetricPulse), kNoEnergy, 0.0f);
    ASSERT_TRUE(out);
    EXPECT_NEAR(out->lr_factor, 1.0f / 1.75f, 1e-6f) << "a label change widens the limit";
  }
}

// A label change swaps the normal smoothing of 0.2 for the event smoothing of 0.75. The above
// scale goes from 1.176 towards 1.081 and reaches 1.10475; the policy that sees the cascade label
// first moves only from 1 to 1.0162.
TEST(SpectralPolicy, LabelChangeWidensTheBandSmoothing) {
  SpectralLearningRatePolicy changed, kept;
  ASSERT_TRUE(changed.update(background(), kNoEnergy, 0.0f));
  ASSERT_TRUE(kept.update(labelled(CoherenceLabel::CascadeImbalance), kNoEnergy, 0.0f));
  const auto before = changed.band_scale();
  ASSERT_TRUE(changed.update(labelled(CoherenceLabel::CascadeImbalance), kNoEnergy, 0.0f));
  // The cascade targets (not stuck-dependent): 1.175 x 0.92, 1.4625 x 1.15.
  EXPECT_NEAR(changed.band_scale()[0], before[0] + 0.75f * (1.175f * 0.92f - before[0]), 1e-5f);
  EXPECT_NEAR(changed.band_scale()[1], before[1] + 0.75f * (1.4625f * 1.15f - before[1]), 1e-5f);
  // A first label (from absent) is not a change: weight 0.2.
  EXPECT_NEAR(kept.band_scale()[0], 1.0f + 0.2f * (1.175f * 0.92f - 1.0f), 1e-5f);
}

// A NaN that has entered the smoothed values cannot be averaged out, since blending with NaN gives
// NaN again. The update after the bad one therefore restarts from finite values with an absolute
// scale of 1 and answers a factor of exactly 1. Callers still receive the NaN factor from the bad
// update itself.
TEST(SpectralPolicy, NonFiniteSampleRecoversOnTheNextUpdate) {
  SpectralLearningRatePolicy p;
  CoherenceSample bad = background();
  bad.mean_coherence = kNan;
  const auto out = p.update(bad, kNoEnergy, 0.0f);
  ASSERT_TRUE(out);
  EXPECT_TRUE(std::isnan(p.band_scale()[0]));
  EXPECT_TRUE(std::isnan(out->lr_factor));
  const auto next = p.update(background(), kNoEnergy, 0.0f);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->lr_factor, 1.0f);
  for (float v : p.band_scale()) EXPECT_TRUE(std::isfinite(v));
  for (float v : p.local_lr()) EXPECT_TRUE(std::isfinite(v));
  EXPECT_TRUE(std::isfinite(p.lr_target()));
  EXPECT_EQ(p.absolute_lr_scale(), 1.0f);
  // And the policy works normally again.
  const auto third = p.update(background(), kNoEnergy, 0.0f);
  ASSERT_TRUE(third);
  EXPECT_TRUE(std::isfinite(third->lr_factor));
  // A factor other than 1 shows that the restart lasts for one update and normal adaptation then
  // resumes.
  EXPECT_NE(third->lr_factor, 1.0f);
}

TEST(SpectralPolicy, SettersKeepTheirRules) {
  using P = SpectralLearningRatePolicy;
  // The lambdas capture nothing, which is what lets them convert to these plain function pointers.
  // A capturing lambda would not compile in this table.
  struct Case {
    const char* name;
    void (*apply)(P&);
    float (*read)(const P&);
    float expected;
  };
  // Settings differ in how they treat bad input. NaN and infinity are ignored, and so are a
  // smoothing or maximum step of 0 and a negative phase gain. Negative coherence and energy gains
  // become 0 instead. Usable numbers outside a range are limited, such as smoothing 5 to 1 or a
  // maximum step of 0.5 to 1. Bounds are taken or refused as a pair, and need a positive lower
  // bound strictly below the upper one for the bands.
  const Case cases[] = {
      {"smoothing 5 -> 1", [](P& p) { p.set_smoothing(5.0f); }, [](const P& p) { return p.smoothing(); }, 1.0f},
      {"smoothing tiny -> 0.001", [](P& p) { p.set_smoothing(1e-6f); }, [](const P& p) { return p.smoothing(); },
       0.001f},
      {"smoothing 0 ignored", [](P& p) { p.set_smoothing(0.0f); }, [](const P& p) { return p.smoothing(); }, 0.2f},
      {"smoothing NaN ignored", [](P& p) { p.set_smoothing(kNan); }, [](const P& p) { return p.smoothing(); }, 0.2f},
      {"event smoothing inf ignored", [](P& p) { p.set_event_smoothing(kInf); },
       [](const P& p) { return p.event_smoothing(); }, 0.75f},
      {"turnover smoothing 0.5", [](P& p) { p.set_turnover_smoothing(0.5f); },
       [](const P& p) { return p.turnover_smoothing(); }, 0.5f},
      {"phase gain -0 accepted", [](P& p) { p.set_phase_gain(-0.0f); },
       [](const P& p) { return p.phase_gain(); }, 0.0f},
      {"phase gain -1 ignored", [](P& p) { p.set_phase_gain(-1.0f); }, [](const P& p) { return p.phase_gain(); },
       0.25f},
      {"stuck gain 2", [](P& p) { p.set_stuck_phase_gain(2.0f); },
       [](const P& p) { return p.stuck_phase_gain(); }, 2.0f},
      {"stuck threshold 5 not capped", [](P& p) { p.set_stuck_turnover_threshold(5.0f); },
       [](const P& p) { return p.stuck_turnover_threshold(); }, 5.0f},
      {"coherence gain -3 -> 0", [](P& p) { p.set_coherence_gain(-3.0f); },
       [](const P& p) { return p.coherence_gain(); }, 0.0f},
      {"sheet gain NaN ignored", [](P& p) { p.set_sheet_gain(kNan); }, [](const P& p) { return p.sheet_gain(); },
       0.6f},
      {"spin gain 2", [](P& p) { p.set_spin_gain(2.0f); }, [](const P& p) { return p.spin_gain(); }, 2.0f},
      {"radius gain -inf ignored", [](P& p) { p.set_radius_gain(-kInf); },
       [](const P& p) { return p.radius_gain(); }, 0.35f},
      {"energy gain -1 -> 0", [](P& p) { p.set_energy_gain(-1.0f); }, [](const P& p) { return p.energy_gain(); },
       0.0f},
      {"max step 0 ignored", [](P& p) { p.set_max_lr_step(0.0f); }, [](const P& p) { return p.max_lr_step(); },
       1.4f},
      {"max step 0.5 -> 1", [](P& p) { p.set_max_lr_step(0.5f); }, [](const P& p) { return p.max_lr_step(); },
       1.0f},
      {"lr bounds (2, 1) ignored", [](P& p) { p.set_lr_bounds(2.0f, 1.0f); },
       [](const P& p) { return p.lr_bounds().first; }, 0.1f},
      {"lr bounds (0.5, 2)", [](P& p) { p.set_lr_bounds(0.5f, 2.0f); },
       [](const P& p) { return p.lr_bounds().second; }, 2.0f},
      {"band bounds (0, 1) ignored", [](P& p) { p.set_band_bounds(0.0f, 1.0f); },
       [](const P& p) { return p.band_bounds().second; }, 2.75f},
      {"band bounds (1, 1) ignored", [](P& p) { p.set_band_bounds(1.0f, 1.0f); },
       [](const P& p) { return p.band_bounds().first; }, 0.5f},
  };
  for (const Case& c : cases) {
    // A new policy for each row means that an ignored setting reads back as the default, not as a
    // value left by the row before.
    P p;
    c.apply(p);
    // The comparison treats -0 and 0 as equal, so the phase gain row proves that the value
    // replaced 0.25 but says nothing of its sign.
    EXPECT_EQ(c.read(p), c.expected) << c.name;
  }
}

// Values passed as keywords are limited or ignored just as in direct setter calls. The reversed
// learning-rate pair (3, 1) leaves both defaults in place, while the valid band pair replaces
// both.
TEST(SpectralPolicy, KeywordsGoThroughTheSetters) {
  SpectralPolicyKeywords k;
  k.smoothing = 5.0f;
  k.coherence_gain = -2.0f;
  k.lr_bounds = std::pair{3.0f, 1.0f};
  k.band_bounds = std::pair{0.25f, 3.0f};
  k.max_lr_step = 0.5f;
  const auto p = SpectralLearningRatePolicy::from_keywords(k);
  EXPECT_EQ(p.smoothing(), 1.0f);
  EXPECT_EQ(p.coherence_gain(), 0.0f);
  EXPECT_EQ(p.lr_bounds(), (std::pair{0.1f, 6.0f}));
  EXPECT_EQ(p.band_bounds(), (std::pair{0.25f, 3.0f}));
  EXPECT_EQ(p.max_lr_step(), 1.0f);

  // The variable is set before either policy is built, so the first result of 0.2 shows that it is
  // ignored unless env_overrides is true.
  ScopedEnv env("VELLIX_SPECTRAL_POLICY_SMOOTHING", std::string("0.5"));
  EXPECT_EQ(SpectralLearningRatePolicy::from_keywords({}).smoothing(), 0.2f) << "environment only when asked";
  SpectralPolicyKeywords with_env;
  with_env.env_overrides = true;
  EXPECT_EQ(SpectralLearningRatePolicy::from_keywords(with_env).smoothing(), 0.5f);
}

TEST(SpectralPolicy, EnvironmentOverrides) {
  using Env = std::vector<std::pair<const char*, std::optional<std::string>>>;
  struct Case {
    const char* name;
    // A row can hold several variables because a pair of bounds is applied only when both of its
    // ends are present and valid.
    Env env;
    float (*read)(const SpectralLearningRatePolicy&);
    float expected;
  };
  const auto lr_min = [](const SpectralLearningRatePolicy& p) { return p.lr_bounds().first; };
  const auto lr_max = [](const SpectralLearningRatePolicy& p) { return p.lr_bounds().second; };
  const auto band_min = [](const SpectralLearningRatePolicy& p) { return p.band_bounds().first; };
  // A lone or unreadable bound leaves the default pair untouched, as does a reversed pair. The
  // stuck threshold is capped at 1 on this path, although the setter accepts 5. The phase gain row
  // returns -1 when the sign bit is set, so it passes only if "-0" ends up as positive zero.
  const Case cases[] = {
      {"lr min alone", {{"VELLIX_SPECTRAL_POLICY_LR_MIN", "0.5"}}, lr_min, 0.1f},
      {"lr pair", {{"VELLIX_SPECTRAL_POLICY_LR_MIN", "0.5"}, {"VELLIX_SPECTRAL_POLICY_LR_MAX", "3"}}, lr_max, 3.0f},
      {"lr pair reversed", {{"VELLIX_SPECTRAL_POLICY_LR_MIN", "3"}, {"VELLIX_SPECTRAL_POLICY_LR_MAX", "0.5"}}, lr_min,
       0.1f},
      {"lr pair with a bad max", {{"VELLIX_SPECTRAL_POLICY_LR_MIN", "0.5"}, {"VELLIX_SPECTRAL_POLICY_LR_MAX", "x"}},
       lr_min, 0.1f},
      {"band pair", {{"VELLIX_SPECTRAL_POLICY_BAND_MIN", "0.25"}, {"VELLIX_SPECTRAL_POLICY_BAND_MAX", "4"}},
       band_min, 0.25f},
      {"band pair with inf", {{"VELLIX_SPECTRAL_POLICY_BAND_MIN", "0.25"}, {"VELLIX_SPECTRAL_POLICY_BAND_MAX", "inf"}},
       band_min, 0.5f},
      {"leading blank", {{"VELLIX_SPECTRAL_POLICY_SMOOTHING", " 0.5"}},
       [](const SpectralLearningRatePolicy& p) { return p.smoothing(); }, 0.2f},
      {"smoothing clamped", {{"VELLIX_SPECTRAL_POLICY_SMOOTHING", "7"}},
       [](const SpectralLearningRatePolicy& p) { return p.smoothing(); }, 1.0f},
      {"stuck threshold capped", {{"VELLIX_SPECTRAL_POLICY_STUCK_TURNOVER_THRESHOLD", "5"}},
       [](const SpectralLearningRatePolicy& p) { return p.stuck_turnover_threshold(); }, 1.0f},
      {"max phase gain nan", {{"VELLIX_SPECTRAL_POLICY_MAX_PHASE_GAIN", "nan"}},
       [](const SpectralLearningRatePolicy& p) { return p.max_phase_gain(); }, 0.65f},
      {"max phase gain 0.3", {{"VELLIX_SPECTRAL_POLICY_MAX_PHASE_GAIN", "0.3"}},
       [](const SpectralLearningRatePolicy& p) { return p.max_phase_gain(); }, 0.3f},
      {"phase gain -0", {{"VELLIX_SPECTRAL_POLICY_PHASE_GAIN", "-0"}},
       [](const SpectralLearningRatePolicy& p) { return std::signbit(p.phase_gain()) ? -1.0f : p.phase_gain(); },
       0.0f},
      {"event smoothing", {{"VELLIX_SPECTRAL_POLICY_EVENT_SMOOTHING", "0.5"}},
       [](const SpectralLearningRatePolicy& p) { return p.event_smoothing(); }, 0.5f},
      {"turnover smoothing", {{"VELLIX_SPECTRAL_POLICY_TURNOVER_SMOOTHING", "-1"}},
       [](const SpectralLearningRatePolicy& p) { return p.turnover_smoothing(); }, 0.15f},
      {"stuck phase gain", {{"VELLIX_SPECTRAL_POLICY_STUCK_PHASE_GAIN", "0.5"}},
       [](const SpectralLearningRatePolicy& p) { return p.stuck_phase_gain(); }, 0.5f},
  };
  for (const Case& c : cases) {
    // The guards must outlive apply_env_overrides, so they are kept in a vector for the whole
    // iteration. Holding them by pointer lets the vector grow without moving the guards
    // themselves.
    std::vector<std::unique_ptr<ScopedEnv>> set;
    for (const auto& [name, value] : c.env) set.push_back(std::make_unique<ScopedEnv>(name, value));
    SpectralLearningRatePolicy p;
    p.apply_env_overrides();
    EXPECT_EQ(c.read(p), c.expected) << c.name;
  }
}

// Bare adapter with a profile whose only non-neutral feature is the spin.
SegmentProfile spin_profile(float spin) { return SegmentProfile{0, 1.0f / 8.0f, 0.0f, spin, 0.0f}; }

// With the other features neutral, the raw scale is 1 + spin_gain x spin. A positive result is
// limited to 0.25 through 4, so 10 becomes 4 and 0.1 becomes 0.25, and the averages are committed.
// A raw value of 0 or below is not limited to 0.25: the adapter answers 1 and leaves the averages
// alone.
TEST(SpectralScaleAdapter, ScaleClampsCommitsOrAnswersOne) {
  struct Case {
    const char* name;
    float spin_gain;
    float spin;
    float scale;
    bool committed;
  };
  const Case cases[] = {
      {"neutral profile", 0.2f, 0.0f, 1.0f, true},
      {"raw 10", 9.0f, 1.0f, 4.0f, true},
      {"raw 0.1", 0.9f, -1.0f, 0.25f, true},
      {"raw 1.5", 0.5f, 1.0f, 1.5f, true},
      {"raw -1", 2.0f, -1.0f, 1.0f, false},
      {"raw 0", 1.0f, -1.0f, 1.0f, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SpectralScaleAdapter a;
    a.spin_gain = c.spin_gain;
    OpCapture capture;
    EXPECT_FLOAT_EQ(a.scale("w", spin_profile(c.spin)), c.scale);
    // A commit moves the average from 0 by the smoothing of 0.2, so a spin of -1 gives -0.2. The
    // neutral row reads 0 either way and cannot tell the two cases apart.
    EXPECT_EQ(a.avg_spin, c.committed ? 0.2f * c.spin : 0.0f);
    EXPECT_EQ(a.avg_curvature, 0.0f);
    EXPECT_EQ(a.avg_energy, 0.0f);
    const auto ops = capture.ops();
    // One operation is recorded per call, including the calls that refuse the raw scale and answer
    // 1.
    ASSERT_EQ(ops.size(), 1u);
    EXPECT_EQ(ops[0].op, "spectral_lr_scale");
    EXPECT_EQ(ops[0].input, (std::vector<std::size_t>{1, 5}));
    EXPECT_EQ(ops[0].output, (std::vector<std::size_t>{1, 1}));
  }
}

// Each row spoils one input or setting and leaves the rest valid. The 0.2 maximum is bad because
// it lies below the default minimum of 0.25.
TEST(SpectralScaleAdapter, NonFiniteInputsOrSettingsLeaveTheStateAlone) {
  struct Case {
    const char* name;
    SegmentProfile profile;
    void (*setup)(SpectralScaleAdapter&);
  };
  const auto none = [](SpectralScaleAdapter&) {};
  const Case cases[] = {
      {"NaN curvature", SegmentProfile{0, 0.5f, kNan, 0.5f, 1.0f}, none},
      {"infinite energy", SegmentProfile{0, 0.5f, 0.1f, 0.5f, kInf}, none},
      {"min scale 0", SegmentProfile{0, 0.5f, 0.1f, 0.5f, 1.0f}, [](SpectralScaleAdapter& a) { a.min_scale = 0; }},
      {"max below min", SegmentProfile{0, 0.5f, 0.1f, 0.5f, 1.0f},
       [](SpectralScaleAdapter& a) { a.max_scale = 0.2f; }},
      {"NaN target", SegmentProfile{0, 0.5f, 0.1f, 0.5f, 1.0f},
       [](SpectralScaleAdapter& a) { a.curvature_target = kNan; }},
      {"NaN average", SegmentProfile{0, 0.5f, 0.1f, 0.5f, 1.0f}, [](SpectralScaleAdapter& a) { a.avg_spin = kNan; }},
  };
  for (const Case& c : cases) {
    SpectralScaleAdapter a;
    // Averages that differ from the profile's values make a partial commit visible: curvature 0.1,
    // for instance, would pull 0.5 down to 0.42.
    a.avg_curvature = 0.5f;
    a.avg_energy = 0.25f;
    c.setup(a);
    // The copy is taken after setup, so it includes the spoiled setting. The spin average is not
    // compared below; in the last row it is NaN, which is unequal even to itself.
    const SpectralScaleAdapter before = a;
    EXPECT_EQ(a.scale("p", c.profile), 1.0f) << c.name;
    EXPECT_EQ(a.avg_curvature, before.avg_curvature) << c.name;
    EXPECT_EQ(a.avg_energy, before.avg_energy) << c.name;
  }
}

TEST(SpectralScaleAdapter, TermsAndAverages) {
  SpectralScaleAdapter a;
  a.curvature_target = 0.5f;
  a.avg_energy = 1.0f;
  const SegmentProfile profile{3, 0.625f, 1.5f, 0.5f, 2.0f};
  // Candidate energy 1 + 0.2 x (2 - 1) = 1.2; terms: spin 1.1, curvature
  // 1 + 0.3 x 1 = 1.3, sheet 1 + 0.1 x 0.5 = 1.05, energy 1 + 0.15 x 0.8 = 1.12.
  EXPECT_NEAR(a.scale("p", profile), 1.1f * 1.3f * 1.05f * 1.12f, 1e-5f);
  EXPECT_NEAR(a.avg_curvature, 0.3f, 1e-7f);
  EXPECT_NEAR(a.avg_spin, 0.1f, 1e-7f);
  EXPECT_NEAR(a.avg_energy, 1.2f, 1e-6f);

  // Smoothing at or below 0: the averages become the profile's values.
  SpectralScaleAdapter direct;
  // As a blend weight, 0 would freeze the averages. Here it means no smoothing at all, so the
  // stored energy of 5 is replaced outright by 2.
  direct.smoothing = 0.0f;
  direct.avg_energy = 5.0f;
  direct.scale("p", profile);
  EXPECT_EQ(direct.avg_curvature, 1.5f);
  EXPECT_EQ(direct.avg_spin, 0.5f);
  EXPECT_EQ(direct.avg_energy, 2.0f);
}

TEST(SpectralScaleAdapter, SegmentCountAndReset) {
  SpectralScaleAdapter a;
  EXPECT_EQ(a.segment_count(), 8u);
  // With a hint of 0 there are no segments to divide by, so the expected confidence takes the
  // fixed value used in the next check.
  a.sheet_hint = 0;
  EXPECT_EQ(a.segment_count(), 0u);
  // A sheet hint of 0 expects a confidence of 1.
  EXPECT_EQ(a.scale("p", SegmentProfile{0, 1.0f, 0.0f, 0.0f, 0.0f}), 1.0f);
  a.avg_curvature = a.avg_spin = a.avg_energy = 0.5f;
  // The argument must be finite and above 0. A refused call returns false and keeps the averages,
  // while even 1e-30 is accepted and clears the three of them.
  for (float v : {0.0f, -1.0f, kNan, kInf}) EXPECT_FALSE(a.reset_averages(v)) << v;
  EXPECT_EQ(a.avg_spin, 0.5f);
  EXPECT_TRUE(a.reset_averages(1e-30f));
  EXPECT_EQ(a.avg_curvature, 0.0f);
  EXPECT_EQ(a.avg_spin, 0.0f);
  EXPECT_EQ(a.avg_energy, 0.0f);
}

// Settings can leave the lower bound above the upper one, a case in which std::clamp is undefined.
// clamp_range answers the upper bound instead: 5 and 0 both give 1 for the range (2, 1). NaN
// passes through, so callers have to check for it themselves.
TEST(SpectralClamp, ReversedRangeGivesTheUpperBound) {
  EXPECT_EQ(clamp_range(5.0f, 2.0f, 1.0f), 1.0f);
  EXPECT_EQ(clamp_range(0.0f, 2.0f, 1.0f), 1.0f);
  EXPECT_TRUE(std::isnan(clamp_range(kNan, 0.0f, 1.0f)));
  EXPECT_EQ(clamp_range(-3.0f, -1.0f, 1.0f), -1.0f);
}

}  // namespace
}  // namespace qn::nn
