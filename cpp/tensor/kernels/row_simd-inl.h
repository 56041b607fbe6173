// Vector building blocks shared by the row, attention, GELU and network-layer
// kernels, compiled once per SIMD target (include after hwy/highway.h, inside a translation
// unit that iterates the targets with hwy/foreach_target.h). Every function
// gives the same bits at every vector width as its scalar counterpart in
// row_kernels.h.

// Per-target include guard.
#if defined(QN_TENSOR_ROW_SIMD_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QN_TENSOR_ROW_SIMD_INL_H_
#undef QN_TENSOR_ROW_SIMD_INL_H_
#else
#define QN_TENSOR_ROW_SIMD_INL_H_
#endif

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "hwy/highway.h"
#include "tensor/kernels/row_kernels.h"

HWY_BEFORE_NAMESPACE();
namespace qn::tensor::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

using DF = hn::ScalableTag<float>;
using DU = hn::RebindToUnsigned<DF>;
using DI = hn::RebindToSigned<DF>;
using VF = hn::Vec<DF>;
using VU = hn::Vec<DU>;

using detail::kNonFiniteBits;

// f32 lanes of the target's full vector.
inline constexpr std::size_t kLanes = hn::MaxLanes(DF());

// Vector registers of the target: the register tiles of the attention kernel
// are sized by it (the tile sizes change no value).
#if HWY_TARGET <= HWY_AVX3
inline constexpr std::size_t kRegisters = 32;
#else
inline constexpr std::size_t kRegisters = 16;
#endif

// a * b + c with one rounding on every target: the instruction where the
// target has it, the library's fmaf lane by lane otherwise (slow, but the
// bits do not depend on the target).
template <class D, class V = hn::Vec<D>>
HWY_INLINE V Fma(D d, V a, V b, V c) {
#if HWY_NATIVE_FMA
  (void)d;
  return hn::MulAdd(a, b, c);
#else
  constexpr std::size_t n = hn::MaxLanes(D());
  alignas(64) float av[n], bv[n], cv[n];
  hn::Store(a, d, av);
  hn::Store(b, d, bv);
  hn::Store(c, d, cv);
  for (std::size_t i = 0; i < n; ++i) av[i] = std::fma(av[i], bv[i], cv[i]);
  return hn::Load(d, av);
#endif
}

// exp_f32 on every lane: the same operations in the same order. kNonPositive:
// the caller guarantees that no lane exceeds 0 or is NaN, which drops the
// upper clamp; the result is the same.
template <bool kNonPositive = false, class D, class V = hn::Vec<D>>
HWY_INLINE V Exp(D d, V x) {
  using namespace exp_consts;
  const hn::RebindToSigned<D> di;
  const V lo = hn::Set(d, kLo);
  V xc = hn::IfThenElse(hn::Lt(x, lo), lo, x);
  if constexpr (!kNonPositive) {
    const V hi = hn::Set(d, kHi);
    xc = hn::IfThenElse(hn::Gt(xc, hi), hi, xc);
  }
  const V round = hn::Set(d, kRound);
  const V t = Fma(d, xc, hn::Set(d, kLog2e), round);
  const V n = hn::Sub(t, round);
  const auto ni = hn::Sub(hn::BitCast(di, t), hn::BitCast(di, round));
  V r = Fma(d, n, hn::Set(d, -kLn2Hi), xc);
  r = Fma(d, n, hn::Set(d, -kLn2Lo), r);
  V p = Fma(d, hn::Set(d, kP0), r, hn::Set(d, kP1));
  p = Fma(d, p, r, hn::Set(d, kP2));
  p = Fma(d, p, r, hn::Set(d, kP3));
  p = Fma(d, p, r, hn::Set(d, kP4));
  p = Fma(d, p, r, hn::Set(d, kP5));
  const V y = hn::Add(Fma(d, p, hn::Mul(r, r), r), hn::Set(d, 1.0f));
  const V scale = hn::BitCast(d, hn::ShiftLeft<23>(hn::Add(ni, hn::Set(di, 127))));
  V result = hn::Mul(y, scale);
  result = hn::IfThenZeroElse(hn::Lt(x, lo), result);
  if constexpr (!kNonPositive)
    result = hn::IfThenElse(hn::Gt(x, hn::Set(d, kHi)), hn::Set(d, std::numeric_limits<float>::infinity()),
                            result);
  return result;
}

// tanh_f32 (tensor/tanh_f32.h) on every lane: the same operations in the
// same order, so the same bits.
HWY_INLINE VF Tanh(VF x) {
  const DF d;
  const DI di;
  const VF a = hn::Abs(x);
  // Each branch on its argument capped where the other one is chosen (see
  // tanh_f32): no overflow for a large finite x.
  const VF switch_at = hn::Set(d, 0.625f);
  const VF as = hn::IfThenElse(hn::Ge(a, switch_at), switch_at, a);
  const VF z = hn::Mul(as, as);
  VF small = hn::Add(hn::Mul(hn::Set(d, -5.70498872745e-3f), z), hn::Set(d, 2.06390887954e-2f));
  small = hn::Sub(hn::Mul(small, z), hn::Set(d, 5.37397155531e-2f));
  small = hn::Add(hn::Mul(small, z), hn::Set(d, 1.33314422036e-1f));
  small = hn::Sub(hn::Mul(small, z), hn::Set(d, 3.33332819422e-1f));
  small = hn::Add(hn::Mul(hn::Mul(small, z), as), as);
  const VF half_cap = hn::Set(d, 20.0f);
  const VF y = hn::Mul(hn::Set(d, 2.0f), hn::IfThenElse(hn::Lt(a, half_cap), a, half_cap));
  const VF round = hn::Set(d, 12582912.0f);
  const VF n = hn::Sub(hn::Add(hn::Mul(y, hn::Set(d, 1.44269504089f)), round), round);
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
  // NaN takes the first branch and stays NaN.
  return hn::CopySign(hn::IfThenElse(hn::Ge(a, switch_at), large, small), x);
}

