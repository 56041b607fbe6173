// The trace record: the versioned JSON envelope of one trace event, with the
// non-collapse snapshot of the variants that carry one (Aggregated,
// PreDiscardApplied, LanguageBridged, MaxwellBridgeEmitted,
// PsiTelemetryPublished) and the event's fields as payload, extended by the
// non-collapse card and, for a pre-discard step, the members "coherence"
// (= filtered) and "coherence_before" (= original).
//
// The snapshot stays a typed record (f32 values and counts) so that a writer
// can stream it in declaration order with 32-bit number text.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nn/trace/json.h"

namespace qn::nn {

struct ZSpaceTraceRecord {
  static constexpr std::string_view kSchema = "quenlith.zspace_trace";
  static constexpr std::uint32_t kSchemaVersion = 1;

  std::string schema{kSchema};
  std::uint32_t schema_version = kSchemaVersion;
  std::string kind;
  std::uint64_t step = 0;
  std::optional<telemetry::NonCollapseSnapshot> noncollapse;
  TraceJson payload = TraceJson::object();

  // Never fails: an event whose JSON conversion fails gets an empty payload.
  static ZSpaceTraceRecord from_event(const ZSpaceTraceEvent& event);

  // {kind, noncollapse (only when present), payload, schema, schema_version,
  // step}, or the JSON library's error text.
  std::expected<TraceJson, std::string> to_json() const;
};

// The non-collapse snapshot a record of this event carries, if any.
std::optional<telemetry::NonCollapseSnapshot> trace_noncollapse_snapshot(const ZSpaceTraceEvent& event);

}  // namespace qn::nn
