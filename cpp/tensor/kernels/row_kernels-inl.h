// Softmax, hardmax, layer-norm and GELU-backward row kernels, compiled once
// per SIMD target by row_kernels.cpp. Results do not depend on the target:
// each row's sums are sequential chains in index order, f32 in the softmax
// family, f32 blocks of eight columns folded into f64 in layer normalisation
// (the lane count decides only how many rows advance together, each lane
// holding one row, on AVX-512 one row at two consecutive blocks, or, for a
// row outside such a group, how many of its blocks are summed together, each
// lane holding one block), the
// exponential and tanh run the scalar forms' operations in every lane, and
// the one fused operation (the fast correctly rounded quotient) is used only
// where the target fuses it.

// Per-target include guard.
#if defined(QN_TENSOR_ROW_KERNELS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QN_TENSOR_ROW_KERNELS_INL_H_
#undef QN_TENSOR_ROW_KERNELS_INL_H_
#else
#define QN_TENSOR_ROW_KERNELS_INL_H_
#endif

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include "hwy/aligned_allocator.h"
#include "hwy/highway.h"
#include "tensor/kernels/row_kernels.h"
#include "tensor/kernels/gelu_backward-inl.h"
#include "tensor/kernels/row_simd-inl.h"

HWY_BEFORE_NAMESPACE();
namespace qn::tensor::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

inline constexpr std::uint32_t kMagnitudeMask = 0x7fffffffu;

// Rows handled together with lane r holding row r.
inline constexpr bool kRowBlocks = kLanes >= 4 || kLanes == 1;

// Columns per pass of the softmax block: the exponentials of a chunk are
// summed while they are still in the first-level cache.
inline constexpr std::size_t kSoftmaxChunk = 256;

HWY_INLINE std::uint32_t magnitude_bits(float y) { return std::bit_cast<std::uint32_t>(y) & kMagnitudeMask; }

// Largest value of x[0..n), n >= 1, as a left-to-right scan that replaces
// only on strictly greater values finds it: every lane starts from x[0] and
// takes only strictly greater values, so a NaN never displaces a maximum and
// a NaN at x[0] stays the maximum. Four accumulators hide the latency.
// kCheck: also raises *largest to the largest |x| as bits.
template <bool kCheck>
HWY_INLINE float RowMax(const float* x, std::size_t n, std::uint32_t* largest) {
  const DF d;
  const DU du;
  std::size_t j = 0;
  float m = x[0];
  std::uint32_t mag = 0;
  if (n >= 4 * kLanes) {
    const VF first = hn::Set(d, x[0]);
    VF a0 = first, a1 = first, a2 = first, a3 = first;
    VU g0 = hn::Zero(du), g1 = g0, g2 = g0, g3 = g0;
    for (; j + 4 * kLanes <= n; j += 4 * kLanes) {
      const VF v0 = hn::LoadU(d, x + j), v1 = hn::LoadU(d, x + j + kLanes),
               v2 = hn::LoadU(d, x + j + 2 * kLanes), v3 = hn::LoadU(d, x + j + 3 * kLanes);
      a0 = hn::IfThenElse(hn::Gt(v0, a0), v0, a0);
      a1 = hn::IfThenElse(hn::Gt(v1, a1), v1, a1);
      a2 = hn::IfThenElse(hn::Gt(v2, a2), v2, a2);
      a3 = hn::IfThenElse(hn::Gt(v3, a3), v3, a3);
      if constexpr (kCheck) {
        g0 = hn::Max(g0, MagnitudeBits(d, v0));
        g1 = hn::Max(g1, MagnitudeBits(d, v1));
        g2 = hn::Max(g2, MagnitudeBits(d, v2));
        g3 = hn::Max(g3, MagnitudeBits(d, v3));
      }
    }
    a0 = hn::IfThenElse(hn::Gt(a1, a0), a1, a0);
    a2 = hn::IfThenElse(hn::Gt(a3, a2), a3, a2);
    a0 = hn::IfThenElse(hn::Gt(a2, a0), a2, a0);
    alignas(64) float lanes[kLanes];
    hn::Store(a0, d, lanes);
    for (std::size_t l = 0; l < kLanes; ++l) m = lanes[l] > m ? lanes[l] : m;
    if constexpr (kCheck) mag = MaxLane(hn::Max(hn::Max(g0, g1), hn::Max(g2, g3)));
  }
  for (; j < n; ++j) {
    m = x[j] > m ? x[j] : m;
    if constexpr (kCheck) mag = magnitude_bits(x[j]) > mag ? magnitude_bits(x[j]) : mag;
  }
  if constexpr (kCheck) *largest = mag > *largest ? mag : *largest;
  return m;
}

// First index whose value equals m: where the scan of RowMax settles.
HWY_INLINE std::size_t first_index_of(const float* x, std::size_t n, float m) {
  for (std::size_t j = 0; j < n; ++j)
    if (x[j] == m) return j;
  return 0;
}

// e_j = exp(x_j - m) for j in [begin, end).
HWY_INLINE void ExpShifted(const float* x, float* e, std::size_t begin, std::size_t end, float m) {
  const DF d;
  const VF mv = hn::Set(d, m);
  std::size_t j = begin;
  for (; j + kLanes <= end; j += kLanes)
    hn::StoreU(Exp</*kNonPositive=*/true>(d, hn::Sub(hn::LoadU(d, x + j), mv)), d, e + j);
  for (; j < end; ++j) e[j] = exp_f32(x[j] - m);
}

// Multiplies the row by one reciprocal of its sum s. kFused: a sum that is
// not positive and finite leaves the row zero.
template <bool kFused>
HWY_INLINE void ScaleRow(float* e, std::size_t cols, float s) {
  float inv;
  if constexpr (kFused) {
    inv = (s > 0.0f && std::isfinite(s)) ? 1.0f / s : 0.0f;
    if (!(inv > 0.0f)) {
      std::memset(e, 0, cols * sizeof(float));
      return;
    }
  } else {
    inv = 1.0f / s;
  }
  const DF d;
  const VF iv = hn::Set(d, inv);
  std::size_t j = 0;
  for (; j + kLanes <= cols; j += kLanes) hn::StoreU(hn::Mul(hn::LoadU(d, e + j), iv), d, e + j);
  for (; j < cols; ++j) e[j] *= inv;
}

// The row maximum of the softmax family (kFused: also the mask entry).
template <bool kFused>
HWY_INLINE float SoftmaxRowMax(const float* x, float* mask, std::size_t cols, std::uint32_t* largest) {
  if constexpr (kFused) {
    const float m = RowMax<false>(x, cols, nullptr);
    mask[first_index_of(x, cols, m)] = 1.0f;
    return m;
  } else {
    return RowMax<true>(x, cols, largest);
  }
}

// kLanes rows: maxima, then per chunk of columns the exponentials of every
// row and their sums (lane r accumulating row r over the chunk's columns in
// order), then one reciprocal per row.
template <bool kFused>
HWY_INLINE void SoftmaxBlock(const float* in, float* prob, float* mask, std::size_t cols,
                             std::uint32_t* largest) {
  const DF d;
  float m[kLanes];
  for (std::size_t i = 0; i < kLanes; ++i)
    m[i] = SoftmaxRowMax<kFused>(in + i * cols, kFused ? mask + i * cols : nullptr, cols, largest);
  VF sum = hn::Zero(d);
  std::size_t k = 0;
  for (std::size_t c0 = 0; c0 < cols; c0 += kSoftmaxChunk) {
    const std::size_t c1 = cols - c0 < kSoftmaxChunk ? cols : c0 + kSoftmaxChunk;
    for (std::size_t i = 0; i < kLanes; ++i) ExpShifted(in + i * cols, prob + i * cols, c0, c1, m[i]);
    for (; k + 4 <= c1; k += 4) {
      VF c[4];
      LoadColumns4(prob + k, cols, c);
      sum = hn::Add(hn::Add(hn::Add(hn::Add(sum, c[0]), c[1]), c[2]), c[3]);
    }
  }
  alignas(64) float s[kLanes];
  hn::Store(sum, d, s);
  for (std::size_t i = 0; i < kLanes; ++i) {
    float* e = prob + i * cols;
    for (std::size_t j = k; j < cols; ++j) s[i] += e[j];
    ScaleRow<kFused>(e, cols, s[i]);
  }
}

// Columns per pass of the few-rows form: short enough that the
// exponentials of the next pass are computed while the sums of this one
// still run (one row's sum is a chain of dependent additions, 4 cycles
// each), long enough that the passes' own cost stays small.
inline constexpr std::size_t kFewRowsChunk = 64;
inline constexpr std::size_t kFewRowsMax = 8;

// kRows rows (at most kFewRowsMax), row i at in + i x cols: maxima, then per
// chunk of columns the exponentials of every row and their sums, the rows'
// chains interleaved (each row's sum still in index order), then one
// reciprocal per row. For the rows that do not fill a block of lanes.
template <bool kFused, std::size_t kRows>
HWY_INLINE void SoftmaxFewRows(const float* in, float* prob, float* mask, std::size_t cols,
                               std::uint32_t* largest) {
  float m[kRows], s[kRows];
  for (std::size_t i = 0; i < kRows; ++i) {
    m[i] = SoftmaxRowMax<kFused>(in + i * cols, kFused ? mask + i * cols : nullptr, cols, largest);
    s[i] = 0.0f;
  }
  for (std::size_t c0 = 0; c0 < cols; c0 += kFewRowsChunk) {
    const std::size_t c1 = cols - c0 < kFewRowsChunk ? cols : c0 + kFewRowsChunk;
    for (std::size_t i = 0; i < kRows; ++i) ExpShifted(in + i * cols, prob + i * cols, c0, c1, m[i]);
    for (std::size_t j = c0; j < c1; ++j)
      for (std::size_t i = 0; i < kRows; ++i) s[i] += prob[i * cols + j];
  }
  for (std::size_t i = 0; i < kRows; ++i) ScaleRow<kFused>(prob + i * cols, cols, s[i]);
}

