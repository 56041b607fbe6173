// The band split's vector passes on every target the machine runs, against
// plain scalar forms of their contracts: the sums keep 16 lanes (element i
// into lane i mod 16, in index order, then the fixed tree), every other value
// is the same f32 operations lane by lane. Results are compared bit for bit;
// a NaN matches any NaN (the payload of an operation on two NaNs is not fixed).
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for each target the build enables, so the name must
// lead back to this same source and must be defined before that include. The reference code below
// has its own guard and is compiled once; the tests after it are compiled anew in each target's
// namespace.
#define HWY_TARGET_INCLUDE "runtime/zspace_round_kernel_test.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "hwy/tests/hwy_gtest.h"
#include "runtime/zspace_round-inl.h"

#ifndef QN_TESTS_RUNTIME_ZSPACE_ROUND_KERNEL_REFERENCE_
#define QN_TESTS_RUNTIME_ZSPACE_ROUND_KERNEL_REFERENCE_
namespace qn::runtime::zspace_round::detail::reference {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Stricter than == in one way: 0.0f and -0.0f differ, since their patterns are 0 and 0x80000000. A
// kernel that loses the sign of a zero therefore fails.
inline bool same_bits(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// Values over many binades (so a sum in another order shows in the last
// bits), with sign changes, runs of equal values and values near the 1e-6
// floor. `special`: NaN, infinities and zeros of both signs at some positions.
inline std::vector<float> values(std::size_t n, std::uint32_t seed, bool special) {
  // The sequence depends on the seed alone, through unsigned arithmetic that wraps modulo 2^32, so
  // a failing length gives the same input on every run and machine.
  std::vector<float> out(n);
  std::uint32_t x = seed * 2654435761u + 7;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    // x >> 8 leaves 24 bits, which a float holds exactly, so unit lies in [-0.5, 0.5) without
    // rounding; 4194304 gives 0.25 - 0.5 = -0.25. The exponent added next runs from -10 to 10.
    const float unit = static_cast<float>(x >> 8) / 16777216.0f - 0.5f;
    float v = std::ldexp(unit, static_cast<int>((x >> 3) % 21) - 10);
    switch ((x >> 27) % 16) {
      // Copies the stored element, so with `special` a NaN or an infinity can be repeated too. The
      // first element has no predecessor and keeps its own value.
      case 0: v = i > 0 ? out[i - 1] : v; break;
      // The magnitude is below the 1e-6 floor and equals one of the tolerances in
      // TestToleranceBlockLabelsAndRows, which gives that test exact ties.
      case 1: v = 4e-7f * (unit < 0 ? -1.0f : 1.0f); break;
      case 2: v = -v; break;
      default: break;
    }
    if (special) {
      switch ((x >> 11) % 23) {
        case 0: v = kNaN; break;
        case 1: v = kInf; break;
        case 2: v = -kInf; break;
        case 3: v = 0.0f; break;
        case 4: v = -0.0f; break;
        default: break;
      }
    }
    out[i] = v;
  }
  return out;
}

// The lane comes from the index within `terms`, so a call always begins at lane 0. A series may be
// split over several calls only where the earlier part has a multiple of kLanes elements.
inline void add_to_lanes(float (&lanes)[kLanes], const float* terms, std::size_t m) {
  for (std::size_t j = 0; j < m; ++j) lanes[j % kLanes] += terms[j];
}

// The five sums are, in order: magnitudes, products of neighbours, magnitudes of those products,
// the two adjacent step sizes around an element, and the magnitude of the second difference.
struct Pass {
  std::vector<float> energies;
  float sums[5];
  float max_abs;
};

// Each sum over the elements that have its term, element i into lane i mod 16.
inline Pass lane_pass(const std::vector<float>& v, std::size_t length, std::size_t segments) {
  const std::size_t n = v.size();
  Pass p;
  p.energies.assign(segments, 0.0f);
  float lanes[5][kLanes] = {};
  // Rounding the length up can leave trailing segments with no elements; they keep energy 0. With
  // n = 5, length 2 and 4 segments, the ranges are [0, 2), [2, 4) and [4, 5), and segment 3 would
  // start at 6.
  for (std::size_t k = 0; k < segments && k * length < n; ++k) {
    float e[kLanes] = {};
    // The lane follows the index in the whole vector, not the offset in the segment: a segment
    // that starts at element 3 adds its first term to lane 3. Counting from the segment start
    // would change the rounding.
    for (std::size_t i = k * length; i < std::min(n, (k + 1) * length); ++i) e[i % kLanes] += std::fabs(v[i]);
    p.energies[k] = lane_total(e);
  }
  std::uint32_t top = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const float a = std::fabs(v[i]);
    lanes[0][i % kLanes] += a;
    // For floats without a sign bit, the order of the bit patterns is the order of the values, so
    // an integer maximum is enough. Starting at 0 means +0.0 is the result when every element is
    // NaN.
    if (!std::isnan(a)) top = std::max(top, std::bit_cast<std::uint32_t>(a));
    if (i >= 1) {
      lanes[1][i % kLanes] += v[i - 1] * v[i];
      lanes[2][i % kLanes] += std::fabs(v[i - 1] * v[i]);
    }
    // Only elements with two neighbours have these terms. For n = 3 that is element 1 alone, and
    // its terms go to lane 1.
    if (i >= 1 && i + 1 < n) {
      const float d1 = v[i] - v[i - 1], d2 = v[i + 1] - v[i];
      // The two magnitudes are added to each other first and then to the lane; adding them to the
      // lane one by one could round differently.
      lanes[3][i % kLanes] += std::fabs(d2) + std::fabs(d1);
      lanes[4][i % kLanes] += std::fabs(d2 - d1);
    }
  }
  for (std::size_t s = 0; s < 5; ++s) p.sums[s] = lane_total(lanes[s]);
  p.max_abs = std::bit_cast<float>(top);
  return p;
}

