// Sparse kernels, repression fields, the semantic bridge and the concept
// distributions.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desire_fixtures.h"
#include "nn/module/execution.h"
#include "nn/language/geometry.h"
#include "tensor/op_capture.h"

namespace qn::nn {
namespace {

using desiretest::modulo_bridge;
using tensor::optest::OpCapture;

// Checks the data that the desire step reads: kernel rows as smoothed log-probabilities, validated
// repression fields and bridges, and the concept distributions made from a hint or a token window.
// Most tests walk a table of inputs and compare values, counts and backend labels, and several
// also read the operations seen by an OpCapture. Window hints pass through the bridge's window
// distribution before they become a concept distribution, and the tests check the two stages both
// apart and together.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// Equals 2^-23, the gap between 1 and the next float. In the expected tables it is the small share
// left to a concept whose own mass is 0.
constexpr float kEps32 = 1.1920929e-7f;

std::string error_text(const tensor::TensorError& e) { return e.message(); }

TEST(SparseKernel, RowsBecomeSmoothedLogProbabilities) {
  struct Case {
    std::vector<float> weights;
    std::vector<float> want;  // stored log-probabilities
  };
  // Each weight gains epsilon and the sum gains entries x epsilon: {3, 1} gives (3 + 1e-6) / (4 +
  // 2e-6) for the first entry. An all-zero row becomes uniform by the same rule, 1e-6 / 2e-6 =
  // 0.5. In the last case the sum overflows a float, and the zero weight ends at 1e-6.
  const Case cases[] = {
      {{0, 0}, {std::log(0.5f), std::log(0.5f)}},
      {{3, 1}, {std::log((3 + 1e-6f) / (4 + 2e-6f)), std::log((1 + 1e-6f) / (4 + 2e-6f))}},
      {{5}, {std::log(1.0f)}},
      {{}, {}},
      // Finite weights whose f32 sum overflows still share the row.
      {{3e38f, 3e38f}, {std::log(0.5f), std::log(0.5f)}},
      {{3e38f, 1e38f, 0}, {std::log(0.75f), std::log(0.25f), std::log(1e-6f)}},
  };
  for (const Case& c : cases) {
    std::vector<SparseKernel::Entry> row;
    // Columns start at 10, so a row that stored positions in place of column numbers would fail.
    for (std::size_t i = 0; i < c.weights.size(); ++i) row.push_back({10 + i, c.weights[i]});
    const auto k = SparseKernel::from_rows({row}, 1e-6f);
    ASSERT_TRUE(k.has_value());
    ASSERT_EQ(k->row(0).size(), c.want.size());
    for (std::size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(k->row(0)[i].first, 10 + i);
      EXPECT_NEAR(k->row(0)[i].second, c.want[i], 1e-6f);
    }
    // The default is ln(epsilon), about -13.8, whatever the row holds, including an empty one.
    EXPECT_FLOAT_EQ(k->default_value(), std::log(1e-6f));
  }
}

// Both entries for column 2 count towards the row sum of 4, but a lookup returns the first, so the
// value is near ln(1/4) and not ln(3/4).
TEST(SparseKernel, LookupsTakeTheFirstEntryAndTheDefault) {
  const auto k = SparseKernel::from_rows({{{2, 1.0f}, {2, 3.0f}}, {}}, 1e-6f);
  ASSERT_TRUE(k.has_value());
  EXPECT_NEAR(k->value(0, 2), std::log((1 + 1e-6f) / (4 + 2e-6f)), 1e-6f);
  EXPECT_EQ(k->value(0, 5), k->default_value());
  EXPECT_EQ(k->value(1, 0), k->default_value());
  // A row beyond the kernel reads as the default and is not an error, so callers get the same
  // answer as for a missing column.
  EXPECT_EQ(k->value(7, 0), k->default_value());  // row out of range
}

TEST(SparseKernel, EventsPerRow) {
  OpCapture capture;
  ASSERT_TRUE(SparseKernel::from_rows({{{0, 1.0f}, {1, 2.0f}}, {}}, 1e-6f));
  std::vector<tensor::optest::OpRecord> rows;
  // Filtered by name, because building a row may record other operations as well.
  for (const auto& op : capture.ops()) {
    if (op.op == "sparse_kernel_probability_row") rows.push_back(op);
  }
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].input, (std::vector<std::size_t>{2}));
  // An empty row still sends its event, with length 0, so there is one event per row.
  EXPECT_EQ(rows[1].input, (std::vector<std::size_t>{0}));
  EXPECT_EQ(rows[1].output, (std::vector<std::size_t>{0}));
}

