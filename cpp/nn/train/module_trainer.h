// The module trainer's record: the learning rates and curvature it applies,
// the device it plans for, the feedback loops that weight the three gradient
// bands (soft logic, curvature scheduling, spectral learning rate, the desire
// bridges shared with a desire pipeline), the optional psi meter, the phase
// detector's thresholds and memory, and the caches a training step leaves
// for the metric queries. Also the small
// optimizer operations around a module's own updates (prepare, step with
// global-norm clipping, learning-rate scaling), the spectral stage of a
// training step and the training loops (train_epoch, evaluate_epoch,
// train_epochs).
//
// Construction reads the VELLIX_PSI, VELLIX_TRAINER_PHASE_ and
// VELLIX_SOFTLOGIC_ variables; installing a component reads its own.
//
// The record is public: its fields are its getters, and the training step
// reads and writes them directly; the settings operations below keep each
// field's rules.
//
// Thread safety: one thread at a time. Only the trace bridge's slot (written
// by bus publishers) and the desire bridges (shared with pipelines) are
// reached from other threads, each behind its own locks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "nn/module/band_snapshot.h"
#include "nn/coherence/coherence_sample.h"
#include "nn/train/curvature_scheduler.h"
#include "nn/module/gradient_bands.h"
#include "nn/language/bridges.h"
#include "nn/losses/loss.h"
#include "nn/module/module.h"
#include "nn/train/softlogic.h"
#include "nn/train/metrics/step_checks.h"
#include "nn/train/metrics/step_metrics.h"
#include "nn/train/epoch.h"
#include "nn/train/optimizer_metrics.h"
#include "nn/train/spectral_policy.h"
#include "nn/train/zspace_trace_bridge.h"
#include "pure/topos.h"
#include "runtime/backend.h"
#include "telemetry/psi.h"
#include "tensor/error.h"

namespace qn::nn {

// When a text infusion is applied: once (first epoch only), every epoch, or
// every batch.
enum class TextInfusionEvery : std::uint8_t { Once = 0, Epoch = 1, Batch = 2 };
// Per batch: blended before the optimizer step, or separate after it with one
// more optimizer step.
enum class TextInfusionMode : std::uint8_t { Blend = 0, Separate = 1 };

struct TextInfusion {
  std::string text;  // as given (untrimmed)
  TextInfusionEvery every = TextInfusionEvery::Epoch;
  TextInfusionMode mode = TextInfusionMode::Blend;
};

// The last curvature scheduler decision as the step stores it.
struct CurvatureMetrics {
  float raw_pressure = 0.0f;
  float smoothed_pressure = 0.0f;
  float curvature = 0.0f;
  friend bool operator==(const CurvatureMetrics&, const CurvatureMetrics&) = default;
};

class ModuleTrainer {
 public:
  // Never fails and validates nothing (callers check their arguments); the
  // environment is read here.
  ModuleTrainer(const runtime::DeviceCaps& caps, float curvature, float hyper_learning_rate,
                float fallback_learning_rate);

