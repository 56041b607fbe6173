// Metadata events of the theory operations, each called right after the
// operation's op event with the same op name. Each takes the op name and one
// record of references into the caller's finished result.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qn::theory {

class RGFlowModel;
struct RGFlowSolution;
struct RgFlowLattice;
struct ScaleFixedPoint;
struct ZRelativityGeometry;
struct DimensionalReduction;
struct FieldStatistics;
struct ZRelativityModel;
struct ZRelativityTensorBundle;
class MaxwellProjector;
class SequentialZ;
struct MaxwellPulse;

struct RgMellinFlowPropagateFacts {
  const RGFlowModel& model;
  const RGFlowSolution& solution;
};

struct RgFlowFixedPointsFacts {
  const RgFlowLattice& lattice;
  const std::vector<ScaleFixedPoint>& fixed_points;
  float tolerance;
};

// "qn_core_rg_mellin_flow_propagate": operator and trajectory statistics of
// one propagation (24 keys; every float 0 when not finite).
void emit_rg_mellin_flow_propagate_metadata(std::string_view op_name, const RgMellinFlowPropagateFacts& facts);

// "qn_core_rg_flow_fixed_points": beta-norm and fixed-point statistics of
// one search (16 keys).
void emit_rg_flow_fixed_points_metadata(std::string_view op_name, const RgFlowFixedPointsFacts& facts);

// "qn_core_zrelativity_dimensional_reduction": the geometry reduced, the
// warp's scale (1 without a warp), the internal volume, the reduction and the
// entry summaries of the block metric, the effective metric, the gauge field
// and the scalar moduli.
struct ZRelativityDimensionalReductionFacts {
  const ZRelativityGeometry& geometry;
  double warp_scale;
  double internal_volume;
  const DimensionalReduction& reduction;
  const FieldStatistics& block_summary;
  const FieldStatistics& effective_summary;
  const FieldStatistics& gauge_summary;
  const FieldStatistics& scalar_summary;
};
void emit_zrelativity_dimensional_reduction_metadata(std::string_view op_name,
                                                     const ZRelativityDimensionalReductionFacts& facts);

// "qn_core_zrelativity_model_assemble": the finished model, the two assembly
// arguments and the entry summary of the field equation's left-hand side.
struct ZRelativityModelAssembleFacts {
  const ZRelativityModel& model;
  double internal_volume;
  double cosmological_constant;
  const FieldStatistics& lhs_summary;
};
void emit_zrelativity_model_assemble_metadata(std::string_view op_name, const ZRelativityModelAssembleFacts& facts);

// "qn_core_zrelativity_tensor_bundle": the model, its bundle, the number of
// tensors (5, or 6 with a warp) and their saturating value total.
struct ZRelativityTensorBundleFacts {
  const ZRelativityModel& model;
  const ZRelativityTensorBundle& bundle;
  std::uint64_t tensor_count;
  std::uint64_t total_values;
};
void emit_zrelativity_tensor_bundle_metadata(std::string_view op_name, const ZRelativityTensorBundleFacts& facts);

// "qn_core_maxwell_z_project": one projection, with the gate's outcome, the
// tracker's figures computed by the caller and the pulse, if any.
void emit_maxwell_z_project_metadata(std::string_view op_name, bool emitted, std::string_view gate_reason,
                                     std::uint64_t blocks, const MaxwellProjector& projector,
                                     const SequentialZ& tracker, std::optional<double> variance,
                                     std::optional<double> standard_error, std::optional<double> z_score,
                                     const std::array<float, 3>& band_energies, float band_total,
                                     const std::optional<MaxwellPulse>& pulse);

}  // namespace qn::theory
