// The batch road: one training pass over (input, target) batches with
// forward, loss, band weighting, band-wise backward, the feedback loops, the
// optimizer step, phase detection and the step report.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>

#include "nn/train/metrics/desire_metrics.h"
#include "nn/module/execution.h"
#include "nn/train/module_trainer.h"
#include "nn/train/step_stages.h"
#include "plugin/registry.h"

namespace qn::nn {

namespace {

using tensor::Tensor;
using tensor::TensorError;

// Evaluates the expression once and, on failure, returns its error from the enclosing function
// whatever value type that function returns. A success value is thrown away, so results that are
// needed are tested by hand instead. The do/while makes it one statement, which lets it stand
// unbraced after an if.
#define QN_TRY(expr)                       \
  do {                                     \
    if (auto ok_ = (expr); !ok_) return std::unexpected(ok_.error()); \
  } while (0)

// Copies field by field; only the names differ, such as max_abs into linf and sum_fourth into
// sum_quartic. Nothing is rescaled, so the sums stay sums over count values.
pure::GradientSummary scheduler_observation(const ParamValueSummary& s) {
  pure::GradientSummary g;
  g.count = s.count;
  g.positive_count = s.positives;
  g.negative_count = s.negatives;
  g.near_zero_count = s.near_zero;
  g.l1 = s.l1;
  g.l2 = s.l2;
  g.linf = s.max_abs;
  g.sum = s.sum;
  g.sum_squares = s.sum_squares;
  g.sum_cubes = s.sum_cubes;
  g.sum_quartic = s.sum_fourth;
  g.min = s.min;
  g.max = s.max;
  return g;
}

// The mark of a reused map entry that the step has not written: a signalling
// NaN, which no writer stores (arithmetic and conversions from f32 give quiet
// NaNs, and every value written is computed or converted).
constexpr std::uint64_t kUnwrittenBits = 0x7ff0000000000001ull;

// Compares bits because a NaN never equals itself under ==. A plain NaN test would also drop a key
// whose written value happens to be a quiet NaN.
bool unwritten(double value) { return std::bit_cast<std::uint64_t>(value) == kUnwrittenBits; }

// The previous step's map with every value marked unwritten, so that a key
// written again keeps its entry instead of allocating one; the marked entries
// left at the end of the step are dropped by `drop_unwritten`.
StepMetrics reuse_metrics(StepMetrics previous) {
  // A step writes about a hundred keys: no rehashing while they go in.
  if (previous.empty()) previous.reserve(256);
  // Until a writer replaces it, the entry reads as NaN, so a writer must assign its keys and not
  // add to what it finds there.
  for (auto& entry : previous) entry.second = std::bit_cast<double>(kUnwrittenBits);
  return previous;
}

// Has to run after the step's last writer and before the map is published or returned. A key
// written in the previous step but not in this one disappears here instead of keeping its old
// value.
void drop_unwritten(StepMetrics& metrics) {
  std::erase_if(metrics, [](const auto& entry) { return unwritten(entry.second); });
}

// The metric prefixes of a step's batch tensors, in the order the step lists them.
constexpr const char* kBatchNames[5] = {"batch_input", "batch_target", "batch_prediction", "batch_loss",
                                        "batch_grad_output"};

// The array reference fixes the count at five, and the position alone ties a tensor to its prefix:
// the caller's array must follow the order of kBatchNames.
void write_batch_shapes(StepMetrics& m, const Tensor* const (&tensors)[5]) {
  for (std::size_t i = 0; i < 5; ++i) write_shape_metrics(m, kBatchNames[i], tensors[i]->rows(), tensors[i]->cols());
}

void write_batch_value_stats(StepMetrics& m, const Tensor* const (&tensors)[5]) {
  for (std::size_t i = 0; i < 5; ++i)
    write_tensor_value_metrics(collect_tensor_value_stats(*tensors[i]), m, kBatchNames[i]);
}

// Infuses the text; with the separate mode one optimizer step follows.
tensor::Status infuse(ModuleTrainer& trainer, Module& module, const TextInfusion& infusion, bool with_step) {
  // The per-batch calls pass a reference into the trainer's own text_infusion; the copy keeps the
  // text valid whatever happens to that setting during the call.
  const std::string text = infusion.text;
  if (auto ok = module.infuse_text(text); !ok) return ok;
  if (with_step) return trainer.step(module);
  return {};
}

// Band backward with its hooks. A backward failure (after a successful
// after-hook) leaves zeroed accumulators.
tensor::Status band_backward(Module& module, const Tensor& input, const BandStageResult& band,
                             const BandSnapshot& snapshot) {
  // If the before-hook fails, neither the backward pass nor the after-hook runs.
  if (auto ok = module.before_band_backward(snapshot); !ok) return ok;
  // The result is held and tested only after the after-hook, so that a before-hook that succeeded
  // is followed by its after-hook even when the backward pass fails.
  auto backward = module.backward_bands(input, band.bands);
  // An error of the after-hook wins over one of the backward pass, and returns before the
  // accumulators are zeroed.
  if (auto after = module.after_band_backward(); !after) return after;
  if (!backward) {
    if (auto zeroed = module.zero_accumulators(); !zeroed) return zeroed;
    return tensor::fail(backward.error());
  }
  return {};
}

// Lives for one batch: run_training_step builds it as a temporary and calls run once. It keeps
// references only, so what lasts beyond the batch is in the trainer, the module and the tally.
class StepRunner {
 public:
  StepRunner(ModuleTrainer& trainer, Module& module, const Loss& loss, const RoundtableSchedule& schedule,
             const EpochFrame& frame, OpMetaCapture& capture, EpochTally& tally)
      : t_(trainer), module_(module), loss_(loss), schedule_(schedule), frame_(frame), capture_(capture),
        tally_(tally) {}