// Several inputs break two rules at once. The expected message shows which check comes first, so
// reordering the checks in the constructors breaks this test.
TEST(GeometryConstruction, FirstOffendingItemDecides) {
  struct Case {
    const char* name;
    tensor::Status result;
    const char* text;
  };
  using Rows = std::vector<std::vector<SparseKernel::Entry>>;
  auto kernel = [](Rows rows) { return SparseKernel::from_rows(rows, 1e-6f); };
  // Drops the value and keeps the error, which lets results of different types share one table.
  auto status = [](auto r) -> tensor::Status {
    if (!r) return tensor::fail(r.error());
    return {};
  };
  // Marginals are filled with 0.5, so a failure comes from the lengths or from the couplings
  // passed in.
  auto bridge = [&](std::vector<std::vector<SemanticBridge::Coupling>> couplings, std::size_t marginals,
                    std::size_t concepts, std::size_t kernel_rows) {
    return status(SemanticBridge::create(std::move(couplings), std::vector<float>(marginals, 0.5f),
                                         std::vector<float>(concepts, 0.5f),
                                         *SparseKernel::from_rows(Rows(kernel_rows), 1e-6f), 1e-6f));
  };
  // Entries are checked in order: {1, NaN, -1} fails on the NaN and {1, -1, inf} on the -1. Within
  // one coupling the index comes before the value, as {2, NaN} over two concepts shows. The empty
  // bridge also has wrong marginal and kernel lengths, yet the missing symbols are reported.
  const Case cases[] = {
      {"negative weight", status(kernel({{{0, 1}, {1, -0.5f}}})), "kernel weight must be non-negative"},
      {"infinite weight", status(kernel({{{0, kInf}}})), "kernel weight must be finite"},
      {"negative before infinite", status(kernel({{{0, -1}, {1, kInf}}})), "kernel weight must be non-negative"},
      {"infinite before negative", status(kernel({{{0, kNaN}, {1, -1}}})), "kernel weight must be finite"},
      {"later row", status(kernel({{{0, 1}}, {{0, -2}}})), "kernel weight must be non-negative"},
      {"vocabulary", status(SymbolGeometry::create(*kernel({{}, {}}), *kernel({{}}))),
       "syntactic and paradigm kernels must share vocabulary"},
      {"repression NaN", status(RepressionField::create({1, kNaN, -1})), "repression must be finite"},
      {"repression negative", status(RepressionField::create({1, -1, kInf})), "repression values must be non-negative"},
      {"no symbols", bridge({}, 3, 0, 5), "semantic bridge requires at least one symbol"},
      {"marginals", bridge({{}, {}}, 1, 2, 2), "row marginals must match symbol vocabulary"},
      {"empty concepts", bridge({{}}, 1, 0, 1), "concept marginal cannot be empty"},
      {"concept kernel", bridge({{}}, 1, 2, 3), "concept kernel must match semantic nodes"},
      {"concept index", bridge({{{0, 0.0f}, {2, kNaN}}}, 1, 2, 2), "concept index out of range"},
      {"coupling", bridge({{{1, kNaN}, {2, 0.0f}}}, 1, 2, 2), "log coupling must be finite"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.result.has_value()) << c.name;
    EXPECT_EQ(c.result.error().kind(), tensor::TensorError::Kind::InvalidValue) << c.name;
    EXPECT_EQ(error_text(c.result.error()), std::string("invalid value: ") + c.text) << c.name;
  }
  EXPECT_TRUE(RepressionField::create({0.0f, 2.0f}));
  // A token without couplings is valid and a log coupling may be negative. Success here also shows
  // that the helper's own values do not cause the failures above.
  EXPECT_TRUE(bridge({{{1, -3.0f}}, {}}, 2, 2, 2));
}