  // Settings; none fails.
  // A finite rate > 0 enables realgrad with it; anything else changes nothing.
  void enable_realgrad(float learning_rate);
  void disable_realgrad();
  // A finite norm > 0 turns clipping on with it; anything else turns it off.
  void set_grad_clip_max_norm(float max_norm);
  void clear_grad_clip_max_norm();
  // Whether step() clips the accumulators before the module's step.
  bool clips_gradients() const { return grad_clip_max_norm && *grad_clip_max_norm > 0.0f; }
  // Installs a copy with its environment overrides, synchronised to the
  // trainer's curvature; the adapter then targets the curvature (when finite).
  void enable_curvature_scheduler(const CurvatureScheduler& scheduler);
  void disable_curvature_scheduler();
  std::optional<CurvatureMetrics> curvature_metrics() const { return last_curvature_decision; }
  // Installs a copy (a default policy for none) after its environment
  // overrides, forgets the trainer's spectral caches and subscribes the
  // trace bridge when none is held.
  void enable_spectral_learning_rate(const std::optional<SpectralLearningRatePolicy>& policy = std::nullopt);
  // Removes the policy and the same caches; the trace bridge stays.
  void disable_spectral_learning_rate();
  // Subscribes a bridge when none is held. When the plugin registry cannot
  // be had, none is kept (a later call tries again) and a warning is logged.
  void enable_zspace_trace_coherence_bridge();
  void disable_zspace_trace_coherence_bridge();
  // EmptyInput ("text_infusion") for a text that is only white space; the
  // earlier setting stays then.
  tensor::Status set_text_infusion(std::string text, TextInfusionEvery every, TextInfusionMode mode);
  void clear_text_infusion();
  SoftLogicConfig softlogic_config() const { return softlogic.config; }
  // Sanitized and installed; the band weights stay.
  void set_softlogic_config(const SoftLogicConfig& config);
  // Everything back to the environment's configuration.
  void reset_softlogic();
  // Takes a shared handle to each bridge the bundle holds (replacing the
  // one held); a bridge the bundle lacks leaves the trainer's handle alone.
  void enable_desire_telemetry(const DesireTelemetryBundle& bundle);
  // Drops the roundtable bridge and its last summary; the trainer bridge stays.
  void disable_desire_roundtable_bridge();
  std::optional<DesireRoundtableSummary> desire_roundtable_summary() const { return last_desire_roundtable_summary; }

  // Optimizer operations.
  // attach_hypergrad (with the topos when given) with the curvature and the
  // hyper rate, then attach_realgrad when realgrad is enabled; the first
  // error is returned (realgrad is not attached after a hypergrad error).
  tensor::Status prepare(Module& module, const std::optional<pure::OpenCartesianTopos>& topos = std::nullopt);
  // The module's zero_accumulators; the trainer does not change.
  static tensor::Status zero(Module& module);
  // Resets the accumulator record, clips when configured, then the module's
  // policy step with the step adapter and the fallback rate (with `ahead`,
  // the profiles made for it while the accumulators were as they are now:
  // used only when the clipping left them unchanged).
  tensor::Status step(Module& module, std::vector<AheadProfile> ahead = {});
  // All rates times factor. A factor that is not finite and > 0 changes
  // nothing; a new rate that is not finite and > 0 fails with
  // NonPositiveLearningRate (fallback, hyper, real checked in that order)
  // before anything changes. Success clears the adapter's averages and
  // scales every attached tape's rate (each only when its product is finite
  // and > 0).
  tensor::Status mul_learning_rate(Module& module, float factor);

  // The spectral stage of a training step, over the step's band weights
  // (above, here, beneath) and energies: the pending coherence sample is
  // refilled from the trace bridge and taken; with a policy it updates the
  // policy, scales the weights by the band scales and applies the policy's
  // factor to the learning rates (when it differs from 1 by more than 0.001);
  // without one the sample goes back into the pending slot. Then every
  // weight must be finite ("trainer_band_weight_*") and the "spectral_" keys
  // are written. Returns the taken sample (for the repair metrics).
  tensor::Result<std::optional<CoherenceSample>> apply_spectral_stage(Module& module, const BandEnergy& energies,
                                                                      std::array<float, 3>& band_weights,
                                                                      StepMetrics& metrics);

  // A copy of the optimizer configuration for the step metrics.
  OptimizerStateSnapshot optimizer_state_snapshot() const;

