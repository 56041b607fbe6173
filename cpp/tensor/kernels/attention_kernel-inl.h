// The scaled dot-product attention kernel for one block of queries, compiled
// once per SIMD target by attention_kernel.cpp.
//
// The reference arithmetic walks, per query, the keys in order with an online
// softmax: logit e_k (dot product in index order, scale, biases), running
// maximum m and denominator D, weights a = g / D' and b = h / D', and the
// accumulator update acc = value_k * b + acc * a. The weights depend only on
// the logits, so the kernel computes them for a block of queries first:
//   1. logits of the block's queries against all keys, each dot product a
//      sequential chain over the head dimension, one lane per query (many
//      chains per register tile, like a matrix-multiply micro-kernel);
//   2. the m / D recurrence across keys, one lane per query;
//   3. the accumulator recurrence, one register tile of outputs per group of
//      queries, streaming the value rows.
// Every step performs exactly the reference operations (separate multiplies
// and adds), so the values equal a straightforward per-query loop on every
// target.

// Per-target include guard.
#if defined(QN_TENSOR_ATTENTION_KERNEL_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QN_TENSOR_ATTENTION_KERNEL_INL_H_
#undef QN_TENSOR_ATTENTION_KERNEL_INL_H_
#else
#define QN_TENSOR_ATTENTION_KERNEL_INL_H_
#endif

#include <cstddef>
#include <cstdint>
#include <limits>

#include "hwy/highway.h"
#include "tensor/kernels/row_kernels.h"
#include "tensor/kernels/row_simd-inl.h"

HWY_BEFORE_NAMESPACE();
namespace qn::tensor::detail::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

inline constexpr std::size_t kQueries = kAttentionQueryBlock;
static_assert(kQueries % kLanes == 0);

// Register tiles: kDotVectors x kDotKeys logit vectors, kAccQueries x
// kAccVectors accumulator vectors; twice as many keys and head values with
// 32 registers as with 16.
inline constexpr std::size_t kDotVectors = 2 * kLanes <= kQueries ? 2 : 1;
inline constexpr std::size_t kDotKeys = kRegisters >= 32 ? 8 : 6;
inline constexpr std::size_t kAccQueries = 4;
inline constexpr std::size_t kAccVectors = kRegisters >= 32 ? 4 : 2;
// The weights are stored per group of kAccQueries queries, key by key: the
// group's a values, then its b values. One group's weights over all keys are
// then contiguous and stay in the first-level cache while its accumulator
// tiles stream the value rows.
inline constexpr std::size_t kWeightStride = 2 * kAccQueries;

// Position of query qi's weight a for `key`; its b is kAccQueries further.
HWY_INLINE std::size_t WeightOffset(std::size_t qi, std::size_t key, std::size_t s) {
  return (qi / kAccQueries) * s * kWeightStride + key * kWeightStride + qi % kAccQueries;
}

// Lane groups whose weight recurrences run interleaved.
inline constexpr std::size_t kWeightGroups = 8 <= kQueries / kLanes ? 8 : kQueries / kLanes;

// Logits of keys [k0, k0 + KN) for the query lanes [q0, q0 + kDotVectors x
// kLanes), written key-major into `logits`. Returns the largest |logit| as
// bits per lane (a non-finite dot product, product with the scale or sum
// with a bias stays non-finite through the later steps).
template <std::size_t KN>
HWY_INLINE VU LogitTile(const float* qt, float* logits, const float* k, const float* z_bias,
                        const float* attn_bias, std::size_t j0, std::size_t nq, std::size_t q0, std::size_t k0,
                        float scale, std::size_t s, std::size_t d) {
  constexpr std::size_t QV = kDotVectors;
  const DF df;
  VF acc[KN][QV];
  for (std::size_t i = 0; i < KN; ++i)
    for (std::size_t g = 0; g < QV; ++g) acc[i][g] = hn::Zero(df);
  for (std::size_t l = 0; l < d; ++l) {
    VF qv[QV];
    for (std::size_t g = 0; g < QV; ++g) qv[g] = hn::LoadU(df, qt + l * kQueries + q0 + g * kLanes);
    for (std::size_t i = 0; i < KN; ++i) {
      const VF kv = hn::Set(df, k[(k0 + i) * d + l]);
      for (std::size_t g = 0; g < QV; ++g) acc[i][g] = hn::Add(acc[i][g], hn::Mul(qv[g], kv));
    }
  }
  const VF sv = hn::Set(df, scale);
  VU largest = hn::Zero(DU());
  for (std::size_t g = 0; g < QV; ++g) {
    for (std::size_t i = 0; i < KN; ++i) {
      const std::size_t key = k0 + i;
      VF e = hn::Mul(acc[i][g], sv);
      if (z_bias) e = hn::Add(e, hn::Set(df, z_bias[key]));
      if (attn_bias) {
        alignas(64) float ab[kLanes];
        for (std::size_t lane = 0; lane < kLanes; ++lane) {
          const std::size_t qi = q0 + g * kLanes + lane;
          ab[lane] = qi < nq ? attn_bias[(j0 + qi) * s + key] : 0.0f;
        }
        e = hn::Add(e, hn::Load(df, ab));
      }
      largest = hn::Max(largest, MagnitudeBits(df, e));
      hn::StoreU(e, df, logits + key * kQueries + q0 + g * kLanes);
    }
  }
  return largest;
}