TEST(ConceptHintDistribution, DistributionHints) {
  struct Case {
    const char* name;
    std::vector<float> hint;
    std::size_t concepts;
    std::vector<float> want;
  };
  // Concepts beyond the end of a short hint get 1e-6 each: {2, 0} over three concepts gives the
  // third 1e-6 / 2.000001, about 5e-7, while the named zero ends at 2^-23. A full-length hint of
  // zeros has no such smoothing to share, so it becomes uniform. Infinite entries take the mass
  // and leave the others at exactly 0.
  const Case cases[] = {
      {"no hint", {}, 4, {0.25f, 0.25f, 0.25f, 0.25f}},
      {"two of three", {2, 0}, 3, {0.9999995f, kEps32, 4.9999977e-7f}},
      {"all zero, full length: uniform fallback", {0, 0, 0}, 3, {1 / 3.f, 1 / 3.f, 1 / 3.f}},
      {"all zero, shorter: the smoothing shares", {0}, 3, {kEps32, 0.5f, 0.5f}},
      {"negative clipped", {-1, 1}, 2, {kEps32, 1.0f}},
      {"NaN counts as 0", {kNaN, 1}, 2, {kEps32, 1.0f}},
      {"longer than the concepts: the rest ignored", {1, 1, 50, kNaN}, 2, {0.5f, 0.5f}},
      {"+inf takes the whole mass", {kInf, 1, 0}, 3, {1.0f, 0.0f, 0.0f}},
      {"two +inf share it", {kInf, kInf}, 2, {0.5f, 0.5f}},
      {"finite values whose sum overflows", {3e38f, 1e38f}, 2, {0.75f, 0.25f}},
      {"overflowing sum beside the smoothing", {3e38f, 3e38f}, 3, {0.5f, 0.5f, kEps32}},
  };
  for (const Case& c : cases) {
    const SemanticBridge bridge = modulo_bridge(c.concepts, c.concepts);
    OpCapture capture;
    const std::vector<float> got = concept_hint_distribution(ConceptHint{ConceptHint::Distribution{c.hint}}, bridge);
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    // The tolerance lies just below 2^-23, so an expected 0 and an expected floor value cannot be
    // mistaken for each other.
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-7f) << c.name << " " << i;
    bool seen = false;
    for (const auto& op : capture.ops()) {
      if (op.op != "concept_hint_distribution") continue;
      seen = true;
      // The recorded input length is that of the hint as given, even where the values past the
      // last concept are ignored.
      EXPECT_EQ(op.input, (std::vector<std::size_t>{c.hint.size(), c.concepts})) << c.name;
      EXPECT_EQ(op.output, (std::vector<std::size_t>{1, c.concepts})) << c.name;
    }
    EXPECT_TRUE(seen) << c.name;
  }
}

TEST(ConceptHintDistribution, RunsOnTheContextRoute) {
  // Built before the capture opens; otherwise the kernel row events would appear in the exact list
  // compared at the end.
  const SemanticBridge bridge = modulo_bridge(2, 2);
  ExecutionContext ctx;
  ctx.tensor_util = 1;
  auto guard = ExecutionContext::enter(ctx);
  OpCapture capture;
  const auto got = concept_hint_distribution(ConceptHint{ConceptHint::Distribution{{1, 3}}}, bridge);
  EXPECT_NEAR(got[0], 0.25f, 1e-6f);
  std::vector<std::string> ops;
  for (const auto& op : capture.ops()) ops.push_back(op.op);
  // The order shows the stages: clip negatives, divide by the sum of 4, then report the finished
  // distribution.
  EXPECT_EQ(ops, (std::vector<std::string>{"relu", "scale", "concept_hint_distribution"}));
}