  tensor::Result<StepMetrics> run(const Tensor& input, const Tensor& target) {
    capture_.reset_batch();
    QN_TRY(ensure_finite_tensor("trainer_batch_input", input));
    QN_TRY(ensure_finite_tensor("trainer_batch_target", target));
    // Taken after the checks of input and target, so the reported step time leaves them out.
    const auto started = std::chrono::steady_clock::now();
    // The guard needs its name: it holds the context until run returns, on error paths too,
    // whereas an unnamed temporary would end on this line.
    ExecutionContextGuard context = ExecutionContext::enter(frame_.request);

    auto prediction = module_.forward(input);
    if (!prediction) return std::unexpected(prediction.error());
    // Each tensor is checked before the next stage uses it, so the error names the first stage
    // that produced a bad value and not a later one that inherited it.
    QN_TRY(ensure_finite_tensor("trainer_prediction", *prediction));
    auto loss_tensor = loss_.forward(*prediction, target);
    if (!loss_tensor) return std::unexpected(loss_tensor.error());
    QN_TRY(ensure_finite_tensor("trainer_loss", *loss_tensor));
    auto step_loss = sum_finite_values("trainer_step_loss", *loss_tensor);
    if (!step_loss) return std::unexpected(step_loss.error());
    auto grad_output = loss_.backward(*prediction, target);
    if (!grad_output) return std::unexpected(grad_output.error());
    QN_TRY(ensure_finite_tensor("trainer_grad_output", *grad_output));

    StepMetrics metrics = reuse_metrics(std::move(tally_.spare_metrics));
    auto band = run_band_stage(t_, module_, *grad_output, *step_loss, schedule_, metrics);
    if (!band) return std::unexpected(band.error());

    // Same order as kBatchNames. The pointers refer to locals of this call and to the caller's
    // tensors, which outlive both uses below.
    const Tensor* const batch[5] = {&input, &target, &*prediction, &*loss_tensor, &*grad_output};
    write_batch_shapes(metrics, batch);
    // Shapes are written for every step, but the value statistics only when "TrainerStep" had
    // listeners at the epoch's start.
    if (frame_.step_listeners) write_batch_value_stats(metrics, batch);
    write_tensor_policy_metrics(frame_.policy, metrics);
    write_coherence_repair_metrics(band->sample, metrics);
    QN_TRY(drain_desire_bridges(metrics));

    // Must follow run_band_stage, which stores the snapshot that is dereferenced here.
    QN_TRY(band_backward(module_, input, *band, *t_.last_band_snapshot));

    // When nothing between here and the optimizer step can change an
    // accumulator (no clipping, no text blended in per batch), the step's
    // segment profiles are made in the scan's pool job.
    // The batch's op metadata is closed and written into the metrics within
    // the scan's job (no op runs in it), where the calling thread would
    // otherwise wait for the other threads' profiles and scans.
    std::vector<AheadProfile> ahead;
    // Filled by close_capture inside the scan, so it may be read only after the scan has returned.
    // The same holds for metrics: the callback writes into the map, so nothing else may touch it
    // during the scan.
    TensorMetaStats meta;
    const auto close_capture = [&] {
      meta = capture_.close_batch();
      write_tensor_meta_metrics(meta, metrics);
    };
    const bool blending = t_.text_infusion && t_.text_infusion->every == TextInfusionEvery::Batch &&
                          t_.text_infusion->mode == TextInfusionMode::Blend;
    // The first form leaves ahead empty, and the optimizer step then receives no profiles. In the
    // second the segment count is at least 1: a count of 0 asks for profiles with 1 segment, a
    // count of 4 for 4.
    auto gradients =
        t_.clips_gradients() || blending
            ? scan_gradient_values(module_, close_capture)
            : scan_gradient_values(module_, std::max<std::size_t>(t_.step_adapter.segment_count(), 1), ahead,
                                   close_capture);
    if (!gradients) return std::unexpected(gradients.error());
    write_gradient_value_metrics(gradients->stats, metrics);
    // The bad gradients are cleared before the error goes out, so they are not left behind for a
    // later backward pass to add to. The optimizer step is not reached.
    if (gradients->first_non_finite) {
      QN_TRY(module_.zero_accumulators());
      return std::unexpected(TensorError::non_finite_value("trainer_gradient_accumulator", *gradients->first_non_finite));
    }

    // Needs the metadata closed by the scan, and comes before the optimizer step so that a batch
    // failing the audit is not applied by it. Only batches that pass count towards the backend
    // totals.
    if (frame_.strict_gpu) QN_TRY(audit_strict_gpu_kernels(meta, *frame_.strict_gpu));
    accumulate_tensor_backend_totals(tally_.tensor_backend, meta);

    // Two layers: the outer result carries an error, the inner optional is empty when there is no
    // reading. The feedback below receives the inner one as it is.
    auto psi = run_psi_stage(t_, module_, *step_loss, band->adjusted, metrics);
    if (!psi) return std::unexpected(psi.error());
    const float weighted = run_softlogic_feedback(t_, band->adjusted, band->weighted_loss_base, *psi, metrics);
    put_metric(metrics, "loss_weighted_base", band->weighted_loss_base);
    // Tested before it is added, so one bad loss does not spoil the epoch's running total.
    if (!std::isfinite(weighted)) return std::unexpected(TensorError::non_finite_value("trainer_weighted_loss", weighted));
    tally_.total_loss += weighted;
    // Finite losses can still overflow the f32 sum: 3e38 plus 1e38 exceeds the largest float,
    // about 3.4e38, and gives infinity.
    if (!std::isfinite(tally_.total_loss))
      return std::unexpected(TensorError::non_finite_value("trainer_total_loss", tally_.total_loss));

    // Comes after the gradient scan and before the optimizer step: one step applies batch and text
    // together, while the gradient metrics describe the batch alone.
    if (blending) QN_TRY(infuse(t_, module_, *t_.text_infusion, false));

    auto observation = optimizer_step(metrics, std::move(ahead));
    if (!observation) return std::unexpected(observation.error());
    // The observation was taken before the optimizer step but is judged after it, so a new
    // curvature cannot affect the step just made.
    if (*observation) QN_TRY(observe_curvature(**observation, metrics));

    if (t_.text_infusion && t_.text_infusion->every == TextInfusionEvery::Batch &&
        t_.text_infusion->mode == TextInfusionMode::Separate)
      QN_TRY(infuse(t_, module_, *t_.text_infusion, true));

    // Keeps this batch's gradients, and those of a separate infusion, out of the next batch.
    QN_TRY(module_.zero_accumulators());

    const PhaseInputs phase{band->baseline, band->adjusted, weighted, band->sample ? std::optional(band->sample->label)
                                                                                   : std::nullopt};
    // Runs whether or not anyone listens, because the next step is compared with the memory it
    // updates.
    const PhaseChanges changes = detect_phases(t_, phase);
    // Counts from 1. No error can be returned from here on, so the tally holds completed batches
    // only.
    const std::uint64_t step_index = ++tally_.steps;
    // Asked anew at each step, unlike step_listeners: a "TrainerPhase" listener added during an
    // epoch gets events at once, a "TrainerStep" listener only from the next epoch.
    if (frame_.bus->has_listeners(kTrainerPhaseEventType)) {
      for (tensor::MetaValue& data : phase_event_data(t_, changes, phase, frame_.epoch, step_index))
        frame_.bus->publish(plugin::PluginEvent::custom_json(kTrainerPhaseEventType, std::move(data)));
    }

    const double step_time_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    write_band_metrics(band->adjusted, *step_loss, weighted, metrics);
    drop_unwritten(metrics);
    t_.last_band_sheet = band->adjusted;
    if (frame_.step_listeners)
      frame_.bus->publish(plugin::PluginEvent::custom_json(
          kTrainerStepEventType, trainer_step_event_data(frame_.epoch, step_index, step_time_ms, metrics)));
    return metrics;
  }

