/*
 * Steps couplings along evenly spaced log scales and answers questions about the recorded nodes.
 * Both factories go through build, which checks its inputs, then repeats a beta call, a node
 * record and an Euler step. The evaluate methods need the weighted series that only
 * from_mellin_grid attaches, and they combine it with log_start and log_step. Failures travel as
 * RgFlowError values, with frac errors wrapped inside.
 */
#include "theory/rg_flow.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "frac/weighted_series.h"
#include "tensor/observe.h"
#include "theory/theory_events.h"

namespace qn::theory {

std::string RgFlowError::message() const {
  switch (kind()) {
    case Kind::LogStepNotPositive: return "log_step must be positive and finite";
    case Kind::LogStartNotFinite: return "log_start must be finite";
    case Kind::NoLatticeSteps: return "RG flow requires at least one lattice step";
    case Kind::NoCouplings: return "at least one coupling is required";
    case Kind::BetaLengthMismatch:
      return "beta function returned " + std::to_string(got()) + " entries, expected " + std::to_string(expected());
    case Kind::MellinUnavailable: return "Mellin projection unavailable for this flow";
    // The wrapped pointer is set only by the constructor that takes a MellinError, so errors of
    // this kind must be made through RgFlowError::mellin and not through of.
    case Kind::Mellin: return mellin_error().message();
  }
  return {};
}

float RgFlowNode::beta_norm() const {
  float sum = -0.0f;
  for (float b : beta) sum += b * b;
  // Zero, subnormal and infinite sums fail isnormal and take the double path; NaN leaves here
  // because a wider sum would still be NaN. For {3, 4} the sum is 25 and the norm 5, but {3e20,
  // 4e20} overflows float and gets its 5e20 below.
  if (std::isnormal(sum) || std::isnan(sum)) return std::sqrt(sum);
  // The squares leave the float range for entries beyond about 1.8e19 (the sum
  // is infinite) and below about 1e-19 (it underflows), while the norm itself is
  // an ordinary float: such vectors sum their squares in double instead.
  double wide = -0.0;
  for (float b : beta) wide += static_cast<double>(b) * b;
  return static_cast<float>(std::sqrt(wide));
}

namespace {

RgFlowResult<RgFlowLattice> build(float log_start, float log_step, std::size_t steps, std::vector<float> g,
                                  const BetaFunction& beta) {
  if (!std::isfinite(log_start)) return std::unexpected(RgFlowError::of(RgFlowError::Kind::LogStartNotFinite));
  if (!frac::detail::valid_log_step(log_step))
    return std::unexpected(RgFlowError::of(RgFlowError::Kind::LogStepNotPositive));
  if (steps == 0) return std::unexpected(RgFlowError::of(RgFlowError::Kind::NoLatticeSteps));
  if (g.empty()) return std::unexpected(RgFlowError::of(RgFlowError::Kind::NoCouplings));
  RgFlowLattice lattice;
  lattice.log_start = log_start;
  lattice.log_step = log_step;
  // reserve would throw std::length_error past max_size, so an impossible step count is turned
  // into the exception of a failed allocation.
  if (steps > lattice.nodes.max_size()) throw std::bad_alloc();
  lattice.nodes.reserve(steps);
  float t = log_start;
  for (std::size_t i = 0; i < steps; ++i) {
    std::vector<float> b = beta(t, g);
    if (b.size() != g.size()) return std::unexpected(RgFlowError::beta_length_mismatch(g.size(), b.size()));
    lattice.nodes.push_back(RgFlowNode{g, b, t, std::exp(t)});
    // The last node does not advance, since no later node would use the result. With log_step 0.5,
    // g = {1} and b = {2}, the next couplings are {2 * 0.5 + 1} = {2}. t grows by repeated
    // addition, so rounding can move it off log_start + i * log_step.
    if (i + 1 < steps) {
      for (std::size_t k = 0; k < g.size(); ++k) g[k] = b[k] * log_step + g[k];
      t = t + log_step;
    }
  }
  return lattice;
}

// The lattice checks of a Mellin projection, in order.
RgFlowResult<void> check_projection(const RgFlowLattice& l) {
  if (!l.mellin_series) return std::unexpected(RgFlowError::of(RgFlowError::Kind::MellinUnavailable));
  // The fields are public and may have changed since the build, so step and start are validated
  // again.
  if (!frac::detail::valid_log_step(l.log_step))
    return std::unexpected(RgFlowError::mellin(frac::MellinError::invalid_log_step()));
  if (!std::isfinite(l.log_start))
    return std::unexpected(RgFlowError::mellin(frac::MellinError::invalid_log_start()));
  return {};
}

}  // namespace

RgFlowResult<RgFlowLattice> RgFlowLattice::new_with_beta(float log_start, float log_step, std::size_t steps,
                                                         std::vector<float> root_couplings,
                                                         const BetaFunction& beta) {
  return build(log_start, log_step, steps, std::move(root_couplings), beta);
}

RgFlowResult<RgFlowLattice> RgFlowLattice::from_mellin_grid(const frac::MellinLogGrid& grid,
                                                            std::vector<float> root_couplings,
                                                            const BetaFunction& beta) {
  auto lattice = build(grid.log_start(), grid.log_step(), grid.len(), std::move(root_couplings), beta);
  if (lattice) lattice->mellin_series = grid.weighted();
  return lattice;
}

std::vector<ScaleFixedPoint> RgFlowLattice::fixed_points(float tolerance) const {
  std::vector<ScaleFixedPoint> out;
  // The norm is never negative, so a tolerance of 0 keeps just the nodes whose norm is exactly
  // zero, and a negative one keeps none.
  for (const RgFlowNode& node : nodes)
    if (node.beta_norm() <= tolerance) out.push_back(ScaleFixedPoint{node.couplings, node.log_scale, node.scale});
  const std::size_t dim = nodes.empty() ? 0 : nodes.front().couplings.size();
  tensor::emit_op_event("rg_flow_fixed_points", {nodes.size(), dim}, {out.size(), std::max<std::size_t>(dim, 1)});
  emit_rg_flow_fixed_points_metadata("rg_flow_fixed_points", {*this, out, tolerance});
  return out;
}

RgFlowResult<frac::Complex> RgFlowLattice::evaluate_mellin(frac::Complex s) const {
  auto many = evaluate_mellin_many(std::span<const frac::Complex>(&s, 1));
  if (!many) return std::unexpected(many.error());
  return many->front();
}

RgFlowResult<std::vector<frac::Complex>> RgFlowLattice::evaluate_mellin_many(
    std::span<const frac::Complex> s_values) const {
  if (s_values.empty()) return std::vector<frac::Complex>{};
  if (auto ok = check_projection(*this); !ok) return std::unexpected(ok.error());
  auto plan = frac::MellinEvalPlan::for_s_values(s_values, log_start, log_step);
  if (!plan) return std::unexpected(RgFlowError::mellin(plan.error()));
  // The exponential splits into exp(s log_start) times the k-th power of exp(s log_step), so the
  // sum becomes one power series per s, evaluated at the plan's z value and scaled afterwards by
  // the prefactor of the same index.
  auto h = frac::weighted_series_eval_many(*mellin_series, plan->z_values());
  if (!h) return std::unexpected(RgFlowError::mellin(h.error()));
  std::vector<frac::Complex> out = std::move(*h);
  for (std::size_t j = 0; j < out.size(); ++j) out[j] = frac::cmul(plan->prefactors()[j], out[j]);
  return out;
}

}  // namespace qn::theory
