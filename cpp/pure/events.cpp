/*
 * Builds the metadata records that describe finished guard, biome and gradient tape operations. An
 * emitter hands tensor::emit_op_metadata the operation name and a builder that fills one MetaValue
 * object with backend labels, shapes, size estimates and statistics. The tape emitters share two
 * helpers, one for the leading shape facts and one for the gradient statistics, so their records
 * agree on those keys. The statistics come from the tape's own summary, so a caller has to commit
 * its new gradient before emitting and must not clear it until afterwards.
 */
#include "pure/events.h"

#include <cmath>
#include <limits>

#include "pure/biome.h"
#include "pure/hypergrad.h"
#include "pure/realgrad.h"
#include "pure/topos.h"
#include "tensor/observe.h"

namespace qn::pure {
namespace {

using tensor::MetaValue;
using tensor::saturating_product;

// The test runs before the addition because an unsigned sum would wrap: max - b cannot underflow,
// and an a above it means a + b would pass the top. With a = max - 1 and b = 3, a exceeds max - 3
// and the result is max.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  return a > max - b ? max : a + b;
}

// Scans the operand's values and counts NaN and both infinities; an empty span gives 0. The
// gradient summary skips such entries, so the inputs need this separate count.
std::uint64_t non_finite_values(std::span<const float> values) {
  std::uint64_t n = 0;
  for (float v : values) n += std::isfinite(v) ? 0 : 1;
  return n;
}

void put_gradient_stats(MetaValue& d, const GradientSummary& s) {
  // The braces fill the statistics by position, so their order must follow the fields of the
  // receiving type. count covers finite entries alone and can be smaller than the tape.
  tensor::insert_value_stats_attributes(d, "gradient", {s.count, s.near_zero_count, s.l1, s.l2, s.linf});
}

// The facts every tape event leads with: the operand's shape and layout, the
// tape's shape as output.
void put_tape_facts(MetaValue& d, std::string_view backend, std::string_view requested, std::string_view kernel,
                    std::string_view kind, const tensor::Tensor& operand, std::size_t rows, std::size_t cols) {
  tensor::OpMetaFacts facts;
  facts.backend = backend;
  facts.requested = requested;
  facts.kernel = kernel;
  facts.kind = kind;
  facts.rows = operand.rows();
  facts.cols = operand.cols();
  facts.output_rows = rows;
  facts.output_cols = cols;
  // facts keeps a pointer to the operand's layout, so the operand has to stay alive until
  // put_op_facts returns.
  facts.layout = &operand.layout();
  tensor::put_op_facts(d, facts);
}

}  // namespace

void emit_probability_guard_metadata(std::string_view op, std::string_view label, std::span<const float> values,
                                     const ZBoxSite& site, float saturation, const ProbabilityGuardReport& r) {
  // The builder captures its arguments by reference, so it has to run before this function
  // returns; the same holds for the other emitters here.
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = MetaValue::object();
    std::uint64_t repaired = 0;
    // Adds the five repair counts, capped rather than wrapped: 1 non-finite, 2 negative, 0
    // saturated, 3 clipped and 0 lifted give repaired = 6.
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
    // Only the length of the slice is recorded, not its contents.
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
    // The rewrite estimate covers the one absorbed tensor, the stored estimate every shoot held:
    // with 3 shoots of 2 by 4 these are 8 and 24.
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
    // The request label fills the accumulation, normalise and requested fields alike, while the
    // rewrite step is labelled topos_cpu whatever was requested.
    d.put_str("accumulation_backend", backend);
    d.put_str("backend", "hybrid");
    d.put_uint("cols", cols);
    d.put_f32("curvature", biome.topos().curvature());
    // Accumulation is sized by all shoots, normalising and rewriting by one output: 3 shoots of 2
    // by 4 give 24, 8 and 8.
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

void emit_hypergrad_accumulate_pair_metadata(std::string_view op, Hypergrad& tape, const tensor::Tensor& prediction,
                                             const tensor::Tensor& target) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = MetaValue::object();
    put_tape_facts(d, "cpu", "auto", "scalar", "gradient_tape_accumulate", prediction, tape.rows(), tape.cols());
    d.put_f32("curvature", tape.curvature());
    // Asking for the summary here runs the tape's statistics pass if its cache is stale; later
    // readers reuse that result until the gradient changes.
    put_gradient_stats(d, tape.summary());
    d.put_f32("learning_rate", tape.learning_rate());
    d.put_uint("prediction_non_finite_values", non_finite_values(prediction.data()));
    // The prediction already supplied the leading operand facts, so the target goes in under the
    // name rhs.
    tensor::put_tensor_facts(d, "rhs", target);
    d.put_uint("target_non_finite_values", non_finite_values(target.data()));
    return d;
  });
}

