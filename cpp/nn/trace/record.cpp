/*
 * Builds the trace record of an event and turns a record into its JSON envelope. from_event first
 * sets kind, step and the typed snapshot, and only then tries the JSON payload, so a record whose
 * conversion failed can still be identified. The snapshot comes from one of three builders chosen
 * by the event's variant, and each fills only the fields its source has.
 */
#include "nn/trace/record.h"

#include <cmath>

#include "nn/trace/card.h"

namespace qn::nn {
namespace {

using Event = ZSpaceTraceEvent;
using telemetry::NonCollapseSnapshot;

// A non-finite value leaves the field as it was, here empty, so a NaN entropy reads as absent and
// not as a number.
void set_if_finite(std::optional<float>& field, float value) {
  if (std::isfinite(value)) field = value;
}

NonCollapseSnapshot from_diagnostics(const CoherenceDiagnosticsSummary& d) {
  NonCollapseSnapshot s;
  s.preserved_channels = d.preserved_channels;
  s.discarded_channels = d.discarded_channels;
  s.dominant_channel = d.dominant_channel;
  set_if_finite(s.coherence_entropy, d.entropy);
  set_if_finite(s.z_bias, d.z_bias);
  set_if_finite(s.energy_ratio, d.energy_ratio);
  set_if_finite(s.mean_coherence, d.mean_coherence);
  return s;
}

NonCollapseSnapshot from_pre_discard(const PreDiscardTelemetrySummary& t) {
  NonCollapseSnapshot s;
  s.preserved_channels = t.preserved;
  s.discarded_channels = t.discarded;
  s.pre_discard_preserved_ratio = t.preserved_ratio;
  s.pre_discard_survivor_energy_ratio = t.survivor_energy_ratio;
  return s;
}

// Band energies that are not finite or not positive count as 0.
NonCollapseSnapshot from_pulse(const MaxwellZPulseSummary& p) {
  NonCollapseSnapshot s;
  set_if_finite(s.z_bias, p.z_bias);
  std::array<float, 3> bands{};
  for (std::size_t i = 0; i < bands.size(); ++i) {
    const float v = p.band_energy[i];
    // Energies {2, -1, NaN} become {2, 0, 0}. The array is stored in any case, so a pulse snapshot
    // has its band energies even when all three are 0.
    bands[i] = std::isfinite(v) && v > 0.0f ? v : 0.0f;
  }
  s.band_energy = bands;
  return s;
}

}  // namespace

// An event holds one alternative, so at most one test matches and their order does not matter.
std::optional<NonCollapseSnapshot> trace_noncollapse_snapshot(const ZSpaceTraceEvent& event) {
  if (const auto* e = event.get_if<Event::Aggregated>()) return from_diagnostics(e->diagnostics);
  if (const auto* e = event.get_if<Event::PreDiscardApplied>()) return from_pre_discard(e->telemetry);
  if (const auto* e = event.get_if<Event::LanguageBridged>()) return from_pulse(e->pulse);
  if (const auto* e = event.get_if<Event::MaxwellBridgeEmitted>()) return from_pulse(e->pulse);
  if (const auto* e = event.get_if<Event::PsiTelemetryPublished>()) return from_pulse(e->pulse);
  return std::nullopt;
}

ZSpaceTraceRecord ZSpaceTraceRecord::from_event(const ZSpaceTraceEvent& event) {
  ZSpaceTraceRecord r;
  r.kind = std::string(event.kind());
  r.step = event.step();
  r.noncollapse = trace_noncollapse_snapshot(event);

  auto json = serialize(event);
  // The tests make sure there is a first member and that it is an object before it is
  // dereferenced. On a failure the payload keeps its initial empty object.
  if (!json || !json->is_object() || json->empty() || !json->begin()->is_object()) return r;
  // This strips the wrapper named after the kind: {"X": {"step": 3}} leaves {"step": 3}, as the
  // kind already has its own field.
  r.payload = std::move(*json->begin());
  if (auto card = trace_text_report(event)) r.payload["noncollapse_card"] = std::move(*card);
  if (event.get_if<Event::PreDiscardApplied>()) {
    // Members already present are kept as they are.
    const TraceJson filtered = r.payload["filtered"];
    const TraceJson original = r.payload["original"];
    r.payload.emplace("coherence", filtered);
    r.payload.emplace("coherence_before", original);
  }
  return r;
}

std::expected<TraceJson, std::string> ZSpaceTraceRecord::to_json() const {
  try {
    TraceJson out = TraceJson::object();
    out["schema"] = schema;
    out["schema_version"] = schema_version;
    out["kind"] = kind;
    out["step"] = step;
    // The member is left out when there is no snapshot, so a reader must test for it.
    if (noncollapse) out["noncollapse"] = nn::to_json(*noncollapse);
    out["payload"] = payload;
    return out;
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace qn::nn
