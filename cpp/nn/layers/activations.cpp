#include "nn/layers/activations.h"

// The element-wise kernels, once per SIMD target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "nn/layers/activation_kernels-inl.h"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "nn/layers/activation_kernels-inl.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <vector>

#include "nn/module/checks.h"
#include "nn/module/execution.h"
#include "nn/events/nn_events.h"
#include "nn/module/fused_pass.h"
#include "tensor/backend.h"
#include "tensor/kernels/cpu_pool.h"
#include "tensor/elementwise.h"
#include "tensor/norm.h"
#include "tensor/gpu/gpu_route.h"
#include "tensor/observe.h"
#include "tensor/kernels/row_kernels.h"
#include "tensor/kernels/tanh_f32.h"

namespace qn::nn {

using tensor::fail;
using tensor::Result;
using tensor::Tensor;
using tensor::TensorError;

HWY_EXPORT(GeluForwardValues);
HWY_EXPORT(ReluForwardValues);
HWY_EXPORT(ReluBackwardValues);

namespace {

constexpr float kGeluCubic = 0.044715f;
constexpr float kSqrtTwoOverPi = 0.7978846f;
// Three times the single-precision 0.044715, rounded to single precision.
constexpr float kGeluCubicSlope = 3.0f * kGeluCubic;

std::uint64_t active_count(const Tensor& x) {
  std::uint64_t n = 0;
  for (float v : x.data()) n += v > 0.0f ? 1 : 0;
  return n;
}

// Values of one task of the fused GELU passes, and the count below which
// they stay on the calling thread.
constexpr std::size_t kGeluBlock = 16384;
constexpr std::size_t kGeluParallelValues = std::size_t{1} << 15;

// `kernel(begin, end)` over blocks of the n values on the pool. The blocks
// keep their threads from one call to the next: a layer applied to the same
// tensor again finds its part of the input and of the output's memory in that
// core's cache.
template <class Kernel>
bool all_blocks_clear(std::size_t n, Kernel&& kernel) {
  return qn::nn::all_blocks_clear(n, kGeluBlock, kGeluParallelValues, tensor::ChunkPlacement::Sticky, kernel);
}

// all_blocks_clear for the counting Relu kernels, `kernel(begin, end, &count)`:
// each chunk of blocks writes its count to a slot of its own and the slots are
// summed after the pass, so the threads share no counter to contend on.
template <class Kernel>
bool all_blocks_clear_counted(std::size_t n, std::uint64_t* total, Kernel&& kernel) {
  const std::size_t blocks = (n + kGeluBlock - 1) / kGeluBlock;
  std::vector<std::uint64_t> counts(blocks, 0);
  const bool clear = all_blocks_clear(n, [&](std::size_t b, std::size_t e) {
    std::uint64_t local = 0;
    const std::uint32_t bad = kernel(b, e, &local);
    counts[b / kGeluBlock] = local;
    return bad;
  });
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < blocks; ++i) sum += counts[i];
  *total = sum;
  return clear;
}

void emit_relu_forward_events(const Tensor& input, std::uint8_t route, std::uint64_t active) {
  tensor::emit_op_event("relu_forward", {input.rows(), input.cols()}, {input.rows(), input.cols()});
  emit_relu_mask_metadata("relu_forward", ReluMaskMetadata{input.rows(), input.cols(), "cpu", route_label(route),
                                                           "relu.scalar", false, active, std::nullopt, std::nullopt});
}

void emit_relu_backward_events(const Tensor& input, std::uint8_t route, std::uint8_t product_route,
                               std::uint64_t active) {
  tensor::emit_op_event("relu_backward", {input.rows(), input.cols(), input.rows(), input.cols()},
                        {input.rows(), input.cols()});
  emit_relu_mask_metadata("relu_backward",
                          ReluMaskMetadata{input.rows(), input.cols(), "cpu", route_label(route),
                                           "relu.backward_mask_scalar", true, active,
                                           tensor::tensor_backend_label(route_backend(product_route)), std::nullopt});
}

}  // namespace

// ---------------------------------------------------------------- Relu

