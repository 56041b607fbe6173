/*
 * Steers a negative curvature with a stream of pressure readings. observe reduces a gradient
 * summary to a mean and hands it to observe_pressure, which sanitises it, folds it and its square
 * into two running averages and derives the error and the relative variance from them. Outside the
 * tolerance band the error gives a clipped proportional step; inside it a run of calm readings
 * ends in one dither step. The averages, the run length and the dither sign carry over from call
 * to call until sync resets them, while the setters change parameters without touching that
 * history.
 */
#include "nn/train/curvature_scheduler.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "util/env_number.h"

namespace qn::nn {

namespace {

constexpr float kCap = -1e-6f;
// 1e19 squared is 1e38, which still fits a float (largest about 3.4e38), so the square of a
// clamped pressure stays finite.
constexpr float kMaxPressure = 1e19f;
constexpr double kF32Max = std::numeric_limits<float>::max();
// The float machine epsilon: moves of this size or smaller count as no change.
constexpr float kEps = 1.1920929e-7f;

// min(v, -1e-6) with NaN read as -1e-6.
float cap(float v) { return std::isnan(v) ? kCap : std::min(v, kCap); }

// Bounds the top alone, since the callers pass values of at least 0; a larger double has no finite
// float to narrow to.
float cap_f64(double v) { return static_cast<float>(std::min(v, kF32Max)); }

}  // namespace

CurvatureScheduler::CurvatureScheduler(float initial, float min_curvature, float max_curvature,
                                       float target_pressure) {
  // The bounds go in first because clamping the initial curvature reads them.
  set_bounds(min_curvature, max_curvature);
  current_ = std::isnan(initial) ? kCap : clamp_curvature(initial);
  set_target_pressure(target_pressure);
}

float CurvatureScheduler::clamp_curvature(float c) const { return cap(std::clamp(c, min_, max_)); }

void CurvatureScheduler::set_bounds(float min_curvature, float max_curvature) {
  // Capping comes before ordering, so (-0.1, -2) and (-2, -0.1) both give [-2, -0.1], and a
  // positive bound becomes -1e-6.
  const float a = cap(min_curvature), b = cap(max_curvature);
  min_ = std::min(a, b);
  max_ = std::max(a, b);
  current_ = std::isnan(current_) ? kCap : clamp_curvature(current_);
}

void CurvatureScheduler::set_target_pressure(float target) { target_ = std::isnan(target) ? 0.0f : std::max(target, 0.0f); }

void CurvatureScheduler::set_step(float step) {
  // The step is also the half-width of the clamp in observe_pressure, so a negative one would
  // invert that range.
  if (std::isfinite(step) && step > 0.0f) step_ = step;
}
void CurvatureScheduler::set_tolerance(float tolerance) {
  if (std::isfinite(tolerance) && tolerance >= 0.0f) tolerance_ = tolerance;
}
void CurvatureScheduler::set_proportional_gain(float gain) {
  if (std::isfinite(gain) && gain >= 0.0f) gain_ = gain;
}
void CurvatureScheduler::set_stability_threshold(float threshold) {
  // Zero is refused because the calm factor divides by the threshold.
  if (std::isfinite(threshold) && threshold > 0.0f) stability_threshold_ = threshold;
}
void CurvatureScheduler::set_stability_boost(float boost) {
  if (std::isfinite(boost) && boost >= 0.0f) stability_boost_ = boost;
}
void CurvatureScheduler::set_dither(float strength, std::uint32_t period) {
  // Strength and period are judged apart: a rejected one keeps its old value while the other still
  // takes effect.
  if (std::isfinite(strength) && strength >= 0.0f) dither_strength_ = std::min(strength, 1.0f);
  if (period != 0) dither_period_ = period;
}
void CurvatureScheduler::set_smoothing(float smoothing) {
  if (std::isfinite(smoothing) && smoothing > 0.0f) smoothing_ = std::clamp(smoothing, 0.01f, 1.0f);
}

void CurvatureScheduler::apply_env_overrides() {
  if (auto v = util::env_f32("VELLIX_CURVATURE_STEP")) set_step(*v);
  if (auto v = util::env_f32("VELLIX_CURVATURE_TOLERANCE")) set_tolerance(*v);
  if (auto v = util::env_f32("VELLIX_CURVATURE_ALPHA")) set_smoothing(*v);
  if (auto v = util::env_f32("VELLIX_CURVATURE_KP")) set_proportional_gain(*v);
  if (auto v = util::env_f32("VELLIX_CURVATURE_STABILITY_THRESHOLD")) set_stability_threshold(*v);
  if (auto v = util::env_f32("VELLIX_CURVATURE_STABILITY_BOOST")) set_stability_boost(*v);
  const auto strength = util::env_f32("VELLIX_CURVATURE_DITHER_STRENGTH");
  const auto period = util::env_u32("VELLIX_CURVATURE_DITHER_PERIOD");
  // set_dither takes both values, so the variable that is not set is filled with the value in
  // force.
  if (strength || period) set_dither(strength.value_or(dither_strength_), period.value_or(dither_period_));
}

void CurvatureScheduler::sync(float curvature) {
  current_ = std::isnan(curvature) ? kCap : clamp_curvature(curvature);
  last_pressure_.reset();
  second_moment_.reset();
  stable_count_ = 0;
  dither_sign_ = 1.0f;
}

CurvatureDecision CurvatureScheduler::observe(const pure::GradientSummary& summary) {
  const float pressure = summary.count == 0 ? 0.0f : summary.l1 / static_cast<float>(summary.count);
  return observe_pressure(pressure);
}

std::optional<float> CurvatureScheduler::last_pressure_variance() const {
  if (!last_pressure_ || !second_moment_ || !std::isfinite(*last_pressure_) || !std::isfinite(*second_moment_))
    return std::nullopt;
  // The variance is the mean of squares minus the square of the mean, in double because the two
  // can nearly cancel; rounding below zero is floored at 0.
  const double m = *last_pressure_;
  return cap_f64(std::max(static_cast<double>(*second_moment_) - m * m, 0.0));
}

std::optional<float> CurvatureScheduler::last_pressure_rel_variance() const {
  const auto v = last_pressure_variance();
  if (!v) return std::nullopt;
  const double m = *last_pressure_;
  const double r = static_cast<double>(*v) / (m * m + 1e-6);
  if (!std::isfinite(r)) return std::nullopt;
  return cap_f64(r);
}

CurvatureDecision CurvatureScheduler::observe_pressure(float raw) {
  // A non-finite reading is not skipped: it enters the averages as pressure 0.
  const float p = std::isfinite(raw) ? std::clamp(raw, 0.0f, kMaxPressure) : 0.0f;
  const float a = std::isfinite(smoothing_) && smoothing_ > 0.0f ? std::clamp(smoothing_, 0.01f, 1.0f) : 1.0f;

  // The first reading seeds the average. Later ones move it by the weight a: with a = 0.2, a mean
  // of 1 and a reading of 2 give 1.2.
  float m = last_pressure_ && std::isfinite(*last_pressure_) ? *last_pressure_ + a * (p - *last_pressure_) : p;
  m = std::clamp(m, 0.0f, kMaxPressure);
  last_pressure_ = m;

  const float s = cap_f64(static_cast<double>(p) * p);
  // The same weight as the mean, so the two averages describe the same readings: squares 1 and 4
  // give 1.6, hence a variance of 1.6 - 1.44 = 0.16.
  float s2 = second_moment_ && std::isfinite(*second_moment_) ? *second_moment_ + a * (s - *second_moment_) : s;
  s2 = std::clamp(s2, 0.0f, std::numeric_limits<float>::max());
  second_moment_ = s2;

  const double md = m;
  const double v = std::min(std::max(static_cast<double>(s2) - md * md, 0.0), kF32Max);
  const double r = std::min(v / (md * md + 1e-6), kF32Max);
  const bool r_finite = std::isfinite(r);

  const float e = m - target_;
  float delta = 0.0f;
  if (std::fabs(e) > tolerance_) {
    stable_count_ = 0;
    // 1 for no variance, falling to 0 at the threshold. An error of 0.2 with gain 0.1, full calm
    // and boost 0.5 gives 0.2 * 0.1 * 1.5 = 0.03.
    const float calm = r_finite && stability_threshold_ > 0.0f
                           ? 1.0f - std::clamp(static_cast<float>(r / stability_threshold_), 0.0f, 1.0f)
                           : 0.0f;
    delta = std::clamp(e * gain_ * (1.0f + calm * stability_boost_), -step_, step_);
  } else if (r_finite && r <= stability_threshold_) {
    // Saturates because with dither switched off nothing resets a long calm run.
    if (stable_count_ != std::numeric_limits<std::uint32_t>::max()) ++stable_count_;
    if (dither_strength_ > 0.0f && stable_count_ >= dither_period_) {
      // With the defaults the eighth calm reading in a row moves the curvature by 0.15 * 0.05 =
      // 0.0075, and the next dither goes the other way.
      delta = dither_strength_ * dither_sign_ * step_;
      dither_sign_ = -dither_sign_;
      stable_count_ = 0;
    }
  } else {
    stable_count_ = 0;
  }

  bool changed = false;
  if (std::fabs(delta) > kEps) {
    const float candidate = clamp_curvature(current_ + delta);
    // Tested again after clamping: at a bound the candidate may equal the held value, and then no
    // change is reported.
    if (std::fabs(candidate - current_) > kEps) {
      current_ = candidate;
      changed = true;
    }
  }
  return {p, m, current_, changed};
}

}  // namespace qn::nn
