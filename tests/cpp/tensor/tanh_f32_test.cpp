#include "tensor/kernels/tanh_f32.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace qn::tensor::detail {
namespace {

// Distance of got from the exact value in units of the f32 spacing there.
double ulps(float got, double exact) {
  const float near = static_cast<float>(exact);
  const double spacing = std::fabs(static_cast<double>(std::nextafter(near, 2.0f)) - near);
  return std::fabs(static_cast<double>(got) - exact) / spacing;
}

TEST(TanhF32, WithinOneAndAHalfUlpOfTheExactValueAndOdd) {
  double worst = 0.0;
  float worst_at = 0.0f;
  // Every 61st f32 from 0 up to 12, both branches and the switch at 0.625.
  for (std::uint32_t bits = 0; bits <= std::bit_cast<std::uint32_t>(12.0f); bits += 61) {
    const float x = std::bit_cast<float>(bits);
    const float got = tanh_f32(x);
    const double e = ulps(got, std::tanh(static_cast<double>(x)));
    if (e > worst) {
      worst = e;
      worst_at = x;
    }
    ASSERT_EQ(std::bit_cast<std::uint32_t>(tanh_f32(-x)), std::bit_cast<std::uint32_t>(-got)) << x;
  }
  EXPECT_LE(worst, 1.5) << "at " << worst_at;
  for (float x : {0.624999f, 0.625f, 0.625001f}) EXPECT_LE(ulps(tanh_f32(x), std::tanh(double(x))), 1.5) << x;
}

TEST(TanhF32, ExactValuesAtZeroTheEndsAndNaN) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(std::bit_cast<std::uint32_t>(tanh_f32(0.0f)), 0u);
  EXPECT_TRUE(std::signbit(tanh_f32(-0.0f)));
  EXPECT_EQ(tanh_f32(1e-30f), 1e-30f);
  // From about 9.02 on the exact value rounds to 1.
  for (float x : {9.05f, 10.0f, 43.7f, 1e30f, inf}) {
    EXPECT_EQ(tanh_f32(x), 1.0f) << x;
    EXPECT_EQ(tanh_f32(-x), -1.0f) << x;
  }
  EXPECT_LT(tanh_f32(8.5f), 1.0f);
  EXPECT_TRUE(std::isnan(tanh_f32(std::numeric_limits<float>::quiet_NaN())));
}

}  // namespace
}  // namespace qn::tensor::detail
