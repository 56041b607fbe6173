#include "nn/losses/mse.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>

#include "nn/module/checks.h"
#include "nn/module/execution.h"
#include "nn/module/fused_pass.h"
#include "tensor/kernels/cpu_pool.h"
#include "tensor/elementwise.h"

namespace qn::nn {

using tensor::fail;
using tensor::Result;
using tensor::Tensor;

// Each pass first tries a fused CPU road: one sweep over the two inputs that
// produces what the routed utilities (difference, square, column sums,
// scaling) would, with the same f32 operations in the same order, so the
// results are bit for bit those of the step-by-step road. It proves every
// value finite on the way; when one is not, or the route may reach the GPU,
// the step-by-step road runs instead and reports the first failure as it
// always has. The fused road emits the events of the utilities it stands for.
namespace {

// Columns of one task of the fused column sums.
constexpr std::size_t kColumnBlock = 64;
// Values of one task of the fused gradient.
constexpr std::size_t kValueBlock = 8192;
// Values below which the fused sweeps stay on the calling thread.
constexpr std::size_t kParallelValues = std::size_t{1} << 16;

// acc[c] for c in [c0, c1): the sum of (p - t)^2 down column c, starting at 0
// and adding row after row, as the column sums of the squared differences do.
// Bit 31 of the result is set when some square is NaN or infinite.
QN_TENSOR_CLONES std::uint32_t k_squared_diff_column_sums(const float* p, const float* t, float* acc, std::size_t rows,
                                                          std::size_t cols, std::size_t c0, std::size_t c1) {
  std::uint32_t bits = 0;
  for (std::size_t c = c0; c < c1; ++c) acc[c] = 0.0f;
  std::size_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    const float* p0 = p + r * cols;
    const float* t0 = t + r * cols;
    for (std::size_t c = c0; c < c1; ++c) {
      const float d0 = p0[c] - t0[c], d1 = p0[c + cols] - t0[c + cols];
      const float d2 = p0[c + 2 * cols] - t0[c + 2 * cols], d3 = p0[c + 3 * cols] - t0[c + 3 * cols];
      const float s0 = d0 * d0, s1 = d1 * d1, s2 = d2 * d2, s3 = d3 * d3;
      float a = acc[c];
      a += s0;
      a += s1;
      a += s2;
      a += s3;
      acc[c] = a;
      bits |= non_finite_bit(s0) | non_finite_bit(s1) | non_finite_bit(s2) | non_finite_bit(s3);
    }
  }
  for (; r < rows; ++r) {
    const float* p0 = p + r * cols;
    const float* t0 = t + r * cols;
    for (std::size_t c = c0; c < c1; ++c) {
      const float d = p0[c] - t0[c];
      const float s = d * d;
      acc[c] += s;
      bits |= non_finite_bit(s);
    }
  }
  for (std::size_t c = c0; c < c1; ++c) bits |= non_finite_bit(acc[c]);
  return bits & 0x80000000u;
}

// o = (p - t) * factor, the difference rounded first; bit 31 set when a
// difference or a product is NaN or infinite.
QN_TENSOR_CLONES std::uint32_t k_scaled_diff(const float* p, const float* t, float factor, float* o, std::size_t n) {
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float d = p[i] - t[i];
    const float g = d * factor;
    o[i] = g;
    bits |= non_finite_bit(d) | non_finite_bit(g);
  }
  return bits & 0x80000000u;
}

bool fusable(const Tensor& prediction, const Tensor& target) {
  return ExecutionContext::route() != 2 && contiguous_row_major(prediction) && contiguous_row_major(target);
}

// The loss of finite inputs whose every difference, square, column sum and
// running total is finite; nullopt otherwise.
std::optional<float> fused_forward(const Tensor& prediction, const Tensor& target, float inv_n) {
  const std::size_t rows = prediction.rows(), cols = prediction.cols();
  const float* p = prediction.data().data();
  const float* t = target.data().data();
  std::vector<float> acc(cols);
  const std::size_t blocks = (cols + kColumnBlock - 1) / kColumnBlock;
  std::atomic<bool> bad{false};
  tensor::for_each_chunk(blocks, rows * kColumnBlock, kParallelValues, [&](std::size_t b0, std::size_t b1) {
    const std::size_t c0 = b0 * kColumnBlock, c1 = std::min(cols, b1 * kColumnBlock);
    if (k_squared_diff_column_sums(p, t, acc.data(), rows, cols, c0, c1) != 0) bad.store(true);
  });
  if (bad.load()) return std::nullopt;
  float total = 0.0f;
  for (const float sum : acc) {
    const float mean = sum * inv_n;
    if (!std::isfinite(mean)) return std::nullopt;
    total = total + mean;
    if (!std::isfinite(total)) return std::nullopt;
  }
  return total;
}

