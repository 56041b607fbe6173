// The Schrodinger boost: an additive logit bonus per token from a wave of
// weights propagated K times through the syntactic kernel, each transition
// weighted by the desire Lagrangian's terms; the log of the result relative
// to its maximum (at most 0, never below ln(1e-6) - ln(max)).
//
// Thread safety: reads its inputs only.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "nn/language/desire_step.h"
#include "nn/language/geometry.h"

namespace qn::nn {

// V values (V zeros for 0 iterations). A syntactic entry whose column is V or
// more contributes nothing.
std::vector<float> schrodinger_boost(const SymbolGeometry& geometry, const RepressionField& repression,
                                     const SemanticBridge& bridge, const DesireWeights& weights,
                                     std::span<const float> concepts, std::uint32_t iterations);

}  // namespace qn::nn
