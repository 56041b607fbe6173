// A proportional controller that moves the (negative) Z-space curvature so
// that a smoothed gradient pressure stays near a target: bounded steps outside
// a tolerance band (larger when the pressure is calm), and a small alternating
// dither after a run of stable in-band observations.
//
// A plain value used by one thread.
#pragma once

#include <cstdint>
#include <optional>

#include "pure/gradient_summary.h"

namespace qn::nn {

struct CurvatureDecision {
  float raw_pressure = 0.0f;
  float smoothed_pressure = 0.0f;
  float curvature = 0.0f;
  bool changed = false;
  friend bool operator==(const CurvatureDecision&, const CurvatureDecision&) = default;
};

class CurvatureScheduler {
 public:
  // Bounds capped at -1e-6 and ordered, the initial curvature clamped into
  // them, the target floored at 0 (NaN bounds count as -1e-6, a NaN target as 0).
  CurvatureScheduler(float initial, float min_curvature, float max_curvature, float target_pressure);

  void set_bounds(float min_curvature, float max_curvature);
  void set_target_pressure(float target);
  // Rejected values are ignored.
  void set_step(float step);
  void set_tolerance(float tolerance);
  void set_proportional_gain(float gain);
  void set_stability_threshold(float threshold);
  void set_stability_boost(float boost);
  void set_dither(float strength, std::uint32_t period);
  void set_smoothing(float smoothing);

  // VELLIX_CURVATURE_* overrides (unparsable or rejected values are ignored).
  void apply_env_overrides();
  // Restarts at the curvature with empty averages.
  void sync(float curvature);

  // pressure = l1 / count (0 without values), then observe_pressure.
  CurvatureDecision observe(const pure::GradientSummary& summary);
  CurvatureDecision observe_pressure(float raw);

  std::optional<float> last_pressure_variance() const;
  std::optional<float> last_pressure_rel_variance() const;

  float current() const { return current_; }
  float min_curvature() const { return min_; }
  float max_curvature() const { return max_; }
  float target_pressure() const { return target_; }
  float step() const { return step_; }
  float tolerance() const { return tolerance_; }
  float proportional_gain() const { return gain_; }
  float smoothing() const { return smoothing_; }
  float stability_threshold() const { return stability_threshold_; }
  float stability_boost() const { return stability_boost_; }
  float dither_strength() const { return dither_strength_; }
  std::uint32_t dither_period() const { return dither_period_; }
  std::optional<float> last_pressure() const { return last_pressure_; }

 private:
  float clamp_curvature(float c) const;

  float current_ = -1.0f;
  float min_ = -1.0f;
  float max_ = -1e-6f;
  float target_ = 0.0f;
  float step_ = 0.05f;
  float tolerance_ = 0.05f;
  float gain_ = 1.0f;
  float smoothing_ = 0.2f;
  float stability_threshold_ = 0.001f;
  float stability_boost_ = 0.5f;
  float dither_strength_ = 0.15f;
  std::uint32_t dither_period_ = 8;
  std::optional<float> last_pressure_;
  std::optional<float> second_moment_;
  std::uint32_t stable_count_ = 0;
  float dither_sign_ = 1.0f;
};

}  // namespace qn::nn
