// The contraction rows kernel on every target the machine runs: each output
// has the bits of the sequential f32 sum over ascending s (separate multiply
// and add), whatever the lane count.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "nn/layers/conv/contraction_kernel_test.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "hwy/tests/hwy_gtest.h"
#include "nn/layers/conv/contraction-inl.h"

HWY_BEFORE_NAMESPACE();
namespace qn::nn::HWY_NAMESPACE {
namespace {

// Values with many significant bits and mixed signs, so any change in the
// order or rounding of a sum shows in the last bits.
std::vector<float> values(std::size_t n, std::uint32_t seed) {
  std::vector<float> out(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (float& v : out) {
    x = x * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<std::int32_t>(x >> 8) - (1 << 23)) / 3000007.0f;
  }
  return out;
}

void TestContractRowsKeepsTheSequentialSum() {
  const struct {
    std::size_t p, s, o;
  } cases[] = {
      {1, 1, 1}, {6, 3, 16}, {7, 5, 17}, {13, 19, 33}, {37, 64, 5}, {12, 144, 32}, {5, 2, 48},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.p << "x" << c.s << "x" << c.o);
    const std::size_t o_pad = (c.o + 15) / 16 * 16;
    const std::vector<float> a = values(c.p * c.s, 1 + c.p);
    const std::vector<float> b = values(c.o * c.s, 2 + c.o);
    std::vector<float> wt(c.s * o_pad, 0.0f);
    for (std::size_t o = 0; o < c.o; ++o)
      for (std::size_t s = 0; s < c.s; ++s) wt[s * o_pad + o] = b[o * c.s + s];
    // A guard value after the output shows a write past its end.
    std::vector<float> out(c.p * c.o + 1, -7.0f);
    ContractRows(a.data(), wt.data(), out.data(), 0, c.p, c.s, o_pad, c.o);
    for (std::size_t p = 0; p < c.p; ++p) {
      for (std::size_t o = 0; o < c.o; ++o) {
        float sum = 0.0f;
        for (std::size_t s = 0; s < c.s; ++s) {
          const float prod = a[p * c.s + s] * b[o * c.s + s];
          sum = sum + prod;
        }
        const float got = out[p * c.o + o];
        ASSERT_EQ(std::memcmp(&got, &sum, sizeof(float)), 0) << p << "," << o << ": " << got << " vs " << sum;
      }
    }
    EXPECT_EQ(out.back(), -7.0f);
    // A row range leaves the rows outside it alone.
    if (c.p > 2) {
      std::vector<float> part(c.p * c.o, 0.0f);
      ContractRows(a.data(), wt.data(), part.data(), 1, c.p - 1, c.s, o_pad, c.o);
      for (std::size_t o = 0; o < c.o; ++o) {
        EXPECT_EQ(part[o], 0.0f);
        EXPECT_EQ(part[(c.p - 1) * c.o + o], 0.0f);
      }
      EXPECT_EQ(std::memcmp(part.data() + c.o, out.data() + c.o, (c.p - 2) * c.o * sizeof(float)), 0);
    }
  }
}

}  // namespace
}  // namespace qn::nn::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qn::nn {
HWY_BEFORE_TEST(ContractionKernel);
HWY_EXPORT_AND_TEST_P(ContractionKernel, TestContractRowsKeepsTheSequentialSum);
}  // namespace qn::nn
#endif