Result<Tensor> Relu::forward(const Tensor& input) const {
  const std::size_t n = input.rows() * input.cols();
  if (n != 0 && contiguous_row_major(input)) {
    // One pass writes the output, counts the active values and proves the
    // input finite (so the output is too); otherwise the checked road below
    // reports the first non-finite input.
    tensor::AlignedVec out = tensor::AlignedVec::alloc(n);
    const float* x = input.data().data();
    float* o = out.data();
    std::uint64_t active = 0;
    const bool clear = all_blocks_clear_counted(n, &active, [&](std::size_t b, std::size_t e, std::uint64_t* count) {
      return HWY_DYNAMIC_DISPATCH(ReluForwardValues)(x + b, o + b, e - b, count);
    });
    if (clear) {
      const std::uint8_t route = tensor_util_route(n);
      auto y = Tensor::from_aligned(input.rows(), input.cols(), std::move(out), tensor::Layout::row_major());
      if (!y) return y;
      emit_relu_forward_events(input, route, active);
      return y;
    }
  }
  if (auto ok = check_values(input, "relu_input"); !ok) return fail(ok.error());
  const std::uint64_t active = active_count(input);
  const std::uint8_t route = tensor_util_route(element_count(input));
  std::vector<float> out(input.data().begin(), input.data().end());
  for (float& v : out) v = v > 0.0f ? v : 0.0f;
  // A finite input gives a finite output: no second scan.
  auto y = Tensor::from_vec(input.rows(), input.cols(), std::move(out));
  if (!y) return y;
  emit_relu_forward_events(input, route, active);
  return y;
}

Result<Tensor> Relu::backward(const Tensor& input, const Tensor& grad_output) {
  if (input.shape() != grad_output.shape())
    return fail(TensorError::shape_mismatch(input.shape(), grad_output.shape()));
  const std::size_t n = input.rows() * input.cols();
  const std::uint8_t request = ExecutionContext::route();
  // Without a GPU request the route is the request itself (no route event) and
  // the mask product runs on the CPU: one pass proves both inputs finite (so
  // the product is too), counts the active values and writes the product.
  // Otherwise, or when a value is not finite, the road below runs (and reports
  // the first non-finite input, then gradient, value in storage order).
  if (n != 0 && request != 2 && contiguous_row_major(input) && contiguous_row_major(grad_output)) {
    tensor::AlignedVec out = tensor::AlignedVec::alloc(n);
    const float* x = input.data().data();
    const float* g = grad_output.data().data();
    float* o = out.data();
    std::uint64_t active = 0;
    const bool clear = all_blocks_clear_counted(n, &active, [&](std::size_t b, std::size_t e, std::uint64_t* count) {
      return HWY_DYNAMIC_DISPATCH(ReluBackwardValues)(x + b, g + b, o + b, e - b, count);
    });
    if (clear) {
      auto grad = Tensor::from_aligned(input.rows(), input.cols(), std::move(out), tensor::Layout::row_major());
      if (!grad) return grad;
      // The mask tensor the product would have read has the gradient's shape
      // and row-major layout, as the result has.
      tensor::emit_hadamard_cpu_events(grad_output, *grad, route_backend(request));
      emit_relu_backward_events(input, request, request, active);
      return grad;
    }
  }
  if (auto ok = check_values(input, "relu_backward_input"); !ok) return fail(ok.error());
  if (auto ok = check_values(grad_output, "relu_backward_grad_output"); !ok) return fail(ok.error());
  const std::uint64_t active = active_count(input);
  const std::uint8_t route = tensor_util_route(element_count(input));
  std::vector<float> mask_values(input.data().size());
  for (std::size_t i = 0; i < mask_values.size(); ++i) mask_values[i] = input.data()[i] > 0.0f ? 1.0f : 0.0f;
  auto mask = Tensor::from_vec(input.rows(), input.cols(), std::move(mask_values));
  if (!mask) return mask;
  const std::uint8_t product_route = tensor_util_route(element_count(input));
  auto grad = tensor::hadamard_with_backend(grad_output, *mask, route_backend(product_route));
  if (!grad) return grad;
  if (auto ok = check_values(*grad, "relu_backward_output"); !ok) return fail(ok.error());
  emit_relu_backward_events(input, route, product_route, active);
  return grad;
}

// ---------------------------------------------------------------- Gelu

