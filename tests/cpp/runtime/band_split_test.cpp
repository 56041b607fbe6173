/*
 * Tests the split of a vector into the bands above, here and beneath, together with the segment
 * statistics the split rests on. Three rank plans steer it: their k values set the band sizes, and
 * their radix and segment fields decide into how many segments the vector is cut. The above band
 * picks first, the beneath band picks from what is left, and values within the tolerance go back
 * to here at the end. Small cases are checked against numbers worked out by hand. Larger ones are
 * checked against plain reference code in this same place, often bit by bit, so any change to the
 * order of additions or to a tie rule shows up.
 */
#include "runtime/zspace_round.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>

namespace {

using namespace qn::runtime;
using namespace qn::runtime::zspace_round;

// A band plan with the fields the split reads.
RankPlan band_plan(std::uint32_t k, std::uint32_t radix = 2, std::uint32_t segments = 1) {
  RankPlan p;
  // k is the size of the band, and radix and segments together set the segment count. The
  // remaining values feed the weights of the hint and are the same in every plan unless a test
  // changes them.
  p.k = k;
  p.fft_radix = radix;
  p.fft_segments = segments;
  p.tile = 512;
  p.compaction_tile = 256;
  p.workgroup = 64;
  p.lanes = 8;
  p.merge_strategy = MergeStrategy::Warp;
  p.subgroup = true;
  return p;
}

// Runs the split with the same segment setting in all three plans. The middle plan has k 0 because
// the here band is never picked: it keeps what the others leave. A refused input is recorded as a
// failure and returned as an empty vector, so the calling test goes on without reading an empty
// optional.
std::vector<std::uint8_t> bands(const std::vector<float>& v, std::uint32_t above, std::uint32_t beneath,
                                float tolerance = 0.0f, std::uint32_t segments = 1) {
  auto r = assign_bands(v, band_plan(above, 2, segments), band_plan(0, 2, segments), band_plan(beneath, 2, segments),
                        tolerance);
  EXPECT_TRUE(r.has_value());
  return r.value_or(std::vector<std::uint8_t>{});
}

TEST(BandSplit, PlanBandHints) {
  struct Case {
    const char* what;
    RankPlan plan;
    std::size_t length;
    PlanBandHint expected;
  };
  RankPlan bare;  // every field 0, bitonic, no subgroup
  RankPlan windowed = band_plan(10, 4, 4);
  windowed.workgroup = 32;
  windowed.lanes = 32;
  windowed.latency_window = LatencyWindow{128, 96, 160, 64, 256, 32, 32};
  RankPlan no_tile = band_plan(1);
  no_tile.tile = 0;
  RankPlan shared = band_plan(1, 3, 9);
  shared.merge_strategy = MergeStrategy::Shared;
  shared.subgroup = false;
  shared.compaction_tile = 4096;
  // The segment counts agree with segments times half the radix, rounded up and at least 1: 4 * 4
  // / 2 = 8, and 9 * 3 / 2 = 13.5 gives 14. The length is a cap on the count alone, so a length of
  // 3 turns 8 into 3 and leaves the weights as they were.
  const Case cases[] = {
      {"bare plan", bare, 1000, {1, 0.02f, 0.066f, 0.01f}},
      {"small topk plan", band_plan(10), 1000, {1, 0.035f, 0.105f, 0.045f}},
      {"radix 4, four segments, window", windowed, 1000, {8, 0.115f, 0.14f, 0.065f}},
      {"segments capped by the length", windowed, 3, {3, 0.115f, 0.14f, 0.065f}},
      {"no tile", no_tile, 10, {1, 0.035f, 0.105f, 0.045f}},
      {"shared merge, tile term capped", shared, 100, {14, 0.085f, 0.05025f, 0.08f}},
  };
  for (const auto& c : cases) {
    const PlanBandHint h = plan_band_hint(c.plan, c.length);
    EXPECT_EQ(h.segments, c.expected.segments) << c.what;
    EXPECT_NEAR(h.segment_weight, c.expected.segment_weight, 1e-6) << c.what;
    EXPECT_NEAR(h.coherence_weight, c.expected.coherence_weight, 1e-6) << c.what;
    EXPECT_NEAR(h.penalty, c.expected.penalty, 1e-6) << c.what;
  }
}

TEST(BandSplit, SingleElementAndCounts) {
  EXPECT_EQ(bands({0.5f}, 1, 0), (std::vector<std::uint8_t>{kAbove}));
  // The tolerance is inclusive: a magnitude equal to it goes to here even though the above band
  // had picked the value.
  EXPECT_EQ(bands({0.5f}, 1, 0, 0.5f), (std::vector<std::uint8_t>{kHere}));
  // A band larger than the vector is cut to the number of values.
  EXPECT_EQ(bands({0.5f}, 0, 3), (std::vector<std::uint8_t>{kBeneath}));
  EXPECT_EQ(bands({0.5f}, 0, 0), (std::vector<std::uint8_t>{kHere}));
  // The beneath band takes only what the above band left.
  const auto labels = bands({4.0f, -3.0f, 2.0f, 1.0f}, 3, 5);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), kAbove), 3);
  EXPECT_EQ(std::count(labels.begin(), labels.end(), kBeneath), 1);
  // An empty vector has no split and yields nullopt, so callers have to check before reading the
  // labels.
  EXPECT_FALSE(assign_bands({}, band_plan(1), band_plan(1), band_plan(1), 0.0f).has_value());
}

