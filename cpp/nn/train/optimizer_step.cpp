// The trainer's optimizer operations around a module's own parameter updates.
#include <cmath>

#include "nn/train/module_trainer.h"

namespace qn::nn {

namespace {

// The gap between 1 and the next float, 2^-23. It serves both as the smallest norm worth clipping
// and as the tolerance for a scale of 1.
constexpr float kEpsilon = 1.1920929e-7f;

// Also catches products of usable numbers: 1e-30 times 1e-20 underflows to 0 in float and is
// refused.
bool usable_rate(float rate) { return std::isfinite(rate) && rate > 0.0f; }

}  // namespace

tensor::Status ModuleTrainer::prepare(Module& module, const std::optional<pure::OpenCartesianTopos>& topos) {
  auto attached = topos ? module.attach_hypergrad_with_topos(curvature, hyper_learning_rate, *topos)
                        : module.attach_hypergrad(curvature, hyper_learning_rate);
  if (!attached) return attached;
  // If this attachment fails, the hypergrad attachment made above is not rolled back here.
  if (real_learning_rate) return module.attach_realgrad(*real_learning_rate);
  return {};
}

tensor::Status ModuleTrainer::zero(Module& module) { return module.zero_accumulators(); }

tensor::Status ModuleTrainer::step(Module& module, std::vector<AheadProfile> ahead) {
  // Reset before anything can fail, so an error from the clipping does not leave the previous
  // step's record in place.
  accumulator = AccumulatorSyncState{};
  if (clips_gradients()) {
    if (auto ok = clip_gradients_by_global_norm(module, *grad_clip_max_norm); !ok) return ok;
    // Cleared even when no scaling took place, since the clip function's status does not tell the
    // two cases apart.
    ahead.clear();  // the clipping may have scaled the accumulators
  }
  step_adapter.set_ahead_profiles(std::move(ahead));
  const tensor::Status done = module.apply_step_with_policy(&step_adapter, fallback_learning_rate);
  // Runs after a failed step too, which is why the status is held in a local first; profiles left
  // here would reach a later step whose accumulators differ.
  step_adapter.set_ahead_profiles({});
  return done;
}

tensor::Status ModuleTrainer::mul_learning_rate(Module& module, float factor) {
  if (!usable_rate(factor)) return {};
  // New rates are gathered in locals and stored only once all have passed, so a failure on the
  // last one still leaves the trainer and the tapes on the old rates.
  const float fallback = fallback_learning_rate * factor;
  if (!usable_rate(fallback)) return tensor::fail(tensor::TensorError::non_positive_learning_rate(fallback));
  const float hyper = hyper_learning_rate * factor;
  if (!usable_rate(hyper)) return tensor::fail(tensor::TensorError::non_positive_learning_rate(hyper));
  std::optional<float> real;
  if (real_learning_rate) {
    real = *real_learning_rate * factor;
    if (!usable_rate(*real)) return tensor::fail(tensor::TensorError::non_positive_learning_rate(*real));
  }
  fallback_learning_rate = fallback;
  hyper_learning_rate = hyper;
  if (real) real_learning_rate = real;
  step_adapter.clear_averages();
  return module.visit_parameters_mut([factor](Parameter& p) -> tensor::Status {
    // Each tape keeps its rate when its own product is not finite and > 0.
    if (pure::Hypergrad* tape = p.hypergrad_mut()) tape->scale_learning_rate(factor);
    if (pure::Realgrad* tape = p.realgrad_mut()) tape->scale_learning_rate(factor);
    return {};
  });
}

// Makes two passes: the first sums the squared norms of all parameters in double, the second
// scales them by one common factor, which keeps the gradient's direction. With a norm of 5 and
// max_norm 2, everything is multiplied by 0.4.
tensor::Status clip_gradients_by_global_norm(Module& module, float max_norm) {
  if (!(max_norm > 0.0f)) return {};
  double squares = 0.0;
  auto summed = module.visit_parameters([&squares](const Parameter& p) -> tensor::Status {
    squares += p.accumulator_squared_norm();
    return {};
  });
  if (!summed) return summed;
  const double norm = std::sqrt(squares);
  // The negated comparison is also true for a NaN norm, so that case returns without scaling.
  if (!(static_cast<float>(norm) > kEpsilon) || static_cast<double>(max_norm) >= norm) return {};
  const float scale = clamp_range(static_cast<float>(max_norm / norm), 0.0f, 1.0f);
  if (std::fabs(scale - 1.0f) <= kEpsilon) return {};
  return scale_module_gradients(module, scale);
}

tensor::Status retune_hypergrad_tapes(Module& module, float curvature, float learning_rate) {
  return module.visit_parameters_mut([=](Parameter& p) -> tensor::Status {
    // A parameter without a hypergrad tape counts as success, and the visit goes on.
    if (pure::Hypergrad* tape = p.hypergrad_mut()) return tape->retune(curvature, learning_rate);
    return {};
  });
}

tensor::Status scale_module_gradients(Module& module, float factor) {
  return module.visit_parameters_mut([factor](Parameter& p) { return p.scale_accumulators(factor); });
}

}  // namespace qn::nn
