/*
 * Turns trace events, their summary records and the non-collapse snapshot into JSON values.
 * serialize visits the event's active alternative, lets the matching fields overload build the
 * member object, and wraps that object under the event's kind. The fields overloads hand nested
 * records to the to_json overloads and vectors to the list helpers, and f32 values pass through
 * trace_json_number on the way. No state is kept between calls, so each call builds a fresh value
 * from its argument.
 */
#include "nn/trace/json.h"

#include <cmath>
#include <optional>

namespace qn::nn {
namespace {

using Event = ZSpaceTraceEvent;

// A non-finite entry becomes null but keeps its place, so positions still match the source list:
// {0.5, NaN, 2} gives [0.5, null, 2].
TraceJson f32_list(const std::vector<float>& values) {
  TraceJson a = TraceJson::array();
  for (float v : values) a.push_back(trace_json_number(v));
  return a;
}

// Starting from array() matters for an empty vector: it gives [], while a default-constructed JSON
// value would stay null.
TraceJson count_list(const std::vector<std::uint64_t>& values) {
  TraceJson a = TraceJson::array();
  for (std::uint64_t v : values) a.push_back(v);
  return a;
}

// Each entry becomes its own two-element array, so the entry with index 3 and weight 0.25 is
// written [3, 0.25]. The explicit array call fixes the type instead of leaving it to the library's
// rule for brace lists, which reads a list of string-led pairs as an object.
TraceJson window_list(const std::vector<TraceWindowEntry>& entries) {
  TraceJson a = TraceJson::array();
  for (const auto& [index, weight] : entries) a.push_back(TraceJson::array({index, trace_json_number(weight)}));
  return a;
}

TraceJson shape(const TraceShape& s) { return TraceJson::array({s.first, s.second}); }

// The result has three elements in the order of the input, and a non-finite band is null in its
// place.
TraceJson bands(const std::array<float, 3>& b) {
  return TraceJson::array({trace_json_number(b[0]), trace_json_number(b[1]), trace_json_number(b[2])});
}

// The type decides at compile time how a present value is stored: floating types go through
// trace_json_number, others go straight into the JSON value. An absent float and a present NaN
// both give null, so a reader can't tell them apart.
template <class T>
TraceJson optional_value(const std::optional<T>& v) {
  if (!v) return nullptr;
  if constexpr (std::is_floating_point_v<T>) {
    return trace_json_number(*v);
  } else {
    return TraceJson(*v);
  }
}

// An absent narrative still leaves its member in the enclosing object, with the value null.
TraceJson optional_narrative(const std::optional<NarrativeHint>& hint) {
  return hint ? to_json(*hint) : TraceJson(nullptr);
}

// The fields of each variant under their names.
TraceJson fields(const Event::Projected& e) {
  // The library reads a brace list as an object when every element is a two-element list that
  // starts with a string. All the fields and record converters here rely on that rule, so an
  // element of another form would turn the whole result into an array.
  return {{"step", e.step}, {"input_shape", shape(e.input_shape)}, {"projected_shape", shape(e.projected_shape)}};
}
TraceJson fields(const Event::CoherenceMeasured& e) {
  return {{"step", e.step}, {"coherence", f32_list(e.coherence)}};
}
// The coherence list is flat, while the diagnostics record becomes a nested object through its own
// to_json.
TraceJson fields(const Event::Aggregated& e) {
  return {{"step", e.step},
          {"aggregated_shape", shape(e.aggregated_shape)},
          {"coherence", f32_list(e.coherence)},
          {"diagnostics", to_json(e.diagnostics)}};
}
// ZSpaceTraceRecord::from_event looks up "original" and "filtered" by these names to add its extra
// members, so renaming either one here needs the same change there.
TraceJson fields(const Event::PreDiscardApplied& e) {
  return {{"step", e.step},
          {"original", f32_list(e.original)},
          {"filtered", f32_list(e.filtered)},
          {"telemetry", to_json(e.telemetry)},
          {"survivors", count_list(e.survivors)},
          {"discarded", count_list(e.discarded)}};
}
// The concept hint is itself a tagged object, so "concept" holds an object such as {"Window": [[2,
// 0.5]]}, not a label.
TraceJson fields(const Event::LanguageBridged& e) {
  return {{"step", e.step},
          {"coherence", f32_list(e.coherence)},
          {"concept", to_json(e.concept_hint)},
          {"narrative", optional_narrative(e.narrative)},
          {"pulse", to_json(e.pulse)}};
}
TraceJson fields(const Event::BackendConfigured& e) { return {{"step", e.step}, {"backend", e.backend}}; }
TraceJson fields(const Event::LinguisticProfileRegistered& e) {
  return {{"step", e.step}, {"profile", to_json(e.profile)}};
}
// The double braces make an object with the one member "step". Single braces would make the array
// ["step", n].
TraceJson fields(const Event::LinguisticProfilesCleared& e) { return {{"step", e.step}}; }
TraceJson fields(const Event::SemanticWindowDerived& e) {
  return {{"step", e.step}, {"window", window_list(e.window)}, {"tokens", e.tokens}};
}
// The distribution is addressed by position, whereas each window entry carries its own index; the
// two lists need not have the same length.
TraceJson fields(const Event::SemanticDistributionDerived& e) {
  return {{"step", e.step}, {"distribution", f32_list(e.distribution)}, {"window", window_list(e.window)}};
}
// Here "concept" is the label itself, unlike the tagged object that other events store under the
// same name.
TraceJson fields(const Event::CanonicalConceptSelected& e) {
  return {{"step", e.step}, {"concept", e.concept_label}, {"channel", e.channel}};
}
// The concept hint goes under "hint" here and under "concept" in LanguageBridged, so readers of
// both events must look for different names.
TraceJson fields(const Event::MaxwellBridgeEmitted& e) {
  return {{"step", e.step},
          {"channel", e.channel},
          {"pulse", to_json(e.pulse)},
          {"hint", to_json(e.hint)},
          {"narrative", optional_narrative(e.narrative)}};
}
TraceJson fields(const Event::LinguisticContourEmitted& e) {
  return {{"step", e.step}, {"coherence", f32_list(e.coherence)}, {"contour", to_json(e.contour)}};
}
// The reports are gathered before the brace list because each one needs its own conversion. No
// reports gives an empty array, and the move spares copying the finished one.
TraceJson fields(const Event::ChannelsDescribed& e) {
  TraceJson reports = TraceJson::array();
  for (const auto& r : e.reports) reports.push_back(to_json(r));
  return {{"step", e.step}, {"coherence", f32_list(e.coherence)}, {"reports", std::move(reports)}};
}
TraceJson fields(const Event::SemanticWindowFused& e) {
  return {{"step", e.step}, {"concept", to_json(e.concept_hint)}};
}
// Only whether a reading was there is stored, not its values.
TraceJson fields(const Event::PsiTelemetryPublished& e) {
  return {{"step", e.step}, {"pulse", to_json(e.pulse)}, {"events", e.events}, {"reading_present", e.reading_present}};
}

}  // namespace

// The test runs on the widened value. Widening a finite f32 is exact, so 0.1f is stored as the
// double 0.10000000149011612 and not as 0.1.
TraceJson trace_json_number(double value) { return std::isfinite(value) ? TraceJson(value) : TraceJson(nullptr); }

TraceJson to_json(const MaxwellZPulseSummary& s) {
  return {{"blocks", s.blocks},
          {"mean", trace_json_number(s.mean)},
          {"standard_error", trace_json_number(s.standard_error)},
          {"z_score", trace_json_number(s.z_score)},
          {"band_energy", bands(s.band_energy)},
          {"z_bias", trace_json_number(s.z_bias)}};
}

TraceJson to_json(const LinguisticContourSummary& s) {
  return {{"coherence_strength", trace_json_number(s.coherence_strength)},
          {"articulation_bias", trace_json_number(s.articulation_bias)},
          {"prosody_index", trace_json_number(s.prosody_index)},
          {"timbre_spread", trace_json_number(s.timbre_spread)}};
}

// Both optional members stay in the object when absent, so its set of names does not depend on the
// profile.
TraceJson to_json(const LinguisticProfileSummary& s) {
  return {{"concept", s.concept_label},
          {"emphasis", trace_json_number(s.emphasis)},
          {"harmonic_bias_len", optional_value(s.harmonic_bias_len)},
          {"descriptor", optional_value(s.descriptor)}};
}

// Ratios, energies and weights go through trace_json_number; the counts and the fallback flag are
// stored directly and keep their own JSON types.
TraceJson to_json(const PreDiscardTelemetrySummary& s) {
  return {{"dominance_ratio", trace_json_number(s.dominance_ratio)},
          {"energy_floor", trace_json_number(s.energy_floor)},
          {"discarded", s.discarded},
          {"preserved", s.preserved},
          {"used_fallback", s.used_fallback},
          {"survivor_energy", trace_json_number(s.survivor_energy)},
          {"discarded_energy", trace_json_number(s.discarded_energy)},
          {"dominant_weight", trace_json_number(s.dominant_weight)},
          {"preserved_ratio", trace_json_number(s.preserved_ratio)},
          {"survivor_energy_ratio", trace_json_number(s.survivor_energy_ratio)},
          {"repaired_non_finite", s.repaired_non_finite},
          {"repaired_negative", s.repaired_negative},
          {"repairs_total", s.repairs_total}};
}

// dominant_channel is null when there is none, which keeps that case apart from channel 0.
TraceJson to_json(const CoherenceDiagnosticsSummary& s) {
  return {{"dominant_channel", optional_value(s.dominant_channel)},
          {"mean_coherence", trace_json_number(s.mean_coherence)},
          {"energy_ratio", trace_json_number(s.energy_ratio)},
          {"entropy", trace_json_number(s.entropy)},
          {"fractional_order", trace_json_number(s.fractional_order)},
          {"z_bias", trace_json_number(s.z_bias)},
          {"preserved_channels", s.preserved_channels},
          {"discarded_channels", s.discarded_channels},
          {"repaired_non_finite_weights", s.repaired_non_finite_weights},
          {"repaired_negative_weights", s.repaired_negative_weights},
          {"repaired_weights_total", s.repaired_weights_total},
          {"pre_discard_repaired_non_finite", s.pre_discard_repaired_non_finite},
          {"pre_discard_repaired_negative", s.pre_discard_repaired_negative},
          {"pre_discard_repairs_total", s.pre_discard_repairs_total},
          {"label", s.label}};
}

TraceJson to_json(const LinguisticChannelReportSummary& s) {
  return {{"channel", s.channel},
          {"weight", trace_json_number(s.weight)},
          {"backend", s.backend},
          {"dominant_concept", optional_value(s.dominant_concept)},
          {"emphasis", trace_json_number(s.emphasis)},
          {"descriptor", optional_value(s.descriptor)}};
}

// The second return assumes that whatever is not a Distribution is a Window. With a third
// alternative std::get would throw std::bad_variant_access, which serialize does not catch, so a
// new one needs its own branch before it.
TraceJson to_json(const ConceptHintSnapshot& s) {
  if (const auto* d = std::get_if<ConceptHintSnapshot::Distribution>(&s.value)) {
    return {{"Distribution", f32_list(d->weights)}};
  }
  return {{"Window", window_list(std::get<ConceptHintSnapshot::Window>(s.value).entries)}};
}

TraceJson to_json(const NarrativeHint& h) {
  return {{"channel", h.channel},
          {"tags", h.tags},
          {"intensity", trace_json_number(h.intensity)},
          {"amplitude", trace_json_number(h.amplitude)},
          {"phase", trace_json_number(h.phase)},
          {"coherence", trace_json_number(h.coherence)},
          {"decoherence", trace_json_number(h.decoherence)},
          {"collapsed_tag", optional_value(h.collapsed_tag)}};
}

// The null test must come first, since building a JSON string from a null character pointer is
// undefined behaviour.
TraceJson to_json(telemetry::NonCollapsePhase phase) {
  const char* name = telemetry::noncollapse_phase_name(phase);
  return name ? TraceJson(name) : TraceJson(nullptr);
}

// write_card in jsonl.cpp streams the same fifteen fields by hand, so a field added or renamed
// here must be changed there too. This object sorts its members by key, while the streamed one
// keeps the order of the calls.
TraceJson to_json(const telemetry::NonCollapseSnapshot& s) {
  return {{"coherence_entropy", optional_value(s.coherence_entropy)},
          {"preserved_channels", optional_value(s.preserved_channels)},
          {"discarded_channels", optional_value(s.discarded_channels)},
          {"z_bias", optional_value(s.z_bias)},
          {"hypergrad_penalty", optional_value(s.hypergrad_penalty)},
          {"phase", to_json(s.phase)},
          {"band_energy", s.band_energy ? bands(*s.band_energy) : TraceJson(nullptr)},
          {"dominant_channel", optional_value(s.dominant_channel)},
          {"energy_ratio", optional_value(s.energy_ratio)},
          {"mean_coherence", optional_value(s.mean_coherence)},
          {"hypergrad_l2", optional_value(s.hypergrad_l2)},
          {"hypergrad_linf", optional_value(s.hypergrad_linf)},
          {"hypergrad_non_finite_ratio", optional_value(s.hypergrad_non_finite_ratio)},
          {"pre_discard_preserved_ratio", optional_value(s.pre_discard_preserved_ratio)},
          {"pre_discard_survivor_energy_ratio", optional_value(s.pre_discard_survivor_energy_ratio)}};
}

// A profiles-cleared event of step 4 gives an object with one member, named by kind(), whose value
// is {"step": 4}. from_event depends on this single-member form when it takes the payload out.
std::expected<TraceJson, std::string> serialize(const ZSpaceTraceEvent& event) {
  try {
    // The generic lambda has to compile for every alternative of the event, so a new variant
    // without a fields overload stops the build instead of being lost at run time.
    TraceJson inner = std::visit([](const auto& e) { return fields(e); }, event.value);
    TraceJson out = TraceJson::object();
    out[std::string(event.kind())] = std::move(inner);
    return out;
  } catch (const nlohmann::json::exception& e) {
    // Only the JSON library's exceptions become error text; others, such as a failed allocation,
    // go on to the caller.
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace qn::nn
