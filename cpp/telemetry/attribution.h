// Explainability records of the core telemetry: the titled rows x cols
// attribution grid, the per-step graph-flow buffer and its drain. Building a
// report and draining the buffer report themselves to the op observers.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tensor/observe.h"

namespace qn::telemetry {

struct AttributionMetadata {
  std::string algorithm;  // the report's title
  std::optional<std::string> layer;
  std::optional<std::string> target;
  std::optional<std::uint64_t> steps;
  std::map<std::string, tensor::MetaValue> extras;  // ordered by key

  // Stores the pair, replacing a value already stored under the key.
  void insert_extra(std::string key, tensor::MetaValue value);
};

struct AttributionReport {
  AttributionMetadata metadata;
  std::vector<float> values;  // row-major, rows * cols of them
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;

  // A values count other than rows * cols is a broken invariant of the
  // caller: qn::Panic "values do not match shape" with both counts.
  static AttributionReport make(AttributionMetadata metadata, std::uint64_t rows, std::uint64_t cols,
                                std::vector<float> values);
};

// Figures of a report's values: counts among the finite values, sums in
// double precision, the largest magnitude from 0.
struct AttributionStats {
  std::uint64_t non_finite = 0;
  std::uint64_t finite = 0;
  std::uint64_t positive = 0;
  std::uint64_t negative = 0;
  std::uint64_t zero = 0;
  double sum = 0.0;
  double abs_sum = 0.0;
  float max_abs = 0.0f;
};
AttributionStats attribution_stats(const std::vector<float>& values);

struct FlowEntry {
  std::uint64_t id = 0;
  float weight = 0.0f;
  float value = 0.0f;
};

struct GraphFlowRoundtable {
  std::vector<float> weights;
};

struct GraphFlowReport {
  std::string name;
  std::vector<FlowEntry> flows;
  std::optional<GraphFlowRoundtable> roundtable;
  std::uint32_t updated = 0;
  std::uint32_t elliptic = 0;
};

// The sum of |weight * value| over the flows, in order.
float graph_flow_energy(const GraphFlowReport& report);
// Every report the buffer held, in order; the buffer is left empty. The
// content is taken out first and reported afterwards ("graph_flow_drain").
std::vector<GraphFlowReport> graph_flow_drain(std::vector<GraphFlowReport>& buffer);
// The same for a buffer guarded by `lock`: the content is taken under the
// lock, and the events are sent after it is released, so an observer (or a
// Python listener waiting for the interpreter) never runs under the lock.
std::vector<GraphFlowReport> graph_flow_drain(std::mutex& lock, std::vector<GraphFlowReport>& buffer);

}  // namespace qn::telemetry
