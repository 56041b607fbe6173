// The tensor core's GELU backward over a run of values, compiled once per
// SIMD target (include after hwy/highway.h, inside a translation unit that
// iterates the targets with hwy/foreach_target.h): out = derivative(z) * grad,
// every value on its own with separate multiplies and adds, so every target
// and the scalar tail give gelu_backward_values' bits. The network layer's
// GELU backward runs this same kernel.

// Per-target include guard.
#if defined(QN_TENSOR_GELU_BACKWARD_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QN_TENSOR_GELU_BACKWARD_INL_H_
#undef QN_TENSOR_GELU_BACKWARD_INL_H_
#else
#define QN_TENSOR_GELU_BACKWARD_INL_H_
#endif

#include <cstddef>
#include <cstdint>

#include "hwy/highway.h"
#include "tensor/kernels/row_simd-inl.h"
#include "tensor/kernels/tanh_f32.h"

HWY_BEFORE_NAMESPACE();
namespace qn::tensor::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Bit 31 set when some z, grad or output value is NaN or infinite, else 0.
inline std::uint32_t GeluBackward(const float* z, const float* grad, float* out, std::size_t n) {
  const DF d;
  const VF c0 = hn::Set(d, 0.044715f), c1 = hn::Set(d, 0.7978846f), half = hn::Set(d, 0.5f),
           one = hn::Set(d, 1.0f), c3 = hn::Set(d, 0.134145f);
  VU bad_v = hn::Zero(DU());
  std::size_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    const VF x = hn::LoadU(d, z + i);
    const VF g = hn::LoadU(d, grad + i);
    const VF x2 = hn::Mul(x, x);
    const VF u = hn::Mul(hn::Add(hn::Mul(hn::Mul(x, c0), x2), x), c1);
    const VF t = Tanh(u);
    const VF a = hn::Mul(hn::Add(t, one), half);
    const VF c = hn::Mul(hn::Mul(hn::Sub(one, hn::Mul(t, t)), hn::Mul(x, half)), c1);
    const VF v = hn::Mul(hn::Add(hn::Mul(hn::Add(hn::Mul(x2, c3), one), c), a), g);
    hn::StoreU(v, d, out + i);
    bad_v = hn::Or(bad_v, hn::Or(NonFiniteBits(x), hn::Or(NonFiniteBits(g), NonFiniteBits(v))));
  }
  std::uint32_t tail = 0;
  for (; i < n; ++i) {
    const float x = z[i];
    const float g = grad[i];
    const float x2 = x * x;
    const float u = ((x * 0.044715f) * x2 + x) * 0.7978846f;
    const float t = tanh_f32(u);
    const float a = (t + 1.0f) * 0.5f;
    const float c = ((1.0f - t * t) * (x * 0.5f)) * 0.7978846f;
    const float v = ((x2 * 0.134145f + 1.0f) * c + a) * g;
    out[i] = v;
    tail |= non_finite_bits(x) | non_finite_bits(g) | non_finite_bits(v);
  }
  return Bit31(bad_v, tail);
}

}  // namespace qn::tensor::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // QN_TENSOR_GELU_BACKWARD_INL_H_
