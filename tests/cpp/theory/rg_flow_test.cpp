/*
 * Builds renormalisation-flow lattices by explicit Euler steps of a beta function and checks what
 * they hold. A lattice comes either from a start, a step and a step count or from a Mellin grid,
 * and a counting stub supplies the beta function so that the tests can see how often it ran. The
 * finished lattice is read through its public nodes and two queries: the search for nodes of small
 * beta norm, which also records an operation, and the Mellin projection, which needs a stored
 * series. Many float results are compared exactly, so the order of operations matters.
 */
#include "theory/rg_flow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tensor/op_capture.h"

namespace {

using qn::frac::Complex;
using qn::frac::MellinLogGrid;
using qn::theory::BetaFunction;
using qn::theory::RgFlowLattice;
using qn::tensor::optest::OpCapture;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A beta function that counts its calls and answers `answer(call, couplings)`.
struct CountingBeta {
  int calls = 0;
  std::function<std::vector<float>(int, float, const std::vector<float>&)> answer;
  // The returned function points to this object instead of copying it, so the object must stay
  // alive and in place while the lattice is built. The count can therefore be read here
  // afterwards.
  BetaFunction fn() {
    return [this](float t, const std::vector<float>& g) { return answer(calls++, t, g); };
  }
};

std::vector<float> zeros_like(int, float, const std::vector<float>& g) { return std::vector<float>(g.size(), 0.0f); }

// Sample k is 1/(k+1) + i*k/8, so no two samples are alike. The result of create is dereferenced
// unchecked, so callers must pass arguments that it accepts.
MellinLogGrid grid_of(std::size_t n, float log_start, float log_step) {
  std::vector<Complex> samples;
  for (std::size_t k = 0; k < n; ++k) samples.push_back({1.0f / static_cast<float>(k + 1), 0.125f * k});
  return *MellinLogGrid::create(std::move(samples), log_start, log_step);
}

TEST(RgFlowLattice, ChecksFailBeforeTheBetaFunctionRuns) {
  struct Case {
    float log_start, log_step;
    std::size_t steps;
    std::vector<float> couplings;
    const char* error;
  };
  // Rows with several bad arguments fix the order of the checks. The first is wrong in all four
  // and must name the start; the one with 0 steps and no couplings must name the steps.
  const Case cases[] = {
      {kNaN, 0.0f, 0, {}, "log_start must be finite"},
      {kInf, 0.5f, 3, {1.0f}, "log_start must be finite"},
      {0.0f, 0.0f, 3, {1.0f}, "log_step must be positive and finite"},
      {0.0f, -0.5f, 3, {1.0f}, "log_step must be positive and finite"},
      {0.0f, kNaN, 3, {1.0f}, "log_step must be positive and finite"},
      {0.0f, kInf, 3, {1.0f}, "log_step must be positive and finite"},
      {0.0f, 0.5f, 0, {}, "RG flow requires at least one lattice step"},
      {0.0f, 0.5f, 3, {}, "at least one coupling is required"},
  };
  for (const Case& c : cases) {
    CountingBeta beta{0, zeros_like};
    const auto l = RgFlowLattice::new_with_beta(c.log_start, c.log_step, c.steps, c.couplings, beta.fn());
    ASSERT_FALSE(l.has_value()) << c.error;
    EXPECT_EQ(l.error().message(), c.error);
    EXPECT_EQ(beta.calls, 0) << c.error;
  }
  CountingBeta beta{0, zeros_like};
  EXPECT_TRUE(RgFlowLattice::new_with_beta(0.0f, std::numeric_limits<float>::denorm_min(), 2, {1.0f}, beta.fn()));
}

TEST(RgFlowLattice, WrongBetaLengthStopsTheBuild) {
  struct Case {
    int failing_call;
    std::size_t answered;
  };
  const Case cases[] = {{0, 3}, {2, 1}, {1, 0}};
  for (const Case& c : cases) {
    CountingBeta beta{0, [&c](int call, float, const std::vector<float>& g) {
                        return std::vector<float>(call == c.failing_call ? c.answered : g.size(), 0.5f);
                      }};
    const auto l = RgFlowLattice::new_with_beta(0.0f, 0.5f, 6, {1.0f, 2.0f}, beta.fn());
    ASSERT_FALSE(l.has_value());
    EXPECT_EQ(l.error().message(),
              "beta function returned " + std::to_string(c.answered) + " entries, expected 2");
    // The bad answer is the last one asked for: a failure at call index 2 leaves the count at 3,
    // not 6.
    EXPECT_EQ(beta.calls, c.failing_call + 1);
  }
}

TEST(RgFlowLattice, EulerStepsAndAccumulatedScales) {
  CountingBeta beta{0, [](int, float t, const std::vector<float>& g) {
                      return std::vector<float>{-g[0], t};
                    }};
  const float step = 0.1f;
  const auto l = RgFlowLattice::new_with_beta(0.3f, step, 12, {1.0f, 0.0f}, beta.fn());
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(beta.calls, 12);
  ASSERT_EQ(l->len(), 12u);
  // Repeats the recurrence with the same float operations in the same order, since nodes are
  // compared exactly. The first node is (1, 0) at 0.3 with beta (-1, 0.3); the next is about (0.9,
  // 0.03) at 0.4.
  float g0 = 1.0f, g1 = 0.0f, t = 0.3f;
  for (std::size_t i = 0; i < l->len(); ++i) {
    const auto& node = l->nodes[i];
    EXPECT_EQ(node.couplings, (std::vector<float>{g0, g1})) << i;
    EXPECT_EQ(node.beta, (std::vector<float>{-g0, t})) << i;
    EXPECT_EQ(node.log_scale, t) << i;
    EXPECT_EQ(node.scale, std::exp(t)) << i;
    // Both entries come from the state before the step; advancing g0 or t first would give a
    // different integration scheme.
    const float b0 = -g0, b1 = t;
    g0 = b0 * step + g0;
    g1 = b1 * step + g1;
    t = t + step;
  }
  EXPECT_NE(l->nodes[11].log_scale, 11.0f * step + 0.3f);  // repeated addition, not the index
  EXPECT_FALSE(l->mellin_series.has_value());
  EXPECT_EQ(l->log_start, 0.3f);
  EXPECT_EQ(l->log_step, step);
}

TEST(RgFlowLattice, SingleStepAndZeroBeta) {
  CountingBeta one{0, [](int, float, const std::vector<float>& g) { return std::vector<float>(g.size(), 7.0f); }};
  const auto single = RgFlowLattice::new_with_beta(0.0f, 0.5f, 1, {2.0f}, one.fn());
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(one.calls, 1);
  // A node holds the couplings before its own step; taking the step would have given 2 + 0.5 * 7 =
  // 5.5.
  EXPECT_EQ(single->nodes[0].couplings, std::vector<float>{2.0f});

  CountingBeta zero{0, zeros_like};
  const auto flat = RgFlowLattice::new_with_beta(-1.0f, 0.25f, 5, {0.5f, -0.5f}, zero.fn());
  ASSERT_TRUE(flat.has_value());
  for (const auto& n : flat->nodes) EXPECT_EQ(n.couplings, (std::vector<float>{0.5f, -0.5f}));
  // Each norm is 0 and the comparison is inclusive, so even a tolerance of 0 finds all five nodes.
  EXPECT_EQ(flat->fixed_points(0.0f).size(), 5u);
}

TEST(RgFlowLattice, BetaNorm) {
  qn::theory::RgFlowNode node{{1.0f, 1.0f}, {3.0f, 4.0f}, 0.0f, 1.0f};
  EXPECT_EQ(node.beta_norm(), 5.0f);
  // An empty beta gives negative zero, which compares equal to 0.0f, so the sign needs a check of
  // its own.
  node.beta = {};
  EXPECT_EQ(node.beta_norm(), 0.0f);
  EXPECT_TRUE(std::signbit(node.beta_norm()));
  node.beta = {kNaN};
  EXPECT_TRUE(std::isnan(node.beta_norm()));
}

TEST(RgFlowLattice, BetaNormOfEntriesWhoseSquaresLeaveTheFloatRange) {
  // The f32 squares overflow or underflow although the norm is an ordinary float;
  // the norm was infinite (or 0), so such a node never counted as a fixed point.
  const std::vector<std::vector<float>> cases{
      {3e20f, 3e20f}, {1e38f, -2e38f, 5e37f}, {1e-25f, 1e-25f}, {3e-20f, 0.0f, -4e-20f}, {1e30f, 1e-30f}};
  for (const auto& beta : cases) {
    qn::theory::RgFlowNode node{std::vector<float>(beta.size(), 1.0f), beta, 0.0f, 1.0f};
    // The reference sums in double, where the squares fit: 3e20 squared is 9e40, above the float
    // limit of about 3.4e38, and 1e-25 squared is 1e-50, below the smallest float denormal.
    double want = 0.0;
    for (float b : beta) want += static_cast<double>(b) * b;
    want = std::sqrt(want);
    EXPECT_NEAR(node.beta_norm(), want, want * 1e-6) << beta[0];
  }
  qn::theory::RgFlowNode beyond{{1.0f, 1.0f}, {3e38f, 3e38f}, 0.0f, 1.0f};
  EXPECT_EQ(beyond.beta_norm(), kInf);

  CountingBeta big{0, [](int, float, const std::vector<float>&) { return std::vector<float>{3e20f, -3e20f}; }};
  const auto lattice = RgFlowLattice::new_with_beta(0.0f, 0.5f, 2, {1.0f, 1.0f}, big.fn());
  ASSERT_TRUE(lattice.has_value());
  // Both nodes have norm 3e20 * sqrt(2), about 4.24e20, which lies between the two tolerances.
  EXPECT_EQ(lattice->fixed_points(1e21f).size(), 2u);
  EXPECT_TRUE(lattice->fixed_points(4e20f).empty());
}

TEST(RgFlowLattice, FixedPointsAndTheirEvent) {
  // Beta norms 1, 3, 2, NaN at steps 0..3.
  const std::vector<std::vector<float>> answers{{1.0f, 0.0f}, {0.0f, 3.0f}, {0.0f, -2.0f}, {kNaN, 0.0f}};
  CountingBeta beta{0, [&answers](int call, float, const std::vector<float>&) { return answers[call]; }};
  // Start 0 and step 1 make each log scale equal to its step index, which the loop below uses to
  // look up the node.
  const auto l = RgFlowLattice::new_with_beta(0.0f, 1.0f, 4, {0.5f, 0.25f}, beta.fn());
  ASSERT_TRUE(l.has_value());
  struct Case {
    float tolerance;
    std::vector<float> log_scales;
  };
  // A tolerance of 2 takes the norms 1 and 2 but not 3. An infinite one takes all nodes except the
  // one with a NaN norm, as ordered comparisons with NaN are false; a NaN tolerance finds nothing
  // for the same reason.
  const Case cases[] = {
      {0.5f, {}}, {1.0f, {0.0f}}, {2.0f, {0.0f, 2.0f}}, {100.0f, {0.0f, 1.0f, 2.0f}},
      {kInf, {0.0f, 1.0f, 2.0f}}, {-1.0f, {}}, {kNaN, {}},
  };
  for (const Case& c : cases) {
    // A fresh capture per tolerance, opened after the lattice is built, sees just the one
    // operation of this query.
    OpCapture capture;
    const auto fps = l->fixed_points(c.tolerance);
    std::vector<float> found;
    for (const auto& fp : fps) {
      found.push_back(fp.log_scale);
      const auto& node = l->nodes[static_cast<std::size_t>(fp.log_scale)];
      EXPECT_EQ(fp.couplings, node.couplings);
      EXPECT_EQ(fp.scale, node.scale);
    }
    EXPECT_EQ(found, c.log_scales) << c.tolerance;
    const auto ops = capture.ops();
    ASSERT_EQ(ops.size(), 1u) << c.tolerance;
    EXPECT_EQ(ops[0].op, "rg_flow_fixed_points");
    EXPECT_EQ(ops[0].input, (std::vector<std::size_t>{4, 2}));
    EXPECT_EQ(ops[0].output, (std::vector<std::size_t>{fps.size(), 2}));
  }
  OpCapture capture;
  // With no nodes there is no coupling count to read: the input shape is 0 by 0, yet the output
  // width is 1.
  EXPECT_TRUE(RgFlowLattice{}.fixed_points(1.0f).empty());
  EXPECT_EQ(capture.ops()[0].input, (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(capture.ops()[0].output, (std::vector<std::size_t>{0, 1}));
}

TEST(RgFlowLattice, FromMellinGridKeepsTheSeries) {
  const MellinLogGrid grid = grid_of(7, -0.5f, 0.2f);
  CountingBeta beta{0, zeros_like};
  const auto l = RgFlowLattice::from_mellin_grid(grid, {1.0f}, beta.fn());
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(beta.calls, 7);
  EXPECT_EQ(l->len(), 7u);
  EXPECT_EQ(l->log_start, -0.5f);
  EXPECT_EQ(l->log_step, 0.2f);
  ASSERT_TRUE(l->mellin_series.has_value());
  EXPECT_EQ(*l->mellin_series, grid.weighted());
  CountingBeta none{0, zeros_like};
  EXPECT_EQ(RgFlowLattice::from_mellin_grid(grid, {}, none.fn()).error().message(),
            "at least one coupling is required");
}

TEST(RgFlowLattice, MellinProjectionEqualsTheGridTransform) {
  const MellinLogGrid grid = grid_of(9, -1.0f, 0.3f);
  CountingBeta beta{0, zeros_like};
  const auto l = RgFlowLattice::from_mellin_grid(grid, {1.0f}, beta.fn());
  ASSERT_TRUE(l.has_value());
  const std::vector<Complex> s{{0.5f, 0.0f}, {1.25f, -2.0f}, {-0.75f, 3.5f}};
  const auto many = l->evaluate_mellin_many(s);
  ASSERT_TRUE(many.has_value());
  ASSERT_EQ(many->size(), s.size());
  for (std::size_t j = 0; j < s.size(); ++j) {
    const Complex expected = *grid.evaluate(s[j]);
    EXPECT_EQ(*l->evaluate_mellin(s[j]), expected) << j;
    EXPECT_EQ((*many)[j], expected) << j;
  }
  const auto overflow = l->evaluate_mellin({400.0f, 0.0f});
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error().message().rfind("z value is not finite", 0), 0u) << overflow.error().message();
  // One failing point fails the whole batch, although the first point can be evaluated on its own.
  const std::vector<Complex> mixed{{0.5f, 0.0f}, {400.0f, 0.0f}};
  EXPECT_FALSE(l->evaluate_mellin_many(mixed).has_value());
}

TEST(RgFlowLattice, ProjectionWithoutSeries) {
  CountingBeta beta{0, zeros_like};
  const auto l = RgFlowLattice::new_with_beta(0.0f, 0.5f, 3, {1.0f}, beta.fn());
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->evaluate_mellin({1.0f, 0.0f}).error().message(), "Mellin projection unavailable for this flow");
  EXPECT_EQ(l->evaluate_mellin_many(std::vector<Complex>{{1.0f, 0.0f}}).error().message(),
            "Mellin projection unavailable for this flow");
  // An empty batch succeeds even without a series, as there is nothing to project.
  EXPECT_TRUE(l->evaluate_mellin_many({})->empty());
  // Hand-made lattices with a series are checked as the grid would be.
  RgFlowLattice odd;
  // Filling the fields by hand bypasses the checks made while building, so the projection has to
  // check start and step itself.
  odd.mellin_series = std::vector<Complex>{{1.0f, 0.0f}};
  odd.log_step = 0.0f;
  EXPECT_EQ(odd.evaluate_mellin({1.0f, 0.0f}).error().message(), "log_step must be positive and finite");
  odd.log_step = 1.0f;
  odd.log_start = kNaN;
  EXPECT_EQ(odd.evaluate_mellin({1.0f, 0.0f}).error().message(), "log_start must be finite");
}

}  // namespace
