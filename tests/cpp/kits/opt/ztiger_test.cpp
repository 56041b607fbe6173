/*
 * Checks an optimiser that turns resonance values and a LoRA signal into a gain. Each update
 * reduces the resonance list to one weighted mean, appends it to a history of at most 32 entries,
 * and computes the gain from that window, the signal and the curvature fixed at construction.
 */
#include "kits/opt/ztiger.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using qn::opt::ZTigerOptim;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ZTigerOptim, ConstructorKeepsOnlyFiniteNegativeCurvature) {
  // Zero of either sign, positive, infinite and NaN inputs fall back to -1; -0.0 does so because
  // it is not below zero.
  const std::pair<double, double> cases[] = {
      {-1.0, -1.0}, {0.0, -1.0}, {-0.0, -1.0}, {2.0, -1.0}, {kInf, -1.0}, {-kInf, -1.0}, {kNaN, -1.0}, {-0.5, -0.5},
  };
  for (const auto& [in, out] : cases) {
    const ZTigerOptim z(in);
    EXPECT_EQ(z.curvature(), out) << in;
    EXPECT_EQ(z.gain(), 1.0);
    EXPECT_TRUE(z.history().empty());
  }
  EXPECT_EQ(ZTigerOptim().curvature(), -1.0);
}

TEST(ZTigerOptim, PositionWeightedMean) {
  struct Case {
    std::vector<double> resonance;
    double mean;
  };
  // For two values the weights are 1/4 and 1/2, so later entries count more and {1, 1} gives 0.75,
  // not 1. The sign is dropped: -2 yields 2.
  const Case cases[] = {
      {{}, 0.0}, {{1.0}, 1.0}, {{1.0, 1.0}, 0.75}, {{0.0, 1.0}, 0.5}, {{1.0, 0.0}, 0.25}, {{-2.0}, 2.0},
  };
  for (const auto& c : cases) {
    ZTigerOptim z;
    z.update(1.0, c.resonance);
    ASSERT_EQ(z.history().size(), 1u);
    EXPECT_DOUBLE_EQ(z.history().back(), c.mean);
  }
}

TEST(ZTigerOptim, GainFormula) {
  ZTigerOptim empty;
  EXPECT_EQ(empty.update(1.0, std::vector<double>{}), 1.0);

  ZTigerOptim z;
  const double g = z.update(1.0, std::vector<double>{1.0});
  EXPECT_DOUBLE_EQ(g, std::fabs(std::tanh(std::tanh(1.0))) + 1.0);
  EXPECT_NEAR(g, 1.6420150, 1e-7);
  EXPECT_EQ(z.gain(), g);

  // A LoRA signal at or below 1e-6 (or NaN) saturates the tangent.
  for (double pid : {0.0, -3.0, 1e-6, kNaN}) {
    // A new object for each signal keeps earlier means out of the window.
    ZTigerOptim s;
    EXPECT_EQ(s.update(pid, std::vector<double>{1.0}), 2.0) << pid;
  }
  // The curvature term never drops below 0.001.
  ZTigerOptim flat(-1e-9);
  EXPECT_DOUBLE_EQ(flat.update(1.0, std::vector<double>{1.0}), std::tanh(0.001) + 1.0);
}

TEST(ZTigerOptim, HistoryKeepsTheLatest32Means) {
  ZTigerOptim a, b;
  a.update(1.0, std::vector<double>{100.0});
  b.update(1.0, std::vector<double>{0.0});
  for (int i = 0; i < 32; ++i) {
    a.update(1.0, std::vector<double>{static_cast<double>(i)});
    b.update(1.0, std::vector<double>{static_cast<double>(i)});
  }
  // The differing first means, 100 and 0, have been pushed out by 32 later ones, so the gains must
  // agree. Seven more updates then drop 0 to 6 and leave 7 as the oldest.
  EXPECT_EQ(a.history().size(), 32u);
  EXPECT_EQ(a.history().front(), 0.0);
  EXPECT_EQ(a.gain(), b.gain());
  for (int i = 0; i < 7; ++i) a.update(1.0, std::vector<double>{1.0});
  EXPECT_EQ(a.history().size(), 32u);
  EXPECT_EQ(a.history().front(), 7.0);
}

TEST(ZTigerOptim, NaNResonanceLeavesWithTheWindow) {
  ZTigerOptim z;
  z.update(1.0, std::vector<double>{kNaN});
  EXPECT_TRUE(std::isnan(z.gain()));
  // These 31 updates fill the window with the NaN still oldest; the next one evicts it. A running
  // sum would stay NaN, so the gain has to come from the current entries.
  for (int i = 0; i < 31; ++i) z.update(1.0, std::vector<double>{1.0});
  EXPECT_TRUE(std::isnan(z.gain()));
  z.update(1.0, std::vector<double>{1.0});
  EXPECT_FALSE(std::isnan(z.gain()));
}

}  // namespace
