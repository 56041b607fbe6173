// The band split's vector passes, once per Highway target (included through
// hwy/foreach_target.h). The sums keep 16 logical lanes on every target (one
// vector on AVX-512, two on AVX2, four on SSE4, sixteen single lanes on the
// scalar target): element i adds into lane i mod 16 in index order and the
// lanes are added in a fixed tree, so the bits do not depend on the vector
// width. Every other value is computed lane by lane with the same f32
// operations on every target (a multiply and an add, never a fused step).
#ifndef QN_RUNTIME_ZSPACE_ROUND_LANES_H_
#define QN_RUNTIME_ZSPACE_ROUND_LANES_H_

#include <cstddef>
#include <cstdint>

#include "runtime/zspace_round.h"

namespace qn::runtime::zspace_round::detail {

inline constexpr float kEps = 1.1920929e-7f;

// The logical lanes of a sum, and the block of terms a sum takes at a time.
inline constexpr std::size_t kLanes = 16;
inline constexpr std::size_t kTermBlock = 512;

// The lanes added in the fixed tree: lane k and lane k + 8, then k and k + 4,
// and so on.
inline float lane_total(const float (&lanes)[kLanes]) {
  float t[kLanes];
  for (std::size_t k = 0; k < kLanes; ++k) t[k] = lanes[k];
  for (std::size_t width = kLanes / 2; width > 0; width /= 2)
    for (std::size_t k = 0; k < width; ++k) t[k] = t[k] + t[k + width];
  return t[0];
}

// The constants of the two scores.
struct ScoreTerms {
  float max_abs, rough, rough_floor, q;
  PlanBandHint ha, hh, hb;
};

}  // namespace qn::runtime::zspace_round::detail

#endif  // QN_RUNTIME_ZSPACE_ROUND_LANES_H_

#if defined(QN_RUNTIME_ZSPACE_ROUND_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef QN_RUNTIME_ZSPACE_ROUND_INL_H_
#undef QN_RUNTIME_ZSPACE_ROUND_INL_H_
#else
#define QN_RUNTIME_ZSPACE_ROUND_INL_H_
#endif

#include <algorithm>
#include <bit>

#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace qn::runtime::zspace_round::detail::HWY_NAMESPACE {

namespace hn = hwy::HWY_NAMESPACE;

// One part of the 16 logical lanes.
using DP = hn::CappedTag<float, kLanes>;
using DPI = hn::RebindToSigned<DP>;
using VP = hn::Vec<DP>;
using VPI = hn::Vec<DPI>;
inline constexpr std::size_t kPartLanes = hn::MaxLanes(DP());
inline constexpr std::size_t kParts = kLanes / kPartLanes;
static_assert(kParts * kPartLanes == kLanes);

// The 16 lanes of a sum, part by part.
struct Lanes16 {
  VP part[kParts];

  HWY_INLINE static Lanes16 Zero() {
    Lanes16 x;
    for (std::size_t k = 0; k < kParts; ++k) x.part[k] = hn::Zero(DP());
    return x;
  }
  HWY_INLINE static Lanes16 Load(const float* p) {
    Lanes16 x;
    for (std::size_t k = 0; k < kParts; ++k) x.part[k] = hn::LoadU(DP(), p + k * kPartLanes);
    return x;
  }
  HWY_INLINE void Store(float* p) const {
    for (std::size_t k = 0; k < kParts; ++k) hn::StoreU(part[k], DP(), p + k * kPartLanes);
  }
  HWY_INLINE float Total() const {
    alignas(64) float lanes[kLanes];
    Store(lanes);
    return lane_total(lanes);
  }
};

