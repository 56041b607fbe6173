/*
 * Checks the drift safety report against numbers worked out by hand. Each frame of a word yields a
 * hazard, the hazards add up to the existence load, and thresholds looked up by frame name decide
 * the chi count and the safe radii. Load, chi and the smallest radius can each switch strict mode
 * on, so the tests hold two of them harmless while they probe the third. NaN inputs and exact ties
 * get cases of their own, since the direction of a comparison decides them.
 */
#include "kits/safety/drift.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

using namespace qn::safety;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The defaults of 1 let a test name just the signals it changes; the arguments are positional, so
// reaching beta means spelling out the three before it.
DriftWord word_with(std::map<std::string, FrameSignature> frames, float entropy = 1.0f, float timing = 1.0f,
                    float lambda = 1.0f, float beta = 1.0f) {
  return DriftWord{"w", std::move(frames), entropy, timing, lambda, beta};
}

// i = 0, drive_calm 2, reach 3, floor_calm -1, load 2: q = 7.
FrameSignature calm_seven() {
  FrameSignature s;
  s.load = 2.0f;
  s.reach = 3.0f;
  // The floor is subtracted, so a negative one raises q: 3 * 2 - (-1) = 7.
  s.floor_calm = -1.0f;
  s.drive_calm = 2.0f;
  s.radius_reach = 1.0f;
  return s;
}

TEST(DriftSafety, WordWithoutFrames) {
  // The threshold for 'x' matches no frame and must leave no trace: results are built from the
  // frames, not from the thresholds.
  const DriftSafetyReport r = evaluate_drift_safety(word_with({}), {{"x", {0.05f, 0.1f, 0.0f}}}, {});
  EXPECT_TRUE(r.frame_hazards.empty());
  EXPECT_TRUE(r.safe_radii.empty());
  EXPECT_EQ(r.chi, 0u);
  EXPECT_EQ(r.existence_load, 0.0f);
  EXPECT_FALSE(r.strict_mode);  // the minimum radius is +inf
  EXPECT_EQ(r.frame_signatures, 0u);
  EXPECT_EQ(r.direction_signatures, 0u);
  EXPECT_EQ(r.word.name, "w");
}

TEST(DriftSafety, HazardAndExistenceLoad) {
  // Entropy, timing and beta are large on purpose: with i = 0 the exponent is 0, so they can't
  // move the hazard from 7 * 2 = 14.
  const DriftSafetyReport r = evaluate_drift_safety(word_with({{"a", calm_seven()}}, 5.0f, 5.0f, 1.0f, 7.0f), {}, {});
  EXPECT_EQ(r.frame_hazards.at("a"), 14.0f);  // e = 1 because i = 0
  EXPECT_EQ(r.existence_load, 14.0f);
  // Chi is 0 and there is no radius, so the load of 14 is enough by itself.
  EXPECT_TRUE(r.strict_mode);
  EXPECT_TRUE(r.safe_radii.empty());  // no threshold, no radius
  EXPECT_EQ(r.chi, 0u);
  EXPECT_EQ(r.frame_signatures, 1u);
}

TEST(DriftSafety, ZeroQGivesZeroHazardWhateverTheLoad) {
  FrameSignature s;
  // 0 * NaN is NaN, so the zero has to be decided from q before the load is multiplied in.
  s.load = kNaN;
  s.reach = 1.0f;
  s.drive_calm = 1.0f;
  s.floor_calm = 5.0f;  // 1 - 5 < 0, so q = 0
  const DriftSafetyReport r = evaluate_drift_safety(word_with({{"a", s}}), {{"a", {0.05f, 0.1f, 0.0f}}}, {});
  EXPECT_EQ(r.frame_hazards.at("a"), 0.0f);
  EXPECT_EQ(r.existence_load, 0.0f);
  EXPECT_EQ(r.chi, 1u);  // 0 >= 0
}

TEST(DriftSafety, ExponentIsClamped) {
  // i = 1: drive = drive_unstable, floor = floor_unstable; q = 1 * 1 - 0 = 1.
  FrameSignature s;
  s.instability_weight = 1.0f;
  // With load and q both 1 the hazard equals the exponential factor itself, which permits exact
  // comparison below.
  s.load = 1.0f;
  s.reach = 1.0f;
  s.drive_unstable = 1.0f;
  s.anomaly_weight = 10.0f;
  // exponent argument = 1 * (beta 10 * entropy 1) * max(10 * 1, 0) = 100.
  const DriftSafetyReport up = evaluate_drift_safety(word_with({{"a", s}}, 1.0f, 1.0f, 1.0f, 10.0f), {}, {});
  // Unclamped, exp(100) would overflow a float to infinity and carry that into the existence load.
  EXPECT_EQ(up.frame_hazards.at("a"), std::exp(30.0f));
  // A negative beta drives the argument to -100, clamped to -30.
  const DriftSafetyReport down = evaluate_drift_safety(word_with({{"a", s}}, 1.0f, 1.0f, 1.0f, -10.0f), {}, {});
  EXPECT_EQ(down.frame_hazards.at("a"), std::exp(-30.0f));
  // A negative timing signal makes the anomaly factor 0: e = 1.
  const DriftSafetyReport flat = evaluate_drift_safety(word_with({{"a", s}}, 1.0f, -1.0f, 1.0f, 10.0f), {}, {});
  EXPECT_EQ(flat.frame_hazards.at("a"), 1.0f);
}

