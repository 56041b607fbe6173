// An RG flow recorded as a lattice of nodes: starting from root couplings, a
// caller-supplied beta function is called once per log-scale step, every node
// keeps its couplings and beta values, and the couplings advance by an
// explicit f32 Euler step g[k] = b[k] * log_step + g[k]. A lattice built over
// a Mellin log grid also keeps the grid's weighted series and can be projected
// onto the Mellin plane. Nodes with a small beta norm are scale fixed points.
//
// Thread safety: a built lattice is an immutable value. The beta function runs
// on the building thread, once per step, in step order.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "frac/complex.h"
#include "frac/error.h"
#include "frac/mellin.h"
#include "theory/rg_error.h"

namespace qn::theory {

enum class RgFlowErrorKind : unsigned char {
  LogStepNotPositive,
  LogStartNotFinite,
  NoLatticeSteps,
  NoCouplings,
  BetaLengthMismatch,
  MellinUnavailable,
  Mellin,
};

class RgFlowError : public RgErrorBase<RgFlowErrorKind> {
 public:
  using Kind = RgFlowErrorKind;
  static RgFlowError of(Kind kind) { return RgFlowError(kind); }
  static RgFlowError beta_length_mismatch(std::size_t expected, std::size_t got) {
    return RgFlowError(Kind::BetaLengthMismatch, expected, got);
  }
  static RgFlowError mellin(frac::MellinError error) { return RgFlowError(Kind::Mellin, std::move(error)); }
  std::string message() const;

 private:
  using RgErrorBase::RgErrorBase;
};

template <class T>
using RgFlowResult = std::expected<T, RgFlowError>;

// (log_scale, couplings) -> one value per coupling. It has no error channel: a
// callback that cannot answer returns zeros and reports its failure aside.
using BetaFunction = std::function<std::vector<float>(float log_scale, const std::vector<float>& couplings)>;

struct RgFlowNode {
  std::vector<float> couplings;
  std::vector<float> beta;
  float log_scale = 0.0f;
  float scale = 0.0f;  // exp(log_scale) in f32

  // Euclidean norm of beta: squares summed in index order from -0.0, then the
  // square root (an empty beta gives -0.0).
  float beta_norm() const;
};

struct ScaleFixedPoint {
  std::vector<float> couplings;
  float log_scale = 0.0f;
  float scale = 0.0f;
};

struct RgFlowLattice {
  std::vector<RgFlowNode> nodes;
  std::optional<std::vector<frac::Complex>> mellin_series;
  float log_start = 0.0f;
  float log_step = 0.0f;

  // Checks: log_start finite, log_step positive and finite, steps > 0, at
  // least one coupling; then one beta call per step. A beta answer of the
  // wrong length ends the build (nothing of it survives).
  static RgFlowResult<RgFlowLattice> new_with_beta(float log_start, float log_step, std::size_t steps,
                                                   std::vector<float> root_couplings, const BetaFunction& beta);
  // Over the grid's lattice (one step per sample), keeping its weighted series.
  static RgFlowResult<RgFlowLattice> from_mellin_grid(const frac::MellinLogGrid& grid,
                                                      std::vector<float> root_couplings, const BetaFunction& beta);

  // Nodes whose beta norm is at most the tolerance (NaN never qualifies).
  // Emits "rg_flow_fixed_points" and its metadata event.
  std::vector<ScaleFixedPoint> fixed_points(float tolerance) const;

  // sum_k log_step * c[k] * exp(s (log_start + k log_step)).
  RgFlowResult<frac::Complex> evaluate_mellin(frac::Complex s) const;
  // An empty list returns an empty list at once, even without a series.
  RgFlowResult<std::vector<frac::Complex>> evaluate_mellin_many(std::span<const frac::Complex> s_values) const;

  std::size_t len() const { return nodes.size(); }
  bool is_empty() const { return nodes.empty(); }
};

}  // namespace qn::theory
