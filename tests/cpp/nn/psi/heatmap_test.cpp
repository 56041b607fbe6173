// Heat-map analysis, its views, and the scan of the heat-map worker.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "nn/psi/heatmap.h"
#include "nn/psi/worker.h"

namespace qn::nn::psi {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Row i gets lam 0.5 * i and column j gets wd 0.3 + 0.1 * j, so a check can tell from the grid
// values which cell was picked: cell (1, 2) lies at lam 0.5 and wd 0.5. The column count is read
// from the first row, so the rows have to be equally long. Both loops read the matrix, so it is
// moved into the result only after them.
HeatmapResult map_of(std::vector<std::vector<double>> matrix) {
  HeatmapResult h;
  h.branch_id = "b";
  for (std::size_t i = 0; i < matrix.size(); ++i) h.lam_grid.push_back(0.5 * static_cast<double>(i));
  for (std::size_t j = 0; j < (matrix.empty() ? 0 : matrix[0].size()); ++j)
    h.wd_grid.push_back(0.3 + 0.1 * static_cast<double>(j));
  h.matrix = std::move(matrix);
  h.gamma = 1.3;
  h.kappa_hat = 0.5;
  return h;
}

// The summed strength is set to twice the peak strength, so a check on peak_value fails if the
// analysis reads the wrong one of the two.
ArnoldTonguePeak tongue(std::int64_t p, std::int64_t q, double peak, double lam, double wd) {
  return ArnoldTonguePeak{p, q, 0.25, lam, wd, 2 * peak, peak, 0.01};
}

// Negative and non-finite cells count as 0, and the last case shows that even a positive sum can
// be too small to use. The views follow analyse(): the reading and the fragment are absent, while
// to_zpulse() still returns a pulse with its source and timestamp, but with no scale and with zero
// quality and band energy.
TEST(PsiHeatmapAnalyse, MatricesWithoutEnergyGiveNothing) {
  const std::vector<std::vector<std::vector<double>>> cases = {
      {}, {{}}, {{0.0, 0.0}, {0.0, 0.0}}, {{-1.0, -2.0}}, {{kNaN, kInf}, {-kInf, 0.0}}, {{1e-17}}};
  for (const auto& m : cases) {
    HeatmapResult h = map_of(m);
    EXPECT_FALSE(h.analyse());
    EXPECT_FALSE(h.to_psi_reading(3));
    EXPECT_FALSE(h.to_atlas_fragment(1.0f));
    const telemetry::ZPulse p = h.to_zpulse(7);
    EXPECT_EQ(p.source, telemetry::ZSource::other("psi"));
    EXPECT_EQ(p.ts, 7u);
    EXPECT_FALSE(p.scale);
    EXPECT_EQ(p.quality, 0.0f);
    EXPECT_EQ(p.band_energy, (std::array<float, 3>{}));
  }
}

// The expected sums fit a leading and a trailing group of g = rows / 3 rows, rounded down, with
// the rest central. Six rows give 1 + 2 = 3, 3 + 4 = 7 and 5 + 6 = 11, so central_norm is 7 / 21
// and the bias is (3 - 11) / 14, about -0.57.
TEST(PsiHeatmapAnalyse, ThirdsByRows) {
  struct Case {
    std::vector<std::vector<double>> m;
    double leading, central, trailing;
  };
  const Case cases[] = {
      {{{1.0, 3.0}, {2.0, 2.0}}, 0.0, 8.0, 0.0},                         // two rows: all central
      {{{1.0}, {2.0}, {3.0}, {4.0}}, 1.0, 5.0, 4.0},                     // g = 1: rows 1, 2 central
      {{{1.0}, {2.0}, {3.0}, {4.0}, {5.0}, {6.0}}, 3.0, 7.0, 11.0},      // g = 2
      {{{1.0, kNaN}, {-5.0, 2.0}, {kInf, 3.0}}, 1.0, 2.0, 3.0},          // cleaned cells
  };
  for (const Case& c : cases) {
    const auto a = map_of(c.m).analyse();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->leading_sum, c.leading);
    EXPECT_EQ(a->central_sum, c.central);
    EXPECT_EQ(a->trailing_sum, c.trailing);
    const double total = c.leading + c.central + c.trailing;
    EXPECT_EQ(a->total_energy, total);
    EXPECT_FLOAT_EQ(a->central_norm, static_cast<float>(c.central / total));
    // The bias leaves the central share out, so its divisor can be 0 although the matrix has
    // energy, as with two rows; the bias is then 0, not NaN.
    const double s = c.leading + c.trailing;
    EXPECT_FLOAT_EQ(a->bias, s == 0.0 ? 0.0f : static_cast<float>((c.leading - c.trailing) / s));
  }
  const auto two = map_of({{1.0, 3.0}, {2.0, 2.0}}).analyse();
  EXPECT_EQ(two->entropy, 0.0f);
  EXPECT_EQ(two->central_norm, 1.0f);
  EXPECT_EQ(two->bias, 0.0f);
}

