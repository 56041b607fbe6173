// Trace records on the plugin bus: a publishing recorder offers each new
// record as the custom event "ZSpaceTrace" whose data is the record's JSON
// object (a shared, immutable metadata value); the trainer's coherence
// bridge (nn/train/zspace_trace_bridge.h) subscribes to that event type.
#pragma once

#include <string_view>

#include "nn/trace/record.h"
#include "plugin/bus.h"

namespace qn::nn {

inline constexpr std::string_view kZSpaceTraceEventType = "ZSpaceTrace";

// Publishes the record on `bus` when it has a listener for "ZSpaceTrace" or
// "*"; otherwise nothing is built. A JSON conversion error drops the record
// silently. Listeners run on this thread.
void publish_trace_record(const ZSpaceTraceRecord& record, const plugin::EventBus& bus);
// The same on the bus of the process-wide plugin registry.
void publish_trace_record(const ZSpaceTraceRecord& record);

}  // namespace qn::nn
