// The curvature controller: bounds, pressure clamps, the dead band, the dither
// and the environment overrides.
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "nn/train/curvature_scheduler.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using tensor::optest::ScopedEnv;

// Feeds pressures to small controllers and checks the curvature they decide on. The constructor
// takes the current curvature, the two bounds and the target pressure; bounds are sorted and
// capped at -1e-6, and the current value is clamped between them. An observation is cleaned,
// smoothed and compared with the target: outside the tolerance band the curvature moves, inside it
// stays apart from a periodic dither. Since smoothing carries over between observations, tests use
// a new controller or call sync to start afresh.
TEST(CurvatureScheduler, BoundsAreCappedAndOrdered) {
  // The bounds arrive in the wrong order and are swapped, giving -1.5 to -0.2.
  CurvatureScheduler a(-1.0f, -0.2f, -1.5f, 1.0f);
  EXPECT_EQ(a.min_curvature(), -1.5f);
  EXPECT_EQ(a.max_curvature(), -0.2f);
  EXPECT_EQ(a.current(), -1.0f);
  // Positive curvatures fall to the cap of -1e-6, and the negative target pressure becomes 0.
  CurvatureScheduler b(0.3f, -1.0f, 0.5f, -2.0f);
  EXPECT_EQ(b.max_curvature(), -1e-6f);
  EXPECT_EQ(b.current(), -1e-6f);
  EXPECT_EQ(b.target_pressure(), 0.0f);
  // A NaN bound is replaced by the cap and then sorted, so -2 ends up as the minimum.
  CurvatureScheduler c(std::nanf(""), std::nanf(""), -2.0f, std::nanf(""));
  EXPECT_EQ(c.min_curvature(), -2.0f);
  EXPECT_EQ(c.max_curvature(), -1e-6f);
  EXPECT_EQ(c.current(), -1e-6f);
  EXPECT_EQ(c.target_pressure(), 0.0f);
  // Sorted to -0.8 and -0.5; the current -1 now lies below the minimum and is pulled up to -0.8.
  a.set_bounds(-0.5f, -0.8f);
  EXPECT_EQ(a.current(), -0.8f);
}

// NaN, negative and infinite pressures count as 0, whereas a finite 1e30 is cut to 1e19, whose
// square still fits in a float.
TEST(CurvatureScheduler, RawPressureIsClamped) {
  const std::pair<float, float> cases[] = {
      {std::nanf(""), 0.0f}, {-3.0f, 0.0f}, {1e30f, 1e19f}, {std::numeric_limits<float>::infinity(), 0.0f}, {0.25f, 0.25f}};
  for (const auto& [raw, want] : cases) {
    CurvatureScheduler s(-1.0f, -2.0f, -0.1f, 0.0f);
    const CurvatureDecision d = s.observe_pressure(raw);
    EXPECT_EQ(d.raw_pressure, want) << raw;
    EXPECT_EQ(d.smoothed_pressure, want) << "first observation";
    EXPECT_EQ(s.last_pressure_rel_variance(), 0.0f);
  }
}

TEST(CurvatureScheduler, DeadBandEdgesAndProportionalSteps) {
  CurvatureScheduler s(-1.0f, -2.0f, -0.1f, 0.5f);
  // With target 0.5 the band runs from 0.25 to 0.75, values that are exact in binary, so the edges
  // can be tested without rounding.
  s.set_tolerance(0.25f);
  EXPECT_FALSE(s.observe_pressure(0.75f).changed) << "target + tolerance is inside";
  // After sync the next pressure counts as a first observation and is not blended with the earlier
  // one.
  s.sync(-1.0f);
  EXPECT_FALSE(s.observe_pressure(0.25f).changed) << "target - tolerance is inside";
  s.sync(-1.0f);
  // Above the band: calm (first observation), delta = clamp(0.5 x 1 x 1.5, -step, step) = step.
  const CurvatureDecision up = s.observe_pressure(1.0f);
  EXPECT_TRUE(up.changed);
  EXPECT_FLOAT_EQ(up.curvature, -0.95f);
  s.sync(-1.0f);
  // The larger step keeps the clamp from hiding the proportional move checked next.
  s.set_step(1.0f);
  s.set_proportional_gain(0.1f);
  const CurvatureDecision down = s.observe_pressure(0.0f);  // e = -0.5 -> -0.05 x 1.5
  EXPECT_FLOAT_EQ(down.curvature, -1.075f);
}

