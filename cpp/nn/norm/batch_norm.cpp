/*
 * Normalizes each column of a batch with a mean and an inverse deviation, then applies gamma and
 * beta. A training forward takes the statistics from the batch, blends them into the running ones
 * and caches what backward needs; in evaluation the running statistics are used and nothing is
 * stored. A non-empty backward therefore needs a training forward of the same batch before it.
 * Both passes try a fused kernel first and fall back on checked steps that name the failing value.
 * State is written only after the whole output has been computed, so a forward that fails leaves
 * the layer as it was.
 */
#include "nn/norm/batch_norm.h"

#include <cmath>
#include <optional>

#include "nn/module/checks.h"
#include "nn/module/execution.h"
#include "nn/norm/layer_norm.h"
#include "nn/norm/norm_kernels.h"
#include "tensor/elementwise.h"
#include "tensor/layout_ops.h"

namespace qn::nn {

using tensor::Result;
using tensor::Status;
using tensor::Tensor;
using tensor::TensorError;
using tensor::fail;

// Both ends are allowed: 0 keeps the running statistics as they are, 1 replaces them with the
// batch's.
bool valid_momentum(float momentum) { return std::isfinite(momentum) && momentum >= 0.0f && momentum <= 1.0f; }

// Recovers the layer's name so that the running statistics share it: "bn::gamma" gives "bn", and
// from that "bn::running_mean". A name without the suffix is used whole.
std::string state_prefix(const std::string& gamma_name) {
  constexpr std::string_view kSuffix = "::gamma";
  if (gamma_name.ends_with(kSuffix)) return gamma_name.substr(0, gamma_name.size() - kSuffix.size());
  return gamma_name;
}

// Works out everything a forward needs without touching the layer: the mean and inverse deviation
// to apply and, in training, the new running statistics, which the caller stores once its output
// is complete. In evaluation new_mean and new_var stay empty.
Result<BatchNormPlan> plan_batch_norm(const Tensor& input, bool training, float momentum, float epsilon,
                                      const Tensor& running_mean, const Tensor& running_var,
                                      const BatchNormLabels& labels, const BatchStatistics* computed) {
  BatchNormPlan plan;
  std::vector<float> variance;
  if (training) {
    // Statistics the caller already has are copied, not recomputed, so the caller's own object
    // stays usable after the moves below.
    auto stats = computed ? Result<BatchStatistics>(*computed)
                          : batch_statistics(input, labels.mean, labels.centered, labels.variance_sum, labels.variance);
    if (!stats) return fail(stats.error());
    plan.mean = std::move(stats->mean);
    variance = std::move(stats->variance);
  }
  const auto rm = running_mean.data();
  const auto rv = running_var.data();
  // Checked in both modes: evaluation applies these values directly, and in training the blend
  // would carry a bad value into every later batch.
  if (auto ok = tensor::check_finite(labels.running_mean, rm); !ok) return fail(ok.error());
  if (auto ok = tensor::check_finite(labels.running_var, rv); !ok) return fail(ok.error());
  if (training) {
    plan.new_mean.resize(rm.size());
    plan.new_var.resize(rv.size());
    for (std::size_t c = 0; c < rm.size(); ++c) {
      // Momentum is the weight of the new batch: with 0.1, a running mean of 2 and a batch mean of
      // 4 the result is 1.8 + 0.4 = 2.2.
      plan.new_mean[c] = (1.0f - momentum) * rm[c] + momentum * plan.mean[c];
      if (!std::isfinite(plan.new_mean[c])) {
        return fail(TensorError::non_finite_value(labels.running_mean, plan.new_mean[c]));
      }
      plan.new_var[c] = (1.0f - momentum) * rv[c] + momentum * variance[c];
      if (!std::isfinite(plan.new_var[c])) {
        return fail(TensorError::non_finite_value(labels.running_var, plan.new_var[c]));
      }
    }
  } else {
    plan.mean.assign(rm.begin(), rm.end());
    variance.assign(rv.begin(), rv.end());
  }
  // In training this uses the variance of the batch itself, not the blended running variance.
  auto invstd = inverse_std_from_variance(labels.invstd, variance, epsilon);
  if (!invstd) return fail(invstd.error());
  plan.invstd = std::move(*invstd);
  return plan;
}

// Gamma and beta must be present, while the running statistics are optional. Entries are applied
// one by one, so an error leaves those loaded before it in place.
Status load_batch_norm_state(const StateDict& state, Parameter& gamma, Parameter& beta, Tensor& running_mean,
                             Tensor& running_var) {
  for (Parameter* p : {&gamma, &beta}) {
    const auto it = state.find(p->name());
    if (it == state.end()) return fail(TensorError::missing_parameter(p->name()));
    if (auto ok = p->load_value(it->second); !ok) return ok;
  }
  const std::string prefix = state_prefix(gamma.name());
  for (const auto& [suffix, target] : {std::pair<const char*, Tensor*>{"::running_mean", &running_mean},
                                       std::pair<const char*, Tensor*>{"::running_var", &running_var}}) {
    const auto it = state.find(prefix + suffix);
    // A state without this key keeps the layer's current statistics; a key with another shape is
    // an error.
    if (it == state.end()) continue;
    if (it->second.shape() != target->shape()) {
      return fail(TensorError::shape_mismatch(it->second.shape(), target->shape()));
    }
    *target = it->second;
  }
  return {};
}

// Writes the keys that load_batch_norm_state looks up, so a saved state can be loaded into a layer
// with the same names and shapes.
StateDict batch_norm_state(const Parameter& gamma, const Parameter& beta, const Tensor& running_mean,
                           const Tensor& running_var) {
  StateDict out;
  out.insert_or_assign(gamma.name(), gamma.value());
  out.insert_or_assign(beta.name(), beta.value());
  const std::string prefix = state_prefix(gamma.name());
  out.insert_or_assign(prefix + "::running_mean", running_mean);
  out.insert_or_assign(prefix + "::running_var", running_var);
  return out;
}

// The running mean starts at 0 and the running variance at 1, so an evaluation before any training
// subtracts nothing and works from unit variance.
Result<BatchNorm1d> BatchNorm1d::create(std::string name, std::size_t features, float momentum, float epsilon) {
  if (features == 0) return fail(TensorError::invalid_dimensions(1, 0));
  if (!valid_momentum(momentum)) return fail(TensorError::invalid_value("batchnorm_momentum"));
  if (auto ok = check_norm_epsilon(epsilon, "batchnorm_epsilon"); !ok) return fail(ok.error());
  auto pair = make_affine_pair(name, "::", features);
  if (!pair) return fail(pair.error());
  auto rm = filled_row(features, 0.0f);
  auto rv = filled_row(features, 1.0f);
  if (!rm) return fail(rm.error());
  if (!rv) return fail(rv.error());
  return BatchNorm1d(std::move(pair->gamma), std::move(pair->beta), features, std::move(*rm), std::move(*rv), epsilon,
                     momentum);
}

Result<Tensor> BatchNorm1d::forward(const Tensor& input) const {
  if (auto ok = check_norm_input(input, features_); !ok) return fail(ok.error());
  // On the CPU the training statistics run fused first: they succeed only
  // when every input value is finite.
  std::optional<BatchStatistics> stats;
  if (training_ && input.rows() > 0 && ExecutionContext::route() != 2) stats = fused_batch_statistics(input);
  // Fused statistics already prove the input finite, so the scan is skipped then. Otherwise a
  // quick scan decides, and check_finite runs only to name the bad value.
  if (!stats && !all_finite(input.data())) {
    if (auto ok = tensor::check_finite("batchnorm_input", input.data()); !ok) return fail(ok.error());
  }
  if (auto ok = tensor::check_finite("batchnorm_gamma", gamma_.value().data()); !ok) return fail(ok.error());
  if (auto ok = tensor::check_finite("batchnorm_beta", beta_.value().data()); !ok) return fail(ok.error());
  const std::size_t rows = input.rows(), cols = input.cols();
  if (rows == 0) {
    // An empty batch leaves no statistics to work from: the caches are
    // emptied, so a following backward fails as after construction.
    cached_mean_.reset();
    cached_invstd_.reset();
    // The running statistics are not touched, since there is nothing to blend in.
    return Tensor::zeros(0, cols);
  }
  static constexpr BatchNormLabels kLabels{"batchnorm_mean",         "batchnorm_centered",    "batchnorm_variance_sum",
                                           "batchnorm_variance",     "batchnorm_running_mean", "batchnorm_running_var",
                                           "batchnorm_invstd"};
  auto plan = plan_batch_norm(input, training_, momentum_, epsilon_, running_mean_, running_var_, kLabels,
                              stats ? &*stats : nullptr);
  if (!plan) return fail(plan.error());
  const auto x = input.data();
  const auto g = gamma_.value().data();
  const auto b = beta_.value().data();
  tensor::AlignedVec out = tensor::AlignedVec::alloc(rows * cols);
  // The parallel pass; a value that fails its check is found again in order.
  const bool fused = fused_batch_norm_output(input, plan->mean, plan->invstd, g, b, out.data());
  // Starts again from the first row when the fused pass did not succeed, overwriting anything it
  // wrote. With x = 5, mean 3, inverse deviation 0.5, gamma 2 and beta 1, n is 1 and y is 3.
  for (std::size_t r = 0; r < rows && !fused; ++r) {
    for (std::size_t c = 0; c < cols; ++c) {
      const std::size_t i = r * cols + c;
      const float n = (x[i] - plan->mean[c]) * plan->invstd[c];
      if (!std::isfinite(n)) return fail(TensorError::non_finite_value("batchnorm_normed", n));
      const float y = n * g[c] + b[c];
      if (!std::isfinite(y)) return fail(TensorError::non_finite_value("batchnorm_output", y));
      out[i] = y;
    }
  }
  Tensor result = tensor::detail::row_major_result(rows, cols, std::move(out));
  // The only place where a non-empty forward changes the layer, reached after the last possible
  // failure. It happens although the method is const, so training forwards on one object must not
  // overlap. Evaluation leaves the caches of the last training forward alone.
  if (training_) {
    std::copy(plan->new_mean.begin(), plan->new_mean.end(), running_mean_.data_mut().begin());
    std::copy(plan->new_var.begin(), plan->new_var.end(), running_var_.data_mut().begin());
    cached_mean_ = std::move(plan->mean);
    cached_invstd_ = std::move(plan->invstd);
  }
  return result;
}

// Rebuilds the normalized values from the input and the cached statistics. The caches don't hold
// the batch itself, so the input must be the one given to the last training forward; only its
// shape is checked against the gradient and the feature count.
Result<Tensor> BatchNorm1d::backward(const Tensor& input, const Tensor& grad_output) {
  if (auto ok = check_norm_backward_shapes(input, grad_output, features_); !ok) return fail(ok.error());
  const std::size_t rows = input.rows(), cols = input.cols();
  NormalizationBackward event{"batch_norm_backward", rows, cols, "auto", epsilon_};
  // Infinite for an empty batch, which returns before the scale is used.
  const float scale = 1.0f / static_cast<float>(rows);
  // Shared end of the fused and the stepwise path. The parameter gradients are added only here,
  // once every gradient is known, and the event follows only when both additions succeeded.
  const auto finish = [&](Tensor grad_input, AffineGradients affine, std::uint8_t code) -> Result<Tensor> {
    if (auto ok = gamma_.accumulate(affine.gamma); !ok) return fail(ok.error());
    if (auto ok = beta_.accumulate(affine.beta); !ok) return fail(ok.error());
    const std::string_view label = route_label(code);
    event.gradient_scale = scale;
    event.input_gradient_backend = std::string(label);
    event.reduction_backend = label;
    event.normalization_backend = label;
    event.affine_gradient_backend = std::move(affine.backend);
    emit_normalization_backward_event(event);
    return grad_input;
  };
  // On the CPU the whole pass runs fused first; it succeeds only when every
  // value on the way is finite. Otherwise the checked steps below run and
  // report the first failure.
  if (training_ && rows > 0 && cached_mean_ && cached_invstd_ && ExecutionContext::route() != 2) {
    const std::vector<float>& mean = *cached_mean_;
    const std::vector<float>& invstd = *cached_invstd_;
    const auto gamma = gamma_.value().data();
    std::vector<float> bias(std::min(mean.size(), invstd.size()));
    // Rewrites (x - mean) * invstd as x * invstd + bias: mean 3 and invstd 0.5 give a bias of
    // -1.5, and x = 5 gives 2.5 - 1.5 = 1, as in forward.
    for (std::size_t c = 0; c < bias.size(); ++c) bias[c] = -mean[c] * invstd[c];
    if (all_finite(mean) && all_finite(invstd) && all_finite(gamma) && all_finite(bias)) {
      if (auto fused = fused_batch_norm_backward(input, grad_output, gamma, invstd, bias)) {
        const std::uint8_t code = tensor_util_route(element_count(input));
        const std::uint8_t affine_code = tensor_util_route(element_count(grad_output));
        // If the scaling fails, the fused result is dropped and the steps below run from the
        // start; nothing has been accumulated yet, so no gradient counts twice.
        if (auto affine = scaled_affine_gradients(*fused, scale, std::string(route_label(affine_code)))) {
          return finish(std::move(fused->grad_input), std::move(*affine), code);
        }
      }
    }
  }
  if (auto ok = tensor::check_finite("batchnorm_backward_input", input.data()); !ok) return fail(ok.error());
  if (auto ok = tensor::check_finite("batchnorm_backward_grad_output", grad_output.data()); !ok) {
    return fail(ok.error());
  }
  // Comes after the finite checks, so a bad input or gradient is reported before the wrong mode.
  if (!training_) return fail(TensorError::invalid_value("batchnorm_backward_eval"));
  // Must come before the cache checks, because an empty forward has just emptied the caches. The
  // parameters receive no gradient, and the event goes out without a scale or stage backends.
  if (rows == 0) {
    emit_normalization_backward_event(event);
    return Tensor::zeros(0, cols);
  }
  if (!cached_mean_) return fail(TensorError::invalid_value("batchnorm_cached_mean"));
  // Copied rather than moved out, so the cache survives and another backward for the same forward
  // remains possible.
  const std::vector<float> mean = *cached_mean_;
  if (auto ok = tensor::check_finite("batchnorm_cached_mean", mean); !ok) return fail(ok.error());
  if (!cached_invstd_) return fail(TensorError::invalid_value("batchnorm_cached_invstd"));
  const std::vector<float> invstd = *cached_invstd_;
  if (auto ok = tensor::check_finite("batchnorm_cached_invstd", invstd); !ok) return fail(ok.error());
  const auto gamma = gamma_.value().data();
  if (auto ok = tensor::check_finite("batchnorm_gamma", gamma); !ok) return fail(ok.error());
  const std::uint8_t code = tensor_util_route(element_count(input));
  const tensor::TensorBackend backend = route_backend(code);
  std::vector<float> bias(std::min(mean.size(), invstd.size()));
  for (std::size_t c = 0; c < bias.size(); ++c) {
    bias[c] = -mean[c] * invstd[c];
    if (!std::isfinite(bias[c])) return fail(TensorError::non_finite_value("batchnorm_backward_normed", bias[c]));
  }
  auto xh = tensor::row_affine_with_backend(input, invstd, bias, backend);
  // A non-finite value found by the kernel gets this step's label and keeps its value; other
  // errors pass through unchanged.
  if (!xh) {
    if (xh.error().kind() == TensorError::Kind::NonFiniteValue) {
      return fail(TensorError::non_finite_value("batchnorm_backward_normed", xh.error().f0()));
    }
    return fail(xh.error());
  }
  if (auto ok = tensor::check_finite("batchnorm_backward_normed", xh->data()); !ok) return fail(ok.error());
  // Forward computed y = n * gamma + beta, so the gradient with respect to n is grad_output times
  // gamma, column by column.
  auto gn = scale_gradient_rows(grad_output, gamma, nullptr, backend, "batchnorm_backward_grad_normed");
  if (!gn) return gn;
  // Each column's mean and deviation depend on all its rows, so multiplying by invstd alone would
  // miss their share; this step also takes the normalized values and the row count.
  auto grad_input = affine_norm_vjp_batch_axis(*gn, *xh, invstd, rows, backend, "batchnorm_backward_input_grad");
  if (!grad_input) return grad_input;
  // Uses the original grad_output, not gn: the derivative of y is the normalized value for gamma
  // and 1 for beta, neither with a factor of gamma.
  auto affine = affine_parameter_gradients(grad_output, *xh, scale);
  if (!affine) return fail(affine.error());
  return finish(std::move(*grad_input), std::move(*affine), code);
}

// Only gamma and beta are visited; the running statistics travel through the state dict alone.
Status BatchNorm1d::visit_parameters(const ParameterVisitor& visit) const { return visit_pair(gamma_, beta_, visit); }

Status BatchNorm1d::visit_parameters_mut(const ParameterVisitorMut& visit) { return visit_pair_mut(gamma_, beta_, visit); }

// Switches the flag and nothing else: caches and running statistics survive, so evaluating between
// a training forward and its backward is possible if the mode is set back first.
Status BatchNorm1d::set_training(bool training) {
  training_ = training;
  return {};
}

Result<StateDict> BatchNorm1d::state_dict() const {
  return batch_norm_state(gamma_, beta_, running_mean_, running_var_);
}

// The cached mean and inverse deviation are not part of the state and stay as they are.
Status BatchNorm1d::load_state_dict(const StateDict& state) {
  return load_batch_norm_state(state, gamma_, beta_, running_mean_, running_var_);
}

}  // namespace qn::nn