TEST(BandSplit, LargeMagnitudesAboveSmallBeneath) {
  const std::vector<float> v = {0.1f, 5.0f, 0.2f, 4.0f, 0.05f, 3.0f, 0.3f, 0.01f};
  // The three largest, 5, 4 and 3, go above; of the other five the two smallest, 0.05 and 0.01, go
  // beneath, and the rest stays here.
  const auto labels = bands(v, 3, 2);
  EXPECT_EQ(labels, (std::vector<std::uint8_t>{kHere, kAbove, kHere, kAbove, kBeneath, kAbove, kHere, kBeneath}));
}

TEST(BandSplit, ZeroVectorIsHereEverywhere) {
  const std::vector<float> zeros(7, 0.0f);
  // Both bands do have places to fill, but a tolerance of 0 still covers a magnitude of exactly 0,
  // so each label ends as here.
  const auto labels = bands(zeros, 2, 2);
  EXPECT_EQ(labels, std::vector<std::uint8_t>(7, kHere));
  EXPECT_EQ(band_energies(labels, zeros), std::make_tuple(0.0f, 0.0f, 0.0f));
  // With a total of 0 there is nothing to divide by, so the share is reported as 0 and the
  // dominant segment as the first.
  EXPECT_EQ(segment_profile(zeros, 3), (SegmentProfile{0, 0.0f, 0.0f, 0.0f, 0.0f}));
}

TEST(BandSplit, EqualScoresFallBackToTheLowerIndex) {
  // A constant vector: every element has the same score and magnitude.
  EXPECT_EQ(bands({1.0f, 1.0f, 1.0f, 1.0f}, 1, 1), (std::vector<std::uint8_t>{kAbove, kBeneath, kHere, kHere}));
}

TEST(BandSplit, NegativeOrNanToleranceActsAsZero) {
  for (float tol : {0.0f, -1.0f, NAN}) {
    // With k 3 all three values are picked, and the zero returns to here because the tolerance
    // acts as 0. If a negative or NaN tolerance were compared as given, the zero would stay above.
    EXPECT_EQ(bands({0.0f, 2.0f, 1.0f}, 3, 0, tol), (std::vector<std::uint8_t>{kHere, kAbove, kAbove})) << tol;
  }
  EXPECT_EQ(bands({0.0f, 2.0f, 1.0f}, 3, 0, 1.0f), (std::vector<std::uint8_t>{kHere, kAbove, kHere}));
}

