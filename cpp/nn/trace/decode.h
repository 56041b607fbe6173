// Reading a trace event back from JSON, the inverse of the event's JSON form.
//
// Lenient about unknown members (skipped unread) and strict about every known
// one: its JSON kind is checked, required members must be present, and the
// first failure ends decoding. Values are taken as written: derived figures
// are not recomputed and no range or finiteness check is made. A null (the
// JSON of a non-finite number) in a number field does not decode.
//
// Summary records and narrative hints are accepted as objects (members by
// name) or arrays (members by position); events only as objects.
#pragma once

#include <expected>
#include <string>

#include "nn/trace/json.h"
#include "tensor/observe.h"

namespace qn::nn {

struct TraceDecodeError {
  std::string message;  // "<field>: <what was wrong>"
};

using TraceDecoded = std::expected<ZSpaceTraceEvent, TraceDecodeError>;

// The tagged form {variant name: {fields}}; any other shape fails.
TraceDecoded zspace_trace_event_from_json(const TraceJson& value);

// What a "ZSpaceTrace" bus listener reads: an object with a string `kind` and
// an object `payload` (a trace record) is read as {kind: payload}, the
// payload's extra members skipped as unknown; any other value is read in the
// tagged form.
TraceDecoded zspace_trace_event_from_bus_value(const TraceJson& value);
TraceDecoded zspace_trace_event_from_bus_value(const tensor::MetaValue& value);

}  // namespace qn::nn
