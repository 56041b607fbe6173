// The activation kernels on every SIMD target this machine runs: each target
// must give the bits of the scalar forms (the tensor core's tanh and GELU
// backward kernel, the staged GELU formula, ReLU), count the active values
// and flag every non-finite value.

#undef HWY_TARGET_INCLUDE
// Compares vector activation kernels with scalar references, once for each instruction set.
// Highway's foreach_target header includes the file named here again for every compiled target, so
// the path must lead back to this file. Shared inputs and references sit behind a once-guard, the
// test bodies are compiled per target, and the last pass registers them with GoogleTest. Values
// are compared bit by bit, because a tolerance would hide a target that rounds differently.
#define HWY_TARGET_INCLUDE "nn/layers/activation_kernels_simd_test.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "nn/layers/activation_kernels-inl.h"

#ifndef QN_ACTIVATION_KERNELS_SIMD_TEST_ONCE
#define QN_ACTIVATION_KERNELS_SIMD_TEST_ONCE

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "tensor/kernels/row_kernels.h"
#include "tensor/kernels/tanh_f32.h"

namespace qn::nn::activation_simd_test {

// Values around every branch point of the tanh (0.625, the exponent range,
// the cap at 20 where 2|x| reaches 40, the saturation near 9.02), signed
// zeros, a subnormal, then a spread, in a count that leaves a tail on every
// target.
inline std::vector<float> inputs() {
  // The largest magnitude, 3e12, still has a finite cube (2.7e37), so the GELU kernels must report
  // no bad value for this list. NaN is left out for the same reason.
  std::vector<float> v = {0.0f,   -0.0f,  1e-30f,  -1e-38f, 0.3f,    0.6249999f, 0.625f, -0.625f, 0.6250001f,
                          1.0f,   -1.0f,  2.5f,    -4.0f,   9.0f,    9.1f,       -9.1f,  19.9f,   20.0f,
                          25.0f,  -80.0f, 3e12f,   -2e12f,  1.5e-45f};
  // The fixed seed gives all targets the same data. The list ends at 1013 values, which leaves a
  // remainder of 1 with 4 lanes and of 5 with 8 or 16.
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> dist(-12.0f, 12.0f);
  while (v.size() < 1000 + 13) v.push_back(dist(gen));
  return v;
}

inline std::vector<float> gradients(std::size_t n) {
  std::mt19937 gen(6);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  std::vector<float> g(n);
  for (float& x : g) x = dist(gen);
  return g;
}

// Compares bytes because == would take -0 for +0 and would never match NaN with itself.
inline bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// The order of operations is part of the reference: regrouping the products can change the last
// bit. For x = 1 the inner value is 1.044715 x 0.7978846 = 0.8336, its tanh about 0.682, and the
// result 1.682 x 0.5 = 0.841.
inline float gelu_reference(float x) {
  const float square = x * x;
  const float cubic = square * x;
  const float inner = (cubic * 0.044715f + x) * 0.7978846f;
  return (tensor::detail::tanh_f32(inner) + 1.0f) * (x * 0.5f);
}

}  // namespace qn::nn::activation_simd_test

#endif  // QN_ACTIVATION_KERNELS_SIMD_TEST_ONCE

// Lets the functions up to HWY_AFTER_NAMESPACE use the current target's instructions; the two
// macros must stay paired around the per-target code.
HWY_BEFORE_NAMESPACE();
namespace qn::nn::HWY_NAMESPACE {
namespace {

using namespace qn::nn::activation_simd_test;

void TestTanhLanesEqualTheScalarTanh() {
  auto x = inputs();
  // The list is padded to whole vectors, since the loop below loads kLanesF values at a time and
  // would otherwise read past the end.
  x.push_back(std::numeric_limits<float>::quiet_NaN());
  while (x.size() % kLanesF != 0) x.push_back(0.1f * static_cast<float>(x.size()));
  for (std::size_t i = 0; i < x.size(); i += kLanesF) {
    // Sized by the compile-time upper bound on lanes and aligned, as hn::Store requires.
    HWY_ALIGN float out[hn::MaxLanes(DF())];
    hn::Store(tanh_lanes(load(x.data() + i)), DF(), out);
    for (std::size_t k = 0; k < kLanesF; ++k) {
      const float want = tensor::detail::tanh_f32(x[i + k]);
      // NaN results are checked by kind, as their payload bits may differ between targets.
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(out[k]));
      } else {
        EXPECT_EQ(std::memcmp(&out[k], &want, sizeof(float)), 0) << x[i + k] << ": " << out[k] << " vs " << want;
      }
    }
  }
}