TEST(PsiHeatmapAnalyse, DominantPeakFromTonguesOrCells) {
  // No tongues: the first largest cell in row-major order.
  HeatmapResult h = map_of({{1.0, 4.0, 4.0}, {4.0, 2.0, 0.0}});
  // The 4.0 in row 0, column 1 comes first, which gives lam 0.0 and wd 0.4. The cells add up to
  // 15, hence the ratio 4 / 15, about 0.27.
  auto a = h.analyse();
  EXPECT_EQ(a->dominant_lam, 0.0);
  EXPECT_DOUBLE_EQ(a->dominant_wd, 0.4);
  EXPECT_EQ(a->peak_value, 4.0);
  EXPECT_FLOAT_EQ(a->peak_ratio, 4.0f / 15.0f);
  EXPECT_EQ(a->quality, a->peak_ratio);
  EXPECT_FLOAT_EQ(a->stderr_, 1.0f - a->quality);
  EXPECT_EQ(h.dominant_tongue(), nullptr);
  // Tongues with equal cleaned peaks: the later one wins; NaN ranks as 0.
  h.tongues = {tongue(0, 1, 3.0, 1.0, 0.5), tongue(1, 2, kNaN, 9.0, 9.0), tongue(1, 3, 3.0, 2.0, 0.6)};
  a = h.analyse();
  // The first and third tongues tie at 3.0 and the third is taken. If NaN ranked above numbers,
  // the 9.0 of the second tongue would turn up here.
  EXPECT_EQ(a->dominant_lam, 2.0);
  EXPECT_EQ(a->dominant_wd, 0.6);
  EXPECT_EQ(a->peak_value, 3.0);
  ASSERT_NE(h.dominant_tongue(), nullptr);
  EXPECT_EQ(h.dominant_tongue()->ratio_q, 3);
  // The expected radii fit 1 + dominant lam with a floor of 0.001: lam 2.0 gives 3, while lam -1
  // would give 0, whose logarithm is not finite.
  EXPECT_FLOAT_EQ(a->radius, 3.0f);
  EXPECT_FLOAT_EQ(a->log_radius, std::log(3.0f));
  // A dominant lam of -1 gives the smallest radius.
  h.tongues = {tongue(0, 1, 1.0, -1.0, 0.5)};
  a = h.analyse();
  EXPECT_EQ(a->radius, 0.001f);
  EXPECT_EQ(a->log_radius, std::log(0.001f));
}