// Rows [0, rows) in groups of at most kFewRowsMax.
template <bool kFused, std::size_t... G>
HWY_INLINE void SoftmaxFewRowsOf(const float* in, float* prob, float* mask, std::size_t rows, std::size_t cols,
                                 std::uint32_t* largest, std::index_sequence<G...>) {
  while (rows > 0) {
    const std::size_t g = rows < kFewRowsMax ? rows : kFewRowsMax;
    ((g == G + 1 ? SoftmaxFewRows<kFused, G + 1>(in, prob, mask, cols, largest) : void()), ...);
    in += g * cols;
    prob += g * cols;
    if constexpr (kFused) mask += g * cols;
    rows -= g;
  }
}

// Rows [row_begin, row_end); every pointer is at row 0. Returns the largest
// |input| as bits (plain softmax; 0 for the fused kernel).
template <bool kFused>
HWY_INLINE std::uint32_t SoftmaxRowsT(const float* in, float* prob, float* mask, std::size_t row_begin,
                                      std::size_t row_end, std::size_t cols) {
  std::uint32_t largest = 0;
  if (cols == 0) return largest;
  std::size_t r = row_begin;
  if constexpr (kRowBlocks) {
    for (; r + kLanes <= row_end; r += kLanes) {
      const std::size_t off = r * cols;
      SoftmaxBlock<kFused>(in + off, prob + off, kFused ? mask + off : nullptr, cols, &largest);
    }
  }
  if (r < row_end) {
    const std::size_t off = r * cols;
    SoftmaxFewRowsOf<kFused>(in + off, prob + off, kFused ? mask + off : nullptr, row_end - r, cols, &largest,
                             std::make_index_sequence<kFewRowsMax>());
  }
  return largest;
}

// Largest |gamma_k| and |beta_k| (their magnitude bits, as floats; a NaN,
// which the callers have excluded, would give a NaN bound and so never a
// proof).
inline AffineBounds AffineBoundsOf(const float* gamma, const float* beta, std::size_t cols) {
  const DF d;
  const DU du;
  VU g = hn::Zero(du), b = hn::Zero(du);
  std::size_t k = 0;
  for (; k + kLanes <= cols; k += kLanes) {
    g = hn::Max(g, MagnitudeBits(d, hn::LoadU(d, gamma + k)));
    b = hn::Max(b, MagnitudeBits(d, hn::LoadU(d, beta + k)));
  }
  std::uint32_t gm = MaxLane(g), bm = MaxLane(b);
  for (; k < cols; ++k) {
    gm = magnitude_bits(gamma[k]) > gm ? magnitude_bits(gamma[k]) : gm;
    bm = magnitude_bits(beta[k]) > bm ? magnitude_bits(beta[k]) : bm;
  }
  return {std::bit_cast<float>(gm), std::bit_cast<float>(bm)};
}

inline std::uint32_t SoftmaxPlainRows(const float* in, float* out, std::size_t row_begin, std::size_t row_end,
                                      std::size_t cols) {
  return SoftmaxRowsT<false>(in, out, nullptr, row_begin, row_end, cols);
}

inline void SoftmaxFusedRows(const float* in, float* prob, float* mask, std::size_t row_begin,
                             std::size_t row_end, std::size_t cols) {
  SoftmaxRowsT<true>(in, prob, mask, row_begin, row_end, cols);
}

inline void HardmaxMaskRows(const float* in, float* mask, std::size_t row_begin, std::size_t row_end,
                            std::size_t cols) {
  if (cols == 0) return;
  for (std::size_t r = row_begin; r < row_end; ++r) {
    const float* x = in + r * cols;
    mask[r * cols + first_index_of(x, cols, RowMax<false>(x, cols, nullptr))] = 1.0f;
  }
}

// ---- layer normalisation ----

// Quotients (v - mean) / denom without a division instruction (targets with
// fused multiply-add only). The reciprocal is split in two: hi = 1 / denom
// correctly rounded, and lo = e hi with e = 1 - denom hi (exact with fused
// multiply-add), so that hi + lo is 1 / denom within about 2^-47 relative.
// q = a hi + (a lo), one fused operation, is then within half an ulp plus
// 2^-22 ulp of a / denom, hence faithful, and one correction q += (a - denom
// q) hi, whose residual is exact with fused multiply-add, makes it the
// correctly rounded quotient a / denom (a faithful quotient corrected with a
// correctly rounded reciprocal rounds correctly) whenever every value stays
// in the normal range. The fast form is used for 2^-30 <= denom <= 2^30 and
// a = +0 or 2^-60 <= |a| < 2^60; a row with any other a (-0, tiny, huge or
// non-finite) is recomputed with the division.
inline constexpr float kFastDenomLo = 0x1p-30f, kFastDenomHi = 0x1p30f;
inline constexpr std::uint32_t kFastQuotientLo = 0x21800000u;  // bits of 2^-60
inline constexpr std::uint32_t kFastQuotientSpan = 0x5d800000u - kFastQuotientLo;  // up to 2^60

struct SplitReciprocal {
  float hi, lo;
};
HWY_INLINE SplitReciprocal split_reciprocal(float denom) {
  const float hi = 1.0f / denom;
  return {hi, fma_f32(-denom, hi, 1.0f) * hi};
}

HWY_INLINE float quotient_fast(float a, float denom, float hi, float lo) {
  const float q = fma_f32(a, hi, a * lo);
  return fma_f32(fma_f32(-denom, q, a), hi, q);
}
HWY_INLINE VF QuotientFast(VF a, VF denom, VF hi, VF lo) {
  const DF d;
  const VF q = Fma(d, a, hi, hn::Mul(a, lo));
  return Fma(d, Fma(d, hn::Neg(denom), q, a), hi, q);
}

// Whether a row's statistics alone prove that every a = v - mean is +0 or in
// the fast range and that every output is finite. sumsq is at least
// (1 - 2^-16) of the exact sum of the squared deviations from the row's
// exact mean (the one-pass form, whose shifted sums cancel by at most half,
// within about 50 units of 2^-24; the second pass from the f32 mean as
// a = v - mean itself, or from the f64 mean, which lies within
// 2^-24 |mean| of the f32 one, the f32 difference then rounding by 2^-24 at
// most) for at most 2^32 values, which bounds every deviation. A non-zero a
// is at least 2^-60 when |mean| >= 2^-35 (either |v| < |mean| / 2, or v and
// mean are both at least 2^-36 and differ by a multiple of 2^-59), and then
// a is never -0.
// The bound's constants, shared with the block form (PlanBlockRows).
inline constexpr std::size_t kProofMaxCols = std::size_t{1} << 32;
inline constexpr double kProofMinMean = 0x1p-35, kProofSumsqSlack = 1.0 + 0x1p-17, kProofMeanSlack = 0x1p-23,
                        kProofRounding = 1.0 + 0x1p-22, kProofMaxDeviation = 0x1p60, kProofMaxOutput = 0x1p126;
HWY_INLINE bool fast_row_proven(float mean, double sumsq, float denom, std::size_t cols, AffineBounds bounds) {
  if (cols > kProofMaxCols || !(std::fabs(static_cast<double>(mean)) >= kProofMinMean)) return false;
  const double a_max =
      (std::sqrt(sumsq) * kProofSumsqSlack + std::fabs(static_cast<double>(mean)) * kProofMeanSlack) * kProofRounding;
  if (!(a_max < kProofMaxDeviation)) return false;
  const double q_max = a_max / static_cast<double>(denom) * 2.0;
  return q_max * static_cast<double>(bounds.gamma) * 2.0 + static_cast<double>(bounds.beta) * 2.0 < kProofMaxOutput;
}

// What the checked fast pass saw of one row.
struct FastRowTrace {
  std::uint32_t outside = 0;  // largest (|a| bits - kFastQuotientLo), wrapping below
  std::uint32_t largest = 0;  // largest |output| bits
};

struct FastRowConstants {
  VF mean, denom, hi, lo;
};

// Outputs k .. k + kLanes - 1 of a row by the fast quotient. kChecked: also
// tracks the range of a and the largest |output|.
template <bool kResidual, bool kChecked>
HWY_INLINE void NormalizeFastVector(const float* x, const float* r, const float* gamma, const float* beta,
                                    const FastRowConstants& c, float* out, std::size_t k, VU& outside,
                                    VU& largest) {
  const DF d;
  const DU du;
  VF v = hn::LoadU(d, x + k);
  if constexpr (kResidual) v = hn::Add(v, hn::LoadU(d, r + k));
  const VF a = hn::Sub(v, c.mean);
  const VF o = hn::Add(hn::Mul(QuotientFast(a, c.denom, c.hi, c.lo), hn::LoadU(d, gamma + k)),
                       hn::LoadU(d, beta + k));
  if constexpr (kChecked) {
    outside = hn::Max(outside, hn::Sub(MagnitudeBits(d, a), hn::Set(du, kFastQuotientLo)));
    largest = hn::Max(largest, MagnitudeBits(d, o));
  }
  hn::StoreU(o, d, out + k);
}

