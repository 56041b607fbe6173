// Softmax, hardmax, layer-norm and GELU-backward row kernels. Each public
// kernel is compiled for AVX-512, AVX2 and baseline x86-64 (target_clones);
// the loops are written element-wise so that every clone vectorises them, and
// the sums that the results depend on are kept as sequential f32 chains (one
// chain per row, several rows interleaved to hide the add latency).
#include "tensor/row_kernels.h"

#include <cmath>
#include <cstring>

#define QN_ROW_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))

namespace qn::tensor::detail {
namespace {

constexpr std::size_t kLanes = 16;  // width of the element-wise partial maxima
constexpr std::size_t kBlockRows = 8;  // rows whose sums run interleaved

// Largest value of x[0..n), n >= 1 (its first position is found separately).
[[gnu::always_inline]] inline float max_of(const float* x, std::size_t n) {
  float acc[kLanes];
  for (std::size_t l = 0; l < kLanes; ++l) acc[l] = x[0];
  std::size_t j = 0;
  for (; j + kLanes <= n; j += kLanes)
    for (std::size_t l = 0; l < kLanes; ++l) acc[l] = x[j + l] > acc[l] ? x[j + l] : acc[l];
  float m = acc[0];
  for (std::size_t l = 1; l < kLanes; ++l) m = acc[l] > m ? acc[l] : m;
  for (; j < n; ++j) m = x[j] > m ? x[j] : m;
  return m;
}

// First index whose value equals m: the position a left-to-right scan that
// replaces only on strictly greater values settles on.
[[gnu::always_inline]] inline std::size_t first_index_of(const float* x, std::size_t n, float m) {
  for (std::size_t j = 0; j < n; ++j)
    if (x[j] == m) return j;
  return 0;
}

// prob rows of a block: e_j = exp(x_j - m) and the sums in index order, then one
// reciprocal per row. kFused: the fused row kernel (mask written; a row whose
// sum is not positive and finite stays zero); otherwise plain row softmax.
template <std::size_t R, bool kFused>
[[gnu::always_inline]] inline void softmax_block(const float* in, float* prob, float* mask,
                                                 std::size_t cols) {
  float sum[R];
  for (std::size_t i = 0; i < R; ++i) {
    const float* x = in + i * cols;
    float* e = prob + i * cols;
    const float m = max_of(x, cols);
    if constexpr (kFused) mask[i * cols + first_index_of(x, cols, m)] = 1.0f;
    for (std::size_t j = 0; j < cols; ++j) e[j] = exp_f32(x[j] - m);
    sum[i] = 0.0f;
  }
  for (std::size_t j = 0; j < cols; ++j)
    for (std::size_t i = 0; i < R; ++i) sum[i] += prob[i * cols + j];
  for (std::size_t i = 0; i < R; ++i) {
    float* e = prob + i * cols;
    const float s = sum[i];
    float inv;
    if constexpr (kFused) {
      inv = (s > 0.0f && std::isfinite(s)) ? 1.0f / s : 0.0f;
    } else {
      inv = 1.0f / s;
    }
    if (kFused && !(inv > 0.0f)) {
      std::memset(e, 0, cols * sizeof(float));
      continue;
    }
    for (std::size_t j = 0; j < cols; ++j) e[j] *= inv;
  }
}

template <bool kFused>
[[gnu::always_inline]] inline void softmax_rows(const float* in, float* prob, float* mask,
                                                std::size_t row_begin, std::size_t row_end,
                                                std::size_t cols) {
  if (cols == 0) return;
  std::size_t r = row_begin;
  for (; r + kBlockRows <= row_end; r += kBlockRows) {
    const std::size_t off = r * cols;
    softmax_block<kBlockRows, kFused>(in + off, prob + off, kFused ? mask + off : nullptr, cols);
  }
  for (; r < row_end; ++r) {
    const std::size_t off = r * cols;
    softmax_block<1, kFused>(in + off, prob + off, kFused ? mask + off : nullptr, cols);
  }
}

// ---- layer normalisation ----

// One row with every check of the reference arithmetic, in its order.
std::optional<RowFailure> layer_norm_row_checked(const float* x, const float* r,
                                                 const float* gamma, const float* beta,
                                                 float epsilon, float* out, std::size_t cols) {
  float sum = 0.0f;
  float sumsq = 0.0f;
  for (std::size_t k = 0; k < cols; ++k) {
    const float v = r ? x[k] + r[k] : x[k];
    if (!std::isfinite(v)) return RowFailure{"layer_norm_value", v};
    sum += v;
    if (!std::isfinite(sum)) return RowFailure{"layer_norm_sum", sum};
    sumsq += v * v;
    if (!std::isfinite(sumsq)) return RowFailure{"layer_norm_sumsq", sumsq};
  }
  const float n = static_cast<float>(cols);
  const float mean = sum / n;
  if (!std::isfinite(mean)) return RowFailure{"layer_norm_mean", mean};
  const float variance = sumsq / n - mean * mean;
  if (!std::isfinite(variance)) return RowFailure{"layer_norm_variance", variance};
  const float denom = std::sqrt(std::fmax(variance, 0.0f) + epsilon);
  if (!std::isfinite(denom)) return RowFailure{"layer_norm_denom", denom};
  for (std::size_t k = 0; k < cols; ++k) {
    const float v = r ? x[k] + r[k] : x[k];
    const float normed = (v - mean) / denom;
    if (!std::isfinite(normed)) return RowFailure{"layer_norm_normed", normed};
    const float y = normed * gamma[k] + beta[k];
    if (!std::isfinite(y)) return RowFailure{"layer_norm_output", y};
    out[k] = y;
  }
  return std::nullopt;
}

[[gnu::always_inline]] inline std::uint32_t non_finite_bits(float y) {
  return (std::bit_cast<std::uint32_t>(y) & 0x7f800000u) == 0x7f800000u;
}

// R rows at once without per-element branches. Returns false when any value
// of the block may have failed a check; the caller then reruns the block with
// layer_norm_row_checked, which finds the exact failure (every check that can
// fail leaves a non-finite trace in the sums or the outputs).
template <std::size_t R, bool kResidual>
[[gnu::always_inline]] inline bool layer_norm_block(const float* x, const float* res,
                                                    const float* gamma, const float* beta,
                                                    float epsilon, float* out, std::size_t cols) {
  float sum[R];
  float sumsq[R];
  for (std::size_t i = 0; i < R; ++i) sum[i] = sumsq[i] = 0.0f;
  for (std::size_t k = 0; k < cols; ++k) {
    for (std::size_t i = 0; i < R; ++i) {
      const float v = kResidual ? x[i * cols + k] + res[i * cols + k] : x[i * cols + k];
      sum[i] += v;
      sumsq[i] += v * v;
    }
  }
  const float n = static_cast<float>(cols);
  for (std::size_t i = 0; i < R; ++i) {
    if (!std::isfinite(sum[i]) || !std::isfinite(sumsq[i])) return false;
    const float mean = sum[i] / n;
    const float variance = sumsq[i] / n - mean * mean;
    const float denom = std::sqrt(std::fmax(variance, 0.0f) + epsilon);
    if (!std::isfinite(mean) || !std::isfinite(variance) || !std::isfinite(denom)) return false;
    const float* xr = x + i * cols;
    const float* rr = kResidual ? res + i * cols : nullptr;
    float* o = out + i * cols;
    std::uint32_t bad = 0;
    for (std::size_t k = 0; k < cols; ++k) {
      const float v = kResidual ? xr[k] + rr[k] : xr[k];
      const float y = ((v - mean) / denom) * gamma[k] + beta[k];
      bad |= non_finite_bits(y);
      o[k] = y;
    }
    if (bad) return false;
  }
  return true;
}

template <bool kResidual>
[[gnu::always_inline]] inline std::optional<RowFailure> layer_norm_all(
    const float* x, const float* res, const float* gamma, const float* beta, float epsilon,
    float* out, std::size_t rows, std::size_t cols) {
  std::size_t r = 0;
  for (; r < rows; r += kBlockRows) {
    const std::size_t n = rows - r < kBlockRows ? rows - r : kBlockRows;
    const std::size_t off = r * cols;
    const float* rb = kResidual ? res + off : nullptr;
    bool ok = n == kBlockRows
                  ? layer_norm_block<kBlockRows, kResidual>(x + off, rb, gamma, beta, epsilon,
                                                            out + off, cols)
                  : false;
    if (ok) continue;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t o = off + i * cols;
      if (n < kBlockRows && layer_norm_block<1, kResidual>(x + o, kResidual ? res + o : nullptr,
                                                          gamma, beta, epsilon, out + o, cols))
        continue;
      if (auto failure = layer_norm_row_checked(x + o, kResidual ? res + o : nullptr, gamma,
                                                beta, epsilon, out + o, cols))
        return failure;
    }
  }
  return std::nullopt;
}

}  // namespace