void TestGeluKernelsEqualTheScalarForms() {
  const auto x = inputs();
  const auto g = gradients(x.size());
  const std::size_t n = x.size();
  std::vector<float> y(n), want_y(n), dx(n), want_dx(n);
  // A return of 0 means that no non-finite value was met.
  EXPECT_EQ(GeluForwardValues(x.data(), y.data(), n), 0u);
  for (std::size_t i = 0; i < n; ++i) want_y[i] = gelu_reference(x[i]);
  EXPECT_TRUE(same_bits(y, want_y));
  EXPECT_EQ(GeluBackwardValues(x.data(), g.data(), dx.data(), n), 0u);
  EXPECT_EQ(tensor::detail::gelu_backward_values(x.data(), g.data(), want_dx.data(), n), 0u);
  EXPECT_TRUE(same_bits(dx, want_dx));
}

void TestReluKernelsValuesAndCounts() {
  const auto x0 = inputs();
  std::vector<float> x = {-1.0f, 0.0f, 2.5f, -0.0f};
  x.insert(x.end(), x0.begin(), x0.end());
  const std::size_t n = x.size();
  const auto g = gradients(n);
  std::vector<float> y(n), dx(n);
  std::uint64_t active_f = 7, active_b = 0;  // counts add to what is there
  EXPECT_EQ(ReluForwardValues(x.data(), y.data(), n, &active_f), 0u);
  EXPECT_EQ(ReluBackwardValues(x.data(), g.data(), dx.data(), n, &active_b), 0u);
  std::uint64_t want_active = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const bool on = x[i] > 0.0f;
    want_active += on;
    const float want = on ? x[i] : 0.0f;
    EXPECT_EQ(std::memcmp(&y[i], &want, sizeof(float)), 0) << x[i];
  }
  EXPECT_EQ(active_f, 7 + want_active);
  EXPECT_EQ(active_b, want_active);
  for (std::size_t i = 0; i < n; ++i) {
    // Multiplying keeps the gradient's sign on the zero: a gradient of -1.5 at an inactive input
    // gives -0, and the kernel must match that bit too.
    const float want = g[i] * (x[i] > 0.0f ? 1.0f : 0.0f);
    EXPECT_EQ(std::memcmp(&dx[i], &want, sizeof(float)), 0) << x[i] << " " << g[i];
  }
  // The first four: [-1, 0, 2.5, -0] gives [0, 0, 2.5, +0].
  EXPECT_EQ(std::signbit(y[3]), false);
  EXPECT_EQ(y[2], 2.5f);
}

void TestKernelsFlagEveryNonFiniteValue() {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    float input, gradient;
    bool gelu_forward_bad, gelu_backward_bad, relu_forward_bad, relu_backward_bad;
  };
  // ReLU must flag NaN and -inf inputs although both would give a harmless 0, so checking the
  // output alone is not enough. 1e20 is fine for ReLU but overflows once GELU squares it.
  const Case cases[] = {
      {"NaN input", nan, 1.0f, true, true, true, true},
      {"infinite input", -inf, 1.0f, true, true, true, true},
      {"square overflows", 1e20f, 1.0f, true, true, false, false},
      {"NaN gradient", 1.0f, nan, false, true, false, true},
      {"infinite gradient", 1.0f, inf, false, true, false, true},
  };
  // 37 leaves a tail with 4, 8 or 16 lanes (remainders 1, 5 and 5), so index 36 lies in the tail
  // and index 1 in the first vector.
  constexpr std::size_t n = 37;
  // In the vector part and in the tail.
  for (const std::size_t at : {std::size_t{1}, n - 1}) {
    for (const Case& k : cases) {
      std::vector<float> x(n, 0.5f), g(n, 1.0f), out(n);
      x[at] = k.input;
      g[at] = k.gradient;
      std::uint64_t active = 0;
      EXPECT_EQ(GeluForwardValues(x.data(), out.data(), n) != 0, k.gelu_forward_bad) << k.what << " at " << at;
      EXPECT_EQ(GeluBackwardValues(x.data(), g.data(), out.data(), n) != 0, k.gelu_backward_bad)
          << k.what << " at " << at;
      EXPECT_EQ(ReluForwardValues(x.data(), out.data(), n, &active) != 0, k.relu_forward_bad)
          << k.what << " at " << at;
      EXPECT_EQ(ReluBackwardValues(x.data(), g.data(), out.data(), n, &active) != 0, k.relu_backward_bad)
          << k.what << " at " << at;
    }
  }
}

}  // namespace
}  // namespace qn::nn::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "hwy/tests/hwy_gtest.h"

namespace qn::nn {
// Sets up a suite parameterised by target; each test body must also be exported below, or it is
// compiled but never run.
HWY_BEFORE_TEST(ActivationKernelsSimd);
HWY_EXPORT_AND_TEST_P(ActivationKernelsSimd, TestTanhLanesEqualTheScalarTanh);
HWY_EXPORT_AND_TEST_P(ActivationKernelsSimd, TestGeluKernelsEqualTheScalarForms);
HWY_EXPORT_AND_TEST_P(ActivationKernelsSimd, TestReluKernelsValuesAndCounts);
HWY_EXPORT_AND_TEST_P(ActivationKernelsSimd, TestKernelsFlagEveryNonFiniteValue);
}  // namespace qn::nn
#endif