// The same outputs with the division instruction, for a vector of the fast
// loop: both quotients are correctly rounded, so the bits are the same, and
// the divider works beside the multiply-add units the fast form keeps busy.
template <bool kResidual, bool kChecked>
HWY_INLINE void NormalizeDividedVector(const float* x, const float* r, const float* gamma, const float* beta,
                                       const FastRowConstants& c, float* out, std::size_t k, VU& largest) {
  const DF d;
  VF v = hn::LoadU(d, x + k);
  if constexpr (kResidual) v = hn::Add(v, hn::LoadU(d, r + k));
  const VF o = hn::Add(hn::Mul(hn::Div(hn::Sub(v, c.mean), c.denom), hn::LoadU(d, gamma + k)),
                       hn::LoadU(d, beta + k));
  if constexpr (kChecked) largest = hn::Max(largest, MagnitudeBits(d, o));
  hn::StoreU(o, d, out + k);
}

template <bool kResidual, bool kChecked>
HWY_INLINE FastRowTrace NormalizeFast(const float* x, const float* r, const float* gamma, const float* beta,
                                      float mean, float denom, SplitReciprocal y, float* out, std::size_t cols) {
  const DF d;
  const DU du;
  FastRowTrace trace;
  if (cols >= kLanes) {
    const FastRowConstants c{hn::Set(d, mean), hn::Set(d, denom), hn::Set(d, y.hi), hn::Set(d, y.lo)};
    VU outside = hn::Zero(du), largest = hn::Zero(du);
    // Full-width stores start at the row's first vector boundary (a store
    // across two cache lines costs about twice as much); the values before
    // it and the last ones come from vectors that overlap their neighbours,
    // so some outputs are written twice with the same value.
    std::size_t k = 0;
    const std::size_t skew = (reinterpret_cast<std::uintptr_t>(out) / sizeof(float)) % kLanes;
    if (skew != 0) {
      NormalizeFastVector<kResidual, kChecked>(x, r, gamma, beta, c, out, 0, outside, largest);
      k = kLanes - skew;
    }
    // One vector in three takes the division.
    for (; k + 3 * kLanes <= cols; k += 3 * kLanes) {
      NormalizeDividedVector<kResidual, kChecked>(x, r, gamma, beta, c, out, k, largest);
      NormalizeFastVector<kResidual, kChecked>(x, r, gamma, beta, c, out, k + kLanes, outside, largest);
      NormalizeFastVector<kResidual, kChecked>(x, r, gamma, beta, c, out, k + 2 * kLanes, outside, largest);
    }
    for (; k + kLanes <= cols; k += kLanes)
      NormalizeFastVector<kResidual, kChecked>(x, r, gamma, beta, c, out, k, outside, largest);
    if (k < cols)
      NormalizeFastVector<kResidual, kChecked>(x, r, gamma, beta, c, out, cols - kLanes, outside, largest);
    if constexpr (kChecked) {
      trace.outside = MaxLane(outside);
      trace.largest = MaxLane(largest);
    }
    return trace;
  }
  for (std::size_t k = 0; k < cols; ++k) {
    const float a = (kResidual ? x[k] + r[k] : x[k]) - mean;
    const float o = quotient_fast(a, denom, y.hi, y.lo) * gamma[k] + beta[k];
    if constexpr (kChecked) {
      const std::uint32_t shifted = magnitude_bits(a) - kFastQuotientLo;
      trace.outside = shifted > trace.outside ? shifted : trace.outside;
      trace.largest = magnitude_bits(o) > trace.largest ? magnitude_bits(o) : trace.largest;
    }
    out[k] = o;
  }
  return trace;
}

// ((v - mean) / denom) * gamma_k + beta_k with the division.
template <bool kResidual>
HWY_INLINE std::uint32_t NormalizeDivided(const float* x, const float* r, const float* gamma, const float* beta,
                                          float mean, float denom, float* out, std::size_t cols) {
  const DF d;
  const VF mv = hn::Set(d, mean), dv = hn::Set(d, denom);
  VU largest_v = hn::Zero(DU());
  std::size_t k = 0;
  for (; k + kLanes <= cols; k += kLanes) {
    VF v = hn::LoadU(d, x + k);
    if constexpr (kResidual) v = hn::Add(v, hn::LoadU(d, r + k));
    const VF o = hn::Add(hn::Mul(hn::Div(hn::Sub(v, mv), dv), hn::LoadU(d, gamma + k)), hn::LoadU(d, beta + k));
    largest_v = hn::Max(largest_v, MagnitudeBits(d, o));
    hn::StoreU(o, d, out + k);
  }
  std::uint32_t largest = MaxLane(largest_v);
  for (; k < cols; ++k) {
    const float v = kResidual ? x[k] + r[k] : x[k];
    const float o = ((v - mean) / denom) * gamma[k] + beta[k];
    largest = magnitude_bits(o) > largest ? magnitude_bits(o) : largest;
    out[k] = o;
  }
  return largest;
}

// How a row's outputs are formed: by the division, by the fast quotient with
// its range checked, or by the fast quotient where the statistics prove it.
// Ordered by how much is known (PlanBlockRows counts its way to a path).
enum class RowPath : std::uint8_t { kDivided = 0, kFastChecked = 1, kFastProven = 2 };

// Writes one row's outputs and returns the largest |output| as bits, or 0
// when the row was proven finite beforehand. y: the split reciprocal of
// denom on the fast paths.
template <bool kResidual>
HWY_INLINE std::uint32_t NormalizeRowBy(const float* x, const float* r, const float* gamma, const float* beta,
                                        float mean, float denom, RowPath path, SplitReciprocal y, float* out,
                                        std::size_t cols) {
#if HWY_NATIVE_FMA
  if (path == RowPath::kFastProven) {
    NormalizeFast<kResidual, false>(x, r, gamma, beta, mean, denom, y, out, cols);
    return 0;
  }
  if (path == RowPath::kFastChecked) {
    const FastRowTrace trace = NormalizeFast<kResidual, true>(x, r, gamma, beta, mean, denom, y, out, cols);
    if (trace.outside < kFastQuotientSpan) return trace.largest;
  }
#else
  (void)path;
  (void)y;
#endif
  return NormalizeDivided<kResidual>(x, r, gamma, beta, mean, denom, out, cols);
}

HWY_INLINE RowPath row_path(float mean, double sumsq, float denom, std::size_t cols, AffineBounds bounds) {
#if HWY_NATIVE_FMA
  if (denom >= kFastDenomLo && denom <= kFastDenomHi)
    return fast_row_proven(mean, sumsq, denom, cols, bounds) ? RowPath::kFastProven : RowPath::kFastChecked;
#else
  (void)mean;
  (void)sumsq;
  (void)denom;
  (void)cols;
  (void)bounds;
#endif
  return RowPath::kDivided;
}

// v_k of a row (x_k + r_k with a residual).
template <bool kResidual>
HWY_INLINE float value_at(const float* x, const float* r, std::size_t k) {
  if constexpr (kResidual) return x[k] + r[k];
  return x[k];
}

// The f32 mean and denominator of a row from its f64 mean and sum of squared
// deviations (non-finite when some value of the row was).
struct RowStats {
  float mean, denom;
};
HWY_INLINE RowStats row_stats(double mean64, double sumsq, float epsilon, std::size_t cols) {
  return {layer_norm_mean(mean64), layer_norm_denom(sumsq / static_cast<double>(cols), epsilon)};
}

// Everything a row's outputs are formed from, worked out from its statistics.
struct RowPlan {
  float mean, denom;
  RowPath path;
  SplitReciprocal y;  // of denom, on the fast paths
};
HWY_INLINE RowPlan plan_row(double mean64, double sumsq, float epsilon, std::size_t cols, AffineBounds bounds) {
  const RowStats st = row_stats(mean64, sumsq, epsilon, cols);
  const RowPath path = row_path(st.mean, sumsq, st.denom, cols, bounds);
  return {st.mean, st.denom, path, path == RowPath::kDivided ? SplitReciprocal{} : split_reciprocal(st.denom)};
}

// The outputs of a row from its statistics and their plan. Returns false
// when some value may have failed a check (every check that can fail leaves
// a non-finite trace in the statistics or the outputs).
template <bool kResidual>
HWY_INLINE bool FinishPlannedRow(const float* x, const float* r, const float* gamma, const float* beta,
                                 double mean64, double sumsq, const RowPlan& p, float* out, std::size_t cols) {
  if (!std::isfinite(mean64) || !std::isfinite(sumsq)) return false;
  if (!std::isfinite(p.mean) || !std::isfinite(p.denom)) return false;
  return NormalizeRowBy<kResidual>(x, r, gamma, beta, p.mean, p.denom, p.path, p.y, out, cols) < kNonFiniteBits;
}

// One row's moments (row_kernels.h), the scalar form. Every vector form
// gives the same bits. v(k) is the row's value k.
template <class Value>
HWY_INLINE float PartialSum(const Value& v, std::size_t k0, std::size_t k1) {
  float p = v(k0);
  for (std::size_t k = k0 + 1; k < k1; ++k) p += v(k);
  return p;
}
template <class Value>
HWY_INLINE float PartialSquares(const Value& v, std::size_t k0, std::size_t k1, float mean) {
  float d = v(k0) - mean;
  float p = d * d;
  for (std::size_t k = k0 + 1; k < k1; ++k) {
    d = v(k) - mean;
    p += d * d;
  }
  return p;
}
template <class Value>
HWY_INLINE double SumWide(const Value& v, std::size_t cols) {
  double s = 0.0;
  for (std::size_t k = 0; k < cols; ++k) s += static_cast<double>(v(k));
  return s;
}
template <class Value>
HWY_INLINE double SquaresWide(const Value& v, std::size_t cols, double mean64) {
  double q = 0.0;
  for (std::size_t k = 0; k < cols; ++k) {
    const double dev = static_cast<double>(v(k)) - mean64;
    q += dev * dev;
  }
  return q;
}
// Whether the partial squares' total must be replaced by the f64 one.
HWY_INLINE bool squares_need_wide(double q, std::size_t cols) {
  return !(std::isfinite(q) && q >= static_cast<double>(cols) * kLayerNormTinyVariance);
}

