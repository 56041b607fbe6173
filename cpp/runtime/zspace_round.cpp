#include "runtime/zspace_round.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qn::runtime::zspace_round {

namespace {

constexpr float kEps = 1.1920929e-7f;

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

// Takes the first `count` slots of the order (score descending, then |value|
// descending for above or ascending for beneath, then index ascending) and
// gives them `label`.
template <class Index>
void select_first(std::vector<Slot<Index>>& slots, std::size_t count, std::span<const float> values,
                  bool larger_magnitude_first, std::uint8_t label, std::vector<std::uint8_t>& labels) {
  if (count == 0 || slots.empty()) return;
  auto before = [&](const Slot<Index>& x, const Slot<Index>& y) {
    if (int c = descending(x.score, y.score)) return c < 0;
    const float mx = std::fabs(values[x.index]), my = std::fabs(values[y.index]);
    if (int c = larger_magnitude_first ? descending(mx, my) : ascending(mx, my)) return c < 0;
    return x.index < y.index;
  };
  const std::size_t take = std::min(count, slots.size());
  if (take * 8 < slots.size()) {
    // Few to take: a bounded heap of the best slots so far, its top the one
    // that sorts last; most slots lose a single comparison with the top. The
    // order is total, so the chosen set is the partial sort's.
    std::vector<Slot<Index>> heap(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(take));
    std::make_heap(heap.begin(), heap.end(), before);
    for (std::size_t i = take; i < slots.size(); ++i) {
      if (!before(slots[i], heap.front())) continue;
      std::pop_heap(heap.begin(), heap.end(), before);
      heap.back() = slots[i];
      std::push_heap(heap.begin(), heap.end(), before);
    }
    for (const Slot<Index>& slot : heap) labels[slot.index] = label;
    return;
  }
  if (count < slots.size()) {
    std::nth_element(slots.begin(), slots.begin() + static_cast<std::ptrdiff_t>(count), slots.end(), before);
  }
  for (std::size_t i = 0; i < take; ++i) labels[slots[i].index] = label;
}

template <class Index>
std::vector<std::uint8_t> assign_with(std::span<const float> values, std::size_t n_above, std::size_t n_beneath,
                                      const PlanBandHint& ha, const PlanBandHint& hh, const PlanBandHint& hb,
                                      float tolerance) {
  const std::size_t n = values.size();
  const SegmentWeights seg = segment_weights(values, band_segments(n, ha, hh, hb));
  const float m = max_abs_of(values);
  const float rough = clampf(roughness(values), 0.0f, 1.0f);
  const float q = seg.dominance;
  std::vector<Slot<Index>> above(n);
  std::vector<float> beneath_scores(n);
  const std::size_t last_segment = seg.weights.size() - 1;
  for (std::size_t i = 0; i < n; ++i) {
    const float w = seg.weights[std::min(i / seg.segment_length, last_segment)];
    const BandFeatures f = feature_at(values, i, w, m, rough);
    above[i] = {above_score(f, ha, hh, q), static_cast<Index>(i)};
    beneath_scores[i] = beneath_score(f, hb, hh, q);
  }
  std::vector<std::uint8_t> labels(n, kHere);
  select_first(above, n_above, values, /*larger_magnitude_first=*/true, kAbove, labels);
  if (n_beneath > 0) {
    std::vector<Slot<Index>> beneath;
    beneath.reserve(n - std::min(n, n_above));
    for (std::size_t i = 0; i < n; ++i) {
      if (labels[i] != kAbove) beneath.push_back({beneath_scores[i], static_cast<Index>(i)});
    }
    select_first(beneath, n_beneath, values, /*larger_magnitude_first=*/false, kBeneath, labels);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (tolerance >= std::fabs(values[i])) labels[i] = kHere;
  }
  return labels;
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
  const std::size_t n = v.size();
  if (n < 3) return 0.0f;
  float s1 = 0.0f, s2 = 0.0f;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const float d1 = v[i] - v[i - 1];
    const float d2 = v[i + 1] - v[i];
    s1 += std::fabs(d2) + std::fabs(d1);
    s2 += std::fabs(d2 - d1);
  }
  if (s1 <= kEps) return 0.0f;
  return fminf_(s2 / (s1 + 1e-6f), 4.0f);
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
  SegmentWeights out;
  const std::size_t n = values.size();
  const std::size_t s = std::max<std::size_t>(std::min(n, std::max<std::size_t>(segments, 1)), 1);
  out.segment_length = n == 0 ? 1 : (n + s - 1) / s;
  out.energies.assign(s, 0.0f);
  for (std::size_t i = 0; i < n; ++i) out.energies[std::min(i / out.segment_length, s - 1)] += std::fabs(values[i]);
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
  const std::size_t n_above = std::min<std::size_t>(n, above.k);
  const std::size_t n_beneath = std::min<std::size_t>(n - n_above, beneath.k);
  const PlanBandHint ha = plan_band_hint(above, n), hh = plan_band_hint(here, n), hb = plan_band_hint(beneath, n);
  const float tolerance = fmaxf_(here_tolerance, 0.0f);
  if (n <= std::numeric_limits<std::uint32_t>::max()) {
    return assign_with<std::uint32_t>(values, n_above, n_beneath, ha, hh, hb, tolerance);
  }
  return assign_with<std::uint64_t>(values, n_above, n_beneath, ha, hh, hb, tolerance);
}

