// Plain CPU matrix-multiply kernels ("naive"), the dense-library calls
// ("faer", OpenBLAS through CBLAS) and the in-place epilogues of the fused
// products.
//
// Matrices are contiguous f32 lists: lhs rows x inner row-major, row-major
// rhs inner x cols, packed rhs column-major ((k, c) at c x inner + k), output
// rows x cols row-major. Every product and sum is rounded separately (no
// fused multiply-add) in the orders documented per kernel, and each output
// row is computed whole by one thread, so results do not depend on the
// number of threads. The kernels check nothing their callers have checked.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace qn::tensor {

using KernelStatus = std::expected<void, std::string>;

// Row drivers: zero-fill on an empty dimension; rows on the pool when it has
// two or more threads, rows x inner x cols >= 32768 and deterministic
// reduction is off; otherwise sequentially.
void matmul_cpu(std::span<float> out, std::span<const float> lhs, std::span<const float> rhs, std::size_t rows,
                std::size_t inner, std::size_t cols);
void matmul_packed_naive(std::span<float> out, std::span<const float> lhs, std::span<const float> packed,
                         std::size_t rows, std::size_t inner, std::size_t cols);

// One output row with a row-major rhs: ascending-k sums that skip zero lhs
// values (so 0 x inf never poisons a sum), in 128-column x 64-depth blocks.
void matmul_naive_blocked(std::span<float> out_row, std::span<const float> lhs_row, std::span<const float> rhs,
                          std::size_t inner, std::size_t cols);

// One output row with a packed rhs: columns in groups of four, each an
// ascending-k sum; the last cols mod 4 columns with four partial sums
// combined ((s0 + s1) + s2) + s3, then the tail. Zero lhs values count.
void matmul_packed_cpu(std::span<float> out_row, std::span<const float> lhs_row, std::size_t inner, std::size_t cols,
                       std::span<const float> packed);

inline constexpr std::size_t kNoIndex = static_cast<std::size_t>(-1);

// out (m x n) = (lhs^T x rhs) x factor with lhs k x m and rhs k x n, row-major;
// k = 0 gives factor x 0.0. Each value is the ascending-k sum from 0.0 times
// factor, bit for bit that of the plain triple loop; blocks of the output run
// on the pool when the product is large (sequential in deterministic mode).
// With `first_non_finite` set, it receives the row-major index of the first
// value that is not finite (kNoIndex if none), found while each block is
// still in cache. With `plus_zero` each value is then added to +0 (a -0
// becomes +0: the values a cleared sum holds after adding the product);
// `largest` receives the largest magnitude stored (NaN's or infinity's bits
// when a value is not finite).
void matmul_lhs_transpose_scaled_cpu(std::span<float> out, std::span<const float> lhs, std::span<const float> rhs,
                                     float factor, std::size_t k, std::size_t m, std::size_t n,
                                     std::size_t* first_non_finite = nullptr, bool plus_zero = false,
                                     float* largest = nullptr);

std::vector<float> matmul_into_vec(std::span<const float> lhs, std::span<const float> rhs, std::size_t rows,
                                   std::size_t inner, std::size_t cols);


// output <- lhs x rhs through cblas_sgemm. A column-major flag reads that
// operand column-major. Fails only when the output is not rows x cols long
// ("destination length mismatch: expected {} elements, got {}"). The output is
// cut into tiles computed by single-threaded library calls on the shared pool;
// every value is computed by one call over the whole inner dimension. The
// library may pick other kernels for other tile shapes (a ragged edge tile
// with a column-major rhs can differ in the last bits), so the grid is a
// function of the shape and the machine only, never of the thread count.
// With `first_non_finite` set, it receives the
// row-major index of the first value that is not finite (kNoIndex if none),
// found while each tile is still in cache. A column-major rhs may come with
// `rhs_row_major`, the same values in row-major order (inner x cols), which
// the library reads instead where that is faster: its small-product tiles
// read row-major values up to twice as fast. Without it, a small rhs of a
// product of many rows is copied into row-major order for those tiles.
KernelStatus dense_matmul_into(std::span<float> out, std::span<const float> lhs, std::span<const float> rhs,
                               bool lhs_col_major, bool rhs_col_major, std::size_t rows, std::size_t inner,
                               std::size_t cols, std::size_t* first_non_finite = nullptr,
                               std::span<const float> rhs_row_major = {});
KernelStatus dense_matmul_rowmajor_into(std::span<float> out, std::span<const float> lhs, std::span<const float> rhs,
                                        std::size_t rows, std::size_t inner, std::size_t cols);