// The sum of squared deviations from the f32 mean of the partial sums of
// columns [0, body), the last partial block following. When those may have
// overflowed or lost digits, the mean is taken again from the f64 sum of the
// values and the squares about it in f64: a mean from f32 sums can lie a
// fraction of an ulp of the values away from them, and the row is
// normalised with that mean rounded to f32, so a row of equal large values
// (1e30, 1e30, 1e30) came out as about +-1.5 instead of 0.
template <class Value>
HWY_INLINE double FinishSquares(const Value& v, double q, std::size_t body, std::size_t cols, double* mean64) {
  if (body < cols) q += static_cast<double>(PartialSquares(v, body, cols, layer_norm_mean(*mean64)));
  if (squares_need_wide(q, cols)) {
    *mean64 = SumWide(v, cols) / static_cast<double>(cols);
    q = SquaresWide(v, cols, *mean64);
  }
  return q;
}

// The shifted partials of columns [k0, k1): d_k = v_k - shift in f32, their
// f32 sum and the f32 sum of their squares, each in index order.
template <class Value>
HWY_INLINE void PartialShifted(const Value& v, std::size_t k0, std::size_t k1, float shift, float* s1,
                               float* s2) {
  float d = v(k0) - shift;
  float p1 = d, p2 = d * d;
  for (std::size_t k = k0 + 1; k < k1; ++k) {
    d = v(k) - shift;
    p1 += d;
    p2 += d * d;
  }
  *s1 = p1;
  *s2 = p2;
}

// Whether a row keeps its shift: when the first block's mean lies within
// its root-mean-square deviation (or is not finite), the row is summed
// unshifted, which needs no subtraction per value.
HWY_INLINE bool shift_kept(float shift, float squares) {
  return shift * shift * static_cast<float>(kLayerNormBlock) > squares;
}

// The f64 mean of a row of at least one block from its shifted totals (the
// f64 sum of the values when they are not finite), and the sum of squared
// deviations from them, or a negative value when the row must take the
// second pass instead. Adds the last partial block first.
template <class Value>
HWY_INLINE void FinishShifted(const Value& v, double s1, double s2, float shift, std::size_t body,
                              std::size_t cols, double* mean64, double* sumsq) {
  if (body < cols) {
    float p1 = 0.0f, p2 = 0.0f;
    PartialShifted(v, body, cols, shift, &p1, &p2);
    s1 += static_cast<double>(p1);
    s2 += static_cast<double>(p2);
  }
  const double n = static_cast<double>(cols);
  const double a = s1 / n;
  const double m = static_cast<double>(shift) + a;
  *mean64 = std::isfinite(m) ? m : SumWide(v, cols) / n;
  const double q = s2 - s1 * a;
  const bool settled = std::isfinite(q) && q >= n * kLayerNormTinyVariance && s1 * a <= kLayerNormShiftBound * q;
  *sumsq = settled ? q : -1.0;
}

// The sum of squared deviations of the second pass, from the f32 mean.
template <class Value>
HWY_INLINE double SecondPass(const Value& v, std::size_t cols, double* mean64) {
  const std::size_t body = cols / kLayerNormBlock * kLayerNormBlock;
  const float m32 = layer_norm_mean(*mean64);
  double q = 0.0;
  for (std::size_t k = 0; k < body; k += kLayerNormBlock)
    q += static_cast<double>(PartialSquares(v, k, k + kLayerNormBlock, m32));
  return FinishSquares(v, q, body, cols, mean64);
}

// A row's shift, from its first block (0 where shift_kept drops it), and
// that block's shifted partials.
template <class Value>
HWY_INLINE float FirstBlockShift(const Value& v, float* p1, float* p2) {
  float shift = PartialSum(v, 0, kLayerNormBlock) * kLayerNormShiftScale;
  PartialShifted(v, 0, kLayerNormBlock, shift, p1, p2);
  if (!shift_kept(shift, *p2)) {
    shift = 0.0f;
    PartialShifted(v, 0, kLayerNormBlock, shift, p1, p2);
  }
  return shift;
}

template <class Value>
HWY_INLINE void RowMomentsOf(const Value& v, std::size_t cols, double* mean64, double* sumsq) {
  const std::size_t body = cols / kLayerNormBlock * kLayerNormBlock;
  if (body == 0) {
    // The f64 sum of fewer than a block of values is exact for values of
    // like magnitude, so a row of equal values has exactly their mean.
    *mean64 = SumWide(v, cols) / static_cast<double>(cols);
    *sumsq = SecondPass(v, cols, mean64);
    return;
  }
  float p1 = 0.0f, p2 = 0.0f;
  const float shift = FirstBlockShift(v, &p1, &p2);
  double s1 = static_cast<double>(p1), s2 = static_cast<double>(p2);
  for (std::size_t k = kLayerNormBlock; k < body; k += kLayerNormBlock) {
    PartialShifted(v, k, k + kLayerNormBlock, shift, &p1, &p2);
    s1 += static_cast<double>(p1);
    s2 += static_cast<double>(p2);
  }
  FinishShifted(v, s1, s2, shift, body, cols, mean64, sumsq);
  if (*sumsq < 0.0) *sumsq = SecondPass(v, cols, mean64);
}

template <bool kResidual>
HWY_INLINE void RowMoments(const float* x, const float* r, std::size_t cols, double* mean64, double* sumsq) {
  RowMomentsOf([x, r](std::size_t k) { return value_at<kResidual>(x, r, k); }, cols, mean64, sumsq);
}

// One row with every check of the reference arithmetic, in its order (the
// moments of finite values are finite; their checks stay as a guard).
inline std::optional<RowFailure> LayerNormRowChecked(const float* x, const float* r, const float* gamma,
                                                     const float* beta, float epsilon, float* out,
                                                     std::size_t cols) {
  const auto v = [x, r](std::size_t k) { return r ? x[k] + r[k] : x[k]; };
  for (std::size_t k = 0; k < cols; ++k)
    if (!std::isfinite(v(k))) return RowFailure{"layer_norm_value", v(k)};
  const double n = static_cast<double>(cols);
  double mean64 = 0.0, sumsq = 0.0;
  RowMomentsOf(v, cols, &mean64, &sumsq);
  if (!std::isfinite(mean64)) return RowFailure{"layer_norm_sum", static_cast<float>(mean64 * n)};
  const float mean = layer_norm_mean(mean64);
  if (!std::isfinite(mean)) return RowFailure{"layer_norm_mean", mean};
  if (!std::isfinite(sumsq)) return RowFailure{"layer_norm_sumsq", static_cast<float>(sumsq)};
  const double variance = sumsq / n;
  if (!std::isfinite(variance)) return RowFailure{"layer_norm_variance", static_cast<float>(variance)};
  const float denom = layer_norm_denom(variance, epsilon);
  if (!std::isfinite(denom)) return RowFailure{"layer_norm_denom", denom};
  for (std::size_t k = 0; k < cols; ++k) {
    const float normed = (v(k) - mean) / denom;
    if (!std::isfinite(normed)) return RowFailure{"layer_norm_normed", normed};
    const float y = normed * gamma[k] + beta[k];
    if (!std::isfinite(y)) return RowFailure{"layer_norm_output", y};
    out[k] = y;
  }
  return std::nullopt;
}

#if HWY_TARGET != HWY_SCALAR
// kLanes rows are summed together: f64 lane r of the pair (lo, hi) is row r,
// lo holding rows 0 .. kLanes / 2 - 1 and hi the others.
inline constexpr bool kMomentBlocks = true;
using DH = hn::Half<DF>;
using DD = hn::Rebind<double, DH>;
using VD = hn::Vec<DD>;
inline constexpr std::size_t kHalfLanes = kLanes / 2;
static_assert(kLayerNormBlock % 4 == 0, "blocks of whole column groups");

// Columns k .. k + 3 of the block's rows, v = x + residual in f32.
template <bool kResidual>
HWY_INLINE void LoadValues4(const float* x, const float* res, std::size_t k, std::size_t cols, VF* c) {
  LoadColumns4(x + k, cols, c);
  if constexpr (kResidual) {
    VF o[4];
    LoadColumns4(res + k, cols, o);
    for (std::size_t i = 0; i < 4; ++i) c[i] = hn::Add(c[i], o[i]);
  }
}

HWY_INLINE VD WidenLower(VF v) { return hn::PromoteTo(DD(), hn::LowerHalf(DH(), v)); }
HWY_INLINE VD WidenUpper(VF v) { return hn::PromoteTo(DD(), hn::UpperHalf(DH(), v)); }

// WidenLower and WidenUpper of v through memory: v is stored and each half
// converts straight from its load, so the upper half needs no extraction
// (a shuffle, the scarce operation of the block loop) first. The empty asm
// keeps the compiler from turning the round trip back into registers.
HWY_INLINE void WidenFromMemory(VF v, VD* lo, VD* hi) {
  alignas(64) float t[kLanes];
  hn::Store(v, DF(), t);
  asm("" : "+m"(t));
  *lo = hn::PromoteTo(DD(), hn::Load(DH(), t));
  *hi = hn::PromoteTo(DD(), hn::Load(DH(), t + kHalfLanes));
}

