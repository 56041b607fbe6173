// One block of the fused band pass, once per Highway target (included
// through hwy/foreach_target.h). Every value is one f32 product or sum of
// its own element, so each target gives the same bits.
#ifndef QN_NN_GRADIENT_BANDS_BLOCK_H_
#define QN_NN_GRADIENT_BANDS_BLOCK_H_

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "runtime/zspace_round.h"

namespace qn::nn {

// What band B (0 above, 1 here, 2 beneath: every other label) takes of a
// value with this label: the value itself or 0.
template <std::size_t B>
inline float band_part(std::uint8_t label, float v) {
  namespace zr = runtime::zspace_round;
  if constexpr (B == 0) return label == zr::kAbove ? v : 0.0f;
  else if constexpr (B == 1) return label == zr::kHere ? v : 0.0f;
  else return label != zr::kAbove && label != zr::kHere ? v : 0.0f;
}

// Values per block of the fused pass; `squares` holds three rows of it.
inline constexpr std::size_t kPassBlock = 1024;

// What one block found, per band: bit 31 of `bad` set when a product is NaN
// or infinite; `any` the OR of the bit patterns of its squares (0 when every
// square is +0).
struct BlockFlags {
  std::array<std::uint32_t, 3> bad{};
  std::array<std::uint32_t, 3> any{};
};

// Bit 31 set when the float with these bits is NaN or infinite.
inline constexpr std::uint32_t kExponentBits = 0x7f800000u, kExponentCarry = 0x00800000u;
inline std::uint32_t non_finite_bit(float x) { return (std::bit_cast<std::uint32_t>(x) & kExponentBits) + kExponentCarry; }

}  // namespace qn::nn

#endif

#if defined(QN_NN_GRADIENT_BANDS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QN_NN_GRADIENT_BANDS_INL_H_
#undef QN_NN_GRADIENT_BANDS_INL_H_
#else
#define QN_NN_GRADIENT_BANDS_INL_H_
#endif

#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace qn::nn::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// Elements [0, n) of one block (n <= kPassBlock): band b's value is (label is
// b ? value : 0) x w[b] (above, here, and every other label beneath); `sum`
// gets (above + here) + beneath, `squares` row b each band value squared.
inline BlockFlags ScaledBlock(const float* HWY_RESTRICT v, const std::uint8_t* HWY_RESTRICT labels, std::size_t n,
                              float wa, float wh, float wb, float* HWY_RESTRICT sum, float* HWY_RESTRICT squares) {
  namespace zr = runtime::zspace_round;
  const hn::ScalableTag<float> d;
  const hn::RebindToUnsigned<decltype(d)> du;
  const hn::Rebind<std::uint8_t, decltype(d)> d8;
  const std::size_t lanes = hn::Lanes(d);
  const auto above = hn::Set(du, zr::kAbove), here = hn::Set(du, zr::kHere);
  const auto exponent = hn::Set(du, kExponentBits), carry = hn::Set(du, kExponentCarry);
  const auto va = hn::Set(d, wa), vh = hn::Set(d, wh), vb = hn::Set(d, wb);
  auto bad_a = hn::Zero(du), bad_h = hn::Zero(du), bad_b = hn::Zero(du);
  auto any_a = hn::Zero(du), any_h = hn::Zero(du), any_b = hn::Zero(du);
  const auto non_finite = [&](decltype(va) x) { return hn::Add(hn::And(hn::BitCast(du, x), exponent), carry); };
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) {
    const auto label = hn::PromoteTo(du, hn::LoadU(d8, labels + i));
    const auto x = hn::LoadU(d, v + i);
    const auto is_above = hn::RebindMask(d, hn::Eq(label, above));
    const auto is_here = hn::RebindMask(d, hn::Eq(label, here));
    const auto xa = hn::Mul(hn::IfThenElseZero(is_above, x), va);
    const auto xh = hn::Mul(hn::IfThenElseZero(is_here, x), vh);
    const auto xb = hn::Mul(hn::IfThenZeroElse(hn::Or(is_above, is_here), x), vb);
    hn::StoreU(hn::Add(hn::Add(xa, xh), xb), d, sum + i);
    const auto qa = hn::Mul(xa, xa), qh = hn::Mul(xh, xh), qb = hn::Mul(xb, xb);
    hn::StoreU(qa, d, squares + i);
    hn::StoreU(qh, d, squares + kPassBlock + i);
    hn::StoreU(qb, d, squares + 2 * kPassBlock + i);
    bad_a = hn::Or(bad_a, non_finite(xa));
    bad_h = hn::Or(bad_h, non_finite(xh));
    bad_b = hn::Or(bad_b, non_finite(xb));
    any_a = hn::Or(any_a, hn::BitCast(du, qa));
    any_h = hn::Or(any_h, hn::BitCast(du, qh));
    any_b = hn::Or(any_b, hn::BitCast(du, qb));
  }
  BlockFlags flags;
  HWY_ALIGN std::uint32_t lane_bits[hn::MaxLanes(du)];
  const decltype(bad_a)* const acc[6] = {&bad_a, &bad_h, &bad_b, &any_a, &any_h, &any_b};
  for (std::size_t k = 0; k < 6; ++k) {
    hn::Store(*acc[k], du, lane_bits);
    std::uint32_t bits = 0;
    for (std::size_t l = 0; l < lanes; ++l) bits |= lane_bits[l];
    (k < 3 ? flags.bad[k] : flags.any[k - 3]) = bits;
  }
  for (; i < n; ++i) {
    const std::uint8_t label = labels[i];
    const float x = v[i];
    const float xa = band_part<0>(label, x) * wa;
    const float xh = band_part<1>(label, x) * wh;
    const float xb = band_part<2>(label, x) * wb;
    sum[i] = xa + xh + xb;
    const float qa = xa * xa, qh = xh * xh, qb = xb * xb;
    squares[i] = qa;
    squares[kPassBlock + i] = qh;
    squares[2 * kPassBlock + i] = qb;
    flags.bad[0] |= non_finite_bit(xa);
    flags.bad[1] |= non_finite_bit(xh);
    flags.bad[2] |= non_finite_bit(xb);
    flags.any[0] |= std::bit_cast<std::uint32_t>(qa);
    flags.any[1] |= std::bit_cast<std::uint32_t>(qh);
    flags.any[2] |= std::bit_cast<std::uint32_t>(qb);
  }
  for (std::uint32_t& b : flags.bad) b &= 0x80000000u;
  return flags;
}

}  // namespace qn::nn::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif
