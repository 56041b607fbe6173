// Element-wise kernels of the losses, compiled once per SIMD target and chosen
// at run time: the hyperbolic cross entropy's gradient.
//
// Its exponential is the C library's single-precision exp in the library's
// own double-precision steps (a 32-entry table of 2^(i/32) and a cubic), with
// the library's multiply-adds fused exactly where its build for the processor
// fuses them: fused on targets with FMA, rounded twice on the others, as the
// library picks its FMA build on processors that have FMA. The values then
// equal std::exp's for every finite argument on the target the dispatch picks.

#ifndef QN_NN_LOSS_KERNELS_TABLE_
#define QN_NN_LOSS_KERNELS_TABLE_
#include <cstdint>
namespace qn::nn::loss_kernels {
// Bits of 2^(i/32) as f64, less i << 47, so that adding k << 47 (k = the
// rounded 32 x / ln 2) scales by 2^(k / 32) with k % 32 = i.
alignas(64) inline constexpr std::uint64_t kExpTable[32] = {
    0x3ff0000000000000u, 0x3fefd9b0d3158574u, 0x3fefb5586cf9890fu, 0x3fef9301d0125b51u,
    0x3fef72b83c7d517bu, 0x3fef54873168b9aau, 0x3fef387a6e756238u, 0x3fef1e9df51fdee1u,
    0x3fef06fe0a31b715u, 0x3feef1a7373aa9cbu, 0x3feedea64c123422u, 0x3feece086061892du,
    0x3feebfdad5362a27u, 0x3feeb42b569d4f82u, 0x3feeab07dd485429u, 0x3feea47eb03a5585u,
    0x3feea09e667f3bcdu, 0x3fee9f75e8ec5f74u, 0x3feea11473eb0187u, 0x3feea589994cce13u,
    0x3feeace5422aa0dbu, 0x3feeb737b0cdc5e5u, 0x3feec49182a3f090u, 0x3feed503b23e255du,
    0x3feee89f995ad3adu, 0x3feeff76f2fb5e47u, 0x3fef199bdd85529cu, 0x3fef3720dcef9069u,
    0x3fef5818dcfba487u, 0x3fef7c97337b9b5fu, 0x3fefa4afa2a490dau, 0x3fefd0765b6e4540u,
};
}  // namespace qn::nn::loss_kernels
#endif

#if defined(QN_NN_LOSS_KERNELS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QN_NN_LOSS_KERNELS_INL_H_
#undef QN_NN_LOSS_KERNELS_INL_H_
#else
#define QN_NN_LOSS_KERNELS_INL_H_
#endif

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "hwy/highway.h"
#include "nn/module/kernel_support-inl.h"