// Adds terms[0, m) into the lanes, term j into lane j mod 16: a sum fed in
// blocks whose lengths (all but the last) are multiples of 16 keeps its lanes.
inline void AddToLanes(float (&lanes)[kLanes], const float* HWY_RESTRICT terms, std::size_t m) {
  Lanes16 acc = Lanes16::Load(lanes);
  std::size_t j = 0;
  for (; j + kLanes <= m; j += kLanes)
    for (std::size_t k = 0; k < kParts; ++k)
      acc.part[k] = hn::Add(acc.part[k], hn::LoadU(DP(), terms + j + k * kPartLanes));
  acc.Store(lanes);
  for (std::size_t q = 0; q < kLanes && j + q < m; ++q) lanes[q] += terms[j + q];
}

// The terms of one part of a block: |v[i]|, v[i-1] v[i], its magnitude,
// |d2| + |d1| and |d2 - d1| (d1 = v[i] - v[i-1], d2 = v[i+1] - v[i]).
struct PartTerms {
  VP a, x, ax, t1, t2;
};

HWY_INLINE PartTerms TermsOf(VP l, VP c, VP r) {
  PartTerms t;
  t.a = hn::Abs(c);
  t.x = hn::Mul(l, c);
  t.ax = hn::Abs(t.x);
  const VP d1 = hn::Sub(c, l);
  const VP d2 = hn::Sub(r, c);
  t.t1 = hn::Add(hn::Abs(d2), hn::Abs(d1));
  t.t2 = hn::Abs(hn::Sub(d2, d1));
  return t;
}

// Lanes [lo, hi) of part k of a block (logical lanes k * kPartLanes ...), +0
// in the others.
HWY_INLINE VP LanesBetween(VP x, std::size_t k, std::int32_t lo, std::int32_t hi) {
  const DPI di;
  const VPI lane = hn::Iota(di, static_cast<std::int32_t>(k * kPartLanes));
  const auto keep = hn::AndNot(hn::Lt(lane, hn::Set(di, lo)), hn::Lt(lane, hn::Set(di, hi)));
  return hn::IfThenElseZero(hn::RebindMask(DP(), keep), x);
}

// Adds one part's terms to its running sums, and its magnitudes' bits to the
// largest per lane (magnitudes are >= 0, so their bit patterns order as the
// values do; a NaN's pattern counts as 0).
HWY_INLINE void AddTerms(const PartTerms& t, VP& total, VP& prod, VP& abs_prod, VP& s1, VP& s2, VPI& top) {
  const DPI di;
  total = hn::Add(total, t.a);
  prod = hn::Add(prod, t.x);
  abs_prod = hn::Add(abs_prod, t.ax);
  s1 = hn::Add(s1, t.t1);
  s2 = hn::Add(s2, t.t2);
  const VPI bits = hn::BitCast(di, t.a);
  const VPI number = hn::IfThenElseZero(hn::Lt(bits, hn::Set(di, 0x7f800001)), bits);
  top = hn::Max(top, number);
}

// The running lane sums of a pass; `energy` is the current segment's.
struct PassLanes {
  Lanes16 total = Lanes16::Zero(), prod = Lanes16::Zero(), abs_prod = Lanes16::Zero(), s1 = Lanes16::Zero(),
          s2 = Lanes16::Zero(), energy = Lanes16::Zero();
  VPI top[kParts];

  PassLanes() {
    for (std::size_t k = 0; k < kParts; ++k) top[k] = hn::Zero(DPI());
  }

  HWY_INLINE void Add(std::size_t k, const PartTerms& t) {
    AddTerms(t, total.part[k], prod.part[k], abs_prod.part[k], s1.part[k], s2.part[k], top[k]);
  }
};

// With four parts (16 lanes of 128-bit vectors) the sums of all parts do not
// fit the 16 registers: the unmasked path then takes runs of up to
// kRunBlocks blocks part by part, one part's sums held in registers over the
// run (each lane still takes its elements in index order). With one or two
// parts, and on the one-lane target (where the compiler vectorises across
// the parts), the parts advance side by side.
inline constexpr bool kPartByPart = kParts == 4;
inline constexpr std::size_t kRunBlocks = 16;