// One block's partial sums of the transposed columns c, each in column order:
// of the values less the shift and of their squares (kShifted), or of the
// values themselves and their squares (no subtraction: the rows' shift is 0).
template <bool kShifted>
HWY_INLINE void BlockSums(const VF* c, VF shift, VF* s1, VF* s2) {
  const auto value = [&](std::size_t i) {
    if constexpr (kShifted) return hn::Sub(c[i], shift);
    return c[i];
  };
  VF e = value(0);
  VF p1 = e, p2 = hn::Mul(e, e);
  for (std::size_t i = 1; i < kLayerNormBlock; ++i) {
    e = value(i);
    p1 = hn::Add(p1, e);
    p2 = hn::Add(p2, hn::Mul(e, e));
  }
  *s1 = p1;
  *s2 = p2;
}

// The moments of `rows` rows shorter than a block, one row at a time.
template <bool kResidual>
HWY_INLINE void RowByRowMoments(const float* x, const float* res, std::size_t cols, std::size_t rows,
                                double* mean64, double* sumsq) {
  for (std::size_t i = 0; i < rows; ++i)
    RowMoments<kResidual>(x + i * cols, kResidual ? res + i * cols : nullptr, cols, mean64 + i, sumsq + i);
}

// Each of `rows` rows finished from its f64 totals t1, t2 of the first `body`
// columns and its shift; returns whether some row needs the second pass.
template <bool kResidual>
HWY_INLINE bool FinishRows(const float* x, const float* res, std::size_t cols, std::size_t body, std::size_t rows,
                           const double* t1, const double* t2, const float* shifts, double* mean64, double* sumsq) {
  bool second = false;
  for (std::size_t i = 0; i < rows; ++i) {
    const float* xr = x + i * cols;
    const float* rr = kResidual ? res + i * cols : nullptr;
    const auto v = [xr, rr](std::size_t k) { return value_at<kResidual>(xr, rr, k); };
    FinishShifted(v, t1[i], t2[i], shifts[i], body, cols, mean64 + i, sumsq + i);
    second = second || sumsq[i] < 0.0;
  }
  return second;
}

// The moments of kLanes rows, lane r holding row r: the f32 partial sums of
// whole blocks (of the shifted values and their squares) run down the
// transposed columns and fold into f64 lanes; the last partial block, the
// decision and any replacement by the f64 sums follow row by row. Rows that the shifted sums do not settle
// take the second pass, which transposes the block again. mean64 and sumsq
// are aligned arrays of kLanes values.
template <bool kResidual>
HWY_INLINE void BlockMoments(const float* x, const float* res, std::size_t cols, double* mean64, double* sumsq) {
  constexpr std::size_t kB = kLayerNormBlock;
  const DF d;
  const DD dd;
  const std::size_t body = cols / kB * kB;
  if (body == 0) return RowByRowMoments<kResidual>(x, res, cols, kLanes, mean64, sumsq);
  VF shift, p1, p2;
  {
    VF c[kB];
    for (std::size_t j = 0; j < kB; j += 4) LoadValues4<kResidual>(x, res, j, cols, c + j);
    VF p = c[0];
    for (std::size_t i = 1; i < kB; ++i) p = hn::Add(p, c[i]);
    shift = hn::Mul(p, hn::Set(d, kLayerNormShiftScale));
    BlockSums<true>(c, shift, &p1, &p2);
    // Rows whose shift is dropped (shift_kept) sum their first block again.
    const auto kept = hn::Gt(hn::Mul(hn::Mul(shift, shift), hn::Set(d, static_cast<float>(kB))), p2);
    if (!hn::AllTrue(d, kept)) {
      shift = hn::IfThenElseZero(kept, shift);
      BlockSums<true>(c, shift, &p1, &p2);
    }
  }
  VD u0 = WidenLower(p1), u1 = WidenUpper(p1), w0 = WidenLower(p2), w1 = WidenUpper(p2);
  // Unshifted rows subtract nothing: when no row of the block keeps a shift,
  // the loop skips the subtraction (v - 0 is v, so the bits are the same).
  const auto add_blocks = [&](auto shifted) __attribute__((always_inline)) {
    for (std::size_t k = kB; k < body; k += kB) {
      VF c[kB];
      for (std::size_t j = 0; j < kB; j += 4) LoadValues4<kResidual>(x, res, k + j, cols, c + j);
      BlockSums<decltype(shifted)::value>(c, shift, &p1, &p2);
      VD lo, hi;
      WidenFromMemory(p1, &lo, &hi);
      u0 = hn::Add(u0, lo);
      u1 = hn::Add(u1, hi);
      WidenFromMemory(p2, &lo, &hi);
      w0 = hn::Add(w0, lo);
      w1 = hn::Add(w1, hi);
    }
  };
  if (hn::AllTrue(d, hn::Eq(shift, hn::Zero(d)))) {
    add_blocks(std::bool_constant<false>());
  } else {
    add_blocks(std::bool_constant<true>());
  }
  alignas(64) double t1[kLanes], t2[kLanes];
  alignas(64) float shifts[kLanes];
  hn::Store(u0, dd, t1);
  hn::Store(u1, dd, t1 + kHalfLanes);
  hn::Store(w0, dd, t2);
  hn::Store(w1, dd, t2 + kHalfLanes);
  hn::Store(shift, d, shifts);
  const bool second = FinishRows<kResidual>(x, res, cols, body, kLanes, t1, t2, shifts, mean64, sumsq);
  if (!second) return;
  alignas(64) float m32[kLanes];
  for (std::size_t i = 0; i < kLanes; ++i) m32[i] = layer_norm_mean(mean64[i]);
  const VF m = hn::Load(d, m32);
  VD q0 = hn::Zero(dd), q1 = hn::Zero(dd);
  for (std::size_t k = 0; k < body; k += kB) {
    VF c[kB];
    for (std::size_t j = 0; j < kB; j += 4) LoadValues4<kResidual>(x, res, k + j, cols, c + j);
    VF dev = hn::Sub(c[0], m);
    VF p = hn::Mul(dev, dev);
    for (std::size_t i = 1; i < kB; ++i) {
      dev = hn::Sub(c[i], m);
      p = hn::Add(p, hn::Mul(dev, dev));
    }
    q0 = hn::Add(q0, WidenLower(p));
    q1 = hn::Add(q1, WidenUpper(p));
  }
  alignas(64) double q[kLanes];
  hn::Store(q0, dd, q);
  hn::Store(q1, dd, q + kHalfLanes);
  for (std::size_t i = 0; i < kLanes; ++i) {
    if (sumsq[i] >= 0.0) continue;
    const float* xr = x + i * cols;
    const float* rr = kResidual ? res + i * cols : nullptr;
    const auto v = [xr, rr](std::size_t k) { return value_at<kResidual>(xr, rr, k); };
    sumsq[i] = FinishSquares(v, q[i], body, cols, mean64 + i);
  }
}

#if HWY_TARGET <= HWY_AVX3
// AVX-512: eight rows at a time, two blocks per vector. Each row's sixteen
// values at columns k .. k + 15 load whole, and an 8 x 8 transpose inside
// each 256-bit half leaves lane r (r < 8) holding row r at column k + i of
// c[i] and lane 8 + r the same row at column k + 8 + i: the lower half runs
// one block's sums and the upper half the next block's, each lane in column
// order, and the f64 totals add the lower half's partials before the upper
// half's, so every row folds its blocks in order. No load merges and no
// shuffles at load time: the transpose is 24 shuffles per 128 values.
inline constexpr std::size_t kMomentRows = 8;

// in[r] holds row r's sixteen values; out[i] lane 8 h + r becomes in[r] lane
// 8 h + i (h = 0, 1): unpack, shuffle, then one two-table permute per output.
HWY_INLINE void TransposeHalves(const VF* in, VF* out) {
  __m512 t[8], u[8];
  for (int j = 0; j < 8; j += 2) {
    t[j] = _mm512_unpacklo_ps(in[j].raw, in[j + 1].raw);  // per 128-bit block: a0 b0 a1 b1
    t[j + 1] = _mm512_unpackhi_ps(in[j].raw, in[j + 1].raw);  // a2 b2 a3 b3
  }
  // u[j] (u[4 + j]) block q: rows 0-3 (4-7) at column 4 q + j of the sixteen.
  for (int h = 0; h < 8; h += 4) {
    u[h + 0] = _mm512_shuffle_ps(t[h], t[h + 2], 0x44);
    u[h + 1] = _mm512_shuffle_ps(t[h], t[h + 2], 0xee);
    u[h + 2] = _mm512_shuffle_ps(t[h + 1], t[h + 3], 0x44);
    u[h + 3] = _mm512_shuffle_ps(t[h + 1], t[h + 3], 0xee);
  }
  // Column i < 4 of each block: 128-bit blocks 0 and 2 of u[i] and u[4 + i];
  // column 4 + i: blocks 1 and 3.
  const __m512i even = _mm512_setr_epi32(0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27);
  const __m512i odd = _mm512_setr_epi32(4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31);
  for (int i = 0; i < 4; ++i) {
    out[i] = VF{_mm512_permutex2var_ps(u[i], even, u[4 + i])};
    out[4 + i] = VF{_mm512_permutex2var_ps(u[i], odd, u[4 + i])};
  }
}

