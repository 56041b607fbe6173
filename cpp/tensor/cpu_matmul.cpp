/*
 * Computes matrix products on the CPU, through row-by-row loops or the CBLAS library, and applies
 * bias, residual and activation steps in place. The row loops share one driver that splits the
 * output into rows and runs them serially or on the pool. Each output row is written by one call,
 * so threads share no output and the split does not alter the values. The CBLAS path checks sizes
 * first and reports problems as a status instead of computing.
 */
#include "tensor/cpu_matmul.h"

#include <cblas.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include <fmt/format.h>
#include <oneapi/tbb/blocked_range.h>
#include <oneapi/tbb/parallel_for.h>

#include "tensor/backend.h"
#include "tensor/cpu_pool.h"
#include "tensor/determinism.h"

namespace qn::tensor {
namespace {

// Counted in multiply-adds, rows * inner * cols: a 32 x 32 x 32 product is exactly 32768 and
// qualifies, while 31 x 32 x 32 is 31744 and stays serial.
constexpr std::uint64_t kParallelVolume = 32768;

// A product that overflows 64 bits counts as large. The size test comes first, so small products
// never query the pool. Deterministic reduction forces the serial path whatever the size.
bool drivers_parallel(std::size_t rows, std::size_t inner, std::size_t cols) {
    std::uint64_t ri = 0, v = 0;
    bool large = __builtin_mul_overflow(static_cast<std::uint64_t>(rows), inner, &ri) ||
                 __builtin_mul_overflow(ri, static_cast<std::uint64_t>(cols), &v) || v >= kParallelVolume;
    return large && pool_thread_count() >= 2 && !deterministic_reduction();
}

template <class RowFn>
void drive_rows(std::span<float> out, std::span<const float> lhs, std::size_t rows, std::size_t inner,
                std::size_t cols, bool parallel, RowFn&& row_fn) {
    // An empty inner dimension makes each output an empty sum, hence zero. Returning here also
    // keeps the divisions below from dividing by zero.
    if (rows == 0 || inner == 0 || cols == 0) {
        std::fill(out.begin(), out.end(), 0.0f);
        return;
    }
    // The row count comes from the spans, rounded up, and the shorter side wins. With cols = 4 and
    // 10 output values that is 3 rows, the last one clipped to 2 values by the min calls below, so
    // the row kernels must accept short spans.
    const std::size_t n = std::min((out.size() + cols - 1) / cols, (lhs.size() + inner - 1) / inner);
    auto one = [&](std::size_t r) {
        row_fn(out.subspan(r * cols, std::min(cols, out.size() - r * cols)),
               lhs.subspan(r * inner, std::min(inner, lhs.size() - r * inner)));
    };
    if (parallel) {
        oneapi::tbb::parallel_for(oneapi::tbb::blocked_range<std::size_t>(0, n),
                                  [&](const oneapi::tbb::blocked_range<std::size_t>& range) {
                                      for (std::size_t r = range.begin(); r != range.end(); ++r) one(r);
                                  });
    } else {
        for (std::size_t r = 0; r < n; ++r) one(r);
    }
}

// out[c] = out[c] + a * rhs_row[c] over one column block; elementwise, so the
// compiler may vectorise it without changing any value's order of additions.
QN_TENSOR_CLONES void axpy_block(float* out, const float* rhs_row, float a, std::size_t n) {
    for (std::size_t c = 0; c < n; ++c) out[c] = out[c] + a * rhs_row[c];
}

std::string length_mismatch(std::size_t expected, std::size_t got) {
    return fmt::format("destination length mismatch: expected {} elements, got {}", expected, got);
}

}  // namespace

// Adds lhs_row[k] times row k of rhs into the output row. Blocks of 128 columns by 64 rhs rows
// keep the data in use small. For a given column k still rises from 0 to depth, so blocking leaves
// its order of additions, and thus its rounding, unchanged.
void matmul_naive_blocked(std::span<float> out_row, std::span<const float> lhs_row, std::span<const float> rhs,
                          std::size_t inner, std::size_t cols) {
    std::fill(out_row.begin(), out_row.end(), 0.0f);
    if (cols == 0) return;
    const std::size_t width_all = std::min(cols, out_row.size());
    const std::size_t depth = std::min(inner, lhs_row.size());
    for (std::size_t c0 = 0; c0 < width_all; c0 += 128) {
        // 300 columns are taken as 128, 128 and 44.
        const std::size_t width = std::min<std::size_t>(128, width_all - c0);
        for (std::size_t k0 = 0; k0 < depth; k0 += 64) {
            const std::size_t k1 = std::min<std::size_t>(k0 + 64, depth);
            for (std::size_t k = k0; k < k1; ++k) {
                const float a = lhs_row[k];
                if (a == 0.0f) continue;  // +0 and -0: never meets an inf/NaN rhs value
                axpy_block(out_row.data() + c0, rhs.data() + k * cols + c0, a, width);
            }
        }
    }
}

// `packed` holds rhs column by column: column c occupies the `inner` values from c * inner, so
// each output is a dot product over contiguous memory. Columns go four at a time and the rest
// singly: of 10 columns, 0 to 7 form two groups, and 8 and 9 use the tail loop.
void matmul_packed_cpu(std::span<float> out_row, std::span<const float> lhs_row, std::size_t inner, std::size_t cols,
                       std::span<const float> packed) {
    const float* x = lhs_row.data();
    std::size_t c = 0;
    for (; c + 4 <= cols; c += 4) {
        const float* p0 = packed.data() + c * inner;
        const float* p1 = p0 + inner;
        const float* p2 = p1 + inner;
        const float* p3 = p2 + inner;
        // One running sum per column, each adding its products in order of k.
        float a0 = 0.0f, a1 = 0.0f, a2 = 0.0f, a3 = 0.0f;
        for (std::size_t k = 0; k < inner; ++k) {
            const float v = x[k];
            a0 = a0 + v * p0[k];
            a1 = a1 + v * p1[k];
            a2 = a2 + v * p2[k];
            a3 = a3 + v * p3[k];
        }
        out_row[c] = a0;
        out_row[c + 1] = a1;
        out_row[c + 2] = a2;
        out_row[c + 3] = a3;
    }
    for (; c < cols; ++c) {
        const float* col = packed.data() + c * inner;
        float sum = 0.0f;
        if (inner < 4) {
            for (std::size_t k = 0; k < inner; ++k) sum = sum + x[k] * col[k];
        } else {
            // Four partial sums take every fourth product. This order of additions differs from
            // the grouped columns above, so the same data can round differently in the two loops;
            // changing the grouping can change low bits of results.
            float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
            const std::size_t full = inner / 4 * 4;
            for (std::size_t k = 0; k < full; k += 4) {
                s0 = s0 + x[k] * col[k];
                s1 = s1 + x[k + 1] * col[k + 1];
                s2 = s2 + x[k + 2] * col[k + 2];
                s3 = s3 + x[k + 3] * col[k + 3];
            }
            // The partial sums are joined in a fixed order, then the leftovers follow one by one.
            // For inner = 10, full is 8 and products 8 and 9 are added here.
            sum = ((s0 + s1) + s2) + s3;
            for (std::size_t k = full; k < inner; ++k) sum = sum + x[k] * col[k];
        }
        out_row[c] = sum;
    }
}

namespace detail {

// Takes the serial or parallel choice from the caller, whereas matmul_cpu derives it from the
// volume and the settings.
void matmul_cpu_mode(std::span<float> out, std::span<const float> lhs, std::span<const float> rhs, std::size_t rows,
                     std::size_t inner, std::size_t cols, bool parallel) {
    drive_rows(out, lhs, rows, inner, cols, parallel, [&](std::span<float> o, std::span<const float> l) {
        matmul_naive_blocked(o, l, rhs, inner, cols);
    });
}

void matmul_packed_naive_mode(std::span<float> out, std::span<const float> lhs, std::span<const float> packed,
                              std::size_t rows, std::size_t inner, std::size_t cols, bool parallel) {
    drive_rows(out, lhs, rows, inner, cols, parallel, [&](std::span<float> o, std::span<const float> l) {
        matmul_packed_cpu(o, l, inner, cols, packed);
    });
}

}  // namespace detail

void matmul_cpu(std::span<float> out, std::span<const float> lhs, std::span<const float> rhs, std::size_t rows,
                std::size_t inner, std::size_t cols) {
    detail::matmul_cpu_mode(out, lhs, rhs, rows, inner, cols, drivers_parallel(rows, inner, cols));
}

void matmul_packed_naive(std::span<float> out, std::span<const float> lhs, std::span<const float> packed,
                         std::size_t rows, std::size_t inner, std::size_t cols) {
    detail::matmul_packed_naive_mode(out, lhs, packed, rows, inner, cols, drivers_parallel(rows, inner, cols));
}

// Writes factor * transpose(lhs) * rhs, where lhs is k x m, rhs is k x n and out is m x n, all
// row-major. Column i of lhs is read with a step of m, so no transposed copy is needed.
void matmul_lhs_transpose_scaled_cpu(std::span<float> out, std::span<const float> lhs, std::span<const float> rhs,
                                     float factor, std::size_t k, std::size_t m, std::size_t n) {
    if (m == 0 || n == 0) return;
    if (k == 0) {
        // Multiplying by zero rather than storing it matches what the main loop gives for an empty
        // sum: a negative factor yields -0, and an infinite or NaN factor yields NaN.
        std::fill(out.begin(), out.begin() + m * n, factor * 0.0f);
        return;
    }
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            float sum = 0.0f;
            for (std::size_t t = 0; t < k; ++t) sum = sum + lhs[t * m + i] * rhs[t * n + j];
            out[i * n + j] = sum * factor;
        }
    }
}

