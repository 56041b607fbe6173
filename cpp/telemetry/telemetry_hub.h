// The telemetry hub: process-wide slots holding the latest reports of the
// training loop. Each slot is created on first use behind its own reader-writer
// lock; the soft-logic slot is additionally guarded by the hub's re-entrant
// lock. Readers receive deep copies, so a later publish never changes a value
// already handed out. Every function here may be called from any thread and
// none of them fails.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qn::telemetry {

// One elliptic sample of the soft-logic step (orientation, radii, sheet and
// curvature values). Matrices are stored row by row.
struct SoftlogicEllipticSample {
  std::array<float, 4> quaternion{};
  float curvature_radius = 0.0f;
  float geodesic_radius = 0.0f;
  float normalized_radius = 0.0f;
  float spin_alignment = 0.0f;
  std::uint32_t sheet_index = 0;
  float sheet_position = 0.0f;
  float normal_bias = 0.0f;
  std::uint32_t sheet_count = 0;
  std::uint32_t topological_sector = 0;
  std::uint32_t homology_index = 0;
  std::array<float, 3> rotor_field{};
  std::array<float, 3> flow_vector{};
  std::array<std::array<float, 3>, 3> curvature_tensor{};
  float resonance_heat = 0.0f;
  float noise_density = 0.0f;
  std::array<std::array<float, 3>, 3> rotation{};
};

// The record the trainer's soft-logic step publishes once per step.
struct SoftlogicZFeedback {
  std::vector<std::string> events;
  std::vector<std::pair<std::string, float>> attributions;
  std::optional<std::pair<float, float>> scale;
  std::optional<SoftlogicEllipticSample> elliptic;
  float psi_total = 0.0f;
  float weighted_loss = 0.0f;
  std::array<float, 3> band_energy{};  // above, here, beneath
  float drift = 0.0f;
  float z_signal = 0.0f;

  // True when some event equals `tag` byte for byte.
  bool has_event(std::string_view tag) const;
};

// Stores a copy of `feedback` as the latest soft-logic record.
void publish_softlogic_feedback(SoftlogicZFeedback feedback);

// A copy of the latest soft-logic record, or nothing when none has been
// published in this process.
std::optional<SoftlogicZFeedback> latest_softlogic_feedback();

}  // namespace qn::telemetry