// Columns k .. k + 15 of the eight rows, transposed (v = x + residual in
// f32); kHalf: columns k .. k + 7 only, the upper lanes 0.
template <bool kResidual, bool kHalf = false>
HWY_INLINE void LoadPair(const float* x, const float* res, std::size_t k, std::size_t cols, VF* c) {
  const DF d;
  const DH dh;
  VF r[kMomentRows];
  for (std::size_t i = 0; i < kMomentRows; ++i) {
    const std::size_t o = i * cols + k;
    if constexpr (kHalf) {
      auto v = hn::LoadU(dh, x + o);
      if constexpr (kResidual) v = hn::Add(v, hn::LoadU(dh, res + o));
      r[i] = hn::ZeroExtendVector(d, v);
    } else {
      r[i] = hn::LoadU(d, x + o);
      if constexpr (kResidual) r[i] = hn::Add(r[i], hn::LoadU(d, res + o));
    }
  }
  TransposeHalves(r, c);
}

// BlockMoments for eight rows in the paired layout: the same sums, so the
// same bits.
template <bool kResidual>
HWY_INLINE void PairMoments(const float* x, const float* res, std::size_t cols, double* mean64, double* sumsq) {
  constexpr std::size_t kB = kLayerNormBlock;
  constexpr std::size_t kPair = 2 * kB;
  const DF d;
  const DD dd;
  const std::size_t body = cols / kB * kB;
  if (body == 0) return RowByRowMoments<kResidual>(x, res, cols, kMomentRows, mean64, sumsq);
  const std::size_t paired = body / kPair * kPair;  // columns in whole pairs of blocks
  const auto load = [&](std::size_t k, VF* c) __attribute__((always_inline)) {
    if (k + kPair <= paired) {
      LoadPair<kResidual>(x, res, k, cols, c);
    } else {
      LoadPair<kResidual, true>(x, res, k, cols, c);
    }
  };
  VF shift, p1, p2;
  VF c[kB];
  load(0, c);
  {
    VF p = c[0];
    for (std::size_t i = 1; i < kB; ++i) p = hn::Add(p, c[i]);
    shift = hn::Mul(p, hn::Set(d, kLayerNormShiftScale));
    shift = hn::ConcatLowerLower(d, shift, shift);  // block 0's shift for both halves
    BlockSums<true>(c, shift, &p1, &p2);
    // Rows whose shift is dropped (shift_kept) sum their first pair again.
    const auto kept =
        hn::Gt(hn::Mul(hn::Mul(shift, shift), hn::Set(d, static_cast<float>(kB))), hn::ConcatLowerLower(d, p2, p2));
    if (!hn::AllTrue(d, kept)) {
      shift = hn::IfThenElseZero(kept, shift);
      BlockSums<true>(c, shift, &p1, &p2);
    }
  }
  VD u = WidenLower(p1), w = WidenLower(p2);
  if (paired > 0) {
    u = hn::Add(u, WidenUpper(p1));
    w = hn::Add(w, WidenUpper(p2));
  }
  const auto add_blocks = [&](auto shifted) __attribute__((always_inline)) {
    constexpr bool kShifted = decltype(shifted)::value;
    std::size_t k = kPair;
    // Two pairs of blocks a step: each pair's sums are a chain of kB
    // dependent additions, and one pair's chains alone leave the adders
    // waiting on their latency; the pairs still fold into u and w in order.
    for (; k + 2 * kPair <= paired; k += 2 * kPair) {
      VF c2[kB], q1, q2;
      LoadPair<kResidual>(x, res, k, cols, c);
      LoadPair<kResidual>(x, res, k + kPair, cols, c2);
      BlockSums<kShifted>(c, shift, &p1, &p2);
      BlockSums<kShifted>(c2, shift, &q1, &q2);
      u = hn::Add(hn::Add(u, WidenLower(p1)), WidenUpper(p1));
      w = hn::Add(hn::Add(w, WidenLower(p2)), WidenUpper(p2));
      u = hn::Add(hn::Add(u, WidenLower(q1)), WidenUpper(q1));
      w = hn::Add(hn::Add(w, WidenLower(q2)), WidenUpper(q2));
    }
    for (; k + kPair <= paired; k += kPair) {
      LoadPair<kResidual>(x, res, k, cols, c);
      BlockSums<kShifted>(c, shift, &p1, &p2);
      u = hn::Add(hn::Add(u, WidenLower(p1)), WidenUpper(p1));
      w = hn::Add(hn::Add(w, WidenLower(p2)), WidenUpper(p2));
    }
    if (paired > 0 && paired < body) {
      LoadPair<kResidual, true>(x, res, paired, cols, c);
      BlockSums<decltype(shifted)::value>(c, shift, &p1, &p2);
      u = hn::Add(u, WidenLower(p1));
      w = hn::Add(w, WidenLower(p2));
    }
  };
  if (hn::AllTrue(d, hn::Eq(shift, hn::Zero(d)))) {
    add_blocks(std::bool_constant<false>());
  } else {
    add_blocks(std::bool_constant<true>());
  }
  bool second = false;
  if (body == cols) {
    // FinishShifted for the eight rows at once, lane by lane the same
    // operations; a row whose mean is not finite takes the f64 sum.
    const VD n = hn::Set(dd, static_cast<double>(cols));
    const VD a = hn::Div(u, n);
    const VD m = hn::Add(hn::PromoteTo(dd, hn::LowerHalf(DH(), shift)), a);
    const VD q = hn::Sub(w, hn::Mul(u, a));
    const auto settled =
        hn::And(hn::And(hn::IsFinite(q), hn::Ge(q, hn::Mul(n, hn::Set(dd, kLayerNormTinyVariance)))),
                hn::Le(hn::Mul(u, a), hn::Mul(hn::Set(dd, kLayerNormShiftBound), q)));
    hn::Store(m, dd, mean64);
    hn::Store(hn::IfThenElse(settled, q, hn::Set(dd, -1.0)), dd, sumsq);
    if (!hn::AllTrue(dd, hn::IsFinite(m))) {
      for (std::size_t i = 0; i < kMomentRows; ++i) {
        if (std::isfinite(mean64[i])) continue;
        const float* xr = x + i * cols;
        const float* rr = kResidual ? res + i * cols : nullptr;
        mean64[i] = SumWide([xr, rr](std::size_t k) { return value_at<kResidual>(xr, rr, k); }, cols) /
                    static_cast<double>(cols);
      }
    }
    second = !hn::AllTrue(dd, settled);
  } else {
    alignas(64) double t1[kMomentRows], t2[kMomentRows];
    alignas(64) float shifts[kLanes];
    hn::Store(u, dd, t1);
    hn::Store(w, dd, t2);
    hn::Store(shift, d, shifts);
    second = FinishRows<kResidual>(x, res, cols, body, kMomentRows, t1, t2, shifts, mean64, sumsq);
  }
  if (!second) return;
  alignas(64) float m32[kLanes];
  for (std::size_t i = 0; i < kMomentRows; ++i) m32[i] = m32[kMomentRows + i] = layer_norm_mean(mean64[i]);
  const VF m = hn::Load(d, m32);
  VD q = hn::Zero(dd);
  for (std::size_t k = 0; k < body; k += kPair) {
    load(k, c);
    VF dev = hn::Sub(c[0], m);
    VF p = hn::Mul(dev, dev);
    for (std::size_t i = 1; i < kB; ++i) {
      dev = hn::Sub(c[i], m);
      p = hn::Add(p, hn::Mul(dev, dev));
    }
    q = hn::Add(q, WidenLower(p));
    if (k + kPair <= paired) q = hn::Add(q, WidenUpper(p));
  }
  alignas(64) double qs[kMomentRows];
  hn::Store(q, dd, qs);
  for (std::size_t i = 0; i < kMomentRows; ++i) {
    if (sumsq[i] >= 0.0) continue;
    const float* xr = x + i * cols;
    const float* rr = kResidual ? res + i * cols : nullptr;
    const auto v = [xr, rr](std::size_t k) { return value_at<kResidual>(xr, rr, k); };
    sumsq[i] = FinishSquares(v, qs[i], body, cols, mean64 + i);
  }
}
#else
inline constexpr std::size_t kMomentRows = kLanes;
#endif

// One row's moments with the lanes carrying consecutive blocks of the row
// (for a row that is not part of a group of kMomentRows rows): a group of
// kLanes blocks loads whole and is transposed so that c[i] holds value i of
// every block, the sums run down c[0..7] as in PartialShifted (one shift for
// every lane), and the blocks' f32 partials fold into the f64 totals in
// block order, a scalar chain of one addition per block and sum. The first
// block and the shift decision, the last partial block and the second pass
// follow RowMomentsOf, so the bits are the same.
inline constexpr std::size_t kGroupValues = kLanes * kLayerNormBlock;

#if HWY_TARGET <= HWY_AVX3
// Vector j holds values 16 j .. 16 j + 15 of the group (blocks 2 j, 2 j + 1);
// TransposeHalves leaves block 2 r + h in lane 8 h + r.
HWY_INLINE constexpr std::size_t group_lane(std::size_t block) { return 8 * (block % 2) + block / 2; }
template <bool kResidual>
HWY_INLINE void LoadGroup(const float* x, const float* res, VF* c) {
  const DF d;
  VF r[kLayerNormBlock];
  for (std::size_t j = 0; j < kLayerNormBlock; ++j) {
    r[j] = hn::LoadU(d, x + j * kLanes);
    if constexpr (kResidual) r[j] = hn::Add(r[j], hn::LoadU(d, res + j * kLanes));
  }
  TransposeHalves(r, c);
}
#else
// Block b of the group is lane b: the blocks are rows kLayerNormBlock apart.
HWY_INLINE constexpr std::size_t group_lane(std::size_t block) { return block; }
template <bool kResidual>
HWY_INLINE void LoadGroup(const float* x, const float* res, VF* c) {
  for (std::size_t j = 0; j < kLayerNormBlock; j += 4)
    LoadValues4<kResidual>(x, res, j, kLayerNormBlock, c + j);
}
#endif

