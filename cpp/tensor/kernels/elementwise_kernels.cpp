// Run-time dispatch of the element-wise kernels (elementwise_kernels-inl.h)
// to the processor's best SIMD target.
#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here again for each extra SIMD target, so the name must
// be defined before that include. The explicit include further down compiles the kernels for the
// last target, and HWY_ONCE keeps the wrappers below to a single copy.
#define HWY_TARGET_INCLUDE "tensor/kernels/elementwise_kernels-inl.h"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "tensor/kernels/elementwise_kernels-inl.h"

#if HWY_ONCE

#include "tensor/kernels/elementwise_kernels.h"

namespace qn::tensor::detail {

// Each export builds a table of one kernel's per-target versions, which HWY_DYNAMIC_DISPATCH
// indexes. A new kernel needs its export here, in the namespace that encloses the per-target ones,
// before its wrapper.
HWY_EXPORT(KAdd);
HWY_EXPORT(KSub);
HWY_EXPORT(KMul);
HWY_EXPORT(KScaleChecked);
HWY_EXPORT(KScale);
HWY_EXPORT(KRelu);
HWY_EXPORT(KAddScaled);
HWY_EXPORT(KAddScaledBad);
HWY_EXPORT(KMulRow);
HWY_EXPORT(KRowAffine);
HWY_EXPORT(KAddRow);
HWY_EXPORT(KAccumulateRowRange);
HWY_EXPORT(KPlainAccumulateRow);
HWY_EXPORT(KBlockNonFiniteBits);
HWY_EXPORT(KRowGroupSquares);

std::uint32_t k_add(const float* a, const float* b, float* o, std::size_t n) {
  return HWY_DYNAMIC_DISPATCH(KAdd)(a, b, o, n);
}
std::uint32_t k_sub(const float* a, const float* b, float* o, std::size_t n) {
  return HWY_DYNAMIC_DISPATCH(KSub)(a, b, o, n);
}
std::uint32_t k_mul(const float* a, const float* b, float* o, std::size_t n) {
  return HWY_DYNAMIC_DISPATCH(KMul)(a, b, o, n);
}
std::uint32_t k_scale_checked(const float* a, float f, float* o, std::size_t n) {
  return HWY_DYNAMIC_DISPATCH(KScaleChecked)(a, f, o, n);
}
void k_scale(const float* a, float f, float* o, std::size_t n) { HWY_DYNAMIC_DISPATCH(KScale)(a, f, o, n); }
// The check sees outputs only, so a NaN or negative infinity input becomes 0 and goes unreported;
// positive infinity is reported.
std::uint32_t k_relu(const float* a, float* o, std::size_t n) { return HWY_DYNAMIC_DISPATCH(KRelu)(a, o, n); }
void k_add_scaled(float* a, const float* b, float f, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(KAddScaled)(a, b, f, n);
}
// k_add_scaled overwrites a, so a caller that must leave a unchanged on a bad result has to run
// this check first.
std::uint32_t k_add_scaled_bad(const float* a, const float* b, float f, std::size_t n) {
  return HWY_DYNAMIC_DISPATCH(KAddScaledBad)(a, b, f, n);
}
void k_mul_row(const float* a, const float* row, float* o, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(KMulRow)(a, row, o, n);
}
void k_row_affine(const float* a, const float* scale, const float* bias, float* o, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(KRowAffine)(a, scale, bias, o, n);
}
void k_add_row(const float* a, const float* bias, float* o, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(KAddRow)(a, bias, o, n);
}
// With zero rows acc keeps its values and the result is 0.
std::uint32_t k_accumulate_rows(float* acc, const float* x, std::size_t stride, std::size_t rows, std::size_t n) {
  return HWY_DYNAMIC_DISPATCH(KAccumulateRowRange)(acc, x, stride, rows, n);
}
void k_plain_accumulate_row(float* acc, const float* x, std::size_t n) {
  HWY_DYNAMIC_DISPATCH(KPlainAccumulateRow)(acc, x, n);
}
// Values between cols and stride in a row are neither read nor checked.
std::uint32_t block_non_finite_bits(const float* p, std::size_t rows, std::size_t cols, std::size_t stride) {
  return HWY_DYNAMIC_DISPATCH(KBlockNonFiniteBits)(p, rows, cols, stride);
}
// Reads 8 * cols contiguous values and writes exactly eight sums.
void k_row_group_squares(const float* x, std::size_t cols, float* squares) {
  HWY_DYNAMIC_DISPATCH(KRowGroupSquares)(x, cols, squares);
}

}  // namespace qn::tensor::detail

#endif  // HWY_ONCE
