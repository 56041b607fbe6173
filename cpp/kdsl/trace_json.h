// JSON form of VellixK evaluation traces (objects ordered by key; numbers keep
// their kind; non-finite floats become null).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "kdsl/eval.h"

namespace qn::kdsl {

// A value without a tag: number (float, null when not finite), bool, array.
nlohmann::json kdsl_value_to_json(const KdslValue& v);
// "Break" / "Continue", or {"<Event>": {fields...}}.
nlohmann::json kdsl_trace_event_to_json(const KdslTraceEvent& ev);
// {"dropped_events": n, "events": [...], "max_events": n}.
nlohmann::json kdsl_trace_to_json(const KdslTrace& trace);

}  // namespace qn::kdsl
