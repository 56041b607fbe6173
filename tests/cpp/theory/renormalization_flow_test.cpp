/*
 * Checks a flow of couplings over a lattice of logarithmic points: operators are registered on a
 * model, and propagation moves each coupling from point to point by its beta value times the
 * model's step. An operator may carry a resonance, whose source comes from a transform on a grid
 * and is added to beta. The tests replay the rule by hand, and cover lattice construction, error
 * order, lookups and the builders of resonance profiles. Recorded operations show that a
 * successful run reports itself and a failed one does not. Many comparisons are exact, so the
 * order of float operations matters.
 */
#include "theory/renormalization_flow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "tensor/op_capture.h"

namespace {

using qn::frac::Complex;
using qn::frac::MellinLogGrid;
using qn::theory::RGFlowModel;
using qn::theory::RGOperator;
using qn::theory::ResonanceProfile;
using qn::tensor::optest::OpCapture;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

MellinLogGrid grid_of(std::vector<Complex> samples, float log_start, float log_step) {
  auto g = MellinLogGrid::create(std::move(samples), log_start, log_step);
  EXPECT_TRUE(g.has_value());
  return *g;
}

// Two samples have an imaginary part, so a mix-up of real and imaginary parts in the transform or
// the residue product would show.
MellinLogGrid small_grid() { return grid_of({{1.0f, 0.0f}, {0.5f, 0.25f}, {0.25f, -0.5f}, {0.125f, 0.0f}}, -1.0f, 0.5f); }

RGFlowModel model_of(float log_start, float log_step, std::size_t depth) {
  auto m = RGFlowModel::create(log_start, log_step, depth);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  return *m;
}

TEST(RGFlowModel, ConstructionChecks) {
  struct Case {
    float log_start, log_step;
    std::size_t depth;
    const char* error;  // null: accepted
  };
  const float subnormal = std::numeric_limits<float>::denorm_min();
  // The depth is checked before the step, as the second row shows with both bad. The smallest
  // subnormal step counts as positive, and log_start is not checked, so a NaN start is accepted
  // and spreads to the points.
  const Case cases[] = {
      {0.0f, 0.1f, 0, "log lattice must contain at least one point"},
      {0.0f, kNaN, 0, "log lattice must contain at least one point"},
      {0.0f, 0.0f, 3, "log step must be finite and positive"},
      {0.0f, -1.0f, 3, "log step must be finite and positive"},
      {0.0f, kInf, 3, "log step must be finite and positive"},
      {0.0f, kNaN, 3, "log step must be finite and positive"},
      {0.0f, subnormal, 3, nullptr},
      {kNaN, 0.5f, 2, nullptr},
  };
  for (const Case& c : cases) {
    auto m = RGFlowModel::create(c.log_start, c.log_step, c.depth);
    if (c.error) {
      ASSERT_FALSE(m.has_value()) << c.error;
      EXPECT_EQ(m.error().message(), c.error);
    } else {
      EXPECT_TRUE(m.has_value());
    }
  }
  auto nan_start = RGFlowModel::create(kNaN, 0.5f, 2);
  EXPECT_TRUE(std::isnan(nan_start->lattice()[0]) && std::isnan(nan_start->lattice()[1]));
}

TEST(RGFlowModel, LatticePointsComeFromTheIndex) {
  const RGFlowModel m = model_of(0.1f, 0.1f, 1000);
  float accumulated = 0.1f;
  for (int i = 1; i < 1000; ++i) accumulated += 0.1f;
  // Point i is i * step + start, which rounds the product and the sum once each. Adding the step
  // repeatedly would collect rounding errors along the lattice, and the back() check below would
  // fail.
  const float from_index = 999.0f * 0.1f + 0.1f;
  EXPECT_NE(accumulated, from_index);  // the two rules differ here
  EXPECT_EQ(m.lattice().back(), from_index);
  EXPECT_EQ(m.log_step(), 0.1f);
  EXPECT_EQ(m.damping(), 0.0f);
  EXPECT_TRUE(m.operators().empty());
}

TEST(RGFlowModel, NarrativeDepthSteps) {
  struct Case {
    std::size_t depth;
    float step;
  };
  // The step is 0.618034 / depth but not less than 0.001. The switch lies between 618, where the
  // quotient is about 0.00100005, and 619, where it is about 0.00099844.
  const Case cases[] = {{1, 0.618034f}, {10, 0.618034f / 10.0f}, {618, 0.618034f / 618.0f}, {619, 0.001f},
                        {1000, 0.001f}};
  for (const Case& c : cases) {
    const auto m = RGFlowModel::narrative_depth(c.depth, 0.25f);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->log_step(), c.step) << c.depth;
    EXPECT_EQ(m->lattice().size(), c.depth);
    EXPECT_EQ(m->lattice().front(), 0.25f);
  }
  EXPECT_EQ(RGFlowModel::narrative_depth(0, 0.0f).error().message(), "log lattice must contain at least one point");
}

