/*
 * Sets up the trainer and switches its optional parts on and off. Most parts sit in optional or
 * shared members whose presence means enabled, so disabling is a reset, usually together with the
 * results cached from that part. The curvature given to the constructor feeds the step adapter's
 * target and is handed to a curvature scheduler when one is installed. Settings with environment
 * overrides apply them to a local copy before it replaces the installed one.
 */
#include "nn/train/module_trainer.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "nn/train/psi_setup.h"
#include "util/env_number.h"
#include "util/log.h"
#include "util/text_trim.h"

namespace qn::nn {

namespace {

// A phase variable parsed exactly as written; the default when it is unset,
// does not parse or is not accepted (never clamped into range).
template <class Accept, class Use>
float phase_setting(const char* name, float fallback, Accept accept, Use use) {
  // Unset, unparsable and rejected values all end in the fallback without a message. use runs only
  // on an accepted value, so it need not handle bad input.
  const auto v = util::env_f32(name);
  if (!v || !accept(*v)) return fallback;
  return use(*v);
}

float itself(float v) { return v; }

}  // namespace

// The phase thresholds are read from the environment once, here; changing a variable later does
// not affect a trainer that already exists.
ModuleTrainer::ModuleTrainer(const runtime::DeviceCaps& caps, float curvature_, float hyper_learning_rate_,
                             float fallback_learning_rate_)
    : curvature(curvature_),
      hyper_learning_rate(hyper_learning_rate_),
      fallback_learning_rate(fallback_learning_rate_),
      device_caps(caps),
      softlogic(SoftLogicState::from_env()),
      psi_meter(psi_meter_from_env()) {
  phase_turnover_spike_threshold = phase_setting(
      "VELLIX_TRAINER_PHASE_TURNOVER_SPIKE_THRESHOLD", 0.35f,
      [](float v) { return std::isfinite(v) && v >= 0.0f && v <= 1.0f; }, itself);
  // No finiteness test is needed: NaN fails both comparisons and infinity fails the upper one.
  // Zero is refused as well, so the default 0.12 stands in for it.
  phase_loss_ema_alpha = phase_setting(
      "VELLIX_TRAINER_PHASE_LOSS_EMA_ALPHA", 0.12f, [](float v) { return v > 0.0f && v <= 1.0f; }, itself);
  // Large ratios are accepted and then capped, unlike the other settings: 25 becomes 10, while -1
  // is refused and gives 0.25.
  phase_loss_spike_ratio = phase_setting(
      "VELLIX_TRAINER_PHASE_LOSS_SPIKE_RATIO", 0.25f, [](float v) { return std::isfinite(v) && v >= 0.0f; },
      [](float v) { return std::min(v, 10.0f); });
  phase_drift_spike_threshold = phase_setting(
      "VELLIX_TRAINER_PHASE_DRIFT_SPIKE_THRESHOLD", 0.6f, [](float v) { return std::isfinite(v) && v >= 0.0f; },
      itself);
  target_curvature(curvature);
}

// A non-finite value becomes target 0, so the adapter never receives NaN or infinity from here;
// the curvature member itself keeps what it was given.
void ModuleTrainer::target_curvature(float value) {
  step_adapter.curvature_target = std::isfinite(value) ? value : 0.0f;
}

// Run on both enabling and disabling the spectral policy, so the next step cannot compare itself
// with results recorded under the previous setting.
void ModuleTrainer::forget_spectral_caches() {
  last_spectral_step.reset();
  last_band_sheet.reset();
  last_coherence_label.reset();
  phase_last_turnover.reset();
}

// An unusable rate is ignored and the earlier one stays in force, so a call with 0 does not switch
// the feature off; disable_realgrad does that.
void ModuleTrainer::enable_realgrad(float learning_rate) {
  if (std::isfinite(learning_rate) && learning_rate > 0.0f) real_learning_rate = learning_rate;
}

void ModuleTrainer::disable_realgrad() { real_learning_rate.reset(); }

// Here an unusable limit removes clipping altogether, in contrast to enable_realgrad, which keeps
// the old value.
void ModuleTrainer::set_grad_clip_max_norm(float max_norm) {
  if (std::isfinite(max_norm) && max_norm > 0.0f) grad_clip_max_norm = max_norm;
  else grad_clip_max_norm.reset();
}

void ModuleTrainer::clear_grad_clip_max_norm() { grad_clip_max_norm.reset(); }

void ModuleTrainer::enable_curvature_scheduler(const CurvatureScheduler& scheduler) {
  // Works on a copy, so the caller's scheduler is untouched. The overrides go in before sync,
  // which lets sync work with the final settings.
  CurvatureScheduler installed = scheduler;
  installed.apply_env_overrides();
  installed.sync(curvature);
  curvature_scheduler = std::move(installed);
  last_curvature_decision.reset();
  // A non-finite curvature leaves the adapter's present target alone, whereas target_curvature
  // would set it to 0.
  if (std::isfinite(curvature)) step_adapter.curvature_target = curvature;
}

void ModuleTrainer::disable_curvature_scheduler() {
  curvature_scheduler.reset();
  last_curvature_decision.reset();
  target_curvature(curvature);
}

void ModuleTrainer::enable_spectral_learning_rate(const std::optional<SpectralLearningRatePolicy>& policy) {
  // Without a policy the default one is installed; environment overrides apply in both cases and
  // win over what the caller passed.
  SpectralLearningRatePolicy installed = policy.value_or(SpectralLearningRatePolicy{});
  installed.apply_env_overrides();
  spectral_policy = std::move(installed);
  forget_spectral_caches();
  enable_zspace_trace_coherence_bridge();
}

// The trace bridge that enabling set up stays subscribed; it has its own disable method.
void ModuleTrainer::disable_spectral_learning_rate() {
  spectral_policy.reset();
  forget_spectral_caches();
}

void ModuleTrainer::enable_zspace_trace_coherence_bridge() {
  // Repeated calls keep the existing subscription, so enabling the spectral policy again does not
  // subscribe twice.
  if (zspace_trace_bridge) return;
  auto bridge = ZSpaceTraceCoherenceBridge::subscribe();
  // Failure is logged and not returned, so a spectral policy enabled just before stays active
  // without the bridge. A later call tries again.
  if (!bridge) {
    util::log_event(util::LogLevel::Warn, "qn_nn::trainer", "plugin registry unavailable; no ZSpaceTrace bridge",
                    {{"error", bridge.error().message()}});
    return;
  }
  zspace_trace_bridge.emplace(std::move(*bridge));
}

void ModuleTrainer::disable_zspace_trace_coherence_bridge() { zspace_trace_bridge.reset(); }

tensor::Status ModuleTrainer::set_text_infusion(std::string text, TextInfusionEvery every, TextInfusionMode mode) {
  // Checked before anything is stored, so a refused text leaves the earlier infusion in place.
  // Trimming serves the test alone; the text is kept with its white space.
  if (util::trim_unicode_whitespace(text).empty())
    return tensor::fail(tensor::TensorError::empty_input("text_infusion"));
  text_infusion = TextInfusion{std::move(text), every, mode};
  return {};
}

void ModuleTrainer::clear_text_infusion() { text_infusion.reset(); }

void ModuleTrainer::set_softlogic_config(const SoftLogicConfig& config) { softlogic.set_config(config); }

void ModuleTrainer::reset_softlogic() { softlogic.reset(); }

// A handle missing from the bundle leaves the trainer's current bridge as it is, so this call can
// add or replace bridges but not remove them.
void ModuleTrainer::enable_desire_telemetry(const DesireTelemetryBundle& bundle) {
  if (bundle.trainer) desire_trainer_bridge = bundle.trainer;
  // The trainer's own handle: shared records, the bundle's current blend and
  // drift gain copied.
  if (bundle.roundtable) desire_roundtable_bridge = std::make_shared<DesireRoundtableBridge>(*bundle.roundtable);
}

// The last summary goes with its bridge so that it cannot be read as current; the trainer bridge
// is not affected.
void ModuleTrainer::disable_desire_roundtable_bridge() {
  desire_roundtable_bridge.reset();
  last_desire_roundtable_summary.reset();
}

OptimizerStateSnapshot ModuleTrainer::optimizer_state_snapshot() const {
  OptimizerStateSnapshot s;
  s.real_learning_rate = real_learning_rate;
  s.grad_clip_max_norm = grad_clip_max_norm;
  s.epoch = epoch;
  // Rank 0 of 1 and the disabled training device below are constants, not read from any trainer
  // state.
  s.training_rank = 0;
  s.training_world_size = 1;
  s.adapter_sheet_hint = step_adapter.sheet_hint;
  s.adapter_curvature_target = step_adapter.curvature_target;
  s.adapter_min_scale = step_adapter.min_scale;
  s.adapter_max_scale = step_adapter.max_scale;
  s.adapter_avg_curvature = step_adapter.avg_curvature;
  s.adapter_avg_spin = step_adapter.avg_spin;
  s.adapter_avg_energy = step_adapter.avg_energy;
  s.curvature = curvature;
  s.hyper_learning_rate = hyper_learning_rate;
  s.fallback_learning_rate = fallback_learning_rate;
  // Policy and scheduler are recorded as flags only, so their settings cannot be restored from a
  // snapshot.
  s.spectral_policy_enabled = spectral_policy.has_value();
  s.curvature_scheduler_enabled = curvature_scheduler.has_value();
  s.training_device_enabled = false;
  return s;
}

}  // namespace qn::nn
