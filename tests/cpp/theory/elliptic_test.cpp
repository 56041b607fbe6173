/*
 * Checks how a warp turns an orientation vector into telemetry (sheet, radius, rotor, quantized
 * index) and how the differential call adds features and a Jacobian to it. Settings come from
 * warp, results are unwrapped by mapped, and expect_identity_rotation holds what both poles have
 * in common. The cases lead from rejected input over the poles and general directions to azimuth
 * wrap-around, very small and very large sheet counts, and derivatives. The tests share no mutable
 * state, so their order does not matter.
 */
#include "theory/elliptic.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <vector>

namespace {

using qn::theory::EllipticTelemetry;
using qn::theory::EllipticWarp;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The radius is assigned after the builder calls because they return a whole new value to w.
EllipticWarp warp(std::uint64_t sheets, std::uint64_t harmonics, float radius) {
  EllipticWarp w = EllipticWarp{}.with_sheet_count(sheets).with_spin_harmonics(harmonics);
  w.curvature_radius = radius;
  return w;
}

// An ASSERT cannot be used in a function that returns a value, so a missing result is recorded as
// a failure and a default record lets the test run on. Tests that need an empty result call
// map_orientation directly.
EllipticTelemetry mapped(const EllipticWarp& w, std::vector<float> o) {
  auto t = w.map_orientation(o);
  EXPECT_TRUE(t.has_value());
  return t.value_or(EllipticTelemetry{});
}

// At either pole the rotation axis is undefined, so the identity is expected even at the south
// pole, half a turn away. The comparisons are exact: a tiny leftover rotation fails.
void expect_identity_rotation(const EllipticTelemetry& t) {
  EXPECT_EQ(t.lie_quaternion, (std::array<float, 4>{1.0f, 0.0f, 0.0f, 0.0f}));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(t.lie_rotation[i][j], i == j ? 1.0f : 0.0f) << i << "," << j;
  EXPECT_EQ(t.lie_log, (std::array<float, 3>{}));
  EXPECT_EQ(t.rotor_field, (std::array<float, 3>{}));
  EXPECT_EQ(t.noise_density, 1.0f);
}

// A direction needs a finite, non-negligible length: 1e-7 is already too short, and one NaN or
// infinity spoils the whole vector. Both entry points must refuse the same inputs.
TEST(EllipticWarp, DegenerateOrientationsGiveNoResult) {
  const EllipticWarp w;
  const std::vector<std::vector<float>> cases = {
      {}, {0, 0, 0}, {1e-7f, 0, 0}, {kInf, 0, 0}, {1, kNaN, 0}, {1, 0, -kInf}, {kNaN}};
  for (const auto& o : cases) {
    EXPECT_FALSE(w.map_orientation(o).has_value()) << o.size();
    EXPECT_FALSE(w.map_orientation_differential(o).has_value()) << o.size();
  }
}

// Whole records are compared exactly. The fourth value, 9, would change the length and so every
// normalized component if it were counted.
TEST(EllipticWarp, ShortOrientationsArePaddedAndLongOnesTruncated) {
  const EllipticWarp w = warp(3, 2, 1.5f);
  EXPECT_EQ(mapped(w, {0.4f}), mapped(w, {0.4f, 0.0f, 0.0f}));
  EXPECT_EQ(mapped(w, {0.4f, -0.2f}), mapped(w, {0.4f, -0.2f, 0.0f}));
  EXPECT_EQ(mapped(w, {0.3f, 0.5f, 0.7f, 9.0f}), mapped(w, {0.3f, 0.5f, 0.7f}));
}

// With x and y both zero the azimuth is 0, which lies halfway round: (0 + π)/(2π) = 0.5. Five
// sheets give floor(2.5) = 2 and sector 4.
TEST(EllipticWarp, NorthPole) {
  for (std::uint64_t sheets : {2u, 3u, 5u}) {
    const EllipticTelemetry t = mapped(warp(sheets, 1, 2.0f), {0, 0, 1});
    EXPECT_EQ(t.geodesic_radius, 0.0f);
    expect_identity_rotation(t);
    EXPECT_EQ(t.flow_vector, (std::array<float, 3>{1, 0, 0}));
    EXPECT_EQ(t.sheet_position, 0.5f);
    EXPECT_EQ(t.sheet_index, sheets / 2);  // floor(0.5 · S)
    EXPECT_EQ(t.topological_sector, 2 * (sheets / 2));
  }
}

TEST(EllipticWarp, SouthPole) {
  const EllipticTelemetry t = mapped(warp(2, 1, 1.5f), {0, 0, -1});
  // The polar angle is π here, so the radius is 1.5 · π.
  EXPECT_FLOAT_EQ(t.geodesic_radius, 4.712389f);
  EXPECT_EQ(qn::theory::normalized_radius(t), 1.0f);
  expect_identity_rotation(t);
  EXPECT_EQ(t.spin_alignment, 0.0f);
  EXPECT_EQ(t.topological_sector % 2, 1u);
  EXPECT_FLOAT_EQ(t.resonance_heat, 0.001f);
  EXPECT_EQ(t.normal_bias, -1.0f);
}

// The length is about 0.911 and the polar angle acos(0.76835) = 0.69454, giving radius 1.5 ·
// 0.69454 = 1.04181 and normalized radius 0.69454/π = 0.22108. The azimuth 1.0304 gives position
// 0.66399, and floor(3 · 0.66399) = 1 is the sheet.
TEST(EllipticWarp, GeneralDirection) {
  const EllipticTelemetry t = mapped(warp(3, 2, 1.5f), {0.3f, 0.5f, 0.7f});
  EXPECT_EQ(t.sheet_index, 1u);
  EXPECT_EQ(t.sheet_count, 3u);
  EXPECT_NEAR(t.geodesic_radius, 1.04181f, 1e-5);
  EXPECT_NEAR(t.normalized_radius, 0.221078f, 1e-6);
  EXPECT_NEAR(t.spin_alignment, 0.609919f, 1e-6);
  EXPECT_NEAR(t.sheet_position, 0.66399f, 1e-5);
  EXPECT_NEAR(t.normal_bias, 0.76835f, 1e-5);
  EXPECT_EQ(t.topological_sector, 2u);
  // Sheet 1 and count 3 pack to (1 << 22) | (3 << 12) = 4206592. XOR with the quantized radius
  // 14488 and the quantized spin 105506 gives 4297914.
  EXPECT_EQ(t.homology_index, 4297914u);
  EXPECT_NEAR(t.rotor_field[0], -0.595561f, 1e-6);
  EXPECT_NEAR(t.rotor_field[1], 0.357337f, 1e-6);
  EXPECT_EQ(t.rotor_field[2], 0.0f);
  EXPECT_NEAR(t.resonance_heat, 0.13484f, 1e-5);
  EXPECT_EQ(t.event_tags(), (std::array<std::string, 5>{"elliptic.sheet:01", "elliptic.sector:02",
                                                        "elliptic.radius:0.2211", "elliptic.spin:0.610",
                                                        "elliptic.heat:0.135"}));
  // The rotation carries the pole onto the direction and is orthonormal.
  const float r = std::sqrt(0.3f * 0.3f + 0.5f * 0.5f + 0.7f * 0.7f);
  const float u[3] = {0.3f / r, 0.5f / r, 0.7f / r};
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(t.lie_rotation[i][2], u[i], 1e-6) << i;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      float dot = 0;
      // Dot product of columns i and j, not of rows.
      for (int k = 0; k < 3; ++k) dot += t.lie_rotation[k][i] * t.lie_rotation[k][j];
      EXPECT_NEAR(dot, i == j ? 1.0f : 0.0f, 1e-6) << i << "," << j;
    }
  // The logarithm of the quaternion is the rotor; transporting it back leaves it unchanged
  // (the rotor is the rotation's own axis times its angle).
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(t.lie_log[i], t.rotor_field[i], 1e-6) << i;
    EXPECT_NEAR(t.rotor_transport[i], t.rotor_field[i], 1e-6) << i;
    for (int j = 0; j < 3; ++j) EXPECT_NEAR(t.curvature_tensor[i][j], u[i] * u[j] / 1.5f, 1e-6);
  }
  EXPECT_NEAR(t.noise_density, 1e-6f / std::acos(u[2]), 1e-6);
}