// The epilogue applied to each dense tile while it is in cache: v becomes
// act((v + bias[c]) + residual[i]) (without the residual when it is empty),
// or bias[c] + v with no activation: the same per-value arithmetic as the
// in-place epilogues below.
enum class DenseActivation { None, Relu, Gelu };
struct DenseEpilogue {
    std::span<const float> bias;      // cols values
    std::span<const float> residual;  // rows x cols values, or empty (always empty without an activation)
    DenseActivation act = DenseActivation::None;
};
// dense_matmul_into (row-major lhs) followed by the epilogue, both per tile;
// the non-finite index (when asked) is that of the final values.
KernelStatus dense_matmul_epilogue_into(std::span<float> out, std::span<const float> lhs, std::span<const float> rhs,
                                        bool rhs_col_major, std::size_t rows, std::size_t inner, std::size_t cols,
                                        const DenseEpilogue& epilogue, std::size_t* first_non_finite,
                                        std::span<const float> rhs_row_major = {});

namespace detail {
// Tile edges (rows, cols) of one dense product; a function of the shape only.
struct DenseTiles {
    std::size_t rows = 0;
    std::size_t cols = 0;
};
DenseTiles dense_tiles(std::size_t rows, std::size_t inner, std::size_t cols);
// The core count the grids are cut for: the machine's online processors
// (whatever the process's CPU set), clamped to 8..64.
std::size_t dense_grid_cores();
// dense_matmul_into with the given tile edges (tests compare tilings), and
// optionally an epilogue applied to each tile.
KernelStatus dense_matmul_tiled(std::span<float> out, std::span<const float> lhs, std::span<const float> rhs,
                                bool lhs_col_major, bool rhs_col_major, std::size_t rows, std::size_t inner,
                                std::size_t cols, DenseTiles tiles, std::size_t* first_non_finite,
                                const DenseEpilogue* epilogue = nullptr, std::span<const float> rhs_row_major = {});
// One single-threaded library call on strided operands, for a caller that
// cuts its own tiles: c (rows x cols, row stride ldc) = a b, where a is
// rows x inner (row-major with row stride lda, or with `a_col_major` stored
// as its transpose, inner x rows with row stride lda) and b is inner x cols
// (row-major, row stride ldb). Every value of c is written. Returns
// the row-major index, in the rows x cols block, of its first non-finite
// value (kNoIndex if none), found while the block is in cache.
std::expected<std::size_t, std::string> dense_matmul_block(float* c, std::size_t ldc, const float* a, std::size_t lda,
                                                           bool a_col_major, const float* b, std::size_t ldb,
                                                           std::size_t rows, std::size_t inner, std::size_t cols);
}  // namespace detail

std::expected<std::vector<float>, std::string> dense_matmul_vec(std::span<const float> lhs, std::span<const float> rhs,
                                                                std::size_t rows, std::size_t inner, std::size_t cols);

// Epilogues: one pass in row-major order, column c = index mod cols. The bias
// comes before the residual; the activation is last.
void add_row_bias_inplace(std::span<float> values, std::size_t rows, std::size_t cols, std::span<const float> bias);
void add_bias_relu_inplace(std::span<float> values, std::size_t rows, std::size_t cols, std::span<const float> bias);
void add_bias_gelu_inplace(std::span<float> values, std::size_t rows, std::size_t cols, std::span<const float> bias);
void add_bias_residual_relu_inplace(std::span<float> values, std::size_t rows, std::size_t cols,
                                    std::span<const float> bias, std::span<const float> residual);
void add_bias_residual_gelu_inplace(std::span<float> values, std::size_t rows, std::size_t cols,
                                    std::span<const float> bias, std::span<const float> residual);

// The tanh form of GELU in single precision:
// (tanh((x + x^3 * 0.044715) * 0.7978846) + 1) * (x * 0.5).
float gelu_tanh(float x);

namespace detail {
// Row driver with the parallel decision made by the caller (tests use it to
// compare modes).
void matmul_cpu_mode(std::span<float> out, std::span<const float> lhs, std::span<const float> rhs, std::size_t rows,
                     std::size_t inner, std::size_t cols, bool parallel);
void matmul_packed_naive_mode(std::span<float> out, std::span<const float> lhs, std::span<const float> packed,
                              std::size_t rows, std::size_t inner, std::size_t cols, bool parallel);
}  // namespace detail

}  // namespace qn::tensor