// |v| as bits: a running maximum of these is at least 0x7f800000 exactly when
// some value was NaN or infinite.
template <class D, class V = hn::Vec<D>>
HWY_INLINE hn::Vec<hn::RebindToUnsigned<D>> MagnitudeBits(D d, V v) {
  const hn::RebindToUnsigned<D> du;
  return hn::And(hn::BitCast(du, v), hn::Set(du, 0x7fffffffu));
}

// Largest lane of an unsigned vector.
HWY_INLINE std::uint32_t MaxLane(VU v) {
  alignas(64) std::uint32_t lanes[kLanes];
  hn::Store(v, DU(), lanes);
  std::uint32_t m = 0;
  for (std::size_t i = 0; i < kLanes; ++i) m = lanes[i] > m ? lanes[i] : m;
  return m;
}

// Exponent bits of v plus one exponent step: bit 31 is set exactly when v is
// NaN or infinite (integer-only, so it vectorises without reassociation).
HWY_INLINE std::uint32_t non_finite_bits(float v) {
  return (std::bit_cast<std::uint32_t>(v) & kNonFiniteBits) + 0x00800000u;
}
HWY_INLINE VU NonFiniteBits(VF v) {
  const DU du;
  return hn::Add(hn::And(hn::BitCast(du, v), hn::Set(du, kNonFiniteBits)), hn::Set(du, 0x00800000u));
}

// OR of the lanes of v and of `scalar`, then bit 31 alone: non-zero when some
// value whose NonFiniteBits were gathered was NaN or infinite.
HWY_INLINE std::uint32_t Bit31(VU v, std::uint32_t scalar) {
  alignas(64) std::uint32_t lanes[kLanes];
  hn::Store(v, DU(), lanes);
  for (std::size_t i = 0; i < kLanes; ++i) scalar |= lanes[i];
  return scalar & 0x80000000u;
}

#if HWY_TARGET != HWY_SCALAR
// A vector whose 128-bit block g holds the four floats at p + g * group.
template <class D>
HWY_INLINE hn::Vec<D> LoadBlocks(D d, const float* p, std::size_t group) {
  if constexpr (hn::MaxLanes(D()) <= 4) {
    return hn::LoadU(d, p);
  } else if constexpr (hn::MaxLanes(D()) == 8) {
    return hn::ConcatUpperLower(d, hn::LoadDup128(d, p + group), hn::LoadDup128(d, p));
  } else {
    const hn::Half<D> dh;
    return hn::Combine(d, LoadBlocks(dh, p + (hn::MaxLanes(dh) / 4) * group, group),
                       LoadBlocks(dh, p, group));
  }
}

// Columns k .. k + 3 of kLanes rows `stride` apart, starting at p (the
// element of row 0 at column k): c[i] lane r is row r's value at column
// k + i. Lane r of a vector then always belongs to row r, so a chain of
// additions over these columns keeps each row's sum in index order. Needs at
// least four lanes.
HWY_INLINE void LoadColumns4(const float* p, std::size_t stride, VF* c) {
  static_assert(kLanes >= 4);
  const DF d;
  const hn::Repartition<double, DF> dd;
  // Block g of v[j] holds row 4 g + j; a 4 x 4 transpose inside each block
  // then leaves row 4 g + j in lane 4 g + j.
  const VF v0 = LoadBlocks(d, p, 4 * stride), v1 = LoadBlocks(d, p + stride, 4 * stride),
           v2 = LoadBlocks(d, p + 2 * stride, 4 * stride), v3 = LoadBlocks(d, p + 3 * stride, 4 * stride);
  const VF t0 = hn::InterleaveLower(d, v0, v1), t1 = hn::InterleaveUpper(d, v0, v1);
  const VF t2 = hn::InterleaveLower(d, v2, v3), t3 = hn::InterleaveUpper(d, v2, v3);
  c[0] = hn::BitCast(d, hn::InterleaveLower(dd, hn::BitCast(dd, t0), hn::BitCast(dd, t2)));
  c[1] = hn::BitCast(d, hn::InterleaveUpper(dd, hn::BitCast(dd, t0), hn::BitCast(dd, t2)));
  c[2] = hn::BitCast(d, hn::InterleaveLower(dd, hn::BitCast(dd, t1), hn::BitCast(dd, t3)));
  c[3] = hn::BitCast(d, hn::InterleaveUpper(dd, hn::BitCast(dd, t1), hn::BitCast(dd, t3)));
}
#else
// One lane: row 0 alone.
HWY_INLINE void LoadColumns4(const float* p, std::size_t, VF* c) {
  for (std::size_t i = 0; i < 4; ++i) c[i] = hn::LoadU(DF(), p + i);
}
#endif

}  // namespace qn::tensor::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // QN_TENSOR_ROW_SIMD_INL_H_
