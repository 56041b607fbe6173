/*
 * Runs one compression pass over a weight list in place: the observer takes in the batch, the same
 * weights are snapped to its grid, and blocks are then zeroed on request. Each step works on what
 * the previous one wrote, so a pruning error is returned after the weights have already been
 * quantised.
 */
#include "kits/opt/compression.h"

#include <cmath>

namespace qn::opt {

std::string error_message(const CompressionError& error) {
  return std::visit([](const auto& e) { return e.message(); }, error);
}

std::expected<CompressionReport, CompressionError> compress_weights(
    std::vector<float>& weights, QatObserver& observer,
    const std::optional<StructuredPruningConfig>& pruning, float latency_hint) {
  observer.observe(weights);
  auto quantized = observer.quantize(weights);
  if (!quantized) return std::unexpected(CompressionError(quantized.error()));

  CompressionReport report;
  report.quantization = *quantized;
  if (pruning) {
    auto pruned = block_structured_prune(weights, *pruning);
    if (!pruned) return std::unexpected(CompressionError(pruned.error()));
    report.pruning = *pruned;
  }

  std::uint64_t remaining = 0;
  for (float w : weights) {
    if (w != 0.0f) ++remaining;
  }
  report.original_params = weights.size();
  report.remaining_params = remaining;
  // The empty case avoids 0/0, which would be NaN. With 3 of 4 weights left and a hint of 0.1,
  // density is 0.75 and the estimate 0.25.
  const float density = weights.empty()
                            ? 0.0f
                            : static_cast<float>(remaining) / static_cast<float>(weights.size());
  report.estimated_latency_reduction =
      density >= 1.0f ? 0.0f : std::fmax(1.0f - density, latency_hint);
  return report;
}

}  // namespace qn::opt
