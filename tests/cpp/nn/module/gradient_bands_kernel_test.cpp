// One block of the fused band pass on every target the machine runs: the
// sum, the squares and the flags have the bits of the element-by-element
// scalar pass, for labels of every band and values that are not finite.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the named file again for each target, so the path must be that of this
// very file and must be defined before that include.
#define HWY_TARGET_INCLUDE "nn/module/gradient_bands_kernel_test.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "hwy/tests/hwy_gtest.h"
#include "nn/module/gradient_bands-inl.h"

HWY_BEFORE_NAMESPACE();
namespace qn::nn::HWY_NAMESPACE {
namespace {

struct Reference {
  std::vector<float> sum, squares;
  BlockFlags flags;
};

// Needs v.size() <= kPassBlock: the bands lie kPassBlock apart in squares, so a longer input would
// run into the next band and past the end of the last.
Reference scalar_block(const std::vector<float>& v, const std::vector<std::uint8_t>& labels, float wa, float wh,
                       float wb) {
  Reference r{std::vector<float>(v.size()), std::vector<float>(3 * kPassBlock, 0.0f), {}};
  const float w[3] = {wa, wh, wb};
  for (std::size_t i = 0; i < v.size(); ++i) {
    const float x[3] = {band_part<0>(labels[i], v[i]) * w[0], band_part<1>(labels[i], v[i]) * w[1],
                        band_part<2>(labels[i], v[i]) * w[2]};
    // Added from left to right, because float addition is not associative and the sums are
    // compared bit by bit.
    r.sum[i] = x[0] + x[1] + x[2];
    for (std::size_t b = 0; b < 3; ++b) {
      const float q = x[b] * x[b];
      r.squares[b * kPassBlock + i] = q;
      // The flag tests the weighted value and not its square: 1e20 is finite though its square
      // overflows to infinity. The other flag gathers the bits of the squares, so it stays 0
      // exactly when each square is +0; -0 squared is +0 and leaves no trace.
      if (!std::isfinite(x[b])) r.flags.bad[b] = 0x80000000u;
      r.flags.any[b] |= std::bit_cast<std::uint32_t>(q);
    }
  }
  return r;
}

void TestScaledBlockMatchesTheScalarPass() {
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  const struct {
    const char* what;
    std::size_t n;
    float wa, wh, wb;
    float special;  // placed at one element; 0: none
  } cases[] = {
      {"a full block", kPassBlock, 0.5f, -1.25f, 3.0f, 0.0f},
      {"a short tail", 37, 1.0f, 2.0f, -0.75f, 0.0f},
      {"one value", 1, 2.0f, 2.0f, 2.0f, 0.0f},
      {"zero weights", 100, 0.0f, -0.0f, 0.0f, 0.0f},
      {"an infinite value", 200, 1.0f, 0.5f, 2.0f, inf},
      {"a NaN", 61, 1.0f, 0.5f, 2.0f, nan},
      {"an overflowing product", 77, 3e38f, 1.0f, 1.0f, 0.0f},
      {"an infinite weight", 50, 1.0f, inf, 1.0f, 0.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<float> v(c.n);
    std::vector<std::uint8_t> labels(c.n);
    std::uint32_t x = 12345;
    for (std::size_t i = 0; i < c.n; ++i) {
      x = x * 1664525u + 1013904223u;
      // x >> 8 lies in 0..2^24 - 1, so the values run from about -8 to 8. With the weight 3e38,
      // those beyond about 1.13 in magnitude overflow.
      v[i] = static_cast<float>(static_cast<std::int32_t>(x >> 8) - (1 << 23)) / 1048573.0f;
      labels[i] = static_cast<std::uint8_t>((x >> 3) % 5);  // 0 above, 1 here, 2..4 beneath
      if (i % 13 == 5) v[i] = -0.0f;
    }
    if (c.special != 0.0f) v[c.n / 2] = c.special;  // true for the NaN too
    const Reference want = scalar_block(v, labels, c.wa, c.wh, c.wb);
    std::vector<float> sum(c.n + 1, -9.0f), squares(3 * kPassBlock, 0.0f);
    const BlockFlags got = ScaledBlock(v.data(), labels.data(), c.n, c.wa, c.wh, c.wb, sum.data(), squares.data());
    // Compares bits, since == would take -0 for +0 and would reject a NaN that matches.
    EXPECT_EQ(std::memcmp(sum.data(), want.sum.data(), c.n * sizeof(float)), 0);
    EXPECT_EQ(sum.back(), -9.0f);  // nothing written past the block
    for (std::size_t b = 0; b < 3; ++b) {
      EXPECT_EQ(std::memcmp(squares.data() + b * kPassBlock, want.squares.data() + b * kPassBlock, c.n * sizeof(float)),
                0)
          << "band " << b;
      EXPECT_EQ(got.bad[b], want.flags.bad[b]) << "band " << b;
      EXPECT_EQ(got.any[b], want.flags.any[b]) << "band " << b;
    }
  }
}

}  // namespace
}  // namespace qn::nn::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qn::nn {
// Registered under HWY_ONCE, because the code above is compiled once per target while the test
// suite may be defined only once.
HWY_BEFORE_TEST(GradientBandsKernel);
HWY_EXPORT_AND_TEST_P(GradientBandsKernel, TestScaledBlockMatchesTheScalarPass);
}  // namespace qn::nn
#endif