// Stores the a and b lanes of queries [q, q + lanes) for one key: whole
// vectors of kAccQueries lanes, halving wider ones.
template <class D>
HWY_INLINE void StoreWeights(D d, hn::Vec<D> a, hn::Vec<D> b, float* w, std::size_t q, std::size_t key,
                             std::size_t s) {
  constexpr std::size_t n = hn::MaxLanes(D());
  if constexpr (n == kAccQueries) {
    float* dst = w + WeightOffset(q, key, s);
    hn::StoreU(a, d, dst);
    hn::StoreU(b, d, dst + kAccQueries);
#if HWY_TARGET != HWY_SCALAR
  } else if constexpr (n > kAccQueries) {
    const hn::Half<D> dh;
    StoreWeights(dh, hn::LowerHalf(dh, a), hn::LowerHalf(dh, b), w, q, key, s);
    StoreWeights(dh, hn::UpperHalf(dh, a), hn::UpperHalf(dh, b), w, q + n / 2, key, s);
#endif
  } else {
    alignas(64) float av[n];
    alignas(64) float bv[n];
    hn::Store(a, d, av);
    hn::Store(b, d, bv);
    for (std::size_t lane = 0; lane < n; ++lane) {
      float* dst = w + WeightOffset(q + lane, key, s);
      dst[0] = av[lane];
      dst[kAccQueries] = bv[lane];
    }
  }
}

// Step 2: running maximum and denominator across keys, one lane per query;
// the lane groups are independent chains, interleaved to hide the latency of
// the recurrence. One of exp(m - m') and exp(e - m') is exp(0) = 1 exactly,
// so a single exp per lane gives both factors unchanged. With finite logits
// D' lies in [1, keys seen] and a, b in [0, 1], so the checks of these steps
// cannot fire here (the checked loop keeps them).
template <std::size_t G>
HWY_INLINE void BlockWeights(const float* logits, float* w, std::size_t q, std::size_t s) {
  const DF df;
  const VF zero = hn::Zero(df);
  const VF one = hn::Set(df, 1.0f);
  VF m[G], denom[G];
  for (std::size_t g = 0; g < G; ++g) {
    m[g] = hn::Set(df, -std::numeric_limits<float>::infinity());
    denom[g] = zero;
  }
  for (std::size_t key = 0; key < s; ++key) {
    for (std::size_t g = 0; g < G; ++g) {
      const std::size_t off = key * kQueries + g * kLanes;
      const VF e = hn::LoadU(df, logits + off);
      const auto keep = hn::Gt(m[g], e);
      const VF mp = hn::IfThenElse(keep, m[g], e);
      const VF t = Exp</*kNonPositive=*/true>(df, hn::IfThenElse(keep, hn::Sub(e, m[g]), hn::Sub(m[g], e)));
      const VF gv = hn::IfThenElseZero(hn::Gt(denom[g], zero), hn::Mul(denom[g], hn::IfThenElse(keep, one, t)));
      const VF h = hn::IfThenElse(keep, t, one);
      const VF dp = hn::Add(h, gv);
      const auto positive = hn::Gt(dp, zero);
      StoreWeights(df, hn::IfThenElseZero(positive, hn::Div(gv, dp)), hn::IfThenElseZero(positive, hn::Div(h, dp)),
                   w, q + g * kLanes, key, s);
      m[g] = mp;
      denom[g] = dp;
    }
  }
}