  // Training loops.
  // Asked before each step of a training pass and each batch of an
  // evaluation pass: an error it returns ends the loop with that error, as a
  // stage's error does (the caller's way to stop a long run, an interrupt).
  using StopCheck = std::function<tensor::Status()>;
  // One pass over the batches in list order (the batch road, train_epoch.cpp).
  // Any stage's error ends the pass at once (EpochEnd is then not
  // published). `wait` runs while another trainer's epoch holds the op
  // metadata capture (OpMetaCapture::install); a nested epoch on the thread
  // of a running one fails with InvalidValue "trainer_nested_epoch".
  tensor::Result<EpochStats> train_epoch(Module& module, const Loss& loss, BatchList batches,
                                         const RoundtableSchedule& schedule,
                                         const OpMetaCapture::WaitHook& wait = {}, const StopCheck& stop = {});
  // Forward and loss only, in evaluation mode; the module is switched back to
  // training mode also after an error. Touches no trainer field.
  tensor::Result<EpochStats> evaluate_epoch(Module& module, const Loss& loss, BatchList batches,
                                            const StopCheck& stop = {}) const;
  // Many epochs, each on its own copy of the lists (epoch i in the loader's
  // shuffled order for seed shuffle_seed + i when a seed is given), with
  // validation, early stopping and the restore of the best state (a private
  // copy, so later training cannot change it). Any error ends the run with it
  // and no report.
  tensor::Result<TrainingRunReport> train_epochs(Module& module, const Loss& loss, const BatchList& batches,
                                                 const RoundtableSchedule& schedule,
                                                 const TrainEpochsOptions& options,
                                                 const OpMetaCapture::WaitHook& wait = {},
                                                 const StopCheck& stop = {});

  // Learning rates, curvature and device.
  float curvature;
  float hyper_learning_rate;
  float fallback_learning_rate;
  std::optional<float> real_learning_rate;  // present: realgrad enabled
  std::optional<float> grad_clip_max_norm;
  runtime::DeviceCaps device_caps;
  std::uint64_t epoch = 0;

  // Feedback loops.
  SoftLogicState softlogic;
  std::optional<CurvatureScheduler> curvature_scheduler;
  std::optional<CurvatureMetrics> last_curvature_decision;
  std::optional<SpectralLearningRatePolicy> spectral_policy;
  SpectralScaleAdapter step_adapter;
  std::optional<SpectralStep> last_spectral_step;
  std::optional<CoherenceSample> pending_coherence_observation;
  std::optional<ZSpaceTraceCoherenceBridge> zspace_trace_bridge;
  std::shared_ptr<DesireTrainerBridge> desire_trainer_bridge;        // null: none
  std::shared_ptr<DesireRoundtableBridge> desire_roundtable_bridge;  // null: none
  std::optional<DesireRoundtableSummary> last_desire_roundtable_summary;

  // Psi meter: present only when VELLIX_PSI was on at construction.
  std::optional<telemetry::PsiMeter> psi_meter;

  // Phase detection.
  float phase_turnover_spike_threshold = 0.35f;
  float phase_loss_ema_alpha = 0.12f;
  float phase_loss_spike_ratio = 0.25f;
  float phase_drift_spike_threshold = 0.6f;
  std::optional<float> phase_last_turnover;
  std::optional<float> phase_last_drift;
  std::optional<float> phase_loss_ema;
  std::optional<std::uint8_t> phase_last_band;  // 0 above, 1 here, 2 beneath
  bool phase_loss_high = false;
  std::optional<CoherenceLabel> last_coherence_label;
  std::optional<BandEnergy> last_band_sheet;

  // Other state written by the step.
  std::optional<TextInfusion> text_infusion;
  std::optional<BandSnapshot> last_band_snapshot;
  AccumulatorSyncState accumulator;

 private:
  // The adapter's curvature target for a curvature: itself when finite, else 0.
  void target_curvature(float value);
  void forget_spectral_caches();
};

// Every parameter's active accumulators scaled so that their global L2 norm
// is at most max_norm; nothing for max_norm <= 0 (or NaN), a norm at or
// below the f32 epsilon, a norm already within max_norm or a scale within
// the epsilon of 1. Errors of the scaling are returned (parameters visited
// before keep their scaled accumulators).
tensor::Status clip_gradients_by_global_norm(Module& module, float max_norm);

// Every attached hypergrad tape re-targeted to (curvature, learning rate);
// the first error is returned.
tensor::Status retune_hypergrad_tapes(Module& module, float curvature, float learning_rate);

// Every parameter's active accumulators times factor; the first error is
// returned.
tensor::Status scale_module_gradients(Module& module, float factor);

}  // namespace qn::nn