TEST(DriftSafety, SafeRadius) {
  FrameSignature s;
  s.load = 0.01f;
  s.reach = 2.0f;
  s.drive_calm = 2.0f;  // reach x drive = 4
  // q = 4 - 3.99, about 0.01, so the hazard is near 0.0001. That is far below the threshold of 100
  // and a load of 1, which leaves the radius as the one cause of strict mode.
  s.floor_calm = 3.99f;
  s.radius_reach = 2.0f;
  const DriftSafetyReport r = evaluate_drift_safety(word_with({{"a", s}}), {{"a", {0.05f, 0.1f, 100.0f}}}, {});
  EXPECT_FLOAT_EQ(r.safe_radii.at("a"), 0.025f);  // min(0.475, 0.025)
  EXPECT_LT(r.existence_load, 1.0f);
  EXPECT_EQ(r.chi, 0u);
  EXPECT_TRUE(r.strict_mode);  // 0.2 >= 0.025

  // A NaN operand yields the other; a NaN radius never lowers the minimum.
  const DriftSafetyReport n = evaluate_drift_safety(word_with({{"a", s}}), {{"a", {kNaN, 0.1f, 100.0f}}}, {});
  // The result survives a NaN in the first threshold, so 0.025 stems from the second one.
  EXPECT_FLOAT_EQ(n.safe_radii.at("a"), 0.025f);
  const DriftSafetyReport b = evaluate_drift_safety(word_with({{"a", s}}), {{"a", {kNaN, kNaN, 100.0f}}}, {});
  EXPECT_TRUE(std::isnan(b.safe_radii.at("a")));
  EXPECT_FALSE(b.strict_mode);
}

TEST(DriftSafety, ChiCountsWithGreaterOrEqual) {
  // Small frames of hazard 0.2 (q = 1, load 0.2, e = 1) with radii of 1.
  FrameSignature s;
  s.load = 0.2f;
  s.reach = 1.0f;
  s.drive_calm = 1.0f;
  s.radius_reach = 1.0f;
  const float hazard = 0.2f;  // q 1 x load 0.2
  // The threshold is the very float the hazard works out to, 1 * 0.2f * 1, so this is a true tie
  // and a strict comparison would count nothing.
  ChannelThresholds at{{"a", {0.0f, 10.0f, hazard}}, {"b", {0.0f, 10.0f, hazard}}, {"c", {0.0f, 10.0f, hazard}}};
  const DriftSafetyReport three = evaluate_drift_safety(word_with({{"a", s}, {"b", s}, {"c", s}}), at, {});
  EXPECT_EQ(three.chi, 3u);
  EXPECT_FLOAT_EQ(three.existence_load, 0.6f);
  EXPECT_FALSE(three.strict_mode);

  // The fourth frame lifts the load just to about 0.8 and leaves the radii at 1, so the step from
  // three to four counted frames is what turns strict mode on.
  at["d"] = {0.0f, 10.0f, hazard};
  const DriftSafetyReport four = evaluate_drift_safety(word_with({{"a", s}, {"b", s}, {"c", s}, {"d", s}}), at, {});
  EXPECT_EQ(four.chi, 4u);
  EXPECT_LT(four.existence_load, 1.0f);
  EXPECT_TRUE(four.strict_mode);

  // A hazard just above the frame's does not count; an override replaces every hazard.
  ChannelThresholds above{{"a", {0.0f, 10.0f, std::nextafter(hazard, kInf)}}};
  EXPECT_EQ(evaluate_drift_safety(word_with({{"a", s}}), above, {}).chi, 0u);
  DriftSafetyPolicy policy;
  // The override replaces the threshold, not the frame's own hazard: 0.2 >= 0 counts. Zero is a
  // real setting here and must not be read as unset.
  policy.hazard_override = 0.0f;
  EXPECT_EQ(evaluate_drift_safety(word_with({{"a", s}}), above, policy).chi, 1u);

  // A NaN hazard never counts; a frame without a threshold never counts.
  FrameSignature nan_load = s;
  nan_load.load = kNaN;
  // Any number is at least -inf, so NaN is the one hazard that can miss this threshold.
  EXPECT_EQ(evaluate_drift_safety(word_with({{"a", nan_load}}), {{"a", {0.0f, 10.0f, -kInf}}}, {}).chi, 0u);
  EXPECT_EQ(evaluate_drift_safety(word_with({{"z", s}}), at, {}).chi, 0u);
}

TEST(DriftSafety, MapsAreOrderedAndTheWordIsCopied) {
  FrameSignature s = calm_seven();
  // The word passed in is a temporary that dies with this statement, so the report needs its own
  // copy. Frame 'b' has no threshold and therefore no radius.
  const DriftSafetyReport r = evaluate_drift_safety(
      word_with({{"b", s}, {"a", s}, {"c", s}}, 2.0f, 3.0f, 1.0f, 0.5f),
      {{"c", {0.05f, 0.1f, 1.0f}}, {"a", {0.05f, 0.1f, 1.0f}}}, {});
  std::string order;
  for (const auto& [name, h] : r.frame_hazards) order += name;
  EXPECT_EQ(order, "abc");
  order.clear();
  for (const auto& [name, h] : r.safe_radii) order += name;
  EXPECT_EQ(order, "ac");
  EXPECT_EQ(r.word.frames.size(), 3u);
  EXPECT_EQ(r.word.definition_entropy, 2.0f);
  EXPECT_EQ(r.word.timing_signal, 3.0f);
  EXPECT_EQ(r.word.beta, 0.5f);
  EXPECT_EQ(r.frame_signatures, 3u);
}

}  // namespace