TEST(RGFlowModel, FromLattice) {
  // A single point has no spacing to take a step from, so the step is 1.
  EXPECT_EQ(RGFlowModel::from_lattice({2.0f})->log_step(), 1.0f);
  const auto uneven = RGFlowModel::from_lattice({0.0f, -1.0f, 5.0f});
  ASSERT_TRUE(uneven.has_value());
  // The step is the second point minus the first, here -1 - 0. Unlike create(), from_lattice()
  // accepts a negative step and keeps uneven points as given.
  EXPECT_EQ(uneven->log_step(), -1.0f);
  EXPECT_EQ(uneven->lattice(), (std::vector<float>{0.0f, -1.0f, 5.0f}));
  EXPECT_EQ(RGFlowModel::from_lattice({}).error().message(), "log lattice must contain at least one point");
}

TEST(RGFlowModel, DampingAndSampleBeta) {
  RGFlowModel m = model_of(0.0f, 0.1f, 3);
  // Damping that is negative or NaN is stored as 0, so it cannot turn into growth or spread NaN
  // into beta.
  for (float v : {-1.0f, 0.0f, kNaN}) {
    m.set_damping(v);
    EXPECT_EQ(m.damping(), 0.0f) << v;
  }
  // The operator's second argument acts as its dimension, the third as its starting coupling and
  // the fourth as the factor of the squared term. sample_beta() uses the coupling passed to it,
  // not the starting one, and sums the linear terms of all operators' contributions only as the
  // expected total below shows.
  m.register_operator(RGOperator::create("g", 3.0f, 1.0f, 0.5f, std::nullopt));
  m.register_operator(RGOperator::create("h", 4.0f, 1.0f, 0.0f, std::nullopt));
  // (0.5 * 2) * 2 + (3 - 4) * 2 = 0; damping 0.5 takes 0.5 * 2 more.
  EXPECT_EQ(*m.sample_beta(2.0f, 0, 0.0f), 0.0f);
  m.set_damping(0.5f);
  EXPECT_EQ(*m.sample_beta(2.0f, 0, 0.0f), -1.0f);
  // The index must be less than the number of operators. With two registered, index 2 is already
  // out of range, hence the message with 2 on both sides.
  EXPECT_EQ(m.sample_beta(1.0f, 2, 0.0f).error().message(), "initial couplings mismatch: expected 2, got 2");
  EXPECT_EQ(m.sample_beta(1.0f, 5, 0.0f).error().message(), "initial couplings mismatch: expected 2, got 5");
}

TEST(RGFlowModel, PropagationFollowsTheEulerRule) {
  RGFlowModel m = model_of(0.0f, 0.1f, 4);
  // Dimension 4 makes the linear factor zero, so without the other terms the coupling stays
  // exactly at 0.7. Dimension 3 gives beta = -g, and each step multiplies the coupling by 1 - 0.1
  // = 0.9.
  m.register_operator(RGOperator::create("marginal", 4.0f, 0.7f, 0.0f, std::nullopt));
  m.register_operator(RGOperator::create("relevant", 3.0f, 1.0f, 0.0f, std::nullopt));
  const auto s = qn::theory::rg_flow_propagate(m);
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->trajectories.size(), 2u);
  EXPECT_EQ(s->trajectories[0].values, (std::vector<float>{0.7f, 0.7f, 0.7f, 0.7f}));
  const std::vector<float>& r = s->trajectories[1].values;
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0], 1.0f);
  EXPECT_FLOAT_EQ(r[1], 0.9f);
  EXPECT_FLOAT_EQ(r[2], 0.81f);
  EXPECT_FLOAT_EQ(r[3], 0.729f);
  EXPECT_EQ(s->lattice, m.lattice());
}