TEST(BandSplit, NanValuesTravelThrough) {
  const std::vector<float> v = {NAN, 1.0f, 2.0f};
  // A NaN score sorts after every number; the tolerance never covers a NaN.
  const auto labels = bands(v, 1, 2, 10.0f);
  // The 2 is picked above, then the 1 and the NaN beneath. The tolerance of 10 moves both numbers
  // to here, but 10 >= NaN is false, so the NaN keeps its label.
  EXPECT_EQ(labels, (std::vector<std::uint8_t>{kBeneath, kHere, kHere}));
  const auto plain = bands(v, 1, 1);
  EXPECT_EQ(plain, (std::vector<std::uint8_t>{kHere, kBeneath, kAbove}));
  // A NaN spoils only the sum of the band that holds it; the other two energies stay exact.
  const auto [above, here, beneath] = band_energies(plain, v);
  EXPECT_EQ(above, 2.0f);
  EXPECT_TRUE(std::isnan(here));
  EXPECT_EQ(beneath, 1.0f);
}

TEST(BandSplit, EnergiesStopAtTheShorterSlice) {
  const std::uint8_t labels[] = {kAbove, kHere, kBeneath, 7};
  const float values[] = {1.0f, -2.0f, 3.0f, -4.0f, 5.0f};
  // The label 7 is none of the three bands and its value is added to beneath, which gives 3 + 4 =
  // 7. The fifth value has no label and is left out.
  EXPECT_EQ(band_energies(std::span(labels, 4), std::span(values, 5)), std::make_tuple(1.0f, 2.0f, 7.0f));
  EXPECT_EQ(band_energies(std::span(labels, 2), std::span(values, 5)), std::make_tuple(1.0f, 2.0f, 0.0f));
  EXPECT_EQ(band_energies(std::span(labels, 4), std::span(values, 1)), std::make_tuple(1.0f, 0.0f, 0.0f));
}

TEST(BandSplit, EqualSegmentEnergiesPickTheLaterForBandsTheEarlierForProfiles) {
  const std::vector<float> v = {1.0f, 1.0f, 1.0f, 1.0f};
  const SegmentWeights w = segment_weights(v, 2);
  // Both segments sum to 2, so the share is 2 / 4. The two functions settle this tie in opposite
  // ways, and bringing them into line would move the dominant segment of one of them.
  EXPECT_EQ(w.dominant, 1u);
  EXPECT_FLOAT_EQ(w.dominance, 0.5f);
  EXPECT_EQ(segment_profile(v, 2)->dominant_segment, 0u);
  EXPECT_FLOAT_EQ(segment_profile(v, 2)->dominant_share, 0.5f);
}

TEST(BandSplit, SegmentWeightsRelativeToTheDominantSegment) {
  const std::vector<float> v = {1.0f, 1.0f, 4.0f, 4.0f, 2.0f};
  // Five values in three segments give a length of 2, rounded up, so the last segment holds a
  // single value. The energies are 2, 8 and 2, each weight is the energy divided by the largest,
  // and the dominance is 8 of 12.
  const SegmentWeights w = segment_weights(v, 3);
  EXPECT_EQ(w.segment_length, 2u);
  EXPECT_EQ(w.energies, (std::vector<float>{2.0f, 8.0f, 2.0f}));
  EXPECT_EQ(w.dominant, 1u);
  EXPECT_EQ(w.weights, (std::vector<float>{0.25f, 1.0f, 0.25f}));
  EXPECT_FLOAT_EQ(w.dominance, 8.0f / 12.0f);
}

// Every segment's energy is its own chain in index order, whatever number of
// segments advance side by side (up to eight at once, then the next group,
// and a short or empty last segment on its own): the bits of a plain loop.
TEST(BandSplit, SegmentEnergiesAreOrderedChainsForEverySegmentCount) {
  std::mt19937 gen(5);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> v(1001);
  // Mixing factors of 1e4 and 1e-3 makes float sums depend on the order of the additions, so a
  // changed order is likely to show in the bits.
  for (float& x : v) x = dist(gen) * (gen() % 3 == 0 ? 1e4f : 1e-3f);
  // 19 covers two full groups of eight and a rest of three.
  for (std::size_t segments = 1; segments <= 19; ++segments) {
    SCOPED_TRACE(segments);
    const SegmentWeights w = segment_weights(v, segments);
    ASSERT_EQ(w.energies.size(), segments);
    for (std::size_t k = 0; k < segments; ++k) {
      float want = 0.0f;
      for (std::size_t i = k * w.segment_length; i < std::min(v.size(), (k + 1) * w.segment_length); ++i)
        want += std::fabs(v[i]);
      // Compares bit patterns, since a tolerance would hide exactly the rounding differences this
      // test looks for.
      EXPECT_EQ(std::bit_cast<std::uint32_t>(w.energies[k]), std::bit_cast<std::uint32_t>(want)) << "segment " << k;
    }
  }
}