void emit_hypergrad_accumulate_wave_cpu_metadata(std::string_view op, std::string_view requested, Hypergrad& tape,
                                                 const tensor::Tensor& wave,
                                                 const std::optional<std::string>& gpu_error) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = MetaValue::object();
    // backend is fixed to cpu while requested comes from the caller, so a record with requested
    // wgpu shows work asked of the GPU but done on the CPU.
    put_tape_facts(d, "cpu", requested, "scalar", "gradient_tape_accumulate", wave, tape.rows(), tape.cols());
    d.put_f32("curvature", tape.curvature());
    // gpu_error is empty unless a GPU attempt failed first; it travels with the request label so
    // that the record can carry the reason.
    tensor::put_fallback_added(d, gpu_error, requested, tensor::FallbackSteps::ErrorOnly);
    put_gradient_stats(d, tape.summary());
    d.put_uint("input_non_finite_values", non_finite_values(wave.data()));
    d.put_f32("learning_rate", tape.learning_rate());
    d.put_f32("saturation", tape.topos().saturation());
    d.put_f32("tolerance", tape.topos().tolerance());
    return d;
  });
}

void emit_hypergrad_accumulate_wave_gpu_metadata(std::string_view op, Hypergrad& tape, const tensor::Tensor& wave) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = MetaValue::object();
    // No request argument is needed: the tape reaches this emitter only after an explicit Wgpu
    // request has succeeded.
    put_tape_facts(d, "wgpu_dense", "wgpu", "hypergrad.wgpu_accumulate_wave", "gradient_tape_accumulate", wave,
                   tape.rows(), tape.cols());
    d.put_f32("curvature", tape.curvature());
    put_gradient_stats(d, tape.summary());
    d.put_uint("input_non_finite_values", non_finite_values(wave.data()));
    d.put_f32("learning_rate", tape.learning_rate());
    // Porosity is recorded here but not in the CPU wave record, so a reader must not expect the
    // key in both.
    d.put_f32("porosity", tape.topos().porosity());
    d.put_f32("saturation", tape.topos().saturation());
    d.put_f32("tolerance", tape.topos().tolerance());
    return d;
  });
}

void emit_hypergrad_apply_update_metadata(std::string_view op, Hypergrad& tape, const tensor::Tensor& weights,
                                          std::string_view projection_backend) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = MetaValue::object();
    // The updated weights stand for operand and output alike, since a step keeps their shape.
    put_tape_facts(d, "cpu", "auto", "scalar", "gradient_tape_update", weights, weights.rows(), weights.cols());
    d.put_f32("curvature", tape.curvature());
    // The tape must still hold the gradient that produced the step; once cleared, its summary
    // would report zero norms.
    put_gradient_stats(d, tape.summary());
    d.put_f32("learning_rate", tape.learning_rate());
    d.put_str("projection_requested_backend", projection_backend);
    d.put_uint("weight_non_finite_values", non_finite_values(weights.data()));
    return d;
  });
}

void emit_realgrad_accumulate_pair_metadata(std::string_view op, const Realgrad& tape,
                                            const tensor::Tensor& prediction, const tensor::Tensor& target) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = MetaValue::object();
    // The kind is the same as for a Hypergrad pair, but no curvature is added, so consumers must
    // not require that key for this kind.
    put_tape_facts(d, "cpu", "auto", "scalar", "gradient_tape_accumulate", prediction, tape.rows(), tape.cols());
    put_gradient_stats(d, tape.summary());
    d.put_f32("learning_rate", tape.learning_rate());
    d.put_uint("prediction_non_finite_values", non_finite_values(prediction.data()));
    tensor::put_tensor_facts(d, "rhs", target);
    d.put_uint("target_non_finite_values", non_finite_values(target.data()));
    return d;
  });
}

void emit_realgrad_accumulate_wave_metadata(std::string_view op, const Realgrad& tape, const tensor::Tensor& wave) {
  tensor::emit_op_metadata(op, [&] {
    MetaValue d = MetaValue::object();
    // The output shape is taken from the wave rather than the tape, so both shapes in this record
    // agree.
    put_tape_facts(d, "cpu", "auto", "scalar", "gradient_tape_accumulate", wave, wave.rows(), wave.cols());
    put_gradient_stats(d, tape.summary());
    d.put_uint("input_non_finite_values", non_finite_values(wave.data()));
    d.put_f32("learning_rate", tape.learning_rate());
    return d;
  });
}

}  // namespace qn::pure
