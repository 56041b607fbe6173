/*
 * Checks the three grid reports built from region snapshots: current weights, change between the
 * oldest and newest frame, and spread over the kept history. Snapshots are filled region by region
 * and pushed as frames into a visualizer, whose reports need at least two of them. Grids are 3 by
 * 3, with spin as rows and radius as columns, and cell i of the extras belongs to value i. All
 * nine regions must be present, or a report panics. Further cases cover NaN weights, steps that go
 * backwards and weights whose squares exceed the float range.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "telemetry/zspace/zspace_visualizer.h"
#include "tensor/op_capture.h"
#include "util/panic.h"

namespace qn::telemetry {
namespace {

using tensor::MetaValue;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The order here fixes the meaning of every index below: spin is the outer loop, so index = 3 *
// row + column, and index 4 is neutral and mantle.
std::vector<ZSpaceRegionKey> all_keys() {
  std::vector<ZSpaceRegionKey> keys;
  for (auto spin : {ZSpaceSpinBand::Leading, ZSpaceSpinBand::Neutral, ZSpaceSpinBand::Trailing})
    for (auto radius : {ZSpaceRadiusBand::Core, ZSpaceRadiusBand::Mantle, ZSpaceRadiusBand::Edge})
      keys.push_back({spin, radius});
  return keys;
}

// Combined weight of cell i: weights[i]; samples i + 1; ema loss on even cells.
ZSpaceRegionSnapshot snapshot_of(const std::vector<float>& weights, float default_weight = 1.0f) {
  // The caller must give nine weights, one for each key, since weights[i] is not checked.
  ZSpaceRegionSnapshot s = ZSpaceRegionSnapshot::make(default_weight);
  const auto keys = all_keys();
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ZSpaceRegionWeight w;
    w.key = keys[i];
    w.base_weight = 1.0f;
    w.adaptive_multiplier = 0.5f;
    w.combined_weight = weights[i];
    w.samples = static_cast<std::uint32_t>(i + 1);
    if (i % 2 == 0) w.ema_loss = 0.25f;
    s.observe(w);
  }
  return s;
}

ZSpaceRegionSnapshot uniform(float weight) { return snapshot_of(std::vector<float>(9, weight)); }

// Returns a reference into the report, so the report has to outlive it. A missing key panics with
// its name, where following the end iterator would be undefined.
const MetaValue& extra(const AttributionReport& r, const std::string& key) {
  const auto it = r.metadata.extras.find(key);
  if (it == r.metadata.extras.end()) panic("missing extra " + key);
  return it->second;
}

// Cells use the same index as the values, so cell 5 is row 1, column 2.
const MetaValue& cell(const AttributionReport& r, std::size_t i) { return extra(r, "cells").items().at(i); }

TEST(ZSpaceRegionSnapshot, WeightsReportGridCellsAndKinds) {
  std::vector<float> weights{1, 2, 3, 4, 5, 6, 7, 8, kNaN};
  ZSpaceRegionSnapshot s = snapshot_of(weights, 0.75f);
  s.global_loss_ema = 0.5f;
  tensor::optest::OpCapture capture;
  const AttributionReport r = s.weights_report();
  EXPECT_EQ(r.metadata.algorithm, "zspace-region-weights");
  EXPECT_EQ(r.rows, 3u);
  EXPECT_EQ(r.cols, 3u);
  ASSERT_EQ(r.values.size(), 9u);
  // The loop stops before the last value because NaN is not equal to itself and needs the separate
  // check below.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(r.values[i], weights[i]);
  EXPECT_TRUE(std::isnan(r.values[8]));  // the grid keeps the raw value
  EXPECT_FALSE(r.metadata.layer || r.metadata.target || r.metadata.steps);

  EXPECT_EQ(extra(r, "spin_axis").as_string(), "spin.leading,spin.neutral,spin.trailing");
  EXPECT_EQ(extra(r, "radius_axis").as_string(), "radius.core,radius.mantle,radius.edge");
  EXPECT_EQ(extra(r, "default_weight").kind(), MetaValue::Kind::Float);
  // The weights and losses used here, such as 0.75 and 0.25, are exact in binary, so they can be
  // compared exactly after widening to double.
  EXPECT_EQ(extra(r, "default_weight").as_float(), 0.75);
  EXPECT_EQ(extra(r, "global_loss_ema").as_float(), 0.5);
  // At the top level an unset option has no key at all. Inside a cell it is different: the key
  // stays and its value is null.
  for (const char* absent : {"condition_min_spin", "condition_min_radius", "highlight", "highlight_row", "highlight_col"})
    EXPECT_EQ(r.metadata.extras.count(absent), 0u) << absent;

  ASSERT_EQ(extra(r, "cells").size(), 9u);
  const MetaValue& first = cell(r, 0);
  EXPECT_EQ(first.find("key")->as_string(), "spin.leading.radius.core");
  EXPECT_EQ(first.find("spin")->as_string(), "spin.leading");
  EXPECT_EQ(first.find("radius")->as_string(), "radius.core");
  EXPECT_EQ(first.find("samples")->kind(), MetaValue::Kind::UInt);
  // The sample count keeps its integer kind, unlike the numeric extras above, which are stored as
  // floats.
  EXPECT_EQ(first.find("samples")->as_uint(), 1u);
  EXPECT_EQ(first.find("ema_loss")->as_float(), 0.25);
  EXPECT_EQ(first.find("adaptive_multiplier")->as_float(), 0.5);
  EXPECT_TRUE(cell(r, 1).find("ema_loss")->is_null());
  const MetaValue& last = cell(r, 8);
  EXPECT_EQ(last.find("key")->as_string(), "spin.trailing.radius.edge");
  // The cell shows null where the grid value is NaN, so a reader of the extras never meets a bare
  // NaN here.
  EXPECT_TRUE(last.find("combined_weight")->is_null());
  EXPECT_EQ(cell(r, 5).find("key")->as_string(), "spin.neutral.radius.edge");

  const auto ops = capture.ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].op, "zspace_region_heatmap_report");
  // The input shape is the nine regions and the output shape the grid. The report's own event
  // follows once the heatmap event is out.
  EXPECT_EQ(ops[0].input, (std::vector<std::size_t>{9}));
  EXPECT_EQ(ops[0].output, (std::vector<std::size_t>{3, 3}));
  EXPECT_EQ(ops[1].op, "attribution_report_new");
}

TEST(ZSpaceRegionSnapshot, HighlightsTheDescriptorRegion) {
  struct Case {
    float spin, radius;
    const char* key;
    double row, col;
  };
  // The row comes from the spin and the column from the radius: 0.5 is leading, row 0, and 0.9 is
  // edge, column 2. NaN falls to neutral and edge, which is row 1, column 2, and not to "no
  // highlight".
  const Case cases[] = {{0.5f, 0.9f, "spin.leading.radius.edge", 0, 2},
                        {0.33f, 0.33f, "spin.neutral.radius.mantle", 1, 1},
                        {-0.9f, 0.1f, "spin.trailing.radius.core", 2, 0},
                        {kNaN, kNaN, "spin.neutral.radius.edge", 1, 2}};
  for (const Case& c : cases) {
    ZSpaceRegionSnapshot s = uniform(1.0f);
    ZSpaceRegionDescriptor d;
    d.spin_alignment = c.spin;
    d.normalized_radius = c.radius;
    d.sheet_index = 3;
    d.topological_sector = 7;
    s.descriptor = d;
    const AttributionReport r = s.weights_report();
    const MetaValue& h = extra(r, "highlight");
    EXPECT_EQ(h.find("key")->as_string(), c.key);
    EXPECT_EQ(h.find("sheet_index")->as_uint(), 3u);
    EXPECT_EQ(h.find("topological_sector")->as_uint(), 7u);
    // Row and column are whole numbers but are stored as floats, which is why the table holds them
    // as doubles.
    EXPECT_EQ(extra(r, "highlight_row").kind(), MetaValue::Kind::Float);
    EXPECT_EQ(extra(r, "highlight_row").as_float(), c.row) << c.key;
    EXPECT_EQ(extra(r, "highlight_col").as_float(), c.col) << c.key;
  }
}

TEST(ZSpaceRegionSnapshot, DefaultWeightAndReplacement) {
  // Negative and NaN defaults both become 0; other values are kept.
  const std::pair<float, float> cases[] = {{-1.0f, 0.0f}, {kNaN, 0.0f}, {0.0f, 0.0f}, {2.5f, 2.5f}};
  for (const auto& [in, out] : cases) EXPECT_EQ(ZSpaceRegionSnapshot::make(in).default_weight, out) << in;
  ZSpaceRegionSnapshot s = uniform(1.0f);
  ZSpaceRegionWeight w;
  // Neutral and mantle is already filled, so observing it again must replace the entry. The map
  // stays at nine and index 4 shows the new weight.
  w.key = {ZSpaceSpinBand::Neutral, ZSpaceRadiusBand::Mantle};
  w.combined_weight = 9.0f;
  s.observe(w);
  EXPECT_EQ(s.weights.size(), 9u);
  EXPECT_EQ(s.weights_report().values[4], 9.0f);
}

TEST(ZSpaceRegionSnapshot, MissingRegionIsABrokenInvariant) {
  ZSpaceRegionSnapshot s = uniform(1.0f);
  s.weights.erase(ZSpaceRegionKey{ZSpaceSpinBand::Trailing, ZSpaceRadiusBand::Core});
  ZSpaceRegionVisualizer v(0);
  v.push_frame(1, uniform(1.0f));
  // The incomplete snapshot is the newest frame, so the delta report meets it as its end and the
  // volatility report as part of the history.
  v.push_frame(2, s);
  // The unary plus turns each lambda into a plain function pointer; without it the list would hold
  // three different types and the loop would not compile.
  for (auto report : {+[](const ZSpaceRegionSnapshot& x, const ZSpaceRegionVisualizer&) { x.weights_report(); },
                      +[](const ZSpaceRegionSnapshot&, const ZSpaceRegionVisualizer& y) { y.delta_report(); },
                      +[](const ZSpaceRegionSnapshot&, const ZSpaceRegionVisualizer& y) { y.volatility_report(); }}) {
    try {
      report(s, v);
      // This is reached just when the report did not throw.
      ADD_FAILURE() << "a report accepted a snapshot with eight regions";
    } catch (const qn::Panic& p) {
      EXPECT_EQ(std::string(p.what()), "all region keys must be present in the snapshot");
    }
  }
}

TEST(ZSpaceRegionVisualizer, NeedsTwoSnapshotsAndSlides) {
  ZSpaceRegionVisualizer v(3);
  EXPECT_FALSE(v.delta_report().has_value());
  v.push_frame(1, uniform(1.0f));
  EXPECT_FALSE(v.delta_report().has_value());
  EXPECT_FALSE(v.volatility_report().has_value());
  // With room for three frames, pushing steps 1 to 5 drops 1 and 2 and leaves 3, 4 and 5, so the
  // span is 5 - 3 = 2.
  for (std::uint64_t step = 2; step <= 5; ++step) v.push_frame(step, uniform(float(step)));
  ASSERT_EQ(v.history().size(), 3u);
  EXPECT_EQ(v.history().front().step, 3u);
  const auto d = v.delta_report();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(extra(*d, "delta_step_start").as_float(), 3.0);
  EXPECT_EQ(extra(*d, "delta_step_end").as_float(), 5.0);
  EXPECT_EQ(extra(*d, "delta_step_span").as_float(), 2.0);
  EXPECT_EQ(extra(*d, "history_window").as_float(), 3.0);
  EXPECT_EQ(extra(*d, "history_capacity").as_float(), 3.0);

  // A capacity of 0 means no limit, not an empty history.
  ZSpaceRegionVisualizer unbounded(0);
  for (std::uint64_t step = 0; step < 50; ++step) unbounded.push_frame(step, uniform(1.0f));
  EXPECT_EQ(unbounded.history().size(), 50u);
  // Steps that go backwards give a span of 0.
  ZSpaceRegionVisualizer back(0);
  back.push_frame(9, uniform(1.0f));
  back.push_frame(4, uniform(1.0f));
  EXPECT_EQ(extra(*back.delta_report(), "delta_step_span").as_float(), 0.0);
  EXPECT_EQ(extra(*back.volatility_report(), "volatility_step_span").as_float(), 0.0);
}

TEST(ZSpaceRegionVisualizer, DeltaReport) {
  ZSpaceRegionVisualizer v(0);
  // The start weights include a 0 and values that rise and fall, so each branch of the relative
  // delta is met.
  ZSpaceRegionSnapshot start = snapshot_of({0, 1, 2, 4, 1, 1, 1, 1, 1});
  start.global_loss_ema = 2.0f;
  v.push_frame(10, start);
  // The middle frame is far from both ends and must have no effect on the delta; it counts in the
  // window alone.
  v.push_frame(11, uniform(7.0f));
  v.push_frame(12, snapshot_of({5, 1, 3, 2, 1, 1, 1, 1, 1}, 0.25f));
  tensor::optest::OpCapture capture;
  const auto d = v.delta_report();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->metadata.algorithm, "zspace-region-delta");
  // Each value is end minus start: 5 - 0, 1 - 1, 3 - 2, 2 - 4, and then no change.
  EXPECT_EQ(d->values, (std::vector<float>{5, 0, 1, -2, 0, 0, 0, 0, 0}));
  EXPECT_EQ(extra(*d, "delta_global_start").as_float(), 2.0);
  // The newest frame has no global loss, so its key is left out, while the start key is present.
  EXPECT_EQ(d->metadata.extras.count("delta_global_end"), 0u);
  // The default weight is that of the newest snapshot, 0.25, not the 1 of the oldest.
  EXPECT_EQ(extra(*d, "default_weight").as_float(), 0.25);
  EXPECT_EQ(cell(*d, 0).find("relative_delta")->as_float(), 0.0);  // start weight 0
  // The change is divided by the start weight: 1 / 2 here and -2 / 4 in the next cell.
  EXPECT_EQ(cell(*d, 2).find("relative_delta")->as_float(), 0.5);
  EXPECT_EQ(cell(*d, 3).find("relative_delta")->as_float(), -0.5);
  EXPECT_EQ(cell(*d, 3).find("start_weight")->as_float(), 4.0);
  EXPECT_EQ(cell(*d, 3).find("end_weight")->as_float(), 2.0);
  EXPECT_EQ(cell(*d, 3).find("key")->as_string(), "spin.neutral.radius.core");
  const auto ops = capture.ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].op, "zspace_region_delta_report");
  // All three kept frames count in the input shape, although two of them supply the delta.
  EXPECT_EQ(ops[0].input, (std::vector<std::size_t>{3, 9}));
  EXPECT_EQ(ops[0].output, (std::vector<std::size_t>{3, 3}));
}

TEST(ZSpaceRegionVisualizer, VolatilityReport) {
  ZSpaceRegionVisualizer v(8);
  v.push_frame(1, snapshot_of({1, 5, kNaN, 1, 1, 1, 1, 1, 1}));
  v.push_frame(2, snapshot_of({3, 5, kNaN, 1, 1, 1, 1, 1, 1}));
  tensor::optest::OpCapture capture;
  const auto r = v.volatility_report();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->metadata.algorithm, "zspace-region-volatility");
  // The weights 1 and 3 have mean 2 and squared deviations 1 + 1. Dividing by n - 1 = 1 gives
  // sqrt(2); dividing by n would give 1.
  EXPECT_NEAR(r->values[0], 1.4142135f, 1e-6f);
  EXPECT_EQ(cell(*r, 0).find("mean")->as_float(), 2.0);
  EXPECT_EQ(cell(*r, 0).find("min")->as_float(), 1.0);
  EXPECT_EQ(cell(*r, 0).find("max")->as_float(), 3.0);
  EXPECT_EQ(cell(*r, 0).find("samples")->as_uint(), 2u);
  // A constant region: no spread, min equal to max.
  EXPECT_EQ(r->values[1], 0.0f);
  EXPECT_EQ(cell(*r, 1).find("min")->as_float(), 5.0);
  EXPECT_EQ(cell(*r, 1).find("max")->as_float(), 5.0);
  // An all-NaN region: mean null, no extremes shown.
  EXPECT_TRUE(cell(*r, 2).find("mean")->is_null());
  // The extremes read 0 because no number was found, so null in the mean is the sign of such a
  // region.
  EXPECT_EQ(cell(*r, 2).find("min")->as_float(), 0.0);
  EXPECT_EQ(cell(*r, 2).find("max")->as_float(), 0.0);
  EXPECT_EQ(extra(*r, "volatility_step_start").as_float(), 1.0);
  EXPECT_EQ(extra(*r, "volatility_step_end").as_float(), 2.0);
  EXPECT_EQ(extra(*r, "history_capacity").as_float(), 8.0);
  EXPECT_EQ(capture.ops()[0].op, "zspace_region_volatility_report");
  EXPECT_EQ(capture.ops()[0].input, (std::vector<std::size_t>{2, 9}));
}

// Finite weights whose f32 deviations squared pass the float range: the
// sample deviation and mean are those of float64 Welford steps (an infinite
// or NaN deviation before); a region in range keeps its f32 figures.
TEST(ZSpaceRegionVisualizer, VolatilityOfVeryLargeWeights) {
  struct Case {
    const char* name;
    std::vector<float> weights;  // region 0's weight in each snapshot
  };
  const Case cases[] = {
      {"1e20 then 3e20", {1e20f, 3e20f}},
      {"opposite 2e38", {2e38f, -2e38f, 2e38f}},
      {"near the float limit", {3e38f, 1e38f}},
      {"one jump among small weights", {0.5f, 1.0f, 4e19f, 0.25f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZSpaceRegionVisualizer v(0);
    for (std::size_t i = 0; i < c.weights.size(); ++i) {
      std::vector<float> w(9, 1.0f);
      w[0] = c.weights[i];
      // Region 1 gets small weights in the same frames, which shows that the choice between float
      // and double steps is made for each region.
      w[1] = static_cast<float>(i);
      v.push_frame(i + 1, snapshot_of(w));
    }
    const auto r = v.volatility_report();
    ASSERT_TRUE(r.has_value());
    double mean = 0.0;
    // The reference takes two passes in double, first the mean and then the squared deviations, so
    // it does not share the stepwise method it is checking.
    for (float x : c.weights) mean += x;
    mean /= static_cast<double>(c.weights.size());
    double m2 = 0.0;
    for (float x : c.weights) m2 += (x - mean) * (x - mean);
    const double std_dev = std::sqrt(m2 / static_cast<double>(c.weights.size() - 1));
    // The tolerance scales with the result, since an absolute one would mean nothing near 1e38.
    // Values stored as float are within about 6e-8 of the double, relative to their size.
    EXPECT_NEAR(r->values[0], std_dev, std_dev * 1e-6);
    // The small added term keeps the tolerance above 0 even for a mean of 0.
    EXPECT_NEAR(cell(*r, 0).find("mean")->as_float(), mean, std::fabs(mean) * 1e-6 + 1e-30);
    // Region 1 (0, 1, 2, ...) stays on the f32 steps.
    float f_mean = 0.0f, f_m2 = 0.0f;
    // One Welford step: d uses the old mean, the second factor the new one. For 0 and 1 the second
    // step has d = 1, mean 0.5 and a sum of 0.5, so the deviation is sqrt(0.5). The comparison
    // below is exact, so the order of the operations must stay the same.
    for (std::size_t i = 0; i < c.weights.size(); ++i) {
      const float x = static_cast<float>(i), d = x - f_mean;
      f_mean += d / static_cast<float>(i + 1);
      f_m2 += (x - f_mean) * d;
    }
    // Rounding could leave the sum slightly below 0, and the fmax keeps the square root from
    // turning that into NaN. Each case has at least two weights, so the divisor is not 0.
    EXPECT_EQ(r->values[1], std::sqrt(std::fmax(f_m2 / static_cast<float>(c.weights.size() - 1), 0.0f)));
  }
}

}  // namespace
}  // namespace qn::telemetry
