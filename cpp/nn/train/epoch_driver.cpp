// The loops around the batch road: the evaluation pass and the multi-epoch
// driver with seeded shuffles, validation, early stopping and the restore of
// the best module state.
#include <cmath>
#include <limits>
#include <utility>

#include "nn/execution.h"
#include "nn/train/module_trainer.h"
#include "nn/value_stats.h"

namespace qn::nn {

namespace {

using tensor::TensorError;

tensor::Status evaluate_batches(Module& module, const Loss& loss, BatchList& batches, const ExecutionContext& request,
                                EpochStats& stats) {
  float total = 0.0f;
  for (Batch& batch : batches) {
    const Batch owned = std::move(batch);
    const auto& [input, target] = owned;
    if (auto ok = ensure_finite_tensor("trainer_eval_input", input); !ok) return ok;
    if (auto ok = ensure_finite_tensor("trainer_eval_target", target); !ok) return ok;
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
    if (!std::isfinite(total)) return tensor::fail(TensorError::non_finite_value("trainer_eval_total_loss", total));
    ++stats.batches;
  }
  stats.total_loss = total;
  stats.average_loss = stats.batches == 0 ? 0.0f : total / static_cast<float>(stats.batches);
  if (!std::isfinite(stats.average_loss))
    return tensor::fail(TensorError::non_finite_value("trainer_eval_average_loss", stats.average_loss));
  return {};
}

}  // namespace

tensor::Result<EpochStats> ModuleTrainer::evaluate_epoch(Module& module, const Loss& loss, BatchList batches) const {
  if (auto ok = module.eval(); !ok) return std::unexpected(ok.error());
  EpochStats stats;
  const auto passed = evaluate_batches(module, loss, batches, ExecutionContext::for_device(device_caps), stats);
  // Back to training mode whatever happened; the pass's own error wins.
  const auto trained = module.train();
  if (!passed) return std::unexpected(passed.error());
  if (!trained) return std::unexpected(trained.error());
  return stats;
}

}  // namespace qn::nn