TEST(RGFlowModel, ResonanceIsReadAtThePointReachedWithTheModelStep) {
  // Uneven points: the step is points[1] - points[0] = 0.5, not the spacing.
  auto m = RGFlowModel::from_lattice({0.0f, 0.5f, 2.0f, 2.25f});
  ASSERT_TRUE(m.has_value());
  // The resonance must be evaluated at the imaginary offset given by the lattice, so distinct
  // points give the source different arguments.
  const ResonanceProfile profile = ResonanceProfile::create(small_grid(), {0.5f, 0.0f}, {0.75f, -0.25f});
  m->register_operator(RGOperator::create("res", 3.5f, 0.2f, 0.1f, profile));
  const auto s = qn::theory::rg_flow_propagate(*m);
  ASSERT_TRUE(s.has_value());
  std::vector<float> expected{0.2f};
  for (std::size_t i = 1; i < 4; ++i) {
    const float g = expected.back();
    // The coupling is the one from the previous point, but the resonance is read at point i, the
    // one being reached. Only the real part of its value enters beta.
    const Complex rm = *profile.evaluate(m->lattice()[i]);
    const float beta = (0.1f * g) * g + (3.5f - 4.0f) * g + rm.re;
    // The fixed step 0.5 is used even between 0.5 and 2.0, where the points are 1.5 apart. The
    // terms are summed in the model's order because the vectors are compared exactly.
    expected.push_back(g + 0.5f * beta);
  }
  EXPECT_EQ(s->trajectories[0].values, expected);
}

TEST(RGFlowModel, DegenerateModels) {
  OpCapture capture;
  const RGFlowModel empty = model_of(1.0f, 0.5f, 3);
  const auto none = qn::theory::rg_flow_propagate(empty);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->trajectories.empty());
  EXPECT_EQ(none->lattice.size(), 3u);

  RGFlowModel single = model_of(0.0f, 1.0f, 1);
  // With one lattice point no step is taken, so the large coefficients and the damping have no
  // effect and the starting coupling is the whole trajectory.
  single.register_operator(RGOperator::create("a", 9.0f, 0.3f, 5.0f, std::nullopt));
  single.set_damping(2.0f);
  EXPECT_EQ(qn::theory::rg_flow_propagate(single)->trajectories[0].values, std::vector<float>{0.3f});

  const auto ops = capture.ops();
  ASSERT_EQ(ops.size(), 2u);
  EXPECT_EQ(ops[0].op, "rg_mellin_flow_propagate");
  // The input shape is lattice points by operators and the output shape is the reverse. A model
  // without operators is reported with 1 in the operator place.
  EXPECT_EQ(ops[0].input, (std::vector<std::size_t>{3, 1}));
  EXPECT_EQ(ops[0].output, (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(ops[1].input, (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(ops[1].output, (std::vector<std::size_t>{1, 1}));
}

TEST(RGFlowModel, OverflowIsKeptNotAnError) {
  RGFlowModel m = model_of(0.0f, 1.0f, 4);
  // The squared term is 1e20 * 1e20 = 1e40, above the float limit of about 3.4e38, so the first
  // step already gives infinity. Propagation goes on and returns success, so callers must test the
  // values themselves.
  m.register_operator(RGOperator::create("runaway", 4.0f, 1e20f, 1.0f, std::nullopt));
  const auto s = qn::theory::rg_flow_propagate(m);
  ASSERT_TRUE(s.has_value());
  const auto& v = s->trajectories[0].values;
  EXPECT_TRUE(std::isinf(v[1]));
  EXPECT_FALSE(std::isfinite(v[3]));
}

TEST(RGFlowModel, MellinFailureDiscardsTheRunAndEmitsNothing) {
  RGFlowModel m = model_of(0.0f, 0.5f, 5);
  m.register_operator(RGOperator::create("fine", 3.0f, 1.0f, 0.0f, std::nullopt));
  // z = exp(s * log_step) overflows for s.re = 500.
  m.register_operator(RGOperator::create("bad", 3.0f, 1.0f, 0.0f,
                                         ResonanceProfile::create(small_grid(), {500.0f, 0.0f}, {1.0f, 0.0f})));
  // The capture starts before the run, so an operation reported ahead of the failure would be seen
  // here.
  OpCapture capture;
  const auto s = qn::theory::rg_flow_propagate(m);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().kind(), qn::theory::RenormalizationFlowError::Kind::Mellin);
  // rfind with position 0 tests for a prefix, which leaves the rest of the message free.
  EXPECT_EQ(s.error().message().rfind("z value is not finite", 0), 0u) << s.error().message();
  EXPECT_TRUE(capture.ops().empty());
  EXPECT_TRUE(capture.metas().empty());
  // Sampling the failing operator at the first point reached gives the same message as the whole
  // run.
  EXPECT_EQ(m.sample_beta(1.0f, 1, m.lattice()[1]).error().message(), s.error().message());

  m = model_of(0.0f, 0.5f, 2);
  m.register_operator(RGOperator::create("fine", 3.0f, 1.0f, 0.0f, std::nullopt));
  m.register_operator(RGOperator::create("fine", 4.0f, 2.0f, 0.0f, std::nullopt));
  ASSERT_TRUE(qn::theory::rg_flow_propagate(m).has_value());
  // The capture is still the one from the failed run, so a single entry shows that only the
  // successful run reported itself. Two operators of the same name are propagated separately and
  // both count in the shapes.
  const auto ops = capture.ops();
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0].input, (std::vector<std::size_t>{2, 2}));
  EXPECT_EQ(ops[0].output, (std::vector<std::size_t>{2, 2}));
}

