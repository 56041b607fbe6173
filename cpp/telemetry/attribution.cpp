/*
 * Measures attribution grids and empties graph-flow buffers, sending an op event and then a
 * metadata event for either action. AttributionReport::make checks the shape, computes the
 * statistics and returns the report once both events are out. The two drain overloads move the
 * content out first and share report_drain, which totals the drained reports; the locking overload
 * reports after the mutex is released.
 */
#include "telemetry/attribution.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "telemetry/core_events.h"
#include "tensor/op_attrs.h"
#include "util/panic.h"

namespace qn::telemetry {

void AttributionMetadata::insert_extra(std::string key, tensor::MetaValue value) {
  extras.insert_or_assign(std::move(key), std::move(value));
}

AttributionStats attribution_stats(const std::vector<float>& values) {
  AttributionStats s;
  for (float v : values) {
    if (!std::isfinite(v)) {
      ++s.non_finite;
      continue;
    }
    ++s.finite;
    // Non-finite values were skipped above, so the last branch takes exactly the zeros, -0.0
    // included, and the three counts add up to finite.
    if (v > 0.0f) ++s.positive;
    else if (v < 0.0f) ++s.negative;
    else ++s.zero;
    s.sum += v;
    s.abs_sum += std::fabs(v);
    s.max_abs = std::max(s.max_abs, std::fabs(v));
  }
  return s;
}

AttributionReport AttributionReport::make(AttributionMetadata metadata, std::uint64_t rows, std::uint64_t cols,
                                          std::vector<float> values) {
  // Tested by division because the unsigned product wraps: with rows and cols both 2^32 it would
  // be 0 and an empty vector would pass. A cols of 0 skips the division and expects no values.
  const bool overflow = cols != 0 && rows > UINT64_MAX / cols;
  if (overflow || values.size() != rows * cols) {
    panic("values do not match shape: " + std::to_string(values.size()) + " values for " + std::to_string(rows) +
          " x " + std::to_string(cols) + (overflow ? " (shape overflows)" : " = " + std::to_string(rows * cols)));
  }
  AttributionReport report{std::move(metadata), std::move(values), rows, cols};
  // Reads report.values since the parameter was moved from just above.
  const AttributionStats stats = attribution_stats(report.values);
  tensor::emit_op_event("attribution_report_new", {static_cast<std::size_t>(rows), static_cast<std::size_t>(cols)},
                        {report.values.size()});
  emit_attribution_report_metadata("attribution_report_new", report, stats);
  return report;
}

float graph_flow_energy(const GraphFlowReport& report) {
  float energy = 0.0f;
  // A flow of weight 0.5 and value -4 adds 2, so opposite signs do not cancel out.
  for (const FlowEntry& e : report.flows) energy += std::fabs(e.weight * e.value);
  return energy;
}

namespace {

// The events of one drain, sent after the content left the buffer.
void report_drain(const std::vector<GraphFlowReport>& reports) {
  std::uint64_t nodes = 0, updated = 0, elliptic = 0, roundtable = 0;
  float energy = 0.0f;
  for (const GraphFlowReport& r : reports) {
    nodes = tensor::attrs::sat_add(nodes, r.flows.size());
    energy += graph_flow_energy(r);
    updated = tensor::attrs::sat_add(updated, r.updated);
    elliptic = tensor::attrs::sat_add(elliptic, r.elliptic);
    roundtable += r.roundtable ? 1 : 0;
  }
  tensor::emit_op_event("graph_flow_drain", {reports.size(), static_cast<std::size_t>(nodes)}, {reports.size()});
  emit_graph_flow_drain_metadata("graph_flow_drain", reports.size(), nodes, energy, updated, elliptic, roundtable);
}

}  // namespace

std::vector<GraphFlowReport> graph_flow_drain(std::vector<GraphFlowReport>& buffer) {
  std::vector<GraphFlowReport> out = std::move(buffer);
  // Makes the buffer empty whatever state the move left it in.
  buffer.clear();
  report_drain(out);
  return out;
}

std::vector<GraphFlowReport> graph_flow_drain(std::mutex& lock, std::vector<GraphFlowReport>& buffer) {
  // Declared outside the locked block so the content outlives the guard.
  std::vector<GraphFlowReport> out;
  {
    std::lock_guard guard(lock);
    out = std::move(buffer);
    buffer.clear();
  }
  report_drain(out);
  return out;
}

}  // namespace qn::telemetry
