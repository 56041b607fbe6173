// The gradient summary's lane pass on every target the machine runs, against
// a scalar reference of its contract: lane j takes the values at j, j + 4, ...
// of the first n - n % 4, each sum in order, the extremes keeping the first of
// equal values; any NaN or infinity among those values gives false.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "pure/gradient_summary_kernel_test.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "hwy/tests/hwy_gtest.h"
#include "pure/gradient_summary-inl.h"

HWY_BEFORE_NAMESPACE();
namespace qn::pure::detail::HWY_NAMESPACE {
namespace {

LaneSums reference(const std::vector<float>& v) {
  LaneSums r{};
  const double near = static_cast<double>(GradientSummary::kNearZero);
  for (std::size_t j = 0; j < kSummaryLanes; ++j) {
    r.lo[j] = std::numeric_limits<double>::infinity();
    r.hi[j] = -std::numeric_limits<double>::infinity();
  }
  for (std::size_t i = 0; i + kSummaryLanes <= v.size(); i += kSummaryLanes) {
    for (std::size_t j = 0; j < kSummaryLanes; ++j) {
      const double d = v[i + j], a = std::fabs(d), d2 = d * d;
      r.positive[j] += d > 0.0;
      r.negative[j] += d < 0.0;
      r.near_zero[j] += a <= near;
      r.l1[j] = r.l1[j] + a;
      r.sum[j] = r.sum[j] + d;
      r.sq[j] = r.sq[j] + d2;
      r.cube[j] = r.cube[j] + d2 * d;
      r.cube_abs[j] = r.cube_abs[j] + d2 * a;
      r.quart[j] = r.quart[j] + d2 * d2;
      if (d < r.lo[j]) r.lo[j] = d;
      if (d > r.hi[j]) r.hi[j] = d;
    }
  }
  return r;
}

// Mixed signs and magnitudes, exact zeros of both signs and values at the
// near-zero threshold, so every field and the choice among equal extremes show.
std::vector<float> values(std::size_t n, std::uint32_t seed) {
  std::vector<float> out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (std::size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    const float v = static_cast<float>(static_cast<std::int32_t>(x >> 8) - (1 << 23)) / 3000007.0f;
    switch (x % 11) {
      case 0: out[i] = 0.0f; break;
      case 1: out[i] = -0.0f; break;
      case 2: out[i] = GradientSummary::kNearZero; break;
      default: out[i] = v * static_cast<float>(1u << (x % 7));
    }
  }
  return out;
}

void TestLaneSumsMatchTheScalarLanes() {
  for (std::size_t n : {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{13}, std::size_t{64},
                        std::size_t{1001}}) {
    SCOPED_TRACE(n);
    const auto v = values(n, static_cast<std::uint32_t>(n) + 5);
    LaneSums got;
    std::memset(&got, 0x5a, sizeof got);
    ASSERT_TRUE(LaneSumsOf(v.data(), n, got));
    const LaneSums want = reference(v);
    EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0);
  }
  // All equal zeros per lane: the first in order stays (here -0 in lanes 0
  // and 2, +0 in lanes 1 and 3), for the minimum and the maximum.
  const std::vector<float> zeros = {-0.0f, 0.0f, -0.0f, 0.0f, 0.0f, -0.0f, 0.0f, -0.0f};
  LaneSums got;
  ASSERT_TRUE(LaneSumsOf(zeros.data(), zeros.size(), got));
  for (std::size_t j = 0; j < kSummaryLanes; ++j) {
    EXPECT_EQ(std::signbit(got.lo[j]), j % 2 == 0) << j;
    EXPECT_EQ(std::signbit(got.hi[j]), j % 2 == 0) << j;
  }
}

void TestNonFiniteValuesFailThePass() {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  for (float bad : {inf, -inf, nan}) {
    for (std::size_t at : {std::size_t{0}, std::size_t{6}, std::size_t{11}}) {
      SCOPED_TRACE(testing::Message() << bad << " at " << at);
      auto v = values(14, 3);
      v[at] = bad;
      LaneSums out;
      EXPECT_FALSE(LaneSumsOf(v.data(), v.size(), out));
    }
    // Past the last full group of four the pass does not look.
    auto v = values(14, 3);
    v[13] = bad;
    LaneSums out;
    EXPECT_TRUE(LaneSumsOf(v.data(), v.size(), out));
  }
}

}  // namespace
}  // namespace qn::pure::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qn::pure::detail {
HWY_BEFORE_TEST(GradientSummaryLanes);
HWY_EXPORT_AND_TEST_P(GradientSummaryLanes, TestLaneSumsMatchTheScalarLanes);
HWY_EXPORT_AND_TEST_P(GradientSummaryLanes, TestNonFiniteValuesFailThePass);
}  // namespace qn::pure::detail
#endif