// acc += the partials of the group's first `count` blocks, in block order.
// They widen in vectors and the chain adds them from memory, which takes no
// shuffle (the transposes keep the shuffle unit busy).
HWY_INLINE void FoldGroup(VF p, std::size_t count, double* acc) {
  const DD dd;
  alignas(64) double t[kLanes];
  VD lo, hi;
  WidenFromMemory(p, &lo, &hi);
  hn::Store(lo, dd, t);
  hn::Store(hi, dd, t + kHalfLanes);
  asm("" : "+m"(t));
  double s = *acc;
  for (std::size_t b = 0; b < count; ++b) s += t[group_lane(b)];
  *acc = s;
}

// Calls f(c, count) for the blocks of columns [k, body) in groups of kLanes
// blocks, c transposed as LoadGroup leaves it; the last group, of fewer
// blocks, comes from a copy padded with zeros (its padding lanes are not
// folded).
template <bool kResidual, class F>
HWY_INLINE void ForEachGroup(const float* x, const float* res, std::size_t k, std::size_t body, const F& f) {
  VF c[kLayerNormBlock];
  for (; k + kGroupValues <= body; k += kGroupValues) {
    LoadGroup<kResidual>(x + k, kResidual ? res + k : nullptr, c);
    f(c, kLanes);
  }
  if (k == body) return;
  alignas(64) float buf[kGroupValues];
  const std::size_t n = body - k;
  for (std::size_t j = 0; j < n; ++j) buf[j] = value_at<kResidual>(x, res, k + j);
  for (std::size_t j = n; j < kGroupValues; ++j) buf[j] = 0.0f;
  LoadGroup<false>(buf, nullptr, c);
  f(c, n / kLayerNormBlock);
}

// SecondPass in groups of blocks.
template <bool kResidual>
HWY_INLINE double GroupSecondPass(const float* x, const float* res, std::size_t cols, double* mean64) {
  const std::size_t body = cols / kLayerNormBlock * kLayerNormBlock;
  const VF m = hn::Set(DF(), layer_norm_mean(*mean64));
  double q = 0.0;
  ForEachGroup<kResidual>(x, res, 0, body, [&](const VF* c, std::size_t count) __attribute__((always_inline)) {
    VF dev = hn::Sub(c[0], m);
    VF p = hn::Mul(dev, dev);
    for (std::size_t i = 1; i < kLayerNormBlock; ++i) {
      dev = hn::Sub(c[i], m);
      p = hn::Add(p, hn::Mul(dev, dev));
    }
    FoldGroup(p, count, &q);
  });
  return FinishSquares([x, res](std::size_t k) { return value_at<kResidual>(x, res, k); }, q, body, cols, mean64);
}

// RowMomentsOf of a row of at least one block, in groups of blocks.
template <bool kResidual>
HWY_INLINE void GroupRowMoments(const float* x, const float* res, std::size_t cols, double* mean64,
                                double* sumsq) {
  constexpr std::size_t kB = kLayerNormBlock;
  const auto v = [x, res](std::size_t k) { return value_at<kResidual>(x, res, k); };
  const std::size_t body = cols / kB * kB;
  float p1 = 0.0f, p2 = 0.0f;
  const float shift = FirstBlockShift(v, &p1, &p2);
  double s1 = static_cast<double>(p1), s2 = static_cast<double>(p2);
  const VF sv = hn::Set(DF(), shift);
  ForEachGroup<kResidual>(x, res, kB, body, [&](const VF* c, std::size_t count) __attribute__((always_inline)) {
    VF q1, q2;
    BlockSums<true>(c, sv, &q1, &q2);
    FoldGroup(q1, count, &s1);
    FoldGroup(q2, count, &s2);
  });
  FinishShifted(v, s1, s2, shift, body, cols, mean64, sumsq);
  if (*sumsq < 0.0) *sumsq = GroupSecondPass<kResidual>(x, res, cols, mean64);
}

// The moments of kMomentRows rows.
template <bool kResidual>
HWY_INLINE void RowBlockMoments(const float* x, const float* res, std::size_t cols, double* mean64, double* sumsq) {
#if HWY_TARGET <= HWY_AVX3
  PairMoments<kResidual>(x, res, cols, mean64, sumsq);
#else
  BlockMoments<kResidual>(x, res, cols, mean64, sumsq);
#endif
}
#else
inline constexpr bool kMomentBlocks = false;
inline constexpr std::size_t kMomentRows = 1;
template <bool kResidual>
HWY_INLINE void RowBlockMoments(const float*, const float*, std::size_t, double*, double*) {}
inline constexpr std::size_t kGroupValues = 0;
template <bool kResidual>
HWY_INLINE void GroupRowMoments(const float*, const float*, std::size_t, double*, double*) {}
#endif

// Rows of tiny values. Every value of magnitude at most 2^-54 keeps each
// f32 square of the moments (about the shift or the f32 mean, both no
// larger than the values) at most about 2^-106, so both f32 passes end
// below cols * kLayerNormTinyVariance and the moments come from the f64
// sums of FinishSquares; those are taken at once. The f32 squares of such
// a row are subnormal or underflow, which costs a microcode assist per
// product on x86 (a row of values near 1e-19 took 25 times as long as one
// near 1). With every value at most 2^-62, every a = v - mean lies below
// the fast quotient's range (2^-60), so the checked fast pass could only
// fall back to the division: the row is normalised by the division at
// once. Returns the largest magnitude's bits of a row of tiny values, or
// kNotTinyRow as soon as a value is larger (or not finite).
inline constexpr std::uint32_t kTinyRowBits = 0x24800000u;  // bits of 2^-54
inline constexpr std::uint32_t kDividedRowBits = 0x20800000u;  // bits of 2^-62
inline constexpr std::uint32_t kNotTinyRow = 0xffffffffu;
template <bool kResidual>
HWY_INLINE std::uint32_t TinyRowBits(const float* x, const float* res, std::size_t cols) {
  std::uint32_t largest = 0;
  for (std::size_t k = 0; k < cols; ++k) {
    const std::uint32_t b = magnitude_bits(value_at<kResidual>(x, res, k));
    if (b > kTinyRowBits) return kNotTinyRow;
    largest = b > largest ? b : largest;
  }
  return largest;
}
template <bool kResidual>
HWY_INLINE void WideRowMoments(const float* x, const float* res, std::size_t cols, double* mean64, double* sumsq) {
  const auto v = [x, res](std::size_t k) { return value_at<kResidual>(x, res, k); };
  *mean64 = SumWide(v, cols) / static_cast<double>(cols);
  *sumsq = SquaresWide(v, cols, *mean64);
}

// The moments of one row: in groups of blocks when the row holds at least
// one group after its first block, else the scalar form.
template <bool kResidual>
HWY_INLINE void GeneralRowMoments(const float* x, const float* res, std::size_t cols, double* mean64,
                                 double* sumsq) {
  if (kMomentBlocks && cols >= kLayerNormBlock + kGroupValues) {
    GroupRowMoments<kResidual>(x, res, cols, mean64, sumsq);
  } else {
    RowMoments<kResidual>(x, res, cols, mean64, sumsq);
  }
}

// The moments of one row (tiny rows from their f64 sums); returns the row's
// TinyRowBits.
template <bool kResidual>
HWY_INLINE std::uint32_t SingleRowMoments(const float* x, const float* res, std::size_t cols, double* mean64,
                                          double* sumsq) {
  const std::uint32_t tiny = TinyRowBits<kResidual>(x, res, cols);
  if (tiny != kNotTinyRow) {
    WideRowMoments<kResidual>(x, res, cols, mean64, sumsq);
  } else {
    GeneralRowMoments<kResidual>(x, res, cols, mean64, sumsq);
  }
  return tiny;
}

// The output constants of kMomentRows rows from their statistics, every row
// at once in vector lanes: the operations of row_stats, row_path and
// split_reciprocal (plan_row), so the same values (the proof's bound may differ in its
// last bit, which only moves a row between two paths of equal outputs).
struct BlockPlan {
  alignas(64) float mean[kMomentRows], denom[kMomentRows], hi[kMomentRows], lo[kMomentRows];
  RowPath path[kMomentRows];
};

