// Elliptic sheet geometry: an orientation (a direction in three dimensions) is
// mapped onto a covering of sheets arranged around the polar axis, on a sphere
// of a given curvature radius, with a number of spin harmonics. The readings
// (radii, sheet, spin alignment, the pole-to-direction rotation as rotor,
// quaternion, matrix and logarithm, curvature tensor, heat, noise, two integer
// codes) form an EllipticTelemetry; the differential adds nine features and
// their gradients with respect to the orientation vector.
//
// Everything is single precision with the C library's f32 routines (acosf,
// atan2f, sinf, cosf, ...); results are bit-sensitive to that. Plain values,
// freely shared between threads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace qn::theory {

struct EllipticTelemetry {
  std::uint64_t sheet_index = 0;
  std::uint64_t sheet_count = 1;  // max(S, 1)
  float curvature_radius = 0.0f;
  float geodesic_radius = 0.0f;
  // max(0, θR / max(πR, 1e-6)), without an upper bound; readers clamp it
  // through normalized_radius().
  float normalized_radius = 0.0f;
  float spin_alignment = 0.0f;
  float sheet_position = 0.0f;
  float normal_bias = 0.0f;
  std::uint32_t topological_sector = 0;
  std::uint32_t homology_index = 0;
  std::array<float, 3> rotor_field{};
  std::array<float, 3> flow_vector{};
  std::array<std::array<float, 3>, 3> curvature_tensor{};  // rows
  float resonance_heat = 0.0f;
  float noise_density = 0.0f;
  std::array<float, 4> lie_quaternion{1.0f, 0.0f, 0.0f, 0.0f};  // w, x, y, z
  std::array<std::array<float, 3>, 3> lie_rotation{};           // rows
  std::array<float, 3> lie_log{};
  std::array<float, 3> rotor_transport{};

  // The five tags "elliptic.sheet:NN", "elliptic.sector:NN",
  // "elliptic.radius:R.RRRR", "elliptic.spin:S.SSS", "elliptic.heat:H.HHH".
  std::array<std::string, 5> event_tags() const;

  friend bool operator==(const EllipticTelemetry&, const EllipticTelemetry&) = default;
};

// The stored normalized radius clamped to [0, 1] (max with 0 first).
float normalized_radius(const EllipticTelemetry& telemetry);

// Nine features (geodesic radius, stored normalized radius, spin alignment,
// sheet position, normal bias, resonance heat, rotor x, y, z) and, row by row,
// the gradient of each with respect to the orientation (x, y, z).
struct EllipticDifferential {
  std::array<float, 9> features{};
  std::array<std::array<float, 3>, 9> jacobian{};
};

struct EllipticWarp {
  std::uint64_t sheet_count = 2;
  std::uint64_t spin_harmonics = 1;
  float curvature_radius = 1.0f;

  EllipticWarp with_sheet_count(std::uint64_t n) const;      // max(n, 1)
  EllipticWarp with_spin_harmonics(std::uint64_t n) const;   // max(n, 1)

  // No result for an empty orientation, a norm at or below 1e-6, or a
  // non-finite norm. Only the first three values are read; missing ones are 0.
  std::optional<EllipticTelemetry> map_orientation(std::span<const float> orientation) const;
  std::optional<std::pair<EllipticTelemetry, EllipticDifferential>> map_orientation_differential(
      std::span<const float> orientation) const;
};

}  // namespace qn::theory
