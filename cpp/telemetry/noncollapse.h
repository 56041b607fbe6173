// The non-collapse snapshot record: optional measurements of how much of a
// signal survived a discard (channels, coherence, band energies) and, for a
// hyperbolic gradient tape, its gradient-norm figures.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "pure/hypergrad.h"

namespace qn::telemetry {

enum class NonCollapsePhase : std::uint8_t { Observation = 0, Injection = 1, Integration = 2, None = 3 };

// "observation", "injection", "integration"; null for None.
const char* noncollapse_phase_name(NonCollapsePhase phase);

struct NonCollapseSnapshot {
  std::optional<float> coherence_entropy;
  std::optional<std::uint64_t> preserved_channels;
  std::optional<std::uint64_t> discarded_channels;
  std::optional<float> z_bias;
  std::optional<float> hypergrad_penalty;
  NonCollapsePhase phase = NonCollapsePhase::None;
  std::optional<std::array<float, 3>> band_energy;
  std::optional<std::uint64_t> dominant_channel;
  std::optional<float> energy_ratio;
  std::optional<float> mean_coherence;
  std::optional<float> hypergrad_l2;
  std::optional<float> hypergrad_linf;
  std::optional<float> hypergrad_non_finite_ratio;
  std::optional<float> pre_discard_preserved_ratio;
  std::optional<float> pre_discard_survivor_energy_ratio;

  // Fields that hold a value, the phase included.
  std::size_t present_fields() const;
  bool is_empty() const { return present_fields() == 0; }
};

// Only hypergrad_l2 (the summary's l2), hypergrad_linf (its linf) and
// hypergrad_non_finite_ratio, each when finite; the phase is None. Sends the op
// event "noncollapse_hypergrad_snapshot". Never fails.
NonCollapseSnapshot noncollapse_snapshot(const pure::HypergradTelemetry& telemetry);
NonCollapseSnapshot noncollapse_hypergrad_snapshot(pure::Hypergrad& tape);

}  // namespace qn::telemetry
