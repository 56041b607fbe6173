// Dispatch of the row-sum kernel (row_sums-inl.h) to the best SIMD target.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tensor/kernels/row_sums-inl.h"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "tensor/kernels/row_sums-inl.h"

#if HWY_ONCE
namespace qn::tensor::detail {

HWY_EXPORT(RowSums);

void row_sums(const float* p, std::size_t stride, std::size_t rows, std::size_t cols, float* out,
              std::size_t job_values) {
  HWY_DYNAMIC_DISPATCH(RowSums)(p, stride, rows, cols, out, job_values);
}

}  // namespace qn::tensor::detail
#endif
