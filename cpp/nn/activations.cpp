/*
 * Computes the ReLU and GELU activations over whole tensors, forward and backward, with NaN and
 * infinity checks before and after the arithmetic. The first error ends a call and is returned to
 * the caller. ReLU runs its loops here and hands just the backward product to a tensor backend.
 * GELU forward works in chunks, then repeats the values through gelu_value if a chunk saw a bad
 * stage, so the error can name that stage. GELU backward asks a backend first and may fall back to
 * gelu_backward_value when that backend fails.
 */
#include "nn/activations.h"

#include <atomic>
#include <cmath>
#include <vector>

#include "nn/checks.h"
#include "nn/execution.h"
#include "nn/nn_events.h"
#include "tensor/backend.h"
#include "tensor/cpu_pool.h"
#include "tensor/elementwise.h"
#include "tensor/norm.h"
#include "tensor/observe.h"

namespace qn::nn {

using tensor::fail;
using tensor::Result;
using tensor::Tensor;
using tensor::TensorError;

namespace {

// Equal to kGeluCubicK and kSqrtTwoOverPiK of the SIMD kernels; changing one copy alone makes the
// two sets of GELU results disagree.
constexpr float kGeluCubic = 0.044715f;
constexpr float kSqrtTwoOverPi = 0.7978846f;
// Three times the single-precision 0.044715, rounded to single precision.
constexpr float kGeluCubicSlope = 3.0f * kGeluCubic;

// Counts values strictly above zero, the same test the ReLU loops use, so the reported count
// matches the values let through. Both zeros and NaN compare false and are not counted.
std::uint64_t active_count(const Tensor& x) {
  std::uint64_t n = 0;
  for (float v : x.data()) n += v > 0.0f ? 1 : 0;
  return n;
}

}  // namespace

// ---------------------------------------------------------------- Relu

Result<Tensor> Relu::forward(const Tensor& input) const {
  if (auto ok = check_values(input, "relu_input"); !ok) return fail(ok.error());
  const std::uint64_t active = active_count(input);
  // The route goes into the metadata as a label; the loop below runs on the CPU whatever it says.
  const std::uint8_t route = tensor_util_route(element_count(input));
  std::vector<float> out(input.data().begin(), input.data().end());
  // The comparison also turns -0 into +0: {-2, -0, 3} becomes {0, 0, 3}, with an active count of
  // 1.
  for (float& v : out) v = v > 0.0f ? v : 0.0f;
  auto y = Tensor::from_vec(input.rows(), input.cols(), std::move(out));
  if (!y) return y;
  if (auto ok = check_values(*y, "relu_output"); !ok) return fail(ok.error());
  tensor::emit_op_event("relu_forward", {input.rows(), input.cols()}, {input.rows(), input.cols()});
  emit_relu_mask_metadata("relu_forward", ReluMaskMetadata{input.rows(), input.cols(), "cpu", route_label(route),
                                                           "relu.scalar", false, active, std::nullopt, std::nullopt});
  return y;
}

// Builds a 0/1 mask from the input and multiplies the gradient by it. The shapes must match
// because the mask takes its shape from the input and is paired with the gradient value by value.
Result<Tensor> Relu::backward(const Tensor& input, const Tensor& grad_output) {
  if (input.shape() != grad_output.shape())
    return fail(TensorError::shape_mismatch(input.shape(), grad_output.shape()));
  if (auto ok = check_values(input, "relu_backward_input"); !ok) return fail(ok.error());
  if (auto ok = check_values(grad_output, "relu_backward_grad_output"); !ok) return fail(ok.error());
  const std::uint64_t active = active_count(input);
  const std::uint8_t route = tensor_util_route(element_count(input));
  std::vector<float> mask_values(input.data().size());
  // An input of exactly 0 gets mask 0, so no gradient flows there, in line with forward and
  // active_count.
  for (std::size_t i = 0; i < mask_values.size(); ++i) mask_values[i] = input.data()[i] > 0.0f ? 1.0f : 0.0f;
  auto mask = Tensor::from_vec(input.rows(), input.cols(), std::move(mask_values));
  if (!mask) return mask;
  const std::uint8_t product_route = tensor_util_route(element_count(input));
  // A backend error is returned as it is; unlike Gelu::backward, there is no scalar retry.
  auto grad = tensor::hadamard_with_backend(grad_output, *mask, route_backend(product_route));
  if (!grad) return grad;
  if (auto ok = check_values(*grad, "relu_backward_output"); !ok) return fail(ok.error());
  tensor::emit_op_event("relu_backward", {input.rows(), input.cols(), input.rows(), input.cols()},
                        {input.rows(), input.cols()});
  emit_relu_mask_metadata("relu_backward",
                          ReluMaskMetadata{input.rows(), input.cols(), "cpu", route_label(route),
                                           "relu.backward_mask_scalar", true, active,
                                           tensor::tensor_backend_label(route_backend(product_route)), std::nullopt});
  return grad;
}

// ---------------------------------------------------------------- Gelu

Result<float> gelu_value(float x) {
  // Each stage is checked before the next uses it, so the label names the first one that
  // overflowed: x = 1e20 stops at the square (1e40), x = 1e13 passes it and stops at the cubic
  // (1e39). For x = 1 the tanh argument is about 0.834, its tanh 0.682 and the result 0.841.
  const float square = x * x;
  if (auto ok = check_stage("gelu_square", square); !ok) return fail(ok.error());
  const float cubic = square * x;
  if (auto ok = check_stage("gelu_cubic", cubic); !ok) return fail(ok.error());
  const float inner_arg = cubic * kGeluCubic + x;
  if (auto ok = check_stage("gelu_inner_arg", inner_arg); !ok) return fail(ok.error());
  const float inner = inner_arg * kSqrtTwoOverPi;
  if (auto ok = check_stage("gelu_inner", inner); !ok) return fail(ok.error());
  const float t = std::tanh(inner);
  if (auto ok = check_stage("gelu_tanh", t); !ok) return fail(ok.error());
  const float y = (t + 1.0f) * (x * 0.5f);
  if (auto ok = check_stage("gelu_output", y); !ok) return fail(ok.error());
  return y;
}

// Product rule on 0.5 x (1 + tanh(inner)), times the incoming gradient g. At x = 0 the first term
// vanishes and the derivative is 0.5; at x = 1 it is about 0.905 * 0.267 + 0.841 = 1.083.
Result<float> gelu_backward_value(float x, float g) {
  if (auto ok = check_stage("gelu_backward_input", x); !ok) return fail(ok.error());
  const float square = x * x;
  if (auto ok = check_stage("gelu_derivative_square", square); !ok) return fail(ok.error());
  const float cubic = x * square;
  if (auto ok = check_stage("gelu_derivative_cubic", cubic); !ok) return fail(ok.error());
  const float inner_arg = cubic * kGeluCubic + x;
  if (auto ok = check_stage("gelu_derivative_inner_arg", inner_arg); !ok) return fail(ok.error());
  const float inner = inner_arg * kSqrtTwoOverPi;
  if (auto ok = check_stage("gelu_derivative_inner", inner); !ok) return fail(ok.error());
  const float t = std::tanh(inner);
  if (auto ok = check_stage("gelu_derivative_tanh", t); !ok) return fail(ok.error());
  // The derivative of tanh is 1 - tanh^2, so the tanh already computed is reused.
  const float sech_sq = 1.0f - t * t;
  if (auto ok = check_stage("gelu_derivative_sech_sq", sech_sq); !ok) return fail(ok.error());
  const float inner_grad = (square * kGeluCubicSlope + 1.0f) * kSqrtTwoOverPi;
  if (auto ok = check_stage("gelu_derivative_inner_grad", inner_grad); !ok) return fail(ok.error());
  const float d = inner_grad * (x * 0.5f * sech_sq) + (t + 1.0f) * 0.5f;
  if (auto ok = check_stage("gelu_derivative", d); !ok) return fail(ok.error());
  const float value = d * g;
  if (auto ok = check_stage("gelu_backward_output", value); !ok) return fail(ok.error());
  return value;
}

Result<Tensor> Gelu::forward(const Tensor& input) const {
  if (auto ok = check_values(input, "gelu_input"); !ok) return fail(ok.error());
  if (is_empty_shape(input)) return Tensor::zeros(input.rows(), input.cols());
  // Chunks on the pool compute the same per-value stages and only note that
  // some stage was not finite; the sequential walk then finds the first one
  // in storage order and its label.
  const float* x = input.data().data();
  const std::size_t n = input.data().size();
  std::vector<float> out(n);
  std::atomic<bool> bad{false};
  // Chunks write straight into out by index, so their ranges must not overlap, and all of them
  // must have finished before bad is read and out is moved away.
  tensor::for_each_chunk(n, 32, std::size_t{1} << 16, [&](std::size_t b, std::size_t e) {
    bool chunk_bad = false;
    for (std::size_t i = b; i < e; ++i) {
      const float v = x[i];
      const float square = v * v;
      const float cubic = square * v;
      const float inner_arg = cubic * kGeluCubic + v;
      const float inner = inner_arg * kSqrtTwoOverPi;
      const float t = std::tanh(inner);
      const float y = (t + 1.0f) * (v * 0.5f);
      // Three tests cover the earlier stages too: an infinite square makes the cubic infinite, and
      // a non-finite inner_arg stays non-finite in inner.
      chunk_bad |= !std::isfinite(cubic) || !std::isfinite(inner) || !std::isfinite(y);
      out[i] = y;
    }
    // Relaxed order is enough for a flag that is set to true and never cleared; the local
    // chunk_bad keeps the loop free of atomic writes.
    if (chunk_bad) bad.store(true, std::memory_order_relaxed);
  });
  // This walk must use the same arithmetic as the chunk loop, otherwise it could miss the value
  // that raised the flag.
  if (bad.load()) {
    for (std::size_t i = 0; i < n; ++i)
      if (auto y = gelu_value(x[i]); !y) return fail(y.error());
  }
  return Tensor::from_vec(input.rows(), input.cols(), std::move(out));
}

Result<Tensor> Gelu::backward(const Tensor& input, const Tensor& grad_output) {
  if (input.shape() != grad_output.shape())
    return fail(TensorError::shape_mismatch(input.shape(), grad_output.shape()));
  if (auto ok = check_values(input, "gelu_backward_input"); !ok) return fail(ok.error());
  if (auto ok = check_values(grad_output, "gelu_backward_grad_output"); !ok) return fail(ok.error());
  const std::size_t rows = input.rows(), cols = input.cols();
  const std::uint8_t route = tensor_util_route(element_count(input));
  // An empty tensor never reaches the backend; it still reports its event, with the route it would
  // have taken.
  if (is_empty_shape(input)) {
    auto zeros = Tensor::zeros(rows, cols);
    if (!zeros) return zeros;
    tensor::emit_op_event("gelu_backward", {rows, cols, rows, cols}, {rows, cols});
    emit_nn_gelu_backward_identity_metadata("gelu_backward", route, rows, cols);
    return zeros;
  }
  auto result = tensor::gelu_backward_with_backend(input, grad_output, route_backend(route));
  if (result) {
    if (auto ok = check_values(*result, "gelu_backward_output"); !ok) return fail(ok.error());
    return result;
  }
  // Just a BackendFailure is retried on the CPU. Other errors concern the data or the call and are
  // returned, as is a backend failure when the strict GPU flag is set.
  if (result.error().kind() != TensorError::Kind::BackendFailure || tensor::strict_gpu_flag()) return result;
  const std::string failed_backend = result.error().label();
  const std::string message = result.error().text();
  std::vector<float> out(input.data().size());
  // Stops at the first bad value in storage order, with the label of its stage, and returns no
  // partial result.
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto v = gelu_backward_value(input.data()[i], grad_output.data()[i]);
    if (!v) return fail(v.error());
    out[i] = *v;
  }
  auto fallback = Tensor::from_vec(rows, cols, std::move(out));
  if (!fallback) return fallback;
  tensor::emit_op_event("gelu_backward", {rows, cols, rows, cols}, {rows, cols});
  // The failed backend's label and message travel with the event, so an observer can tell a
  // fallback from a normal run.
  emit_nn_gelu_backward_metadata("gelu_backward", route, rows, cols, failed_backend, message);
  return fallback;
}

}  // namespace qn::nn
