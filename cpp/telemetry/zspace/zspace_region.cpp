/*
 * Reduces a soft-logic elliptic sample to a descriptor with limited ranges and names the spin and
 * radius bands it falls in. zspace_region_descriptor checks that a sample exists and passes it to
 * region_descriptor, which clamps, copies and emits two events. The bands are not stored: the
 * descriptor's key works them out from the clamped values whenever asked, and the metadata event
 * uses that same key.
 */
#include "telemetry/zspace/zspace_region.h"

#include "telemetry/core_events.h"

#include "tensor/observe.h"

namespace qn::telemetry {
namespace {

// Clamp that lets NaN through unchanged (both comparisons are false).
float clamp_nan(float v, float lo, float hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

// NaN fails the comparison and is returned as it is.
float at_least_zero(float v) { return v < 0.0f ? 0.0f : v; }

}  // namespace

ZSpaceSpinBand spin_band_of(float a) {
  // Both comparisons are strict, so exactly 0.33f or -0.33f is neutral.
  if (a > 0.33f) return ZSpaceSpinBand::Leading;
  if (a < -0.33f) return ZSpaceSpinBand::Trailing;
  return ZSpaceSpinBand::Neutral;
}

ZSpaceRadiusBand radius_band_of(float r) {
  // The tests run upwards, so the second needs no lower bound. A limit belongs to the band above
  // it: 0.33f is mantle and 0.66f is edge.
  if (r < 0.33f) return ZSpaceRadiusBand::Core;
  if (r < 0.66f) return ZSpaceRadiusBand::Mantle;
  return ZSpaceRadiusBand::Edge;
}

std::string_view spin_band_name(ZSpaceSpinBand band) {
  switch (band) {
    case ZSpaceSpinBand::Leading: return "leading";
    case ZSpaceSpinBand::Neutral: return "neutral";
    case ZSpaceSpinBand::Trailing: return "trailing";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer. Leaving out
  // a default case lets compilers warn when a new band is not handled. The fallback matches the
  // default spin of ZSpaceRegionKey.
  return "neutral";
}

std::string_view spin_band_label(ZSpaceSpinBand band) {
  switch (band) {
    case ZSpaceSpinBand::Leading: return "spin.leading";
    case ZSpaceSpinBand::Neutral: return "spin.neutral";
    case ZSpaceSpinBand::Trailing: return "spin.trailing";
  }
  return "spin.neutral";
}

std::string_view radius_band_name(ZSpaceRadiusBand band) {
  switch (band) {
    case ZSpaceRadiusBand::Core: return "core";
    case ZSpaceRadiusBand::Mantle: return "mantle";
    case ZSpaceRadiusBand::Edge: return "edge";
  }
  return "edge";
}

std::string_view radius_band_label(ZSpaceRadiusBand band) {
  switch (band) {
    case ZSpaceRadiusBand::Core: return "radius.core";
    case ZSpaceRadiusBand::Mantle: return "radius.mantle";
    case ZSpaceRadiusBand::Edge: return "radius.edge";
  }
  return "radius.edge";
}

std::string ZSpaceRegionKey::label() const {
  std::string out(spin_band_label(spin));
  out += '.';
  out += radius_band_label(radius);
  return out;
}

ZSpaceRegionDescriptor region_descriptor(const SoftlogicEllipticSample& sample) {
  ZSpaceRegionDescriptor d;
  // Clamping never changes the band, because the limits lie beyond the thresholds: an alignment of
  // -1.4 becomes -1 and is trailing either way, and a radius of 1.2 becomes 1 and is edge either
  // way.
  d.spin_alignment = clamp_nan(sample.spin_alignment, -1.0f, 1.0f);
  d.normalized_radius = clamp_nan(sample.normalized_radius, 0.0f, 1.0f);
  d.curvature_radius = at_least_zero(sample.curvature_radius);
  d.geodesic_radius = at_least_zero(sample.geodesic_radius);
  d.sheet_index = sample.sheet_index;
  d.sheet_count = sample.sheet_count;
  d.topological_sector = sample.topological_sector;
  tensor::emit_op_event("zspace_region_descriptor", {1}, {2});
  // Sent last because it reads the finished descriptor, bands included.
  emit_zspace_region_descriptor_metadata("zspace_region_descriptor", d);
  return d;
}

std::optional<ZSpaceRegionDescriptor> zspace_region_descriptor(const SoftlogicZFeedback& feedback) {
  if (!feedback.elliptic) return std::nullopt;
  return region_descriptor(*feedback.elliptic);
}

void emit_zspace_region_descriptor_metadata(std::string_view op, const ZSpaceRegionDescriptor& d) {
  // The callback captures the descriptor by reference, so it relies on being run before this call
  // returns.
  tensor::emit_op_metadata(op, [&] {
    using tensor::MetaValue;
    MetaValue data = MetaValue::object();
    data.put_str("backend", "cpu");
    data.put_str("requested_backend", "auto");
    data.put_str("kind", "qn_core_zspace_region_descriptor");
    data.put_f32("spin_alignment", d.spin_alignment);
    data.put_f32("normalized_radius", d.normalized_radius);
    data.put_f32("curvature_radius", d.curvature_radius);
    data.put_f32("geodesic_radius", d.geodesic_radius);
    data.put_uint("sheet_index", d.sheet_index);
    data.put_uint("sheet_count", d.sheet_count);
    data.put_uint("topological_sector", d.topological_sector);
    // One key supplies all three strings, so they agree. The band fields carry the prefixed
    // labels, such as "spin.neutral", not the short names.
    const ZSpaceRegionKey key = d.key();
    data.put_str("spin_band", spin_band_label(key.spin));
    data.put_str("radius_band", radius_band_label(key.radius));
    data.put_str("region_label", key.label());
    return data;
  });
}

}  // namespace qn::telemetry
