// What the optimizer step reports into the step metrics map: the trainer's
// optimizer configuration before the step ("optim_state_" keys) and how far
// the step moved the parameters ("optim_param_" keys).
#pragma once

#include <cstdint>
#include <optional>

#include "nn/train/metrics/step_metrics.h"

namespace qn::nn {

// The trainer's optimizer configuration at one moment (a copy).
struct OptimizerStateSnapshot {
  std::optional<float> real_learning_rate;
  std::optional<float> grad_clip_max_norm;
  std::uint64_t epoch = 0;
  std::uint64_t training_rank = 0;        // the trainer has no training device
  std::uint64_t training_world_size = 1;  // likewise
  std::uint64_t adapter_sheet_hint = 8;
  float adapter_curvature_target = 0.0f;
  float adapter_min_scale = 0.25f;
  float adapter_max_scale = 4.0f;
  float adapter_avg_curvature = 0.0f;
  float adapter_avg_spin = 0.0f;
  float adapter_avg_energy = 0.0f;
  float curvature = 0.0f;
  float hyper_learning_rate = 0.0f;
  float fallback_learning_rate = 0.0f;
  bool spectral_policy_enabled = false;
  bool curvature_scheduler_enabled = false;
  bool training_device_enabled = false;
};

// The parameter with the largest update L2 of a step.
struct LargestUpdateParameter {
  std::uint64_t index = 0;   // visiting position
  std::uint64_t values = 0;  // value count
  double update_l2 = 0.0;
  double update_ratio = 0.0;
};

// The parameter with the largest update ratio of a step.
struct LargestRatioParameter {
  std::uint64_t index = 0;
  double ratio = 0.0;
};

// One step's comparison of every parameter's values before and after it.
struct ParameterUpdateStats {
  std::uint64_t compared_parameters = 0;
  std::uint64_t compared_values = 0;
  double before_squares = 0.0;
  double after_squares = 0.0;
  double update_l1 = 0.0;
  double update_squares = 0.0;
  double update_linf = 0.0;
  std::uint64_t non_finite_values = 0;
  std::uint64_t active_parameters = 0;
  std::uint64_t zero_update_parameters = 0;
  std::optional<LargestUpdateParameter> largest_update;
  std::optional<LargestRatioParameter> largest_ratio;
};

// The twenty "optim_state_" keys (the real rate and the clip norm only when
// present).
void write_optimizer_state_metrics(const OptimizerStateSnapshot& state, StepMetrics& metrics);

// The "optim_param_" keys: L2 figures are square roots of the sums of
// squares, the index keys only for recorded parameters, the two detection
// flags only when they hold.
void write_parameter_update_metrics(const ParameterUpdateStats& stats, StepMetrics& metrics);

}  // namespace qn::nn
