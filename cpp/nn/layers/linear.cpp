/*
 * Computes input x weight + bias, and from an output gradient the gradients of weight, bias and
 * input. Forward goes through the weight parameter's packed copy; backward uses the packed
 * transpose for the input gradient. The weight gradient takes one of two paths: written straight
 * into the parameter's cleared gradient, or formed in a separate tensor and accumulated. In both,
 * it is committed only after the bias and input gradients have been computed.
 */
#include "nn/layers/linear.h"

#include <cstddef>
#include <limits>

#include "nn/module/checks.h"
#include "nn/module/execution.h"
#include "tensor/matmul.h"
#include "tensor/reduce.h"

namespace qn::nn {

using tensor::fail;
using tensor::Result;
using tensor::Tensor;
using tensor::TensorError;

namespace {
// Largest element count an f32 buffer may hold (std::vector<float>'s limit).
constexpr std::size_t kMaxValues = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) / sizeof(float);
}  // namespace

Result<Linear> Linear::create(const std::string& name, std::size_t input_dim, std::size_t output_dim) {
  std::size_t n = 0;
  // The order matters: n is meaningful only once checked_volume has succeeded, and it then sizes
  // the ramp.
  if (input_dim == 0 || output_dim == 0 || !tensor::checked_volume(input_dim, output_dim, &n) || n > kMaxValues)
    return fail(TensorError::invalid_dimensions(input_dim, output_dim));
  auto weight = Tensor::from_vec(input_dim, output_dim, f32_ramp(n));
  if (!weight) return fail(weight.error());
  auto bias = Tensor::zeros(1, output_dim);
  if (!bias) return fail(bias.error());
  return Linear(Parameter(name + "::weight", std::move(*weight)), Parameter(name + "::bias", std::move(*bias)));
}

// Input, weight and bias are checked before the product, so a non-finite operand is reported under
// its own label rather than as a bad output.
Result<Tensor> Linear::forward(const Tensor& input) const {
  const Tensor& w = weight_.value();
  if (input.cols() != w.rows()) return fail(TensorError::shape_mismatch(input.shape(), w.shape()));
  if (auto ok = check_values(input, "linear_input"); !ok) return fail(ok.error());
  if (auto ok = weight_.check_value_finite("linear_weight"); !ok) return fail(ok.error());
  if (auto ok = bias_.check_value_finite("linear_bias"); !ok) return fail(ok.error());
  auto packed = weight_.packed_value();
  if (!packed) return fail(packed.error());
  const auto hint = matmul_hint_backend(ExecutionContext::prepacked_matmul_hint());
  auto out = tensor::matmul_prepacked_bias(input, *packed, bias_.value().data(), hint);
  // The product checks its own output; its error carries this label.
  if (!out) return fail(relabel_non_finite(out.error(), "linear_output"));
  return out;
}

