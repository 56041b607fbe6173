// Dispatch of the transposing copy (transpose-inl.h) to the best SIMD target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tensor/kernels/transpose-inl.h"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "tensor/kernels/packed.h"
#include "tensor/kernels/transpose-inl.h"

#if HWY_ONCE
namespace qn::tensor {

HWY_EXPORT(TransposeRowsInto);

void transpose_rows_into(const float* src, std::size_t r, std::size_t c, std::size_t row_begin, std::size_t row_end,
                         float* dst) {
  HWY_DYNAMIC_DISPATCH(TransposeRowsInto)(src, r, c, row_begin, row_end, dst);
}

}  // namespace qn::tensor
#endif