std::vector<float> matmul_into_vec(std::span<const float> lhs, std::span<const float> rhs, std::size_t rows,
                                   std::size_t inner, std::size_t cols) {
    std::vector<float> out(rows * cols, 0.0f);
    matmul_cpu(out, lhs, rhs, rows, inner, cols);
    return out;
}

// The flags tell how each input is stored; the output is row-major in all cases. On a length
// mismatch the output is left untouched, while the dimension error comes after it has been zeroed.
KernelStatus dense_matmul_into(std::span<float> out, std::span<const float> lhs, std::span<const float> rhs,
                               bool lhs_col_major, bool rhs_col_major, std::size_t rows, std::size_t inner,
                               std::size_t cols) {
    if (out.size() != rows * cols) return std::unexpected(length_mismatch(rows * cols, out.size()));
    std::fill(out.begin(), out.end(), 0.0f);
    if (rows == 0 || inner == 0 || cols == 0) return {};
    // The dimensions are passed to CBLAS as int, so larger ones are refused before the casts below
    // could change their value.
    if (rows > INT_MAX || inner > INT_MAX || cols > INT_MAX)
        return std::unexpected(std::string("matrix dimension exceeds the dense library's 32-bit range"));
    const int m = static_cast<int>(rows), k = static_cast<int>(inner), n = static_cast<int>(cols);
    // A column-major rows x inner matrix has the same memory as a row-major inner x rows one, so
    // it is passed as transposed with leading dimension m instead of k. A 2 x 3 lhs stored by
    // columns thus uses leading dimension 2. For rhs the same swap gives k instead of n.
    cblas_sgemm(CblasRowMajor, lhs_col_major ? CblasTrans : CblasNoTrans, rhs_col_major ? CblasTrans : CblasNoTrans,
                m, n, k, 1.0f, lhs.data(), lhs_col_major ? m : k, rhs.data(), rhs_col_major ? k : n, 0.0f, out.data(),
                n);
    return {};
}

