// The width of the product kernels' register tiles, one copy per vector
// target (included by the engine's and the weight gradient's -inl headers).
//
// On a target with 16-lane vectors the tiles also come at half width: 8-lane
// (256-bit) vectors in the same 32 registers. Some cores with the 512-bit
// instructions (AMD Zen 4) run each 512-bit operation as two 256-bit halves
// and spend a vector pipe on every separate 512-bit broadcast, where a
// 256-bit broadcast is a plain load; the full-width tiles therefore take
// their left values through MulBroadcast, as loads. full_width_tiles_pay()
// says which width runs.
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

// b x (the value at p in every lane): one rounded product per lane, the
// same bits as Mul(Set(d, *p), b). On 16-lane x86 vectors the multiply takes
// the value straight from memory as an embedded broadcast: a separate 512-bit
// broadcast costs a vector pipe on cores that split 512-bit operations (Zen
// 4), where a 6 x 4 tile then runs at 87-92 instead of 100-111 GFLOP/s; the
// embedded form is a load. (GCC would materialise one broadcast per row and
// reuse it, hence the assembly.)
template <class D>
HWY_INLINE hwy::HWY_NAMESPACE::Vec<D> MulBroadcast(D d, const float* HWY_RESTRICT p,
                                                   hwy::HWY_NAMESPACE::Vec<D> b) {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX3
  if constexpr (hwy::HWY_NAMESPACE::MaxLanes(D()) == 16) {
    __m512 r;
    asm("vmulps %1%{1to16%}, %2, %0" : "=v"(r) : "m"(*p), "v"(b.raw));
    return hwy::HWY_NAMESPACE::Vec<D>{r};
  }
#endif
  return hwy::HWY_NAMESPACE::Mul(hwy::HWY_NAMESPACE::Set(d, *p), b);
}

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
