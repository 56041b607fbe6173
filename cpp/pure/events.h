// Metadata events of the pure core: the probability-slice guard of the topos
// site and the tensor biome. Each builder runs only when a metadata observer
// will receive the event (tensor/observe.h); none of them fails.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace qn::pure {

struct ZBoxSite;
struct ProbabilityGuardReport;
class TensorBiome;

void emit_probability_guard_metadata(std::string_view op, std::string_view label, std::span<const float> values,
                                     const ZBoxSite& site, float saturation, const ProbabilityGuardReport& report);

// After a shoot was stored (`biome` already holds it).
void emit_biome_absorb_metadata(std::string_view op, std::string_view label, std::size_t rows, std::size_t cols,
                                const TensorBiome& biome, float weight);
// After the canopy was computed; `backend` is the request label.
void emit_biome_canopy_metadata(std::string_view op, std::string_view backend, std::size_t rows, std::size_t cols,
                                const TensorBiome& biome);

}  // namespace qn::pure