std::tuple<float, float, float> band_energies(std::span<const std::uint8_t> labels, std::span<const float> values) {
  float above = 0.0f, here = 0.0f, beneath = 0.0f;
  const std::size_t n = std::min(labels.size(), values.size());
  for (std::size_t i = 0; i < n; ++i) {
    const float a = std::fabs(values[i]);
    if (labels[i] == kAbove) above += a;
    else if (labels[i] == kHere) here += a;
    else beneath += a;
  }
  return {above, here, beneath};
}

std::optional<SegmentProfile> segment_profile(std::span<const float> values, std::size_t segments) {
  const std::size_t n = values.size();
  if (n == 0) return std::nullopt;
  SegmentProfile p;
  const std::size_t s = std::min(n, std::max<std::size_t>(segments, 1));
  const std::size_t len = (n + s - 1) / s;
  // One pass over the values. Each sum keeps its own order (total, the
  // segment sums, the two roughness sums, the two lag-1 sums), so the
  // results equal those of separate passes; the independent chains overlap.
  const float* v = values.data();
  float total = 0.0f, best = 0.0f;
  std::size_t best_segment = 0;
  float s1 = 0.0f, s2 = 0.0f, prod = 0.0f, abs_prod = 0.0f;
  for (std::size_t k = 0; len * k < n; ++k) {
    const std::size_t begin = len * k, end = std::min(n, len * (k + 1));
    float sum = 0.0f;
    for (std::size_t i = begin; i < end; ++i) {
      const float a = std::fabs(v[i]);
      total += a;
      sum += a;
      if (i == 0) continue;
      const float x = v[i - 1] * v[i];
      prod += x;
      abs_prod += std::fabs(x);
      if (i + 1 < n) {
        const float d1 = v[i] - v[i - 1];
        const float d2 = v[i + 1] - v[i];
        s1 += std::fabs(d2) + std::fabs(d1);
        s2 += std::fabs(d2 - d1);
      }
    }
    if (k == 0 || sum > best) {
      best = sum;
      best_segment = k;
    }
  }
  if (total > kEps) {
    p.dominant_segment = best_segment;
    p.dominant_share = best <= 0.0f ? 0.0f : fminf_(best / total, 1.0f);
  }
  p.roughness = n < 3 || s1 <= kEps ? 0.0f : fminf_(s2 / (s1 + 1e-6f), 4.0f);
  if (n > 1) p.lag1_correlation = abs_prod <= kEps ? 0.0f : clampf(prod / (abs_prod + 1e-6f), -1.0f, 1.0f);
  p.mean_abs = total / static_cast<float>(n);
  return p;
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