// The gradient (p - t) * factor when every difference and product is finite.
std::optional<Tensor> fused_backward(const Tensor& prediction, const Tensor& target, float factor) {
  const std::size_t n = prediction.size();
  const float* p = prediction.data().data();
  const float* t = target.data().data();
  tensor::AlignedVec out = tensor::AlignedVec::alloc(n);
  float* o = out.data();
  const std::size_t blocks = (n + kValueBlock - 1) / kValueBlock;
  std::atomic<bool> bad{false};
  tensor::for_each_chunk(blocks, kValueBlock, kParallelValues, [&](std::size_t b0, std::size_t b1) {
    const std::size_t i0 = b0 * kValueBlock, i1 = std::min(n, b1 * kValueBlock);
    if (k_scaled_diff(p + i0, t + i0, factor, o + i0, i1 - i0) != 0) bad.store(true);
  });
  if (bad.load()) return std::nullopt;
  auto gradient = Tensor::from_aligned(prediction.rows(), prediction.cols(), std::move(out), tensor::Layout::row_major());
  if (!gradient) return std::nullopt;
  return std::move(*gradient);
}

}  // namespace

Result<Tensor> MeanSquaredError::forward(const Tensor& prediction, const Tensor& target) const {
  constexpr const char* kOp = "mse_loss_forward";
  const std::size_t n = element_count(prediction);
  const float inv_n = 1.0f / static_cast<float>(n);
  if (prediction.shape() == target.shape() && !is_empty_shape(prediction) && fusable(prediction, target)) {
    if (auto total = fused_forward(prediction, target, inv_n)) {
      auto out = Tensor::from_vec(1, 1, {*total});
      if (!out) return out;
      const std::uint8_t route = tensor_util_route(n);
      const tensor::TensorBackend backend = route_backend(route);
      emit_cpu_binary_events("sub", backend, prediction, target);
      emit_cpu_binary_events("hadamard", backend, prediction, prediction);
      emit_cpu_column_sum_events(backend, prediction, inv_n);
      emit_loss_events_with_route(kOp, prediction, 1, 1, "mean", "cpu", route_label(route), "loss.mse.forward_scalar");
      return out;
    }
  }
  if (auto ok = check_loss_inputs(prediction, target); !ok) return fail(ok.error());
  if (is_empty_shape(prediction)) return empty_loss_forward(kOp, prediction, "mean");
  const std::uint8_t route = tensor_util_route(n);
  const tensor::TensorBackend backend = route_backend(route);
  auto diff = tensor::sub_with_backend(prediction, target, backend);
  if (!diff) return fail(relabel_non_finite(diff.error(), "mse_diff"));
  if (auto ok = check_values(*diff, "mse_diff"); !ok) return fail(ok.error());
  auto squared = tensor::hadamard_with_backend(*diff, *diff, backend);
  if (!squared) return fail(relabel_non_finite(squared.error(), "mse_squared_diff"));
  if (auto ok = check_values(*squared, "mse_squared_diff"); !ok) return fail(ok.error());
  auto total = sum_scaled_columns(*squared, backend, inv_n, "mse_loss_column_mean", "mse_loss");
  if (!total) return fail(total.error());
  auto out = Tensor::from_vec(1, 1, {*total});
  if (!out) return out;
  emit_loss_events_with_route(kOp, prediction, 1, 1, "mean", "cpu", route_label(route), "loss.mse.forward_scalar");
  return out;
}

Result<Tensor> MeanSquaredError::backward(const Tensor& prediction, const Tensor& target) const {
  constexpr const char* kOp = "mse_loss_backward";
  const std::size_t n = element_count(prediction);
  const float factor = 2.0f / static_cast<float>(n);
  if (prediction.shape() == target.shape() && !is_empty_shape(prediction) && fusable(prediction, target)) {
    if (auto gradient = fused_backward(prediction, target, factor)) {
      const std::uint8_t route = tensor_util_route(n);
      emit_cpu_binary_events("sub", route_backend(route), prediction, target);
      emit_cpu_scale_events(route_backend(tensor_util_route(n)), prediction, factor);
      emit_loss_events_with_route(kOp, prediction, prediction.rows(), prediction.cols(), "mean", "cpu",
                                  route_label(route), "loss.mse.backward_scalar");
      return std::move(*gradient);
    }
  }
  if (auto ok = check_loss_inputs(prediction, target); !ok) return fail(ok.error());
  if (is_empty_shape(prediction)) return empty_loss_backward(kOp, prediction, "mean");
  const std::uint8_t route = tensor_util_route(n);
  auto diff = tensor::sub_with_backend(prediction, target, route_backend(route));
  if (!diff) return fail(relabel_non_finite(diff.error(), "mse_diff"));
  if (auto ok = check_values(*diff, "mse_diff"); !ok) return fail(ok.error());
  auto gradient = finish_loss_gradient(*diff, factor, "mse_gradient");
  if (!gradient) return fail(gradient.error());
  emit_loss_events_with_route(kOp, prediction, prediction.rows(), prediction.cols(), "mean", "cpu",
                              route_label(route), "loss.mse.backward_scalar");
  return gradient;
}

}  // namespace qn::nn
