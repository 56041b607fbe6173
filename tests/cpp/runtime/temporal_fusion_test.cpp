/*
 * Checks the fusion of a latency window into a time profile, its spectrum and their product
 * matrix. The window is sampled from lower to upper, the samples go through a zero-padded
 * transform, and the bin magnitudes give the energy, the dominant bin and its share. The expected
 * numbers are computed here independently in double precision, so comparisons with the float
 * results use tolerances.
 */
#include "runtime/temporal_fusion.h"

#include <gtest/gtest.h>

#include <cmath>

#include "runtime_support.h"

namespace {

using namespace qn::runtime;
using qn::runtime::test::OpCapture;

// Only the first term depends on t, so the profile falls as the window size grows; rows and cols
// just shift it.
double profile_at(double t, double rows, double cols, double k, double lane) {
  return std::log1p(k / std::max(t, 1.0)) + 0.5 * std::log1p(rows / lane) + 0.25 * std::log1p(cols / lane);
}

TEST(TemporalFusion, SingleSampleWindow) {
  OpCapture capture;
  const LatencyWindow w{96, 96, 96, 64, 256, 32, 32};
  const auto f = temporal_spectral_fusion(w, 1, 1000, 10, 32);
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->profile.size(), 1u);
  EXPECT_NEAR(f->profile[0], profile_at(96, 1, 1000, 10, 32), 1e-5);
  // One sample transforms to itself, so a single bin holds all the energy and its share is exactly
  // 1.
  ASSERT_EQ(f->spectrum.size(), 1u);
  EXPECT_NEAR(f->spectrum[0], f->profile[0], 1e-6);
  EXPECT_EQ(f->dominant_frequency, 0.0f);
  EXPECT_EQ(f->dominant_share, 1.0f);
  EXPECT_NEAR(f->energy, f->profile[0], 1e-6);
  EXPECT_EQ(f->fused_cols, 1u);
  ASSERT_EQ(f->fused.size(), 1u);
  ASSERT_EQ(capture.ops().size(), 1u);
  EXPECT_EQ(capture.ops()[0].op, "temporal_spectral_fusion");
  EXPECT_EQ(capture.ops()[0].input, (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(capture.ops()[0].output, (std::vector<std::size_t>{1, 1}));
}

TEST(TemporalFusion, ThreeSampleWindowFusesTwoBins) {
  const LatencyWindow w{128, 96, 160, 64, 256, 32, 32};
  const auto f = temporal_spectral_fusion(w, 1, 1000, 10, 32);
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->profile.size(), 3u);
  const double p0 = profile_at(96, 1, 1000, 10, 32), p1 = profile_at(128, 1, 1000, 10, 32),
               p2 = profile_at(160, 1, 1000, 10, 32);
  EXPECT_NEAR(f->profile[0], p0, 1e-5);
  EXPECT_NEAR(f->profile[2], p2, 1e-5);
  // Length-4 transform of (p0, p1, p2, 0): bin 0 is the sum, bin 1 is
  // p0 - p2 - i p1.
  const double x0 = p0 + p1 + p2, x1 = std::hypot(p0 - p2, p1);
  ASSERT_EQ(f->spectrum.size(), 2u);
  EXPECT_NEAR(f->spectrum[0], x0, 1e-4);
  EXPECT_NEAR(f->spectrum[1], x1, 1e-4);
  EXPECT_NEAR(f->energy, x0 + x1, 1e-4);
  EXPECT_NEAR(f->dominant_share, x0 / (x0 + x1), 1e-5);
  EXPECT_EQ(f->dominant_frequency, 0.0f);
  ASSERT_EQ(f->fused.size(), 6u);
  EXPECT_EQ(f->fused_cols, 3u);
  // The fused matrix is the outer product of spectrum and profile, stored row by row with one row
  // per bin.
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(f->fused[r * 3 + j], f->spectrum[r] * f->profile[j]);
}

TEST(TemporalFusion, ZeroStepCountsUnitStepsButStaysAtLower) {
  // With a step of 0 the count is 13 - 10 + 1 = 4, but each sample is taken at 10, which makes the
  // profile flat.
  const LatencyWindow w{0, 10, 13, 0, 0, 0, 0};
  const auto f = temporal_spectral_fusion(w, 0, 0, 0, 0);
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->profile.size(), 4u);
  for (float v : f->profile) EXPECT_EQ(v, f->profile[0]);
  // Sizes of 0 are read as 1.
  EXPECT_NEAR(f->profile[0], profile_at(10, 1, 1, 1, 1), 1e-5);
  // A constant profile of four samples has all its energy in bin 0.
  ASSERT_EQ(f->spectrum.size(), 2u);
  EXPECT_NEAR(f->spectrum[1], 0.0f, 1e-5);
  EXPECT_EQ(f->dominant_share, 1.0f);
}

TEST(TemporalFusion, KeepsAtMostEightBins) {
  // 41 samples are padded to a length of 64; half of that is 32 bins, which the limit cuts to 8.
  // The profile itself is not shortened.
  const LatencyWindow w{0, 0, 40, 0, 0, 0, 1};
  const auto f = temporal_spectral_fusion(w, 4, 4, 4, 1);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->profile.size(), 41u);
  EXPECT_EQ(f->spectrum.size(), 8u);
  EXPECT_EQ(f->fused.size(), 8u * 41u);
  EXPECT_GT(f->dominant_share, 0.0f);
  EXPECT_LE(f->dominant_share, 1.0f);
}

TEST(TemporalFusion, StrongestBinPrefersTheLaterOnTies) {
  const float tie[] = {1.0f, 3.0f, 3.0f, 2.0f};
  EXPECT_EQ(strongest_bin(tie), 2u);
  const float zeros[] = {0.0f, 0.0f};
  // All-equal magnitudes select the last bin, not bin 0; an empty list gives 0.
  EXPECT_EQ(strongest_bin(zeros), 1u);
  EXPECT_EQ(strongest_bin({}), 0u);
  // The magnitude of 3 + 4i is 5. Infinite and NaN values count as 0, so they can neither win nor
  // spoil the energy sum.
  const qn::frac::Complex values[] = {{3, 4}, {INFINITY, 0}, {NAN, 1}};
  const auto mags = spectrum_magnitudes(values, 5);
  // Asking for 5 bins yields only the 3 that exist.
  ASSERT_EQ(mags.size(), 3u);
  EXPECT_EQ(mags[0], 5.0f);
  EXPECT_EQ(mags[1], 0.0f);
  EXPECT_EQ(mags[2], 0.0f);
}

}  // namespace