// NaN is returned only when both arguments are NaN. On a tie b is returned, which decides the sign
// when +0 meets -0.
inline float min_ignoring_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a < b ? a : b;
}
inline float max_ignoring_nan(float a, float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return a > b ? a : b;
}
// NaN fails both comparisons and passes through, and -0.0f stays -0.0f.
inline float clamp01(float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); }

// The features and scores of the band assignment for an element with both
// neighbours, as the scalar code writes them.
inline void interior_scores(const float* v, std::size_t i0, std::size_t i1, float w, const ScoreTerms& st,
                            float* above, float* beneath) {
  // Reads v[i - 1] and v[i + 1], so the caller must keep i0 >= 1 and i1 at most one less than the
  // element count.
  for (std::size_t i = i0; i < i1; ++i) {
    const float b = v[i - 1], a = v[i], c = v[i + 1];
    const float ax = std::fabs(a);
    const float mag = clamp01(ax / st.max_abs);
    float signed_sum = 0.0f, weight_sum = 0.0f;
    for (float y : {b, c}) {
      const float wy = max_ignoring_nan(min_ignoring_nan(ax, std::fabs(y)), 1e-6f);
      const float p = a * y;
      // A NaN product counts as a disagreement in sign, while a product of zero counts as
      // agreement.
      signed_sum += (p < 0.0f || std::isnan(p)) ? -wy : wy;
      weight_sum += wy;
    }
    // Maps the weighted agreement from [-1, 1] to [0, 1]. For b, a, c = 1, 2, -4 the weights are 1
    // and 2, the signed sum is 1 - 2 = -1, and the result is (-1/3 + 1) / 2 = 1/3.
    const float coh = weight_sum <= kEps ? 0.5f : clamp01((signed_sum / weight_sum + 1.0f) * 0.5f);
    // Zero on a straight run such as 1, 2, 3. Where infinities make the quotient NaN, the minimum
    // drops the NaN and e becomes 1.
    float e = min_ignoring_nan(std::fabs(c - 2.0f * a + b) / (std::fabs(c) + ax + std::fabs(b) + 1e-6f), 1.0f);
    if (st.rough > kEps) {
      // Averages e with its share of the overall roughness: e = 0.2 and rough = 0.4 give r = 0.5
      // and a new e of 0.35.
      const float r = clamp01(e / max_ignoring_nan(st.rough, 1e-6f));
      e = clamp01(0.5f * r + 0.5f * e);
    }
    // The two scores use complementary shares, mag against 1 - mag and likewise for w and coh. The
    // order of operations is part of the contract, because regrouping the terms can change the
    // last bit.
    above[i] = mag + w * st.ha.segment_weight * st.q + coh * st.ha.coherence_weight -
               0.45f * coh * (1.0f - e) * st.hh.penalty;
    beneath[i] = (1.0f - mag) + (1.0f - w) * st.hb.segment_weight * st.q + (1.0f - coh) * st.hb.coherence_weight -
                 0.3f * coh * (1.0f - e) * st.hh.penalty;
  }
}

