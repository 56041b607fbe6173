/*
 * Computes a dense layer whose base weight and bias take no gradient while two low-rank factors
 * learn. Forward adds the scaled product (X A) B to the base output. Backward recomputes X A from
 * its input argument instead of keeping it from forward, so the factors must not change between
 * the two calls if the gradients are to match the output. The base still contributes to the input
 * gradient, and it is saved and loaded through its own state dict, apart from the visited
 * parameters.
 */
#include "nn/layers/lora.h"

#include <cmath>

#include "nn/module/checks.h"
#include "nn/module/execution.h"
#include "nn/module/initializers.h"
#include "nn/module/parameter_pair.h"
#include "tensor/elementwise.h"
#include "tensor/layout_ops.h"
#include "tensor/matmul.h"

namespace qn::nn {

using tensor::Result;
using tensor::Status;
using tensor::Tensor;
using tensor::TensorError;

// Because lora_b starts at zero, a new layer gives exactly the base output. For the same reason
// the first backward yields a zero gradient for lora_a, which is reached through lora_b, while
// lora_b itself can already learn.
Result<LoraLinear> LoraLinear::create(std::string name, std::size_t input_dim, std::size_t output_dim,
                                      std::size_t rank, float alpha) {
  if (input_dim == 0 || output_dim == 0) return tensor::fail(TensorError::invalid_dimensions(input_dim, output_dim));
  if (rank == 0) return tensor::fail(TensorError::invalid_dimensions(0, output_dim));
  if (!std::isfinite(alpha)) return tensor::fail(TensorError::non_finite_value("lora_alpha", alpha));

  std::size_t count = 0;
  if (!tensor::checked_volume(input_dim, output_dim, &count)) {
    return tensor::fail(TensorError::invalid_dimensions(input_dim, output_dim));
  }
  // The same running sum as Linear's weight.
  auto weight = Tensor::from_vec(input_dim, output_dim, f32_ramp(count));
  if (!weight) return tensor::fail(weight.error());
  auto bias = Tensor::zeros(1, output_dim);
  if (!bias) return tensor::fail(bias.error());
  auto a = init_lora_a(input_dim, rank);
  if (!a) return tensor::fail(a.error());
  auto b = Tensor::zeros(rank, output_dim);
  if (!b) return tensor::fail(b.error());
  // Both parameter names are built before name is moved into the layer below; moving it earlier
  // would lose the prefix.
  Parameter pa(name + "::lora_a", std::move(*a));
  Parameter pb(name + "::lora_b", std::move(*b));
  return LoraLinear(std::move(name), std::move(pa), std::move(pb), std::move(*weight), std::move(*bias), rank, alpha);
}

// Stops at the first tensor with a bad value, so the label in the error names the earliest one in
// this order. Each forward and backward pays for a scan of the base and both factors as well as
// the input.
Status LoraLinear::check_finite(const Tensor& input) const {
  if (auto ok = check_values(input, "lora_linear_input"); !ok) return ok;
  if (auto ok = check_values(base_weight_, "lora_base_weight"); !ok) return ok;
  if (auto ok = check_values(base_bias_, "lora_base_bias"); !ok) return ok;
  if (auto ok = check_values(lora_a_.value(), "lora_a"); !ok) return ok;
  return check_values(lora_b_.value(), "lora_b");
}

Result<Tensor> LoraLinear::forward(const Tensor& input) const {
  if (input.cols() != input_dim()) return tensor::fail(TensorError::shape_mismatch(input.shape(), base_weight_.shape()));
  if (auto ok = check_finite(input); !ok) return tensor::fail(ok.error());
  auto y = tensor::matmul(input, base_weight_);
  if (!y) return y;
  // The row-major view gives the bias as output_dim values in column order, whatever layout a
  // loaded bias arrived in.
  if (auto ok = tensor::add_row_inplace(*y, tensor::detail::row_major_view(base_bias_).data()); !ok) {
    return tensor::fail(ok.error());
  }
  // Multiplying by lora_a first keeps the intermediate at rows x rank. With 1000 inputs, 1000
  // outputs and rank 8 this costs 16,000 products per row, against 1,000,000 for a full A B
  // matrix.
  auto t = tensor::matmul(input, lora_a_.value());
  if (!t) return t;
  auto u = tensor::matmul(*t, lora_b_.value());
  if (!u) return u;
  const tensor::TensorBackend route = tensor_util_backend(y->rows() * y->cols());
  // The adapter is scaled while it is added: alpha 16 with rank 8 adds twice the product.
  if (auto ok = tensor::add_scaled_with_backend(*y, *u, route, scale()); !ok) return tensor::fail(ok.error());
  return y;
}

// Returns the gradient for the input, summed from the base path and the adapter path. That result
// is not divided by the batch size; only the two parameter gradients are.
Result<Tensor> LoraLinear::backward(const Tensor& input, const Tensor& grad_output) {
  if (input.rows() != grad_output.rows()) {
    return tensor::fail(TensorError::shape_mismatch(input.shape(), grad_output.shape()));
  }
  if (input.cols() != input_dim() || grad_output.cols() != output_dim()) {
    return tensor::fail(TensorError::shape_mismatch({input.rows(), grad_output.cols()}, {input.rows(), output_dim()}));
  }
  if (auto ok = check_finite(input); !ok) return tensor::fail(ok.error());
  if (auto ok = check_values(grad_output, "lora_linear_grad_output"); !ok) return tensor::fail(ok.error());
  const std::size_t batch = input.rows();
  // An empty batch leaves the stored gradients alone and avoids the division by n below.
  if (batch == 0) return Tensor::zeros(0, input.cols());

  const float n = static_cast<float>(batch);
  const float s = scale();
  const tensor::MatmulBackend hint = matmul_hint_backend(ExecutionContext::lhs_transpose_hint());
  auto xa = tensor::matmul(input, lora_a_.value());
  if (!xa) return xa;
  // The gradient of lora_b is (X A)^T G times s / n; with scale 2 and 4 rows the factor is 0.5.
  auto grad_b = tensor::matmul_lhs_transpose_scaled(*xa, grad_output, s / n, hint);
  if (!grad_b) return grad_b;
  // G B^T, once scaled, serves both the lora_a gradient and the adapter part of the input
  // gradient. It already carries s, so the lora_a product below is scaled by 1 / n alone.
  auto gb = tensor::matmul(grad_output, tensor::transpose(lora_b_.value()));
  if (!gb) return gb;
  auto gbs = tensor::scale(*gb, s);
  if (!gbs) return gbs;
  auto grad_a = tensor::matmul_lhs_transpose_scaled(input, *gbs, 1.0f / n, hint);
  if (!grad_a) return grad_a;
  auto grad_input = tensor::matmul(grad_output, tensor::transpose(base_weight_));
  if (!grad_input) return grad_input;
  auto l = tensor::matmul(*gbs, tensor::transpose(lora_a_.value()));
  if (!l) return l;
  const tensor::TensorBackend route = tensor_util_backend(grad_input->rows() * grad_input->cols());
  if (auto ok = tensor::add_scaled_with_backend(*grad_input, *l, route, 1.0f); !ok) return tensor::fail(ok.error());
  // All three results are checked before anything is accumulated, so a non-finite gradient adds
  // nothing to either factor.
  if (auto ok = check_values(*grad_a, "lora_a_grad"); !ok) return tensor::fail(ok.error());
  if (auto ok = check_values(*grad_b, "lora_b_grad"); !ok) return tensor::fail(ok.error());
  if (auto ok = check_values(*grad_input, "lora_input_grad"); !ok) return tensor::fail(ok.error());
  if (auto ok = accumulate_pair(lora_a_, *grad_a, lora_b_, *grad_b); !ok) return tensor::fail(ok.error());
  return grad_input;
}

Status LoraLinear::visit_parameters(const ParameterVisitor& visit) const { return visit_pair(lora_a_, lora_b_, visit); }

Status LoraLinear::visit_parameters_mut(const ParameterVisitorMut& visit) { return visit_pair(lora_a_, lora_b_, visit); }

StateDict LoraLinear::base_state_dict() const {
  StateDict out;
  out.emplace(name_ + "::weight", base_weight_);
  out.emplace(name_ + "::bias", base_bias_);
  return out;
}

// Both entries are looked up and checked before the first assignment, so a bad bias cannot leave a
// new weight beside the old bias.
Status LoraLinear::load_base_state_dict(const StateDict& state) {
  const std::string weight_key = name_ + "::weight";
  const std::string bias_key = name_ + "::bias";
  auto w = state.find(weight_key);
  if (w == state.end()) return tensor::fail(TensorError::missing_parameter(weight_key));
  auto b = state.find(bias_key);
  if (b == state.end()) return tensor::fail(TensorError::missing_parameter(bias_key));
  if (w->second.shape() != base_weight_.shape()) {
    return tensor::fail(TensorError::shape_mismatch(base_weight_.shape(), w->second.shape()));
  }
  if (b->second.shape() != base_bias_.shape()) {
    return tensor::fail(TensorError::shape_mismatch(base_bias_.shape(), b->second.shape()));
  }
  if (auto ok = check_values(w->second, "lora_base_weight"); !ok) return ok;
  if (auto ok = check_values(b->second, "lora_base_bias"); !ok) return ok;
  base_weight_ = w->second;
  base_bias_ = b->second;
  return {};
}

}  // namespace qn::nn
