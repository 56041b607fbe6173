/*
 * Computes the mean squared difference between prediction and target as a 1x1 tensor, and its
 * gradient for the prediction. Both passes check the inputs, answer an empty prediction early and
 * choose the route from the element count. Nothing is kept between them: backward subtracts again.
 * The event comes last, so a failed pass emits none.
 */
#include "nn/mse.h"

#include "nn/checks.h"
#include "nn/execution.h"
#include "tensor/elementwise.h"

namespace qn::nn {

using tensor::fail;
using tensor::Result;
using tensor::Tensor;

Result<Tensor> MeanSquaredError::forward(const Tensor& prediction, const Tensor& target) const {
  constexpr const char* kOp = "mse_loss_forward";
  if (auto ok = check_loss_inputs(prediction, target); !ok) return fail(ok.error());
  // Must leave before n is used: with n = 0 the factor 1/n below would be infinite.
  if (is_empty_shape(prediction)) return empty_loss_forward(kOp, prediction, "mean");
  const std::size_t n = element_count(prediction);
  const std::uint8_t route = tensor_util_route(n);
  const tensor::TensorBackend backend = route_backend(route);
  auto diff = tensor::sub_with_backend(prediction, target, backend);
  // The kernel's own error and the check of its result carry the same label, so the failing stage
  // reads the same either way.
  if (!diff) return fail(relabel_non_finite(diff.error(), "mse_diff"));
  if (auto ok = check_values(*diff, "mse_diff"); !ok) return fail(ok.error());
  auto squared = tensor::hadamard_with_backend(*diff, *diff, backend);
  if (!squared) return fail(relabel_non_finite(squared.error(), "mse_squared_diff"));
  if (auto ok = check_values(*squared, "mse_squared_diff"); !ok) return fail(ok.error());
  // The factor goes into the summation: differences 1 and 3 give squares 1 and 9, n = 2, inv_n =
  // 0.5 and a loss of 5.
  const float inv_n = 1.0f / static_cast<float>(n);
  auto total = sum_scaled_columns(*squared, backend, inv_n, "mse_loss_column_mean", "mse_loss");
  if (!total) return fail(total.error());
  auto out = Tensor::from_vec(1, 1, {*total});
  if (!out) return out;
  emit_loss_events_with_route(kOp, prediction, 1, 1, "mean", "cpu", route_label(route), "loss.mse.forward_scalar");
  return out;
}

Result<Tensor> MeanSquaredError::backward(const Tensor& prediction, const Tensor& target) const {
  constexpr const char* kOp = "mse_loss_backward";
  if (auto ok = check_loss_inputs(prediction, target); !ok) return fail(ok.error());
  if (is_empty_shape(prediction)) return empty_loss_backward(kOp, prediction, "mean");
  const std::size_t n = element_count(prediction);
  const std::uint8_t route = tensor_util_route(n);
  auto diff = tensor::sub_with_backend(prediction, target, route_backend(route));
  if (!diff) return fail(relabel_non_finite(diff.error(), "mse_diff"));
  if (auto ok = check_values(*diff, "mse_diff"); !ok) return fail(ok.error());
  // The derivative of (p - t)^2 / n is 2(p - t) / n: with n = 4 a difference of 3 gives 1.5.
  auto gradient = finish_loss_gradient(*diff, 2.0f / static_cast<float>(n), "mse_gradient");
  if (!gradient) return fail(gradient.error());
  emit_loss_events_with_route(kOp, prediction, prediction.rows(), prediction.cols(), "mean", "cpu",
                              route_label(route), "loss.mse.backward_scalar");
  return gradient;
}

}  // namespace qn::nn
