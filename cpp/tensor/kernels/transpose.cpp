// Dispatch of the transposing copy (transpose-inl.h) to the best SIMD target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tensor/kernels/transpose-inl.h"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "tensor/kernels/transpose.h"
#include "tensor/kernels/transpose-inl.h"

#if HWY_ONCE
namespace qn::tensor {

HWY_EXPORT(TransposeStrided);

void transpose_strided(const float* src, std::size_t ld_src, float* dst, std::size_t ld_dst, std::size_t n_i,
                       std::size_t n_j) {
  HWY_DYNAMIC_DISPATCH(TransposeStrided)(src, ld_src, dst, ld_dst, n_i, n_j);
}

void transpose_rows_into(const float* src, std::size_t r, std::size_t c, std::size_t row_begin, std::size_t row_end,
                         float* dst) {
  if (row_begin < row_end) transpose_strided(src + row_begin * c, c, dst + row_begin, r, row_end - row_begin, c);
}

}  // namespace qn::tensor
#endif
