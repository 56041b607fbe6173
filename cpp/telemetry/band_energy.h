// Derived measures of a gradient band-energy triple (above, here, beneath):
// its l1 mass, asymmetry and normalised shares, plus the gates of an optional
// spectral sample. All arithmetic in single precision (but for finite energies
// whose l1 overflows, whose shares are taken in double); NaN passes the clamps.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

namespace qn::telemetry {

struct SpectralBandSample {
  std::uint64_t sheet_index = 0;
  float sheet_confidence = 0.0f;
  float curvature = 0.0f;
  float spin = 0.0f;
  float energy = 0.0f;
};

struct SpectralBandDetail {
  SpectralBandSample sample;
  float focus = 0.0f;           // clamp(sheet_confidence, 0, 1)
  float curvature_gate = 0.0f;  // clamp(curvature * 0.25, 0, 1)
  float stability = 0.0f;       // clamp((1 - curvature_gate) * |spin|, 0, 1)
};

struct BandEnergyDetail {
  std::array<float, 3> energy{};      // above, here, beneath, unchanged
  float l1 = 0.0f;                    // (|a| + |h|) + |b|
  float asymmetry = 0.0f;             // clamp((a - b) / l1, -1, 1)
  std::array<float, 3> normalized{};  // each clamp(x / l1, 0, 1); 1/3 each for l1 <= f32 epsilon
  std::optional<float> drift;
  std::optional<SpectralBandDetail> spectral;
};

BandEnergyDetail band_energy_detail(std::array<float, 3> energy, std::optional<float> drift,
                                    std::optional<SpectralBandSample> spectral);

}  // namespace qn::telemetry