TEST(BandSplit, SegmentProfiles) {
  struct Case {
    std::vector<float> values;
    std::size_t segments;
    SegmentProfile expected;
  };
  // The expected members are dominant segment, its share, roughness, lag-1 correlation and mean
  // magnitude. For 1, 3, 2 a count of 0 acts as one segment, and 10 is cut to three, where the 3
  // holds 3 / 6 of the total. Its differences 2 and -1 have magnitudes adding to 3 and change by
  // 3, so the roughness is 1. Four values in two segments give 3 and 7, a share of 0.7.
  const Case cases[] = {
      {{1.0f, 3.0f, 2.0f}, 0, {0, 1.0f, 1.0f, 1.0f, 2.0f}},
      {{1.0f, 3.0f, 2.0f}, 10, {1, 0.5f, 1.0f, 1.0f, 2.0f}},
      {{1.0f, -1.0f, 1.0f, -1.0f}, 2, {0, 0.5f, 1.0f, -1.0f, 1.0f}},
      {{5.0f}, 4, {0, 1.0f, 0.0f, 0.0f, 5.0f}},
      {{1.0f, 2.0f, 3.0f, 4.0f}, 2, {1, 0.7f, 0.0f, 1.0f, 2.5f}},
  };
  for (const auto& c : cases) {
    const auto p = segment_profile(c.values, c.segments);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->dominant_segment, c.expected.dominant_segment);
    EXPECT_NEAR(p->dominant_share, c.expected.dominant_share, 1e-6);
    EXPECT_NEAR(p->roughness, c.expected.roughness, 1e-5);
    EXPECT_NEAR(p->lag1_correlation, c.expected.lag1_correlation, 1e-5);
    EXPECT_NEAR(p->mean_abs, c.expected.mean_abs, 1e-6);
  }
  EXPECT_FALSE(segment_profile({}, 1).has_value());
}

