/*
 * Shared steps of a loss pass, from input checks to events, as free functions that keep no state
 * between calls. A forward pass checks its inputs, maps them to a tensor of terms and has that
 * reduced to one float; a backward pass maps to a gradient and has it scaled. The caller emits the
 * loss events last, once its result exists, so an early error return leaves none behind.
 */
#include "nn/losses/loss.h"

#include <cmath>
#include <vector>

#include "nn/module/checks.h"
#include "nn/module/execution.h"
#include "nn/events/nn_events.h"
#include "tensor/elementwise.h"
#include "tensor/observe.h"
#include "tensor/reduce.h"

namespace qn::nn {

using tensor::fail;
using tensor::Result;
using tensor::Tensor;
using tensor::TensorError;

// Shapes come first because map_loss_elements sizes its loop by the prediction and reads the
// target at the same indices.
tensor::Status check_loss_inputs(const Tensor& prediction, const Tensor& target) {
  if (prediction.shape() != target.shape())
    return fail(TensorError::shape_mismatch(prediction.shape(), target.shape()));
  if (auto ok = check_values(prediction, "loss_prediction"); !ok) return ok;
  return check_values(target, "loss_target");
}

Result<float> reduce_loss_terms(const Tensor& terms, const char* terms_label, const char* column_label,
                                const char* total_label, float factor) {
  // Testing the terms before summing reports a bad term under its own label instead of as a bad
  // column sum.
  if (auto ok = check_values(terms, terms_label); !ok) return fail(ok.error());
  return sum_scaled_columns(terms, tensor_util_backend(element_count(terms)), factor, column_label, total_label);
}

// With terms {1, 2; 3, 4} and factor 0.5 the scaled column sums are 2 and 3, and the total is 5.
// No columns give 0.
Result<float> sum_scaled_columns(const Tensor& terms, tensor::TensorBackend backend, float factor,
                                 const char* column_label, const char* total_label) {
  auto columns = tensor::sum_axis0_scaled_with_backend(terms, backend, factor);
  if (!columns) return fail(relabel_non_finite(columns.error(), column_label));
  float total = 0.0f;
  for (float v : *columns) {
    if (!std::isfinite(v)) return fail(TensorError::non_finite_value(column_label, v));
    total = total + v;
    // Finite columns can still overflow together: 3e38 + 3e38 exceeds the f32 range and becomes
    // infinite.
    if (!std::isfinite(total)) return fail(TensorError::non_finite_value(total_label, total));
  }
  return total;
}

Result<Tensor> finish_loss_gradient(const Tensor& gradient, float factor, const char* gradient_label) {
  if (auto ok = check_values(gradient, gradient_label); !ok) return fail(ok.error());
  auto scaled = tensor::scale_with_backend(gradient, tensor_util_backend(element_count(gradient)), factor);
  if (!scaled) return fail(relabel_non_finite(scaled.error(), gradient_label));
  // Scaling can create new non-finite values, so the first test does not cover the result.
  if (auto ok = check_values(*scaled, gradient_label); !ok) return fail(ok.error());
  return scaled;
}

void emit_loss_events_with_route(std::string_view op_name, const Tensor& prediction, std::size_t output_rows,
                                 std::size_t output_cols, std::string_view reduction, std::string_view backend,
                                 std::string_view requested_backend, std::string_view kernel,
                                 std::optional<std::string_view> fallback) {
  // One input shape describes both tensors, since the passes require them to be equal.
  tensor::emit_op_event(op_name, {prediction.rows(), prediction.cols()}, {output_rows, output_cols});
  emit_loss_metadata(op_name, LossMetadata{backend, requested_backend, kernel, prediction.rows(), prediction.cols(),
                                           output_rows, output_cols, reduction, fallback});
}

void emit_loss_events(std::string_view op_name, const Tensor& prediction, std::size_t output_rows,
                      std::size_t output_cols, std::string_view reduction) {
  emit_loss_events_with_route(op_name, prediction, output_rows, output_cols, reduction, "cpu", "auto", "scalar");
}

// Callers must branch here before forming their mean factor, as 1 / 0 elements would be infinite.
Result<Tensor> empty_loss_forward(std::string_view op_name, const Tensor& prediction, std::string_view reduction) {
  auto out = Tensor::from_vec(1, 1, {0.0f});
  if (!out) return out;
  emit_loss_events(op_name, prediction, 1, 1, reduction);
  return out;
}

Result<Tensor> empty_loss_backward(std::string_view op_name, const Tensor& prediction, std::string_view reduction) {
  // The shape survives even without elements: a 0 x 3 prediction gets a 0 x 3 gradient.
  auto out = Tensor::zeros(prediction.rows(), prediction.cols());
  if (!out) return out;
  emit_loss_events(op_name, prediction, prediction.rows(), prediction.cols(), reduction);
  return out;
}

}  // namespace qn::nn
