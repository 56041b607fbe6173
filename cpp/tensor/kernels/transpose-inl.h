// Row-major to column-major copies, compiled once per SIMD target (included
// by transpose.cpp through hwy/foreach_target.h).
//
// Values move in 4 x 4 tiles: four 16-byte loads of four rows, a transpose
// in registers, four 16-byte stores into four rows of the destination. The
// tiles of a 32 x 32 square are taken column group by column group: the
// group's four destination rows (two lines each) are filled by consecutive
// stores, and the square's source lines are read again from cache for each
// group. A row length that is a multiple of 4 KiB puts every source and
// destination line in one set of the first-level cache; the square keeps few
// lines in flight, where a plain loop writes to every column of the band in
// turn (about eight times slower at 1024 x 1024). Blocks of such rows of up
// to 2^20 values go through a local buffer square by square instead (see
// TransposeStrided). A copy has no arithmetic: the result is the same on
// every target.
#if defined(QN_TENSOR_TRANSPOSE_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QN_TENSOR_TRANSPOSE_INL_H_
#undef QN_TENSOR_TRANSPOSE_INL_H_
#else
#define QN_TENSOR_TRANSPOSE_INL_H_
#endif

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "hwy/highway.h"
#include "tensor/kernels/transpose_tile-inl.h"

HWY_BEFORE_NAMESPACE();
namespace qn::tensor::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The n_i x n_j block at src (row stride ld_src) written transposed at dst
// (row stride ld_dst): dst[j * ld_dst + i] = src[i * ld_src + j].
HWY_NOINLINE void TransposeStrided(const float* HWY_RESTRICT src, std::size_t ld_src, float* HWY_RESTRICT dst,
                                   std::size_t ld_dst, std::size_t n_i, std::size_t n_j) {
#if HWY_TARGET == HWY_SCALAR
  TransposeScalar(src, ld_src, dst, ld_dst, 0, n_i, 0, n_j);
#else
  constexpr std::size_t kSquare = 32;
  const std::size_t j4 = n_j / 4 * 4;
  // Source rows a multiple of 4 KiB apart all fall into one set of the
  // first-level cache, too few ways for a square's 32 rows, and each line
  // is then fetched again for every column group: a block of up to 2^20
  // values goes square by square through a local buffer instead, its source
  // lines read whole four rows at a time and its destination rows written
  // whole (one core of a Zen 4: 1024 x 1024 in 0.30-0.55 against 0.74-0.87
  // ms, 32 x 1024 in 7 against 23 us). Larger blocks measured twice as
  // slow that way (2048 x 1024: 4.1-4.2 against 1.7-2.4 ms), so they keep
  // the column-group order.
  const bool buffered = ld_src % 1024 == 0 && n_i * ld_src <= (std::size_t{1} << 20);
  for (std::size_t i0 = 0; i0 < n_i; i0 += kSquare) {
    const std::size_t i1 = std::min(n_i, i0 + kSquare);
    const std::size_t i4 = i0 + (i1 - i0) / 4 * 4;
    for (std::size_t j0 = 0; j0 < j4; j0 += kSquare) {
      const std::size_t j1 = std::min(j4, j0 + kSquare);
      if (buffered) {
        alignas(64) float square[kSquare * kSquare];
        const float* s0 = src + i0 * ld_src + j0;
        for (std::size_t i = i0; i < i4; i += 4)
          for (std::size_t j = j0; j < j1; j += 4) Transpose4(s0, ld_src, square, kSquare, i - i0, j - j0);
        TransposeScalar(s0, ld_src, square, kSquare, i4 - i0, i1 - i0, 0, j1 - j0);
        // A whole square's rows are copied with a fixed length (inlined moves).
        auto write_rows = [&](std::size_t width) {
          for (std::size_t j = j0; j < j1; ++j)
            std::memcpy(dst + j * ld_dst + i0, square + (j - j0) * kSquare, width * sizeof(float));
        };
        if (i1 - i0 == kSquare) write_rows(kSquare);
        else write_rows(i1 - i0);
        continue;
      }
      for (std::size_t j = j0; j < j1; j += 4) {
        for (std::size_t i = i0; i < i4; i += 4) Transpose4(src, ld_src, dst, ld_dst, i, j);
        TransposeScalar(src, ld_src, dst, ld_dst, i4, i1, j, j + 4);
      }
    }
    TransposeScalar(src, ld_src, dst, ld_dst, i0, i1, j4, n_j);
  }
#endif
}

}  // namespace qn::tensor::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // QN_TENSOR_TRANSPOSE_INL_H_