// The lane sums of v[0, n), n >= 1, with `segments` segments of `length`
// (the last ones may be short or empty): energies[k] for each segment that
// holds elements, sums = {sum |v[i]|, sum v[i-1] v[i], sum |v[i-1] v[i]|,
// sum |d2| + |d1|, sum |d2 - d1|}. Returns the largest magnitude (NaN
// skipped), 0 when there is none.
inline float LanePass(const float* HWY_RESTRICT v, std::size_t n, std::size_t length, std::size_t segments,
                      float* HWY_RESTRICT energies, float* HWY_RESTRICT sums) {
  const DP d;
  PassLanes acc;
  std::size_t k = 0, segment_end = std::min(n, length);
  for (std::size_t j = 0; j < n;) {
    // Blocks whose elements all have both neighbours and lie inside the
    // current segment, without masks.
    if (j >= 1 && segment_end >= kLanes + 1 && j <= segment_end - (kLanes + 1)) {
      if constexpr (kPartByPart) {
        const std::size_t blocks = std::min(kRunBlocks, (segment_end - (kLanes + 1) - j) / kLanes + 1);
        for (std::size_t p = 0; p < kParts; ++p) {
          VP total = acc.total.part[p], prod = acc.prod.part[p], abs_prod = acc.abs_prod.part[p],
             s1 = acc.s1.part[p], s2 = acc.s2.part[p], energy = acc.energy.part[p];
          VPI top = acc.top[p];
          for (std::size_t b = 0; b < blocks; ++b) {
            const float* c = v + j + b * kLanes + p * kPartLanes;
            const PartTerms t = TermsOf(hn::LoadU(d, c - 1), hn::LoadU(d, c), hn::LoadU(d, c + 1));
            AddTerms(t, total, prod, abs_prod, s1, s2, top);
            energy = hn::Add(energy, t.a);
          }
          acc.total.part[p] = total;
          acc.prod.part[p] = prod;
          acc.abs_prod.part[p] = abs_prod;
          acc.s1.part[p] = s1;
          acc.s2.part[p] = s2;
          acc.energy.part[p] = energy;
          acc.top[p] = top;
        }
        j += blocks * kLanes;
        continue;
      }
      for (const std::size_t last = segment_end - (kLanes + 1); j <= last; j += kLanes) {
        for (std::size_t p = 0; p < kParts; ++p) {
          const float* c = v + j + p * kPartLanes;
          const PartTerms t = TermsOf(hn::LoadU(d, c - 1), hn::LoadU(d, c), hn::LoadU(d, c + 1));
          acc.Add(p, t);
          acc.energy.part[p] = hn::Add(acc.energy.part[p], t.a);
        }
      }
      continue;
    }
    // A block at an end of the vector or of a segment: absent neighbours and
    // elements past the end are +0, their terms masked to +0.
    alignas(64) float l[kLanes], c[kLanes], r[kLanes];
    for (std::size_t q = 0; q < kLanes; ++q) {
      const std::size_t i = j + q;
      c[q] = i < n ? v[i] : 0.0f;
      l[q] = i >= 1 && i <= n ? v[i - 1] : 0.0f;
      r[q] = i + 1 < n ? v[i + 1] : 0.0f;
    }
    const std::size_t block_end = std::min(n, j + kLanes);
    const auto end = static_cast<std::int32_t>(block_end - j);
    const std::int32_t first = j == 0 ? 1 : 0;  // element 0 has no left neighbour
    const auto t_end = static_cast<std::int32_t>(n >= j + 2 ? std::min<std::size_t>(kLanes, n - 1 - j) : 0);
    PartTerms t[kParts];
    for (std::size_t p = 0; p < kParts; ++p) {
      const std::size_t o = p * kPartLanes;
      t[p] = TermsOf(hn::Load(d, l + o), hn::Load(d, c + o), hn::Load(d, r + o));
      t[p].a = LanesBetween(t[p].a, p, 0, end);
      t[p].x = LanesBetween(t[p].x, p, first, end);
      t[p].ax = LanesBetween(t[p].ax, p, first, end);
      t[p].t1 = LanesBetween(t[p].t1, p, first, t_end);
      t[p].t2 = LanesBetween(t[p].t2, p, first, t_end);
      acc.Add(p, t[p]);
    }
    // The block's magnitudes into the segment sums, split where segments end.
    for (std::size_t from = j; from < block_end;) {
      const std::size_t to = std::min(block_end, segment_end);
      for (std::size_t p = 0; p < kParts; ++p)
        acc.energy.part[p] = hn::Add(acc.energy.part[p], LanesBetween(t[p].a, p, static_cast<std::int32_t>(from - j),
                                                                      static_cast<std::int32_t>(to - j)));
      if (to < segment_end || k >= segments) break;
      energies[k++] = acc.energy.Total();
      acc.energy = Lanes16::Zero();
      segment_end = std::min(n, length * (k + 1));
      from = to;
    }
    j += kLanes;
  }
  sums[0] = acc.total.Total();
  sums[1] = acc.prod.Total();
  sums[2] = acc.abs_prod.Total();
  sums[3] = acc.s1.Total();
  sums[4] = acc.s2.Total();
  alignas(64) std::int32_t top[kLanes];
  for (std::size_t p = 0; p < kParts; ++p) hn::Store(acc.top[p], DPI(), top + p * kPartLanes);
  std::int32_t largest = 0;
  for (std::size_t q = 0; q < kLanes; ++q) largest = std::max(largest, top[q]);
  return std::bit_cast<float>(largest);
}