TEST(CurvatureScheduler, StableInBandPressureDithers) {
  CurvatureScheduler s(-1.0f, -2.0f, -0.1f, 0.5f);
  std::vector<int> changes;
  std::vector<float> curvature;
  for (int k = 1; k <= 16; ++k) {
    const CurvatureDecision d = s.observe_pressure(0.5f);
    if (d.changed) {
      changes.push_back(k);
      curvature.push_back(d.curvature);
    }
  }
  // With the default period of 8, the eighth steady observation nudges the curvature by 0.15 x
  // 0.05 and the sixteenth nudges it back.
  EXPECT_EQ(changes, (std::vector<int>{8, 16}));
  ASSERT_EQ(curvature.size(), 2u);
  EXPECT_FLOAT_EQ(curvature[0], -1.0f + 0.15f * 0.05f);
  EXPECT_FLOAT_EQ(curvature[1], -1.0f);
}

// A full step of 0.05 from -0.01 would reach +0.04, so the result stops at the cap; a second push
// has no room and reports no change.
TEST(CurvatureScheduler, CurvatureNeverPassesTheCap) {
  CurvatureScheduler s(-0.01f, -1.0f, -1e-6f, 0.0f);
  const CurvatureDecision first = s.observe_pressure(10.0f);
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(first.curvature, -1e-6f);
  EXPECT_FALSE(s.observe_pressure(10.0f).changed);
  EXPECT_EQ(s.current(), -1e-6f);
}

TEST(CurvatureScheduler, SettersRejectBadValues) {
  CurvatureScheduler s(-1.0f, -2.0f, -0.1f, 0.0f);
  // Zero and NaN steps are ignored and the default stays, while smoothing and dither strength
  // below are clamped into range.
  s.set_step(0.0f);
  s.set_step(std::nanf(""));
  EXPECT_EQ(s.step(), 0.05f);
  s.set_tolerance(0.0f);
  EXPECT_EQ(s.tolerance(), 0.0f);
  s.set_tolerance(-1.0f);
  EXPECT_EQ(s.tolerance(), 0.0f);
  s.set_smoothing(5.0f);
  EXPECT_EQ(s.smoothing(), 1.0f);
  s.set_smoothing(0.001f);
  EXPECT_EQ(s.smoothing(), 0.01f);
  // Strength 3 is clamped to 1, and period 0 leaves the default of 8.
  s.set_dither(3.0f, 0);
  EXPECT_EQ(s.dither_strength(), 1.0f);
  EXPECT_EQ(s.dither_period(), 8u);
  s.set_stability_threshold(0.0f);
  EXPECT_EQ(s.stability_threshold(), 0.001f);
}

TEST(CurvatureScheduler, EnvironmentOverrides) {
  {
    ScopedEnv period("VELLIX_CURVATURE_DITHER_PERIOD", std::string("0"));
    CurvatureScheduler s(-1.0f, -2.0f, -0.1f, 0.0f);
    s.apply_env_overrides();
    EXPECT_EQ(s.dither_period(), 8u);
    EXPECT_EQ(s.dither_strength(), 0.15f);
  }
  {
    ScopedEnv step("VELLIX_CURVATURE_STEP", std::string("0.2"));
    // An alpha of 9 parses and is clamped to 1, but a gain of -1 is ignored.
    ScopedEnv alpha("VELLIX_CURVATURE_ALPHA", std::string("9"));
    ScopedEnv kp("VELLIX_CURVATURE_KP", std::string("-1"));
    ScopedEnv period("VELLIX_CURVATURE_DITHER_PERIOD", std::string("+3"));
    // The trailing space makes the text invalid, so the tolerance keeps its default of 0.05.
    ScopedEnv tol("VELLIX_CURVATURE_TOLERANCE", std::string("0.1 "));
    CurvatureScheduler s(-1.0f, -2.0f, -0.1f, 0.0f);
    s.apply_env_overrides();
    EXPECT_EQ(s.step(), 0.2f);
    EXPECT_EQ(s.smoothing(), 1.0f);
    EXPECT_EQ(s.proportional_gain(), 1.0f);
    EXPECT_EQ(s.dither_period(), 3u);
    EXPECT_EQ(s.dither_strength(), 0.15f);
    EXPECT_EQ(s.tolerance(), 0.05f);
  }
}

TEST(CurvatureScheduler, ObserveUsesMeanMagnitude) {
  CurvatureScheduler s(-1.0f, -2.0f, -0.1f, 0.0f);
  // The mean magnitude is l1 over count, here 2 / 4; an empty summary gives 0 instead of dividing
  // by zero.
  pure::GradientSummary g;
  g.count = 4;
  g.l1 = 2.0f;
  EXPECT_EQ(s.observe(g).raw_pressure, 0.5f);
  EXPECT_EQ(s.observe(pure::GradientSummary{}).raw_pressure, 0.0f);
}

}  // namespace
}  // namespace qn::nn