// Finite values whose f32 sums of products, differences or magnitudes leave
// the float range: the profile matches the formulas taken in float64 (a NaN
// correlation or roughness, a share of 0 and an infinite mean before).
TEST(BandSplit, SegmentProfilesOfValuesWhoseSumsOverflow) {
  struct Case {
    const char* name;
    std::vector<float> values;
    std::size_t segments;
  };
  std::vector<float> ramp(1000);
  for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = 3e19f * static_cast<float>(1 + i % 3);
  // Each kind of overflow has a row: 1e20 squared leaves the float range, 2e38 - (-2e38) does so
  // as a difference, and 3e38 + 3e38 as a sum of magnitudes. The last row has one such product
  // among ordinary values.
  const Case cases[] = {
      {"constant 1e20", std::vector<float>(8, 1e20f), 2},
      {"alternating 2e38", {2e38f, -2e38f, 2e38f, -2e38f, 2e38f, -2e38f}, 3},
      {"near the float limit", {3e38f, 3e38f, 1e38f, 3e38f}, 2},
      {"sawtooth of 3e19", ramp, 7},
      {"one large pair among small values", {1.0f, -2.0f, 3e19f, 3e19f, 0.5f}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<float>& v = c.values;
    const std::size_t n = v.size();
    const std::size_t s = std::min(n, std::max<std::size_t>(c.segments, 1));
    // Rounds the segment length up, the same cut as in the tested code; another rounding would
    // compare different segments.
    const std::size_t len = (n + s - 1) / s;
    double total = 0.0, prod = 0.0, abs_prod = 0.0, s1 = 0.0, s2 = 0.0, best = 0.0;
    std::size_t best_segment = 0;
    for (std::size_t k = 0; len * k < n; ++k) {
      double e = 0.0;
      for (std::size_t i = len * k; i < std::min(n, len * (k + 1)); ++i) e += std::fabs(double{v[i]});
      // Only a strictly larger energy replaces the best, so the earliest of equal segments wins,
      // as segment_profile requires.
      if (k == 0 || e > best) best = e, best_segment = k;
    }
    for (std::size_t i = 0; i < n; ++i) {
      total += std::fabs(double{v[i]});
      if (i >= 1) prod += double{v[i - 1]} * v[i], abs_prod += std::fabs(double{v[i - 1]} * v[i]);
      if (i >= 1 && i + 1 < n) {
        // Each value is widened before the subtraction. Subtracting in float first would overflow
        // before the result reached the double.
        const double d1 = double{v[i]} - v[i - 1], d2 = double{v[i + 1]} - v[i];
        s1 += std::fabs(d2) + std::fabs(d1);
        s2 += std::fabs(d2 - d1);
      }
    }
    const auto p = segment_profile(v, c.segments);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->dominant_segment, best_segment);
    EXPECT_NEAR(p->dominant_share, std::fmin(best / total, 1.0), 1e-6);
    EXPECT_NEAR(p->roughness, n < 3 || s1 <= 1.1920929e-7 ? 0.0 : std::fmin(s2 / s1, 4.0), 1e-6);
    EXPECT_NEAR(p->lag1_correlation, std::clamp(prod / abs_prod, -1.0, 1.0), 1e-6);
    // The allowed error is relative here, because the means reach 1e38, where an absolute limit of
    // 1e-6 would be far below one float step.
    EXPECT_NEAR(p->mean_abs, total / static_cast<double>(n), total / static_cast<double>(n) * 1e-6);
  }
}

TEST(BandSplit, PlanSegmentProfileUsesTheLargestPlanSegmentCount) {
  const std::vector<float> v = {1.0f, 1.0f, 1.0f, 9.0f};
  // radix 4 with two segments gives four segments; radix 0 and 0 segments give one.
  const SegmentProfile p = plan_segment_profile(v, band_plan(1, 0, 0), band_plan(1, 4, 2), band_plan(1, 0, 0));
  EXPECT_EQ(p, *segment_profile(v, 4));
  EXPECT_EQ(p.dominant_segment, 3u);
  // Unlike segment_profile, which returns nullopt for an empty vector, this function returns a
  // default profile.
  EXPECT_EQ(plan_segment_profile({}, band_plan(1), band_plan(1), band_plan(1)), SegmentProfile{});
  EXPECT_EQ(plan_band_hint(band_plan(1, 0, 0), 12345).segments, 1u);
}

TEST(BandSplit, FeaturesOfNeighboursAndCurvature) {
  const std::vector<float> alternating = {1.0f, -1.0f, 1.0f, -1.0f};
  const std::vector<float> ramp = {1.0f, 2.0f, 3.0f, 4.0f};
  const auto fa = element_features(alternating, segment_weights(alternating, 1));
  const auto fr = element_features(ramp, segment_weights(ramp, 1));
  // Coherence compares a value with its neighbours: 0 when the signs alternate, 1 when they agree.
  // A single value has no neighbour and gets 0.5, the middle.
  for (const auto& f : fa) EXPECT_EQ(f.coherence, 0.0f);
  for (const auto& f : fr) EXPECT_EQ(f.coherence, 1.0f);
  EXPECT_EQ(element_features(std::vector<float>{3.0f}, segment_weights(std::vector<float>{3.0f}, 1))[0].coherence,
            0.5f);
  // A straight ramp has no curvature inside and no roughness; its ends bend.
  EXPECT_EQ(roughness(ramp), 0.0f);
  EXPECT_EQ(fr[1].curvature, 0.0f);
  // The number agrees with the first value standing in for its missing neighbour: |2 - 2 * 1 + 1|
  // = 1, divided by the magnitudes 2 + 1 + 1, about 0.25.
  EXPECT_NEAR(fr[0].curvature, 1.0f / (2.0f + 1.0f + 1.0f + 1e-6f), 1e-6);
  // Magnitudes are relative to the largest one: 4 / 4 and 1 / 4.
  EXPECT_FLOAT_EQ(fr[3].magnitude, 1.0f);
  EXPECT_FLOAT_EQ(fr[0].magnitude, 0.25f);
  // Rough input mixes the relative curvature in.
  EXPECT_NEAR(roughness(alternating), 1.0f, 1e-6);
  EXPECT_NEAR(local_curvature(alternating, 1, 1.0f), 1.0f, 1e-6);
}