// A NaN score fails the comparison and is passed over. Without a hit the result is n, even for an
// empty range.
inline std::size_t next_at_least(const float* scores, std::size_t i, std::size_t n, float floor) {
  for (; i < n; ++i)
    if (scores[i] >= floor) return i;
  return n;
}

// The label is updated before the magnitude is filed, so an element within the tolerance goes to
// the kHere row whatever its old label. A NaN never compares as within and keeps its label. The
// three rows lie kTermBlock apart, and the places from n on in each row are left untouched.
inline void tolerance_block(const float* v, std::size_t n, float tolerance, std::uint8_t* labels, float* rows) {
  for (std::size_t i = 0; i < n; ++i) {
    const float a = std::fabs(v[i]);
    if (tolerance >= a) labels[i] = kHere;
    const std::uint8_t l = labels[i];
    rows[i] = l == kAbove ? a : 0.0f;
    rows[kTermBlock + i] = l == kHere ? a : 0.0f;
    rows[2 * kTermBlock + i] = l != kAbove && l != kHere ? a : 0.0f;
  }
}

// Lengths at the lane, part and block boundaries, and a few thousands.
inline const std::vector<std::size_t>& lengths() {
  static const std::vector<std::size_t> table = {0,   1,   2,   3,   4,   5,   7,   8,    9,    15,   16,  17,
                                                 18,  31,  32,  33,  34,  47,  48,  63,   64,   65,   66,  127,
                                                 128, 129, 511, 512, 513, 1000, 1023, 1024, 1025, 3001, 4099};
  return table;
}

}  // namespace qn::runtime::zspace_round::detail::reference
#endif

// Turns on the current target's instruction set for the functions up to HWY_AFTER_NAMESPACE; code
// that uses its vectors has to stay between the two.
HWY_BEFORE_NAMESPACE();
namespace qn::runtime::zspace_round::detail::HWY_NAMESPACE {
namespace {

namespace ref = detail::reference;

void TestAddToLanesKeepsEachLanesOrder() {
  for (bool special : {false, true}) {
    for (std::size_t m : ref::lengths()) {
      SCOPED_TRACE(testing::Message() << "m " << m << (special ? " special" : ""));
      // Only 528 + m terms are passed on. The three extra values let an overlong read land on real
      // numbers that would change a lane.
      const auto terms = ref::values(m + 531, static_cast<std::uint32_t>(m) + 3, special);
      // Lanes that start from earlier sums, then a second block after a first
      // whose length is a multiple of 16.
      float got[kLanes], want[kLanes];
      // The starting lanes run from -1 to 2.75, so a call that overwrites the lanes instead of
      // adding to them is caught.
      for (std::size_t q = 0; q < kLanes; ++q) got[q] = want[q] = 0.25f * static_cast<float>(q) - 1.0f;
      AddToLanes(got, terms.data(), 528);
      // 528 is 33 * 16, so the second block starts at lane 0 again and the two calls together
      // equal one pass over the series.
      AddToLanes(got, terms.data() + 528, m);
      ref::add_to_lanes(want, terms.data(), 528);
      for (std::size_t j = 0; j < m; ++j) want[j % kLanes] += terms[528 + j];
      for (std::size_t q = 0; q < kLanes; ++q) EXPECT_TRUE(ref::same_bits(got[q], want[q])) << "lane " << q;
    }
  }
}

void TestLanePassSumsEveryTermInItsLane() {
  for (bool special : {false, true}) {
    for (std::size_t n : ref::lengths()) {
      if (n == 0) continue;
      const auto v = ref::values(n, static_cast<std::uint32_t>(n) * 3 + special, special);
      for (std::size_t wanted : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7}, n / 16 + 1, n / 3 + 1,
                                 n - 1, n}) {
        // For n = 1 the wanted count n - 1 is 0 and is raised to 1, which also keeps the division
        // below defined.
        const std::size_t segments = std::clamp<std::size_t>(wanted, 1, n);
        // Rounded up so that the segments cover all n elements. For n = 17 and 7 segments the
        // length is 3: six segments hold everything and the seventh must report 0.
        const std::size_t length = (n + segments - 1) / segments;
        SCOPED_TRACE(testing::Message() << "n " << n << " segments " << segments << (special ? " special" : ""));
        std::vector<float> energies(segments, 0.0f);
        float sums[5];
        const float top = LanePass(v.data(), n, length, segments, energies.data(), sums);
        const ref::Pass want = ref::lane_pass(v, length, segments);
        EXPECT_TRUE(ref::same_bits(top, want.max_abs)) << top << " " << want.max_abs;
        for (std::size_t s = 0; s < 5; ++s) EXPECT_TRUE(ref::same_bits(sums[s], want.sums[s])) << "sum " << s;
        for (std::size_t k = 0; k < segments; ++k)
          EXPECT_TRUE(ref::same_bits(energies[k], want.energies[k])) << "segment " << k;
      }
    }
  }
  // NaN alone: no magnitude counts, the largest is 0; an infinity counts.
  for (const std::vector<float>& v :
       {std::vector<float>{ref::kNaN, ref::kNaN}, std::vector<float>{ref::kNaN, -ref::kInf}}) {
    float energies[1], sums[5];
    const float top = LanePass(v.data(), v.size(), v.size(), 1, energies, sums);
    // v[1] tells the two inputs apart. Comparing bits also demands +0 rather than -0 for the NaN
    // pair, and a positive infinity for the negative one.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(top), std::bit_cast<std::uint32_t>(std::isinf(v[1]) ? ref::kInf : 0.0f));
  }
}