TEST(PsiHeatmapViews, ReadingPulseAndFragment) {
  // The row sums are 2, 4 and 4 out of 10, so the shares are 0.2, 0.4 and 0.4 and the bias is (2 -
  // 4) / 6. Being negative, it also shows that the reading stores its absolute value while the
  // pulse keeps the sign.
  HeatmapResult h = map_of({{1.0, 1.0}, {2.0, 2.0}, {1.0, 3.0}});
  h.tongues = {tongue(1, 2, 3.0, 1.0, 0.4)};
  const auto a = h.analyse();
  ASSERT_TRUE(a);
  const auto r = h.to_psi_reading(11);
  ASSERT_TRUE(r);
  using telemetry::PsiComponent;
  EXPECT_EQ(r->step, 11u);
  EXPECT_EQ(r->breakdown.size(), 6u);
  EXPECT_EQ(r->breakdown.at(PsiComponent{PsiComponent::BAND_ENERGY}), a->central_norm);
  EXPECT_FLOAT_EQ(r->breakdown.at(PsiComponent{PsiComponent::LOSS}), 1.0f - a->quality);
  EXPECT_EQ(r->breakdown.at(PsiComponent{PsiComponent::GRAD_NORM}), std::abs(a->drift));
  EXPECT_EQ(r->breakdown.at(PsiComponent{PsiComponent::ACT_DRIFT}), std::abs(a->bias));
  float sum = 0.0f;
  for (const auto& [c, v] : r->breakdown) sum += v;
  // The total is the plain sum of the six parts, including the two that are not checked by name
  // above.
  EXPECT_NEAR(r->total, sum, 1e-6);

  const telemetry::ZPulse p = h.to_zpulse(5);
  ASSERT_TRUE(p.scale);
  EXPECT_EQ(p.scale->first, a->radius);
  // The tempo is the dominant wd, here the 0.4 of the only tongue, narrowed to float.
  EXPECT_EQ(p.tempo, 0.4f);
  EXPECT_EQ(p.band_energy, (std::array<float, 3>{a->leading_norm, a->central_norm, a->trailing_norm}));
  EXPECT_EQ(p.z_bias, a->bias);
  EXPECT_EQ(p.stderr_, a->stderr_);

  const auto f = h.to_atlas_fragment(2.5f);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->timestamp, 2.5f);
  std::vector<std::string> names;
  for (const auto& m : f->metrics) {
    names.push_back(m.name);
    EXPECT_EQ(m.district, "psi");
  }
  // The order is checked along with the names: the three tongue metrics come last, after the
  // eleven taken from the result and its analysis.
  const std::vector<std::string> want = {
      "psi.synchro.gamma", "psi.synchro.kappa_hat", "psi.synchro.energy.leading", "psi.synchro.energy.central",
      "psi.synchro.energy.trailing", "psi.synchro.bias", "psi.synchro.drift", "psi.synchro.quality",
      "psi.synchro.entropy", "psi.synchro.radius", "psi.synchro.log_radius", "psi.synchro.tongue.peak",
      "psi.synchro.tongue.error", "psi.synchro.tongue.rotation"};
  EXPECT_EQ(names, want);
  EXPECT_EQ(f->notes, (std::vector<std::string>{"psi.synchro.branch:b", "psi.synchro.tongue:b:1/2"}));

  // An infinite kappa_hat: drift 1, its own metric left out.
  h.kappa_hat = kInf;
  EXPECT_EQ(h.analyse()->drift, 1.0f);
  const auto g = h.to_atlas_fragment(std::nullopt);
  EXPECT_FALSE(g->timestamp);
  EXPECT_EQ(g->metrics.size(), want.size() - 1);
  // Leaving a metric out moves the later ones up, so index 1, which held kappa_hat before, now
  // holds the leading energy.
  EXPECT_EQ(g->metrics[1].name, "psi.synchro.energy.leading");
}

// Counts of 0 and 1 both give just the start value, so a grid built this way has at least one
// point. The end value may lie below the start; the step is then negative, (0 - 2) / 2 = -1 in the
// last case.
TEST(PsiLinspace, BinsAndDirection) {
  EXPECT_EQ(linspace(0.3, 1.2, 0), (std::vector<double>{0.3}));
  EXPECT_EQ(linspace(0.3, 1.2, 1), (std::vector<double>{0.3}));
  EXPECT_EQ(linspace(0.0, 2.0, 3), (std::vector<double>{0.0, 1.0, 2.0}));
  EXPECT_EQ(linspace(2.0, 0.0, 3), (std::vector<double>{2.0, 1.0, 0.0}));
}