KernelStatus dense_matmul_rowmajor_into(std::span<float> out, std::span<const float> lhs, std::span<const float> rhs,
                                        std::size_t rows, std::size_t inner, std::size_t cols) {
    if (out.size() != rows * cols) return std::unexpected(length_mismatch(rows * cols, out.size()));
    return dense_matmul_into(out, lhs, rhs, false, false, rows, inner, cols);
}

std::expected<std::vector<float>, std::string> dense_matmul_vec(std::span<const float> lhs, std::span<const float> rhs,
                                                                std::size_t rows, std::size_t inner, std::size_t cols) {
    std::vector<float> out(rows * cols, 0.0f);
    if (auto st = dense_matmul_into(out, lhs, rhs, false, false, rows, inner, cols); !st)
        return std::unexpected(st.error());
    return out;
}

// Tanh form of GELU: x/2 * (1 + tanh(0.7978846 * (x + 0.044715 * x^3))). For x = 1, u is about
// 0.8336, its tanh about 0.682, and the result about 0.841. The separate steps fix the order of
// rounding.
float gelu_tanh(float x) {
    const float p = ((x * x) * x) * 0.044715f;
    const float t = p + x;
    const float u = t * 0.7978846f;
    const float h = x * 0.5f;
    return (std::tanh(u) + 1.0f) * h;
}

namespace {
// NaN fails the comparison and becomes 0, as do negative values and -0.
inline float relu(float x) { return x > 0.0f ? x : 0.0f; }
}  // namespace

void add_row_bias_inplace(std::span<float> values, std::size_t rows, std::size_t cols, std::span<const float> bias) {
    // Guards the i % cols below, which would divide by zero. The modulo repeats the bias on each
    // row, so bias must hold at least cols values.
    if (cols == 0) return;
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = bias[i % cols] + values[i];
}

void add_bias_relu_inplace(std::span<float> values, std::size_t rows, std::size_t cols, std::span<const float> bias) {
    if (cols == 0) return;
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = relu(values[i] + bias[i % cols]);
}

void add_bias_gelu_inplace(std::span<float> values, std::size_t rows, std::size_t cols, std::span<const float> bias) {
    if (cols == 0) return;
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = gelu_tanh(values[i] + bias[i % cols]);
}

// The bias repeats per row, but residual is indexed by i directly and needs as many values as
// `values`. Bias is added before residual; swapping them could change the rounding.
void add_bias_residual_relu_inplace(std::span<float> values, std::size_t rows, std::size_t cols,
                                    std::span<const float> bias, std::span<const float> residual) {
    if (cols == 0) return;
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = relu((values[i] + bias[i % cols]) + residual[i]);
}

void add_bias_residual_gelu_inplace(std::span<float> values, std::size_t rows, std::size_t cols,
                                    std::span<const float> bias, std::span<const float> residual) {
    if (cols == 0) return;
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = gelu_tanh((values[i] + bias[i % cols]) + residual[i]);
}

}  // namespace qn::tensor
