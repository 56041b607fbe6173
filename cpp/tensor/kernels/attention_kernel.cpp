// Scaled dot-product attention of one context: blocks of queries through the
// SIMD kernel of the processor (attention_kernel-inl.h); a block whose bulk
// checks see a non-finite intermediate is recomputed by the checked
// per-query loop, which reports the first failure in query and key order.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tensor/kernels/attention_kernel-inl.h"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "tensor/kernels/attention_kernel-inl.h"

#if HWY_ONCE

#include <cmath>
#include <limits>
#include <vector>

#include "tensor/kernels/row_kernels.h"

namespace qn::tensor::detail {

HWY_EXPORT(AttentionBlock);

namespace {

constexpr std::size_t kQueries = kAttentionQueryBlock;

// The reference per-query loop with every check, for query j of the context.
std::optional<RowFailure> attention_query_checked(const float* q, const float* k, const float* v,
                                                  const float* z_bias, const float* attn_bias,
                                                  float scale, std::size_t s, std::size_t d,
                                                  std::size_t j, float* out_row) {
  const float* qr = q + j * d;
  for (std::size_t t = 0; t < d; ++t) out_row[t] = 0.0f;
  float m = -std::numeric_limits<float>::infinity();
  float denom = 0.0f;
  for (std::size_t key = 0; key < s; ++key) {
    const float* kr = k + key * d;
    float e = 0.0f;
    for (std::size_t l = 0; l < d; ++l) {
      e += qr[l] * kr[l];
      if (!std::isfinite(e)) return RowFailure{"scaled_dot_attention_dot", e};
    }
    e = e * scale;
    if (!std::isfinite(e)) return RowFailure{"scaled_dot_attention_logit", e};
    if (z_bias) {
      e += z_bias[key];
      if (!std::isfinite(e)) return RowFailure{"scaled_dot_attention_logit", e};
    }
    if (attn_bias) {
      e += attn_bias[j * s + key];
      if (!std::isfinite(e)) return RowFailure{"scaled_dot_attention_logit", e};
    }
    const float mp = m > e ? m : e;
    const float g = denom > 0.0f ? denom * exp_f32(m - mp) : 0.0f;
    const float h = exp_f32(e - mp);
    const float dp = h + g;
    if (!std::isfinite(dp)) return RowFailure{"scaled_dot_attention_denom", dp};
    const float a = dp > 0.0f ? g / dp : 0.0f;
    const float b = dp > 0.0f ? h / dp : 0.0f;
    if (!std::isfinite(a)) return RowFailure{"scaled_dot_attention_weight", a};
    if (!std::isfinite(b)) return RowFailure{"scaled_dot_attention_weight", b};
    const float* vr = v + key * d;
    for (std::size_t t = 0; t < d; ++t) {
      const float acc = vr[t] * b + out_row[t] * a;
      if (!std::isfinite(acc)) return RowFailure{"scaled_dot_attention_accumulator", acc};
      out_row[t] = acc;
    }
    m = mp;
    denom = dp;
  }
  return std::nullopt;
}

struct Scratch {
  std::vector<float> qt;      // d x kQueries: the block's queries transposed, zero-padded lanes
  std::vector<float> logits;  // s x kQueries: logits transposed (key-major)
  std::vector<float> w;       // 2 x s x kQueries: weights a and b per key and query
};

}  // namespace

std::optional<RowFailure> attention_context(const float* q, const float* k, const float* v,
                                            const float* z_bias, const float* attn_bias,
                                            float scale, std::size_t s, std::size_t d,
                                            float* out, std::size_t query_begin,
                                            std::size_t query_end) {
  if (s == 0 || d == 0 || query_begin >= query_end) return std::nullopt;
  // Each thread keeps its scratch between blocks and calls while it is small;
  // lanes of padding queries may hold values of an earlier block, which are
  // never read back.
  constexpr std::size_t kKeptScratchValues = std::size_t{1} << 18;
  thread_local Scratch kept;
  Scratch local;
  Scratch& sc = (d + 3 * s) * kQueries <= kKeptScratchValues ? kept : local;
  if (sc.qt.size() < d * kQueries) sc.qt.resize(d * kQueries);
  if (sc.logits.size() < s * kQueries) sc.logits.resize(s * kQueries);
  if (sc.w.size() < 2 * s * kQueries) sc.w.resize(2 * s * kQueries);

  const auto block = HWY_DYNAMIC_DISPATCH(AttentionBlock);
  for (std::size_t j0 = query_begin; j0 < query_end; j0 += kQueries) {
    const std::size_t nq = query_end - j0 < kQueries ? query_end - j0 : kQueries;
    if (block(q, k, v, z_bias, attn_bias, scale, s, d, out, j0, nq, sc.qt.data(), sc.logits.data(), sc.w.data()))
      continue;
    for (std::size_t j = j0; j < j0 + nq; ++j)
      if (auto failure = attention_query_checked(q, k, v, z_bias, attn_bias, scale, s, d, j, out + j * d))
        return failure;
  }
  return std::nullopt;
}

}  // namespace qn::tensor::detail

#endif  // HWY_ONCE
