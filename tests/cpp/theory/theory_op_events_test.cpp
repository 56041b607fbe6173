/*
 * Checks the numbers that the theory operations report in their metadata events, beside the
 * results they return. A test builds an input, opens an OpCapture, runs the operation or calls its
 * emit function directly, then reads the recorded fields by name. The inputs lean on edge cases
 * such as NaN, infinity, empty lists and a single lattice point, because the events are expected
 * to carry finite replacements there. The capture has to be open before the operation runs, or its
 * event would be missed.
 */
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tensor/op_capture.h"
#include "theory/maxwell.h"
#include "theory/renormalization_flow.h"
#include "theory/rg_flow.h"
#include "theory/theory_events.h"
#include "zrelativity_fixture.h"

namespace qn::theory {
namespace {

using tensor::MetaValue;
using namespace tensor::optest;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Derives the logarithmic coordinate from scale so that the two cannot disagree; scale must be
// positive for the logarithm to be finite.
RgFlowNode node(std::vector<float> couplings, std::vector<float> beta, float scale) {
  return RgFlowNode{std::move(couplings), std::move(beta), std::log(scale), scale};
}

// ---------------------------------------------------------------------------

TEST(TheoryOpEventsRg, FixedPointSearches) {
  // One search: the input nodes and tolerance, then the expected counts and the expected
  // statistics as the event reports them.
  struct Case {
    const char* what;
    std::vector<RgFlowNode> nodes;
    float tolerance;
    std::uint64_t fixed, dim;
    double tol, norm_min, norm_mean, norm_max, scale_min, scale_max, coupling_mean;
  };
  // In the four-node row the beta norms are 1, 3, NaN and 2. Tolerance 2 is inclusive, so the
  // nodes at scales 1 and 8 are fixed and their mean absolute coupling is (1 + 4) / 2 = 2.5. A NaN
  // tolerance matches nothing and is reported as 0. An empty beta has norm 0, which passes even a
  // tolerance of 0, and the infinite coupling beside -3 is left out of the mean of 3.
  const Case cases[] = {
      {"no nodes", {}, 0.5f, 0, 0, 0.5, 0, 0, 0, 0, 0, 0},
      {"NaN tolerance", {node({1, 2}, {0}, 1)}, kNaN, 0, 2, 0, 0, 0, 0, 0, 0, 0},
      {"norms 1, 3, NaN, 2",
       {node({1}, {1}, 1), node({-2}, {3, 0}, 2), node({5}, {kNaN}, 4), node({4}, {0, 2}, 8)},
       2.0f, 2, 1, 2, 1, 1.5, 3, 1, 8, 2.5},
      {"empty beta", {node({-3, kInf}, {}, 0.5f)}, 0.0f, 1, 2, 0, 0, 0, 0, 0.5, 0.5, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RgFlowLattice lattice;
    lattice.nodes = c.nodes;
    lattice.log_start = -1.0f;
    lattice.log_step = 0.25f;
    // Declared inside the loop so that every case starts with its own capture.
    OpCapture capture;
    EXPECT_EQ(lattice.fixed_points(c.tolerance).size(), c.fixed);
    const MetaValue d = only_meta(capture, "rg_flow_fixed_points");
    EXPECT_EQ(d.size(), 16u);
    EXPECT_EQ(d.find("kind")->as_string(), "qn_core_rg_flow_fixed_points");
    EXPECT_EQ(cnt(d, "nodes"), c.nodes.size());
    EXPECT_EQ(cnt(d, "coupling_dim"), c.dim);
    EXPECT_EQ(cnt(d, "fixed_points"), c.fixed);
    // Exact comparison works because the expected values are exactly representable in binary
    // floating point.
    EXPECT_EQ(num(d, "tolerance"), c.tol);
    EXPECT_EQ(num(d, "log_start"), -1.0);
    EXPECT_EQ(num(d, "log_step"), 0.25);
    EXPECT_FALSE(d.find("has_mellin_series")->as_bool());
    EXPECT_EQ(num(d, "beta_norm_min"), c.norm_min);
    EXPECT_EQ(num(d, "beta_norm_mean"), c.norm_mean);
    EXPECT_EQ(num(d, "beta_norm_max"), c.norm_max);
    EXPECT_EQ(num(d, "fixed_scale_min"), c.scale_min);
    EXPECT_EQ(num(d, "fixed_scale_max"), c.scale_max);
    EXPECT_EQ(num(d, "mean_fixed_coupling_abs"), c.coupling_mean);
  }
}

// Four points from 0.5 in steps of 0.25 end at 0.5 + 3 * 0.25 = 1.25, a span of 0.75. The run must
// succeed without operators, and its NaN damping is reported as 0.
TEST(TheoryOpEventsRg, PropagationOfAModelWithoutOperators) {
  auto model = RGFlowModel::create(0.5f, 0.25f, 4);
  ASSERT_TRUE(model.has_value());
  model->set_damping(kNaN);
  OpCapture capture;
  ASSERT_TRUE(rg_flow_propagate(*model).has_value());
  const MetaValue d = only_meta(capture, "rg_mellin_flow_propagate");
  EXPECT_EQ(d.size(), 24u);
  EXPECT_TRUE(d.find("empty_operators")->as_bool());
  EXPECT_EQ(cnt(d, "operator_count"), 0u);
  EXPECT_EQ(cnt(d, "trajectory_count"), 0u);
  EXPECT_EQ(cnt(d, "lattice_len"), 4u);
  EXPECT_EQ(num(d, "damping"), 0.0);
  EXPECT_EQ(num(d, "log_step"), 0.25);
  // With no operators these would be averages or extremes over nothing, so the event has to give 0
  // instead of NaN or infinity.
  for (const char* key : {"scaling_dimension_min", "scaling_dimension_max", "scaling_dimension_mean",
                          "initial_abs_mean", "nonlinear_abs_mean", "final_abs_mean", "drift_abs_mean"})
    EXPECT_EQ(num(d, key), 0.0) << key;
  EXPECT_EQ(num(d, "lattice_start"), 0.5);
  EXPECT_EQ(num(d, "lattice_end"), 1.25);
  EXPECT_EQ(num(d, "lattice_span"), 0.75);
}

TEST(TheoryOpEventsRg, PropagationStatistics) {
  auto model = RGFlowModel::create(0.0f, 0.5f, 3);
  ASSERT_TRUE(model.has_value());
  // The absolute initial values 0.5 and 1.5 average to 1, and so do the nonlinear terms 0 and 2,
  // of which one is nonzero. The NaN dimension of "b" is skipped by the minimum and maximum but
  // spoils the mean.
  model->register_operator(RGOperator::create("a", 1.0f, 0.5f, 0.0f, std::nullopt));
  model->register_operator(RGOperator::create("b", kNaN, -1.5f, 2.0f, std::nullopt));
  // A finished solution with one diverged trajectory (its last value infinite).
  RGFlowSolution solution;
  solution.lattice = {0.0f, 0.5f, 1.0f};
  solution.trajectories = {{"a", {0.5f, 0.75f, 1.5f}}, {"b", {-1.5f, 2.0f, kInf}}};
  OpCapture capture;
  // Emits straight from the handmade solution, so the diverged trajectory is fixed by the test and
  // does not depend on the integrator.
  emit_rg_mellin_flow_propagate_metadata("rg_mellin_flow_propagate", {*model, solution});
  const MetaValue d = only_meta(capture, "rg_mellin_flow_propagate");
  EXPECT_EQ(d.size(), 24u);
  EXPECT_FALSE(d.find("empty_operators")->as_bool());
  EXPECT_EQ(cnt(d, "operator_count"), 2u);
  EXPECT_EQ(cnt(d, "nonlinear_count"), 1u);
  EXPECT_EQ(cnt(d, "resonance_count"), 0u);
  EXPECT_EQ(num(d, "scaling_dimension_min"), 1.0);
  EXPECT_EQ(num(d, "scaling_dimension_max"), 1.0);
  EXPECT_EQ(num(d, "scaling_dimension_mean"), 0.0);  // the NaN sum, reported as 0
  EXPECT_EQ(num(d, "initial_abs_mean"), 1.0);
  EXPECT_EQ(num(d, "nonlinear_abs_mean"), 1.0);
  EXPECT_EQ(cnt(d, "unstable_trajectory_count"), 1u);
  EXPECT_EQ(num(d, "max_abs_coupling"), 2.0);  // the infinite value is skipped
  EXPECT_EQ(num(d, "final_abs_mean"), 0.0);    // infinite
  EXPECT_EQ(num(d, "final_abs_max"), 0.0);     // infinite
  EXPECT_EQ(num(d, "drift_abs_mean"), 0.0);    // infinite
  EXPECT_EQ(num(d, "lattice_span"), 1.0);
}

// With one point there is no step to take: start and end coincide, the final value is still the
// initial 3, and the drift is 0.
TEST(TheoryOpEventsRg, ASingleLatticePoint) {
  auto model = RGFlowModel::create(0.25f, 1.0f, 1);
  ASSERT_TRUE(model.has_value());
  model->register_operator(RGOperator::create("g", 2.0f, 3.0f, 0.0f, std::nullopt));
  OpCapture capture;
  ASSERT_TRUE(rg_flow_propagate(*model).has_value());
  const MetaValue d = only_meta(capture, "rg_mellin_flow_propagate");
  EXPECT_EQ(num(d, "lattice_start"), 0.25);
  EXPECT_EQ(num(d, "lattice_end"), 0.25);
  EXPECT_EQ(num(d, "lattice_span"), 0.0);
  EXPECT_EQ(num(d, "final_abs_mean"), 3.0);
  EXPECT_EQ(num(d, "drift_abs_mean"), 0.0);
  EXPECT_EQ(cnt(d, "unstable_trajectory_count"), 0u);
}

// ---------------------------------------------------------------------------

TEST(TheoryOpEventsZRelativity, MinkowskiModelWithoutWarp) {
  // Opened before the model is built, since assembling it already emits the reduction and assembly
  // events; the bundle event follows from tensor_bundle.
  OpCapture capture;
  const ZRelativityModel model = zrtest::make_model(zrtest::ModelRecipe{});
  auto bundle = model.tensor_bundle();
  ASSERT_TRUE(bundle.has_value());
  const MetaValue reduction = only_meta(capture, "zrelativity_dimensional_reduction");
  const MetaValue assemble = only_meta(capture, "zrelativity_model_assemble");
  const MetaValue tensors = only_meta(capture, "zrelativity_tensor_bundle");
  EXPECT_EQ(reduction.size(), 33u);
  EXPECT_EQ(assemble.size(), 27u);
  EXPECT_EQ(tensors.size(), 26u);
  for (const MetaValue* d : {&reduction, &assemble, &tensors}) {
    EXPECT_EQ(d->find("backend")->as_string(), "cpu");
    EXPECT_EQ(d->find("requested_backend")->as_string(), "auto");
    EXPECT_FALSE(d->find("has_warp")->as_bool());
    EXPECT_FALSE(d->find("learnable_warp")->as_bool());
  }
  EXPECT_EQ(num(reduction, "effective_metric_determinant"), -1.0);
  EXPECT_EQ(num(reduction, "effective_volume_element"), 1.0);
  EXPECT_EQ(num(reduction, "warp_scale"), 1.0);
  // Without a warp the bundle holds five tensors, and the warp shape is reported as 0 by 0.
  EXPECT_EQ(cnt(tensors, "tensor_count"), 5u);
  EXPECT_EQ(cnt(tensors, "warp_rows"), 0u);
  EXPECT_EQ(cnt(tensors, "warp_cols"), 0u);
}

// Three equal samples have a defined variance of 0 but no usable standard error. The projection
// then returns no value, yet it still records an event that names the reason and reports the
// dependent figures as 0.
TEST(TheoryOpEventsMaxwell, EqualSamplesLeaveTheStandardErrorUndefined) {
  SequentialZ tracker;
  for (int i = 0; i < 3; ++i) tracker.push(2.0);
  OpCapture capture;
  EXPECT_FALSE(MaxwellProjector::create(4, 1.0).project(tracker).has_value());
  const MetaValue d = only_meta(capture, "maxwell_z_project");
  EXPECT_EQ(d.size(), 24u);
  EXPECT_EQ(d.find("gate_reason")->as_string(), "undefined_stderr");
  EXPECT_TRUE(d.find("has_variance")->as_bool());
  EXPECT_EQ(num(d, "variance"), 0.0);
  EXPECT_FALSE(d.find("has_standard_error")->as_bool());
  EXPECT_FALSE(d.find("emitted")->as_bool());
  EXPECT_EQ(num(d, "mean"), 2.0);
  for (const char* key : {"band_above", "band_total", "density_fluctuation", "z_bias", "quality"})
    EXPECT_EQ(num(d, key), 0.0) << key;
}

TEST(TheoryOpEventsMaxwell, BandSpreadAndQualityWeights) {
  struct Case {
    std::array<float, 3> bands;
    double standard_error, z;
    double fluctuation, quality;
  };
  // The fluctuation is the spread of the bands over their total: 3, 1, 0 have variance 14/9, and
  // 1.2472 / 4 = 0.311805. Quality is tanh of the absolute z score, reduced when the standard
  // error exceeds 1, so an error of 4 gives the factor 0.25 while 0, 0.5 and 1 give the full
  // weight. The row with a NaN band must report 0, not NaN.
  const Case cases[] = {
      {{3.0f, 1.0f, 0.0f}, 0.5, 3.0, 0.311805, std::tanh(3.0)},
      {{3.0f, 1.0f, 0.0f}, 4.0, 3.0, 0.311805, 0.25 * std::tanh(3.0)},
      {{2.0f, 2.0f, 2.0f}, 0.0, -1.0, 0.0, std::tanh(1.0)},
      {{1e-8f, 0.0f, kNaN}, 1.0, 0.5, 0.0, std::tanh(0.5)},
  };
  const MaxwellProjector projector = MaxwellProjector::create(4, 1.0);
  SequentialZ tracker;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standard_error);
    MaxwellPulse pulse;
    pulse.standard_error = c.standard_error;
    pulse.z_score = c.z;
    pulse.band_energy = c.bands;
    OpCapture capture;
    emit_maxwell_z_project_metadata("maxwell_z_project", true, "emitted", 0, projector, tracker, std::nullopt,
                                    std::nullopt, std::nullopt, c.bands, 0.0f, pulse);
    const MetaValue d = only_meta(capture, "maxwell_z_project");
    EXPECT_NEAR(num(d, "density_fluctuation"), c.fluctuation, 1e-5);
    EXPECT_NEAR(num(d, "quality"), c.quality, 1e-5);
  }
}

}  // namespace
}  // namespace qn::theory
