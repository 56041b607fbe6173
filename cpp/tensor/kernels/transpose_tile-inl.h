// The transposing tiles of the copies that turn rows into columns: a plain
// loop and a 4 x 4 tile in registers, compiled once per SIMD target
// (included by the per-target files that copy).
#if defined(QN_TENSOR_TRANSPOSE_TILE_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QN_TENSOR_TRANSPOSE_TILE_INL_H_
#undef QN_TENSOR_TRANSPOSE_TILE_INL_H_
#else
#define QN_TENSOR_TRANSPOSE_TILE_INL_H_
#endif

#include <cstddef>

#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace qn::tensor::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// dst[j * ld_dst + i] = src[i * ld_src + j] for i in [i0, i1), j in [j0, j1).
HWY_INLINE void TransposeScalar(const float* HWY_RESTRICT src, std::size_t ld_src, float* HWY_RESTRICT dst,
                                std::size_t ld_dst, std::size_t i0, std::size_t i1, std::size_t j0, std::size_t j1) {
  for (std::size_t j = j0; j < j1; ++j)
    for (std::size_t i = i0; i < i1; ++i) dst[j * ld_dst + i] = src[i * ld_src + j];
}

#if HWY_TARGET != HWY_SCALAR
// The 4 x 4 tile at (i, j).
HWY_INLINE void Transpose4(const float* HWY_RESTRICT src, std::size_t ld_src, float* HWY_RESTRICT dst,
                           std::size_t ld_dst, std::size_t i, std::size_t j) {
  const hn::FixedTag<float, 4> d;
  const hn::Repartition<double, decltype(d)> dd;
  const float* s = src + i * ld_src + j;
  const auto v0 = hn::LoadU(d, s), v1 = hn::LoadU(d, s + ld_src), v2 = hn::LoadU(d, s + 2 * ld_src),
             v3 = hn::LoadU(d, s + 3 * ld_src);
  const auto t0 = hn::InterleaveLower(d, v0, v1), t1 = hn::InterleaveUpper(d, v0, v1);
  const auto t2 = hn::InterleaveLower(d, v2, v3), t3 = hn::InterleaveUpper(d, v2, v3);
  float* o = dst + j * ld_dst + i;
  hn::StoreU(hn::BitCast(d, hn::InterleaveLower(dd, hn::BitCast(dd, t0), hn::BitCast(dd, t2))), d, o);
  hn::StoreU(hn::BitCast(d, hn::InterleaveUpper(dd, hn::BitCast(dd, t0), hn::BitCast(dd, t2))), d, o + ld_dst);
  hn::StoreU(hn::BitCast(d, hn::InterleaveLower(dd, hn::BitCast(dd, t1), hn::BitCast(dd, t3))), d, o + 2 * ld_dst);
  hn::StoreU(hn::BitCast(d, hn::InterleaveUpper(dd, hn::BitCast(dd, t1), hn::BitCast(dd, t3))), d, o + 3 * ld_dst);
}
#endif

}  // namespace qn::tensor::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // QN_TENSOR_TRANSPOSE_TILE_INL_H_
