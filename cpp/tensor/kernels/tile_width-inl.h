// The width of the product kernels' register tiles, one copy per vector
// target (included by the engine's and the weight gradient's -inl headers).
//
// On a target with 16-lane vectors the tiles also come at half width: 8-lane
// (256-bit) vectors in the same 32 registers. Some cores with the 512-bit
// instructions (AMD Zen 4) run each 512-bit operation as two 256-bit halves
// and spend a vector pipe on every 512-bit broadcast, where a 256-bit
// broadcast is a plain load: there the half-width tiles run 15-25 % faster.
// full_width_tiles_pay() says which width runs.
#if defined(QN_TENSOR_TILE_WIDTH_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QN_TENSOR_TILE_WIDTH_INL_H_
#undef QN_TENSOR_TILE_WIDTH_INL_H_
#else
#define QN_TENSOR_TILE_WIDTH_INL_H_
#endif

#include "hwy/highway.h"
#include "tensor/kernels/kernel_choice.h"

HWY_BEFORE_NAMESPACE();
namespace qn::tensor::detail::HWY_NAMESPACE {

using FullTag = hwy::HWY_NAMESPACE::ScalableTag<float>;
using HalfTag = hwy::HWY_NAMESPACE::CappedTag<float, 8>;
inline constexpr bool kHasHalfWidth = hwy::HWY_NAMESPACE::MaxLanes(FullTag()) > 8;

// Whether this target's tiles run at full width here (always, where it has
// no half width).
inline bool TilesAtFullWidth() {
    if constexpr (kHasHalfWidth)
        return full_width_tiles_pay();
    else
        return true;
}

}  // namespace qn::tensor::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // QN_TENSOR_TILE_WIDTH_INL_H_