// The caller must pass the same input that forward received, since the layer does not keep it. The
// shape and finiteness checks all come before the first write to a gradient.
Result<Tensor> Linear::backward(const Tensor& input, const Tensor& grad_output) {
  const Tensor& w = weight_.value();
  if (input.rows() != grad_output.rows())
    return fail(TensorError::shape_mismatch(input.shape(), grad_output.shape()));
  if (input.cols() != w.rows()) return fail(TensorError::shape_mismatch(input.shape(), w.shape()));
  if (grad_output.cols() != w.cols())
    return fail(TensorError::shape_mismatch({input.rows(), grad_output.cols()}, {input.rows(), w.cols()}));
  if (auto ok = check_values(input, "linear_backward_input"); !ok) return fail(ok.error());
  if (auto ok = check_values(grad_output, "linear_backward_grad_output"); !ok) return fail(ok.error());
  if (auto ok = weight_.check_value_finite("linear_weight"); !ok) return fail(ok.error());
  if (auto ok = bias_.check_value_finite("linear_bias"); !ok) return fail(ok.error());
  const std::size_t rows = input.rows();
  // An empty batch returns before 1 / rows is formed and leaves both parameter gradients as they
  // were.
  if (rows == 0) return Tensor::zeros(0, input.cols());
  const float scale = 1.0f / static_cast<float>(rows);

  const auto lhs_hint = matmul_hint_backend(ExecutionContext::lhs_transpose_hint());
  // Into a cleared plain gradient the weight gradient goes straight, as the
  // sums accumulate would make of it (one pass over the values instead of
  // three: the product's, the addition's reads and its writes); any failure
  // below puts the +0 values back.
  const std::span<float> direct_target = weight_.cleared_gradient_target();
  // Filled by the direct product and handed to cleared_gradient_added when the gradient is
  // committed.
  float direct_largest = 0.0f;
  bool direct = false;
  // An empty span means there is no cleared gradient to write into, so the separate product below
  // is used.
  if (!direct_target.empty()) {
    auto wrote = tensor::matmul_lhs_transpose_scaled_into_zeros(input, grad_output, scale, lhs_hint, direct_target,
                                                                &direct_largest);
    // The product may have stopped partway, so the target is restored before the error leaves.
    if (!wrote) {
      weight_.cleared_gradient_restored();
      return fail(relabel_non_finite(wrote.error(), "linear_weight_grad"));
    }
    // False means the product declined the direct route without an error; the separate product
    // then runs.
    direct = *wrote;
  }
  // Exit for errors between the direct write and its commit. A plain fail there would leave values
  // in a gradient the parameter still regards as cleared; on the other path there is nothing to
  // undo.
  auto failed = [&](TensorError error) {
    if (direct) weight_.cleared_gradient_restored();
    return fail(std::move(error));
  };
  std::optional<Tensor> grad_w;
  if (!direct) {
    auto product = weight_grad_spare_ ? tensor::matmul_lhs_transpose_scaled_reusing(input, grad_output, scale,
                                                                                    lhs_hint, *weight_grad_spare_)
                                      : tensor::matmul_lhs_transpose_scaled(input, grad_output, scale, lhs_hint);
    // Releases the layer's handle on success, so it cannot count as a second holder of the buffer
    // when holds_sole_buffer is asked below. After a failure the spare stays for the next call.
    if (product) weight_grad_spare_.reset();
    // Both products check their outputs in storage order; their errors carry
    // the layer's labels.
    if (!product) return fail(relabel_non_finite(product.error(), "linear_weight_grad"));
    grad_w = std::move(*product);
  }

  // Sums each column over the rows, then scales: a column of 1 and 3 over 2 rows gives 4 x 0.5 =
  // 2.
  auto bias_sums = tensor::sum_axis0_scaled_with_backend(grad_output, tensor_util_backend(element_count(grad_output)),
                                                         scale);
  if (!bias_sums) return failed(relabel_non_finite(bias_sums.error(), "linear_bias_grad"));
  if (auto ok = tensor::check_finite("linear_bias_grad", *bias_sums); !ok) return failed(ok.error());
  auto grad_b = Tensor::from_vec(1, w.cols(), std::move(*bias_sums));
  if (!grad_b) return failed(grad_b.error());

  auto packed_t = weight_.packed_transpose();
  if (!packed_t) return failed(packed_t.error());
  const auto hint = matmul_hint_backend(ExecutionContext::prepacked_matmul_hint());
  // grad_output (rows x output_dim) times the transposed weight gives rows x input_dim. Unlike the
  // parameter gradients, this one is not scaled by 1 / rows.
  auto grad_in = tensor::matmul_prepacked(grad_output, *packed_t, hint);
  if (!grad_in) return failed(relabel_non_finite(grad_in.error(), "linear_input_grad"));

  // The commit point for the weight: a direct write only has to be declared, while a separate
  // product still has to be added.
  if (direct) {
    weight_.cleared_gradient_added(direct_largest);
  } else if (auto ok = weight_.accumulate(*grad_w); !ok) {
    return fail(ok.error());
  }
  if (auto ok = bias_.accumulate(*grad_b); !ok) return fail(ok.error());
  // Kept only if accumulate took no share of the buffer; otherwise the next backward would
  // overwrite values that another tensor still reads.
  if (!direct && tensor::holds_sole_buffer(*grad_w)) weight_grad_spare_ = std::move(*grad_w);
  return grad_in;
}

// Stops at the first failure: if the visitor rejects the weight, the bias is not visited.
tensor::Status Linear::visit_parameters(const ParameterVisitor& visit) const {
  if (auto ok = visit(weight_); !ok) return ok;
  return visit(bias_);
}

// Keeps the weight-then-bias order of the const version and also stops at the first failure.
tensor::Status Linear::visit_parameters_mut(const ParameterVisitorMut& visit) {
  if (auto ok = visit(weight_); !ok) return ok;
  return visit(bias_);
}

}  // namespace qn::nn
