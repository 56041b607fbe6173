// The row and attention kernels on every SIMD target this processor runs
// (AVX-512, AVX2, SSE4, SSSE3, the emulated baseline): every target must give
// the bits of the scalar reference arithmetic, so results do not depend on
// the processor.
#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "tensor/row_kernels_targets_test.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "tensor/kernels/row_kernels-inl.h"

#ifndef QN_ROW_KERNEL_TARGETS_TEST_COMMON
#define QN_ROW_KERNEL_TARGETS_TEST_COMMON

#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "hwy/tests/hwy_gtest.h"
#include "tensor/kernels/row_kernels.h"
#include "tensor/kernels/tanh_f32.h"
#include "tensor/layer_norm_moments.h"

namespace qn::tensor::detail::targets_test {

constexpr float kInf = std::numeric_limits<float>::infinity();

inline std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Deterministic values in [offset - range, offset + range).
inline std::vector<float> values_of(std::size_t n, float range, float offset, std::uint32_t seed) {
  std::vector<float> out(n);
  std::uint64_t state = 0x9e3779b97f4a7c15ull * (seed + 1);
  for (auto& v : out) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const float unit = static_cast<float>(state >> 40) / static_cast<float>(1u << 24);
    v = offset + range * (2.0f * unit - 1.0f);
  }
  return out;
}

inline void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i)
    if (bits(got[i]) != bits(want[i])) {
      ADD_FAILURE() << what << ": index " << i << " got " << got[i] << " want " << want[i];
      return;
    }
}

// Row softmax as written: first maximum, exp_f32, sum in index order, one
// reciprocal. kFused: the fused kernel's zero row for a sum that is not
// positive and finite, and the mask.
template <bool kFused>
void reference_softmax(const std::vector<float>& x, std::size_t rows, std::size_t cols, std::vector<float>& prob,
                       std::vector<float>& mask) {
  prob.assign(rows * cols, 0.0f);
  mask.assign(rows * cols, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    const float* row = x.data() + r * cols;
    std::size_t at = 0;
    for (std::size_t j = 1; j < cols; ++j)
      if (row[j] > row[at]) at = j;
    const float m = row[at];
    mask[r * cols + at] = 1.0f;
    float s = 0.0f;
    for (std::size_t j = 0; j < cols; ++j) {
      prob[r * cols + j] = exp_f32(row[j] - m);
      s += prob[r * cols + j];
    }
    float inv = 1.0f / s;
    if (kFused && !(s > 0.0f && std::isfinite(s))) inv = 0.0f;
    for (std::size_t j = 0; j < cols; ++j) prob[r * cols + j] = kFused && !(inv > 0.0f) ? 0.0f : prob[r * cols + j] * inv;
  }
}

// Layer normalisation as written, with every check in its order: the
// moments of layer_norm_moments.h, the f32 mean and denominator, a division per element. Also
// gives each row's mean and denominator.
inline std::optional<RowFailure> reference_layer_norm(const std::vector<float>& x, const std::vector<float>* res,
                                                      const std::vector<float>& gamma,
                                                      const std::vector<float>& beta, float epsilon,
                                                      std::size_t rows, std::size_t cols, std::vector<float>& out,
                                                      std::vector<float>* means = nullptr,
                                                      std::vector<float>* denoms = nullptr) {
  out.assign(rows * cols, 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    auto v = [&](std::size_t k) { return res ? x[r * cols + k] + (*res)[r * cols + k] : x[r * cols + k]; };
    for (std::size_t k = 0; k < cols; ++k)
      if (!std::isfinite(v(k))) return RowFailure{"layer_norm_value", v(k)};
    double mean64 = 0.0, sumsq = 0.0;
    test::reference_moments(v, cols, mean64, sumsq);
    const float mean = static_cast<float>(mean64);
    const float denom = test::reference_denom(sumsq, cols, epsilon);
    if (means) means->push_back(mean);
    if (denoms) denoms->push_back(denom);
    for (std::size_t k = 0; k < cols; ++k) {
      const float normed = (v(k) - mean) / denom;
      if (!std::isfinite(normed)) return RowFailure{"layer_norm_normed", normed};
      const float y = normed * gamma[k] + beta[k];
      if (!std::isfinite(y)) return RowFailure{"layer_norm_output", y};
      out[r * cols + k] = y;
    }
  }
  return std::nullopt;
}