// The azimuth is π/2, so the position is (π/2 + π)/(2π) = 0.75 and the sheet floor(4 · 0.75) = 3.
// Tilting the pole onto +y is a quarter turn about -x, hence half-angle quaternion parts of
// ±0.7071 and a rotor of -π/2.
TEST(EllipticWarp, EquatorOnFourSheets) {
  const EllipticTelemetry t = mapped(warp(4, 2, 1.0f), {0, 1, 0});
  EXPECT_EQ(t.sheet_index, 3u);
  EXPECT_EQ(t.sheet_position, 0.75f);
  EXPECT_NEAR(t.spin_alignment, 0.841471f, 1e-6);
  EXPECT_NEAR(t.lie_quaternion[0], 0.707107f, 1e-6);
  EXPECT_NEAR(t.lie_quaternion[1], -0.707107f, 1e-6);
  EXPECT_EQ(t.lie_quaternion[2], 0.0f);
  EXPECT_EQ(t.lie_quaternion[3], 0.0f);
  EXPECT_NEAR(t.rotor_field[0], -1.570796f, 1e-6);
  EXPECT_EQ(t.rotor_field[1], 0.0f);
}

TEST(EllipticWarp, AzimuthOfPiWrapsToTheFirstSheet) {
  // (φ + π)/(2π) is exactly 1 for the single-precision π.
  const EllipticTelemetry t = mapped(warp(4, 1, 1.0f), {-1, 0, 0});
  // Without the wrap, floor(4 · 1) would give sheet 4, outside 0 to 3.
  EXPECT_EQ(t.sheet_position, 0.0f);
  EXPECT_EQ(t.sheet_index, 0u);
}