void TestInteriorScoresMatchTheScalarFeatures() {
  ScoreTerms st;
  st.q = 0.6180339f;
  st.ha = {2, 0.11f, 0.13f, 0.05f};
  st.hh = {1, 0.02f, 0.09f, 0.137f};
  st.hb = {3, 0.071f, 0.151f, 0.02f};
  for (bool special : {false, true}) {
    for (std::size_t n : ref::lengths()) {
      if (n < 3) continue;
      const auto v = ref::values(n, static_cast<std::uint32_t>(n) + 11 + special, special);
      // Starting at 1e-6 keeps the divisor of the magnitudes above zero. An infinite element makes
      // max_abs infinite, so finite elements get magnitude 0 and infinite ones NaN.
      float m = 1e-6f;
      for (float x : v)
        if (!std::isnan(x)) m = std::max(m, std::fabs(x));
      st.max_abs = m;
      for (float rough : {0.0f, 0.37f, 1.0f}) {
        st.rough = rough;
        // The scalar form works this floor out from `rough` itself, so the two fields have to
        // change together or the comparison means nothing.
        st.rough_floor = std::max(rough, 1e-6f);
        for (float w : {1.0f, 0.2929f}) {
          // The whole interior, and a range that starts and ends off the lanes.
          for (const auto& [i0, i1] :
               {std::pair{std::size_t{1}, n - 1}, std::pair{std::min<std::size_t>(3, n - 1), n - 2}}) {
            // Short vectors leave the second range empty: n = 5 gives [3, 3), while n = 7 gives
            // [3, 5).
            if (i0 >= i1) continue;
            SCOPED_TRACE(testing::Message() << "n " << n << " [" << i0 << ", " << i1 << ") rough " << rough << " w "
                                            << w << (special ? " special" : ""));
            // The 7s mark elements outside [i0, i1). The comparison runs over all n elements, so a
            // full-vector store that spills past the range is found.
            std::vector<float> above(n, 7.0f), beneath(n, 7.0f), want_above(n, 7.0f), want_beneath(n, 7.0f);
            InteriorScores(v.data(), i0, i1, w, st, above.data(), beneath.data());
            ref::interior_scores(v.data(), i0, i1, w, st, want_above.data(), want_beneath.data());
            std::size_t wrong = 0;
            for (std::size_t i = 0; i < n; ++i)
              wrong += !ref::same_bits(above[i], want_above[i]) + !ref::same_bits(beneath[i], want_beneath[i]);
            EXPECT_EQ(wrong, 0u);
          }
        }
      }
    }
  }
}

