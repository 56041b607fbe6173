/*
 * Builds a lattice of log scales, lets callers register operators on it, and integrates each
 * operator's coupling from point to point. The propagation calls the model's beta function, which
 * asks the operator's resonance, if it has one, for a source term taken from a Mellin transform.
 * Operators are integrated independently, so no coupling influences another. Damping and operators
 * must be set on the model before propagating, since the solution is a snapshot. Failures travel
 * back as values, with Mellin errors wrapped in the flow's own error type.
 */
#include "theory/renormalization_flow.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "tensor/observe.h"
#include "theory/theory_events.h"

namespace qn::theory {

namespace {

// Positive and finite; a positive subnormal passes.
bool valid_step(float v) { return frac::detail::valid_log_step(v); }

}  // namespace

// ---------------------------------------------------------------- errors

std::string RenormalizationFlowError::message() const {
  // The counts and the Mellin error are filled in only by their own factories, so each is read
  // only under its matching kind.
  switch (kind()) {
    case Kind::EmptyLattice: return "log lattice must contain at least one point";
    case Kind::InvalidLogStep: return "log step must be finite and positive";
    case Kind::CouplingMismatch:
      return "initial couplings mismatch: expected " + std::to_string(expected()) + ", got " + std::to_string(got());
    case Kind::Mellin: return mellin_error().message();
  }
  return {};
}

// ---------------------------------------------------------------- profiles and operators

ResonanceProfile ResonanceProfile::create(const frac::MellinLogGrid& grid, frac::Complex pole,
                                          frac::Complex residue) {
  return share(std::make_shared<const frac::MellinLogGrid>(grid), pole, residue);
}

// The grid pointer must not be null, because transform and grid() dereference it unchecked.
ResonanceProfile ResonanceProfile::share(std::shared_ptr<const frac::MellinLogGrid> grid, frac::Complex pole,
                                         frac::Complex residue) {
  return ResonanceProfile(std::move(grid), pole, residue);
}

frac::MellinResult<frac::Complex> ResonanceProfile::transform(float log_scale) const {
  // The log scale shifts only the imaginary part: pole 2 + 0i at log scale 0.5 is evaluated at 2 +
  // 0.5i.
  return grid_->evaluate(frac::Complex{pole_.re, pole_.im + log_scale});
}

frac::MellinResult<frac::Complex> ResonanceProfile::evaluate(float log_scale) const {
  auto m = transform(log_scale);
  if (!m) return std::unexpected(m.error());
  return frac::cmul(residue_, *m);
}

frac::MellinResult<float> ResonanceProfile::source(float log_scale) const {
  auto m = transform(log_scale);
  if (!m) return std::unexpected(m.error());
  // Only the real part of the complex product is formed. Residue 2 + 1i and transform 3 + 4i give
  // 2 * 3 - 1 * 4 = 2.
  return residue_.re * m->re - residue_.im * m->im;
}

RGOperator RGOperator::create(std::string name, float scaling_dimension, float initial_coupling,
                              float nonlinear_feedback, std::optional<ResonanceProfile> resonance) {
  // The braces follow the field order, in which resonance comes second, not the parameter order,
  // in which it comes last.
  return RGOperator{std::move(name), std::move(resonance), scaling_dimension, initial_coupling, nonlinear_feedback};
}

RGOperator RGOperator::with_resonance(ResonanceProfile profile) const {
  RGOperator out = *this;
  out.resonance = std::move(profile);
  return out;
}

std::optional<float> RGFlowTrajectory::at(std::size_t index) const {
  if (index >= values.size()) return std::nullopt;
  return values[index];
}

std::optional<RGFlowTrajectory> RGFlowSolution::trajectory(std::string_view name) const {
  // Registration does not reject duplicate names, so the operator registered first hides later
  // ones of the same name. The result is a copy with all its values.
  for (const RGFlowTrajectory& t : trajectories)
    if (t.name == name) return t;
  return std::nullopt;
}

// ---------------------------------------------------------------- the model

RgModelResult<RGFlowModel> RGFlowModel::create(float log_start, float log_step, std::size_t depth) {
  if (depth == 0) return std::unexpected(RenormalizationFlowError::empty_lattice());
  if (!valid_step(log_step)) return std::unexpected(RenormalizationFlowError::invalid_log_step());
  RGFlowModel m;
  // Reports an impossible depth as std::bad_alloc; reserve alone would throw std::length_error.
  if (depth > m.lattice_.max_size()) throw std::bad_alloc();
  m.lattice_.reserve(depth);
  // Each point is computed from its index instead of by repeated addition, so rounding errors do
  // not build up along the lattice.
  for (std::size_t i = 0; i < depth; ++i) m.lattice_.push_back(static_cast<float>(i) * log_step + log_start);
  m.log_step_ = log_step;
  return m;
}

RgModelResult<RGFlowModel> RGFlowModel::narrative_depth(std::size_t depth, float start) {
  // Depth 10 gives a step of about 0.0618; above 618 points the 0.001 floor takes over and the
  // covered span grows with depth. Reading depth 0 as 1 only avoids the division by zero: create
  // still rejects it.
  const float step = std::max(0.618034f / static_cast<float>(std::max<std::size_t>(depth, 1)), 0.001f);
  return create(start, step, depth);
}

RgModelResult<RGFlowModel> RGFlowModel::from_lattice(std::vector<float> points) {
  if (points.empty()) return std::unexpected(RenormalizationFlowError::empty_lattice());
  RGFlowModel m;
  // Must run before points is moved from. Only the first two points count: 1.0 followed by 0.5
  // gives -0.5, and that step is used for the whole flow.
  m.log_step_ = points.size() >= 2 ? points[1] - points[0] : 1.0f;
  m.lattice_ = std::move(points);
  return m;
}

frac::MellinResult<float> RGFlowModel::beta(float g, const RGOperator& op, float t) const {
  float r = 0.0f;
  if (op.resonance) {
    auto source = op.resonance->source(t);
    if (!source) return std::unexpected(source.error());
    r = *source;
  }
  // Without damping the product is skipped, since 0 times an infinite coupling would be NaN.
  const float d = damping_ > 0.0f ? damping_ * g : 0.0f;
  // With g = 2, feedback 0.5, dimension 3, damping 0.1 and no resonance, this is 2 - 2 + 0 - 0.2 =
  // -0.2. At dimension 4 the linear term vanishes.
  return (op.nonlinear_feedback * g) * g + (op.scaling_dimension - 4.0f) * g + r - d;
}

RgModelResult<float> RGFlowModel::sample_beta(float coupling, std::size_t operator_index, float log_scale) const {
  if (operator_index >= operators_.size())
    return std::unexpected(RenormalizationFlowError::coupling_mismatch(operators_.size(), operator_index));
  auto b = beta(coupling, operators_[operator_index], log_scale);
  if (!b) return std::unexpected(RenormalizationFlowError::mellin(b.error()));
  return *b;
}

RgModelResult<RGFlowSolution> rg_flow_propagate(const RGFlowModel& model) {
  RGFlowSolution solution;
  solution.lattice = model.lattice();
  const std::vector<float>& lattice = solution.lattice;
  const std::size_t n = lattice.size();
  solution.trajectories.reserve(model.operators().size());
  for (const RGOperator& op : model.operators()) {
    RGFlowTrajectory t{op.name, {}};
    t.values.reserve(n);
    // The first lattice point holds the initial coupling itself. Beta is first evaluated for the
    // second point, so a one-point lattice never touches the resonance.
    t.values.push_back(op.initial_coupling);
    for (std::size_t i = 1; i < n; ++i) {
      const float prev = t.values.back();
      auto b = model.beta(prev, op, lattice[i]);
      if (!b) return std::unexpected(RenormalizationFlowError::mellin(b.error()));
      // Uses the model's single step, not the distance between neighbouring points: from 1 with
      // step 0.5 and beta -2 the next value is 0.
      t.values.push_back(prev + model.log_step() * *b);
    }
    solution.trajectories.push_back(std::move(t));
  }
  const std::size_t ops = model.operators().size();
  // Reached only after every operator has succeeded. A model without operators is also a success,
  // and its zero count is reported as 1 in both shapes.
  tensor::emit_op_event("rg_mellin_flow_propagate", {n, std::max<std::size_t>(ops, 1)},
                        {std::max<std::size_t>(solution.trajectories.size(), 1), std::max<std::size_t>(n, 1)});
  emit_rg_mellin_flow_propagate_metadata("rg_mellin_flow_propagate", {model, solution});
  return solution;
}

// ---------------------------------------------------------------- resonance builders

frac::MellinResult<frac::MellinLogGrid> sample_log_grid(std::size_t len, const std::function<float(float)>& f,
                                                        float log_start, float log_step) {
  if (len == 0) return std::unexpected(frac::MellinError::empty_samples());
  if (!valid_step(log_step)) return std::unexpected(frac::MellinError::invalid_log_step());
  if (!std::isfinite(log_start)) return std::unexpected(frac::MellinError::invalid_log_start());
  std::vector<frac::Complex> samples;
  if (len > samples.max_size()) throw std::bad_alloc();
  samples.reserve(len);
  for (std::size_t k = 0; k < len; ++k) {
    // f receives the scale itself, not its logarithm. With log_start 0 the first sample is taken
    // at x = 1.
    const float x = std::exp(static_cast<float>(k) * log_step + log_start);
    const float v = f(x);
    if (!std::isfinite(v)) return std::unexpected(frac::MellinError::non_finite_sample(k));
    samples.push_back({v, 0.0f});
  }
  return frac::MellinLogGrid::create(std::move(samples), log_start, log_step);
}

frac::MellinResult<ResonanceProfile> gaussian_resonance(float log_start, float log_step, std::size_t len,
                                                        float center, float bandwidth, float amplitude) {
  // Written as a comparison so that NaN, which compares false, falls to 0.001 along with zero and
  // negative widths.
  const float bw = bandwidth > 0.001f ? bandwidth : 0.001f;
  auto grid = sample_log_grid(
      len,
      [&](float x) {
        // The bell is centred in x, not in log x: the sample is the amplitude at the centre and
        // about 0.607 of it one bandwidth away.
        const float u = (x - center) / bw;
        return amplitude * std::exp(-0.5f * (u * u));
      },
      log_start, log_step);
  if (!grid) return std::unexpected(grid.error());
  // Moving the fresh grid into the shared pointer avoids the copy that create would make. A
  // residue of 1 makes the source simply the real part of the transform.
  return ResonanceProfile::share(std::make_shared<const frac::MellinLogGrid>(std::move(*grid)), {2.0f, 0.0f},
                                 {1.0f, 0.0f});
}

ResonanceProfile breathing_resonance(const frac::MellinLogGrid& grid, frac::Complex pole, float phase,
                                     float strength) {
  // The phase decides which part of the transform reaches the beta function: phase 0 gives
  // strength times its real part, and a quarter turn gives minus strength times its imaginary
  // part, up to rounding.
  const float c = std::cos(phase);
  const float s = std::sin(phase);
  return ResonanceProfile::create(grid, pole, {strength * c, strength * s});
}

}  // namespace qn::theory
