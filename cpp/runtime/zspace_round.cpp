#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "runtime/zspace_round.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "runtime/zspace_round-inl.h"

#if HWY_ONCE
#include "runtime/zspace_round.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "tensor/kernels/cpu_pool.h"

namespace qn::runtime::zspace_round {

namespace detail {

HWY_EXPORT(AddToLanes);
HWY_EXPORT(LanePass);
HWY_EXPORT(InteriorScores);
HWY_EXPORT(NextAtLeast);
HWY_EXPORT(ToleranceBlock);

}  // namespace detail

namespace {

using detail::kEps;
using detail::kLanes;
using detail::kTermBlock;
using detail::lane_total;
using detail::ScoreTerms;

// max / min that take the other operand when one is NaN; clamp keeps NaN.
// std::fmax and std::fmin without the library call: a NaN operand gives the
// other one, equal operands the second (as the x86-64 library does).
inline float fmaxf_(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}
inline float fminf_(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? a : b;
}
inline float clampf(float v, float lo, float hi) { return v < lo ? lo : (v > hi ? hi : v); }

inline float coherence_at(std::span<const float> v, std::size_t i) {
  const float x = v[i];
  const float ax = std::fabs(x);
  float signed_sum = 0.0f, weight_sum = 0.0f;
  bool any = false;
  auto neighbour = [&](float y) {
    const float w = fmaxf_(fminf_(ax, std::fabs(y)), 1e-6f);
    const float p = x * y;
    signed_sum += (p < 0.0f || std::isnan(p)) ? -w : w;
    weight_sum += w;
    any = true;
  };
  if (i > 0) neighbour(v[i - 1]);
  if (i + 1 < v.size()) neighbour(v[i + 1]);
  if (!any || weight_sum <= kEps) return 0.5f;
  return clampf((signed_sum / weight_sum + 1.0f) * 0.5f, 0.0f, 1.0f);
}

inline BandFeatures feature_at(std::span<const float> v, std::size_t i, float segment_weight, float max_abs,
                               float rough) {
  BandFeatures f;
  f.magnitude = clampf(std::fabs(v[i]) / max_abs, 0.0f, 1.0f);
  f.coherence = coherence_at(v, i);
  f.curvature = local_curvature(v, i, rough);
  f.segment_weight = segment_weight;
  return f;
}

inline float above_score(const BandFeatures& f, const PlanBandHint& a, const PlanBandHint& h, float q) {
  return f.magnitude + f.segment_weight * a.segment_weight * q + f.coherence * a.coherence_weight -
         0.45f * f.coherence * (1.0f - f.curvature) * h.penalty;
}

inline float beneath_score(const BandFeatures& f, const PlanBandHint& b, const PlanBandHint& h, float q) {
  return (1.0f - f.magnitude) + (1.0f - f.segment_weight) * b.segment_weight * q +
         (1.0f - f.coherence) * b.coherence_weight - 0.3f * f.coherence * (1.0f - f.curvature) * h.penalty;
}

// -1 when a sorts first in descending order, 1 when b does, 0 when equal;
// NaN sorts after every number, and two NaNs are equal (a total order).
inline int descending(float a, float b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  return a > b ? -1 : (a < b ? 1 : 0);
}
inline int ascending(float a, float b) {
  const bool na = std::isnan(a), nb = std::isnan(b);
  if (na || nb) return na == nb ? 0 : (na ? 1 : -1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

float max_abs_of(std::span<const float> v) {
  float m = 0.0f;
  bool seen = false;
  for (float x : v) {
    const float a = std::fabs(x);
    if (std::isnan(a)) continue;
    m = seen ? std::max(m, a) : a;
    seen = true;
  }
  return fmaxf_(seen ? m : 0.0f, 1e-6f);
}

std::size_t band_segments(std::size_t n, const PlanBandHint& a, const PlanBandHint& h, const PlanBandHint& b) {
  return std::min(n, std::max<std::size_t>({1, a.segments, h.segments, b.segments}));
}

// The compact candidate of the selection: a score and an element index.
template <class Index>
struct Slot {
  float score;
  Index index;
};

// ---------------------------------------------------------------------------
// The sums over a vector.
//
// The band assignment's segment energies run over each segment in index
// order, as chains; the chains of up to eight segments advance together.
// Every other sum (the profile's segment sums and total, the neighbour
// products, the roughness sums) is kept in 16 lanes: element i adds its term
// into lane i mod 16, in index order, every lane starting from +0, and the
// lanes are then added in a fixed tree (lane k and lane k + 8, then k and
// k + 4, and so on). Its bits depend on the values alone, as a chain's do,
// but its additions do not wait on one another. A term an element lacks (no
// left or right neighbour, past the end) is +0, which leaves a lane as it is:
// a lane that starts from +0 is never -0.

struct LaneSums {
  std::vector<float> energies;  // the profile's, per segment of length `segment_length`
  std::size_t segment_length = 1;
  float total = 0.0f;     // sum of |v[i]|
  float prod = 0.0f;      // sum of v[i-1] v[i], i >= 1
  float abs_prod = 0.0f;  // sum of |v[i-1] v[i]|, i >= 1
  float s1 = 0.0f;        // sum of |d2| + |d1|, 1 <= i <= n-2
  float s2 = 0.0f;        // sum of |d2 - d1|, 1 <= i <= n-2
  float max_abs = 0.0f;   // largest |v[i]| (NaN skipped), 0 when none
  // The same sums in f64, index order, taken only when one of the f32 sums
  // left the float range (or came out NaN) although every value is finite:
  // a product above 1.8e19 squared, or a sum of magnitudes above 3.4e38.
  // The figures read from such a sum are formed from these instead, rounded
  // once; every figure whose f32 sums stayed finite keeps its bits.
  struct Wide {
    std::vector<double> energies;
    double total = 0.0, prod = 0.0, abs_prod = 0.0, s1 = 0.0, s2 = 0.0;
  };
  std::optional<Wide> wide;

  bool energies_finite() const {
    for (float e : energies)
      if (!std::isfinite(e)) return false;
    return std::isfinite(total);
  }
  bool products_finite() const { return std::isfinite(prod) && std::isfinite(abs_prod); }
  bool differences_finite() const { return std::isfinite(s1) && std::isfinite(s2); }
};

LaneSums::Wide wide_sums(const float* v, std::size_t n, std::size_t length, std::size_t segments) {
  LaneSums::Wide w;
  w.energies.assign(segments, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const double x = v[i];
    w.total += std::fabs(x);
    w.energies[std::min(i / length, segments - 1)] += std::fabs(x);
    if (i >= 1) {
      const double left = v[i - 1];
      w.prod += left * x;
      w.abs_prod += std::fabs(left * x);
    }
    if (i >= 1 && i + 1 < n) {
      const double d1 = x - v[i - 1], d2 = static_cast<double>(v[i + 1]) - x;
      w.s1 += std::fabs(d2) + std::fabs(d1);
      w.s2 += std::fabs(d2 - d1);
    }
  }
  return w;
}

// n >= 1; segments in [1, n]. Segment k holds [k L, min(n, (k+1) L)) with
// L = ceil(n / segments); trailing segments may be empty.
LaneSums lane_sums(std::span<const float> values, std::size_t segments) {
  const std::size_t n = values.size();
  LaneSums c;
  c.segment_length = (n + segments - 1) / segments;
  c.energies.assign(segments, 0.0f);
  float sums[5];
  c.max_abs =
      HWY_DYNAMIC_DISPATCH(detail::LanePass)(values.data(), n, c.segment_length, segments, c.energies.data(), sums);
  c.total = sums[0];
  c.prod = sums[1];
  c.abs_prod = sums[2];
  c.s1 = sums[3];
  c.s2 = sums[4];
  if (!(c.energies_finite() && c.products_finite() && c.differences_finite()) &&
      std::all_of(values.begin(), values.end(), [](float x) { return std::isfinite(x); })) {
    c.wide = wide_sums(values.data(), n, c.segment_length, segments);
  }
  return c;
}

// The chains of kCount whole segments of `length` at base, side by side
// (a count fixed at compile time keeps the sums in registers; with a count
// read at run time they lived in memory, 2.5 times slower).
template <std::size_t kCount>
void segment_chains(const float* base, std::size_t length, float* out) {
  float s[kCount] = {};
  for (std::size_t j = 0; j < length; ++j)
#pragma GCC unroll 8
    for (std::size_t q = 0; q < kCount; ++q) s[q] += std::fabs(base[q * length + j]);
  std::copy(s, s + kCount, out);
}

// The band assignment's segment energies: |v| over each of `segments`
// segments of `length` in index order (segment k holds [k L, min(n, (k+1) L))).
std::vector<float> ordered_energies(const float* v, std::size_t n, std::size_t segments, std::size_t length) {
  std::vector<float> out(segments, 0.0f);
  const std::size_t whole = std::min(segments, n / length);
  for (std::size_t k = 0; k < whole;) {
    const std::size_t count = std::min<std::size_t>(8, whole - k);
    const float* base = v + k * length;
    float* o = out.data() + k;
    switch (count) {
      case 1: segment_chains<1>(base, length, o); break;
      case 2: segment_chains<2>(base, length, o); break;
      case 3: segment_chains<3>(base, length, o); break;
      case 4: segment_chains<4>(base, length, o); break;
      case 5: segment_chains<5>(base, length, o); break;
      case 6: segment_chains<6>(base, length, o); break;
      case 7: segment_chains<7>(base, length, o); break;
      default: segment_chains<8>(base, length, o); break;
    }
    k += count;
  }
  for (std::size_t k = whole; k < segments; ++k) {
    float s = 0.0f;
    for (std::size_t i = std::min(n, k * length); i < std::min(n, (k + 1) * length); ++i) s += std::fabs(v[i]);
    out[k] = s;
  }
  return out;
}

float roughness_of(const LaneSums& c, std::size_t n) {
  if (n >= 3 && c.wide && !c.differences_finite()) {
    if (c.wide->s1 <= kEps) return 0.0f;
    return static_cast<float>(std::fmin(c.wide->s2 / (c.wide->s1 + 1e-6), 4.0));
  }
  if (n < 3 || c.s1 <= kEps) return 0.0f;
  return fminf_(c.s2 / (c.s1 + 1e-6f), 4.0f);
}

// The segment profile from the shared sums (the segments that hold elements).
SegmentProfile profile_of(const LaneSums& c, std::size_t n) {
  SegmentProfile p;
  // The first segment of the most energy among those that hold elements, and
  // that energy (f32 sums, or their f64 copies).
  const auto dominant = [&](const auto& energies) {
    std::decay_t<decltype(energies[0])> best = 0;
    std::size_t best_segment = 0;
    for (std::size_t k = 0; k < energies.size() && c.segment_length * k < n; ++k) {
      if (k == 0 || energies[k] > best) {
        best = energies[k];
        best_segment = k;
      }
    }
    return std::pair{best_segment, best};
  };
  if (c.wide && !c.energies_finite()) {
    const LaneSums::Wide& w = *c.wide;
    const auto [best_segment, best] = dominant(w.energies);
    if (w.total > kEps) {
      p.dominant_segment = best_segment;
      p.dominant_share = best <= 0.0 ? 0.0f : static_cast<float>(std::fmin(best / w.total, 1.0));
    }
    p.mean_abs = static_cast<float>(w.total / static_cast<double>(n));
  } else {
    const auto [best_segment, best] = dominant(c.energies);
    if (c.total > kEps) {
      p.dominant_segment = best_segment;
      p.dominant_share = best <= 0.0f ? 0.0f : fminf_(best / c.total, 1.0f);
    }
    p.mean_abs = c.total / static_cast<float>(n);
  }
  p.roughness = roughness_of(c, n);
  if (n > 1 && c.wide && !c.products_finite()) {
    const LaneSums::Wide& w = *c.wide;
    p.lag1_correlation =
        w.abs_prod <= kEps ? 0.0f : static_cast<float>(std::clamp(w.prod / (w.abs_prod + 1e-6), -1.0, 1.0));
  } else if (n > 1) {
    p.lag1_correlation = c.abs_prod <= kEps ? 0.0f : clampf(c.prod / (c.abs_prod + 1e-6f), -1.0f, 1.0f);
  }
  return p;
}

// The dominant segment, the dominance and the per-segment weights of
// segment energies (step 3 and 4 of the band assignment).
SegmentWeights weights_of(std::vector<float> energies, std::size_t segment_length) {
  SegmentWeights out;
  out.segment_length = segment_length;
  out.energies = std::move(energies);
  const std::size_t s = out.energies.size();
  float sum = 0.0f;
  for (float e : out.energies) sum += e;
  const float total = fmaxf_(sum, 1e-6f);
  for (std::size_t k = 1; k < s; ++k) {
    if (out.energies[k] >= out.energies[out.dominant]) out.dominant = k;
  }
  const float d = out.energies[out.dominant];
  out.dominance = clampf(d / total, 0.0f, 1.0f);
  out.weights.resize(s);
  for (std::size_t k = 0; k < s; ++k) {
    out.weights[k] = k == out.dominant ? 1.0f : clampf(out.energies[k] / fmaxf_(d, 1e-6f), 0.0f, 1.0f);
  }
  return out;
}

// Takes the first `count` candidates of the order (score descending, then
// |value| descending for above or ascending for beneath, then index
// ascending) and gives them `label`. The candidates are the elements that
// `skip` leaves, `candidates` of them; their scores are `scores[i]`.
template <class Index, class Skip>
void select_first(const float* scores, std::size_t candidates, Skip skip, std::size_t count,
                  std::span<const float> values, bool larger_magnitude_first, std::uint8_t label,
                  std::vector<std::uint8_t>& labels) {
  if (count == 0 || candidates == 0) return;
  const std::size_t n = values.size();
  auto before = [&](const Slot<Index>& x, const Slot<Index>& y) {
    if (int c = descending(x.score, y.score)) return c < 0;
    const float mx = std::fabs(values[x.index]), my = std::fabs(values[y.index]);
    if (int c = larger_magnitude_first ? descending(mx, my) : ascending(mx, my)) return c < 0;
    return x.index < y.index;
  };
  const std::size_t take = std::min(count, candidates);
  if (take * 8 < candidates) {
    // Few to take: a bounded heap of the best candidates so far, its top the
    // one that sorts last; most candidates lose a single comparison with the
    // top. The order is total, so the chosen set is the partial sort's.
    std::vector<Slot<Index>> heap;
    heap.reserve(take);
    std::size_t i = 0;
    for (; i < n && heap.size() < take; ++i)
      if (!skip(i)) heap.push_back({scores[i], static_cast<Index>(i)});
    std::make_heap(heap.begin(), heap.end(), before);
    // Below a numeric top score (or NaN) a candidate cannot sort before the
    // top: one comparison settles most candidates.
    float floor = heap.front().score;
    for (; i < n; ++i) {
      if (!std::isnan(floor)) {
        i = HWY_DYNAMIC_DISPATCH(detail::NextAtLeast)(scores, i, n, floor);
        if (i == n) break;
      }
      if (skip(i)) continue;
      const Slot<Index> slot{scores[i], static_cast<Index>(i)};
      if (!before(slot, heap.front())) continue;
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.back() = slot;
      std::push_heap(heap.begin(), heap.end(), before);
      floor = heap.front().score;
    }
    for (const Slot<Index>& slot : heap) labels[slot.index] = label;
    return;
  }
  std::vector<Slot<Index>> slots;
  slots.reserve(candidates);
  for (std::size_t i = 0; i < n; ++i)
    if (!skip(i)) slots.push_back({scores[i], static_cast<Index>(i)});
  if (count < slots.size()) {
    std::nth_element(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(count), slots.end(), before);
  }
  for (std::size_t i = 0; i < take; ++i) labels[slots[i].index] = label;
}

}  // namespace

void add_rows_in_order(std::array<float, 3>& sums, const float* const (&rows)[3], std::size_t m,
                       const std::array<std::uint32_t, 3>& any) {
  if (m == 0) return;
  const int live = (any[0] != 0) + (any[1] != 0) + (any[2] != 0);
  if (live > 1) {
    // The chains of several rows advance together.
    float s0 = sums[0], s1 = sums[1], s2 = sums[2];
    for (std::size_t j = 0; j < m; ++j) {
      s0 += rows[0][j];
      s1 += rows[1][j];
      s2 += rows[2][j];
    }
    sums = {s0, s1, s2};
    return;
  }
  for (std::size_t r = 0; r < 3; ++r) {
    if (any[r] == 0) {
      // m additions of +0 leave a sum as one does: -0 becomes +0, any
      // other value (NaN included) stays.
      sums[r] += 0.0f;
      continue;
    }
    float sum = sums[r];
    for (std::size_t j = 0; j < m; ++j) sum += rows[r][j];
    sums[r] = sum;
  }
}

namespace {

// The final labels and, from them, the sums of |value| per band, as lane
// sums. Every term is >= +0 or NaN, and a band's row holds +0 at the other
// bands' elements and past the end, which leaves its lanes as they are: the
// sums are those band_energies makes.
std::array<float, 3> apply_tolerance(const float* v, std::size_t n, float tolerance, std::uint8_t* labels) {
  alignas(64) float rows[3 * kTermBlock];
  float lanes[3][kLanes] = {};
  for (std::size_t i = 0; i < n; i += kTermBlock) {
    const std::size_t m = std::min(kTermBlock, n - i);
    HWY_DYNAMIC_DISPATCH(detail::ToleranceBlock)(v + i, m, tolerance, labels + i, rows);
    for (std::size_t r = 0; r < 3; ++r) HWY_DYNAMIC_DISPATCH(detail::AddToLanes)(lanes[r], rows + r * kTermBlock, m);
  }
  return {lane_total(lanes[0]), lane_total(lanes[1]), lane_total(lanes[2])};
}

// Below this many values the scores are computed on the calling thread; above
// it in blocks on the pool (each score depends on its own neighbourhood only).
constexpr std::size_t kParallelScoreValues = 8192;
constexpr std::size_t kScoreBlock = 1024;

struct Labelled {
  std::vector<std::uint8_t> labels;
  std::array<float, 3> energies;  // above, here, beneath
};

// The labels from the lane sums (largest magnitude, roughness) and the
// segment energies, which become the segment weights.
template <class Index>
Labelled assign_with(std::span<const float> values, const LaneSums& sums, std::vector<float> energies,
                     std::size_t n_above, std::size_t n_beneath, const PlanBandHint& ha, const PlanBandHint& hh,
                     const PlanBandHint& hb, float tolerance) {
  const std::size_t n = values.size();
  const float* v = values.data();
  ScoreTerms st;
  st.max_abs = fmaxf_(sums.max_abs, 1e-6f);
  st.rough = clampf(roughness_of(sums, n), 0.0f, 1.0f);
  st.rough_floor = fmaxf_(st.rough, 1e-6f);
  st.ha = ha;
  st.hh = hh;
  st.hb = hb;
  const SegmentWeights seg = weights_of(std::move(energies), sums.segment_length);
  st.q = seg.dominance;
  // Every score is written below (the two edges, then the interior).
  const std::unique_ptr<float[]> above_scores(new float[n]), beneath_scores(new float[n]);
  float* above = above_scores.get();
  float* beneath = beneath_scores.get();
  auto edge = [&](std::size_t i) {
    const float w = seg.weights[std::min(i / seg.segment_length, seg.weights.size() - 1)];
    const BandFeatures f = feature_at(values, i, w, st.max_abs, st.rough);
    above[i] = above_score(f, ha, hh, st.q);
    beneath[i] = beneath_score(f, hb, hh, st.q);
  };
  edge(0);
  if (n > 1) edge(n - 1);
  // Interior elements [lo, hi), each with the weight of its segment.
  auto interior = [&](std::size_t lo, std::size_t hi) {
    const std::size_t length = seg.segment_length;
    for (std::size_t k = lo / length; k < seg.weights.size() && length * k < hi; ++k) {
      const std::size_t begin = std::max(lo, length * k), end = std::min(hi, length * (k + 1));
      if (begin < end) HWY_DYNAMIC_DISPATCH(detail::InteriorScores)(v, begin, end, seg.weights[k], st, above, beneath);
    }
  };
  if (n > 2) {
    const std::size_t inner = n - 2;
    tensor::for_each_chunk((inner + kScoreBlock - 1) / kScoreBlock, kScoreBlock, kParallelScoreValues,
                           [&](std::size_t b, std::size_t e) {
                             interior(1 + b * kScoreBlock, 1 + std::min(inner, e * kScoreBlock));
                           });
  }
  Labelled out{std::vector<std::uint8_t>(n, kHere), {}};
  std::vector<std::uint8_t>& labels = out.labels;
  select_first<Index>(above, n, [](std::size_t) { return false; }, n_above, values,
                      /*larger_magnitude_first=*/true, kAbove, labels);
  if (n_beneath > 0) {
    const std::size_t left = n - std::min(n, n_above);
    select_first<Index>(beneath, left, [&labels](std::size_t i) { return labels[i] == kAbove; }, n_beneath, values,
                        /*larger_magnitude_first=*/false, kBeneath, labels);
  }
  out.energies = apply_tolerance(v, n, tolerance, labels.data());
  return out;
}

struct AssignInputs {
  std::size_t n_above, n_beneath, segments;
  PlanBandHint ha, hh, hb;
  float tolerance;
};

AssignInputs assign_inputs(std::size_t n, const RankPlan& above, const RankPlan& here, const RankPlan& beneath,
                           float here_tolerance) {
  AssignInputs in;
  in.n_above = std::min<std::size_t>(n, above.k);
  in.n_beneath = std::min<std::size_t>(n - in.n_above, beneath.k);
  in.ha = plan_band_hint(above, n);
  in.hh = plan_band_hint(here, n);
  in.hb = plan_band_hint(beneath, n);
  in.segments = band_segments(n, in.ha, in.hh, in.hb);
  in.tolerance = fmaxf_(here_tolerance, 0.0f);
  return in;
}

Labelled assign_from(std::span<const float> values, const LaneSums& sums, const AssignInputs& in) {
  std::vector<float> energies = ordered_energies(values.data(), values.size(), in.segments, sums.segment_length);
  if (values.size() <= std::numeric_limits<std::uint32_t>::max()) {
    return assign_with<std::uint32_t>(values, sums, std::move(energies), in.n_above, in.n_beneath, in.ha, in.hh,
                                      in.hb, in.tolerance);
  }
  return assign_with<std::uint64_t>(values, sums, std::move(energies), in.n_above, in.n_beneath, in.ha, in.hh, in.hb,
                                    in.tolerance);
}

}  // namespace

PlanBandHint plan_band_hint(const RankPlan& plan, std::size_t length) {
  PlanBandHint h;
  const std::uint32_t radix = std::clamp<std::uint32_t>(plan.fft_radix, 2, 4);
  const std::uint32_t segs = std::max<std::uint32_t>(plan.fft_segments, 1);
  const std::uint64_t wide = static_cast<std::uint64_t>(segs) * radix;
  const std::uint32_t product = wide > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(wide);
  const std::size_t half = product == 0 ? 1 : product / 2 + product % 2;
  h.segments = std::clamp<std::size_t>(half, 1, std::max<std::size_t>(length, 1));
  float f;
  if (plan.tile != 0) {
    f = fminf_(static_cast<float>(plan.compaction_tile) / static_cast<float>(plan.tile), 1.0f) * 0.07f + 0.01f;
  } else {
    f = plan.compaction_tile != 0 ? 0.045f : 0.01f;
  }
  float g = 0.0f;
  if (plan.latency_window) {
    const float target = static_cast<float>(std::max<std::uint32_t>(plan.latency_window->target, 1));
    g = fminf_(static_cast<float>(plan.latency_window->slack) / target, 1.0f) * 0.08f;
  }
  const std::int64_t extra_segments = std::min<std::int64_t>(
      std::max<std::int64_t>(static_cast<std::int64_t>(plan.fft_segments) - 1, 0), 3);
  float v = static_cast<float>(radix - 2) * 0.5f * 0.03f + (static_cast<float>(extra_segments) / 3.0f) * 0.05f +
            0.02f;
  if (plan.subgroup) v += 0.015f;
  const float s = plan.merge_strategy == MergeStrategy::Warp     ? 0.07f
                  : plan.merge_strategy == MergeStrategy::Shared ? 0.04525f
                                                                 : 0.026f;
  float x = fminf_(static_cast<float>(std::max<std::uint32_t>(plan.lanes, 1)) /
                       static_cast<float>(std::max<std::uint32_t>(plan.workgroup, 1)),
                   1.0f) *
                0.04f +
            s;
  if (plan.subgroup) x += 0.03f;
  h.segment_weight = fminf_(0.14f, v);
  h.coherence_weight = fminf_(0.16f, x);
  h.penalty = fminf_(0.16f, fmaxf_(0.0f, f + g));
  return h;
}

float roughness(std::span<const float> v) {
  return v.size() < 3 ? 0.0f : roughness_of(lane_sums(v, 1), v.size());
}

float local_curvature(std::span<const float> v, std::size_t i, float rough) {
  const float a = v[i];
  const float b = i > 0 ? v[i - 1] : a;
  const float c = i + 1 < v.size() ? v[i + 1] : a;
  float e = fminf_(std::fabs(c - 2.0f * a + b) / (std::fabs(c) + std::fabs(a) + std::fabs(b) + 1e-6f), 1.0f);
  if (rough > kEps) {
    const float r = clampf(e / fmaxf_(rough, 1e-6f), 0.0f, 1.0f);
    e = clampf(0.5f * r + 0.5f * e, 0.0f, 1.0f);
  }
  return e;
}

SegmentWeights segment_weights(std::span<const float> values, std::size_t segments) {
  const std::size_t n = values.size();
  const std::size_t s = std::max<std::size_t>(std::min(n, std::max<std::size_t>(segments, 1)), 1);
  const std::size_t length = n == 0 ? 1 : (n + s - 1) / s;
  return weights_of(ordered_energies(values.data(), n, s, length), length);
}

std::vector<BandFeatures> element_features(std::span<const float> values, const SegmentWeights& segments) {
  const float m = max_abs_of(values);
  const float rough = clampf(roughness(values), 0.0f, 1.0f);
  std::vector<BandFeatures> out(values.size());
  const std::size_t last = segments.weights.size() - 1;
  for (std::size_t i = 0; i < values.size(); ++i) {
    out[i] = feature_at(values, i, segments.weights[std::min(i / segments.segment_length, last)], m, rough);
  }
  return out;
}

std::vector<BandCandidate> above_candidates(std::span<const float> values, std::span<const BandFeatures> features,
                                            const PlanBandHint& above, const PlanBandHint& here, float dominance) {
  std::vector<BandCandidate> out(features.size());
  for (std::size_t i = 0; i < features.size(); ++i) {
    out[i] = {i, std::fabs(values[i]), above_score(features[i], above, here, dominance)};
  }
  return out;
}

std::vector<BandCandidate> beneath_candidates(std::span<const float> values, std::span<const BandFeatures> features,
                                              std::span<const std::uint8_t> labels, const PlanBandHint& beneath,
                                              const PlanBandHint& here, float dominance) {
  std::vector<BandCandidate> out;
  for (std::size_t i = 0; i < features.size(); ++i) {
    if (i < labels.size() && labels[i] == kAbove) continue;
    out.push_back({i, std::fabs(values[i]), beneath_score(features[i], beneath, here, dominance)});
  }
  return out;
}

std::optional<std::vector<std::uint8_t>> assign_bands(std::span<const float> values, const RankPlan& above,
                                                      const RankPlan& here, const RankPlan& beneath,
                                                      float here_tolerance) {
  const std::size_t n = values.size();
  if (n == 0) return std::nullopt;
  const AssignInputs in = assign_inputs(n, above, here, beneath, here_tolerance);
  return std::move(assign_from(values, lane_sums(values, in.segments), in).labels);
}

std::optional<BandAssignment> assign_bands_with_profile(std::span<const float> values, const RankPlan& above,
                                                        const RankPlan& here, const RankPlan& beneath,
                                                        float here_tolerance) {
  const std::size_t n = values.size();
  if (n == 0) return std::nullopt;
  // The plan profile's segment count is the assignment's: one pass serves both.
  const AssignInputs in = assign_inputs(n, above, here, beneath, here_tolerance);
  const LaneSums sums = lane_sums(values, in.segments);
  BandAssignment out;
  out.profile = profile_of(sums, n);
  Labelled labelled = assign_from(values, sums, in);
  out.labels = std::move(labelled.labels);
  out.energies = labelled.energies;
  return out;
}

std::tuple<float, float, float> band_energies(std::span<const std::uint8_t> labels, std::span<const float> values) {
  float lanes[3][kLanes] = {};
  const std::size_t n = std::min(labels.size(), values.size());
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t band = labels[i] == kAbove ? 0 : labels[i] == kHere ? 1 : 2;
    lanes[band][i % kLanes] += std::fabs(values[i]);
  }
  return {lane_total(lanes[0]), lane_total(lanes[1]), lane_total(lanes[2])};
}

std::optional<SegmentProfile> segment_profile(std::span<const float> values, std::size_t segments) {
  const std::size_t n = values.size();
  if (n == 0) return std::nullopt;
  return profile_of(lane_sums(values, std::min(n, std::max<std::size_t>(segments, 1))), n);
}

SegmentProfile plan_segment_profile(std::span<const float> values, const RankPlan& above, const RankPlan& here,
                                    const RankPlan& beneath) {
  if (values.empty()) return {};
  const std::size_t n = values.size();
  const std::size_t segments = std::max<std::size_t>(
      {1, plan_band_hint(above, n).segments, plan_band_hint(here, n).segments, plan_band_hint(beneath, n).segments});
  return *segment_profile(values, segments);
}

}  // namespace qn::runtime::zspace_round
#endif  // HWY_ONCE
