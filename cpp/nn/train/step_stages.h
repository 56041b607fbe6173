// The stages of one training step that carry their own rules, called in
// order by ModuleTrainer::train_epoch: band energies and band weights, the
// psi meter, the soft-logic feedback that fixes the weighted loss, phase
// detection with its "TrainerPhase" event data, and the parameter visitors
// and writers behind the step metrics map and the "TrainerStep" event.
//
// Every function runs on the training thread over a trainer and a module the
// caller holds exclusively.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "nn/coherence/coherence_sample.h"
#include "nn/train/curvature_scheduler.h"
#include "nn/module/gradient_bands.h"
#include "nn/language/bridges.h"
#include "nn/module/module.h"
#include "nn/train/metrics/step_checks.h"
#include "nn/train/metrics/step_metrics.h"
#include "nn/train/module_trainer.h"
#include "nn/train/optimizer_metrics.h"
#include "nn/module/execution.h"
#include "nn/train/metrics/value_stats.h"
#include "plugin/bus.h"
#include "tensor/error.h"
#include "tensor/observe.h"
#include "tensor/tensor.h"

namespace qn::nn {

inline constexpr std::string_view kTrainerStepEventType = "TrainerStep";
inline constexpr std::string_view kTrainerPhaseEventType = "TrainerPhase";

// ---------------------------------------------------------------------------
// One step of the batch road.

// What every batch of an epoch reads, fixed at the epoch's start.
struct EpochFrame {
  std::uint64_t epoch = 0;
  ExecutionContext request;   // entered around every batch
  TensorBackendPolicy policy;  // the same request as the step reports it
  std::optional<runtime::BackendKind> strict_gpu;
  bool step_listeners = false;  // "TrainerStep" had listeners at the start
  const plugin::EventBus* bus = nullptr;
};

// The running figures of an epoch.
struct EpochTally {
  std::uint64_t steps = 0;  // batches completed
  float total_loss = 0.0f;  // sum of weighted losses
  TensorBackendTotals tensor_backend;
  // The last step's map, handed back by the epoch: the next step reuses its
  // entries (its own map holds only the keys it writes).
  StepMetrics spare_metrics;
};

// One batch through every stage, from the finite checks of input and target
// to the "TrainerStep" event; returns the step metrics map. The first error
// of a stage ends the step (no later stage runs); the execution context is
// restored either way.
tensor::Result<StepMetrics> run_training_step(ModuleTrainer& trainer, Module& module, const Loss& loss,
                                              const RoundtableSchedule& schedule, const EpochFrame& frame,
                                              OpMetaCapture& capture, EpochTally& tally, const tensor::Tensor& input,
                                              const tensor::Tensor& target);

// ---------------------------------------------------------------------------
// Band energies and band weights.

struct BandStageResult {
  BandEnergy baseline;  // as measured
  BandEnergy adjusted;  // after the desire impulse
  GradientBands bands;  // scaled by the final weights
  std::array<float, 3> weights;  // above, here, beneath (final)
  float weighted_loss_base;
  std::optional<DesireRoundtableImpulse> impulse;  // when one was applied
  std::optional<CoherenceSample> sample;           // taken by the spectral stage
};

// Measures and checks the band energies of the output gradient, applies the
// desire impulse, keeps the band snapshot in the trainer, splits the
// gradient, asks the soft-logic state for weights, runs the spectral stage,
// scales the bands and derives the weighted loss base; writes the
// "softlogic_", spectral and "desire_roundtable_" keys.
tensor::Result<BandStageResult> run_band_stage(ModuleTrainer& trainer, Module& module, const tensor::Tensor& grad_output,
                                               float step_loss, const RoundtableSchedule& schedule,
                                               StepMetrics& metrics);

// ---------------------------------------------------------------------------
// Psi meter and soft-logic feedback.

// Only with a psi meter: feeds the step's measurements to the meter,
// publishes the reading and its events to the hub and writes the "psi_"
// keys. Returns max(total, 0) when a reading exists, else nothing.
tensor::Result<std::optional<float>> run_psi_stage(ModuleTrainer& trainer, const Module& module, float step_loss,
                                                   const BandEnergy& adjusted, StepMetrics& metrics);

// Builds and publishes the soft-logic feedback and writes "softlogic_z" and
// one "softlogic_event_" key per event; returns the step's weighted loss.
float run_softlogic_feedback(ModuleTrainer& trainer, const BandEnergy& adjusted, float weighted_loss_base,
                             std::optional<float> psi_value, StepMetrics& metrics);

// "softlogic_event_" + the event with every "-" and "." made "_".
std::string softlogic_event_key(std::string_view event);

// ---------------------------------------------------------------------------
// Phase detection.

struct PhaseInputs {
  BandEnergy baseline;
  BandEnergy adjusted;
  float weighted_loss = 0.0f;
  std::optional<CoherenceLabel> sample_label;  // of the coherence sample taken this step
};

struct PhaseChanges {
  struct Label {
    CoherenceLabel from, to;
  };
  struct Turnover {
    float previous, turnover;
  };
  struct Band {
    std::uint8_t from, to;
  };
  struct Drift {
    float previous, drift_abs;
  };
  struct Loss {
    float loss, ema, level;
  };
  std::optional<CoherenceLabel> step_label;  // the label this step carries
  std::optional<Label> label;
  std::optional<Turnover> turnover;
  std::optional<Band> band;
  std::optional<Drift> drift;
  std::optional<Loss> loss;
};

// 0 (above); 1 when |here| > |above|; 2 when |beneath| exceeds both.
std::uint8_t dominant_band(const BandEnergy& energy);
// "above", "here", "beneath"; "unknown" for any other code.
std::string_view band_name(std::uint8_t code);

// Compares the step with the trainer's phase memory and updates the memory
// (whether or not anyone listens). Never fails.
PhaseChanges detect_phases(ModuleTrainer& trainer, const PhaseInputs& step);

// One "TrainerPhase" data object per recognised change, in the order label
// change, turnover spike, band shift, drift spike, loss spike.
std::vector<tensor::MetaValue> phase_event_data(const ModuleTrainer& trainer, const PhaseChanges& changes,
                                                const PhaseInputs& step, std::uint64_t epoch, std::uint64_t step_index);

// ---------------------------------------------------------------------------
// Parameter visitors of the step metrics.

// Over every gradient value: the hypergrad and realgrad buffers that are
// attached, the plain gradient only without tapes.
struct GradientValueScan {
  GradientValueStats stats;
  std::optional<float> first_non_finite;
};
// A non-empty `alongside` runs once within the scan's pool job (on any of
// its threads, while other items may still run); it must not touch the
// gradients' values or the module.
tensor::Result<GradientValueScan> scan_gradient_values(const Module& module,
                                                       const std::function<void()>& alongside = {});
// The same scan; in the same pool job the policy profile of every parameter
// with this segment count (Parameter::policy_profile, visiting order) goes
// into `ahead`.
tensor::Result<GradientValueScan> scan_gradient_values(const Module& module, std::size_t segments,
                                                       std::vector<AheadProfile>& ahead,
                                                       const std::function<void()>& alongside = {});

// The same sources summarised for the curvature scheduler (tapes by their
// own summary, plain gradients over their finite values).
tensor::Result<GradientMomentStats> collect_gradient_moments(const Module& module);

// Every parameter's values in visiting order.
using ParameterSnapshot = std::vector<std::vector<float>>;
tensor::Result<ParameterSnapshot> snapshot_parameters(const Module& module);

// The current values against the snapshot; ShapeMismatch when a parameter
// gained or lost values or the parameter count changed.
tensor::Result<ParameterUpdateStats> compare_parameter_updates(const Module& module, const ParameterSnapshot& before);

// ---------------------------------------------------------------------------
// Step metric writers and the "TrainerStep" event.

// The execution request's backend policy as the step reports it.
TensorBackendPolicy tensor_backend_policy(const runtime::DeviceCaps& caps);

// "optim_step_fallback_lr", "optim_step_hyper_lr", "optim_realgrad_enabled"
// and, when configured, "optim_step_real_lr" and "optim_step_grad_clip_max_norm".
void write_optimizer_step_metrics(const ModuleTrainer& trainer, StepMetrics& metrics);

// The "curvature_" keys of a scheduler decision.
void write_curvature_metrics(const CurvatureDecision& decision, const CurvatureScheduler& scheduler,
                             StepMetrics& metrics);

// "band_*" of the adjusted energies, "step_loss", "loss_weighted", "psychoid_events".
void write_band_metrics(const BandEnergy& adjusted, float step_loss, float weighted_loss, StepMetrics& metrics);

// {"epoch", "step", "metrics": {"step_time_ms", "mem_peak_mb", "retry_rate", "extra"}}.
tensor::MetaValue trainer_step_event_data(std::uint64_t epoch, std::uint64_t step, double step_time_ms,
                                          const StepMetrics& metrics);

}  // namespace qn::nn
