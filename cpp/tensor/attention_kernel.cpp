// Scaled dot-product attention kernel of one context.
//
// The reference arithmetic walks, per query, the keys in order with an online
// softmax: logit e_k (dot product in index order, scale, biases), running
// maximum m and denominator D, weights a = g / D' and b = h / D', and the
// accumulator update acc = value_k * b + acc * a. The weights depend only on
// the logits, so the kernel computes them for a block of queries first:
//   1. logits of kQueries queries against all keys, each dot product a
//      sequential chain over the head dimension (many chains per register
//      tile, like a matrix-multiply micro-kernel);
//   2. the m / D recurrence across keys, vectorised across the queries;
//   3. the accumulator recurrence, one register tile of outputs per query
//      group, streaming the value rows.
// Every step performs exactly the reference operations, so the values equal a
// straightforward per-query loop. Checks are done in bulk; when a block holds
// any non-finite intermediate it is recomputed by the checked per-query loop,
// which reports the first failure in query and key order.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "tensor/row_kernels.h"

#pragma GCC diagnostic ignored "-Wpsabi"  // V16 values stay inside inlined code

#ifndef QN_NO_TARGET_CLONES
#define QN_ATTN_CLONES \
  __attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#else
#define QN_ATTN_CLONES
#endif

namespace qn::tensor::detail {
namespace {

constexpr std::size_t kQueries = kAttentionQueryBlock;  // four V16 lane groups
// Register tiles: 32 query lanes x kDotKeys keys of logits, kAccQueries
// queries x a head-value width of accumulators. With 32 vector registers
// (AVX-512) the tiles are twice as large as with 16.
constexpr std::size_t kDotQueryVectors = 2;  // V16 lane groups of queries per logit tile
constexpr std::size_t kDotKeys = 4;          // keys per logit tile (8 with 32 registers)
constexpr std::size_t kAccQueries = 4;       // queries per accumulator tile
constexpr std::size_t kAccWidth = 32;        // head values per accumulator tile (64 with 32 registers)

[[gnu::always_inline]] inline std::uint32_t non_finite_bit(float y) {
  return (std::bit_cast<std::uint32_t>(y) & 0x7f800000u) == 0x7f800000u;
}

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
  std::vector<float> wa;      // s x kQueries: weight a per key and query
  std::vector<float> wb;      // s x kQueries: weight b per key and query
};

// Logits of keys [k0, k0 + KN) for the query lanes [q0, q0 + 16 x
// kDotQueryVectors) of the block: each dot product a sequential chain over the
// head dimension, one lane per query, written key-major into `logits`.
// Returns the non-finite bits of every logit stage of the block's real queries.
template <std::size_t KN>
[[gnu::always_inline]] inline V16u logit_tile(const Scratch& sc, float* logits, const float* k,
                                              const float* z_bias, const float* attn_bias,
                                              std::size_t j0, std::size_t nq, std::size_t q0,
                                              std::size_t k0, float scale, std::size_t s,
                                              std::size_t d) {
  constexpr std::size_t QV = kDotQueryVectors;
  V16 acc[KN][QV];
  for (std::size_t i = 0; i < KN; ++i)
    for (std::size_t g = 0; g < QV; ++g) acc[i][g] = V16{};
  for (std::size_t l = 0; l < d; ++l) {
    V16 qv[QV];
    for (std::size_t g = 0; g < QV; ++g)
      std::memcpy(&qv[g], sc.qt.data() + l * kQueries + q0 + g * 16, sizeof(V16));
    for (std::size_t i = 0; i < KN; ++i) {
      const float kv = k[(k0 + i) * d + l];
      for (std::size_t g = 0; g < QV; ++g) acc[i][g] += qv[g] * kv;
    }
  }
  const V16u exponent = V16u{} + 0x7f800000u;
  V16u bad{};
  for (std::size_t g = 0; g < QV; ++g) {
    // Lanes of padding queries are left out of the checks.
    V16u real;
    for (std::size_t lane = 0; lane < 16; ++lane) real[lane] = q0 + g * 16 + lane < nq ? ~0u : 0u;
    for (std::size_t i = 0; i < KN; ++i) {
      const std::size_t key = k0 + i;
      V16 e = acc[i][g];
      V16u stages = (V16u)((V16u)e & exponent) == exponent;
      e = e * scale;
      stages |= (V16u)((V16u)e & exponent) == exponent;
      if (z_bias) e += z_bias[key];
      if (attn_bias) {
        V16 ab{};
        for (std::size_t lane = 0; lane < 16; ++lane) {
          const std::size_t qi = q0 + g * 16 + lane;
          ab[lane] = qi < nq ? attn_bias[(j0 + qi) * s + key] : 0.0f;
        }
        e += ab;
      }
      stages |= (V16u)((V16u)e & exponent) == exponent;
      bad |= stages & real;
      std::memcpy(logits + key * kQueries + q0 + g * 16, &e, sizeof(e));
    }
  }
  return bad;
}

// Step 1: logits of the block (padded queries give ignored lanes). Returns
// non-zero when some logit stage of a real query is not finite.
template <std::size_t DotKeys>
[[gnu::always_inline]] inline std::uint32_t block_logits(const Scratch& sc, float* logits,
                                                         const float* k, const float* z_bias,
                                                         const float* attn_bias, std::size_t j0,
                                                         std::size_t nq, float scale,
                                                         std::size_t s, std::size_t d) {
  V16u bad{};
  for (std::size_t q0 = 0; q0 < nq; q0 += 16 * kDotQueryVectors) {
    std::size_t k0 = 0;
    for (; k0 + DotKeys <= s; k0 += DotKeys)
      bad |= logit_tile<DotKeys>(sc, logits, k, z_bias, attn_bias, j0, nq, q0, k0, scale, s, d);
    for (; k0 < s; ++k0)
      bad |= logit_tile<1>(sc, logits, k, z_bias, attn_bias, j0, nq, q0, k0, scale, s, d);
  }
  std::uint32_t any = 0;
  for (std::size_t lane = 0; lane < 16; ++lane) any |= bad[lane];
  return any;
}

// Step 2: running maximum and denominator across keys, one lane per query.
// The groups are independent chains, interleaved to hide the latency of the
// recurrence. With finite logits D' lies in [1, keys seen] and a, b in [0, 1],
// so the checks of these steps cannot fire here (the checked loop keeps them).
[[gnu::always_inline]] inline void block_weights(const float* logits, float* wa, float* wb,
                                                 std::size_t s) {
  constexpr std::size_t kGroups = kQueries / 16;
  const V16 zero{};
  const V16 one = zero + 1.0f;
  V16 m[kGroups];
  V16 denom[kGroups];
  for (std::size_t g = 0; g < kGroups; ++g) {
    m[g] = zero - std::numeric_limits<float>::infinity();
    denom[g] = zero;
  }
  for (std::size_t key = 0; key < s; ++key) {
    for (std::size_t grp = 0; grp < kGroups; ++grp) {
      const std::size_t off = key * kQueries + grp * 16;
      V16 e;
      std::memcpy(&e, logits + off, sizeof(e));
      // One of exp(m - m') and exp(e - m') is exp(0) = 1 exactly in every
      // lane, so a single exp per lane gives both factors unchanged.
      const auto keep = m[grp] > e;
      const V16 mp = keep ? m[grp] : e;
      const V16 t = exp_f32_v16<true>(keep ? e - m[grp] : m[grp] - e);
      const V16 g = denom[grp] > zero ? denom[grp] * (keep ? one : t) : zero;
      const V16 h = keep ? t : one;
      const V16 dp = h + g;
      const V16 av = dp > zero ? g / dp : zero;
      const V16 bv = dp > zero ? h / dp : zero;
      std::memcpy(wa + off, &av, sizeof(av));
      std::memcpy(wb + off, &bv, sizeof(bv));
      m[grp] = mp;
      denom[grp] = dp;
    }
  }
}

// Step 3 for kAccQueries queries starting at lane q0 and head values
// [t0, t0 + W): acc = value_k * b + acc * a over all keys.
template <std::size_t W>
[[gnu::always_inline]] inline std::uint32_t accumulate_tile(const float* v, const float* wa,
                                                            const float* wb, std::size_t q0,
                                                            std::size_t nq, std::size_t t0,
                                                            std::size_t s, std::size_t d,
                                                            float* out, std::size_t j0) {
  float acc[kAccQueries][W];
  for (std::size_t qq = 0; qq < kAccQueries; ++qq)
    for (std::size_t t = 0; t < W; ++t) acc[qq][t] = 0.0f;
  for (std::size_t key = 0; key < s; ++key) {
    const float* vr = v + key * d + t0;
    for (std::size_t qq = 0; qq < kAccQueries; ++qq) {
      const float a = wa[key * kQueries + q0 + qq];
      const float b = wb[key * kQueries + q0 + qq];
      for (std::size_t t = 0; t < W; ++t) acc[qq][t] = vr[t] * b + acc[qq][t] * a;
    }
  }
  std::uint32_t bad = 0;
  for (std::size_t qq = 0; qq < kAccQueries && q0 + qq < nq; ++qq) {
    float* o = out + (j0 + q0 + qq) * d + t0;
    for (std::size_t t = 0; t < W; ++t) {
      bad |= non_finite_bit(acc[qq][t]);
      o[t] = acc[qq][t];
    }
  }
  return bad;
}

// Head values [t0, d) of one query, kAccWidth at a time (the tail of the
// head dimension and the queries of a partial group).
[[gnu::always_inline]] inline std::uint32_t accumulate_tail(const float* v, const float* wa,
                                                            const float* wb, std::size_t qi,
                                                            std::size_t t0, std::size_t s,
                                                            std::size_t d, float* out_row) {
  std::uint32_t bad = 0;
  for (; t0 < d; t0 += kAccWidth) {
    float acc[kAccWidth];
    const std::size_t w = d - t0 < kAccWidth ? d - t0 : kAccWidth;
    for (std::size_t t = 0; t < w; ++t) acc[t] = 0.0f;
    for (std::size_t key = 0; key < s; ++key) {
      const float* vr = v + key * d + t0;
      const float a = wa[key * kQueries + qi];
      const float b = wb[key * kQueries + qi];
      for (std::size_t t = 0; t < w; ++t) acc[t] = vr[t] * b + acc[t] * a;
    }
    for (std::size_t t = 0; t < w; ++t) {
      bad |= non_finite_bit(acc[t]);
      out_row[t0 + t] = acc[t];
    }
  }
  return bad;
}

}  // namespace