TEST(PsiScan, EdgeCasesOfTheGridAndTheMap) {
  PsiBranchState branch{"b"};
  CircleLockMapConfig c;
  c.lam_bins = 1;
  c.wd_bins = 0;
  c.burn_in = 5;
  c.samples = 10;
  HeatmapResult one = scan_heatmap("k", branch, 0.8, c);
  // The result carries the id passed to the scan, not the "b" stored in the branch; gamma does
  // come from the branch.
  EXPECT_EQ(one.branch_id, "k");
  EXPECT_EQ(one.lam_grid, (std::vector<double>{0.0}));
  EXPECT_EQ(one.wd_grid, (std::vector<double>{0.3}));
  ASSERT_EQ(one.matrix.size(), 1u);
  ASSERT_EQ(one.matrix[0].size(), 1u);
  EXPECT_EQ(one.gamma, 1.3);
  EXPECT_EQ(one.kappa_hat, 0.8);

  // samples 0: NaN rotation numbers, every cell locked to 0/1 with the largest error.
  c = CircleLockMapConfig{};
  c.lam_bins = 3;
  c.wd_bins = 4;
  c.samples = 0;
  HeatmapResult none = scan_heatmap("k", branch, 0.8, c);
  ASSERT_EQ(none.tongues.size(), 1u);
  const ArnoldTonguePeak& t = none.tongues[0];
  EXPECT_EQ(t.ratio_p, 0);
  EXPECT_EQ(t.ratio_q, 1);
  EXPECT_TRUE(std::isnan(t.rotation));
  // The cells tie in strength, and the tongue reports the first of them as its peak.
  EXPECT_EQ(t.lam, none.lam_grid[0]);
  EXPECT_EQ(t.wd, none.wd_grid[0]);
  // A cell's strength is 1 / (error + 1e-6). With the largest double as the error that is about
  // 5.6e-309, still above 0, so the twelve cells do form a tongue.
  const double tiny = 1.0 / (std::numeric_limits<double>::max() + 1e-6);
  EXPECT_EQ(t.peak_strength, tiny);
  EXPECT_EQ(none.matrix[2][3], tiny);
  EXPECT_FALSE(none.analyse());  // too little energy to use

  // rho = 0.5 exactly (no coupling, Omega 0.5): 1/2 with error 0 beats 1/1.
  c = CircleLockMapConfig{};
  c.lam_bins = 1;
  c.wd_min = 1.0;
  c.wd_bins = 1;
  // Omega is omega0 / wd - 1, here 1.5 / 1.0 - 1 = 0.5.
  branch.omega0 = 1.5;
  HeatmapResult half = scan_heatmap("k", branch, 0.0, c);
  ASSERT_EQ(half.tongues.size(), 1u);
  EXPECT_EQ(half.tongues[0].ratio_p, 1);
  EXPECT_EQ(half.tongues[0].ratio_q, 2);
  EXPECT_EQ(half.tongues[0].error, 0.0);
  // The added 1e-6 keeps the strength of an exact lock finite, at about a million.
  EXPECT_EQ(half.matrix[0][0], 1.0 / 1e-6);
  // qmax 0 behaves as 1: the same cell locks to 1/1 (half-way rounds up).
  c.qmax = 0;
  HeatmapResult q1 = scan_heatmap("k", branch, 0.0, c);
  EXPECT_EQ(q1.tongues[0].ratio_p, 1);
  EXPECT_EQ(q1.tongues[0].ratio_q, 1);
  EXPECT_EQ(q1.tongues[0].error, 0.5);
  // A grid wd of 0: Omega infinite, NaN rotation, ratio 0/1.
  c = CircleLockMapConfig{};
  c.lam_bins = 1;
  c.wd_min = 0.0;
  c.wd_bins = 1;
  HeatmapResult zero = scan_heatmap("k", branch, 1.0, c);
  EXPECT_EQ(zero.tongues[0].ratio_p, 0);
  EXPECT_EQ(zero.tongues[0].ratio_q, 1);
  EXPECT_TRUE(std::isnan(zero.tongues[0].rotation));
}

// A cell belongs to exactly one tongue, so the summed tongue strengths must equal the sum over the
// matrix. The tongues come strongest peak first, and a tongue's error is the distance of its own
// rotation number from p / q.
TEST(PsiScan, TonguesSumTheirCellsAndSortByPeak) {
  PsiBranchState branch{"b"};
  CircleLockMapConfig c;
  c.lam_bins = 6;
  c.wd_bins = 8;
  c.burn_in = 50;
  c.samples = 100;
  const HeatmapResult h = scan_heatmap("k", branch, 1.0, c);
  double cells = 0.0, sums = 0.0;
  for (const auto& row : h.matrix)
    for (double v : row) cells += v;
  for (std::size_t i = 0; i < h.tongues.size(); ++i) {
    sums += h.tongues[i].strength;
    EXPECT_GT(h.tongues[i].ratio_q, 0);
    EXPECT_NEAR(h.tongues[i].error,
                std::abs(h.tongues[i].rotation - static_cast<double>(h.tongues[i].ratio_p) /
                                                     static_cast<double>(h.tongues[i].ratio_q)),
                1e-12);
    if (i > 0) EXPECT_GE(h.tongues[i - 1].peak_strength, h.tongues[i].peak_strength);
  }
  // The two sums add the same cells in a different order, so the tolerance grows with the total
  // instead of being exact.
  EXPECT_NEAR(cells, sums, 1e-9 * cells);
  // Each cell's strength comes from its own rotation number.
  const double kc = 1.0 * h.lam_grid[3] / (2 * std::numbers::pi);
  const double rho = rotation_number(kc, branch.omega0 / h.wd_grid[5] - 1.0, c.burn_in, c.samples);
  double best = std::numeric_limits<double>::max();
  // For a given q the nearest fraction is round(rho * q) / q, so one candidate per q is enough.
  // The config's qmax is left at its default, and this bound of 8 has to agree with it.
  for (int q = 1; q <= 8; ++q) best = std::min(best, std::abs(rho - std::round(rho * q) / q));
  EXPECT_DOUBLE_EQ(h.matrix[3][5], 1.0 / (best + 1e-6));
}

}  // namespace
}  // namespace qn::nn::psi