Result<float> gelu_value(float x) {
  const float square = x * x;
  if (auto ok = check_stage("gelu_square", square); !ok) return fail(ok.error());
  const float cubic = square * x;
  if (auto ok = check_stage("gelu_cubic", cubic); !ok) return fail(ok.error());
  const float inner_arg = cubic * kGeluCubic + x;
  if (auto ok = check_stage("gelu_inner_arg", inner_arg); !ok) return fail(ok.error());
  const float inner = inner_arg * kSqrtTwoOverPi;
  if (auto ok = check_stage("gelu_inner", inner); !ok) return fail(ok.error());
  const float t = tensor::detail::tanh_f32(inner);
  if (auto ok = check_stage("gelu_tanh", t); !ok) return fail(ok.error());
  const float y = (t + 1.0f) * (x * 0.5f);
  if (auto ok = check_stage("gelu_output", y); !ok) return fail(ok.error());
  return y;
}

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
  const float t = tensor::detail::tanh_f32(inner);
  if (auto ok = check_stage("gelu_derivative_tanh", t); !ok) return fail(ok.error());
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
  const std::size_t n = input.rows() * input.cols();
  if (n != 0 && contiguous_row_major(input)) {
    // One pass computes every value and proves every stage finite; when some
    // stage (or the input) is not, the checked walk below reports the first
    // failure in storage order.
    tensor::AlignedVec out = tensor::AlignedVec::alloc(n);
    const float* x = input.data().data();
    float* o = out.data();
    if (all_blocks_clear(n, [&](std::size_t b, std::size_t e) { return HWY_DYNAMIC_DISPATCH(GeluForwardValues)(x + b, o + b, e - b); }))
      return Tensor::from_aligned(input.rows(), input.cols(), std::move(out), tensor::Layout::row_major());
  }
  if (auto ok = check_values(input, "gelu_input"); !ok) return fail(ok.error());
  if (is_empty_shape(input)) return Tensor::zeros(input.rows(), input.cols());
  std::vector<float> out(input.data().size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto y = gelu_value(input.data()[i]);
    if (!y) return fail(y.error());
    out[i] = *y;
  }
  return Tensor::from_vec(input.rows(), input.cols(), std::move(out));
}

// The CPU road of the tensor core's GELU backward, when the route leads
// there without a routing event (no wgpu request, and an "auto" request only
// while the GPU is closed to automatic routing): its kernel over the pool
// with the layer's tests of the input, the gradient and the output folded in,
// then the events that operation emits. Nothing when some value is not finite
// (the step-by-step road then reports it) or the road is another.
namespace {

std::optional<Tensor> gelu_backward_cpu_road(const Tensor& input, const Tensor& grad_output) {
  const std::size_t rows = input.rows(), cols = input.cols(), n = rows * cols;
  const std::uint8_t request = ExecutionContext::route();
  const bool cpu_road = request == 1 || (request == 0 && !tensor::detail::gpu_auto_route_open());
  if (n == 0 || !cpu_road || !contiguous_row_major(input) || !contiguous_row_major(grad_output)) return std::nullopt;
  tensor::AlignedVec out = tensor::AlignedVec::alloc(n);
  const float* x = input.data().data();
  const float* g = grad_output.data().data();
  float* o = out.data();
  if (!all_blocks_clear(n, [&](std::size_t b, std::size_t e) {
        return tensor::detail::gelu_backward_values(x + b, g + b, o + b, e - b);
      }))
    return std::nullopt;
  auto result = Tensor::from_aligned(rows, cols, std::move(out), tensor::Layout::row_major());
  if (!result) return std::nullopt;
  const tensor::TensorBackend backend = route_backend(tensor_util_route(n));
  tensor::emit_op_event("gelu_backward", {rows, cols, rows, cols}, {rows, cols});
  tensor::emit_gelu_backward_cpu_metadata("gelu_backward", backend, rows, cols, std::nullopt);
  return std::move(*result);
}

}  // namespace

Result<Tensor> Gelu::backward(const Tensor& input, const Tensor& grad_output) {
  if (input.shape() != grad_output.shape())
    return fail(TensorError::shape_mismatch(input.shape(), grad_output.shape()));
  if (auto fused = gelu_backward_cpu_road(input, grad_output)) return std::move(*fused);
  if (auto ok = check_values(input, "gelu_backward_input"); !ok) return fail(ok.error());
  if (auto ok = check_values(grad_output, "gelu_backward_grad_output"); !ok) return fail(ok.error());
  const std::size_t rows = input.rows(), cols = input.cols();
  const std::uint8_t route = tensor_util_route(element_count(input));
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
  if (result.error().kind() != TensorError::Kind::BackendFailure || tensor::strict_gpu_flag()) return result;
  const std::string failed_backend = result.error().label();
  const std::string message = result.error().text();
  std::vector<float> out(input.data().size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto v = gelu_backward_value(input.data()[i], grad_output.data()[i]);
    if (!v) return fail(v.error());
    out[i] = *v;
  }
  auto fallback = Tensor::from_vec(rows, cols, std::move(out));
  if (!fallback) return fallback;
  tensor::emit_op_event("gelu_backward", {rows, cols, rows, cols}, {rows, cols});
  emit_nn_gelu_backward_metadata("gelu_backward", route, rows, cols, failed_backend, message);
  return fallback;
}

}  // namespace qn::nn