// The partial selection must give the labels of the full orderings, for
// bands that are a large share of the values and for a few values of many.
TEST(BandSplit, PartialSelectionMatchesFullOrdering) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  // The sizes give the share of each band: 12 and 16 of 64 is a large part, 1 and 5 of 4097 a tiny
  // one. The last member defaults to false, so most rows leave it out.
  struct Case {
    std::size_t n, k_above, k_beneath;
    bool tiny = false;
  };
  // Past 8192 values the scores are made in blocks on the pool.
  for (const Case c : {Case{5, 1, 1}, Case{64, 12, 16}, Case{1000, 200, 250}, Case{4097, 819, 1024}, Case{64, 3, 7},
                       Case{1000, 8, 8}, Case{4097, 1, 5}, Case{100, 1, 3, true}, Case{1000, 8, 8, true}, Case{4097, 3, 40, true},
                       Case{20011, 8, 8}, Case{9217, 2000, 3000}, Case{12289, 3, 40, true}}) {
    const std::size_t n = c.n;
    std::vector<float> v(n);
    for (auto& x : v) x = normal(rng);
    v[n / 2] = v[n / 3];  // a repeated value
    // Ties in score and magnitude among the largest values.
    if (n > 100) v[n - 1] = v[n - 2] = v[7] = 40.0f;
    // Tiny values: many candidates tie in score with the best ones kept so
    // far, and the magnitude or the index has to settle them.
    if (c.tiny)
      for (float& x : v) x *= 1e-20f;
    // The three plans ask for different segment counts on purpose, so the test fails if the split
    // uses the count of one plan instead of the largest of the three.
    const RankPlan a = band_plan(static_cast<std::uint32_t>(c.k_above), 4, 2), h = band_plan(0, 2, 3),
                   b = band_plan(static_cast<std::uint32_t>(c.k_beneath), 3, 1);
    // The tiny values lie around 1e-20, so a tolerance of 0.01 would send all of them to here and
    // nothing would be left to compare.
    const float tolerance = c.tiny ? 0.0f : 0.01f;
    const auto labels = assign_bands(v, a, h, b, tolerance);
    ASSERT_TRUE(labels.has_value());

    const PlanBandHint ha = plan_band_hint(a, n), hh = plan_band_hint(h, n), hb = plan_band_hint(b, n);
    const SegmentWeights seg = segment_weights(v, std::max({ha.segments, hh.segments, hb.segments}));
    const auto features = element_features(v, seg);
    auto up = above_candidates(v, features, ha, hh, seg.dominance);
    // Full order for the above band: higher score, then larger magnitude, then lower index. The
    // index makes the order total, so there is exactly one right answer for any way of selecting.
    std::sort(up.begin(), up.end(), [](const BandCandidate& x, const BandCandidate& y) {
      if (x.score != y.score) return x.score > y.score;
      if (x.magnitude != y.magnitude) return x.magnitude > y.magnitude;
      return x.index < y.index;
    });
    std::vector<std::uint8_t> expected(n, kHere);
    for (std::size_t i = 0; i < std::min<std::size_t>(n, a.k); ++i) expected[up[i].index] = kAbove;
    // Must come after the above labels are written: the candidates are gathered from the positions
    // that expected still leaves free.
    auto down = beneath_candidates(v, features, expected, hb, hh, seg.dominance);
    std::sort(down.begin(), down.end(), [](const BandCandidate& x, const BandCandidate& y) {
      if (x.score != y.score) return x.score > y.score;
      // The magnitude rule is reversed here: among equal scores the smaller value goes beneath.
      if (x.magnitude != y.magnitude) return x.magnitude < y.magnitude;
      return x.index < y.index;
    });
    for (std::size_t i = 0; i < std::min<std::size_t>(down.size(), b.k); ++i) expected[down[i].index] = kBeneath;
    // The tolerance comes last and overrides both bands. Applied earlier, it would free places
    // that other values could then take.
    for (std::size_t i = 0; i < n; ++i)
      if (tolerance >= std::fabs(v[i])) expected[i] = kHere;
    EXPECT_EQ(*labels, expected) << n;
  }
}

}  // namespace