 private:
  // For either bridge an empty summary is no error: its keys are not written, and the trainer
  // keeps the roundtable summary of an earlier step.
  tensor::Status drain_desire_bridges(StepMetrics& metrics) {
    if (t_.desire_trainer_bridge) {
      auto summary = t_.desire_trainer_bridge->drain_summary();
      if (!summary) return tensor::fail(summary.error());
      if (*summary) write_desire_trainer_metrics(metrics, **summary);
    }
    if (t_.desire_roundtable_bridge) {
      auto summary = t_.desire_roundtable_bridge->drain_summary();
      if (!summary) return tensor::fail(summary.error());
      if (*summary) {
        write_desire_roundtable_metrics(metrics, **summary);
        t_.last_desire_roundtable_summary = **summary;
      }
    }
    return {};
  }

  // The optimizer step with the statistics around it; returns the curvature
  // scheduler's observation when a scheduler is installed.
  tensor::Result<std::optional<ParamValueSummary>> optimizer_step(StepMetrics& metrics,
                                                                  std::vector<AheadProfile> ahead) {
    std::optional<ParamValueSummary> observation;
    // Collected before the step, so that the scheduler sees the gradients the step starts from.
    if (t_.curvature_scheduler) {
      auto moments = collect_gradient_moments(module_);
      if (!moments) return std::unexpected(moments.error());
      observation = summarize_param_values(*moments);
    }
    std::optional<ParameterSnapshot> before;
    // Copies every parameter value, a cost paid only when a listener will receive the update
    // statistics.
    if (frame_.step_listeners) {
      auto snapshot = snapshot_parameters(module_);
      if (!snapshot) return std::unexpected(snapshot.error());
      before = std::move(*snapshot);
    }
    // Taken before the step and written after it, so these metrics show the optimizer state the
    // step began with.
    const OptimizerStateSnapshot state = t_.optimizer_state_snapshot();
    QN_TRY(t_.step(module_, std::move(ahead)));
    if (before) {
      auto updates = compare_parameter_updates(module_, *before);
      if (!updates) return std::unexpected(updates.error());
      write_parameter_update_metrics(*updates, metrics);
    }
    write_optimizer_state_metrics(state, metrics);
    write_accumulator_sync_metrics(t_.accumulator, metrics);
    write_optimizer_step_metrics(t_, metrics);
    return observation;
  }

  tensor::Status observe_curvature(const ParamValueSummary& observation, StepMetrics& metrics) {
    CurvatureScheduler& scheduler = *t_.curvature_scheduler;
    const CurvatureDecision decision = scheduler.observe(scheduler_observation(observation));
    t_.last_curvature_decision = CurvatureMetrics{decision.raw_pressure, decision.smoothed_pressure, decision.curvature};
    if (decision.changed) {
      // If retuning fails, the trainer's curvature and the adapter's target keep their old values,
      // although last_curvature_decision already holds the new decision.
      if (auto ok = retune_hypergrad_tapes(module_, decision.curvature, t_.hyper_learning_rate); !ok) return ok;
      t_.curvature = decision.curvature;
      // The adapter keeps its previous target when the decision is not finite.
      if (std::isfinite(decision.curvature)) t_.step_adapter.curvature_target = decision.curvature;
    }
    write_curvature_metrics(decision, scheduler, metrics);
    return {};
  }

  ModuleTrainer& t_;
  Module& module_;
  const Loss& loss_;
  const RoundtableSchedule& schedule_;
  const EpochFrame& frame_;
  OpMetaCapture& capture_;
  EpochTally& tally_;
};

}  // namespace

tensor::Result<StepMetrics> run_training_step(ModuleTrainer& trainer, Module& module, const Loss& loss,
                                              const RoundtableSchedule& schedule, const EpochFrame& frame,
                                              OpMetaCapture& capture, EpochTally& tally, const Tensor& input,
                                              const Tensor& target) {
  return StepRunner(trainer, module, loss, schedule, frame, capture, tally).run(input, target);
}

// Sets up the epoch, then runs the batches in order and stops at the first error. An early return
// leaves the epoch number advanced and publishes no EpochEnd, so a listener cannot count on one
// after each EpochStart.
tensor::Result<EpochStats> ModuleTrainer::train_epoch(Module& module, const Loss& loss, BatchList batches,
                                                      const RoundtableSchedule& schedule,
                                                      const OpMetaCapture::WaitHook& wait,
                                                      const StopCheck& stop) {
  // The bus must exist before anything changes: EpochStart is published unconditionally.
  QN_TRY(plugin::PluginRegistry::global_checked());
  EpochFrame frame;
  frame.bus = &plugin::PluginRegistry::global().event_bus();

  epoch = saturating_increment(epoch);
  frame.epoch = epoch;
  frame.bus->publish(plugin::PluginEvent(plugin::PluginEvent::EpochStart{frame.epoch}));

  // Comes before the infusion below, whose gradients it would otherwise erase.
  QN_TRY(module.zero_accumulators());
  QN_TRY(module.train());

  if (text_infusion && (text_infusion->every == TextInfusionEvery::Epoch ||
                        (text_infusion->every == TextInfusionEvery::Once && frame.epoch == 1))) {
    // A copy, since the trainer's setting is reset below for a one-time text. In blend mode no
    // step follows, so whatever the infusion leaves in the accumulators joins the first batch's
    // gradients.
    const TextInfusion infusion = *text_infusion;
    QN_TRY(infuse(*this, module, infusion, infusion.mode == TextInfusionMode::Separate));
    if (infusion.every == TextInfusionEvery::Once) text_infusion.reset();
  }

  // Clears the phase memory, so the first step of an epoch is not compared with the last step of
  // the one before.
  last_coherence_label.reset();
  phase_last_turnover.reset();
  phase_last_band.reset();
  phase_last_drift.reset();
  phase_loss_ema.reset();
  phase_loss_high = false;
  last_band_sheet.reset();
  last_spectral_step.reset();

  frame.request = ExecutionContext::for_device(device_caps);
  frame.policy = tensor_backend_policy(device_caps);
  frame.strict_gpu = strict_gpu_backend(device_caps);
  frame.step_listeners = frame.bus->has_listeners(kTrainerStepEventType);
  auto capture = OpMetaCapture::install(wait);
  if (!capture) return std::unexpected(capture.error());

  EpochTally tally;
  for (Batch& batch : batches) {
    // Asked between batches only, so a step is never cut short; an empty stop means no check, and
    // its error becomes the epoch's result.
    if (stop)
      if (auto ok = stop(); !ok) return std::unexpected(ok.error());
    // The batch's tensors are dropped when its step ends.
    const Batch owned = std::move(batch);
    auto step = run_training_step(*this, module, loss, schedule, frame, *capture, tally, owned.first, owned.second);
    if (!step) return std::unexpected(step.error());
    // Hands the finished map to the next step, which reuses its entries through reuse_metrics.
    tally.spare_metrics = std::move(*step);
  }
  batches.clear();

  EpochStats stats;
  stats.batches = tally.steps;
  stats.total_loss = tally.total_loss;
  // An epoch without batches reports 0 instead of dividing by zero. Three batches with weighted
  // losses 1.5, 2.0 and 2.5 give a total of 6.0 and an average of 2.0.
  stats.average_loss = tally.steps == 0 ? 0.0f : tally.total_loss / static_cast<float>(tally.steps);
  stats.tensor_backend = tally.tensor_backend;
  frame.bus->publish(plugin::PluginEvent(plugin::PluginEvent::EpochEnd{frame.epoch, stats.average_loss}));
  return stats;
}

}  // namespace qn::nn
