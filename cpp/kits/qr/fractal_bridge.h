// The fractal bridge: a fractal patch (density profile, support interval,
// dimension, zoom) becomes synthetic Maxwell pulses, hence a Z resonance; a
// FractalQuantumSession folds weighted patches into one weighted-mean
// resonance and measures it through the quantum overlay.
//
// Thread safety: plain values; a session is used by one caller at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "kits/qr/quantum_overlay.h"
#include "theory/maxwell.h"

namespace qn::qr {

// The four values read from a patch, defaults and floors applied.
struct PatchView {
  std::vector<double> density;               // default empty
  std::pair<double, double> support{0.0, 1.0};
  double dimension = 2.0;                    // max(|dimension|, 1), NaN gives 1
  double zoom = 1.0;                         // max(|zoom|, 1e-6), NaN gives 1e-6

  // Absent values take their defaults; present ones are floored as above.
  static PatchView from_values(std::optional<std::vector<double>> density,
                               std::optional<std::pair<double, double>> support, std::optional<double> dimension,
                               std::optional<double> zoom);
};

// One pulse per density value (a single neutral pulse for an empty profile).
std::vector<theory::MaxwellPulse> pulses_from_fractal_patch(const PatchView& patch, double eta_scale);

inline ZResonance resonance_from_fractal_patch(const PatchView& patch, double eta_scale) {
  return ZResonance::from_pulses(pulses_from_fractal_patch(patch, eta_scale));
}

class FractalQuantumSession {
 public:
  // eta_scale max(eta_scale, 0), NaN gives 0; the threshold as given.
  FractalQuantumSession(QuantumOverlayConfig config, double threshold, double eta_scale);

  // The patch's resonance; a positive weight also folds it into the sums.
  ZResonance ingest(const PatchView& patch, double weight);
  // The resonance folding step on its own.
  void ingest_resonance(const ZResonance& resonance, double weight);
  // The weighted mean of everything ingested (empty before the first).
  ZResonance resonance() const;
  // At `threshold`, or at the stored threshold when none is given.
  QuantumMeasurement measure(std::optional<double> threshold) const;
  // Empties the sums; configuration, threshold and eta scale are kept.
  void clear();

  const QuantumOverlayConfig& config() const { return config_; }
  double threshold() const { return threshold_; }
  double eta_scale() const { return eta_scale_; }
  std::uint64_t ingested() const { return ingested_; }
  double total_weight() const { return total_weight_; }

 private:
  QuantumOverlayConfig config_;
  double threshold_;
  double eta_scale_;
  std::vector<double> spectrum_sum_;
  std::vector<double> shell_weight_sum_;
  double total_weight_ = 0.0;
  double eta_weight_sum_ = 0.0;
  std::uint64_t ingested_ = 0;
};

}  // namespace qn::qr
