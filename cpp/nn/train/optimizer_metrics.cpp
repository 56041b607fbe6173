/*
 * Flattens two plain records, the optimizer configuration before a step and the sums gathered
 * while comparing parameters around it, into the step's metrics map under fixed keys. The two
 * writers share nothing but that map and do not depend on each other's order. Neither touches the
 * trainer or a module, so the records must be complete when they are passed in. An absent optional
 * leaves its value key out of the map, while totals and ratios are always written and fall back to
 * 0 where nothing was recorded.
 */
#include "nn/train/optimizer_metrics.h"

#include <algorithm>
#include <cmath>

namespace qn::nn {

void write_optimizer_state_metrics(const OptimizerStateSnapshot& s, StepMetrics& m) {
  // The map holds numbers, so a switch is stored as 1.0 or 0.0.
  auto flag = [](bool on) { return on ? 1.0 : 0.0; };
  put_count(m, "optim_state_epoch", s.epoch);
  put_metric(m, "optim_state_curvature", s.curvature);
  put_metric(m, "optim_state_hyper_lr", s.hyper_learning_rate);
  put_metric(m, "optim_state_fallback_lr", s.fallback_learning_rate);
  put_metric(m, "optim_state_realgrad_enabled", flag(s.real_learning_rate.has_value()));
  if (s.real_learning_rate) put_metric(m, "optim_state_real_lr", *s.real_learning_rate);
  // Tests presence alone; ModuleTrainer::step clips only when the norm is also above 0.
  put_metric(m, "optim_state_grad_clip_enabled", flag(s.grad_clip_max_norm.has_value()));
  if (s.grad_clip_max_norm) put_metric(m, "optim_state_grad_clip_max_norm", *s.grad_clip_max_norm);
  put_metric(m, "optim_state_spectral_policy_enabled", flag(s.spectral_policy_enabled));
  put_metric(m, "optim_state_curvature_scheduler_enabled", flag(s.curvature_scheduler_enabled));
  put_metric(m, "optim_state_training_device_enabled", flag(s.training_device_enabled));
  put_count(m, "optim_state_training_rank", s.training_rank);
  put_count(m, "optim_state_training_world_size", s.training_world_size);
  put_count(m, "optim_state_adapter_sheet_hint", s.adapter_sheet_hint);
  put_metric(m, "optim_state_adapter_curvature_target", s.adapter_curvature_target);
  put_metric(m, "optim_state_adapter_avg_curvature", s.adapter_avg_curvature);
  put_metric(m, "optim_state_adapter_avg_spin", s.adapter_avg_spin);
  put_metric(m, "optim_state_adapter_avg_energy", s.adapter_avg_energy);
  put_metric(m, "optim_state_adapter_min_scale", s.adapter_min_scale);
  put_metric(m, "optim_state_adapter_max_scale", s.adapter_max_scale);
}

void write_parameter_update_metrics(const ParameterUpdateStats& s, StepMetrics& m) {
  // The root is taken once over the sum for all compared parameters, which gives the global norm:
  // squares 9 and 16 give 5, not 3 + 4 = 7.
  const double l2_before = std::sqrt(s.before_squares);
  const double update_l2 = std::sqrt(s.update_squares);
  put_count(m, "optim_param_update_params", s.compared_parameters);
  put_count(m, "optim_param_update_values", s.compared_values);
  put_metric(m, "optim_param_l2_before", l2_before);
  put_metric(m, "optim_param_l2_after", std::sqrt(s.after_squares));
  put_metric(m, "optim_param_update_l1", s.update_l1);
  put_metric(m, "optim_param_update_l2", update_l2);
  put_metric(m, "optim_param_update_linf", s.update_linf);
  // The floor of 1e-12 avoids a division by zero when the parameters were all zero before the
  // step.
  put_metric(m, "optim_param_update_ratio_l2", update_l2 / std::max(l2_before, 1e-12));
  put_count(m, "optim_param_update_active_params", s.active_parameters);
  put_count(m, "optim_param_update_zero_params", s.zero_update_parameters);
  put_metric(m, "optim_param_update_zero_param_ratio",
             s.compared_parameters == 0
                 ? 0.0
                 : static_cast<double>(s.zero_update_parameters) / static_cast<double>(s.compared_parameters));
  // With no recorded parameter the default record supplies zeros, so these three keys exist on
  // every step. The index keys further down are left out instead, because index 0 is a real
  // visiting position.
  const LargestUpdateParameter largest = s.largest_update.value_or(LargestUpdateParameter{});
  put_metric(m, "optim_param_update_max_l2", largest.update_l2);
  put_count(m, "optim_param_update_max_l2_values", largest.values);
  put_metric(m, "optim_param_update_max_l2_ratio", largest.update_ratio);
  put_metric(m, "optim_param_update_max_ratio_l2", s.largest_ratio ? s.largest_ratio->ratio : 0.0);
  if (s.largest_update) put_count(m, "optim_param_update_max_l2_index", s.largest_update->index);
  if (s.largest_ratio) put_count(m, "optim_param_update_max_ratio_index", s.largest_ratio->index);
  put_count(m, "optim_param_update_non_finite_values", s.non_finite_values);
  // Written only as 1.0, so a reader must take a missing key as "no".
  if (s.update_squares > 0.0) put_metric(m, "optim_param_update_detected", 1.0);
  if (s.non_finite_values > 0) put_metric(m, "optim_param_update_non_finite_detected", 1.0);
}

}  // namespace qn::nn