// The per-query online softmax of one context as written.
inline std::vector<float> reference_attention(const std::vector<float>& q, const std::vector<float>& k,
                                              const std::vector<float>& v, const float* z_bias,
                                              const float* attn_bias, float scale, std::size_t s, std::size_t d) {
  std::vector<float> out(s * d, 0.0f);
  for (std::size_t j = 0; j < s; ++j) {
    float* acc = out.data() + j * d;
    float m = -kInf, denom = 0.0f;
    for (std::size_t key = 0; key < s; ++key) {
      float e = 0.0f;
      for (std::size_t l = 0; l < d; ++l) e += q[j * d + l] * k[key * d + l];
      e = e * scale;
      if (z_bias) e += z_bias[key];
      if (attn_bias) e += attn_bias[j * s + key];
      const float mp = m > e ? m : e;
      const float g = denom > 0.0f ? denom * exp_f32(m - mp) : 0.0f;
      const float h = exp_f32(e - mp);
      const float dp = h + g;
      const float a = dp > 0.0f ? g / dp : 0.0f;
      const float b = dp > 0.0f ? h / dp : 0.0f;
      for (std::size_t t = 0; t < d; ++t) acc[t] = v[key * d + t] * b + acc[t] * a;
      m = mp;
      denom = dp;
    }
  }
  return out;
}

inline float reference_gelu_backward(float x, float g) {
  const float x2 = x * x;
  const float u = ((x * 0.044715f) * x2 + x) * 0.7978846f;
  const float t = tanh_f32(u);
  const float a = (t + 1.0f) * 0.5f;
  const float c = ((1.0f - t * t) * (x * 0.5f)) * 0.7978846f;
  return ((x2 * 0.134145f + 1.0f) * c + a) * g;
}

}  // namespace qn::tensor::detail::targets_test

#endif  // QN_ROW_KERNEL_TARGETS_TEST_COMMON