// clamp(x, 0, 1), a NaN kept.
template <class D, class V = hn::Vec<D>>
HWY_INLINE V Clamp01(D d, V x) {
  const V zero = hn::Zero(d), one = hn::Set(d, 1.0f);
  return hn::IfThenElse(hn::Lt(x, zero), zero, hn::IfThenElse(hn::Gt(x, one), one, x));
}

// The per-call constants of the interior scores.
struct ScoreConstants {
  float max_abs, rough_floor;
  bool rough_mix;
  float above_segment, beneath_segment;  // (w a_sw) q and ((1 - w) b_sw) q
  float a_cw, b_cw, h_pen;
};

// Above and beneath scores of the Lanes(d) elements from i, all with both
// neighbours: the magnitude, the coherence (left neighbour, then right), the
// curvature and the two scores, operation for operation as the scalar forms.
template <class D>
HWY_INLINE void ScoresAt(D d, const float* HWY_RESTRICT v, std::size_t i, const ScoreConstants& k,
                         float* HWY_RESTRICT above, float* HWY_RESTRICT beneath) {
  using V = hn::Vec<D>;
  const V zero = hn::Zero(d), one = hn::Set(d, 1.0f), half = hn::Set(d, 0.5f), tiny = hn::Set(d, 1e-6f);
  const V b = hn::LoadU(d, v + i - 1), a = hn::LoadU(d, v + i), c = hn::LoadU(d, v + i + 1);
  const V ax = hn::Abs(a), ab = hn::Abs(b), ac = hn::Abs(c);
  const V mag = Clamp01(d, hn::Div(ax, hn::Set(d, k.max_abs)));
  // min ignoring a NaN operand, then max(., 1e-6) (a NaN minimum gives 1e-6);
  // the sign is negative when the product is negative or NaN.
  auto signed_weight = [&](V y, V ay, V& weight) {
    const V lo =
        hn::IfThenElse(hn::IsNaN(ax), ay, hn::IfThenElse(hn::IsNaN(ay), ax, hn::IfThenElse(hn::Lt(ax, ay), ax, ay)));
    weight = hn::IfThenElse(hn::Gt(lo, tiny), lo, tiny);
    return hn::IfThenElse(hn::Ge(hn::Mul(a, y), zero), weight, hn::Neg(weight));
  };
  V wl, wr;
  const V sl = signed_weight(b, ab, wl);
  const V sr = signed_weight(c, ac, wr);
  const V signed_sum = hn::Add(hn::Add(zero, sl), sr);
  const V weight_sum = hn::Add(hn::Add(zero, wl), wr);
  const V cq = hn::Mul(hn::Add(hn::Div(signed_sum, weight_sum), one), half);
  const V coh = hn::IfThenElse(hn::Le(weight_sum, hn::Set(d, kEps)), half, Clamp01(d, cq));
  const V eq = hn::Div(hn::Abs(hn::Add(hn::Sub(c, hn::Mul(hn::Set(d, 2.0f), a)), b)),
                       hn::Add(hn::Add(hn::Add(ac, ax), ab), tiny));
  V e = hn::IfThenElse(hn::Lt(eq, one), eq, one);  // a NaN ratio gives 1
  if (k.rough_mix) {
    const V r = Clamp01(d, hn::Div(e, hn::Set(d, k.rough_floor)));
    e = Clamp01(d, hn::Add(hn::Mul(half, r), hn::Mul(half, e)));
  }
  const V flat = hn::Sub(one, e);
  const V h_pen = hn::Set(d, k.h_pen);
  const V up = hn::Sub(hn::Add(hn::Add(mag, hn::Set(d, k.above_segment)), hn::Mul(coh, hn::Set(d, k.a_cw))),
                       hn::Mul(hn::Mul(hn::Mul(hn::Set(d, 0.45f), coh), flat), h_pen));
  const V down = hn::Sub(hn::Add(hn::Add(hn::Sub(one, mag), hn::Set(d, k.beneath_segment)),
                                 hn::Mul(hn::Sub(one, coh), hn::Set(d, k.b_cw))),
                         hn::Mul(hn::Mul(hn::Mul(hn::Set(d, 0.3f), coh), flat), h_pen));
  hn::StoreU(up, d, above + i);
  hn::StoreU(down, d, beneath + i);
}