TEST(RGFlowModel, SolutionLookups) {
  RGFlowModel m = model_of(0.0f, 0.5f, 2);
  m.register_operator(RGOperator::create("twin", 3.0f, 1.0f, 0.0f, std::nullopt));
  m.register_operator(RGOperator::create("twin", 4.0f, 2.0f, 0.0f, std::nullopt));
  const auto s = qn::theory::rg_flow_propagate(m);
  ASSERT_TRUE(s.has_value());
  // With duplicate names the first registered operator is found; the second one is reachable by
  // index only. Names must match in full, and an index past the end gives no value instead of an
  // error.
  EXPECT_EQ(s->trajectory("twin")->values.front(), 1.0f);
  EXPECT_FALSE(s->trajectory("twins").has_value());
  EXPECT_FALSE(s->trajectory("").has_value());
  EXPECT_EQ(s->trajectories[1].at(1), 2.0f);
  EXPECT_FALSE(s->trajectories[1].at(2).has_value());
}

TEST(ResonanceProfile, EvaluatesTheGridTransformTimesTheResidue) {
  const MellinLogGrid grid = small_grid();
  const ResonanceProfile p = ResonanceProfile::create(grid, {1.5f, 0.25f}, {0.0f, 2.0f});
  // The profile shifts the imaginary part of its pole by the lattice value, here 0.25 + 0.75, and
  // passes the sum to the grid.
  const Complex m = *grid.evaluate({1.5f, 0.25f + 0.75f});
  const Complex v = *p.evaluate(0.75f);
  // This is the complex product (0 + 2i) * (a + bi) = -2b + 2ai written out. The zero terms stay
  // in so that the rounding and signs match the profile's arithmetic.
  EXPECT_EQ(v.re, 0.0f * m.re - 2.0f * m.im);
  EXPECT_EQ(v.im, 0.0f * m.im + 2.0f * m.re);
  EXPECT_EQ(*p.source(0.75f), v.re);
  // The profile owns a deep copy; copies of it (and operators) share that copy.
  EXPECT_NE(&p.grid(), &grid);
  const ResonanceProfile copy = p;
  EXPECT_EQ(&copy.grid(), &p.grid());
  const RGOperator op = RGOperator::create("x", 2.0f, 0.5f, 0.0f, std::nullopt);
  const RGOperator with = op.with_resonance(p);
  EXPECT_FALSE(op.resonance.has_value());
  // with_resonance() returns a new operator and leaves the original without a resonance. The equal
  // address shows that the grid is shared, not copied again.
  EXPECT_EQ(&with.resonance->grid(), &p.grid());
}

