// The gradient value scan's lane pass, once per Highway target (included
// through hwy/foreach_target.h). Eight logical lanes on every target: value j
// of each group of eight goes into lane j, so every lane's sums take the same
// values in the same order whatever the vector width.
#ifndef QN_NN_TRAIN_STEP_SCAN_LANES_H_
#define QN_NN_TRAIN_STEP_SCAN_LANES_H_

#include <cstddef>

namespace qn::nn {

inline constexpr std::size_t kScanLanes = 8;

// Per lane: the sum of magnitudes and of squares (in f64) and the largest magnitude.
struct ScanLanes {
  double l1[kScanLanes] = {}, squares[kScanLanes] = {};
  float max_abs[kScanLanes] = {};
};

}  // namespace qn::nn

#endif

#if defined(QN_NN_TRAIN_STEP_SCAN_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QN_NN_TRAIN_STEP_SCAN_INL_H_
#undef QN_NN_TRAIN_STEP_SCAN_INL_H_
#else
#define QN_NN_TRAIN_STEP_SCAN_INL_H_
#endif

#include <cstdint>

#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace qn::nn::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// Groups of kScanLanes values into the lanes: l1 += |x|, squares += x * x
// (widened to f64, a separate multiply and add), max_abs the larger of itself
// and |x|. Returns false, with the lanes untouched, when some value is NaN or
// infinite (the caller then takes the groups one by one).
inline bool AddFiniteGroups(const float* HWY_RESTRICT v, std::size_t groups, ScanLanes& lanes) {
  const hn::CappedTag<double, kScanLanes> dd;  // lanes of one part of a group
  const hn::Rebind<float, decltype(dd)> df;
  const hn::RebindToUnsigned<decltype(df)> du;
  using VD = hn::Vec<decltype(dd)>;
  using VF = hn::Vec<decltype(df)>;
  using VU = hn::Vec<decltype(du)>;
  const std::size_t n = hn::Lanes(dd);
  const std::size_t parts = kScanLanes / n;
  VD l1[kScanLanes], squares[kScanLanes];
  VF max_abs[kScanLanes];
  VU special[kScanLanes];
  for (std::size_t k = 0; k < parts; ++k) {
    l1[k] = hn::LoadU(dd, lanes.l1 + k * n);
    squares[k] = hn::LoadU(dd, lanes.squares + k * n);
    max_abs[k] = hn::LoadU(df, lanes.max_abs + k * n);
    special[k] = hn::Zero(du);
  }
  const VU exponent = hn::Set(du, 0x7f800000u), magnitude = hn::Set(du, 0x7fffffffu);
  for (std::size_t g = 0; g < groups; ++g) {
    for (std::size_t k = 0; k < parts; ++k) {
      const VF x = hn::LoadU(df, v + g * kScanLanes + k * n);
      const VU bits = hn::BitCast(du, x);
      // A lane whose exponent bits are all set holds a NaN or an infinity.
      special[k] = hn::Or(special[k], hn::VecFromMask(du, hn::Eq(hn::And(bits, exponent), exponent)));
      const VF a = hn::BitCast(df, hn::And(bits, magnitude));
      const VD wide = hn::PromoteTo(dd, x);
      l1[k] = hn::Add(l1[k], hn::PromoteTo(dd, a));
      squares[k] = hn::Add(squares[k], hn::Mul(wide, wide));
      max_abs[k] = hn::IfThenElse(hn::Lt(max_abs[k], a), a, max_abs[k]);
    }
  }
  VU any = hn::Zero(du);
  for (std::size_t k = 0; k < parts; ++k) any = hn::Or(any, special[k]);
  if (!hn::AllFalse(du, hn::Ne(any, hn::Zero(du)))) return false;
  for (std::size_t k = 0; k < parts; ++k) {
    hn::StoreU(l1[k], dd, lanes.l1 + k * n);
    hn::StoreU(squares[k], dd, lanes.squares + k * n);
    hn::StoreU(max_abs[k], df, lanes.max_abs + k * n);
  }
  return true;
}

}  // namespace qn::nn::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif
