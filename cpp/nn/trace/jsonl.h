// Trace files: the records of a trace recorder as JSON Lines, one compact
// object per record and line, each ending with a line feed.
//
// A line holds "schema", "schema_version", "kind" and "step" in this order,
// then "noncollapse" (only when the record has a card: all fifteen fields in
// declaration order, absent ones null, 32-bit numbers in their shortest
// 32-bit form) and "payload" (members in ascending byte order, numbers in
// their shortest 64-bit form). Non-finite numbers are written null.
#pragma once

#include <string>

#include "nn/trace/recorder.h"
#include "tensor/error.h"

namespace qn::nn {

// The line of one record, without its line feed.
std::string trace_record_jsonl_line(const ZSpaceTraceRecord& record);

// The recorder's records, one line each with its line feed: the text
// write_trace_jsonl saves.
std::string trace_jsonl_text(const ZSpaceTraceRecorder& recorder);

// Writes every record of `recorder` (one copy taken first) to `path`, whole
// or not at all: the text goes to a temporary file beside the path, which
// then replaces it, so a failure leaves any earlier file as it was. An empty
// recorder gives an empty file. A failure is Generic with the system's text
// and " (os error N)".
tensor::Status write_trace_jsonl(const ZSpaceTraceRecorder& recorder, const std::string& path);

}  // namespace qn::nn