void TestNextAtLeastFindsTheFirstScoreAtTheFloor() {
  for (std::size_t n : ref::lengths()) {
    auto scores = ref::values(n, static_cast<std::uint32_t>(n) + 5, /*special=*/true);
    // Floors below, at and above values of the vector (the first hit anywhere,
    // or none), a tie of -0 with +0 and a floor no score reaches.
    std::vector<float> floors = {-0.0f, 0.0f, 1e30f, -ref::kInf, ref::kInf};
    // For n = 0 every position is 0 and the bounds check rejects it. Floors taken from the vector
    // itself make exact ties certain; a NaN is left out as a floor.
    for (std::size_t at : {n / 2, n - std::min<std::size_t>(n, 1), n * 7 / 8})
      if (at < n && !std::isnan(scores[at])) floors.push_back(scores[at]);
    for (float floor : floors) {
      for (std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{33}, n / 3}) {
        // Starting at n is a valid empty search; starting beyond it is not asked of the kernel.
        if (from > n) continue;
        SCOPED_TRACE(testing::Message() << "n " << n << " floor " << floor << " from " << from);
        EXPECT_EQ(NextAtLeast(scores.data(), from, n, floor), ref::next_at_least(scores.data(), from, n, floor));
      }
    }
  }
  // Only NaN scores never reach a floor.
  const std::vector<float> nans(200, ref::kNaN);
  EXPECT_EQ(NextAtLeast(nans.data(), 0, nans.size(), -ref::kInf), nans.size());
}

void TestToleranceBlockLabelsAndRows() {
  for (bool special : {false, true}) {
    for (std::size_t n : ref::lengths()) {
      if (n > kTermBlock) continue;
      const auto v = ref::values(n, static_cast<std::uint32_t>(n) + 17, special);
      std::vector<std::uint8_t> start(n);
      // The labels step down through all four values; for n = 5 they begin 1, 0, 3, 2.
      for (std::size_t i = 0; i < n; ++i) start[i] = static_cast<std::uint8_t>((i * 7 + n) % 4);  // 3: any other band
      for (float tolerance : {0.0f, 4e-7f, 0.01f, ref::kInf}) {
        SCOPED_TRACE(testing::Message() << "n " << n << " tolerance " << tolerance << (special ? " special" : ""));
        std::vector<std::uint8_t> labels = start, want_labels = start;
        // The rows are compared over their whole size, so the 9s past element n in each row must
        // survive.
        std::vector<float> rows(3 * kTermBlock, 9.0f), want(3 * kTermBlock, 9.0f);
        ToleranceBlock(v.data(), n, tolerance, labels.data(), rows.data());
        ref::tolerance_block(v.data(), n, tolerance, want_labels.data(), want.data());
        EXPECT_EQ(labels, want_labels);
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < rows.size(); ++i) wrong += !ref::same_bits(rows[i], want[i]);
        EXPECT_EQ(wrong, 0u);
      }
    }
  }
}

}  // namespace
}  // namespace qn::runtime::zspace_round::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qn::runtime::zspace_round::detail {
HWY_BEFORE_TEST(ZSpaceRoundKernel);
// HWY_EXPORT_AND_TEST_P builds the table of per-target versions and runs the test for each target
// the machine supports. A test function that is not listed here is compiled but never runs.
HWY_EXPORT_AND_TEST_P(ZSpaceRoundKernel, TestAddToLanesKeepsEachLanesOrder);
HWY_EXPORT_AND_TEST_P(ZSpaceRoundKernel, TestLanePassSumsEveryTermInItsLane);
HWY_EXPORT_AND_TEST_P(ZSpaceRoundKernel, TestInteriorScoresMatchTheScalarFeatures);
HWY_EXPORT_AND_TEST_P(ZSpaceRoundKernel, TestNextAtLeastFindsTheFirstScoreAtTheFloor);
HWY_EXPORT_AND_TEST_P(ZSpaceRoundKernel, TestToleranceBlockLabelsAndRows);
}  // namespace qn::runtime::zspace_round::detail
#endif
