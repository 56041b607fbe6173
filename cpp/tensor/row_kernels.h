// CPU row kernels of the softmax family, layer normalisation, attention and
// GELU backward. Plain loops over contiguous rows, compiled for several SIMD
// widths and chosen at load time; results do not depend on the width chosen
// (no contraction into fused multiply-add, sums kept in index order).
//
// Internal to the tensor library: the operations in softmax.h and norm.h are
// the public surface.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

namespace qn::tensor::detail {

// exp(x) in f32 within about 2 ulp for x <= 88.37 (the range the kernels use:
// their arguments are never positive). Below -87.33 the result is 0 (the
// subnormal tail of expf, below 1.2e-38, is flushed); above 88.37 it is +inf.
// Written element-wise and branch-free so that loops calling it vectorise.
[[gnu::always_inline]] inline float exp_f32(float x) {
  constexpr float kLo = -87.33654f;
  constexpr float kHi = 88.3762626647949f;
  constexpr float kLog2e = 1.44269504088896341f;
  constexpr float kRound = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
  constexpr float kLn2Hi = 0.693359375f;  // exactly representable head of ln 2
  constexpr float kLn2Lo = -2.12194440e-4f;
  float xc = x < kLo ? kLo : x;
  xc = xc > kHi ? kHi : xc;
  const float t = xc * kLog2e + kRound;
  const float n = t - kRound;
  const std::int32_t ni = std::bit_cast<std::int32_t>(t) - std::bit_cast<std::int32_t>(kRound);
  float r = xc - n * kLn2Hi;
  r = r - n * kLn2Lo;
  float p = 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const float y = (p * (r * r) + r) + 1.0f;
  const float scale = std::bit_cast<float>(static_cast<std::uint32_t>(ni + 127) << 23);
  float result = y * scale;
  result = x < kLo ? 0.0f : result;
  result = x > kHi ? std::numeric_limits<float>::infinity() : result;
  return result;
}

// Sixteen f32 lanes; each target clone lowers the operations to its widest
// registers. (Passing them by value between functions of different targets
// would change the ABI; they only live inside always-inlined code.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float V16 __attribute__((vector_size(64)));
typedef std::int32_t V16i __attribute__((vector_size(64)));

// exp_f32 on sixteen lanes: the same operations in the same order, so every
// lane equals exp_f32 of its input. kNonPositive: the caller guarantees that
// no lane exceeds 0 (or is NaN), which drops the upper clamp from the
// dependency chain; the result is the same.
template <bool kNonPositive = false>
[[gnu::always_inline]] inline V16 exp_f32_v16(V16 x) {
  constexpr float kLo = -87.33654f;
  constexpr float kHi = 88.3762626647949f;
  constexpr float kRound = 12582912.0f;
  const V16 lo = V16{} + kLo;
  V16 xc = x < lo ? lo : x;
  if constexpr (!kNonPositive) {
    const V16 hi = V16{} + kHi;
    xc = xc > hi ? hi : xc;
  }
  const V16 t = xc * 1.44269504088896341f + kRound;
  const V16 n = t - kRound;
  const V16i ni = (V16i)t - std::bit_cast<std::int32_t>(kRound);
  V16 r = xc - n * 0.693359375f;
  r = r - n * -2.12194440e-4f;
  V16 p = V16{} + 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  const V16 y = (p * (r * r) + r) + 1.0f;
  const V16 scale = (V16)((ni + 127) << 23);
  V16 result = y * scale;
  result = x < lo ? V16{} : result;
  if constexpr (!kNonPositive)
    result = x > V16{} + kHi ? V16{} + std::numeric_limits<float>::infinity() : result;
  return result;
}
#pragma GCC diagnostic pop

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

// Layer normalisation of rows x cols values (v = x + residual when residual is
// given) with gamma and beta of cols values. Returns the first failure in row
// order, checks in the order of the reference arithmetic.
std::optional<RowFailure> layer_norm_rows(const float* x, const float* residual,
                                          const float* gamma, const float* beta, float epsilon,
                                          float* out, std::size_t rows, std::size_t cols);

// ---- attention ------------------------------------------------------------

// Scaled dot-product attention of one context: s query, key and value rows
// of d values, optional z_bias (s values) and attn_bias (s x s values, row j
// for query j). Writes s x d outputs. Returns the first failure in query and
// key order.
std::optional<RowFailure> attention_context(const float* q, const float* k, const float* v,
                                            const float* z_bias, const float* attn_bias,
                                            float scale, std::size_t s, std::size_t d,
                                            float* out);

// ---- GELU backward --------------------------------------------------------

// d/dz of the tanh-form GELU at each z, times grad.
void gelu_backward_values(const float* z, const float* grad, float* out, std::size_t n);

}  // namespace qn::tensor::detail
