// Element-wise kernels of the activation layers (GELU forward and backward,
// ReLU forward and backward), compiled once per SIMD target and chosen at run
// time. Every value is computed on its own with separate multiplies and adds,
// so all targets (and the scalar tails) give the same bits. Each returns 0
// when every tested value was finite, else a non-zero word.

#if defined(QN_NN_ACTIVATION_KERNELS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QN_NN_ACTIVATION_KERNELS_INL_H_
#undef QN_NN_ACTIVATION_KERNELS_INL_H_
#else
#define QN_NN_ACTIVATION_KERNELS_INL_H_
#endif

#include <cstddef>
#include <cstdint>

#include "hwy/highway.h"
#include "nn/module/kernel_support-inl.h"
#include "tensor/kernels/gelu_backward-inl.h"
#include "tensor/kernels/tanh_f32.h"

HWY_BEFORE_NAMESPACE();
namespace qn::nn::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
// Internal linkage: each file that includes this compiles its own copies.
namespace {

constexpr float kGeluCubicK = 0.044715f;
constexpr float kSqrtTwoOverPiK = 0.7978846f;

// tensor::detail::tanh_f32 lane-wise: the tensor core's vector form, so the
// bits are that function's.
HWY_INLINE VF tanh_lanes(VF x) { return tensor::detail::HWY_NAMESPACE::Tanh(x); }

// GELU forward (tanh form) of one vector; `inner` receives the tanh argument.
HWY_INLINE VF gelu_lanes(VF v, VF& inner) {
  const DF d;
  const VF square = hn::Mul(v, v);
  const VF cubic = hn::Mul(square, v);
  const VF inner_arg = hn::Add(hn::Mul(cubic, hn::Set(d, kGeluCubicK)), v);
  inner = hn::Mul(inner_arg, hn::Set(d, kSqrtTwoOverPiK));
  const VF t = tanh_lanes(inner);
  return hn::Mul(hn::Add(t, hn::Set(d, 1.0f)), hn::Mul(v, hn::Set(d, 0.5f)));
}

inline float gelu_one(float v, float& inner) {
  const float square = v * v;
  const float cubic = square * v;
  const float inner_arg = cubic * kGeluCubicK + v;
  inner = inner_arg * kSqrtTwoOverPiK;
  const float t = tensor::detail::tanh_f32(inner);
  return (t + 1.0f) * (v * 0.5f);
}

// GELU forward of n values; non-zero when some tanh argument or output is NaN
// or infinite (a non-finite input, square, cubic or inner argument makes the
// tanh argument non-finite), so 0 means every stage passed.
HWY_NOINLINE std::uint32_t GeluForwardValues(const float* HWY_RESTRICT x, float* HWY_RESTRICT out, std::size_t n) {
  MagnitudeTracker<> tracker;
  std::size_t i = 0;
  for (; i + kLanesF <= n; i += kLanesF) {
    VF inner;
    const VF y = gelu_lanes(load(x + i), inner);
    store(out + i, y);
    tracker.see(inner);
    tracker.see(y);
  }
  bool ok = tracker.all_finite();
  for (; i < n; ++i) {
    float inner;
    out[i] = gelu_one(x[i], inner);
    ok = ok && finite_value(inner) && finite_value(out[i]);
  }
  return ok ? 0u : 1u;
}

// The tensor core's GELU backward of n values (its kernel, so its bits):
// out = derivative(z) * grad; non-zero when some z, grad or output value is
// NaN or infinite.
inline std::uint32_t GeluBackwardValues(const float* HWY_RESTRICT z, const float* HWY_RESTRICT grad,
                                        float* HWY_RESTRICT out, std::size_t n) {
  return tensor::detail::HWY_NAMESPACE::GeluBackward(z, grad, out, n);
}

// max(v, 0) of n values (v > 0 ? v : +0), adding the count of v > 0 to
// *active; non-zero when some input is NaN or infinite.
HWY_NOINLINE std::uint32_t ReluForwardValues(const float* HWY_RESTRICT x, float* HWY_RESTRICT out, std::size_t n,
                                             std::uint64_t* active) {
  const DF d;
  const VF zero = hn::Zero(d);
  MagnitudeTracker<> tracker;
  std::uint64_t count = 0;
  std::size_t i = 0;
  for (; i + kLanesF <= n; i += kLanesF) {
    const VF v = load(x + i);
    const auto on = v > zero;
    store(out + i, hn::IfThenElseZero(on, v));
    count += hn::CountTrue(d, on);
    tracker.see(v);
  }
  bool ok = tracker.all_finite();
  for (; i < n; ++i) {
    const bool on = x[i] > 0.0f;
    out[i] = on ? x[i] : 0.0f;
    count += on ? 1u : 0u;
    ok = ok && finite_value(x[i]);
  }
  *active += count;
  return ok ? 0u : 1u;
}

// grad * (v > 0 ? 1 : 0) of n values (the mask product, so a gradient value
// beside an inactive input gives a zero of its sign), adding the count of
// v > 0 to *active; non-zero when some input or gradient value is NaN or
// infinite.
HWY_NOINLINE std::uint32_t ReluBackwardValues(const float* HWY_RESTRICT x, const float* HWY_RESTRICT g,
                                              float* HWY_RESTRICT out, std::size_t n, std::uint64_t* active) {
  const DF d;
  const VF zero = hn::Zero(d), one = hn::Set(d, 1.0f);
  MagnitudeTracker<> tracker;
  std::uint64_t count = 0;
  std::size_t i = 0;
  for (; i + kLanesF <= n; i += kLanesF) {
    const VF v = load(x + i), gv = load(g + i);
    const auto on = v > zero;
    store(out + i, hn::Mul(gv, hn::IfThenElseZero(on, one)));
    count += hn::CountTrue(d, on);
    tracker.see(v);
    tracker.see(gv);
  }
  bool ok = tracker.all_finite();
  for (; i < n; ++i) {
    const bool on = x[i] > 0.0f;
    out[i] = g[i] * (on ? 1.0f : 0.0f);
    count += on ? 1u : 0u;
    ok = ok && finite_value(x[i]) && finite_value(g[i]);
  }
  *active += count;
  return ok ? 0u : 1u;
}

}  // namespace
}  // namespace qn::nn::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // include guard toggled per target
