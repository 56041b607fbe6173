// The Z-space band split: a gradient vector's elements are labelled above (0,
// pushed hardest), here (1) or beneath (2) from their magnitude, the sign
// agreement with their neighbours, their local curvature and the energy of
// their segment, with term weights taken from the three band plans. Also the
// band energies and the segment profile of a vector.
//
// Arithmetic is f32. max and min of floats ignore a NaN operand (the other one
// is taken); clamping keeps a NaN. Thread safety: pure functions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <tuple>
#include <vector>

#include "runtime/rank_plan.h"

namespace qn::runtime::zspace_round {

inline constexpr std::uint8_t kAbove = 0;
inline constexpr std::uint8_t kHere = 1;
inline constexpr std::uint8_t kBeneath = 2;

struct PlanBandHint {
  std::size_t segments = 1;
  float segment_weight = 0.0f;
  float coherence_weight = 0.0f;
  float penalty = 0.0f;
};

struct BandFeatures {
  float magnitude = 0.0f;
  float coherence = 0.0f;
  float curvature = 0.0f;
  float segment_weight = 0.0f;
};

struct BandCandidate {
  std::uint64_t index = 0;
  float magnitude = 0.0f;
  float score = 0.0f;
};

struct SegmentProfile {
  std::size_t dominant_segment = 0;
  float dominant_share = 0.0f;
  float roughness = 0.0f;
  float lag1_correlation = 0.0f;
  float mean_abs = 0.0f;
  friend bool operator==(const SegmentProfile&, const SegmentProfile&) = default;
};

// One label per value; nothing for an empty slice.
std::optional<std::vector<std::uint8_t>> assign_bands(std::span<const float> values, const RankPlan& above,
                                                      const RankPlan& here, const RankPlan& beneath,
                                                      float here_tolerance);

// assign_bands, plan_segment_profile and band_energies of the same values and
// plans from one shared pass (their segment counts agree); nothing for an
// empty slice.
struct BandAssignment {
  std::vector<std::uint8_t> labels;
  SegmentProfile profile;
  std::array<float, 3> energies{};  // band_energies of the labels and values
};
std::optional<BandAssignment> assign_bands_with_profile(std::span<const float> values, const RankPlan& above,
                                                        const RankPlan& here, const RankPlan& beneath,
                                                        float here_tolerance);

// (above, here, beneath): sums of |value| over labels 0, 1 and any other,
// over the shorter of the two slices. Each sum adds element i into lane
// i mod 16 in index order, every lane from +0, then the lanes in a fixed tree
// (lane k and k + 8, then k and k + 4, ...), as do the profile's sums.
std::tuple<float, float, float> band_energies(std::span<const std::uint8_t> labels, std::span<const float> values);

// Adds rows[r][0..m) to sums[r] in index order for each r. A row whose OR of
// bit patterns any[r] is 0 holds only +0; its additions are not walked one
// by one but their effect is kept (-0 becomes +0). The sums' bits are those
// of the plain loop.
void add_rows_in_order(std::array<float, 3>& sums, const float* const (&rows)[3], std::size_t m,
                       const std::array<std::uint32_t, 3>& any);

// Nothing for an empty slice; a segment count of 0 is read as 1. Its sums are
// lane sums, as band_energies' are.
std::optional<SegmentProfile> segment_profile(std::span<const float> values, std::size_t segments);

// The profile for the segment count the three plans choose; zeros for an
// empty slice.
SegmentProfile plan_segment_profile(std::span<const float> values, const RankPlan& above, const RankPlan& here,
                                    const RankPlan& beneath);

// Internal steps, exposed for their tests.
PlanBandHint plan_band_hint(const RankPlan& plan, std::size_t length);
// Global roughness in [0, 4] (the band assignment clamps it to 1).
float roughness(std::span<const float> values);
float local_curvature(std::span<const float> values, std::size_t index, float roughness);
struct SegmentWeights {
  std::vector<float> energies;
  std::size_t segment_length = 1;
  std::size_t dominant = 0;
  float dominance = 0.0f;        // Q
  std::vector<float> weights;    // per segment
};
SegmentWeights segment_weights(std::span<const float> values, std::size_t segments);
std::vector<BandFeatures> element_features(std::span<const float> values, const SegmentWeights& segments);
std::vector<BandCandidate> above_candidates(std::span<const float> values, std::span<const BandFeatures> features,
                                            const PlanBandHint& above, const PlanBandHint& here, float dominance);
std::vector<BandCandidate> beneath_candidates(std::span<const float> values, std::span<const BandFeatures> features,
                                              std::span<const std::uint8_t> labels, const PlanBandHint& beneath,
                                              const PlanBandHint& here, float dominance);

}  // namespace qn::runtime::zspace_round
