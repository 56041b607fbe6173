/*
 * Implements layer normalisation with a gamma and a beta per feature, plus the shape and epsilon
 * checks that it shares with other normalisation layers. The forward pass hands the work to the
 * tensor core and leaves nothing behind, so backward must be given the same input again and
 * rebuilds the row statistics from it. Backward tries a fused pass first and falls back to
 * stepwise, checked arithmetic that can name the failing value. Both routes end in one closure
 * that accumulates the parameter gradients and then emits the event.
 */
#include "nn/norm/layer_norm.h"

#include <cmath>
#include <mutex>
#include <optional>

#include "nn/module/checks.h"
#include "nn/module/execution.h"
#include "nn/norm/norm_kernels.h"
#include "tensor/kernels/cpu_pool.h"
#include "tensor/kernels/row_kernels.h"
#include "tensor/norm.h"

namespace qn::nn {

using tensor::Result;
using tensor::Status;
using tensor::Tensor;
using tensor::TensorError;
using tensor::fail;

namespace {

constexpr std::size_t kParallelWork = 1 << 16;

}  // namespace

// The row count is left free, so a batch of zero rows passes and the callers deal with it
// themselves.
Status check_norm_input(const Tensor& input, std::size_t features) {
  if (input.cols() != features) {
    return fail(TensorError::shape_mismatch(input.shape(), {input.rows(), features}));
  }
  return {};
}

Status check_norm_backward_shapes(const Tensor& input, const Tensor& grad_output, std::size_t features) {
  if (auto ok = check_norm_input(input, features); !ok) return ok;
  if (grad_output.shape() != input.shape()) return fail(TensorError::shape_mismatch(input.shape(), grad_output.shape()));
  return {};
}

Status check_norm_epsilon(float epsilon, const char* label) {
  // Written as a negated conjunction so that NaN is refused along with infinities, zero and
  // negatives. A constant row has variance zero, and epsilon is then all that keeps its
  // denominator above zero.
  if (!(std::isfinite(epsilon) && epsilon > 0.0f)) return fail(TensorError::non_finite_value(label, epsilon));
  return {};
}

// The curvature must not be positive, or the square root is NaN; create ensures this for
// LayerNorm. With curvature -4 and epsilon 1e-5 the factor is 2 * 0.1 + 1 = 1.2, giving 1.2e-5.
float curved_epsilon(float curvature, float epsilon) { return (std::sqrt(-curvature) * 0.1f + 1.0f) * epsilon; }

Result<LayerNorm> LayerNorm::create(std::string name, std::size_t features, float curvature, float epsilon) {
  if (features == 0) return fail(TensorError::invalid_dimensions(1, 0));
  if (auto ok = check_hyperbolic(curvature); !ok) return fail(ok.error());
  if (auto ok = check_norm_epsilon(epsilon, "layernorm_epsilon"); !ok) return fail(ok.error());
  auto pair = make_affine_pair(name, "_", features);
  if (!pair) return fail(pair.error());
  return LayerNorm(std::move(pair->gamma), std::move(pair->beta), features, epsilon, curvature);
}

float LayerNorm::effective_epsilon() const { return curved_epsilon(curvature_, epsilon_); }

Result<Tensor> LayerNorm::forward(const Tensor& input) const {
  if (auto ok = check_norm_input(input, features_); !ok) return fail(ok.error());
  // An empty batch is answered before a backend is chosen, but after the column check, so a wrong
  // width is still an error.
  if (input.rows() == 0) return Tensor::zeros(0, input.cols());
  const auto ctx = ExecutionContext::current();
  const tensor::TensorBackend backend = route_backend(ctx ? ctx->layer_norm : 0);
  return tensor::layer_norm_with_backend(input, gamma_.value(), beta_.value(), backend, effective_epsilon());
}

Result<Tensor> LayerNorm::backward(const Tensor& input, const Tensor& grad_output) {
  if (auto ok = check_norm_backward_shapes(input, grad_output, features_); !ok) return fail(ok.error());
  const std::size_t rows = input.rows(), cols = input.cols();
  const float eps = effective_epsilon();
  NormalizationBackward event{"layer_norm_backward", rows, cols, ExecutionContext::backend_label(), epsilon_};
  const auto gamma = gamma_.value().data();
  // Averages the parameter gradients over the rows: 4 rows give 0.25. The input gradient is not
  // scaled by it. For zero rows the value is infinite, but the empty batch returns before it is
  // read.
  const float scale = 1.0f / static_cast<float>(rows);
  // Both routes end here, so the parameters are touched only once the whole gradient computation
  // has succeeded. The event goes out after both accumulations, so a refused one leaves no event.
  const auto finish = [&](Tensor grad_input, AffineGradients affine, std::uint8_t code) -> Result<Tensor> {
    if (auto ok = gamma_.accumulate(affine.gamma); !ok) return fail(ok.error());
    if (auto ok = beta_.accumulate(affine.beta); !ok) return fail(ok.error());
    event.gradient_scale = scale;
    event.input_gradient_backend = "hybrid";
    event.reduction_backend = route_label(code);
    event.normalization_backend = "cpu";
    event.affine_gradient_backend = std::move(affine.backend);
    emit_normalization_backward_event(event);
    return grad_input;
  };
  // On the CPU the whole pass runs fused first; it succeeds only when every
  // value on the way is finite. Otherwise the checked steps below run and
  // report the first failure.
  if (rows > 0 && ExecutionContext::route() != 2 && all_finite(gamma)) {
    if (auto fused = fused_layer_norm_backward(input, grad_output, gamma, eps)) {
      const std::uint8_t code = tensor_util_route(element_count(input));
      const std::uint8_t affine_code = tensor_util_route(element_count(grad_output));
      // If scaling fails, the fused result is dropped and the checked steps start afresh. Nothing
      // has been accumulated yet, so no gradient is counted twice.
      if (auto affine = scaled_affine_gradients(*fused, scale, std::string(route_label(affine_code)))) {
        return finish(std::move(fused->grad_input), std::move(*affine), code);
      }
    }
  }
  if (auto ok = tensor::check_finite("layernorm_backward_input", input.data()); !ok) return fail(ok.error());
  if (auto ok = tensor::check_finite("layernorm_backward_grad_output", grad_output.data()); !ok) {
    return fail(ok.error());
  }
  // An empty batch emits its event without a scale or backend labels and leaves both parameters'
  // gradients untouched.
  if (rows == 0) {
    emit_normalization_backward_event(event);
    return Tensor::zeros(0, cols);
  }
  if (auto ok = tensor::check_finite("layernorm_gamma", gamma); !ok) return fail(ok.error());

  // Row statistics as the forward pass computes them (sums in index order
  // of the values shifted by their first block's mean, or the squared
  // deviations from the mean in a second pass; tensor/kernels/
  // row_kernels.h); the input is finite here, so the sums are too.
  const auto x = input.data();
  // The normalised values are kept for the whole batch because two later steps read them: the
  // input gradient and the gamma gradient.
  std::vector<float> normed(rows * cols), inv_denom(rows), means(rows), denoms(rows);
  // Rows are independent: they run in parallel chunks, and the failure of the
  // first failing row is the one reported.
  const auto row_stats = [&](std::size_t r) -> Status {
    const float* row = x.data() + r * cols;
    const float mean = means[r], d = denoms[r];
    if (!std::isfinite(mean)) return fail(TensorError::non_finite_value("layernorm_backward_mean", mean));
    if (!std::isfinite(d)) return fail(TensorError::non_finite_value("layernorm_backward_denom", d));
    if (d == 0.0f) return fail(TensorError::invalid_value("layernorm_backward_denom"));
    const float inv = 1.0f / d;
    // A tiny denominator passes the zero test and still has no usable inverse: 1 / 1e-39 is 1e39,
    // beyond the f32 range of about 3.4e38.
    if (std::isinf(inv)) return fail(TensorError::non_finite_value("layernorm_backward_inv_denom", inv));
    inv_denom[r] = inv;
    float* out = normed.data() + r * cols;
    for (std::size_t c = 0; c < cols; ++c) {
      const float n = (row[c] - mean) * inv;
      if (!std::isfinite(n)) return fail(TensorError::non_finite_value("layernorm_backward_normed", n));
      out[c] = n;
    }
    return {};
  };
  std::mutex failure_lock;
  std::size_t failed_row = rows;
  std::optional<TensorError> failure;
  tensor::for_each_chunk(rows, 4 * cols, kParallelWork, [&](std::size_t r0, std::size_t r1) {
    // Fills this chunk's slice of means and denoms, which row_stats reads by absolute row index,
    // so it has to run before the loop below.
    tensor::detail::layer_norm_row_stats(x.data() + r0 * cols, nullptr, eps, means.data() + r0, denoms.data() + r0,
                                         r1 - r0, cols);
    for (std::size_t r = r0; r < r1; ++r) {
      if (auto ok = row_stats(r); !ok) {
        std::lock_guard lock(failure_lock);
        // A chunk walks its rows upwards and stops at its first failure, while other chunks carry
        // on. Keeping the smallest row makes the report independent of timing: failures at rows 40
        // and 7 report row 7 in whichever order they arrive.
        if (r < failed_row) {
          failed_row = r;
          failure = ok.error();
        }
        return;
      }
    }
  });
  if (failure) return fail(*failure);
  auto xh = Tensor::from_vec(rows, cols, std::move(normed));
  if (!xh) return fail(xh.error());
  const std::uint8_t code = tensor_util_route(element_count(input));
  const tensor::TensorBackend backend = route_backend(code);
  auto gn = scale_gradient_rows(grad_output, gamma, nullptr, backend, "layernorm_backward_grad_normed");
  if (!gn) return gn;
  auto grad_input = affine_norm_vjp_feature_axis(*gn, *xh, inv_denom, backend, "layernorm_backward_input_grad");
  if (!grad_input) return grad_input;
  // Takes grad_output and not the gamma-scaled gn, because the derivative of the output with
  // respect to gamma is the normalised value alone.
  auto affine = affine_parameter_gradients(grad_output, *xh, scale);
  if (!affine) return fail(affine.error());
  return finish(std::move(*grad_input), std::move(*affine), code);
}

Status LayerNorm::visit_parameters(const ParameterVisitor& visit) const { return visit_pair(gamma_, beta_, visit); }

Status LayerNorm::visit_parameters_mut(const ParameterVisitorMut& visit) { return visit_pair_mut(gamma_, beta_, visit); }

}  // namespace qn::nn
