// Metadata events of the theory operations, each called right after the
// operation's op event with the same op name. Each takes the op name and one
// record of references into the caller's finished result.
#pragma once

#include <string_view>
#include <vector>

namespace qn::theory {

class RGFlowModel;
struct RGFlowSolution;
struct RgFlowLattice;
struct ScaleFixedPoint;

struct RgMellinFlowPropagateFacts {
  const RGFlowModel& model;
  const RGFlowSolution& solution;
};

struct RgFlowFixedPointsFacts {
  const RgFlowLattice& lattice;
  const std::vector<ScaleFixedPoint>& fixed_points;
  float tolerance;
};

// "qn_core_rg_mellin_flow_propagate". Delivers nothing yet.
inline void emit_rg_mellin_flow_propagate_metadata(std::string_view /*op_name*/,
                                                   const RgMellinFlowPropagateFacts& /*facts*/) {}

// "qn_core_rg_flow_fixed_points". Delivers nothing yet.
inline void emit_rg_flow_fixed_points_metadata(std::string_view /*op_name*/,
                                               const RgFlowFixedPointsFacts& /*facts*/) {}

}  // namespace qn::theory
