// CPU row kernels of the softmax family, layer normalisation, attention and
// GELU backward. Written once with Highway (row_kernels-inl.h,
// gelu_backward-inl.h, attention_kernel-inl.h), compiled for every x86 SIMD target and chosen at
// run time; results do not depend on the target chosen (no implicit
// contraction into fused multiply-add: the few fused operations are written
// out and fall back to the library's fmaf; sums kept in index order).
//
// Internal to the tensor library: the operations in softmax.h and norm.h are
// the public surface; the network layers' layer-norm passes also take their
// row statistics from layer_norm_row_stats.
#pragma once

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>

#if defined(__x86_64__) || defined(__i386__)
#include <xmmintrin.h>
#endif

namespace qn::tensor::detail {

// Magnitude bits (sign cleared) at least this: NaN or infinite.
inline constexpr std::uint32_t kNonFiniteBits = 0x7f800000u;

// a * b + c with one rounding. Kernels compiled for FMA-capable targets get
// the instruction; the baseline build calls the library's fmaf, which rounds
// the same way, so results do not depend on the instruction set.
[[gnu::always_inline]] inline float fma_f32(float a, float b, float c) { return __builtin_fmaf(a, b, c); }

// exp(x) in f32 within about 1 ulp for x <= 88.37 (the range the kernels use:
// their arguments are never positive). Below -87.33 the result is 0 (the
// subnormal tail of expf, below 1.2e-38, is flushed); above 88.37 it is +inf.
// Written element-wise and branch-free so that loops calling it vectorise.
// x = n ln 2 + r with |r| <= ln 2 / 2 (two-step Cody-Waite reduction), then
// exp(r) = 1 + r + r^2 p(r) with a degree-5 minimax p, and 2^n from the bits.
namespace exp_consts {
constexpr float kLo = -87.33654f;
constexpr float kHi = 88.3762626647949f;
constexpr float kLog2e = 1.44269504088896341f;
constexpr float kRound = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
constexpr float kLn2Hi = 0.693145751953125f;  // ln 2 to 16 bits: n * kLn2Hi is exact
constexpr float kLn2Lo = 1.42860682e-6f;  // ln 2 - kLn2Hi
constexpr float kP0 = 1.9875691500e-4f;
constexpr float kP1 = 1.3981999507e-3f;
constexpr float kP2 = 8.3334519073e-3f;
constexpr float kP3 = 4.1665795894e-2f;
constexpr float kP4 = 1.6666665459e-1f;
constexpr float kP5 = 5.0000001201e-1f;
}  // namespace exp_consts

[[gnu::always_inline]] inline float exp_f32(float x) {
  using namespace exp_consts;
  float xc = x < kLo ? kLo : x;
  xc = xc > kHi ? kHi : xc;
  const float t = fma_f32(xc, kLog2e, kRound);
  const float n = t - kRound;
  const std::int32_t ni = std::bit_cast<std::int32_t>(t) - std::bit_cast<std::int32_t>(kRound);
  float r = fma_f32(n, -kLn2Hi, xc);
  r = fma_f32(n, -kLn2Lo, r);
  float p = fma_f32(kP0, r, kP1);
  p = fma_f32(p, r, kP2);
  p = fma_f32(p, r, kP3);
  p = fma_f32(p, r, kP4);
  p = fma_f32(p, r, kP5);
  const float y = fma_f32(p, r * r, r) + 1.0f;
  const float scale = std::bit_cast<float>(static_cast<std::uint32_t>(ni + 127) << 23);
  float result = y * scale;
  result = x < kLo ? 0.0f : result;
  result = x > kHi ? std::numeric_limits<float>::infinity() : result;
  return result;
}


// ---- softmax family -------------------------------------------------------

// Row softmax of rows x cols values in storage order: per row the maximum m,
// e_j = exp(x_j - m), the f32 sum of the e_j in index order, one reciprocal,
// and a multiplication per element. Returns false when some input value is
// NaN or infinite (the output is then meaningless).
bool row_softmax_rows(const float* in, float* out, std::size_t rows, std::size_t cols);

// Hardmax masks of rows [row_begin, row_end): 1 at the first maximum of each
// row. `mask` points at row 0 of the output and must be zero-filled.
void hardmax_mask_rows(const float* in, float* mask, std::size_t row_begin, std::size_t row_end,
                       std::size_t cols);

// Probabilities and masks of rows [row_begin, row_end) as the fused row
// kernel computes them (a row whose sum is not positive and finite stays
// zero). Both outputs point at row 0 and must be zero-filled.
void softmax_hardmax_rows(const float* in, float* prob, float* mask, std::size_t row_begin,
                          std::size_t row_end, std::size_t cols);

// ---- layer normalisation --------------------------------------------------

// Where a row of layer normalisation failed: the label of the check and the
// offending value (labels as in norm.cpp).
struct RowFailure {
  const char* label;
  float value;
};

// The failure of the earliest position among chunks that run concurrently:
// what a sequential pass would have reported first.
class EarliestFailure {
 public:
  void offer(std::size_t position, const RowFailure& failure) {
    std::lock_guard lock(mutex_);
    if (position < position_) {
      position_ = position;
      failure_ = failure;
    }
  }
  std::optional<RowFailure> get() const { return failure_; }

