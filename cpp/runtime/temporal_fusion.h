// Temporal spectral fusion of a latency window: a short profile over the
// window's candidate tile sizes, its spectrum through the radix-2 FFT, and the
// strongest bins fused with the profile into a small matrix. The planner runs
// it for every window it computes and only reports the result.
//
// Thread safety: a pure computation on the caller's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "frac/complex.h"
#include "runtime/rank_plan.h"

namespace qn::runtime {

struct TemporalFusion {
  std::vector<float> profile;   // n values
  std::vector<float> spectrum;  // m = min(N / 2, 8) magnitudes
  std::vector<float> fused;     // m x n, row-major
  std::uint32_t fused_cols = 0; // n
  float dominant_frequency = 0.0f;
  float dominant_share = 0.0f;
  float energy = 0.0f;
};

// Reads lower, upper and step of the window. Absent only when the transform
// fails (never for the power-of-two lengths used). Emits the
// "temporal_spectral_fusion" op event and its metadata event.
std::optional<TemporalFusion> temporal_spectral_fusion(const LatencyWindow& window, std::uint32_t rows,
                                                       std::uint32_t cols, std::uint32_t k, std::uint32_t lane);

// Index of the largest value; the later index wins ties. 0 for no values.
std::size_t strongest_bin(std::span<const float> magnitudes);

// Magnitudes of the first min(count, size) values; non-finite ones are 0.
std::vector<float> spectrum_magnitudes(std::span<const frac::Complex> buffer, std::size_t count);

}  // namespace qn::runtime
