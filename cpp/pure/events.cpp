#include "pure/events.h"

#include <limits>

#include "pure/biome.h"
#include "pure/topos.h"
#include "tensor/observe.h"

namespace qn::pure {
namespace {

using tensor::MetaValue;
using tensor::saturating_product;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

}  // namespace

void emit_probability_guard_metadata(std::string_view op, std::string_view label, std::span<const float> values,
                                     const ZBoxSite& site, float saturation, const ProbabilityGuardReport& r) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = MetaValue::object();
    std::uint64_t repaired = 0;
    for (std::uint64_t c : {r.non_finite, r.negative, r.saturated, r.clipped, r.lifted})
      repaired = saturating_add(repaired, c);
    d.put_str("backend", "control_cpu");
    d.put_uint("clipped_density_max", r.clipped);
    d.put_uint("clipped_saturation", r.saturated);
    d.put_f32("density_max", site.density_max);
    d.put_f32("density_min", site.density_min);
    d.put_bool("final_rescaled", r.renormalised);
    d.put_f32("final_sum", r.final_sum);
    d.put_f32("guarded_sum", r.guarded_sum);
    d.put_str("kind", "lawvere_tierney_probability_guard");
    d.put_str("label", label);
    d.put_uint("lifted_density_min", r.lifted);
    d.put_f32("mass_deviation", r.mass_deviation);
    d.put_f32("mass_tolerance", site.mass_tolerance);
    d.put_f32("raw_sum", r.raw_sum);
    d.put_f32("renorm_sum", r.renorm_sum);
    d.put_uint("repaired_negative", r.negative);
    d.put_uint("repaired_non_finite", r.non_finite);
    d.put_uint("repaired_values", repaired);
    d.put_str("requested_backend", "host");
    d.put_f32("saturation", saturation);
    d.put_uint("values", values.size());
    return d;
  });
}

void emit_biome_absorb_metadata(std::string_view op, std::string_view label, std::size_t rows, std::size_t cols,
                                const TensorBiome& biome, float weight) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = MetaValue::object();
    const std::uint64_t values = saturating_product(rows, cols);
    const std::uint64_t shoots = biome.len();
    d.put_str("backend", "topos_cpu");
    d.put_uint("cols", cols);
    d.put_f32("curvature", biome.topos().curvature());
    d.put_uint("estimated_rewrite_values", values);
    d.put_uint("estimated_stored_values", saturating_product(saturating_product(shoots, rows), cols));
    d.put_str("kind", "topos_biome_absorb");
    d.put_str("label", label);
    d.put_str("requested_backend", "auto");
    d.put_str("rewrite_backend", "topos_cpu");
    d.put_str("rewrite_mode", "guarded_in_place_tensor_rewrite");
    d.put_str("route_blocker", "open_cartesian_topos_rewrite");
    d.put_uint("rows", rows);
    d.put_f32("saturation", biome.topos().saturation());
    d.put_uint("shoots", shoots);
    d.put_str("storage_backend", "host_vec");
    d.put_f32("total_weight", biome.total_weight());
    d.put_uint("values", values);
    d.put_f32("weight", weight);
    return d;
  });
}

void emit_biome_canopy_metadata(std::string_view op, std::string_view backend, std::size_t rows, std::size_t cols,
                                const TensorBiome& biome) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = MetaValue::object();
    const std::uint64_t values = saturating_product(rows, cols);
    const std::uint64_t shoots = biome.len();
    d.put_str("accumulation_backend", backend);
    d.put_str("backend", "hybrid");
    d.put_uint("cols", cols);
    d.put_f32("curvature", biome.topos().curvature());
    d.put_uint("estimated_accumulation_values", saturating_product(saturating_product(shoots, rows), cols));
    d.put_uint("estimated_normalise_values", values);
    d.put_uint("estimated_rewrite_values", values);
    d.put_str("kind", "topos_biome_canopy");
    d.put_str("normalise_backend", backend);
    d.put_str("requested_backend", backend);
    d.put_str("rewrite_backend", "topos_cpu");
    d.put_str("rewrite_mode", "guarded_canopy_rewrite");
    d.put_str("route_blocker", "open_cartesian_topos_rewrite_after_tensor_util_accumulation");
    d.put_uint("rows", rows);
    d.put_f32("saturation", biome.topos().saturation());
    d.put_uint("shoots", shoots);
    d.put_f32("total_weight", biome.total_weight());
    d.put_uint("values", values);
    d.put_uint("weights", biome.weights().size());
    return d;
  });
}

}  // namespace qn::pure
