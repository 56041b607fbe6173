/*
 * Condenses the results of two renormalization-group operations into flat metadata records. Both
 * emitters take references to a finished result, make one pass over its inputs and one over its
 * outputs, and build the record inside the callback handed to tensor::emit_op_metadata. They
 * change nothing in the result and share no state with each other. Accumulators start at values
 * that suit an empty input, and non-finite numbers are either skipped while gathering or turned
 * into 0 when written.
 */
#include "theory/theory_events.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tensor/op_attrs.h"
#include "theory/renormalization_flow.h"
#include "theory/rg_flow.h"

namespace qn::theory {

namespace attrs = tensor::attrs;
using tensor::MetaValue;

void emit_rg_flow_fixed_points_metadata(std::string_view op_name, const RgFlowFixedPointsFacts& facts) {
  tensor::emit_op_metadata(op_name, [&] {
    const RgFlowLattice& lattice = facts.lattice;
    const std::vector<ScaleFixedPoint>& fixed = facts.fixed_points;
    double norm_sum = 0.0;
    // The minimum starts at infinity so that the first finite norm replaces it. If no node has a
    // finite norm it stays infinite, which is why it is written with put_number_or_zero while the
    // maximum, starting at 0, is not.
    float norm_min = std::numeric_limits<float>::infinity(), norm_max = 0.0f;
    for (const RgFlowNode& node : lattice.nodes) {
      const float n = node.beta_norm() + 0.0f;  // an empty beta gives -0, reported as 0
      if (!std::isfinite(n)) continue;
      norm_sum += n;
      norm_min = std::min(norm_min, n);
      norm_max = std::max(norm_max, n);
    }
    float scale_min = std::numeric_limits<float>::infinity(), scale_max = 0.0f;
    double coupling_sum = 0.0;
    std::uint64_t coupling_count = 0;
    for (const ScaleFixedPoint& p : fixed) {
      if (!std::isnan(p.scale)) {
        scale_min = std::min(scale_min, p.scale);
        scale_max = std::max(scale_max, p.scale);
      }
      // Couplings of all fixed points are pooled, so a point with more couplings weighs more.
      // Points {1, -3} and {2} give (1 + 3 + 2) / 3 = 2.
      for (float c : p.couplings) {
        if (!std::isfinite(c)) continue;
        coupling_sum += std::fabs(c);
        ++coupling_count;
      }
    }
    const std::size_t nodes = lattice.nodes.size();
    MetaValue d = attrs::core_object("rg_flow_fixed_points");
    attrs::put_count(d, "nodes", nodes);
    // The dimension is read from the first node; the test on nodes keeps front() from being called
    // on an empty vector.
    attrs::put_count(d, "coupling_dim", nodes == 0 ? 0 : lattice.nodes.front().couplings.size());
    attrs::put_count(d, "fixed_points", fixed.size());
    attrs::put_number_or_zero(d, "tolerance", facts.tolerance);
    attrs::put_number(d, "log_start", lattice.log_start);
    attrs::put_number(d, "log_step", lattice.log_step);
    d.put_bool("has_mellin_series", lattice.mellin_series.has_value());
    attrs::put_number_or_zero(d, "beta_norm_min", norm_min);
    attrs::put_number(d, "beta_norm_mean", nodes == 0 ? 0.0 : norm_sum / static_cast<double>(nodes));
    attrs::put_number(d, "beta_norm_max", norm_max);
    attrs::put_number_or_zero(d, "fixed_scale_min", scale_min);
    attrs::put_number(d, "fixed_scale_max", scale_max);
    attrs::put_number(d, "mean_fixed_coupling_abs",
                      coupling_count == 0 ? 0.0 : coupling_sum / static_cast<double>(coupling_count));
    return d;
  });
}

void emit_rg_mellin_flow_propagate_metadata(std::string_view op_name, const RgMellinFlowPropagateFacts& facts) {
  tensor::emit_op_metadata(op_name, [&] {
    const RGFlowModel& model = facts.model;
    const RGFlowSolution& solution = facts.solution;
    constexpr float kEpsilon = 1.1920929e-07f;
    const std::vector<RGOperator>& ops = model.operators();

    float dim_sum = 0.0f, dim_min = std::numeric_limits<float>::infinity();
    // Starts at minus infinity, not 0, because scaling dimensions may be negative and a zero start
    // would hide that.
    float dim_max = -std::numeric_limits<float>::infinity();
    float initial_sum = 0.0f, nonlinear_sum = 0.0f;
    std::uint64_t resonances = 0, nonlinear = 0;
    for (const RGOperator& op : ops) {
      // The sum takes NaN as it comes, so one NaN dimension makes the mean NaN and it is reported
      // as 0, while the minimum and maximum still describe the other operators.
      dim_sum += op.scaling_dimension;
      if (!std::isnan(op.scaling_dimension)) {
        dim_min = std::min(dim_min, op.scaling_dimension);
        dim_max = std::max(dim_max, op.scaling_dimension);
      }
      initial_sum += std::fabs(op.initial_coupling);
      nonlinear_sum += std::fabs(op.nonlinear_feedback);
      if (op.resonance) ++resonances;
      if (std::fabs(op.nonlinear_feedback) > kEpsilon) ++nonlinear;
    }

    float final_sum = 0.0f, drift_sum = 0.0f, final_max = 0.0f, coupling_max = 0.0f;
    std::uint64_t unstable = 0;
    for (const RGFlowTrajectory& t : solution.trajectories) {
      const float first = t.values.empty() ? 0.0f : t.values.front();
      const float last = t.values.empty() ? 0.0f : t.values.back();
      final_sum += std::fabs(last);
      // Drift compares the two ends and ignores what happens between them. Values 0.5, 2, 0.25 add
      // 0.25 to the drift and 0.25 to the final sum, while the peak of 2 shows up in coupling_max.
      drift_sum += std::fabs(last - first);
      if (!std::isnan(last)) final_max = std::max(final_max, std::fabs(last));
      bool bad = false;
      for (float v : t.values) {
        if (std::isfinite(v)) coupling_max = std::max(coupling_max, std::fabs(v));
        else bad = true;
      }
      // A trajectory counts once, however many of its values are NaN or infinite.
      if (bad) ++unstable;
    }

    // A divisor of at least 1 turns the means of an empty model into 0 / 1 = 0 instead of 0 / 0.
    const float op_div = static_cast<float>(std::max<std::size_t>(ops.size(), 1));
    const float traj_div = static_cast<float>(std::max<std::size_t>(solution.trajectories.size(), 1));
    const std::vector<float>& lattice = solution.lattice;
    const float start = lattice.empty() ? 0.0f : lattice.front();
    const float end = lattice.empty() ? 0.0f : lattice.back();

    MetaValue d = attrs::core_object("rg_mellin_flow_propagate");
    auto num = [&d](std::string_view key, float v) { attrs::put_number_or_zero(d, key, v); };
    attrs::put_count(d, "lattice_len", lattice.size());
    attrs::put_count(d, "operator_count", ops.size());
    attrs::put_count(d, "trajectory_count", solution.trajectories.size());
    d.put_bool("empty_operators", ops.empty());
    num("log_step", model.log_step());
    num("damping", model.damping());
    attrs::put_count(d, "resonance_count", resonances);
    attrs::put_count(d, "nonlinear_count", nonlinear);
    num("scaling_dimension_min", ops.empty() ? 0.0f : dim_min);
    num("scaling_dimension_max", ops.empty() ? 0.0f : dim_max);
    num("scaling_dimension_mean", dim_sum / op_div);
    num("initial_abs_mean", initial_sum / op_div);
    num("nonlinear_abs_mean", nonlinear_sum / op_div);
    num("final_abs_mean", final_sum / traj_div);
    num("final_abs_max", final_max);
    num("max_abs_coupling", coupling_max);
    num("drift_abs_mean", drift_sum / traj_div);
    attrs::put_count(d, "unstable_trajectory_count", unstable);
    num("lattice_start", start);
    num("lattice_end", end);
    num("lattice_span", lattice.empty() ? 0.0f : end - start);
    return d;
  });
}

}  // namespace qn::theory