// Above and beneath scores of elements i0 .. i1-1, all with both neighbours
// and segment weight w.
inline void InteriorScores(const float* HWY_RESTRICT v, std::size_t i0, std::size_t i1, float w,
                           const ScoreTerms& st, float* HWY_RESTRICT above, float* HWY_RESTRICT beneath) {
  ScoreConstants k;
  k.max_abs = st.max_abs;
  k.rough_floor = st.rough_floor;
  k.rough_mix = st.rough > kEps;
  k.above_segment = w * st.ha.segment_weight * st.q;
  k.beneath_segment = (1.0f - w) * st.hb.segment_weight * st.q;
  k.a_cw = st.ha.coherence_weight;
  k.b_cw = st.hb.coherence_weight;
  k.h_pen = st.hh.penalty;
  const hn::ScalableTag<float> d;
  const hn::CappedTag<float, 1> d1;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t i = i0;
  for (; i + lanes <= i1; i += lanes) ScoresAt(d, v, i, k, above, beneath);
  for (; i < i1; ++i) ScoresAt(d1, v, i, k, above, beneath);
}

// The first index in [i, n) whose score is >= floor (a NaN score never is),
// or n. Blocks of four vectors with no such score are skipped.
inline std::size_t NextAtLeast(const float* HWY_RESTRICT scores, std::size_t i, std::size_t n, float floor) {
#if HWY_TARGET == HWY_SCALAR
  // One lane: integer keys that order as the floats do (halved, so their
  // differences cannot overflow; -0 and +0 equal, neighbours may tie), whose
  // AND over a block the compiler vectorises with the baseline instructions.
  // A block whose differences from the floor's key are all negative holds no
  // score >= floor and is skipped.
  auto half_key = [](float x) {
    const auto bits = std::bit_cast<std::int32_t>(x);
    const std::int32_t sign = bits >> 31;
    return (((bits & 0x7fffffff) ^ sign) - sign) >> 1;
  };
  const std::int32_t key = half_key(floor);
  for (; i + 64 <= n; i += 64) {
    std::int32_t all = -1;
    for (std::size_t k = 0; k < 64; ++k) all &= half_key(scores[i + k]) - key;
    if (all >= 0) break;
  }
#else
  const hn::ScalableTag<float> d;
  const std::size_t lanes = hn::Lanes(d);
  const auto f = hn::Set(d, floor);
  for (; i + 4 * lanes <= n; i += 4 * lanes) {
    const auto m0 = hn::Ge(hn::LoadU(d, scores + i), f), m1 = hn::Ge(hn::LoadU(d, scores + i + lanes), f);
    const auto m2 = hn::Ge(hn::LoadU(d, scores + i + 2 * lanes), f);
    const auto m3 = hn::Ge(hn::LoadU(d, scores + i + 3 * lanes), f);
    if (!hn::AllFalse(d, hn::Or(hn::Or(m0, m1), hn::Or(m2, m3)))) break;
  }
#endif
  for (; i < n; ++i)
    if (scores[i] >= floor) return i;
  return n;
}

