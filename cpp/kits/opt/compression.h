// Weight compression for export: observe and fake-quantise the weights,
// optionally prune whole blocks, and estimate the latency gain from the share
// of weights left non-zero.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kits/opt/block_prune.h"
#include "kits/opt/qat_observer.h"

namespace qn::opt {

struct CompressionReport {
  std::uint64_t original_params = 0;
  std::uint64_t remaining_params = 0;
  float estimated_latency_reduction = 0.0f;
  std::optional<QuantizationReport> quantization;
  std::optional<StructuredPruningReport> pruning;
};

using CompressionError = std::variant<QuantizationError, PruningError>;
std::string error_message(const CompressionError& error);

// In order: observer.observe(weights) (kept even when a later step fails),
// observer.quantize(weights), then block pruning when a configuration is
// given. remaining_params counts the weights not equal to 0 (NaN counts as
// non-zero); the latency estimate is 0 when no weight is zero, else
// max(1 - density, latency_hint) (a NaN hint gives 1 - density).
std::expected<CompressionReport, CompressionError> compress_weights(
    std::vector<float>& weights, QatObserver& observer,
    const std::optional<StructuredPruningConfig>& pruning, float latency_hint);

}  // namespace qn::opt