TEST(SemanticBridgeWindow, PathsCountsAndLabels) {
  // Four tokens over two concepts: token t couples to concept t % 2 with weight e^0 = 1.
  const SemanticBridge bridge = modulo_bridge(4, 2);
  struct Case {
    const char* name;
    std::vector<TokenWeight> window;
    float smoothing;
    std::vector<float> want;
    bool fallback;
    std::uint64_t pairs, out_of_range, non_positive;
  };
  // Tokens 0 and 2 feed concept 0, tokens 1 and 3 concept 1. A skipped weight of 0 leaves 1e-6 on
  // each concept, a total of 2e-6, which is enough to be shared out without the fallback. Token 4
  // is the first one outside the vocabulary. A NaN weight is still counted as a pair, but the
  // result is uniform.
  const Case cases[] = {
      {"two tokens", {{0, 1.0f}, {1, 3.0f}}, 0.0f, {0.25f, 0.75f}, false, 2, 0, 0},
      {"weight 0 under smoothing", {{1, 0.0f}}, 1e-6f, {0.5f, 0.5f}, false, 0, 0, 1},
      {"token V", {{4, 1.0f}, {2, 2.0f}}, 0.0f, {1.0f, kEps32}, false, 1, 1, 0},
      {"empty window, no smoothing", {}, 0.0f, {0.5f, 0.5f}, true, 0, 0, 0},
      {"negative and out of range only", {{9, 1.0f}, {0, -1.0f}}, 0.0f, {0.5f, 0.5f}, true, 0, 1, 1},
      {"NaN weight: uniform", {{0, kNaN}, {1, 1.0f}}, 1e-6f, {0.5f, 0.5f}, true, 2, 0, 0},
      {"+inf weight takes the mass", {{0, kInf}, {1, 1.0f}}, 1e-6f, {1.0f, 0.0f}, false, 2, 0, 0},
      {"finite weights whose sum overflows", {{0, 3e38f}, {1, 1e38f}}, 1e-6f, {0.75f, 0.25f}, false, 2, 0, 0},
  };
  for (const Case& c : cases) {
    const SemanticWindowDistribution r = semantic_bridge_window_distribution(bridge, c.window, c.smoothing);
    ASSERT_EQ(r.distribution.size(), 2u) << c.name;
    for (std::size_t i = 0; i < 2; ++i) EXPECT_NEAR(r.distribution[i], c.want[i], 1e-6f) << c.name;
    EXPECT_EQ(r.uniform_fallback, c.fallback) << c.name;
    // Each token has one coupling in this bridge, so pairs equals the number of tokens that were
    // not skipped.
    EXPECT_EQ(r.pairs, c.pairs) << c.name;
    EXPECT_EQ(r.skipped_out_of_range, c.out_of_range) << c.name;
    EXPECT_EQ(r.skipped_non_positive, c.non_positive) << c.name;
    EXPECT_EQ(r.empty_window, c.window.empty()) << c.name;
    EXPECT_EQ(r.sparse_scan_backend, "semantic_cpu");
    EXPECT_EQ(r.scan, "sparse_semantic_window_scan");
    // The uniform result needs no scaling, hence the scale backend "none"; otherwise the labels
    // describe a CPU scan followed by a scale.
    if (c.fallback) {
      EXPECT_EQ(r.backend, "semantic_cpu") << c.name;
      EXPECT_EQ(r.requested_backend, "auto") << c.name;
      EXPECT_EQ(r.scale_backend, "none") << c.name;
      EXPECT_EQ(r.strategy, "uniform_fallback") << c.name;
    } else {
      EXPECT_EQ(r.backend, "hybrid") << c.name;
      EXPECT_EQ(r.strategy, "sparse_window_accumulate_then_scale") << c.name;
    }
  }
}

