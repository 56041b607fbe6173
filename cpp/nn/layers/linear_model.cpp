/*
 * Implements a linear model that predicts inputs x weights + bias and learns by one gradient step
 * per batch. Forward and training both predict through predict_packed, which builds a packed copy
 * of the weights on first use and reuses it until a training step changes them. A step prepares
 * the new bias on the side, makes the weight update its last call that can fail, then commits the
 * bias and drops the packed copy, so the three stay in agreement.
 */
#include "nn/layers/linear_model.h"

#include <cmath>

#include "nn/module/checks.h"
#include "tensor/backend.h"
#include "tensor/elementwise.h"
#include "tensor/reduce.h"

namespace qn::nn {

using tensor::fail;
using tensor::MatmulBackend;
using tensor::Result;
using tensor::Tensor;
using tensor::TensorBackend;
using tensor::TensorError;

namespace {

// Largest element count an f32 buffer may hold.
constexpr std::size_t kMaxValues = (std::size_t{1} << 62) - 1;

}  // namespace

Result<LinearModel> LinearModel::create(std::size_t input_dim, std::size_t output_dim) {
  std::size_t n = 0;
  // The order of the tests matters: n is read only once checked_volume has succeeded. It then
  // sizes the ramp, so a 2 x 3 model gets n = 6 and weights from 0.01 to about 0.06.
  if (input_dim == 0 || output_dim == 0 || !tensor::checked_volume(input_dim, output_dim, &n) ||
      n > kMaxValues) {
    return fail(TensorError::invalid_dimensions(input_dim, output_dim));
  }
  auto weights = Tensor::from_vec(input_dim, output_dim, f32_ramp(n));
  if (!weights) return fail(weights.error());
  return LinearModel(std::move(*weights), std::vector<float>(output_dim, 0.0f));
}

// Packs the weights on the first call after construction or a training step, and later calls skip
// that work. A failed packing leaves packed_ empty, so the next call tries again.
Result<Tensor> LinearModel::predict_packed(const Tensor& inputs) const {
  if (!packed_) {
    auto packed = tensor::pack_rhs(weights_, {1, 1, 1});
    if (!packed) return fail(packed.error());
    packed_ = std::move(*packed);
  }
  return tensor::matmul_prepacked_bias(inputs, *packed_, bias_, MatmulBackend::Auto);
}

Result<Tensor> LinearModel::forward(const Tensor& inputs) const {
  if (inputs.cols() != input_dim()) {
    return fail(TensorError::shape_mismatch(inputs.shape(), weights_.shape()));
  }
  return predict_packed(inputs);
}

Result<float> LinearModel::train_batch(const Tensor& inputs, const Tensor& targets,
                                       float learning_rate) {
  if (inputs.rows() != targets.rows()) {
    return fail(TensorError::shape_mismatch(inputs.shape(), targets.shape()));
  }
  if (targets.cols() != output_dim()) {
    return fail(TensorError::shape_mismatch({inputs.rows(), targets.cols()}, weights_.shape()));
  }
  if (!std::isfinite(learning_rate)) {
    return fail(TensorError::non_finite_value("linear_model_learning_rate", learning_rate));
  }

  // These predictions use the weights from before the step, which is why the returned loss
  // describes the old model.
  auto predictions = predict_packed(inputs);
  if (!predictions) return fail(predictions.error());
  auto diff = tensor::sub_with_backend(*predictions, targets, TensorBackend::Auto);
  if (!diff) return fail(relabel_non_finite(diff.error(), "linear_model_mse_diff"));
  // The mean over all rows x cols values, the same measure mean_squared_error gives.
  auto loss = tensor::column_mean_of_squares(*diff, "linear_model_mse_diff", "linear_model_mse_squared_diff",
                                             "linear_model_mse_column_mean", "linear_model_mse",
                                             TensorBackend::Auto);
  if (!loss) return fail(loss.error());

  // Both gradients are means over the rows: with 4 rows each sum is multiplied by 0.25.
  const float inv_rows = 1.0f / static_cast<float>(inputs.rows());
  auto weight_grad =
      tensor::matmul_lhs_transpose_scaled(inputs, *diff, inv_rows, MatmulBackend::Auto);
  if (!weight_grad) return fail(weight_grad.error());
  auto bias_grad = tensor::sum_axis0_scaled_with_backend(*diff, TensorBackend::Auto, inv_rows);
  if (!bias_grad) return fail(relabel_non_finite(bias_grad.error(), "linear_model_bias_gradient"));

  // The new bias is built in a copy so that any failure below leaves bias_ as it was. With bias
  // 0.5, gradient 0.2 and rate 0.1, delta is 0.02 and the result 0.48.
  std::vector<float> new_bias = bias_;
  for (std::size_t j = 0; j < new_bias.size(); ++j) {
    const float g = (*bias_grad)[j];
    if (!std::isfinite(g)) return fail(TensorError::non_finite_value("linear_model_bias_gradient", g));
    const float delta = g * learning_rate;
    if (!std::isfinite(delta)) return fail(TensorError::non_finite_value("linear_model_bias_delta", delta));
    const float updated = new_bias[j] - delta;
    if (!std::isfinite(updated)) return fail(TensorError::non_finite_value("linear_model_bias", updated));
    new_bias[j] = updated;
  }

  // add_scaled validates every value before writing, so a failure leaves the
  // weights untouched.
  auto status = tensor::add_scaled_with_backend(weights_, *weight_grad, TensorBackend::Auto,
                                                -learning_rate);
  if (!status) return fail(status.error());

  // Nothing from here on returns an error, so the weights and the bias change together.
  bias_ = std::move(new_bias);
  // Without this reset predict_packed would go on multiplying by the old weights.
  packed_.reset();
  return *loss;
}

Result<float> tensor_mean_squared_error(const Tensor& predictions, const Tensor& targets) {
  return tensor::mean_squared_error_with_backend(predictions, targets, TensorBackend::Auto);
}

}  // namespace qn::nn