HWY_BEFORE_NAMESPACE();
namespace qn::tensor::detail::HWY_NAMESPACE {
namespace {

using namespace qn::tensor::detail::targets_test;

// Every lane of the vector exp equals exp_f32 of its input, with and
// without the upper clamp (which only drops out for non-positive inputs),
// over the clamps, the flush to zero and the overflow.
void TestExpLanesEqualTheScalarForm() {
  const DF d;
  const float starts[] = {-kInf, -150.0f, -87.4f, -87.3f, -40.0f, -1.0f, -0.01f, -0.0f, 0.0f, 50.0f, 88.3f, 100.0f};
  for (float start : starts) {
    alignas(64) float x[kLanes], general[kLanes], nonpos[kLanes];
    for (std::size_t l = 0; l < kLanes; ++l) x[l] = start + 0.0137f * static_cast<float>(l * l);
    hn::Store(Exp<false>(d, hn::Load(d, x)), d, general);
    hn::Store(Exp<true>(d, hn::Load(d, x)), d, nonpos);
    for (std::size_t l = 0; l < kLanes; ++l) {
      EXPECT_EQ(bits(general[l]), bits(exp_f32(x[l]))) << x[l];
      if (x[l] <= 0.0f) { EXPECT_EQ(bits(nonpos[l]), bits(exp_f32(x[l]))) << x[l]; }
    }
  }
  for (float x : values_of(4096, 88.0f, -44.0f, 3)) {
    alignas(64) float out[kLanes];
    hn::Store(Exp<true>(d, hn::Set(d, x)), d, out);
    ASSERT_EQ(bits(out[0]), bits(exp_f32(x))) << x;
  }
}

// Every lane of the vector tanh equals tanh_f32, across both branches,
// signed zeros, the saturation and NaN.
void TestTanhLanesEqualTheScalarForm() {
  const DF d;
  std::vector<float> xs = values_of(4096, 12.0f, 0.0f, 5);
  for (float x : {0.0f, -0.0f, 0.625f, -0.625f, 0.62499994f, 9.1f, -40.0f, 1e30f, -kInf, kInf}) xs.push_back(x);
  for (float x : xs) {
    alignas(64) float out[kLanes];
    hn::Store(Tanh(hn::Set(d, x)), d, out);
    ASSERT_EQ(bits(out[0]), bits(tanh_f32(x))) << x;
  }
  alignas(64) float out[kLanes];
  hn::Store(Tanh(hn::Set(d, std::numeric_limits<float>::quiet_NaN())), d, out);
  EXPECT_TRUE(std::isnan(out[0]));
}

// Large finite arguments: both forms compute both branches, and neither may
// overflow or make an invalid value (a caller that unmasked those exceptions
// would get SIGFPE for finite data).
void TestTanhOfLargeFiniteValuesRaisesNoException() {
  const DF d;
  constexpr int kTrapped = FE_OVERFLOW | FE_INVALID | FE_DIVBYZERO;
  const float cases[] = {20.0f, 40.0f, 150.0f, 3.0e4f, 1e5f, 1e13f, 1e20f, 1.7e38f,
                         std::numeric_limits<float>::max()};
  for (float magnitude : cases) {
    for (float x : {magnitude, -magnitude}) {
      volatile float in = x;
      alignas(64) float out[kLanes];
      std::feclearexcept(FE_ALL_EXCEPT);
      hn::Store(Tanh(hn::Set(d, in)), d, out);
      volatile float lane = out[kLanes - 1];
      EXPECT_EQ(std::fetestexcept(kTrapped), 0) << "lanes, x = " << x;
      std::feclearexcept(FE_ALL_EXCEPT);
      volatile float one = tanh_f32(in);
      EXPECT_EQ(std::fetestexcept(kTrapped), 0) << "scalar, x = " << x;
      EXPECT_EQ(lane, x > 0 ? 1.0f : -1.0f) << x;
      EXPECT_EQ(one, x > 0 ? 1.0f : -1.0f) << x;
    }
  }
  std::feclearexcept(FE_ALL_EXCEPT);
}

// Shapes around every lane count (4, 8, 16), the softmax column chunk (256),
// the pool's 16-row chunks and the layer-norm blocks (one block of eight
// columns, an odd count of blocks). Rows outside a group of rows (fewer rows
// than a group, or the rows left after the groups) hold, after their first
// block, whole groups of as many blocks as lanes with fewer blocks and a
// partial block after them (453, 1029 columns) or whole groups alone (264).
struct Shape {
  std::size_t rows, cols;
};
constexpr Shape kShapes[] = {{1, 1},    {3, 5},    {4, 4},    {5, 16},    {8, 17},   {16, 3},  {17, 33},
                             {20, 255}, {16, 256}, {33, 257}, {48, 1027}, {70, 130}, {2, 4096}, {9, 12},
                             {24, 8},   {11, 40},  {3, 453},  {19, 1029}, {1, 264}};

void TestSoftmaxFamilyEqualsTheReference() {
  for (const auto& sh : kShapes) {
    for (float range : {1.0f, 30.0f, 200.0f}) {
      const std::string what = std::to_string(sh.rows) + "x" + std::to_string(sh.cols) + " range " +
                               std::to_string(range);
      auto x = values_of(sh.rows * sh.cols, range, 0.0f, static_cast<std::uint32_t>(sh.cols));
      // Ties: the first of equal maxima wins the mask.
      if (sh.cols > 2) x[1] = x[sh.cols - 1] = 1e3f;
      std::vector<float> want, want_mask, fused_want, fused_mask;
      reference_softmax<false>(x, sh.rows, sh.cols, want, want_mask);
      reference_softmax<true>(x, sh.rows, sh.cols, fused_want, fused_mask);

      std::vector<float> out(x.size(), -1.0f);
      EXPECT_TRUE(row_softmax_rows(x.data(), out.data(), sh.rows, sh.cols)) << what;
      expect_same_bits(out, want, "row softmax " + what);

      std::vector<float> prob(x.size(), 0.0f), mask(x.size(), 0.0f), only(x.size(), 0.0f);
      softmax_hardmax_rows(x.data(), prob.data(), mask.data(), 0, sh.rows, sh.cols);
      expect_same_bits(prob, fused_want, "fused probabilities " + what);
      expect_same_bits(mask, fused_mask, "fused mask " + what);
      hardmax_mask_rows(x.data(), only.data(), 0, sh.rows, sh.cols);
      expect_same_bits(only, want_mask, "hardmax mask " + what);
    }
  }
}

void TestSoftmaxReportsNonFiniteInput() {
  for (float bad : {kInf, -kInf, std::numeric_limits<float>::quiet_NaN()}) {
    for (std::size_t at : {std::size_t{0}, std::size_t{77}, std::size_t{16 * 130 + 129}}) {
      auto x = values_of(20 * 130, 4.0f, 0.0f, 9);
      x[at] = bad;
      std::vector<float> out(x.size());
      EXPECT_FALSE(row_softmax_rows(x.data(), out.data(), 20, 130)) << bad << " at " << at;
    }
  }
}

// Rows that take each road of the normalisation: the proven fast quotient
// (mean away from 0), the checked fast quotient (mean 0), the division (tiny
// denominators, -0 differences) and the checked reruns of failing rows; the
// one-pass statistics and, for rows whose first value lies far off (every
// other row), the second pass.
void TestLayerNormEqualsTheReference() {
  struct Kind {
    const char* name;
    float range, offset, epsilon;
    bool far_first = false;
    // Neighbouring rows of one block take different roads: proven, checked
    // (mean 0) and divided (tiny values, no epsilon), in turn.
    bool mixed = false;
    // Blocks 1, 5, 9, ... of eight values 2^40 times larger and blocks 3, 7,
    // 11, ... their negations: the f64 totals of the blocks' partials pass
    // through values far beyond the row's sum and round there, so they
    // depend on the order the blocks are added in.
    bool cancelling_blocks = false;
  };
  const Kind kinds[] = {{"offset", 3.0f, 1.5f, 1e-5f},       {"centred", 2.0f, 0.0f, 1e-5f},
                        {"tiny", 1e-20f, 0.0f, 0.0f},        {"huge", 1e18f, 1e17f, 1e-5f},
                        {"constant", 0.0f, 2.0f, 1e-5f},     {"zero eps", 0.0f, 2.0f, 0.0f},
                        {"squares beyond f32", 1e20f, 0.0f, 1e-5f}, {"offset 1e4", 1.7f, 1e4f, 1e-5f},
                        {"offset 1e6", 1.7f, 1e6f, 1e-5f},   {"near 1e19", 1e18f, 1e19f, 1e-5f},
                        {"extremes", 3.3e38f, 0.0f, 1e-5f},  {"first far off", 1.7f, 3.0f, 1e-5f, true},
                        // Finite rows whose f32 block sums overflow: the mean comes from the f64 sum.
                        {"block sums beyond f32", 1.6e38f, 1.6e38f, 1e-5f},
                        {"mixed roads", 3.0f, 1.5f, 0.0f, false, true},
                        // The far first value dominates the second pass's squares, whose
                        // f32 block sums then round at its scale.
                        {"narrow, first far off", 1e-3f, 3.0f, 0.0f, true},
                        {"cancelling blocks", 3.0f, 1.5f, 1e-5f, false, false, true},
                        {"cancelling blocks, first far off", 1.7f, 3.0f, 1e-5f, true, false, true},
                        // Rows of tiny values, whose moments come straight from the f64
                        // sums: below 2^-54 (squares subnormal, or underflowing), and just
                        // above it, where the f32 sums settle.
                        {"tiny, epsilon", 1e-19f, 0.0f, 1e-5f},
                        {"subnormal", 1e-40f, 0.0f, 1e-5f},
                        {"up to the tiny bound", 0x1p-54f, 0.0f, 0.0f},
                        {"up to the tiny bound, offset", 0x1p-56f, 0x1p-55f, 1e-5f},
                        {"above the tiny bound", 0x1p-45f, 0.0f, 0.0f},
                        {"up to the division bound", 0x1p-62f, 0.0f, 0.0f},
                        {"tiny, first far off", 1e-30f, 1e-29f, 1e-5f, true}};
  for (const auto& sh : kShapes) {
    for (const auto& kind : kinds) {
      for (bool with_residual : {false, true}) {
        const std::string what = std::to_string(sh.rows) + "x" + std::to_string(sh.cols) + " " + kind.name +
                                 (with_residual ? " residual" : "");
        const std::size_t n = sh.rows * sh.cols;
        auto x = values_of(n, kind.range, kind.offset, static_cast<std::uint32_t>(sh.rows));
        if (kind.range == 0.0f) x.assign(n, kind.offset);
        // A centred row holds exact negatives, so its mean is 0 and some
        // differences are -0.
        if (kind.offset == 0.0f && kind.range == 2.0f)
          for (std::size_t i = 0; i + 1 < n; i += 2) x[i + 1] = -x[i];
        if (kind.far_first)
          for (std::size_t r = 0; r < sh.rows; r += 2) x[r * sh.cols] = kind.offset + 100.0f * kind.range;
        if (kind.mixed)
          for (std::size_t r = 0; r < sh.rows; ++r) {
            float* row = x.data() + r * sh.cols;
            if (r % 3 == 1)
              for (std::size_t k = 0; k < sh.cols; ++k) row[k] = (k % 2 ? -1.0f : 1.0f) * row[k - k % 2];
            if (r % 3 == 2)
              for (std::size_t k = 0; k < sh.cols; ++k) row[k] *= 1e-36f;
          }
        auto res = values_of(n, kind.range, 0.0f, 77);
        if (kind.range == 0.0f) res.assign(n, 0.0f);
        if (kind.cancelling_blocks)
          for (std::size_t i = 0; i < n; ++i) {
            const std::size_t block = i % sh.cols / 8;
            if (block % 4 == 1) {
              x[i] *= 0x1p40f;
              res[i] *= 0x1p40f;
            } else if (block % 4 == 3) {
              x[i] = -x[i - 16];
              res[i] = -res[i - 16];
            }
          }
        const auto gamma = values_of(sh.cols, 2.0f, 0.5f, 11);
        const auto beta = values_of(sh.cols, 1.0f, 0.0f, 12);
        std::vector<float> want, want_mean, want_denom;
        const auto want_failure = reference_layer_norm(x, with_residual ? &res : nullptr, gamma, beta,
                                                       kind.epsilon, sh.rows, sh.cols, want, &want_mean, &want_denom);
        std::vector<float> out(n, 0.0f);
        const auto failure = layer_norm_rows(x.data(), with_residual ? res.data() : nullptr, gamma.data(),
                                             beta.data(), kind.epsilon, out.data(), sh.rows, sh.cols);
        ASSERT_EQ(failure.has_value(), want_failure.has_value()) << what;
        if (failure) {
          EXPECT_STREQ(failure->label, want_failure->label) << what;
          EXPECT_EQ(bits(failure->value) == bits(want_failure->value) ||
                        (std::isnan(failure->value) && std::isnan(want_failure->value)),
                    true)
              << what << ": " << failure->value << " vs " << want_failure->value;
        } else {
          expect_same_bits(out, want, "layer norm " + what);
          // The statistics a backward pass takes are the same.
          std::vector<float> mean(sh.rows), denom(sh.rows);
          layer_norm_row_stats(x.data(), with_residual ? res.data() : nullptr, kind.epsilon, mean.data(),
                               denom.data(), sh.rows, sh.cols);
          expect_same_bits(mean, want_mean, "row means " + what);
          expect_same_bits(denom, want_denom, "row denominators " + what);
        }
      }
    }
  }
}

// Rows of unit spread around a large common offset, and long rows, against
// the normalisation computed in f64 from the same f32 values: the error is
// about what the f32 mean's rounding leaves (half an ulp of the offset over
// the spread), within twice what PyTorch's f32 layer norm shows on such rows.
// A row near 1e19, whose squares exceed the f32 range, normalises too, and so
// do rows whose first values lie far from the mean (shifted one-pass sums
// would cancel there), and rows whose first block sums unshifted while the
// row lies far from 0.
void TestLayerNormMeetsAnF64Reference() {
  struct Case {
    std::size_t rows, cols;
    float offset, spread;  // values uniform in [offset - spread, offset + spread)
    double tolerance;      // largest |output - f64 normalisation|
    float first = 0.0f;    // when not zero, every row's value 0
  };
  const Case cases[] = {
      {17, 64, 1e3f, 1.7320508f, 1e-4},     {17, 1024, 1e4f, 1.7320508f, 2e-3},
      {17, 1027, 1e6f, 1.7320508f, 0.1},    {17, 4096, 1e6f, 1.7320508f, 0.1},
      {3, 4096, 1e6f, 1.7320508f, 0.1},     {17, 64, 1e19f, 1e18f, 1e-5},
      {1, 1000000, 1e-3f, 1.7320508f, 6.8e-7}, {16, 65536, 1e-3f, 1.7320508f, 6.8e-7},
      {4, 65536, 0.0f, 1.7320508f, 1e-4, 1e4f},  {17, 1024, 0.0f, 1.7320508f, 1e-5, 100.0f},
      {17, 4096, 1e4f, 1.7320508f, 2e-3, 1.01e4f},
      // The first block's mean near 0 (its rows sum unshifted) while the
      // row's mean lies several deviations away.
      {17, 1024, 1e4f, 1.7320508f, 1e-5, -7e4f}, {17, 4096, 1e6f, 1.7320508f, 1e-5, -7e6f},
  };
  for (const auto& c : cases) {
    const std::string what = std::to_string(c.rows) + "x" + std::to_string(c.cols) + " around " +
                             std::to_string(c.offset) + " first " + std::to_string(c.first);
    const std::size_t n = c.rows * c.cols;
    auto x = values_of(n, c.spread, c.offset, static_cast<std::uint32_t>(c.cols));
    if (c.first != 0.0f)
      for (std::size_t r = 0; r < c.rows; ++r) x[r * c.cols] = c.first;
    const std::vector<float> gamma(c.cols, 1.0f), beta(c.cols, 0.0f);
    std::vector<float> out(n, 0.0f);
    const auto failure = layer_norm_rows(x.data(), nullptr, gamma.data(), beta.data(), 1e-5f, out.data(), c.rows,
                                         c.cols);
    ASSERT_FALSE(failure.has_value()) << what << ": " << failure->label << " " << failure->value;
    double worst = 0.0;
    for (std::size_t r = 0; r < c.rows; ++r) {
      const float* row = x.data() + r * c.cols;
      double mean = 0.0, var = 0.0;
      for (std::size_t k = 0; k < c.cols; ++k) mean += row[k];
      mean /= static_cast<double>(c.cols);
      for (std::size_t k = 0; k < c.cols; ++k) var += (row[k] - mean) * (row[k] - mean);
      const double denom = std::sqrt(var / static_cast<double>(c.cols) + 1e-5);
      for (std::size_t k = 0; k < c.cols; ++k)
        worst = std::fmax(worst, std::fabs(out[r * c.cols + k] - (row[k] - mean) / denom));
    }
    EXPECT_LE(worst, c.tolerance) << what;
  }
}

// A row of equal values normalises to 0 and has that value as its mean, in
// short rows, in rows of blocks, alone and within groups of rows. Their f32
// sums round (three times 1e30 is not a float), so a mean from them lies off
// the value; where the squared deviation is far above epsilon (or overflows
// the f32 range) such a mean gave outputs of about +-1.
void TestLayerNormOfEqualValuesIsZero() {
  const float values[] = {58430.2f, 2.1e9f, 1e20f, 1e30f, 3e37f, -1e30f};
  const std::size_t widths[] = {3, 7, 9, 24, 1001};
  for (float value : values)
    for (std::size_t cols : widths)
      for (std::size_t rows : {std::size_t{1}, std::size_t{17}}) {
        const std::string what = std::to_string(rows) + "x" + std::to_string(cols) + " of " + std::to_string(value);
        const std::vector<float> x(rows * cols, value), gamma(cols, 1.0f), beta(cols, 0.0f);
        std::vector<float> out(rows * cols, 1.0f), mean(rows, 0.0f), denom(rows, 0.0f);
        const auto failure = layer_norm_rows(x.data(), nullptr, gamma.data(), beta.data(), 1e-5f, out.data(), rows,
                                             cols);
        ASSERT_FALSE(failure.has_value()) << what << ": " << failure->label << " " << failure->value;
        for (std::size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << what << " index " << i;
        layer_norm_row_stats(x.data(), nullptr, 1e-5f, mean.data(), denom.data(), rows, cols);
        for (std::size_t r = 0; r < rows; ++r) EXPECT_EQ(bits(mean[r]), bits(value)) << what << " row " << r;
      }
}

// Under a rounding mode the caller chose (toward zero, up, down) every
// quotient is the division's, as the reference takes it: the fast quotient
// rounds correctly only to nearest, so rows written at other addresses (its
// vectors interleave with divided ones by the output's alignment) came out
// with other bits.
void TestLayerNormUnderDirectedRoundingEqualsTheReference() {
  const int modes[] = {FE_TOWARDZERO, FE_UPWARD, FE_DOWNWARD};
  const int initial = std::fegetround();
  for (int mode : modes) {
    for (const auto& sh : {Shape{16, 257}, Shape{9, 40}, Shape{2, 6}, Shape{1, 4099}}) {
      const std::size_t n = sh.rows * sh.cols;
      auto x = values_of(n, 3.0f, 1.5f, 7);
      // Every other row alternates +-d about 0, so that with no epsilon the
      // denominator is d and every quotient is exactly +-1.
      for (std::size_t r = 1; r < sh.rows; r += 2)
        for (std::size_t k = 0; k < sh.cols; ++k) x[r * sh.cols + k] = (k % 2 ? -1.0f : 1.0f) * (3.0f + r);
      const auto gamma = values_of(sh.cols, 2.0f, 0.5f, 11);
      const auto beta = values_of(sh.cols, 1.0f, 0.0f, 12);
      ASSERT_EQ(std::fesetround(mode), 0);
      std::vector<float> want;
      const auto want_failure = reference_layer_norm(x, nullptr, gamma, beta, 0.0f, sh.rows, sh.cols, want);
      std::vector<float> buffer(n + 16);
      for (std::size_t skew = 0; skew < 16; ++skew) {
        const auto failure = layer_norm_rows(x.data(), nullptr, gamma.data(), beta.data(), 0.0f,
                                             buffer.data() + skew, sh.rows, sh.cols);
        const std::vector<float> out(buffer.begin() + skew, buffer.begin() + skew + n);
        std::fesetround(initial);
        ASSERT_FALSE(failure.has_value() || want_failure.has_value());
        expect_same_bits(out, want,
                         "layer norm " + std::to_string(sh.rows) + "x" + std::to_string(sh.cols) + " rounding " +
                             std::to_string(mode) + " skew " + std::to_string(skew));
        std::fesetround(mode);
      }
      std::fesetround(initial);
    }
  }
}

void TestAttentionEqualsTheReference() {
  struct Case {
    std::size_t s, d;
  };
  // Sequence lengths across the query, key and weight-group blocks; head
  // dimensions across the accumulator tiles and their one-value tail, and
  // ones that end in a tile of two or three whole vectors (with 16 lanes).
  const Case cases[] = {{1, 1},   {2, 65},   {3, 1},    {5, 3},  {17, 64}, {64, 8},
                        {67, 33}, {71, 64},  {130, 16}, {70, 100}, {9, 48}, {70, 96}};
  for (const auto& c : cases) {
    const auto q = values_of(c.s * c.d, 1.5f, 0.0f, 1), k = values_of(c.s * c.d, 1.5f, 0.0f, 2),
               v = values_of(c.s * c.d, 2.0f, 0.0f, 3), zb = values_of(c.s, 1.0f, 0.0f, 4),
               ab = values_of(c.s * c.s, 1.0f, 0.0f, 5);
    const float scale = 1.0f / std::sqrt(static_cast<float>(c.d));
    for (int biases = 0; biases < 4; ++biases) {
      const float* z = biases & 1 ? zb.data() : nullptr;
      const float* a = biases & 2 ? ab.data() : nullptr;
      const std::string what = std::to_string(c.s) + "x" + std::to_string(c.d) + " biases " + std::to_string(biases);
      const auto want = reference_attention(q, k, v, z, a, scale, c.s, c.d);
      std::vector<float> out(c.s * c.d, -1.0f);
      EXPECT_FALSE(attention_context(q.data(), k.data(), v.data(), z, a, scale, c.s, c.d, out.data(), 0, c.s))
          << what;
      expect_same_bits(out, want, "attention " + what);
      // The pool splits the queries on block boundaries; any split gives the
      // same values.
      std::vector<float> split(c.s * c.d, -1.0f);
      for (std::size_t j0 = 0; j0 < c.s; j0 += kAttentionQueryBlock) {
        const std::size_t j1 = j0 + kAttentionQueryBlock < c.s ? j0 + kAttentionQueryBlock : c.s;
        EXPECT_FALSE(attention_context(q.data(), k.data(), v.data(), z, a, scale, c.s, c.d, split.data(), j0, j1));
      }
      expect_same_bits(split, want, "split attention " + what);
    }
  }
}

// Head dimensions whose last values fill only part of a vector on every
// target (up to fifteen of sixteen lanes), with and without biases, for whole
// and partial query blocks: the same bits as the per-query reference.
void TestAttentionHeadTailsEqualTheReference() {
  for (std::size_t d : {std::size_t{2}, std::size_t{7}, std::size_t{15}, std::size_t{31}, std::size_t{47},
                        std::size_t{60}, std::size_t{63}}) {
    for (std::size_t s : {std::size_t{9}, std::size_t{70}}) {
      const auto q = values_of(s * d, 1.5f, 0.0f, 6), k = values_of(s * d, 1.5f, 0.0f, 7),
                 v = values_of(s * d, 2.0f, 0.0f, 8), zb = values_of(s, 1.0f, 0.0f, 9),
                 ab = values_of(s * s, 1.0f, 0.0f, 10);
      const float scale = 1.0f / std::sqrt(static_cast<float>(d));
      for (int biases : {0, 3}) {
        const float* z = biases & 1 ? zb.data() : nullptr;
        const float* a = biases & 2 ? ab.data() : nullptr;
        const std::string what = std::to_string(s) + "x" + std::to_string(d) + " biases " + std::to_string(biases);
        std::vector<float> out(s * d, -1.0f);
        EXPECT_FALSE(attention_context(q.data(), k.data(), v.data(), z, a, scale, s, d, out.data(), 0, s)) << what;
        expect_same_bits(out, reference_attention(q, k, v, z, a, scale, s, d), "attention " + what);
      }
    }
  }
}

// An overflowing dot product is found by the checked loop, with its label.
void TestAttentionReportsTheFirstFailingStep() {
  const std::size_t s = 70, d = 9;
  auto q = values_of(s * d, 1.0f, 0.0f, 1), k = values_of(s * d, 1.0f, 0.0f, 2), v = values_of(s * d, 1.0f, 0.0f, 3);
  q[66 * d + 4] = 3e38f;
  k[5 * d + 4] = 3e38f;
  std::vector<float> out(s * d);
  const auto failure = attention_context(q.data(), k.data(), v.data(), nullptr, nullptr, 1.0f, s, d, out.data(), 0, s);
  ASSERT_TRUE(failure);
  EXPECT_STREQ(failure->label, "scaled_dot_attention_dot");
  EXPECT_EQ(failure->value, kInf);
}

void TestGeluBackwardEqualsTheReference() {
  for (std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{64}, std::size_t{1005}}) {
    auto z = values_of(n, 12.0f, 0.0f, 21);
    const auto g = values_of(n, 3.0f, 0.0f, 22);
    z[0] = 0.0f;
    std::vector<float> out(n);
    EXPECT_EQ(gelu_backward_values(z.data(), g.data(), out.data(), n), 0u) << n;
    std::vector<float> want(n);
    for (std::size_t i = 0; i < n; ++i) want[i] = reference_gelu_backward(z[i], g[i]);
    expect_same_bits(out, want, "gelu backward " + std::to_string(n));
    // A non-finite value anywhere, in a vector or in the tail, sets bit 31.
    for (std::size_t at : {std::size_t{0}, n - 1}) {
      auto bad = z;
      bad[at] = kInf;
      EXPECT_EQ(gelu_backward_values(bad.data(), g.data(), out.data(), n), 0x80000000u) << n << " at " << at;
    }
  }
}

}  // namespace
}  // namespace qn::tensor::detail::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace qn::tensor::detail {
HWY_BEFORE_TEST(RowKernelTargets);
HWY_EXPORT_AND_TEST_P(RowKernelTargets, TestExpLanesEqualTheScalarForm);
HWY_EXPORT_AND_TEST_P(RowKernelTargets, TestTanhLanesEqualTheScalarForm);
HWY_EXPORT_AND_TEST_P(RowKernelTargets, TestTanhOfLargeFiniteValuesRaisesNoException);
HWY_EXPORT_AND_TEST_P(RowKernelTargets, TestSoftmaxFamilyEqualsTheReference);
HWY_EXPORT_AND_TEST_P(RowKernelTargets, TestSoftmaxReportsNonFiniteInput);
HWY_EXPORT_AND_TEST_P(RowKernelTargets, TestLayerNormEqualsTheReference);
HWY_EXPORT_AND_TEST_P(RowKernelTargets, TestLayerNormMeetsAnF64Reference);
HWY_EXPORT_AND_TEST_P(RowKernelTargets, TestLayerNormOfEqualValuesIsZero);
HWY_EXPORT_AND_TEST_P(RowKernelTargets, TestLayerNormUnderDirectedRoundingEqualsTheReference);
HWY_EXPORT_AND_TEST_P(RowKernelTargets, TestAttentionEqualsTheReference);
HWY_EXPORT_AND_TEST_P(RowKernelTargets, TestAttentionHeadTailsEqualTheReference);
HWY_EXPORT_AND_TEST_P(RowKernelTargets, TestAttentionReportsTheFirstFailingStep);
HWY_EXPORT_AND_TEST_P(RowKernelTargets, TestGeluBackwardEqualsTheReference);
}  // namespace qn::tensor::detail
#endif