// Lanes(d) elements from i of a block: the final label (magnitudes at or
// below the tolerance go to here) and the magnitude in the row of its band,
// +0 in the other two.
template <class D>
HWY_INLINE void ToleranceAt(D d, const float* HWY_RESTRICT v, std::size_t i, float tolerance,
                            std::uint8_t* HWY_RESTRICT labels, float* HWY_RESTRICT rows) {
  const hn::RebindToUnsigned<D> du;
  const hn::Rebind<std::uint8_t, D> d8;
  const auto bits = hn::And(hn::BitCast(du, hn::LoadU(d, v + i)), hn::Set(du, 0x7fffffffu));
  const auto here = hn::RebindMask(du, hn::Ge(hn::Set(d, tolerance), hn::BitCast(d, bits)));
  const auto label = hn::IfThenElse(here, hn::Set(du, kHere), hn::PromoteTo(du, hn::LoadU(d8, labels + i)));
  hn::StoreU(hn::U8FromU32(label), d8, labels + i);
  const auto is_above = hn::Eq(label, hn::Set(du, kAbove)), is_here = hn::Eq(label, hn::Set(du, kHere));
  hn::StoreU(hn::BitCast(d, hn::IfThenElseZero(is_above, bits)), d, rows + i);
  hn::StoreU(hn::BitCast(d, hn::IfThenElseZero(is_here, bits)), d, rows + kTermBlock + i);
  hn::StoreU(hn::BitCast(d, hn::IfThenZeroElse(hn::Or(is_above, is_here), bits)), d, rows + 2 * kTermBlock + i);
}

// Elements [0, n) of a block, n <= kTermBlock: labels and the three rows
// (above, here, beneath: rows of kTermBlock).
inline void ToleranceBlock(const float* HWY_RESTRICT v, std::size_t n, float tolerance,
                           std::uint8_t* HWY_RESTRICT labels, float* HWY_RESTRICT rows) {
#if HWY_TARGET == HWY_SCALAR
  // One lane: plain loops over bit patterns, which the compiler vectorises
  // with the baseline instructions (the one-lane selects would branch on
  // every label).
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(v[i]) & 0x7fffffffu;
    labels[i] = tolerance >= std::bit_cast<float>(bits) ? kHere : labels[i];
  }
  float* HWY_RESTRICT above = rows;
  float* HWY_RESTRICT here = rows + kTermBlock;
  float* HWY_RESTRICT beneath = rows + 2 * kTermBlock;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(v[i]) & 0x7fffffffu;
    const std::uint32_t label = labels[i];
    above[i] = std::bit_cast<float>(label == kAbove ? bits : 0u);
    here[i] = std::bit_cast<float>(label == kHere ? bits : 0u);
    beneath[i] = std::bit_cast<float>(label != kAbove && label != kHere ? bits : 0u);
  }
#else
  const hn::ScalableTag<float> d;
  const hn::CappedTag<float, 1> d1;
  const std::size_t lanes = hn::Lanes(d);
  std::size_t i = 0;
  for (; i + lanes <= n; i += lanes) ToleranceAt(d, v, i, tolerance, labels, rows);
  for (; i < n; ++i) ToleranceAt(d1, v, i, tolerance, labels, rows);
#endif
}

}  // namespace qn::runtime::zspace_round::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif
