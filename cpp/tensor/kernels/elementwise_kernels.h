// Element-wise map, accumulation and finiteness-scan kernels behind the
// elementwise operations, the reductions and the finiteness checks, written
// once with Highway (elementwise_kernels-inl.h) and dispatched at run time to
// the processor's best SIMD target; every target gives the same bits.
//
// The checked kernels return bit 31 set when some value they check is NaN or
// infinite, 0 otherwise. Internal to the tensor library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qn::tensor::detail {

// o[i] = a[i] + b[i], a[i] - b[i], a[i] * b[i]; the outputs checked.
std::uint32_t k_add(const float* a, const float* b, float* o, std::size_t n);
std::uint32_t k_sub(const float* a, const float* b, float* o, std::size_t n);
std::uint32_t k_mul(const float* a, const float* b, float* o, std::size_t n);
// o[i] = a[i] * f, checked or not.
std::uint32_t k_scale_checked(const float* a, float f, float* o, std::size_t n);
void k_scale(const float* a, float f, float* o, std::size_t n);
// o[i] = a[i] > 0 ? a[i] : 0 (NaN becomes 0); the outputs checked.
std::uint32_t k_relu(const float* a, float* o, std::size_t n);
// a[i] = a[i] + (b[i] * f), the product rounded first.
void k_add_scaled(float* a, const float* b, float f, std::size_t n);
// Checks every b[i] * f and a[i] + (b[i] * f) without writing.
std::uint32_t k_add_scaled_bad(const float* a, const float* b, float f, std::size_t n);
// o[j] = row[j] * a[j]; o[j] = (a[j] * scale[j]) + bias[j]; o[j] = bias[j] + a[j].
void k_mul_row(const float* a, const float* row, float* o, std::size_t n);
void k_row_affine(const float* a, const float* scale, const float* bias, float* o, std::size_t n);
void k_add_row(const float* a, const float* bias, float* o, std::size_t n);
// acc[j] += x[j] of `rows` rows `stride` apart in order, all checked; one row,
// unchecked.
std::uint32_t k_accumulate_rows(float* acc, const float* x, std::size_t stride, std::size_t rows, std::size_t n);
void k_plain_accumulate_row(float* acc, const float* x, std::size_t n);
// Checks rows x cols values, rows `stride` apart.
std::uint32_t block_non_finite_bits(const float* p, std::size_t rows, std::size_t cols, std::size_t stride);
// The sums of squares of eight consecutive rows of `cols` values, each from
// -0.0 in ascending column order.
void k_row_group_squares(const float* x, std::size_t cols, float* squares);

}  // namespace qn::tensor::detail