QN_ROW_CLONES
void row_softmax_rows(const float* in, float* out, std::size_t rows, std::size_t cols) {
  softmax_rows<false>(in, out, nullptr, 0, rows, cols);
}

QN_ROW_CLONES
void softmax_hardmax_rows(const float* in, float* prob, float* mask, std::size_t row_begin,
                          std::size_t row_end, std::size_t cols) {
  softmax_rows<true>(in, prob, mask, row_begin, row_end, cols);
}

QN_ROW_CLONES
void hardmax_mask_rows(const float* in, float* mask, std::size_t row_begin, std::size_t row_end,
                       std::size_t cols) {
  if (cols == 0) return;
  for (std::size_t r = row_begin; r < row_end; ++r) {
    const float* x = in + r * cols;
    mask[r * cols + first_index_of(x, cols, max_of(x, cols))] = 1.0f;
  }
}

QN_ROW_CLONES
std::optional<RowFailure> layer_norm_rows(const float* x, const float* residual,
                                          const float* gamma, const float* beta, float epsilon,
                                          float* out, std::size_t rows, std::size_t cols) {
  if (residual) return layer_norm_all<true>(x, residual, gamma, beta, epsilon, out, rows, cols);
  return layer_norm_all<false>(x, nullptr, gamma, beta, epsilon, out, rows, cols);
}

void gelu_backward_values(const float* z, const float* grad, float* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const float x = z[i];
    const float x2 = x * x;
    const float u = ((x * 0.044715f) * x2 + x) * 0.7978846f;
    const float t = std::tanh(u);
    const float a = (t + 1.0f) * 0.5f;
    const float c = ((1.0f - t * t) * (x * 0.5f)) * 0.7978846f;
    out[i] = ((x2 * 0.134145f + 1.0f) * c + a) * grad[i];
  }
}

}  // namespace qn::tensor::detail
