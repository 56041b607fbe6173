/*
 * Checks that an attribution report takes only as many values as its shape holds, that its
 * statistics separate finite from non-finite numbers, and that draining graph-flow reports empties
 * the buffer. An OpCapture is set up before the calls under test, and the operations it saw are
 * then compared by name and shape. Refused input must throw qn::Panic and leave no recorded
 * operation.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "telemetry/attribution.h"
#include "tensor/op_capture.h"
#include "util/panic.h"

namespace qn::telemetry {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Reduces the records to their names in recorded order, so one comparison checks the number and
// order of operations.
std::vector<std::string> names(const std::vector<tensor::optest::OpRecord>& ops) {
  std::vector<std::string> out;
  for (const auto& o : ops) out.push_back(o.op);
  return out;
}

TEST(AttributionReport, CountsValuesAndReportsShape) {
  tensor::optest::OpCapture capture;
  AttributionMetadata meta{"saliency", "layer0", std::nullopt, 4, {}};
  const AttributionReport r = AttributionReport::make(meta, 2, 2, {1.0f, -2.0f, 0.0f, kNaN});
  EXPECT_EQ(r.rows, 2u);
  EXPECT_EQ(r.cols, 2u);
  EXPECT_EQ(r.values.size(), 4u);
  EXPECT_EQ(r.metadata.layer, "layer0");
  const AttributionStats s = attribution_stats(r.values);
  EXPECT_EQ(s.finite, 3u);
  EXPECT_EQ(s.non_finite, 1u);
  EXPECT_EQ(s.positive, 1u);
  EXPECT_EQ(s.negative, 1u);
  EXPECT_EQ(s.zero, 1u);
  // The finite values are 1, -2 and 0, so the sum is -1 and the absolute sum 3, each divided by 3.
  // NaN raises only non_finite and must stay out of the sums and max_abs.
  EXPECT_DOUBLE_EQ(s.sum / s.finite, -1.0 / 3.0);
  EXPECT_DOUBLE_EQ(s.abs_sum / s.finite, 1.0);
  EXPECT_EQ(s.max_abs, 2.0f);
  // Only building the report is recorded; computing the statistics adds no operation.
  ASSERT_EQ(names(capture.ops()), std::vector<std::string>{"attribution_report_new"});
  EXPECT_EQ(capture.ops()[0].input, (std::vector<std::size_t>{2, 2}));
  EXPECT_EQ(capture.ops()[0].output, (std::vector<std::size_t>{4}));
}

TEST(AttributionReport, RefusesValuesThatDoNotMatchShape) {
  // The rows cover one value too few (8 for 9), a value for a shape with no cells, and a shape
  // whose product does not fit in 64 bits.
  const std::tuple<std::uint64_t, std::uint64_t, std::size_t> cases[] = {
      {3, 3, 8}, {0, 5, 1}, {UINT64_MAX, 2, 0}};
  for (const auto& [rows, cols, n] : cases) {
    tensor::optest::OpCapture capture;
    try {
      AttributionReport::make({}, rows, cols, std::vector<float>(n, 1.0f));
      // Reached only when make did not throw, which means that a bad shape was accepted.
      ADD_FAILURE() << "accepted " << n << " values for " << rows << " x " << cols;
    } catch (const qn::Panic& p) {
      const std::string text = p.what();
      EXPECT_NE(text.find("values do not match shape"), std::string::npos) << text;
      EXPECT_NE(text.find(std::to_string(n) + " values"), std::string::npos) << text;
    }
    EXPECT_TRUE(names(capture.ops()).empty());
  }
  // A shape with zero rows is valid as long as it comes with no values.
  EXPECT_EQ(AttributionReport::make({}, 0, 7, {}).values.size(), 0u);
}

TEST(AttributionReport, ExtrasReplaceAndStayInKeyOrder) {
  AttributionMetadata meta;
  meta.insert_extra("b", tensor::MetaValue::uint(1));
  meta.insert_extra("a", tensor::MetaValue::string("x"));
  meta.insert_extra("b", tensor::MetaValue::uint(2));
  // The second insert under "b" replaces the first, so two entries remain, and "a" comes first
  // although it was added later.
  ASSERT_EQ(meta.extras.size(), 2u);
  EXPECT_EQ(meta.extras.begin()->first, "a");
  EXPECT_EQ(meta.extras.at("b").as_uint(), 2u);
}

TEST(GraphFlow, EnergyAndDrain) {
  GraphFlowReport a{"dense", {{1, 2.0f, -3.0f}, {2, 0.5f, 4.0f}}, GraphFlowRoundtable{}, 1, 0};
  GraphFlowReport b{"conv", {}, std::nullopt, 2, 3};
  // The expected 8 is 2 x 3 + 0.5 x 4; the minus sign of -3 does not reduce it.
  EXPECT_EQ(graph_flow_energy(a), 8.0f);
  EXPECT_EQ(graph_flow_energy(b), 0.0f);
  std::vector<GraphFlowReport> buffer = {a, b};
  tensor::optest::OpCapture capture;
  const std::vector<GraphFlowReport> drained = graph_flow_drain(buffer);
  ASSERT_EQ(drained.size(), 2u);
  EXPECT_EQ(drained[0].name, "dense");
  EXPECT_EQ(drained[1].name, "conv");
  EXPECT_TRUE(buffer.empty());
  // Draining an empty buffer is allowed and still recorded, with both input sizes zero.
  EXPECT_TRUE(graph_flow_drain(buffer).empty());
  ASSERT_EQ(names(capture.ops()), (std::vector<std::string>{"graph_flow_drain", "graph_flow_drain"}));
  EXPECT_EQ(capture.ops()[0].input, (std::vector<std::size_t>{2, 2}));
  EXPECT_EQ(capture.ops()[0].output, (std::vector<std::size_t>{2}));
  EXPECT_EQ(capture.ops()[1].input, (std::vector<std::size_t>{0, 0}));
}

}  // namespace
}  // namespace qn::telemetry