HWY_INLINE void PlanBlockRows(const double* mean64, const double* sumsq, float epsilon, std::size_t cols,
                              AffineBounds bounds, BlockPlan* plan) {
  const hn::ScalableTag<double> dd;
  const hn::Rebind<float, decltype(dd)> df;
  constexpr std::size_t kStep = hn::MaxLanes(dd);
  static_assert(kMomentRows % kStep == 0, "whole vectors of rows");
  const auto n = hn::Set(dd, static_cast<double>(cols));
#if HWY_NATIVE_FMA
  // Every lane, or none when the rows are too long for the proof.
  const auto provable = hn::FirstN(dd, cols <= kProofMaxCols ? kStep : 0);
#endif
  for (std::size_t i = 0; i < kMomentRows; i += kStep) {
    const auto m = hn::LoadU(dd, mean64 + i), q = hn::LoadU(dd, sumsq + i);
    const auto mean32 = hn::DemoteTo(df, m);
    const auto variance = hn::Div(q, n);
    // A NaN variance counts as 0, as in layer_norm_denom.
    const auto floor0 = hn::IfThenElseZero(hn::Gt(variance, hn::Zero(dd)), variance);
    const auto denom = hn::DemoteTo(df, hn::Sqrt(hn::Add(floor0, hn::Set(dd, static_cast<double>(epsilon)))));
    hn::StoreU(mean32, df, plan->mean + i);
    hn::StoreU(denom, df, plan->denom + i);
#if HWY_NATIVE_FMA
    const auto one = hn::Set(df, 1.0f);
    const auto hi = hn::Div(one, denom);
    hn::StoreU(hi, df, plan->hi + i);
    hn::StoreU(hn::Mul(hn::MulAdd(hn::Neg(denom), hi, one), hi), df, plan->lo + i);
    // row_path: the fast range of denom, then fast_row_proven.
    const auto md = hn::PromoteTo(dd, mean32), dn = hn::PromoteTo(dd, denom);
    const auto fast = hn::And(hn::Ge(dn, hn::Set(dd, static_cast<double>(kFastDenomLo))),
                              hn::Le(dn, hn::Set(dd, static_cast<double>(kFastDenomHi))));
    const auto a_max = hn::Mul(hn::Add(hn::Mul(hn::Sqrt(q), hn::Set(dd, kProofSumsqSlack)),
                                       hn::Mul(hn::Abs(md), hn::Set(dd, kProofMeanSlack))),
                               hn::Set(dd, kProofRounding));
    const auto q_max = hn::Mul(hn::Div(a_max, dn), hn::Set(dd, 2.0));
    const auto gamma2 = hn::Mul(hn::Mul(q_max, hn::Set(dd, static_cast<double>(bounds.gamma))), hn::Set(dd, 2.0));
    const auto reach = hn::Add(gamma2, hn::Set(dd, static_cast<double>(bounds.beta) * 2.0));
    const auto proven = hn::And(
        hn::And(provable, hn::Ge(hn::Abs(md), hn::Set(dd, kProofMinMean))),
        hn::And(hn::Lt(a_max, hn::Set(dd, kProofMaxDeviation)), hn::Lt(reach, hn::Set(dd, kProofMaxOutput))));
    // The path's number: 1 for the fast range, 1 more when proven.
    alignas(64) double code[kStep];
    const auto unit = hn::Set(dd, 1.0);
    hn::Store(hn::Add(hn::IfThenElseZero(fast, unit), hn::IfThenElseZero(hn::And(fast, proven), unit)), dd, code);
    for (std::size_t k = 0; k < kStep; ++k) plan->path[i + k] = static_cast<RowPath>(static_cast<int>(code[k]));
#else
    (void)bounds;
    for (std::size_t k = 0; k < kStep; ++k) plan->path[i + k] = RowPath::kDivided;
#endif
  }
}

// The moments of kMomentRows rows; when every row is tiny (TinyRowBits),
// each from its f64 sums. tiny[i] receives row i's TinyRowBits.
template <bool kResidual>
HWY_INLINE void BlockMomentsOrWide(const float* x, const float* res, std::size_t cols, double* mean64,
                                   double* sumsq, std::uint32_t* tiny) {
  bool all_tiny = true;
  for (std::size_t i = 0; i < kMomentRows; ++i) {
    tiny[i] = TinyRowBits<kResidual>(x + i * cols, kResidual ? res + i * cols : nullptr, cols);
    all_tiny = all_tiny && tiny[i] != kNotTinyRow;
  }
  if (!all_tiny) return RowBlockMoments<kResidual>(x, res, cols, mean64, sumsq);
  for (std::size_t i = 0; i < kMomentRows; ++i)
    WideRowMoments<kResidual>(x + i * cols, kResidual ? res + i * cols : nullptr, cols, mean64 + i, sumsq + i);
}

// divided_only: every row takes the division (the caller does not round to
// nearest, see rounds_to_nearest).
template <bool kResidual>
HWY_INLINE bool LayerNormBlock(const float* x, const float* res, const float* gamma, const float* beta,
                               AffineBounds bounds, float epsilon, bool divided_only, float* out,
                               std::size_t cols) {
  alignas(64) double mean64[kMomentRows], sumsq[kMomentRows];
  std::uint32_t tiny[kMomentRows];
  BlockMomentsOrWide<kResidual>(x, res, cols, mean64, sumsq, tiny);
  BlockPlan plan;
  PlanBlockRows(mean64, sumsq, epsilon, cols, bounds, &plan);
  for (std::size_t i = 0; i < kMomentRows; ++i) {
    const RowPath path = divided_only || tiny[i] <= kDividedRowBits ? RowPath::kDivided : plan.path[i];
    const RowPlan p{plan.mean[i], plan.denom[i], path, {plan.hi[i], plan.lo[i]}};
    if (!FinishPlannedRow<kResidual>(x + i * cols, kResidual ? res + i * cols : nullptr, gamma, beta, mean64[i],
                                     sumsq[i], p, out + i * cols, cols))
      return false;
  }
  return true;
}

template <bool kResidual>
HWY_INLINE bool LayerNormRow(const float* x, const float* r, const float* gamma, const float* beta,
                             AffineBounds bounds, float epsilon, bool divided_only, float* out, std::size_t cols) {
  double mean64 = 0.0, sumsq = 0.0;
  const std::uint32_t tiny = SingleRowMoments<kResidual>(x, r, cols, &mean64, &sumsq);
  RowPlan plan = plan_row(mean64, sumsq, epsilon, cols, bounds);
  if (divided_only || tiny <= kDividedRowBits) plan.path = RowPath::kDivided;
  return FinishPlannedRow<kResidual>(x, r, gamma, beta, mean64, sumsq, plan, out, cols);
}

// Rows [0, rows) of the given pointers. A block or row whose fast pass may
// have failed a check is rerun by the checked loop, which finds the exact
// first failure.
template <bool kResidual>
HWY_INLINE std::optional<RowFailure> LayerNormAll(const float* x, const float* res, const float* gamma,
                                                  const float* beta, AffineBounds bounds, float epsilon,
                                                  float* out, std::size_t rows, std::size_t cols) {
  constexpr std::size_t kBlock = kMomentBlocks ? kMomentRows : 1;
  const bool divided_only = !rounds_to_nearest();
  for (std::size_t r = 0; r < rows; r += kBlock) {
    const std::size_t n = rows - r < kBlock ? rows - r : kBlock;
    const std::size_t off = r * cols;
    const float* rb = kResidual ? res + off : nullptr;
    if (kMomentBlocks && n == kBlock &&
        LayerNormBlock<kResidual>(x + off, rb, gamma, beta, bounds, epsilon, divided_only, out + off, cols))
      continue;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t o = off + i * cols;
      const float* rr = kResidual ? res + o : nullptr;
      if ((!kMomentBlocks || n < kBlock) &&
          LayerNormRow<kResidual>(x + o, rr, gamma, beta, bounds, epsilon, divided_only, out + o, cols))
        continue;
      if (auto failure = LayerNormRowChecked(x + o, rr, gamma, beta, epsilon, out + o, cols)) return failure;
    }
  }
  return std::nullopt;
}

inline std::optional<RowFailure> LayerNormRange(const float* x, const float* residual, const float* gamma,
                                                const float* beta, AffineBounds bounds, float epsilon,
                                                float* out, std::size_t rows, std::size_t cols) {
  if (residual) return LayerNormAll<true>(x, residual, gamma, beta, bounds, epsilon, out, rows, cols);
  return LayerNormAll<false>(x, nullptr, gamma, beta, bounds, epsilon, out, rows, cols);
}

template <bool kResidual>
HWY_INLINE void LayerNormStatsAll(const float* x, const float* res, float epsilon, float* mean, float* denom,
                                  std::size_t rows, std::size_t cols) {
  constexpr std::size_t kBlock = kMomentBlocks ? kMomentRows : 1;
  alignas(64) double mean64[kBlock], sumsq[kBlock];
  for (std::size_t r = 0; r < rows; r += kBlock) {
    const std::size_t n = rows - r < kBlock ? rows - r : kBlock;
    const std::size_t off = r * cols;
    if (kMomentBlocks && n == kBlock) {
      std::uint32_t tiny[kBlock];
      BlockMomentsOrWide<kResidual>(x + off, kResidual ? res + off : nullptr, cols, mean64, sumsq, tiny);
    } else {
      for (std::size_t i = 0; i < n; ++i)
        SingleRowMoments<kResidual>(x + off + i * cols, kResidual ? res + off + i * cols : nullptr, cols,
                                    mean64 + i, sumsq + i);
    }
    for (std::size_t i = 0; i < n; ++i) {
      const RowStats st = row_stats(mean64[i], sumsq[i], epsilon, cols);
      mean[r + i] = st.mean;
      denom[r + i] = st.denom;
    }
  }
}

inline void LayerNormStatsRange(const float* x, const float* residual, float epsilon, float* mean, float* denom,
                                std::size_t rows, std::size_t cols) {
  if (residual) return LayerNormStatsAll<true>(x, residual, epsilon, mean, denom, rows, cols);
  LayerNormStatsAll<false>(x, nullptr, epsilon, mean, denom, rows, cols);
}

}  // namespace qn::tensor::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // QN_TENSOR_ROW_KERNELS_INL_H_
