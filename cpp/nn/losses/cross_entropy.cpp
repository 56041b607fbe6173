// CategoricalCrossEntropy and HyperbolicCrossEntropy.

// The gradient kernel, once per SIMD target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "nn/losses/loss_kernels-inl.h"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "nn/losses/loss_kernels-inl.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <vector>

#include "nn/module/checks.h"
#include "nn/module/execution.h"
#include "nn/module/fused_pass.h"
#include "nn/losses/losses.h"
#include "tensor/kernels/cpu_pool.h"
#include "tensor/gpu/gpu_route.h"

namespace qn::nn {

using tensor::fail;
using tensor::Result;
using tensor::Tensor;
using tensor::TensorError;

HWY_EXPORT(HyperbolicCrossEntropyGradValues);

namespace {

constexpr float kHalfMargin = 0.499999f;

Result<Tensor> loss_value(float v) { return Tensor::from_vec(1, 1, {v}); }

}  // namespace

// ---------------------------------------------------------------- categorical

CategoricalCrossEntropy::CategoricalCrossEntropy(std::optional<float> epsilon) {
  float e = epsilon.value_or(1e-9f);
  if (!std::isfinite(e)) e = 1e-9f;
  epsilon_ = std::min(std::max(e, 1e-12f), 1.0f);
}

Result<Tensor> CategoricalCrossEntropy::forward(const Tensor& prediction, const Tensor& target) const {
  constexpr const char* kOp = "categorical_cross_entropy_forward";
  if (auto ok = check_loss_inputs(prediction, target); !ok) return fail(ok.error());
  if (is_empty_shape(prediction)) return empty_loss_forward(kOp, prediction, "batch_mean");
  const std::uint8_t route = tensor_util_route(element_count(prediction));
  auto terms = map_loss_elements(prediction, target, [&](float p, float t) -> Result<float> {
    const float term = std::log(std::min(1.0f, std::max(epsilon_, p))) * -t;
    if (auto ok = check_stage("categorical_cross_entropy_term", term); !ok) return fail(ok.error());
    return term;
  });
  if (!terms) return terms;
  auto loss = reduce_loss_terms(*terms, "categorical_cross_entropy_term", "categorical_cross_entropy_column_mean",
                                "categorical_cross_entropy_loss", 1.0f / static_cast<float>(prediction.rows()));
  if (!loss) return fail(loss.error());
  auto out = loss_value(*loss);
  if (!out) return out;
  emit_loss_events_with_route(kOp, prediction, 1, 1, "batch_mean", "cpu", route_label(route),
                              "loss.categorical_cross_entropy.forward_scalar");
  return out;
}

Result<Tensor> CategoricalCrossEntropy::backward(const Tensor& prediction, const Tensor& target) const {
  constexpr const char* kOp = "categorical_cross_entropy_backward";
  if (auto ok = check_loss_inputs(prediction, target); !ok) return fail(ok.error());
  if (is_empty_shape(prediction)) return empty_loss_backward(kOp, prediction, "batch_mean");
  const std::uint8_t route = tensor_util_route(element_count(prediction));
  auto grad = map_loss_elements(prediction, target, [&](float p, float t) -> Result<float> {
    const float g = -t / std::min(1.0f, std::max(epsilon_, p));
    if (auto ok = check_stage("categorical_cross_entropy_gradient", g); !ok) return fail(ok.error());
    return g;
  });
  if (!grad) return grad;
  auto scaled = finish_loss_gradient(*grad, 1.0f / static_cast<float>(prediction.rows()),
                                     "categorical_cross_entropy_gradient");
  if (!scaled) return scaled;
  emit_loss_events_with_route(kOp, prediction, prediction.rows(), prediction.cols(), "batch_mean", "cpu",
                              route_label(route), "loss.categorical_cross_entropy.backward_scalar");
  return scaled;
}

// ---------------------------------------------------------------- hyperbolic

Result<HyperbolicCrossEntropy> HyperbolicCrossEntropy::create(float curvature, float epsilon) {
  if (auto ok = check_hyperbolic(curvature); !ok) return fail(ok.error());
  float e = std::isfinite(epsilon) ? epsilon : 1e-5f;
  e = std::min(std::max(e, 1e-12f), kHalfMargin);
  return HyperbolicCrossEntropy(curvature, e);
}

Result<HyperbolicCrossEntropy> HyperbolicCrossEntropy::with_curvature(float curvature) {
  return create(curvature, 1e-5f);
}

namespace {

// One forward term and the values on its way: z = p x s, a = softplus(-z),
// b = softplus(z), term = (1 - y) b + a y. The stable forms of both softplus
// values take ln(1 + e^-|z|) (e^z for z < 0, e^-z otherwise, and e^0 = 1 at
// either zero), so it is computed once: the same bits as two separate
// evaluations, half the calls.
struct HceTerm {
  float z, a, b, term;
};
HceTerm hce_term(float p, float t, float s, float eps) {
  const float y = std::min(1.0f - eps, std::max(eps, t));
  const float z = p * s;
  const float l = std::log1p(std::exp(-std::fabs(z)));
  const float a = z < 0.0f ? l - z : l, b = z > 0.0f ? z + l : l;
  return {z, a, b, (1.0f - y) * b + a * y};
}

// Values of one task of the forward terms, and the count from which they go
// to the pool: each term takes an exp and a log1p of the single-precision
// library (some 25 ns together), so a few thousand outweigh the pool's start.
constexpr std::size_t kTermBlock = 512;
constexpr std::size_t kTermParallelValues = std::size_t{1} << 12;

// The forward terms of prediction and target (of one shape) on the pool when
// every value on the way is finite; nullopt otherwise, and for inputs below
// kTermParallelValues (the checked road then runs, and reports the first
// failure in storage order).
std::optional<Tensor> pooled_hce_terms(const Tensor& prediction, const Tensor& target, float s, float eps) {
  const auto p = prediction.data();
  const auto t = target.data();
  const std::size_t n = p.size();
  if (n < kTermParallelValues) return std::nullopt;
  tensor::AlignedVec out = tensor::AlignedVec::alloc(n);  // the terms' tensor buffer, every value written
  const auto block = [&](std::size_t i0, std::size_t i1) {
    std::uint32_t bad = 0;
    for (std::size_t i = i0; i < i1; ++i) {
      const HceTerm h = hce_term(p[i], t[i], s, eps);
      bad |= non_finite_bit(h.z) | non_finite_bit(h.a) | non_finite_bit(h.b) | non_finite_bit(h.term);
      out[i] = h.term;
    }
    return bad & 0x80000000u;
  };
  if (!all_blocks_clear(n, kTermBlock, kTermParallelValues, tensor::ChunkPlacement::Even, block)) return std::nullopt;
  auto terms = Tensor::from_aligned(prediction.rows(), prediction.cols(), std::move(out), tensor::Layout::row_major());
  if (!terms) return std::nullopt;
  return std::move(*terms);
}

float sigmoid(float z) {
  if (z >= 0.0f) return 1.0f / (1.0f + std::exp(-z));
  const float e = std::exp(z);
  return e / (1.0f + e);
}

// Values of one task of the fused gradient, and the count below which it
// stays on the calling thread: a value takes 1.3 ns on one core of an Ice
// Lake-SP (its exp in double lanes), so a few thousand outweigh the pool's
// start (15 threads, 10^4 values: 4.9 us in tasks of 1024 against 13-14 on
// the calling thread, which values below 2^15 once kept).
constexpr std::size_t kGradientBlock = 1024;
constexpr std::size_t kParallelValues = std::size_t{1} << 12;

// The whole backward pass in one sweep over the pool when the route leads to
// the CPU without a routing event (no wgpu request, and an "auto" request only
// while the GPU is closed to automatic routing) and every value on the way is
// finite; nullopt otherwise (the checked road then runs and reports).
std::optional<Tensor> fused_hce_gradient(const Tensor& prediction, const Tensor& target, float s, float eps,
                                         float factor) {
  const std::uint8_t request = ExecutionContext::route();
  const bool cpu_road = request == 1 || (request == 0 && !tensor::detail::gpu_auto_route_open());
  if (!cpu_road || prediction.shape() != target.shape() || !contiguous_row_major(prediction) ||
      !contiguous_row_major(target)) {
    return std::nullopt;
  }
  const std::size_t n = prediction.size();
  const float* p = prediction.data().data();
  const float* t = target.data().data();
  tensor::AlignedVec out = tensor::AlignedVec::alloc(n);
  float* o = out.data();
  const bool clear = all_blocks_clear(n, kGradientBlock, kParallelValues, tensor::ChunkPlacement::Even,
                                      [&](std::size_t i0, std::size_t i1) {
                                        return HWY_DYNAMIC_DISPATCH(HyperbolicCrossEntropyGradValues)(
                                            p + i0, t + i0, o + i0, i1 - i0, s, eps, factor);
                                      });
  if (!clear) return std::nullopt;
  auto gradient = Tensor::from_aligned(prediction.rows(), prediction.cols(), std::move(out), tensor::Layout::row_major());
  if (!gradient) return std::nullopt;
  return std::move(*gradient);
}

}  // namespace

Result<Tensor> HyperbolicCrossEntropy::forward(const Tensor& prediction, const Tensor& target) const {
  constexpr const char* kOp = "hyperbolic_cross_entropy_forward";
  if (auto ok = check_loss_inputs(prediction, target); !ok) return fail(ok.error());
  if (is_empty_shape(prediction)) return empty_loss_forward(kOp, prediction, "mean");
  const std::uint8_t route = tensor_util_route(element_count(prediction));
  const float s = std::sqrt(-curvature_);
  std::optional<Tensor> pooled = pooled_hce_terms(prediction, target, s, epsilon_);
  const auto checked_term = [&](float p, float t) -> Result<float> {
    const HceTerm h = hce_term(p, t, s, epsilon_);
    if (auto ok = check_stage("hyperbolic_cross_entropy_scaled_logit", h.z); !ok) return fail(ok.error());
    if (auto ok = check_stage("hyperbolic_cross_entropy_softplus", h.a); !ok) return fail(ok.error());
    if (auto ok = check_stage("hyperbolic_cross_entropy_softplus", h.b); !ok) return fail(ok.error());
    if (auto ok = check_stage("hyperbolic_cross_entropy_term", h.term); !ok) return fail(ok.error());
    return h.term;
  };
  auto terms = pooled ? Result<Tensor>(std::move(*pooled)) : map_loss_elements(prediction, target, checked_term);
  if (!terms) return terms;
  auto loss = reduce_loss_terms(*terms, "hyperbolic_cross_entropy_term", "hyperbolic_cross_entropy_column_mean",
                                "hyperbolic_cross_entropy_loss",
                                1.0f / static_cast<float>(element_count(prediction)));
  if (!loss) return fail(loss.error());
  auto out = loss_value(*loss);
  if (!out) return out;
  emit_loss_events_with_route(kOp, prediction, 1, 1, "mean", "cpu", route_label(route),
                              "loss.hyperbolic_cross_entropy.scalar_forward");
  return out;
}

Result<Tensor> HyperbolicCrossEntropy::backward(const Tensor& prediction, const Tensor& target) const {
  constexpr const char* kOp = "hyperbolic_cross_entropy_backward";
  const float s = std::sqrt(-curvature_);
  if (!is_empty_shape(prediction)) {
    const std::size_t n = element_count(prediction);
    const float factor = 1.0f / static_cast<float>(n);
    if (auto gradient = fused_hce_gradient(prediction, target, s, epsilon_, factor)) {
      // The events of the checked road: the scaling of the gradient, then the loss.
      const std::uint8_t route = tensor_util_route(n);
      emit_cpu_scale_events(route_backend(tensor_util_route(n)), prediction, factor);
      emit_loss_events_with_route(kOp, prediction, prediction.rows(), prediction.cols(), "mean", "cpu",
                                  route_label(route), "loss.hyperbolic_cross_entropy.scalar_backward");
      return std::move(*gradient);
    }
  }
  if (auto ok = check_loss_inputs(prediction, target); !ok) return fail(ok.error());
  if (is_empty_shape(prediction)) return empty_loss_backward(kOp, prediction, "mean");
  const std::uint8_t route = tensor_util_route(element_count(prediction));
  auto grad = map_loss_elements(prediction, target, [&](float p, float t) -> Result<float> {
    const float y = std::min(1.0f - epsilon_, std::max(epsilon_, t));
    const float z = p * s;
    if (auto ok = check_stage("hyperbolic_cross_entropy_scaled_logit", z); !ok) return fail(ok.error());
    const float sig = sigmoid(z);
    if (auto ok = check_stage("hyperbolic_cross_entropy_sigmoid", sig); !ok) return fail(ok.error());
    const float g = (sig - y) * s;
    if (auto ok = check_stage("hyperbolic_cross_entropy_gradient", g); !ok) return fail(ok.error());
    return g;
  });
  if (!grad) return grad;
  auto scaled = finish_loss_gradient(*grad, 1.0f / static_cast<float>(element_count(prediction)),
                                     "hyperbolic_cross_entropy_gradient");
  if (!scaled) return scaled;
  emit_loss_events_with_route(kOp, prediction, prediction.rows(), prediction.cols(), "mean", "cpu",
                              route_label(route), "loss.hyperbolic_cross_entropy.scalar_backward");
  return scaled;
}

}  // namespace qn::nn