QN_ATTN_CLONES
std::optional<RowFailure> attention_context(const float* q, const float* k, const float* v,
                                            const float* z_bias, const float* attn_bias,
                                            float scale, std::size_t s, std::size_t d,
                                            float* out, std::size_t query_begin,
                                            std::size_t query_end) {
  if (s == 0 || d == 0 || query_begin >= query_end) return std::nullopt;
  // The larger tiles need the 32 vector registers of AVX-512; tile sizes do
  // not change any value.
  static const bool wide = __builtin_cpu_supports("avx512f");
  // Each thread keeps its scratch between blocks and calls while it is small;
  // lanes of padding queries may hold values of an earlier block, which only
  // feed lanes that are never read back.
  constexpr std::size_t kKeptScratchValues = std::size_t{1} << 18;
  thread_local Scratch kept;
  Scratch local;
  Scratch& sc = (d + 3 * s) * kQueries <= kKeptScratchValues ? kept : local;
  if (sc.qt.size() < d * kQueries) sc.qt.resize(d * kQueries);
  if (sc.logits.size() < s * kQueries) sc.logits.resize(s * kQueries);
  if (sc.wa.size() < s * kQueries) sc.wa.resize(s * kQueries);
  if (sc.wb.size() < s * kQueries) sc.wb.resize(s * kQueries);

  for (std::size_t j0 = query_begin; j0 < query_end; j0 += kQueries) {
    const std::size_t nq = query_end - j0 < kQueries ? query_end - j0 : kQueries;
    for (std::size_t qi = 0; qi < kQueries; ++qi)
      for (std::size_t l = 0; l < d; ++l) sc.qt[l * kQueries + qi] = qi < nq ? q[(j0 + qi) * d + l] : 0.0f;

    std::uint32_t bad =
        wide ? block_logits<2 * kDotKeys>(sc, sc.logits.data(), k, z_bias, attn_bias, j0, nq, scale, s, d)
             : block_logits<kDotKeys>(sc, sc.logits.data(), k, z_bias, attn_bias, j0, nq, scale, s, d);
    if (!bad) {
      block_weights(sc.logits.data(), sc.wa.data(), sc.wb.data(), s);
      for (std::size_t q0 = 0; q0 < nq; q0 += kAccQueries) {
        std::size_t t0 = 0;
        if (q0 + kAccQueries <= nq) {
          if (wide)
            for (; t0 + 2 * kAccWidth <= d; t0 += 2 * kAccWidth)
              bad |= accumulate_tile<2 * kAccWidth>(v, sc.wa.data(), sc.wb.data(), q0, nq, t0, s, d,
                                                    out, j0);
          for (; t0 + kAccWidth <= d; t0 += kAccWidth)
            bad |= accumulate_tile<kAccWidth>(v, sc.wa.data(), sc.wb.data(), q0, nq, t0, s, d,
                                              out, j0);
        }
        for (std::size_t qq = q0; qq < q0 + kAccQueries && qq < nq; ++qq)
          if (t0 < d)
            bad |= accumulate_tail(v, sc.wa.data(), sc.wb.data(), qq, t0, s, d,
                                   out + (j0 + qq) * d);
      }
    }
    if (bad) {
      for (std::size_t j = j0; j < j0 + nq; ++j)
        if (auto failure =
                attention_query_checked(q, k, v, z_bias, attn_bias, scale, s, d, j, out + j * d))
          return failure;
    }
  }
  return std::nullopt;
}

}  // namespace qn::tensor::detail
