#include "telemetry/band_energy.h"

#include <algorithm>
#include <cmath>

namespace qn::telemetry {
namespace {

float clamp_nan(float v, float lo, float hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

constexpr float kF32Epsilon = 1.1920929e-07f;

}  // namespace

BandEnergyDetail band_energy_detail(std::array<float, 3> energy, std::optional<float> drift,
                                    std::optional<SpectralBandSample> spectral) {
  BandEnergyDetail d;
  d.energy = energy;
  const float a = energy[0], h = energy[1], b = energy[2];
  d.l1 = (std::fabs(a) + std::fabs(h)) + std::fabs(b);
  if (d.l1 <= kF32Epsilon) {
    const float third = 1.0f / 3.0f;
    d.normalized = {third, third, third};
    d.asymmetry = 0.0f;
  } else if (std::isinf(d.l1) && std::isfinite(a) && std::isfinite(h) && std::isfinite(b)) {
    // Finite energies whose l1 passes the float range: in f32 every share
    // came out 0 (x / inf) and the asymmetry 0 or NaN. The quotients are
    // formed over the l1 in f64 and rounded once; l1 itself stays inf.
    const double l1 = (std::fabs(double{a}) + std::fabs(double{h})) + std::fabs(double{b});
    const auto share = [l1](double x, double lo) { return static_cast<float>(std::clamp(x / l1, lo, 1.0)); };
    d.asymmetry = share(double{a} - double{b}, -1.0);
    d.normalized = {share(a, 0.0), share(h, 0.0), share(b, 0.0)};
  } else {
    d.asymmetry = clamp_nan((a - b) / d.l1, -1.0f, 1.0f);
    d.normalized = {clamp_nan(a / d.l1, 0.0f, 1.0f), clamp_nan(h / d.l1, 0.0f, 1.0f),
                    clamp_nan(b / d.l1, 0.0f, 1.0f)};
  }
  d.drift = drift;
  if (spectral) {
    SpectralBandDetail s;
    s.sample = *spectral;
    s.focus = clamp_nan(spectral->sheet_confidence, 0.0f, 1.0f);
    s.curvature_gate = clamp_nan(spectral->curvature * 0.25f, 0.0f, 1.0f);
    s.stability = clamp_nan((1.0f - s.curvature_gate) * std::fabs(spectral->spin), 0.0f, 1.0f);
    d.spectral = s;
  }
  return d;
}

}  // namespace qn::telemetry