namespace {

// A sum of terms f(i), i in [begin, end), in 16 lanes: term i into lane
// i mod 16 in index order, every lane from +0, then the lanes added pairwise
// (lane k and k + 8, then k and k + 4, ...).
template <class Term>
float lane_sum(std::size_t begin, std::size_t end, Term f) {
  float lanes[16] = {};
  // The lane follows from the index itself, not from the distance to begin: a range that starts at
  // 1 puts its first term in lane 1. Shifting this would change the rounding and break the bit
  // comparison.
  for (std::size_t i = begin; i < end; ++i) lanes[i % 16] += f(i);
  // The widths run 8, 4, 2, 1 and each round halves the lanes, until the total is in lane 0.
  for (std::size_t width = 8; width > 0; width /= 2)
    for (std::size_t k = 0; k < width; ++k) lanes[k] = lanes[k] + lanes[k + width];
  return lanes[0];
}

// The segment profile by separate passes, one lane sum each.
SegmentProfile reference_profile(const std::vector<float>& v, std::size_t segments) {
  const std::size_t n = v.size();
  const std::size_t s = std::min(n, std::max<std::size_t>(segments, 1));
  // Needs at least one value, because s is 0 for an empty vector and the division would fail; the
  // tests call it with n of 1 or more.
  const std::size_t len = (n + s - 1) / s;
  auto magnitude = [&](std::size_t i) { return std::fabs(v[i]); };
  const float total = lane_sum(0, n, magnitude);
  SegmentProfile p;
  float best = 0.0f;
  // Stops when a segment would start past the end, so there can be fewer than s segments: 17
  // values in 7 give a length of 3 and only 6 segments.
  for (std::size_t k = 0; len * k < n; ++k) {
    const float sum = lane_sum(len * k, std::min(n, len * (k + 1)), magnitude);
    // The first segment is taken without comparing. If its sum is NaN, no later sum compares
    // greater, and the index stays 0.
    if (k == 0 || sum > best) {
      best = sum;
      p.dominant_segment = k;
    }
  }
  // Written as a negated comparison so that a NaN total takes this branch too. The share then
  // keeps its default instead of becoming NaN.
  if (!(total > 1.1920929e-7f)) p.dominant_segment = 0;
  else p.dominant_share = best <= 0.0f ? 0.0f : std::fmin(best / total, 1.0f);
  // Guards the unsigned subtraction. The inner range leaves out both ends, since each term needs a
  // neighbour on either side, and is empty below three values.
  const std::size_t inner_end = n < 2 ? 0 : n - 1;
  const float s1 = lane_sum(1, inner_end, [&](std::size_t i) {
    return std::fabs(v[i + 1] - v[i]) + std::fabs(v[i] - v[i - 1]);
  });
  const float s2 = lane_sum(1, inner_end, [&](std::size_t i) {
    return std::fabs((v[i + 1] - v[i]) - (v[i] - v[i - 1]));
  });
  // When s1 is NaN the comparison is false and the quotient is NaN; std::fmin then returns its
  // other operand, so such input gives a roughness of 4, not NaN.
  p.roughness = n < 3 || s1 <= 1.1920929e-7f ? 0.0f : std::fmin(s2 / (s1 + 1e-6f), 4.0f);
  const float prod = lane_sum(1, n, [&](std::size_t i) { return v[i - 1] * v[i]; });
  const float abs_prod = lane_sum(1, n, [&](std::size_t i) { return std::fabs(v[i - 1] * v[i]); });
  if (n > 1) p.lag1_correlation = abs_prod <= 1.1920929e-7f ? 0.0f : std::clamp(prod / (abs_prod + 1e-6f), -1.0f, 1.0f);
  p.mean_abs = total / static_cast<float>(n);
  return p;
}

// Equal bits, or both NaN: which NaN a sum yields depends on the order the
// compiler gives the operands of an addition.
bool same_bits(const SegmentProfile& a, const SegmentProfile& b) {
  auto same = [](float x, float y) {
    // Bit patterns also keep +0 and -0 apart, which == would treat as equal.
    return (std::isnan(x) && std::isnan(y)) || std::bit_cast<std::uint32_t>(x) == std::bit_cast<std::uint32_t>(y);
  };
  return a.dominant_segment == b.dominant_segment && same(a.dominant_share, b.dominant_share) &&
         same(a.roughness, b.roughness) && same(a.lag1_correlation, b.lag1_correlation) &&
         same(a.mean_abs, b.mean_abs);
}

}  // namespace