// Step 3 for QN queries starting at lane q0 and the NV x kLanes head values
// from t0, and with kTail the d - t0 - NV x kLanes (< kLanes) values past them:
// acc = value_k * b + acc * a over all keys. The tail vector is that part of
// every value row padded with zeros (`vt`, one vector per key); only its real
// lanes are stored, and its padding lanes stay zero (a and b are finite unless
// the block is redone). Returns the largest |output| as bits per lane.
//
// Every query's recurrence over the keys is a chain of a multiply and an add,
// so a tile must hold enough accumulators to cover that latency: the head
// values past the last whole tile run as one tile of the remaining vectors and
// the tail, never as several narrower ones.
template <std::size_t QN, std::size_t NV, bool kTail>
HWY_INLINE VU AccumulateTile(const float* v, const float* vt, const float* w, std::size_t q0, std::size_t t0,
                             std::size_t s, std::size_t d, float* out_rows) {
  constexpr std::size_t kV = NV + (kTail ? 1 : 0);
  const DF df;
  const float* wq[QN];
  for (std::size_t qq = 0; qq < QN; ++qq) wq[qq] = w + WeightOffset(q0 + qq, 0, s);
  VF acc[QN][kV];
  for (std::size_t qq = 0; qq < QN; ++qq)
    for (std::size_t t = 0; t < kV; ++t) acc[qq][t] = hn::Zero(df);
  for (std::size_t key = 0; key < s; ++key) {
    VF vr[kV];
    for (std::size_t t = 0; t < NV; ++t) vr[t] = hn::LoadU(df, v + key * d + t0 + t * kLanes);
    if constexpr (kTail) vr[NV] = hn::LoadU(df, vt + key * kLanes);
    for (std::size_t qq = 0; qq < QN; ++qq) {
      const VF a = hn::Set(df, wq[qq][key * kWeightStride]);
      const VF b = hn::Set(df, wq[qq][key * kWeightStride + kAccQueries]);
      for (std::size_t t = 0; t < kV; ++t) acc[qq][t] = hn::Add(hn::Mul(vr[t], b), hn::Mul(acc[qq][t], a));
    }
  }
  VU largest = hn::Zero(DU());
  for (std::size_t qq = 0; qq < QN; ++qq) {
    for (std::size_t t = 0; t < NV; ++t) {
      largest = hn::Max(largest, MagnitudeBits(df, acc[qq][t]));
      hn::StoreU(acc[qq][t], df, out_rows + qq * d + t0 + t * kLanes);
    }
    if constexpr (kTail) {
      alignas(64) float lanes[kLanes];
      largest = hn::Max(largest, MagnitudeBits(df, acc[qq][NV]));
      hn::Store(acc[qq][NV], df, lanes);
      const std::size_t t1 = t0 + NV * kLanes;
      for (std::size_t t = t1; t < d; ++t) out_rows[qq * d + t] = lanes[t - t1];
    }
  }
  return largest;
}

// The head values from t0 on, fewer than a whole tile: `whole` vectors and a
// tail when t0 + whole x kLanes < d, in one tile.
template <std::size_t QN, std::size_t NV = 0>
HWY_INLINE VU AccumulateRest(const float* v, const float* vt, const float* w, std::size_t q0, std::size_t t0,
                             std::size_t whole, std::size_t s, std::size_t d, float* out_rows) {
  if constexpr (NV < kAccVectors) {
    if (whole != NV) return AccumulateRest<QN, NV + 1>(v, vt, w, q0, t0, whole, s, d, out_rows);
    if (t0 + NV * kLanes < d) return AccumulateTile<QN, NV, true>(v, vt, w, q0, t0, s, d, out_rows);
    if constexpr (NV > 0) return AccumulateTile<QN, NV, false>(v, vt, w, q0, t0, s, d, out_rows);
  }
  return hn::Zero(DU());
}

