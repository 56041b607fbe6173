// The nine Z-space regions: three spin bands by a point's spin alignment times
// three radius bands by its normalised radius, and the region descriptor of a
// soft-logic elliptic sample. Plain values and pure functions; building a
// descriptor from a sample reports itself to the op observers.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "telemetry/telemetry_hub.h"

namespace qn::telemetry {

enum class ZSpaceSpinBand : std::uint8_t { Leading = 0, Neutral = 1, Trailing = 2 };
enum class ZSpaceRadiusBand : std::uint8_t { Core = 0, Mantle = 1, Edge = 2 };

// Leading for a > 0.33, trailing for a < -0.33, else neutral (NaN included).
ZSpaceSpinBand spin_band_of(float alignment);
// Core for r < 0.33, mantle for r < 0.66, else edge (NaN included).
ZSpaceRadiusBand radius_band_of(float normalized_radius);

// "leading" / "spin.leading", and so on.
std::string_view spin_band_name(ZSpaceSpinBand band);
std::string_view spin_band_label(ZSpaceSpinBand band);
std::string_view radius_band_name(ZSpaceRadiusBand band);
std::string_view radius_band_label(ZSpaceRadiusBand band);

struct ZSpaceRegionKey {
  ZSpaceSpinBand spin = ZSpaceSpinBand::Neutral;
  ZSpaceRadiusBand radius = ZSpaceRadiusBand::Edge;
  // Spin label, ".", radius label: "spin.leading.radius.core".
  std::string label() const;
  // Ordered as the regions are walked: spin band outer, radius band inner.
  friend auto operator<=>(const ZSpaceRegionKey&, const ZSpaceRegionKey&) = default;
};

struct ZSpaceRegionDescriptor {
  float spin_alignment = 0.0f;
  float normalized_radius = 0.0f;
  float curvature_radius = 0.0f;
  float geodesic_radius = 0.0f;
  std::uint32_t sheet_index = 0;
  std::uint32_t sheet_count = 0;
  std::uint32_t topological_sector = 0;

  ZSpaceSpinBand spin_band() const { return spin_band_of(spin_alignment); }
  ZSpaceRadiusBand radius_band() const { return radius_band_of(normalized_radius); }
  ZSpaceRegionKey key() const { return {spin_band(), radius_band()}; }
  std::string label() const { return key().label(); }
};

// The descriptor of one sample: spin clamped to [-1, 1], radius to [0, 1],
// curvature and geodesic radii raised to at least 0 (NaN passes every clamp),
// sheet values copied. Emits the op event and the metadata event
// "zspace_region_descriptor".
ZSpaceRegionDescriptor region_descriptor(const SoftlogicEllipticSample& sample);

// The descriptor of the feedback's elliptic sample (and its events), or
// nothing, without events, when the feedback has none.
std::optional<ZSpaceRegionDescriptor> zspace_region_descriptor(const SoftlogicZFeedback& feedback);

}  // namespace qn::telemetry
