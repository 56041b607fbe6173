// The non-collapse card: a small human-readable summary that the trace record
// of an aggregation, a pre-discard step or a language bridge carries in its
// payload under "noncollapse_card".
#pragma once

#include <optional>

#include "nn/trace/json.h"

namespace qn::nn {

// {metrics, stage, summary, title} for Aggregated, PreDiscardApplied and
// LanguageBridged events; nothing for every other variant. Never fails.
std::optional<TraceJson> trace_text_report(const ZSpaceTraceEvent& event);

}  // namespace qn::nn
