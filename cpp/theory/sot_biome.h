// SoT-3D plans poured into tensor biomes: one single-precision row per step
// (x, y, height, radius, angle, curvature, the three phases, the two gains,
// then optionally the two role indices and the three reflection marks),
// weighted by (meso_gain + 1) + micro_gain and stored under a label derived
// from a caller's prefix.
//
// Labels live in one process-wide table behind one mutex (created on first use,
// never freed, at most 256 labels); an invalid label, or a new one once the
// table is full, becomes "quenlith.dynamic_label", which is never entered. The
// lock is held only for the lookup and insertion.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "pure/biome.h"
#include "theory/sot_plan.h"

namespace qn::theory {

inline constexpr const char* kDynamicPlanLabel = "quenlith.dynamic_label";
inline constexpr std::size_t kPlanLabelCapacity = 256;
inline constexpr std::size_t kPlanLabelMaxBytes = 96;

// The plan's rows: 11 columns, +2 with roles, +3 with reflections.
tensor::Result<tensor::Tensor> plan_biome_tensor(const SoT3DPlan& plan, bool include_reflections, bool include_roles);
// The permanent label of (prefix or "sot") + "_plan", trimmed of Unicode white space.
const char* plan_biome_label(std::optional<std::string_view> prefix);
float plan_biome_weight(const SoT3DPlan& plan);

tensor::Status absorb_plan_into_biome(const SoT3DPlan& plan, pure::TensorBiome& biome,
                                      std::optional<std::string_view> prefix, bool include_reflections,
                                      bool include_roles);
tensor::Result<pure::TensorBiome> grow_biome_from_topos(const SoT3DPlan& plan, const pure::OpenCartesianTopos& topos,
                                                        std::optional<std::string_view> prefix,
                                                        bool include_reflections, bool include_roles);

}  // namespace qn::theory
