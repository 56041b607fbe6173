// Softmax, hardmax, layer-norm and GELU-backward row kernels. Each public
// kernel is compiled for AVX-512, AVX2 and baseline x86-64 (target_clones);
// the loops are written element-wise so that every clone vectorises them, and
// the sums that the results depend on are kept as sequential f32 chains (one
// chain per row, sixteen rows sharing one vector through 16 x 16 transposes).
#include "tensor/row_kernels.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <utility>

#include "tensor/cpu_pool.h"
#include "tensor/tanh_f32.h"

#pragma GCC diagnostic ignored "-Wpsabi"  // V16 values stay inside inlined code

#ifndef QN_NO_TARGET_CLONES
#define QN_ROW_CLONES __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define QN_ROW_CLONES
#endif

namespace qn::tensor::detail {
namespace {

constexpr std::size_t kLanes = 16;  // width of the element-wise partial maxima
constexpr std::size_t kBlockRows = 16;  // rows whose sums share one V16 (softmax and layer norm)

[[gnu::always_inline]] inline V16 load16(const float* p) {
  V16 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

constexpr std::uint32_t kMagnitudeMask = 0x7fffffffu;
constexpr std::uint32_t kNonFiniteBits = 0x7f800000u;  // |bits| at least this: NaN or infinite

// Largest value of x[0..n), n >= 1 (its first position is found separately).
// Four independent accumulators hide the latency of the lane-wise maximum.
// kCheck: also raises *largest_magnitude to the largest |x| as bits, which is
// at least kNonFiniteBits exactly when some value is NaN or infinite.
template <bool kCheck = false>
[[gnu::always_inline]] inline float max_of(const float* x, std::size_t n,
                                           std::uint32_t* largest_magnitude = nullptr) {
  std::size_t j = 0;
  float m = x[0];
  std::uint32_t mag = 0;
  if (n >= 4 * kLanes) {
    // Every lane starts from x[0] and takes only strictly greater values, as
    // the left-to-right scan does: a NaN never displaces a lane's maximum, and
    // a NaN at x[0] stays the maximum.
    const V16 l0 = load16(x), l1 = load16(x + kLanes), l2 = load16(x + 2 * kLanes),
              l3 = load16(x + 3 * kLanes);
    const V16 first = V16{} + x[0];
    V16 a0 = l0 > first ? l0 : first, a1 = l1 > first ? l1 : first,
        a2 = l2 > first ? l2 : first, a3 = l3 > first ? l3 : first;
    V16u g0 = (V16u)l0 & kMagnitudeMask, g1 = (V16u)l1 & kMagnitudeMask,
         g2 = (V16u)l2 & kMagnitudeMask, g3 = (V16u)l3 & kMagnitudeMask;
    for (j = 4 * kLanes; j + 4 * kLanes <= n; j += 4 * kLanes) {
      const V16 v0 = load16(x + j), v1 = load16(x + j + kLanes),
                v2 = load16(x + j + 2 * kLanes), v3 = load16(x + j + 3 * kLanes);
      a0 = v0 > a0 ? v0 : a0;
      a1 = v1 > a1 ? v1 : a1;
      a2 = v2 > a2 ? v2 : a2;
      a3 = v3 > a3 ? v3 : a3;
      if constexpr (kCheck) {
        const V16u m0 = (V16u)v0 & kMagnitudeMask, m1 = (V16u)v1 & kMagnitudeMask,
                   m2 = (V16u)v2 & kMagnitudeMask, m3 = (V16u)v3 & kMagnitudeMask;
        g0 = m0 > g0 ? m0 : g0;
        g1 = m1 > g1 ? m1 : g1;
        g2 = m2 > g2 ? m2 : g2;
        g3 = m3 > g3 ? m3 : g3;
      }
    }
    a0 = a1 > a0 ? a1 : a0;
    a2 = a3 > a2 ? a3 : a2;
    a0 = a2 > a0 ? a2 : a0;
    for (std::size_t l = 0; l < kLanes; ++l) m = a0[l] > m ? a0[l] : m;
    if constexpr (kCheck) {
      g0 = g1 > g0 ? g1 : g0;
      g2 = g3 > g2 ? g3 : g2;
      g0 = g2 > g0 ? g2 : g0;
      for (std::size_t l = 0; l < kLanes; ++l) mag = g0[l] > mag ? g0[l] : mag;
    }
  }
  for (; j < n; ++j) {
    m = x[j] > m ? x[j] : m;
    if constexpr (kCheck) {
      const std::uint32_t b = std::bit_cast<std::uint32_t>(x[j]) & kMagnitudeMask;
      mag = b > mag ? b : mag;
    }
  }
  if constexpr (kCheck) *largest_magnitude = mag > *largest_magnitude ? mag : *largest_magnitude;
  return m;
}

// 16 x 16 transpose by swapping off-diagonal blocks of 8, 4, 2 and 1.
template <int B, int... L>
[[gnu::always_inline]] inline V16 swap_low(V16 a, V16 b, std::integer_sequence<int, L...>) {
  return __builtin_shufflevector(a, b, (((L & B) == 0) ? L : 16 + L - B)...);
}
template <int B, int... L>
[[gnu::always_inline]] inline V16 swap_high(V16 a, V16 b, std::integer_sequence<int, L...>) {
  return __builtin_shufflevector(a, b, (((L & B) == 0) ? L + B : 16 + L)...);
}
template <int B>
[[gnu::always_inline]] inline void transpose_stage(V16* r) {
  constexpr auto lanes = std::make_integer_sequence<int, 16>{};
  for (int i = 0; i < 16; ++i) {
    if (i & B) continue;
    const V16 a = r[i], b = r[i + B];
    r[i] = swap_low<B>(a, b, lanes);
    r[i + B] = swap_high<B>(a, b, lanes);
  }
}
typedef float V8 __attribute__((vector_size(32)));

[[gnu::always_inline]] inline V8 load8(const float* p) {
  V8 v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

// Lanes 0-7 from lo, 8-15 from hi.
[[gnu::always_inline]] inline V16 join8(V8 lo, V8 hi) {
  return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
}

// Loads the 16 x 16 tile at p (rows `stride` apart) in the state the first
// transpose stage (swapping blocks of 8) would leave it: vector i < 8 holds
// the first halves of rows i and i + 8, vector i + 8 their second halves.
// Each vector joins two half-width loads (one shuffle, as that stage's
// permutes took); with rows aligned to 16 bytes only, half as many of these
// loads cross a cache line as full-width loads would.
[[gnu::always_inline]] inline void load_tile_swapped8(const float* p, std::size_t stride, V16* r) {
  for (std::size_t i = 0; i < 8; ++i) {
    const float* a = p + i * stride;
    const float* b = p + (i + 8) * stride;
    r[i] = join8(load8(a), load8(b));
    r[i + 8] = join8(load8(a + 8), load8(b + 8));
  }
}

// The remaining stages of the 16 x 16 transpose after load_tile_swapped8.
[[gnu::always_inline]] inline void transpose16_after8(V16* r) {
  transpose_stage<4>(r);
  transpose_stage<2>(r);
  transpose_stage<1>(r);
}

// Row sums of 16 rows at once (kSquares: also the sums of squares; kResidual:
// of x + res): lane i of the accumulators belongs to row i, and each 16 x 16
// tile is transposed so that the lanes advance through the columns in index
// order (every row's sums stay sequential chains).
template <bool kResidual, bool kSquares>
[[gnu::always_inline]] inline void row_sums16(const float* x, const float* res, std::size_t cols,
                                              float* sum_out, float* sumsq_out) {
  V16 sum{}, sumsq{};
  std::size_t k = 0;
  for (; k + 16 <= cols; k += 16) {
    V16 tile[16];
    load_tile_swapped8(x + k, cols, tile);
    if constexpr (kResidual) {
      V16 other[16];
      load_tile_swapped8(res + k, cols, other);
      for (std::size_t i = 0; i < 16; ++i) tile[i] += other[i];
    }
    transpose16_after8(tile);
    for (std::size_t c = 0; c < 16; ++c) {
      sum += tile[c];
      if constexpr (kSquares) sumsq += tile[c] * tile[c];
    }
  }
  for (std::size_t i = 0; i < 16; ++i) {
    float s = sum[i], q = sumsq[i];
    for (std::size_t kk = k; kk < cols; ++kk) {
      const float v = kResidual ? x[i * cols + kk] + res[i * cols + kk] : x[i * cols + kk];
      s += v;
      if constexpr (kSquares) q += v * v;
    }
    sum_out[i] = s;
    if constexpr (kSquares) sumsq_out[i] = q;
  }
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
                                                 std::size_t cols,
                                                 std::uint32_t* largest_magnitude) {
  float sum[R];
  for (std::size_t i = 0; i < R; ++i) {
    const float* x = in + i * cols;
    float* e = prob + i * cols;
    const float m = kFused ? max_of(x, cols) : max_of<true>(x, cols, largest_magnitude);
    if constexpr (kFused) mask[i * cols + first_index_of(x, cols, m)] = 1.0f;
    std::size_t j = 0;
    for (; j + kLanes <= cols; j += kLanes) {
      const V16 v = exp_f32_v16</*kNonPositive=*/true>(load16(x + j) - m);
      std::memcpy(e + j, &v, sizeof(v));
    }
    for (; j < cols; ++j) e[j] = exp_f32(x[j] - m);
  }
  if constexpr (R == 16) {
    row_sums16<false, false>(prob, nullptr, cols, sum, nullptr);
  } else {
    for (std::size_t i = 0; i < R; ++i) sum[i] = 0.0f;
    for (std::size_t j = 0; j < cols; ++j)
      for (std::size_t i = 0; i < R; ++i) sum[i] += prob[i * cols + j];
  }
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

// Returns the largest |input| as bits (plain softmax only; 0 for the fused kernel).
template <bool kFused>
[[gnu::always_inline]] inline std::uint32_t softmax_rows(const float* in, float* prob,
                                                         float* mask, std::size_t row_begin,
                                                         std::size_t row_end, std::size_t cols) {
  std::uint32_t largest = 0;
  if (cols == 0) return largest;
  std::size_t r = row_begin;
  for (; r + kBlockRows <= row_end; r += kBlockRows) {
    const std::size_t off = r * cols;
    softmax_block<kBlockRows, kFused>(in + off, prob + off, kFused ? mask + off : nullptr, cols,
                                      &largest);
  }
  for (; r < row_end; ++r) {
    const std::size_t off = r * cols;
    softmax_block<1, kFused>(in + off, prob + off, kFused ? mask + off : nullptr, cols, &largest);
  }
  return largest;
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

// |y| as bits: a running maximum of these is at least kNonFiniteBits exactly
// when some value was NaN or infinite (an integer max vectorises cheaply).
[[gnu::always_inline]] inline std::uint32_t magnitude_bits(float y) {
  return std::bit_cast<std::uint32_t>(y) & kMagnitudeMask;
}

// Quotients (v - mean) / denom without a division instruction. The
// reciprocal is split in two: hi = 1 / denom correctly rounded, and lo = e hi
// with e = 1 - denom hi (exact with fused multiply-add), so that hi + lo is
// 1 / denom within about 2^-47 relative. q = a hi + (a lo), one fused
// operation, is then within half an ulp plus 2^-22 ulp of a / denom, hence
// faithful, and one correction q += (a - denom q) hi, whose residual is exact
// with fused multiply-add, makes it the correctly rounded quotient a / denom
// (a faithful quotient corrected with a correctly rounded reciprocal rounds
// correctly) whenever every value stays in the normal range. The fast form
// is used for 2^-30 <= denom <= 2^30 and a = +0 or 2^-60 <= |a| < 2^60; a row
// with any other a (-0, tiny, huge or non-finite) is recomputed with the
// division.
constexpr float kFastDenomLo = 0x1p-30f, kFastDenomHi = 0x1p30f;
constexpr std::uint32_t kFastQuotientLo = 0x21800000u;  // bits of 2^-60
constexpr std::uint32_t kFastQuotientSpan = 0x5d800000u - kFastQuotientLo;  // up to 2^60

struct SplitReciprocal {
  float hi, lo;
};
[[gnu::always_inline]] inline SplitReciprocal split_reciprocal(float denom) {
  const float hi = 1.0f / denom;
  return {hi, fma_f32(-denom, hi, 1.0f) * hi};
}

// On floats or on sixteen lanes alike.
template <class T>
[[gnu::always_inline]] inline T quotient_fast(T a, T denom, T hi, T lo) {
  const T q = fma_f32(a, hi, a * lo);
  return fma_f32(fma_f32(-denom, q, a), hi, q);
}

// Largest |gamma_k| and |beta_k| of a call.
struct AffineBounds {
  float gamma, beta;
};

// Whether a row's statistics alone prove that every a = v - mean is +0 or in
// the fast range and that every output is finite. The rounded sum of squares
// of at most 2^23 values is at least half the exact one, so |v| <= 1.5
// sqrt(sumsq) and |a| <= 3 sqrt(sumsq). A non-zero a is at least 2^-60 when
// |mean| >= 2^-35 (either |v| < |mean| / 2, or v and mean are both at least
// 2^-36 and differ by a multiple of 2^-59), and then a is never -0.
[[gnu::always_inline]] inline bool fast_row_proven(float mean, float sumsq, float denom,
                                                   std::size_t cols, AffineBounds bounds) {
  if (cols > (std::size_t{1} << 23) || !(std::fabs(mean) >= 0x1p-35f) || !(sumsq < 0x1p110f))
    return false;
  const float a_max = 3.0f * std::sqrt(sumsq);
  const float q_max = a_max / denom * 2.0f;
  return q_max * bounds.gamma * 2.0f + bounds.beta * 2.0f < 0x1p126f;
}

// The fast quotients of one row. kChecked: also tracks whether some a lies
// outside the fast range and the largest |output|, as bits.
struct FastRowTrace {
  std::uint32_t outside = 0;  // largest (|a| bits - kFastQuotientLo), wrapping below
  std::uint32_t largest = 0;
};

struct FastRowConstants {
  V16 mean, denom, hi, lo;
};

// Outputs k .. k + 15 of a row.
template <bool kResidual, bool kChecked>
[[gnu::always_inline]] inline void normalize_fast16(const float* x, const float* r,
                                                    const float* gamma, const float* beta,
                                                    const FastRowConstants& c, float* out,
                                                    std::size_t k, V16u& outside, V16u& largest) {
  V16 v = load16(x + k);
  if constexpr (kResidual) v += load16(r + k);
  const V16 a = v - c.mean;
  const V16 o = quotient_fast(a, c.denom, c.hi, c.lo) * load16(gamma + k) + load16(beta + k);
  if constexpr (kChecked) {
    const V16u shifted = ((V16u)a & kMagnitudeMask) - kFastQuotientLo;
    outside = shifted > outside ? shifted : outside;
    const V16u mag = (V16u)o & kMagnitudeMask;
    largest = mag > largest ? mag : largest;
  }
  std::memcpy(out + k, &o, sizeof(o));
}

template <bool kResidual, bool kChecked>
[[gnu::always_inline]] inline FastRowTrace normalize_fast(const float* x, const float* r,
                                                          const float* gamma, const float* beta,
                                                          float mean, float denom, float* out,
                                                          std::size_t cols) {
  const SplitReciprocal y = split_reciprocal(denom);
  FastRowTrace trace;
  if (cols >= kLanes) {
    const FastRowConstants c{V16{} + mean, V16{} + denom, V16{} + y.hi, V16{} + y.lo};
    V16u outside_v{}, largest_v{};
    // Full-width stores start at the row's first 64-byte boundary (a store
    // across two cache lines costs about twice as much); the values before
    // it and the last ones come from vectors that overlap their neighbours,
    // so some outputs are written twice with the same value.
    std::size_t k = 0;
    const std::size_t skew = (reinterpret_cast<std::uintptr_t>(out) / sizeof(float)) % kLanes;
    if (skew != 0) {
      normalize_fast16<kResidual, kChecked>(x, r, gamma, beta, c, out, 0, outside_v, largest_v);
      k = kLanes - skew;
    }
    for (; k + kLanes <= cols; k += kLanes)
      normalize_fast16<kResidual, kChecked>(x, r, gamma, beta, c, out, k, outside_v, largest_v);
    if (k < cols)
      normalize_fast16<kResidual, kChecked>(x, r, gamma, beta, c, out, cols - kLanes, outside_v,
                                            largest_v);
    if constexpr (kChecked) {
      for (std::size_t l = 0; l < kLanes; ++l) {
        trace.outside = outside_v[l] > trace.outside ? outside_v[l] : trace.outside;
        trace.largest = largest_v[l] > trace.largest ? largest_v[l] : trace.largest;
      }
    }
    return trace;
  }
  for (std::size_t k = 0; k < cols; ++k) {
    const float a = (kResidual ? x[k] + r[k] : x[k]) - mean;
    const float o = quotient_fast(a, denom, y.hi, y.lo) * gamma[k] + beta[k];
    if constexpr (kChecked) {
      const std::uint32_t shifted = magnitude_bits(a) - kFastQuotientLo;
      trace.outside = shifted > trace.outside ? shifted : trace.outside;
      const std::uint32_t mag = magnitude_bits(o);
      trace.largest = mag > trace.largest ? mag : trace.largest;
    }
    out[k] = o;
  }
  return trace;
}

// Writes ((v - mean) / denom) * gamma_k + beta_k for one row (v = x + r when
// kResidual) and returns the largest |output| as bits, or 0 when the row was
// proven finite beforehand.
template <bool kResidual>
[[gnu::always_inline]] inline std::uint32_t normalize_row(const float* x, const float* r,
                                                          const float* gamma, const float* beta,
                                                          float mean, float sumsq, float denom,
                                                          AffineBounds bounds, float* out,
                                                          std::size_t cols) {
  if (denom >= kFastDenomLo && denom <= kFastDenomHi) {
    if (fast_row_proven(mean, sumsq, denom, cols, bounds)) {
      normalize_fast<kResidual, false>(x, r, gamma, beta, mean, denom, out, cols);
      return 0;
    }
    const FastRowTrace trace = normalize_fast<kResidual, true>(x, r, gamma, beta, mean, denom, out, cols);
    if (trace.outside < kFastQuotientSpan) return trace.largest;
  }
  std::uint32_t largest = 0;
  for (std::size_t k = 0; k < cols; ++k) {
    const float v = kResidual ? x[k] + r[k] : x[k];
    const float o = ((v - mean) / denom) * gamma[k] + beta[k];
    const std::uint32_t mag = magnitude_bits(o);
    largest = mag > largest ? mag : largest;
    out[k] = o;
  }
  return largest;
}

// R rows at once without per-element branches. Returns false when any value
// of the block may have failed a check; the caller then reruns the block with
// layer_norm_row_checked, which finds the exact failure (every check that can
// fail leaves a non-finite trace in the sums or the outputs).
template <std::size_t R, bool kResidual>
[[gnu::always_inline]] inline bool layer_norm_block(const float* x, const float* res,
                                                    const float* gamma, const float* beta,
                                                    AffineBounds bounds, float epsilon, float* out,
                                                    std::size_t cols) {
  float sum[R];
  float sumsq[R];
  if constexpr (R == 16) {
    row_sums16<kResidual, true>(x, res, cols, sum, sumsq);
  } else {
    for (std::size_t i = 0; i < R; ++i) sum[i] = sumsq[i] = 0.0f;
    for (std::size_t k = 0; k < cols; ++k) {
      for (std::size_t i = 0; i < R; ++i) {
        const float v = kResidual ? x[i * cols + k] + res[i * cols + k] : x[i * cols + k];
        sum[i] += v;
        sumsq[i] += v * v;
      }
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
    if (normalize_row<kResidual>(xr, rr, gamma, beta, mean, sumsq[i], denom, bounds, o, cols) >=
        kNonFiniteBits)
      return false;
  }
  return true;
}

template <bool kResidual>
[[gnu::always_inline]] inline std::optional<RowFailure> layer_norm_all(
    const float* x, const float* res, const float* gamma, const float* beta, AffineBounds bounds,
    float epsilon, float* out, std::size_t rows, std::size_t cols) {
  std::size_t r = 0;
  for (; r < rows; r += kBlockRows) {
    const std::size_t n = rows - r < kBlockRows ? rows - r : kBlockRows;
    const std::size_t off = r * cols;
    const float* rb = kResidual ? res + off : nullptr;
    bool ok = n == kBlockRows
                  ? layer_norm_block<kBlockRows, kResidual>(x + off, rb, gamma, beta, bounds, epsilon,
                                                           out + off, cols)
                  : false;
    if (ok) continue;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t o = off + i * cols;
      if (n < kBlockRows && layer_norm_block<1, kResidual>(x + o, kResidual ? res + o : nullptr,
                                                          gamma, beta, bounds, epsilon, out + o, cols))
        continue;
      if (auto failure = layer_norm_row_checked(x + o, kResidual ? res + o : nullptr, gamma,
                                                beta, epsilon, out + o, cols))
        return failure;
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {

// Work (values) below which a row-wise kernel stays on the calling thread.
constexpr std::size_t kParallelRowWork = std::size_t{1} << 16;

QN_ROW_CLONES
bool softmax_range(const float* in, float* out, std::size_t begin, std::size_t end, std::size_t cols) {
  return softmax_rows<false>(in, out, nullptr, begin, end, cols) < kNonFiniteBits;
}

// Largest |gamma_k| and |beta_k|, as the largest magnitude bits (a NaN, which
// the callers have excluded, would give a NaN bound and so never a proof).
QN_ROW_CLONES
AffineBounds affine_bounds(const float* gamma, const float* beta, std::size_t cols) {
  std::uint32_t g = 0, b = 0;
  for (std::size_t k = 0; k < cols; ++k) {
    const std::uint32_t gk = magnitude_bits(gamma[k]), bk = magnitude_bits(beta[k]);
    g = gk > g ? gk : g;
    b = bk > b ? bk : b;
  }
  return {std::bit_cast<float>(g), std::bit_cast<float>(b)};
}

QN_ROW_CLONES
std::optional<RowFailure> layer_norm_range(const float* x, const float* residual, const float* gamma,
                                           const float* beta, AffineBounds bounds, float epsilon, float* out,
                                           std::size_t rows, std::size_t cols) {
  if (residual) return layer_norm_all<true>(x, residual, gamma, beta, bounds, epsilon, out, rows, cols);
  return layer_norm_all<false>(x, nullptr, gamma, beta, bounds, epsilon, out, rows, cols);
}

}  // namespace

// Rows are independent: they run in chunks on the pool, each row computed
// whole by one thread, so values do not depend on the thread count. Chunks
// are whole blocks of kBlockRows rows, so that only the last chunk has rows
// outside a block.
void for_each_row_chunk(std::size_t rows, std::size_t cols,
                        const std::function<void(std::size_t, std::size_t)>& body) {
  const std::size_t blocks = (rows + kBlockRows - 1) / kBlockRows;
  for_each_chunk(blocks, kBlockRows * cols, kParallelRowWork, [&](std::size_t begin, std::size_t end) {
    body(begin * kBlockRows, end * kBlockRows < rows ? end * kBlockRows : rows);
  });
}

bool row_softmax_rows(const float* in, float* out, std::size_t rows, std::size_t cols) {
  std::atomic<bool> finite{true};
  for_each_row_chunk(rows, cols, [&](std::size_t begin, std::size_t end) {
    if (!softmax_range(in, out, begin, end, cols)) finite.store(false, std::memory_order_relaxed);
  });
  return finite.load();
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

// The failure reported is the one of the earliest failing row, as in a
// sequential pass.
std::optional<RowFailure> layer_norm_rows(const float* x, const float* residual,
                                          const float* gamma, const float* beta, float epsilon,
                                          float* out, std::size_t rows, std::size_t cols) {
  EarliestFailure failure;
  const AffineBounds bounds = affine_bounds(gamma, beta, cols);
  for_each_row_chunk(rows, cols, [&](std::size_t begin, std::size_t end) {
    const std::size_t off = begin * cols;
    auto f = layer_norm_range(x + off, residual ? residual + off : nullptr, gamma, beta, bounds, epsilon,
                              out + off, end - begin, cols);
    if (f) failure.offer(begin, *f);
  });
  return failure.get();
}

namespace {
// Bit 31 set when v is NaN or infinite.
[[gnu::always_inline]] inline std::uint32_t non_finite_bits(float v) {
  return (std::bit_cast<std::uint32_t>(v) & kNonFiniteBits) + 0x00800000u;
}
}  // namespace

QN_ROW_CLONES std::uint32_t gelu_backward_values(const float* z, const float* grad, float* out, std::size_t n) {
  std::uint32_t bad = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float x = z[i];
    const float g = grad[i];
    const float x2 = x * x;
    const float u = ((x * 0.044715f) * x2 + x) * 0.7978846f;
    const float t = tanh_f32(u);
    const float a = (t + 1.0f) * 0.5f;
    const float c = ((1.0f - t * t) * (x * 0.5f)) * 0.7978846f;
    const float v = ((x2 * 0.134145f + 1.0f) * c + a) * g;
    out[i] = v;
    bad |= non_finite_bits(x) | non_finite_bits(g) | non_finite_bits(v);
  }
  return bad & 0x80000000u;
}

}  // namespace qn::tensor::detail
