// The JSON form of trace events and their parts, as in-memory nlohmann-json
// values: object members in ascending byte order of the key, unsigned,
// negative and floating numbers kept apart, and every non-finite f32 or f64
// stored as null in the value itself (so every consumer sees null, not only a
// dumped text).
//
// Counts are unsigned integers, an f32 is widened to a double, a pair or an
// (index, weight) entry is a two-element array, an absent optional is null,
// a record is an object with one member per field, and a tagged union (an
// event, a concept-hint snapshot) is an object with one member named after
// the variant.
#pragma once

#include <expected>
#include <string>

#include <nlohmann/json.hpp>

#include "nn/trace/event.h"
#include "telemetry/noncollapse.h"

namespace qn::nn {

using TraceJson = nlohmann::json;

// A number, or null when it is not finite.
TraceJson trace_json_number(double value);

TraceJson to_json(const MaxwellZPulseSummary& summary);
TraceJson to_json(const LinguisticContourSummary& summary);
TraceJson to_json(const LinguisticProfileSummary& summary);
TraceJson to_json(const PreDiscardTelemetrySummary& summary);
TraceJson to_json(const CoherenceDiagnosticsSummary& summary);
TraceJson to_json(const LinguisticChannelReportSummary& summary);
TraceJson to_json(const ConceptHintSnapshot& snapshot);
TraceJson to_json(const NarrativeHint& hint);
// Every field under its name, null when absent.
TraceJson to_json(const telemetry::NonCollapseSnapshot& snapshot);
// "observation", "injection", "integration"; null for no phase.
TraceJson to_json(telemetry::NonCollapsePhase phase);

// The event's tagged-union object {kind: {fields}}, or the JSON library's
// error text.
std::expected<TraceJson, std::string> serialize(const ZSpaceTraceEvent& event);

}  // namespace qn::nn