// The profile and the labels come from one pass that works in blocks and
// segments: every length across the block edges, with special values at the
// edges, gives the bits of separate lane-sum passes and of assign_bands.
TEST(BandSplit, SharedPassMatchesSeparatePasses) {
  std::mt19937 rng(3);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // Most lengths lie just around 256 and 512; the short ones have no inner values or only a few,
  // and the long ones leave an uneven rest.
  for (const std::size_t n : {1u, 2u, 3u, 4u, 17u, 18u, 255u, 256u, 257u, 258u, 259u, 511u, 512u, 513u, 514u, 770u,
                              1041u, 3001u}) {
    for (const bool specials : {false, true}) {
      std::vector<float> v(n);
      for (float& x : v) x = normal(rng);
      // Below four values n - 2 could wrap or the special values would cover the whole vector. The
      // minimum further down keeps the positions 256 and 529 inside shorter vectors, where several
      // of them may fall on the same element.
      if (specials && n > 3) {
        v[0] = nan;
        v[n / 2] = inf;
        v[std::min<std::size_t>(n - 2, 256)] = -inf;
        v[std::min<std::size_t>(n - 2, 529)] = nan;
        v[n - 1] = 0.0f;
      }
      // 64 is more than the shorter vectors have values, so the cap on the segment count is
      // covered as well.
      for (const std::size_t segments : {1u, 2u, 3u, 7u, 64u}) {
        SCOPED_TRACE(testing::Message() << "n " << n << " specials " << specials << " segments " << segments);
        EXPECT_TRUE(same_bits(*segment_profile(v, segments), reference_profile(v, segments)));
        // The other two plans ask for 2 and 3 segments, so the plan that sets the count changes as
        // the loop moves from 1 to 64.
        const RankPlan a = band_plan(3, 2, static_cast<std::uint32_t>(segments)), h = band_plan(0, 4, 1),
                       b = band_plan(5, 3, 2);
        const auto shared = assign_bands_with_profile(v, a, h, b, 0.05f);
        ASSERT_TRUE(shared.has_value());
        EXPECT_EQ(shared->labels, *assign_bands(v, a, h, b, 0.05f));
        const auto [above, here, beneath] = band_energies(shared->labels, v);
        // The energies are stored in the order above, here, beneath, the same order band_energies
        // returns them in.
        EXPECT_EQ(std::bit_cast<std::uint32_t>(shared->energies[0]), std::bit_cast<std::uint32_t>(above));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(shared->energies[1]), std::bit_cast<std::uint32_t>(here));
        EXPECT_EQ(std::bit_cast<std::uint32_t>(shared->energies[2]), std::bit_cast<std::uint32_t>(beneath));
        EXPECT_TRUE(same_bits(shared->profile, plan_segment_profile(v, a, h, b)));
      }
    }
  }
  // An empty vector is refused here just as by assign_bands, although plan_segment_profile accepts
  // one.
  EXPECT_FALSE(assign_bands_with_profile({}, band_plan(1), band_plan(1), band_plan(1), 0.0f).has_value());
}