TEST(EllipticWarp, SheetAndHarmonicCountsBelowTwo) {
  // The record's invariants are not relied on: 0 reads as 1.
  for (std::uint64_t sheets : {0u, 1u}) {
    // The fields are written directly because the builders raise 0 to 1, as the end of this test
    // checks.
    EllipticWarp w;
    w.sheet_count = sheets;
    w.spin_harmonics = 0;
    auto result = w.map_orientation_differential(std::vector<float>{0.3f, 0.5f, 0.7f});
    ASSERT_TRUE(result.has_value());
    const auto& [t, d] = *result;
    EXPECT_EQ(t.sheet_index, 0u);
    EXPECT_EQ(t.sheet_count, 1u);
    EXPECT_EQ(t.sheet_position, 0.0f);
    // With one sheet the position is constantly 0, so its Jacobian row vanishes.
    EXPECT_EQ(d.jacobian[3], (std::array<float, 3>{}));
    EllipticWarp one = w;
    one.spin_harmonics = 1;
    EXPECT_EQ(t.spin_alignment, mapped(one, {0.3f, 0.5f, 0.7f}).spin_alignment);
  }
  EXPECT_EQ(EllipticWarp{}.with_sheet_count(0).sheet_count, 1u);
  EXPECT_EQ(EllipticWarp{}.with_spin_harmonics(0).spin_harmonics, 1u);
}

TEST(EllipticWarp, HomologyKeepsTheLowTenBitsOfSheetAndCount) {
  // 1030 sheets: sheet index and count overflow their ten-bit fields.
  const EllipticTelemetry t = mapped(warp(1030, 1, 1.0f), {-1.0f, 0.01f, 0.2f});
  const float nr = std::fmin(std::fmax(t.normalized_radius, 0.0f), 1.0f);
  const std::uint32_t q_r = static_cast<std::uint32_t>(std::round(65535.0f * nr));
  // For a spin in [-1, 1] the doubled value lies within ±65534, so adding 65536 keeps it positive
  // before the unsigned cast. It can reach 17 bits and overlap the count field, which is why the
  // parts are combined by XOR.
  const std::uint32_t q_s = static_cast<std::uint32_t>(2 * static_cast<int>(std::round(32767.0f * t.spin_alignment)) + 65536);
  const std::uint32_t base =
      ((static_cast<std::uint32_t>(t.sheet_index) & 0x3FFu) << 22) | ((1030u & 0x3FFu) << 12);
  EXPECT_GT(t.sheet_index, 1023u);
  EXPECT_EQ(t.homology_index, base ^ q_r ^ q_s);
}

TEST(EllipticWarp, NearPoleRotorBlockIsZeroAndSpinGradientFinite) {
  auto result = warp(3, 2, 1.0f).map_orientation_differential(std::vector<float>{1e-7f, 0, -1});
  ASSERT_TRUE(result.has_value());
  const auto& [t, d] = *result;
  EXPECT_EQ(t.rotor_field, (std::array<float, 3>{}));
  // Rows follow the order of the features: 0 and 1 are the two radii, 6 to 8 the rotor. Near the
  // pole their derivatives are expected to be exactly zero, while spin and sheet position (2 and
  // 3) need only be finite.
  for (int row : {0, 1, 6, 7, 8}) EXPECT_EQ(d.jacobian[row], (std::array<float, 3>{})) << row;
  for (int row : {2, 3})
    for (float g : d.jacobian[row]) EXPECT_TRUE(std::isfinite(g)) << row;
}

TEST(EllipticWarp, DifferentialTelemetryEqualsMapping) {
  const EllipticWarp w = warp(3, 2, 1.5f);
  const std::vector<float> o{0.3f, 0.5f, 0.7f};
  auto result = w.map_orientation_differential(o);
  ASSERT_TRUE(result.has_value());
  // Exact equality keeps the two entry points from drifting apart, even by rounding.
  EXPECT_EQ(result->first, mapped(w, o));
  const auto& f = result->second.features;
  const EllipticTelemetry& t = result->first;
  // This order is a contract: code that indexes features or Jacobian rows depends on it.
  EXPECT_EQ(f, (std::array<float, 9>{t.geodesic_radius, t.normalized_radius, t.spin_alignment, t.sheet_position,
                                     t.normal_bias, t.resonance_heat, t.rotor_field[0], t.rotor_field[1],
                                     t.rotor_field[2]}));
}

}  // namespace