TEST(SemanticBridgeWindow, ConceptHintWindowCopiesTheDistribution) {
  const SemanticBridge bridge = modulo_bridge(4, 2);
  OpCapture capture;
  // Token 0 puts 1 on concept 0, while tokens 3 and 1 put 1 + 2 on concept 1, which gives 0.25 and
  // 0.75.
  const auto got = concept_hint_distribution(ConceptHint{ConceptHint::Window{{{0, 1.0f}, {3, 1.0f}, {1, 2.0f}}}}, bridge);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NEAR(got[0], 0.25f, 1e-5f);
  EXPECT_NEAR(got[1], 0.75f, 1e-5f);
  std::vector<tensor::optest::OpRecord> mine;
  for (const auto& op : capture.ops()) {
    if (op.op == "semantic_bridge_window_distribution" || op.op == "concept_hint_distribution") mine.push_back(op);
  }
  ASSERT_EQ(mine.size(), 2u);
  // The window event comes first and records window length, vocabulary and concepts. The hint
  // event that follows has no vocabulary size.
  EXPECT_EQ(mine[0].input, (std::vector<std::size_t>{3, 4, 2}));
  EXPECT_EQ(mine[1].op, "concept_hint_distribution");
  EXPECT_EQ(mine[1].input, (std::vector<std::size_t>{3, 2}));
}

TEST(ExpectedLogCoupling, WeightsFloorAndVanishingWeights) {
  std::vector<std::vector<SemanticBridge::Coupling>> couplings = {{{0, -1.0f}, {1, -3.0f}}, {}};
  auto bridge = SemanticBridge::create(couplings, {0.5f, 0.5f}, {0.5f, 0.5f},
                                       *SparseKernel::from_rows({{}, {}}, 1e-6f), 1e-6f);
  ASSERT_TRUE(bridge);
  const float floor = std::log(1e-6f);
  const float c1[] = {0.5f, 0.5f}, c2[] = {0.0f, 0.0f}, c3[] = {1.0f, -4.0f};
  // Equal weights give 0.5 x -1 + 0.5 x -3 = -2. Zero weights leave nothing to average, so the
  // floor is returned, and the weight of -4 counts as 0, which leaves -1 from the first coupling.
  EXPECT_FLOAT_EQ(bridge->expected_log_coupling(0, c1), -2.0f);
  EXPECT_FLOAT_EQ(bridge->expected_log_coupling(0, c2), floor);
  EXPECT_FLOAT_EQ(bridge->expected_log_coupling(0, c3), -1.0f);
  EXPECT_FLOAT_EQ(bridge->expected_log_coupling(1, c1), floor);  // no couplings: the floor
}

TEST(ScaleDistribution, ScalesOnTheRouteOrTheCpu) {
  auto ok = scale_distribution({1.0f, 2.0f}, 0.5f);
  EXPECT_EQ(ok.values, (std::vector<float>{0.5f, 1.0f}));
  EXPECT_EQ(ok.backend, "auto");
  // A non-finite factor fails the tensor scale: the CPU takes over.
  auto cpu = scale_distribution({1.0f, 0.0f}, kInf);
  EXPECT_EQ(cpu.backend, "cpu");
  // Checks the first value alone: 0 x inf is NaN in IEEE arithmetic and would not equal anything.
  EXPECT_EQ(cpu.values[0], kInf);
  auto empty = scale_distribution({}, 2.0f);
  EXPECT_TRUE(empty.values.empty());
  EXPECT_EQ(empty.backend, "auto");
}

}  // namespace
}  // namespace qn::nn
