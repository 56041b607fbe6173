// The trainer-side digest of one aggregated coherence measurement, taken from
// the Z-space trace bridge and read by the spectral learning-rate policy and
// the coherence repair metrics. A plain value.
#pragma once

#include <cstdint>
#include <optional>

namespace qn::nn {

// One byte; an optional label stores 4 when absent.
enum class CoherenceLabel : std::uint8_t { Background = 0, SymmetricPulse = 1, CascadeImbalance = 2, DiffuseDrift = 3 };

struct CoherenceSample {
  std::optional<std::uint64_t> dominant_channel;
  std::uint64_t channel_count = 1;  // preserved channels, at least 1
  std::uint64_t repaired_non_finite_weights = 0;
  std::uint64_t repaired_negative_weights = 0;
  std::uint64_t pre_discard_repaired_non_finite = 0;
  std::uint64_t pre_discard_repaired_negative = 0;
  float mean_coherence = 0.0f;
  float z_bias = 0.0f;
  float energy_ratio = 0.0f;
  float entropy = 0.0f;
  CoherenceLabel label = CoherenceLabel::Background;
  friend bool operator==(const CoherenceSample&, const CoherenceSample&) = default;
};

}  // namespace qn::nn
