#include <gtest/gtest.h>

#include <vector>

#include "frac/mellin_wgpu.h"
#include "frac/weighted_series.h"

namespace qn::frac {
namespace {

TEST(MellinWgpu, EmptinessChecksComeBeforeAnyGpuWork) {
  const std::vector<Complex> none;
  const std::vector<Complex> one = {{1.0f, 0.0f}};
  auto no_series = mellin_wgpu::evaluate_series(none, none);
  ASSERT_FALSE(no_series);
  EXPECT_EQ(no_series.error().kind(), MellinGpuError::Kind::EmptySeries);
  EXPECT_EQ(no_series.error().message(), "weighted series must not be empty");
  auto no_points = mellin_wgpu::evaluate_series(one, none);
  ASSERT_FALSE(no_points);
  EXPECT_EQ(no_points.error().kind(), MellinGpuError::Kind::EmptyBatch);
  EXPECT_EQ(no_points.error().message(), "evaluation batch must not be empty");
}

TEST(MellinWgpu, ResultMatchesHornerOrTheFailureIsSettled) {
  const std::vector<Complex> c = {{0.5f, 0.0f}, {2.0f, -1.0f}, {1.5f, 0.25f}};
  std::vector<Complex> zs;
  for (int i = 0; i < 70; ++i) zs.push_back({0.01f * static_cast<float>(i), -0.02f * static_cast<float>(i)});
  auto first = mellin_wgpu::evaluate_series(c, zs);
  auto second = mellin_wgpu::evaluate_series(c, std::span<const Complex>(zs).first(9));
  if (!first) {
    // The one build attempt failed: every later call returns the same error.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), first.error().kind());
    EXPECT_EQ(second.error().message(), first.error().message());
    return;
  }
  ASSERT_TRUE(second);
  ASSERT_EQ(first->size(), zs.size());
  ASSERT_EQ(second->size(), 9u);
  auto cpu = weighted_series_eval_many(c, zs);
  ASSERT_TRUE(cpu);
  for (std::size_t i = 0; i < zs.size(); ++i) {
    EXPECT_NEAR((*first)[i].re, (*cpu)[i].re, 1e-5f) << i;
    EXPECT_NEAR((*first)[i].im, (*cpu)[i].im, 1e-5f) << i;
  }
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ((*second)[i], (*first)[i]) << i;
}

// Software adapters stop an invocation's loops after 65535 iterations; a series
// longer than that must come back whole or not at all (the caller then uses the
// processor). Ones at z = 1 sum exactly to the length in single precision.
TEST(MellinWgpu, LongSeriesAreWholeOrRefused) {
  const std::vector<Complex> zs(3, Complex{1.0f, 0.0f});
  for (std::size_t len : {std::size_t{65536}, std::size_t{65537}, std::size_t{100000}}) {
    const std::vector<Complex> ones(len, Complex{1.0f, 0.0f});
    auto out = mellin_wgpu::evaluate_series(ones, zs);
    if (!out) continue;
    ASSERT_EQ(out->size(), zs.size());
    for (const Complex& v : *out) {
      EXPECT_EQ(v.re, static_cast<float>(len)) << len;
      EXPECT_EQ(v.im, 0.0f) << len;
    }
  }
}

}  // namespace
}  // namespace qn::frac