TEST(ResonanceBuilders, GaussianChecksInOrder) {
  struct Case {
    float log_start, log_step;
    std::size_t len;
    float center, amplitude;
    const char* error;
  };
  // The checks run in the order length, step, start, samples. The first row breaks the first three
  // and reports the empty length. A NaN centre or a bad amplitude is noticed only through the
  // first sample it spoils.
  const Case cases[] = {
      {kInf, 0.0f, 0, 1.0f, 1.0f, "samples must not be empty"},
      {kInf, 0.0f, 4, 1.0f, 1.0f, "log_step must be positive and finite"},
      {0.0f, -0.5f, 4, 1.0f, 1.0f, "log_step must be positive and finite"},
      {kInf, 0.5f, 4, 1.0f, 1.0f, "log_start must be finite"},
      {kNaN, 0.5f, 4, 1.0f, 1.0f, "log_start must be finite"},
      {0.0f, 0.5f, 4, kNaN, 1.0f, "sample 0 produced a non-finite value"},
      {0.0f, 0.5f, 4, 1.0f, kNaN, "sample 0 produced a non-finite value"},
      {0.0f, 0.5f, 4, 1.0f, kInf, "sample 0 produced a non-finite value"},
  };
  for (const Case& c : cases) {
    const auto p = qn::theory::gaussian_resonance(c.log_start, c.log_step, c.len, c.center, 0.5f, c.amplitude);
    ASSERT_FALSE(p.has_value()) << c.error;
    EXPECT_EQ(p.error().message(), c.error);
  }
}

TEST(ResonanceBuilders, GaussianProfile) {
  // x_0 = exp(0) = 1 is the centre: the first sample is the amplitude itself.
  const auto p = qn::theory::gaussian_resonance(0.0f, 0.25f, 6, 1.0f, 0.5f, 3.0f);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->grid().samples()[0], (Complex{3.0f, 0.0f}));
  EXPECT_LT(p->grid().samples()[5].re, 3.0f);
  EXPECT_EQ(p->pole(), (Complex{2.0f, 0.0f}));
  EXPECT_EQ(p->residue(), (Complex{1.0f, 0.0f}));
  EXPECT_EQ(p->grid().log_start(), 0.0f);
  EXPECT_EQ(p->grid().log_step(), 0.25f);
  // End points weigh 0.5, with no log step multiplied in; otherwise the value would be 0.125.
  EXPECT_EQ(p->grid().weights().front(), 0.5f);  // plain trapezoid weights
  // The residue is 1 and the pole is (2, 0), so the profile equals the grid transform at (2, 0.3).
  EXPECT_EQ(*p->evaluate(0.3f), *p->grid().evaluate({2.0f, 0.3f}));

  const auto reference = qn::theory::gaussian_resonance(-1.0f, 0.1f, 8, 0.5f, 0.001f, 1.0f);
  // A bandwidth that is zero, negative or NaN is replaced by 0.001, which avoids a division by
  // zero and gives the same samples as the reference.
  for (float bw : {0.0f, -1.0f, kNaN}) {
    const auto q = qn::theory::gaussian_resonance(-1.0f, 0.1f, 8, 0.5f, bw, 1.0f);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->grid().samples(), reference->grid().samples()) << bw;
  }
  const auto zero = qn::theory::gaussian_resonance(0.0f, 0.5f, 3, 1.0f, 0.5f, 0.0f);
  for (const Complex& s : zero->grid().samples()) EXPECT_EQ(s, (Complex{0.0f, 0.0f}));
}

TEST(ResonanceBuilders, BreathingProfile) {
  const MellinLogGrid grid = small_grid();
  const ResonanceProfile a = qn::theory::breathing_resonance(grid, {0.5f, -1.0f}, 0.0f, 2.0f);
  // The residue is amplitude * (cos(phase), sin(phase)), so phase 0 gives (2, 0).
  EXPECT_EQ(a.residue(), (Complex{2.0f, 0.0f}));
  EXPECT_EQ(a.pole(), (Complex{0.5f, -1.0f}));
  EXPECT_EQ(a.grid().samples(), grid.samples());
  EXPECT_NE(&a.grid(), &grid);
  const ResonanceProfile b = qn::theory::breathing_resonance(grid, {0.5f, 0.0f}, std::numbers::pi_v<float> / 2, 2.0f);
  // The float nearest to pi / 2 is not exact, so its cosine is tiny but not zero and needs a
  // tolerance, while the sine rounds to 1.
  EXPECT_NEAR(b.residue().re, 0.0f, 1e-6f);
  EXPECT_EQ(b.residue().im, 2.0f);
  const ResonanceProfile off = qn::theory::breathing_resonance(grid, {0.5f, 0.0f}, 1.0f, 0.0f);
  // A zero amplitude makes the residue zero, which switches the source off whatever the grid
  // holds.
  EXPECT_EQ(*off.source(0.4f), 0.0f);
}

}  // namespace
