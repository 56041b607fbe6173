// The psi heat map's analysis event, read back through a capturing observer.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nn/psi/heatmap.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using psi::ArnoldTonguePeak;
using psi::HeatmapResult;
using tensor::MetaValue;
using namespace tensor::optest;

// Rows run along lam (0.1, 0.2, ...) and columns along wd (1, 2, ...). Both grids are sized from
// the matrix before it is moved into the result, because its size could not be relied on
// afterwards. The column count comes from the first row, with a guard for a matrix without rows.
HeatmapResult heatmap(std::vector<std::vector<double>> matrix) {
  HeatmapResult h;
  h.branch_id = "b0";
  for (std::size_t i = 0; i < matrix.size(); ++i) h.lam_grid.push_back(0.1 * static_cast<double>(i + 1));
  for (std::size_t j = 0; j < (matrix.empty() ? 0 : matrix[0].size()); ++j)
    h.wd_grid.push_back(1.0 + static_cast<double>(j));
  h.matrix = std::move(matrix);
  h.kappa_hat = 0.5;
  return h;
}

TEST(LanguageOpEventsPsiHeatmap, ReportsTheAnalysis) {
  // Cells that are not positive are left out, so the -3 adds nothing. The rows then sum to 1, 6
  // and 1, which are the leading, central and trailing parts of the total 8.
  const HeatmapResult h = heatmap({{1.0, 0.0}, {2.0, 4.0}, {1.0, -3.0}});
  OpCapture capture;
  const auto a = h.analyse();
  ASSERT_TRUE(a);
  const auto ops = capture.ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].input, (std::vector<std::size_t>{3, 2}));
  EXPECT_EQ(ops[0].output, (std::vector<std::size_t>{1, 3}));
  const MetaValue d = only_with_shape(capture, "psi_heatmap_distribution");
  EXPECT_EQ(keys_of(d).size(), 23u);
  EXPECT_EQ(str_of(d, "backend"), "summary_cpu");
  EXPECT_EQ(str_of(d, "requested_backend"), "host");
  EXPECT_EQ(str_of(d, "kind"), "psi_synchro_heatmap_distribution");
  EXPECT_EQ(str_of(d, "branch_id"), "b0");
  EXPECT_EQ(cnt(d, "lam_bins"), 3u);
  EXPECT_EQ(cnt(d, "wd_bins"), 2u);
  EXPECT_EQ(num(d, "total_energy"), 8.0);
  EXPECT_EQ(num(d, "leading_sum"), 1.0);
  EXPECT_EQ(num(d, "central_sum"), 6.0);
  EXPECT_EQ(num(d, "trailing_sum"), 1.0);
  EXPECT_EQ(num(d, "leading_norm"), static_cast<double>(0.125f));
  EXPECT_EQ(num(d, "central_norm"), static_cast<double>(0.75f));
  EXPECT_EQ(num(d, "trailing_norm"), static_cast<double>(0.125f));
  // No tongues: the grid peak (row 1, column 1) gives the coordinates.
  EXPECT_EQ(num(d, "dominant_lam"), 0.2);
  EXPECT_EQ(num(d, "dominant_wd"), 2.0);
  EXPECT_EQ(num(d, "peak_value"), 4.0);
  // The ratio is the peak over the total energy, 4 / 8 = 0.5, and the reported stderr is what
  // remains up to 1.
  EXPECT_EQ(num(d, "peak_ratio"), 0.5);
  EXPECT_EQ(num(d, "quality"), num(d, "peak_ratio"));
  EXPECT_EQ(num(d, "stderr"), static_cast<double>(1.0f - 0.5f));
  EXPECT_EQ(num(d, "bias"), 0.0);
  // The expected value is rounded to float and widened again, as the exact comparison needs the
  // same rounding as the event. The 0.5 is the kappa_hat set by the helper.
  EXPECT_EQ(num(d, "drift"), static_cast<double>(static_cast<float>(std::tanh(0.5))));
  EXPECT_EQ(num(d, "entropy"), static_cast<double>(a->entropy));
  EXPECT_EQ(num(d, "distribution_sum"), static_cast<double>(0.125f + 0.75f + 0.125f));
}

TEST(LanguageOpEventsPsiHeatmap, EdgeCases) {
  // One or two rows: everything is central.
  for (const auto& m : {std::vector<std::vector<double>>{{1.0, 3.0}},
                        std::vector<std::vector<double>>{{1.0, 3.0}, {2.0, 2.0}}}) {
    OpCapture capture;
    ASSERT_TRUE(heatmap(m).analyse());
    const MetaValue d = only_with_shape(capture, "psi_heatmap_distribution");
    EXPECT_EQ(num(d, "leading_sum"), 0.0) << m.size();
    EXPECT_EQ(num(d, "trailing_sum"), 0.0) << m.size();
    EXPECT_EQ(num(d, "central_norm"), 1.0) << m.size();
    EXPECT_EQ(num(d, "bias"), 0.0) << m.size();
  }
  // Non-positive cells, an empty first row and no rows: no event.
  for (const auto& m : {std::vector<std::vector<double>>{{0.0, -1.0}, {-2.0, 0.0}},
                        std::vector<std::vector<double>>{{}}, std::vector<std::vector<double>>{}}) {
    OpCapture capture;
    // Without positive energy there is no total to divide by, so the analysis fails, and it must
    // do so before reporting anything.
    EXPECT_FALSE(heatmap(m).analyse());
    EXPECT_TRUE(capture.ops().empty());
    EXPECT_TRUE(capture.metas().empty());
  }
  // Tied tongues: the later one gives the dominant point.
  HeatmapResult h = heatmap({{1.0, 1.0}, {1.0, 1.0}, {1.0, 1.0}});
  ArnoldTonguePeak first;
  first.lam = 0.3;
  first.wd = 1.5;
  first.peak_strength = 2.0;
  // Copying the first peak keeps the strength equal, which makes the tie. Both points of the
  // second tongue lie off the grid, whose lam ends near 0.3 and wd at 2, so finding them in the
  // event shows that they came from the tongue.
  ArnoldTonguePeak second = first;
  second.lam = 0.7;
  second.wd = 2.5;
  h.tongues = {first, second};
  OpCapture capture;
  ASSERT_TRUE(h.analyse());
  const MetaValue d = only_with_shape(capture, "psi_heatmap_distribution");
  EXPECT_EQ(num(d, "dominant_lam"), 0.7);
  EXPECT_EQ(num(d, "dominant_wd"), 2.5);
  // The peak value is the tongue's strength of 2, not the largest cell, which is 1. Six cells of 1
  // make the total 6, so the ratio is 2/6.
  EXPECT_EQ(num(d, "peak_value"), 2.0);
  EXPECT_EQ(num(d, "peak_ratio"), static_cast<double>(static_cast<float>(2.0 / 6.0)));
  EXPECT_EQ(num(d, "stderr"), static_cast<double>(1.0f - static_cast<float>(2.0 / 6.0)));
}

}  // namespace
}  // namespace qn::nn