// QN queries from lane q0 over the whole head dimension; vt: the head values
// past the last whole vector (see AccumulateTile).
template <std::size_t QN>
HWY_INLINE std::uint32_t AccumulateQueries(const float* v, const float* vt, const float* w, std::size_t q0,
                                           std::size_t s, std::size_t d, float* out_rows) {
  VU largest = hn::Zero(DU());
  std::size_t t0 = 0;
  for (; t0 + kAccVectors * kLanes <= d; t0 += kAccVectors * kLanes)
    largest = hn::Max(largest, AccumulateTile<QN, kAccVectors, false>(v, vt, w, q0, t0, s, d, out_rows));
  if (t0 < d) largest = hn::Max(largest, AccumulateRest<QN>(v, vt, w, q0, t0, (d - t0) / kLanes, s, d, out_rows));
  return MaxLane(largest);
}

// Queries [j0, j0 + nq) (nq <= kQueries) of one context: writes their output
// rows and returns false when some intermediate may be non-finite (the caller
// then reruns them with the checked loop). Scratch: qt of d x kQueries,
// logits of s x kQueries and w of 2 x s x kQueries values.
inline bool AttentionBlock(const float* q, const float* k, const float* v, const float* z_bias,
                           const float* attn_bias, float scale, std::size_t s, std::size_t d, float* out,
                           std::size_t j0, std::size_t nq, float* qt, float* logits, float* w) {
  for (std::size_t l = 0; l < d; ++l)
    for (std::size_t qi = 0; qi < kQueries; ++qi) qt[l * kQueries + qi] = qi < nq ? q[(j0 + qi) * d + l] : 0.0f;

  // Only the lane groups that hold real queries are computed; the padding
  // lanes of the last group hold zero queries and are never read back.
  constexpr std::size_t kTileQueries = kDotVectors * kLanes;
  VU largest = hn::Zero(DU());
  for (std::size_t q0 = 0; q0 < nq; q0 += kTileQueries) {
    std::size_t k0 = 0;
    for (; k0 + kDotKeys <= s; k0 += kDotKeys)
      largest = hn::Max(largest, LogitTile<kDotKeys>(qt, logits, k, z_bias, attn_bias, j0, nq, q0, k0, scale, s, d));
    for (; k0 + 4 <= s; k0 += 4)
      largest = hn::Max(largest, LogitTile<4>(qt, logits, k, z_bias, attn_bias, j0, nq, q0, k0, scale, s, d));
    for (; k0 < s; ++k0)
      largest = hn::Max(largest, LogitTile<1>(qt, logits, k, z_bias, attn_bias, j0, nq, q0, k0, scale, s, d));
  }
  if (MaxLane(largest) >= kNonFiniteBits) return false;

  // The lane groups' m and D are independent, so any grouping gives the
  // same weights; a partial block takes its last groups one at a time.
  const std::size_t groups = (nq + kLanes - 1) / kLanes;
  std::size_t g = 0;
  for (; g + kWeightGroups <= groups; g += kWeightGroups)
    BlockWeights<kWeightGroups>(logits + g * kLanes, w, g * kLanes, s);
  for (; g < groups; ++g) BlockWeights<1>(logits + g * kLanes, w, g * kLanes, s);

  // The head values past the last whole vector, one zero-padded vector per
  // key, in the logits' place (step 3 no longer reads them): the tail then
  // runs as one more vector of the last tile.
  const std::size_t t_tail = d / kLanes * kLanes;
  float* vt = logits;
  if (t_tail < d) {
    for (std::size_t key = 0; key < s; ++key)
      for (std::size_t i = 0; i < kLanes; ++i) vt[key * kLanes + i] = t_tail + i < d ? v[key * d + t_tail + i] : 0.0f;
  }

  std::uint32_t bits = 0;
  std::size_t q0 = 0;
  for (; q0 + kAccQueries <= nq; q0 += kAccQueries) {
    const std::uint32_t b = AccumulateQueries<kAccQueries>(v, vt, w, q0, s, d, out + (j0 + q0) * d);
    bits = b > bits ? b : bits;
  }
  for (; q0 < nq; ++q0) {
    const std::uint32_t b = AccumulateQueries<1>(v, vt, w, q0, s, d, out + (j0 + q0) * d);
    bits = b > bits ? b : bits;
  }
  return bits < kNonFiniteBits;
}

}  // namespace qn::tensor::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // QN_TENSOR_ATTENTION_KERNEL_INL_H_
