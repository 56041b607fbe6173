// Per-target helpers the network kernels share (see norm_kernels-inl.h and
// activation_kernels-inl.h): full-vector loads and stores and a tracker that
// proves a run of values finite, built on the tensor core's vector blocks
// (tensor/row_simd-inl.h).

#if defined(QN_NN_KERNEL_SUPPORT_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QN_NN_KERNEL_SUPPORT_INL_H_
#undef QN_NN_KERNEL_SUPPORT_INL_H_
#else
#define QN_NN_KERNEL_SUPPORT_INL_H_
#endif

#include <cfloat>
#include <cmath>
#include <cstddef>

#include "hwy/highway.h"
#include "tensor/kernels/row_simd-inl.h"

HWY_BEFORE_NAMESPACE();
namespace qn::nn::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;
// Internal linkage: each file that includes this compiles its own copies.
namespace {

using DF = hn::ScalableTag<float>;
using VF = hn::Vec<DF>;

constexpr std::size_t kLanesF = hn::MaxLanes(DF());

inline bool finite_value(float v) { return std::fabs(v) <= FLT_MAX; }

HWY_INLINE VF load(const float* HWY_RESTRICT p) { return hn::LoadU(DF(), p); }
HWY_INLINE void store(float* HWY_RESTRICT p, VF v) { hn::StoreU(v, DF(), p); }

// Largest magnitude bits seen (the sign bit cleared), lane-wise, over vectors
// of descriptor D.
template <class D = DF>
struct MagnitudeTracker {
  using DBits = hn::RebindToUnsigned<D>;
  hn::Vec<DBits> largest;
  HWY_INLINE MagnitudeTracker() : largest(hn::Zero(DBits())) {}
  HWY_INLINE void see(hn::Vec<D> v) { largest = hn::Max(largest, tensor::detail::HWY_NAMESPACE::MagnitudeBits(D(), v)); }
  // True when no value seen was NaN or infinite.
  HWY_INLINE bool all_finite() const {
    return hn::GetLane(hn::MaxOfLanes(DBits(), largest)) < tensor::detail::HWY_NAMESPACE::kNonFiniteBits;
  }
};

}  // namespace
}  // namespace qn::nn::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // include guard toggled per target
