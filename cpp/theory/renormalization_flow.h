// Renormalisation-group flow of named couplings over a log-scale lattice.
//
// Each RGOperator carries a scaling dimension, an initial coupling, a
// nonlinear feedback coefficient and optionally a ResonanceProfile (a Mellin
// log grid with a complex pole and residue) whose transform adds a
// scale-dependent source to the operator's beta function. rg_flow_propagate
// advances every coupling with an explicit Euler step, all in f32:
//   beta(g, op, t) = (feedback * g) * g + (dimension - 4) * g + r(t) - damping * g
//   v[i] = v[i-1] + log_step * beta(v[i-1], op, lattice[i])
// (the log-scale of the point reached, the model's log_step).
//
// The two resonance builders (gaussian_resonance, breathing_resonance) make
// ready profiles; sample_log_grid samples a real function of the scale onto a
// fresh grid.
//
// Thread safety: plain values; a profile's grid is shared, reference-counted
// and never modified, so copies of profiles and operators may live on
// different threads. Nothing here locks.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frac/complex.h"
#include "frac/error.h"
#include "frac/mellin.h"
#include "theory/rg_error.h"

namespace qn::theory {

enum class RenormalizationFlowErrorKind : unsigned char { EmptyLattice, InvalidLogStep, CouplingMismatch, Mellin };

class RenormalizationFlowError : public RgErrorBase<RenormalizationFlowErrorKind> {
 public:
  using Kind = RenormalizationFlowErrorKind;
  static RenormalizationFlowError empty_lattice() { return RenormalizationFlowError(Kind::EmptyLattice); }
  static RenormalizationFlowError invalid_log_step() { return RenormalizationFlowError(Kind::InvalidLogStep); }
  static RenormalizationFlowError coupling_mismatch(std::size_t expected, std::size_t got) {
    return RenormalizationFlowError(Kind::CouplingMismatch, expected, got);
  }
  static RenormalizationFlowError mellin(frac::MellinError error) {
    return RenormalizationFlowError(Kind::Mellin, std::move(error));
  }
  std::string message() const;

 private:
  using RgErrorBase::RgErrorBase;
};

template <class T>
using RgModelResult = std::expected<T, RenormalizationFlowError>;

class ResonanceProfile {
 public:
  // Takes a private deep copy of the grid.
  static ResonanceProfile create(const frac::MellinLogGrid& grid, frac::Complex pole, frac::Complex residue);
  // Shares an already private grid.
  static ResonanceProfile share(std::shared_ptr<const frac::MellinLogGrid> grid, frac::Complex pole,
                                frac::Complex residue);

  // residue * M(pole.re + i (pole.im + log_scale)), M the grid's transform.
  frac::MellinResult<frac::Complex> evaluate(float log_scale) const;
  // Re(residue * M(...)): the source term the beta function adds.
  frac::MellinResult<float> source(float log_scale) const;

  const frac::MellinLogGrid& grid() const { return *grid_; }
  frac::Complex pole() const { return pole_; }
  frac::Complex residue() const { return residue_; }

 private:
  ResonanceProfile(std::shared_ptr<const frac::MellinLogGrid> grid, frac::Complex pole, frac::Complex residue)
      : grid_(std::move(grid)), pole_(pole), residue_(residue) {}
  // The transform at s = pole.re + i (pole.im + log_scale).
  frac::MellinResult<frac::Complex> transform(float log_scale) const;
  std::shared_ptr<const frac::MellinLogGrid> grid_;
  frac::Complex pole_;
  frac::Complex residue_;
};

struct RGOperator {
  std::string name;
  std::optional<ResonanceProfile> resonance;
  float scaling_dimension = 0.0f;
  float initial_coupling = 0.0f;
  float nonlinear_feedback = 0.0f;

  static RGOperator create(std::string name, float scaling_dimension, float initial_coupling,
                           float nonlinear_feedback, std::optional<ResonanceProfile> resonance);
  // A copy with its resonance replaced.
  RGOperator with_resonance(ResonanceProfile profile) const;
};

struct RGFlowTrajectory {
  std::string name;
  std::vector<float> values;

  std::optional<float> at(std::size_t index) const;
};

struct RGFlowSolution {
  std::vector<float> lattice;
  std::vector<RGFlowTrajectory> trajectories;

  // The first trajectory whose name equals `name` byte for byte.
  std::optional<RGFlowTrajectory> trajectory(std::string_view name) const;
};

class RGFlowModel {
 public:
  // depth points i * log_step + log_start; depth 0 -> EmptyLattice, a step
  // that is not positive and finite -> InvalidLogStep.
  static RgModelResult<RGFlowModel> create(float log_start, float log_step, std::size_t depth);
  // Step max(0.618034 / max(depth, 1), 0.001) from `start`.
  static RgModelResult<RGFlowModel> narrative_depth(std::size_t depth, float start);
  // The points as given; log_step = points[1] - points[0], or 1 for one point.
  static RgModelResult<RGFlowModel> from_lattice(std::vector<float> points);

  void register_operator(RGOperator op) { operators_.push_back(std::move(op)); }
  // Stores value when it is greater than 0, otherwise 0 (NaN stores 0).
  void set_damping(float value) { damping_ = value > 0.0f ? value : 0.0f; }

  // beta(coupling, operators[index], log_scale); an index not below the
  // operator count -> CouplingMismatch(count, index).
  RgModelResult<float> sample_beta(float coupling, std::size_t operator_index, float log_scale) const;

  const std::vector<float>& lattice() const { return lattice_; }
  const std::vector<RGOperator>& operators() const { return operators_; }
  float log_step() const { return log_step_; }
  float damping() const { return damping_; }

  // The beta function of one operator at the model's damping.
  frac::MellinResult<float> beta(float coupling, const RGOperator& op, float log_scale) const;

 private:
  RGFlowModel() = default;
  std::vector<float> lattice_;
  std::vector<RGOperator> operators_;
  float log_step_ = 1.0f;
  float damping_ = 0.0f;
};

// One trajectory per operator (registration order) over a copy of the
// lattice. A Mellin failure in any step discards everything and emits
// nothing; a success emits "rg_mellin_flow_propagate" and its metadata event.
// Non-finite couplings are kept, not errors.
RgModelResult<RGFlowSolution> rg_flow_propagate(const RGFlowModel& model);

// ---------------------------------------------------------------------------
// Resonance profile builders.

// len samples (f(x_k), 0) at x_k = exp(k * log_step + log_start), onto a grid
// with the default window. Checks: len 0, then log_step, then log_start, then
// the first non-finite sample.
frac::MellinResult<frac::MellinLogGrid> sample_log_grid(std::size_t len, const std::function<float(float)>& f,
                                                        float log_start, float log_step);
// amplitude * exp(-0.5 u^2), u = (x - center) / max(bandwidth, 0.001) (NaN
// bandwidth gives 0.001); pole 2 + 0i, residue 1 + 0i.
frac::MellinResult<ResonanceProfile> gaussian_resonance(float log_start, float log_step, std::size_t len,
                                                        float center, float bandwidth, float amplitude);
// A deep copy of the grid, the pole unchanged, residue strength * (cos, sin)(phase).
ResonanceProfile breathing_resonance(const frac::MellinLogGrid& grid, frac::Complex pole, float phase,
                                     float strength);

}  // namespace qn::theory
