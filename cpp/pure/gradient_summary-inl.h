// The lane pass of the gradient summary, once per Highway target (included
// through hwy/foreach_target.h). Four logical lanes of doubles on every
// target: lane j takes the values at positions j, j + 4, ...; the vector
// width only sets how many of the four advance in one register.
#ifndef QN_PURE_GRADIENT_SUMMARY_LANES_H_
#define QN_PURE_GRADIENT_SUMMARY_LANES_H_

#include <cstddef>
#include <cstdint>

namespace qn::pure::detail {

inline constexpr std::size_t kSummaryLanes = 4;

// Per-lane partial results of the summary's terms over the first
// n - n % 4 values; the extremes are kept as doubles (exact for floats).
struct LaneSums {
  double l1[kSummaryLanes], sum[kSummaryLanes], sq[kSummaryLanes], cube[kSummaryLanes], cube_abs[kSummaryLanes],
      quart[kSummaryLanes];
  double lo[kSummaryLanes], hi[kSummaryLanes];
  std::int64_t positive[kSummaryLanes], negative[kSummaryLanes], near_zero[kSummaryLanes];
};

}  // namespace qn::pure::detail

#endif  // QN_PURE_GRADIENT_SUMMARY_LANES_H_

#if defined(QN_PURE_GRADIENT_SUMMARY_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QN_PURE_GRADIENT_SUMMARY_INL_H_
#undef QN_PURE_GRADIENT_SUMMARY_INL_H_
#else
#define QN_PURE_GRADIENT_SUMMARY_INL_H_
#endif

#include <limits>

#include "hwy/highway.h"
#include "pure/gradient_summary.h"

HWY_BEFORE_NAMESPACE();
namespace qn::pure::detail::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// False as soon as the values hold a NaN or an infinity (the lane sums are
// then meaningless and the caller takes the in-order loop).
inline bool LaneSumsOf(const float* values, std::size_t n, LaneSums& out) {
  const hn::CappedTag<double, kSummaryLanes> dd;
  const hn::Rebind<float, decltype(dd)> df;
  const hn::RebindToSigned<decltype(dd)> di;
  using VD = hn::Vec<decltype(dd)>;
  using VI = hn::Vec<decltype(di)>;
  using MD = hn::Mask<decltype(dd)>;
  constexpr std::size_t kN = hn::MaxLanes(dd), kParts = kSummaryLanes / kN;
  const VD zero = hn::Zero(dd);
  const VD top = hn::Set(dd, static_cast<double>(std::numeric_limits<float>::max()));
  const VD near = hn::Set(dd, static_cast<double>(GradientSummary::kNearZero));
  VD l1[kParts], sum[kParts], sq[kParts], cube[kParts], cube_abs[kParts], quart[kParts], lo[kParts], hi[kParts];
  VI positive[kParts], negative[kParts], near_zero[kParts];
  MD finite[kParts];
  for (std::size_t k = 0; k < kParts; ++k) {
    l1[k] = sum[k] = sq[k] = cube[k] = cube_abs[k] = quart[k] = zero;
    lo[k] = hn::Set(dd, std::numeric_limits<double>::infinity());
    hi[k] = hn::Set(dd, -std::numeric_limits<double>::infinity());
    positive[k] = negative[k] = near_zero[k] = hn::Zero(di);
    finite[k] = hn::FirstN(dd, kN);
  }
  for (std::size_t i = 0; i + kSummaryLanes <= n; i += kSummaryLanes) {
    for (std::size_t k = 0; k < kParts; ++k) {
      const VD d = hn::PromoteTo(dd, hn::LoadU(df, values + i + k * kN));
      const VD a = hn::Abs(d);
      finite[k] = hn::And(finite[k], hn::Le(a, top));
      const VD d2 = hn::Mul(d, d);
      // A true mask is -1 in every bit: subtracting it counts one.
      positive[k] = hn::Sub(positive[k], hn::VecFromMask(di, hn::RebindMask(di, hn::Gt(d, zero))));
      negative[k] = hn::Sub(negative[k], hn::VecFromMask(di, hn::RebindMask(di, hn::Lt(d, zero))));
      near_zero[k] = hn::Sub(near_zero[k], hn::VecFromMask(di, hn::RebindMask(di, hn::Le(a, near))));
      l1[k] = hn::Add(l1[k], a);
      sum[k] = hn::Add(sum[k], d);
      sq[k] = hn::Add(sq[k], d2);
      cube[k] = hn::Add(cube[k], hn::Mul(d2, d));
      cube_abs[k] = hn::Add(cube_abs[k], hn::Mul(d2, a));
      quart[k] = hn::Add(quart[k], hn::Mul(d2, d2));
      // The first of equal values stays, as std::min / std::max keep it.
      lo[k] = hn::IfThenElse(hn::Lt(d, lo[k]), d, lo[k]);
      hi[k] = hn::IfThenElse(hn::Gt(d, hi[k]), d, hi[k]);
    }
  }
  for (std::size_t k = 0; k < kParts; ++k)
    if (!hn::AllTrue(dd, finite[k])) return false;
  for (std::size_t k = 0; k < kParts; ++k) {
    const std::size_t o = k * kN;
    hn::StoreU(l1[k], dd, out.l1 + o);
    hn::StoreU(sum[k], dd, out.sum + o);
    hn::StoreU(sq[k], dd, out.sq + o);
    hn::StoreU(cube[k], dd, out.cube + o);
    hn::StoreU(cube_abs[k], dd, out.cube_abs + o);
    hn::StoreU(quart[k], dd, out.quart + o);
    hn::StoreU(lo[k], dd, out.lo + o);
    hn::StoreU(hi[k], dd, out.hi + o);
    hn::StoreU(positive[k], di, out.positive + o);
    hn::StoreU(negative[k], di, out.negative + o);
    hn::StoreU(near_zero[k], di, out.near_zero + o);
  }
  return true;
}

}  // namespace qn::pure::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif
