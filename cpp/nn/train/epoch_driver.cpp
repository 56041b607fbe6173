// The loops around the batch road: the evaluation pass and the multi-epoch
// driver with seeded shuffles, validation, early stopping and the restore of
// the best module state.
#include <cmath>
#include <utility>

#include "nn/data/dataset.h"
#include "nn/module/execution.h"
#include "nn/state/snapshot.h"
#include "nn/train/module_trainer.h"
#include "nn/train/metrics/value_stats.h"

namespace qn::nn {

namespace {

using tensor::TensorError;

// A forward-only pass that consumes `batches`. The first failure ends it, and the totals in
// `stats` are filled in only after the last batch, so a caller must not use them on an error.
tensor::Status evaluate_batches(Module& module, const Loss& loss, BatchList& batches, const ExecutionContext& request,
                                const ModuleTrainer::StopCheck& stop, EpochStats& stats) {
  float total = 0.0f;
  for (Batch& batch : batches) {
    if (stop)
      if (auto ok = stop(); !ok) return ok;
    // Taking the batch out of the list drops its tensor references at the end of this iteration
    // rather than at the end of the pass.
    const Batch owned = std::move(batch);
    const auto& [input, target] = owned;
    // Each stage is checked before the next one uses it, so the error names the place where a
    // non-finite value first appeared.
    if (auto ok = ensure_finite_tensor("trainer_eval_input", input); !ok) return ok;
    if (auto ok = ensure_finite_tensor("trainer_eval_target", target); !ok) return ok;
    // Scoped to the loop body: the early returns below leave the context as well.
    ExecutionContextGuard context = ExecutionContext::enter(request);
    auto prediction = module.forward(input);
    if (!prediction) return tensor::fail(prediction.error());
    if (auto ok = ensure_finite_tensor("trainer_eval_prediction", *prediction); !ok) return ok;
    auto loss_tensor = loss.forward(*prediction, target);
    if (!loss_tensor) return tensor::fail(loss_tensor.error());
    if (auto ok = ensure_finite_tensor("trainer_eval_loss", *loss_tensor); !ok) return ok;
    auto step_loss = sum_finite_values("trainer_eval_step_loss", *loss_tensor);
    if (!step_loss) return tensor::fail(step_loss.error());
    total += *step_loss;
    // Finite step losses can still overflow when summed.
    if (!std::isfinite(total)) return tensor::fail(TensorError::non_finite_value("trainer_eval_total_loss", total));
    ++stats.batches;
  }
  stats.total_loss = total;
  stats.average_loss = stats.batches == 0 ? 0.0f : total / static_cast<float>(stats.batches);
  if (!std::isfinite(stats.average_loss))
    return tensor::fail(TensorError::non_finite_value("trainer_eval_average_loss", stats.average_loss));
  return {};
}

// The epoch's copy of the list: shared tensors, the loader's order for the seed.
BatchList epoch_batches(const BatchList& batches, std::optional<std::uint64_t> seed) {
  // Without a seed the given order is kept; the copy is needed because the caller's list must
  // survive for later epochs.
  if (!seed) return batches;
  BatchList out;
  out.reserve(batches.size());
  for (const std::size_t i : shuffled_order(batches.size(), *seed)) out.push_back(batches[i]);
  return out;
}

}  // namespace

// Takes the list by value because the pass empties it.
tensor::Result<EpochStats> ModuleTrainer::evaluate_epoch(Module& module, const Loss& loss, BatchList batches,
                                                         const StopCheck& stop) const {
  if (auto ok = module.eval(); !ok) return std::unexpected(ok.error());
  EpochStats stats;
  const auto passed = evaluate_batches(module, loss, batches, ExecutionContext::for_device(device_caps), stop, stats);
  // Back to training mode whatever happened; the pass's own error wins.
  const auto trained = module.train();
  if (!passed) return std::unexpected(passed.error());
  if (!trained) return std::unexpected(trained.error());
  return stats;
}

tensor::Result<TrainingRunReport> ModuleTrainer::train_epochs(Module& module, const Loss& loss,
                                                              const BatchList& batches,
                                                              const RoundtableSchedule& schedule,
                                                              const TrainEpochsOptions& options,
                                                              const OpMetaCapture::WaitHook& wait,
                                                              const StopCheck& stop) {
  TrainingRunReport report;
  std::optional<float> best_score;
  std::optional<ModuleSnapshot> best_state;  // owns its values: later writes cannot reach it
  std::uint64_t waiting = 0;
  for (std::uint64_t i = 0; i < options.epochs; ++i) {
    // Seed 7 shuffles the epochs with 7, 8, 9 and so on: each epoch has a seed of its own and a
    // repeated run uses the same ones.
    const std::optional<std::uint64_t> seed =
        options.shuffle_seed ? std::optional<std::uint64_t>(*options.shuffle_seed + i) : std::nullopt;  // wraps
    // An error here ends the run without a report and without restoring the best state, so the
    // module keeps what training has written so far.
    auto train = train_epoch(module, loss, epoch_batches(batches, seed), schedule, wait, stop);
    if (!train) return std::unexpected(train.error());
    std::optional<EpochStats> validation;
    if (options.validation_batches) {
      // The options are const, so each epoch evaluates a fresh copy of the validation list.
      auto evaluated = evaluate_epoch(module, loss, *options.validation_batches, stop);
      if (!evaluated) return std::unexpected(evaluated.error());
      validation = *evaluated;
    }
    const float score = validation ? validation->average_loss : train->average_loss;
    // Lower is better, and the gain must exceed min_delta: with a best of 0.5 and min_delta 0.125,
    // a score of 0.375 does not count but 0.25 does. The first finite score is accepted as it is;
    // NaN and infinity count as no improvement.
    const bool improved = std::isfinite(score) && (!best_score || *best_score > score + options.min_delta);
    if (improved) {
      // Taken right after the epoch that produced the score, before further training changes the
      // parameters.
      if (options.restore_best) {
        auto state = module.state_dict();
        if (!state) return std::unexpected(state.error());
        best_state = ModuleSnapshot::from_state_dict(*state);
      }
      best_score = score;
      report.best_epoch_index = i;
      waiting = 0;
    } else {
      waiting = saturating_increment(waiting);
    }
    report.history.push_back(EpochRecord{i + 1, *train, validation, score, improved});
    // Patience is the number of epochs without improvement that is tolerated: 2 stops at the third
    // in a row, 0 at the first.
    if (options.patience && waiting > *options.patience) {
      // Running out of patience in the last planned epoch cuts nothing short and is not reported
      // as an early stop.
      report.stopped_early = i + 1 < options.epochs;
      break;
    }
  }
  // If no epoch had a finite score there is no snapshot, and the module keeps the state of the
  // last epoch.
  if (options.restore_best && best_state) {
    auto state = std::move(*best_state).into_state_dict();
    if (!state) return std::unexpected(state.error());
    if (auto ok = module.load_state_dict(*state); !ok) return std::unexpected(ok.error());
    report.restored_best = true;
  }
  return report;
}

}  // namespace qn::nn