HWY_BEFORE_NAMESPACE();
namespace qn::nn::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
// Internal linkage: each file that includes this compiles its own copies.
namespace {

using DD = hn::ScalableTag<double>;
using DU64 = hn::RebindToUnsigned<DD>;
using DI64 = hn::RebindToSigned<DD>;
using DH = hn::Rebind<float, DD>;  // as many f32 lanes as DD has f64 lanes
using VD = hn::Vec<DD>;
using VH = hn::Vec<DH>;

constexpr std::size_t kLanesH = hn::MaxLanes(DH());

// kExpTable[index] for indices below 32. With 512-bit vectors the table's 32
// entries fit in four registers, looked up by four permutes and three
// selects: a gather took about 28 cycles on an Ice Lake-SP host (10.3 ns per
// gather of 8, against 5.4 ns for 8 scalar loads). Other targets gather.
HWY_INLINE hn::Vec<DU64> ExpTableAt(hn::Vec<DU64> index) {
  const DU64 du;
#if HWY_TARGET <= HWY_AVX3
  static_assert(hn::MaxLanes(du) == 8);
  const auto lane = hn::IndicesFromVec(du, hn::And(index, hn::Set(du, 7)));
  const auto v0 = hn::TableLookupLanes(hn::Load(du, loss_kernels::kExpTable), lane);
  const auto v1 = hn::TableLookupLanes(hn::Load(du, loss_kernels::kExpTable + 8), lane);
  const auto v2 = hn::TableLookupLanes(hn::Load(du, loss_kernels::kExpTable + 16), lane);
  const auto v3 = hn::TableLookupLanes(hn::Load(du, loss_kernels::kExpTable + 24), lane);
  const auto bit3 = hn::TestBit(index, hn::Set(du, 8));
  return hn::IfThenElse(hn::TestBit(index, hn::Set(du, 16)), hn::IfThenElse(bit3, v3, v2),
                        hn::IfThenElse(bit3, v1, v0));
#else
  return hn::GatherIndex(du, loss_kernels::kExpTable, hn::BitCast(DI64(), index));
#endif
}

// exp(x) of f32 arguments x <= 0 (finite) as f32, the library's way (above);
// arguments below ln(2^-150) give +0, as the library's underflow does.
HWY_INLINE VH exp_nonpositive(VH x) {
  const DD dd;
  const DU64 du;
  const DH dh;
  const VD xd = hn::PromoteTo(dd, x);
  const VD inv_ln2_n = hn::Set(dd, 0x1.71547652b82fep+0 * 32);
  const VD shift = hn::Set(dd, 0x1.8p+52);
  const VD z = hn::Mul(inv_ln2_n, xd);
  VD kd = hn::Add(z, shift);
  const auto ki = hn::BitCast(du, kd);
  kd = hn::Sub(kd, shift);
  const VD r = hn::MulAdd(inv_ln2_n, xd, hn::Neg(kd));
  const auto t = hn::Add(ExpTableAt(hn::And(ki, hn::Set(du, 31))), hn::ShiftLeft<47>(ki));
  const VD s = hn::BitCast(dd, t);
  const VD c0 = hn::Set(dd, 0x1.c6af84b912394p-5 / 32 / 32 / 32);
  const VD c1 = hn::Set(dd, 0x1.ebfce50fac4f3p-3 / 32 / 32);
  const VD c2 = hn::Set(dd, 0x1.62e42ff0c52d6p-1 / 32);
  const VD q = hn::MulAdd(c0, r, c1);
  const VD r2 = hn::Mul(r, r);
  VD y = hn::MulAdd(c2, r, hn::Set(dd, 1.0));
  y = hn::MulAdd(q, r2, y);
  y = hn::Mul(y, s);
  return hn::IfThenZeroElse(x < hn::Set(dh, -0x1.9fe368p6f), hn::DemoteTo(dh, y));
}

// Gradient of the hyperbolic cross entropy for kLanesH values:
// ((sigmoid(p s) - clamp(t)) s) factor, with the sigmoid's two stable forms.
HWY_INLINE VH hce_gradient_lanes(VH p, VH t, VH s, VH lo, VH hi, VH factor, VH& z_out) {
  const DH dh;
  const VH one = hn::Set(dh, 1.0f);
  const VH y = hn::Min(hi, hn::Max(lo, t));
  const VH z = hn::Mul(p, s);
  const VH e = exp_nonpositive(hn::Neg(hn::Abs(z)));  // exp(-z) for z >= 0, exp(z) below
  // 1 / (1 + e) from z >= 0 on, e / (1 + e) below: one quotient of the two.
  const VH sig = hn::Div(hn::IfThenElse(z >= hn::Zero(dh), one, e), hn::Add(one, e));
  z_out = z;
  return hn::Mul(hn::Mul(hn::Sub(sig, y), s), factor);
}

// out[i] = ((sigmoid(p[i] s) - y) s) factor, y = min(1 - eps, max(eps, t[i]));
// non-zero when some prediction, target, scaled logit, sigmoid or output is
// NaN or infinite. Lanes that follow the last whole vector run through the
// same vector code, so every value takes the same steps.
HWY_NOINLINE std::uint32_t HyperbolicCrossEntropyGradValues(const float* HWY_RESTRICT p,
                                                            const float* HWY_RESTRICT t, float* HWY_RESTRICT out,
                                                            std::size_t n, float scale, float eps, float factor) {
  const DH dh;
  const VH s = hn::Set(dh, scale), lo = hn::Set(dh, eps), hi = hn::Set(dh, 1.0f - eps), f = hn::Set(dh, factor);
  MagnitudeTracker<DH> tracker;
  const auto step = [&](const float* pp, const float* tp, float* op) {
    const VH pv = hn::LoadU(dh, pp), tv = hn::LoadU(dh, tp);
    VH z;
    const VH g = hce_gradient_lanes(pv, tv, s, lo, hi, f, z);
    hn::StoreU(g, dh, op);
    // A non-finite prediction makes z non-finite (s is finite and positive),
    // and the sigmoid of a z that is not NaN is finite: z, t and the output
    // cover every value.
    tracker.see(z);
    tracker.see(tv);
    tracker.see(g);
  };
  std::size_t i = 0;
  for (; i + kLanesH <= n; i += kLanesH) step(p + i, t + i, out + i);
  if (i < n) {
    HWY_ALIGN float pb[kLanesH] = {}, tb[kLanesH] = {}, ob[kLanesH];
    std::copy(p + i, p + n, pb);
    std::copy(t + i, t + n, tb);
    step(pb, tb, ob);
    std::copy(ob, ob + (n - i), out + i);
  }
  return tracker.all_finite() ? 0u : 1u;
}

}  // namespace
}  // namespace qn::nn::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // include guard toggled per target
