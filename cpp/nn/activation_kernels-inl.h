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
#include "nn/kernel_support-inl.h"
#include "tensor/tanh_f32.h"

HWY_BEFORE_NAMESPACE();
namespace qn::nn::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
// Internal linkage: each file that includes this compiles its own copies.
namespace {

constexpr float kGeluCubicK = 0.044715f;
constexpr float kSqrtTwoOverPiK = 0.7978846f;

// tensor::detail::tanh_f32 lane-wise, operation for operation (so the bits are
// that function's): |x| < 0.625 by the odd polynomial, otherwise
// 1 - 2 / (exp(2|x|) + 1), the sign of x put back.
HWY_INLINE VF tanh_lanes(VF x) {
  const DF d;
  const hn::RebindToSigned<DF> di;
  const VF a = hn::Abs(x);
  const VF z = hn::Mul(a, a);
  VF q = hn::Add(hn::Mul(hn::Set(d, -5.70498872745e-3f), z), hn::Set(d, 2.06390887954e-2f));
  q = hn::Sub(hn::Mul(q, z), hn::Set(d, 5.37397155531e-2f));
  q = hn::Add(hn::Mul(q, z), hn::Set(d, 1.33314422036e-1f));
  q = hn::Sub(hn::Mul(q, z), hn::Set(d, 3.33332819422e-1f));
  const VF small = hn::Add(hn::Mul(hn::Mul(q, z), a), a);
  const VF y = hn::Min(hn::Mul(hn::Set(d, 2.0f), a), hn::Set(d, 40.0f));
  const VF shift = hn::Set(d, 12582912.0f);
  const VF n = hn::Sub(hn::Add(hn::Mul(y, hn::Set(d, 1.44269504089f)), shift), shift);
  const VF r = hn::Sub(hn::Sub(y, hn::Mul(n, hn::Set(d, 0.693359375f))), hn::Mul(n, hn::Set(d, -2.12194440e-4f)));
  VF p = hn::Add(hn::Mul(hn::Set(d, 1.9875691500e-4f), r), hn::Set(d, 1.3981999507e-3f));
  p = hn::Add(hn::Mul(p, r), hn::Set(d, 8.3334519073e-3f));
  p = hn::Add(hn::Mul(p, r), hn::Set(d, 4.1665795894e-2f));
  p = hn::Add(hn::Mul(p, r), hn::Set(d, 1.6666665459e-1f));
  p = hn::Add(hn::Mul(p, r), hn::Set(d, 5.0000001201e-1f));
  p = hn::Add(hn::Add(hn::Mul(p, hn::Mul(r, r)), r), hn::Set(d, 1.0f));
  const VF two_n = hn::BitCast(d, hn::ShiftLeft<23>(hn::Add(hn::ConvertTo(di, n), hn::Set(di, 127))));
  const VF one = hn::Set(d, 1.0f);
  const VF large = hn::Sub(one, hn::Div(hn::Set(d, 2.0f), hn::Add(hn::Mul(p, two_n), one)));
  // NaN fails the comparison, takes the polynomial and stays NaN.
  return hn::CopySign(hn::IfThenElse(a >= hn::Set(d, 0.625f), large, small), x);
}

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

// The tensor core's GELU derivative times the gradient, in its order of
// operations (its constant 0.134145 included).
HWY_INLINE VF gelu_grad_lanes(VF x, VF g) {
  const DF d;
  const VF half = hn::Set(d, 0.5f);
  const VF x2 = hn::Mul(x, x);
  const VF u = hn::Mul(hn::Add(hn::Mul(hn::Mul(x, hn::Set(d, kGeluCubicK)), x2), x), hn::Set(d, kSqrtTwoOverPiK));
  const VF t = tanh_lanes(u);
  const VF a = hn::Mul(hn::Add(t, hn::Set(d, 1.0f)), half);
  const VF c = hn::Mul(hn::Mul(hn::Sub(hn::Set(d, 1.0f), hn::Mul(t, t)), hn::Mul(x, half)), hn::Set(d, kSqrtTwoOverPiK));
  return hn::Mul(hn::Add(hn::Mul(hn::Add(hn::Mul(x2, hn::Set(d, 0.134145f)), hn::Set(d, 1.0f)), c), a), g);
}

inline float gelu_grad_one(float x, float g) {
  const float x2 = x * x;
  const float u = ((x * kGeluCubicK) * x2 + x) * kSqrtTwoOverPiK;
  const float t = tensor::detail::tanh_f32(u);
  const float a = (t + 1.0f) * 0.5f;
  const float c = ((1.0f - t * t) * (x * 0.5f)) * kSqrtTwoOverPiK;
  return ((x2 * 0.134145f + 1.0f) * c + a) * g;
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

// The tensor core's GELU backward of n values: out = derivative(z) * grad;
// non-zero when some z, grad or output value is NaN or infinite.
HWY_NOINLINE std::uint32_t GeluBackwardValues(const float* HWY_RESTRICT z, const float* HWY_RESTRICT grad,
                                              float* HWY_RESTRICT out, std::size_t n) {
  MagnitudeTracker<> tracker;
  std::size_t i = 0;
  for (; i + kLanesF <= n; i += kLanesF) {
    const VF x = load(z + i), g = load(grad + i);
    const VF v = gelu_grad_lanes(x, g);
    store(out + i, v);
    tracker.see(x);
    tracker.see(g);
    tracker.see(v);
  }
  bool ok = tracker.all_finite();
  for (; i < n; ++i) {
    out[i] = gelu_grad_one(z[i], grad[i]);
    ok = ok && finite_value(z[i]) && finite_value(grad[i]) && finite_value(out[i]);
  }
  return ok ? 0u : 1u;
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