 private:
  std::mutex mutex_;
  std::size_t position_ = std::numeric_limits<std::size_t>::max();
  std::optional<RowFailure> failure_;
};

// Largest |gamma_k| and |beta_k| of a layer normalisation call.
struct AffineBounds {
  float gamma, beta;
};

// The statistics of a layer-normalisation row v_0 .. v_{n-1} (v = x + residual
// in f32 when a residual is given), each sum in index order. The row falls
// into blocks of kLayerNormBlock consecutive columns (the last one shorter).
// - one pass (rows of at least one block): shift = (block 0's values added
//   in f32, p = v_0, p += v_1, ...) * 0.125f, set to 0 unless shift * shift
//   * 8 > block 0's sum of (v_k - shift)^2 (f32, in index order: the row
//   keeps its shift only when the first block's mean lies farther from 0
//   than its root-mean-square deviation), and e_k = v_k - shift in f32;
//   each block's e_k and e_k * e_k are added in f32 the same way, and the
//   blocks' partials in f64 (from 0.0) into s1 and s2. a = s1 / n, mean64 =
//   (f64) shift + a (when that is not finite, the f64 sum of the v_k over
//   n), q = s2 - s1 * a. sumsq = q when q is finite, q >= n *
//   kLayerNormTinyVariance and s1 * a <= kLayerNormShiftBound * q (the
//   shift is then within a few deviations of the mean, so little cancels).
// - rows shorter than one block: mean64 = the f64 sum of the values over n.
// - second pass (rows shorter than one block and rows the test above
//   rejects): with d_k = v_k - mean in f32, each block's d_k * d_k (f32) are
//   added in f32, the partial sums in f64; when that total is not finite or
//   below n * kLayerNormTinyVariance (squares that may have overflowed or
//   lost digits below the f32 range), mean64 = the f64 sum of the values
//   over n and sumsq = the f64 sum of ((f64) v_k - mean64)^2 (a row of equal
//   values then has exactly their mean, so it normalises to 0).
// - rows whose values all lie within 2^-54 of 0 end in those f64 sums on
//   both passes (their f32 squares stay below n * kLayerNormTinyVariance)
//   and take them at once, without the f32 squares.
// mean = mean64 rounded to f32.
// variance = sumsq / n (population form). Which form a row takes depends on
// its values only, so every target and thread count gives the same bits. A
// large common offset of the row cancels in the shift or in the deviations
// from the mean, never in the squares. The row is then normalised with the
// f32 mean and the denominator below, which the forward and backward passes
// share.
// Whether the calling thread rounds to nearest (the SSE rounding mode on
// x86, which a caller may set apart from the x87 one). The layer-norm fast
// quotient gives the division's bits only then; under another mode every
// row takes the division.
inline bool rounds_to_nearest() {
#if defined(__x86_64__) || defined(__i386__)
  return (_mm_getcsr() & 0x6000u) == 0;
#else
  return std::fegetround() == FE_TONEAREST;
#endif
}

inline constexpr std::size_t kLayerNormBlock = 8;
inline constexpr double kLayerNormTinyVariance = 0x1p-100;
inline constexpr float kLayerNormShiftScale = 0.125f;  // 1 / kLayerNormBlock
inline constexpr double kLayerNormShiftBound = 1.0;
[[gnu::always_inline]] inline float layer_norm_mean(double mean64) { return static_cast<float>(mean64); }
[[gnu::always_inline]] inline float layer_norm_denom(double variance, float epsilon) {
  // A NaN variance counts as 0, as under fmax; the comparison stays inline.
  return static_cast<float>(std::sqrt((variance > 0.0 ? variance : 0.0) + static_cast<double>(epsilon)));
}

// Layer normalisation of rows x cols values (v = x + residual when residual is
// given) with gamma and beta of cols values. Returns the first failure in row
// order, checks in the order of the reference arithmetic.
std::optional<RowFailure> layer_norm_rows(const float* x, const float* residual,
                                          const float* gamma, const float* beta, float epsilon,
                                          float* out, std::size_t rows, std::size_t cols);

// The f32 mean and denominator of every row (as above) of rows x cols values
// from the same kernels as layer_norm_rows, so that passes which normalise the
// rows again (a backward pass) see the same statistics. A non-finite value in
// a row leaves its mean non-finite. Runs on the calling thread.
void layer_norm_row_stats(const float* x, const float* residual, float epsilon, float* mean,
                          float* denom, std::size_t rows, std::size_t cols);

// ---- attention ------------------------------------------------------------

// Scaled dot-product attention of one context: s query, key and value rows
// of d values, optional z_bias (s values) and attn_bias (s x s values, row j
// for query j). Writes the output rows of queries [query_begin, query_end)
// (s x d outputs in all). Returns the first failure in query and key order
// among those queries. Queries are independent: any split of the range gives
// the same values.
std::optional<RowFailure> attention_context(const float* q, const float* k, const float* v,
                                            const float* z_bias, const float* attn_bias,
                                            float scale, std::size_t s, std::size_t d,
                                            float* out, std::size_t query_begin,
                                            std::size_t query_end);

// Queries the kernel handles together; splits of the query range on multiples
// of it keep every block whole.
inline constexpr std::size_t kAttentionQueryBlock = 64;

// ---- GELU backward --------------------------------------------------------

// d/dz of the tanh-form GELU at each z, times grad (tanh by tanh_f32). Bit 31
// of the result is set when some z, grad or output value is NaN or infinite.
std::uint32_t gelu_backward_values(const float* z, const float* grad, float* out, std::size_t n);

}  // namespace qn::tensor::detail
