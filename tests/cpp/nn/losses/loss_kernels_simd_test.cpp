// The loss kernels on every SIMD target this machine runs. The exponential
// must give std::exp's bits on the targets whose fused multiply-adds match the
// C library's build for this processor (its FMA build where the processor has
// FMA), and lie within one ulp of it on the others; the hyperbolic cross
// entropy gradient must give the bits of its scalar formula on the former and
// flag every non-finite value on all.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "nn/losses/loss_kernels_simd_test.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "nn/losses/loss_kernels-inl.h"

#ifndef QN_LOSS_KERNELS_SIMD_TEST_ONCE
#define QN_LOSS_KERNELS_SIMD_TEST_ONCE

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace qn::nn::loss_simd_test {

// The C library takes its FMA build on processors with AVX2 and FMA (asked of
// the processor itself: the per-target tests narrow Highway's own view).
inline bool library_uses_fma() { return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"); }

inline float sigmoid_reference(float z) {
  if (z >= 0.0f) return 1.0f / (1.0f + std::exp(-z));
  const float e = std::exp(z);
  return e / (1.0f + e);
}

inline std::int64_t ulps_apart(float a, float b) {
  return std::abs(static_cast<std::int64_t>(std::bit_cast<std::int32_t>(a)) - std::bit_cast<std::int32_t>(b));
}

}  // namespace qn::nn::loss_simd_test

#endif  // QN_LOSS_KERNELS_SIMD_TEST_ONCE

HWY_BEFORE_NAMESPACE();
namespace qn::nn::HWY_NAMESPACE {
namespace {

using namespace qn::nn::loss_simd_test;

void TestExpEqualsTheLibraryExp() {
  const bool exact = (HWY_NATIVE_FMA != 0) == library_uses_fma();
  // Every 61st f32 from -0 down past the underflow bound (ln 2^-150), the
  // two arguments where the fused and unfused builds round apart, and the
  // bounds themselves.
  std::vector<float> x = {-0.0f, 0.0f, -0x1.f8cbb2p+5f, -0x1.9fe368p6f, -0x1.9fe36ap6f, -87.0f, -88.5f, -103.0f};
  for (std::uint32_t u = 0x80000000u; u <= 0xc2d00000u; u += 61) x.push_back(std::bit_cast<float>(u));
  while (x.size() % kLanesH != 0) x.push_back(-1.0f);
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < x.size(); i += kLanesH) {
    HWY_ALIGN float out[hn::MaxLanes(DH())];
    hn::Store(exp_nonpositive(hn::LoadU(DH(), x.data() + i)), DH(), out);
    for (std::size_t k = 0; k < kLanesH; ++k) {
      const float want = std::exp(x[i + k]);
      if (std::bit_cast<std::uint32_t>(out[k]) != std::bit_cast<std::uint32_t>(want)) {
        ++mismatches;
        ASSERT_LE(ulps_apart(out[k], want), 1) << x[i + k];
      }
    }
  }
  if (exact) EXPECT_EQ(mismatches, 0u);
}

void TestGradientEqualsTheScalarFormula() {
  const bool exact = (HWY_NATIVE_FMA != 0) == library_uses_fma();
  struct Case {
    float curvature, eps;
  };
  const Case cases[] = {{-1.0f, 1e-5f}, {-0.25f, 1e-3f}, {-7.0f, 0.4999989867f}};
  std::mt19937 gen(3);
  std::normal_distribution<float> logit(0.0f, 4.0f);
  std::uniform_real_distribution<float> prob(-0.2f, 1.2f);
  std::vector<float> p = {0.0f, -0.0f, 30.0f, -30.0f, 60.0f, -60.0f, 120.0f, -120.0f}, t(8, 0.5f);
  while (p.size() < 1000 + 3) {
    p.push_back(logit(gen));
    t.push_back(prob(gen));
  }
  const std::size_t n = p.size();
  for (const Case& c : cases) {
    const float s = std::sqrt(-c.curvature);
    const float factor = 1.0f / static_cast<float>(n);
    std::vector<float> out(n);
    ASSERT_EQ(HyperbolicCrossEntropyGradValues(p.data(), t.data(), out.data(), n, s, c.eps, factor), 0u);
    for (std::size_t i = 0; i < n; ++i) {
      const float y = std::min(1.0f - c.eps, std::max(c.eps, t[i]));
      const float want = ((sigmoid_reference(p[i] * s) - y) * s) * factor;
      if (exact) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(out[i]), std::bit_cast<std::uint32_t>(want)) << p[i] << " " << t[i];
      } else {
        EXPECT_NEAR(out[i], want, 4e-7f * std::fabs(want) + 1e-30f) << p[i] << " " << t[i];
      }
    }
  }
}

void TestGradientFlagsEveryNonFiniteValue() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    float prediction, target, scale;
  };
  const Case cases[] = {
      {"NaN prediction", nan, 0.5f, 1.0f},
      {"infinite prediction", -inf, 0.5f, 1.0f},
      {"NaN target", 0.5f, nan, 1.0f},
      {"infinite target", 0.5f, inf, 1.0f},
      {"scaled logit overflows", 3e38f, 0.5f, 1e3f},
  };
  constexpr std::size_t n = 23;
  for (const std::size_t at : {std::size_t{0}, n - 1}) {
    for (const Case& c : cases) {
      std::vector<float> p(n, 0.25f), t(n, 0.5f), out(n);
      p[at] = c.prediction;
      t[at] = c.target;
      EXPECT_NE(HyperbolicCrossEntropyGradValues(p.data(), t.data(), out.data(), n, c.scale, 1e-5f, 1.0f / n), 0u)
          << c.what << " at " << at;
    }
  }
}

}  // namespace
}  // namespace qn::nn::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "hwy/tests/hwy_gtest.h"

namespace qn::nn {
HWY_BEFORE_TEST(LossKernelsSimd);
HWY_EXPORT_AND_TEST_P(LossKernelsSimd, TestExpEqualsTheLibraryExp);
HWY_EXPORT_AND_TEST_P(LossKernelsSimd, TestGradientEqualsTheScalarFormula);
HWY_EXPORT_AND_TEST_P(LossKernelsSimd, TestGradientFlagsEveryNonFiniteValue);
}  // namespace qn::nn
#endif
