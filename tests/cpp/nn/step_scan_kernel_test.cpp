// The gradient scan's lane pass on every target the machine runs: eight
// logical lanes whose sums have the bits of the lane-by-lane scalar pass, and
// a group with a NaN or an infinity leaves the lanes untouched.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "nn/step_scan_kernel_test.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "hwy/tests/hwy_gtest.h"
#include "nn/train/step_scan-inl.h"

HWY_BEFORE_NAMESPACE();
namespace qn::nn::HWY_NAMESPACE {
namespace {

ScanLanes start_lanes() {
  ScanLanes lanes;
  for (std::size_t j = 0; j < kScanLanes; ++j) {
    lanes.l1[j] = 0.1 * static_cast<double>(j + 1);
    lanes.squares[j] = 1.0 / static_cast<double>(j + 3);
    lanes.max_abs[j] = j == 3 ? 1e6f : 0.25f * static_cast<float>(j);
  }
  return lanes;
}

bool same_lanes(const ScanLanes& a, const ScanLanes& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void TestAddFiniteGroupsKeepsEachLanesOrder() {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* what;
    std::size_t groups;
    float special;  // put into one value; 0: none
  } cases[] = {
      {"one group", 1, 0.0f}, {"many groups", 64, 0.0f}, {"a NaN", 9, nan}, {"an infinity", 5, -inf},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> v(c.groups * kScanLanes);
    std::uint32_t x = 777;
    for (std::size_t i = 0; i < v.size(); ++i) {
      x = x * 1664525u + 1013904223u;
      v[i] = static_cast<float>(static_cast<std::int32_t>(x >> 8) - (1 << 23)) / 65521.0f;
      if (i % 11 == 4) v[i] = -0.0f;
    }
    if (c.special != 0.0f) v[v.size() / 2 + 1] = c.special;  // true for the NaN too
    ScanLanes want = start_lanes();
    for (std::size_t g = 0; g < c.groups; ++g) {
      for (std::size_t j = 0; j < kScanLanes; ++j) {
        const float value = v[g * kScanLanes + j];
        const float a = std::fabs(value);
        const double wide = value;
        want.l1[j] = want.l1[j] + static_cast<double>(a);
        const double square = wide * wide;
        want.squares[j] = want.squares[j] + square;
        want.max_abs[j] = want.max_abs[j] < a ? a : want.max_abs[j];
      }
    }
    ScanLanes got = start_lanes();
    const bool finite = AddFiniteGroups(v.data(), c.groups, got);
    if (c.special == 0.0f) {
      EXPECT_TRUE(finite);
      EXPECT_TRUE(same_lanes(got, want));
    } else {
      EXPECT_FALSE(finite);
      EXPECT_TRUE(same_lanes(got, start_lanes()));
    }
  }
}

}  // namespace
}  // namespace qn::nn::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qn::nn {
HWY_BEFORE_TEST(StepScanKernel);
HWY_EXPORT_AND_TEST_P(StepScanKernel, TestAddFiniteGroupsKeepsEachLanesOrder);
}  // namespace qn::nn
#endif
