// The quantum overlay: a Z resonance (a spectrum, one weight per shell and an
// eta hint) becomes the weights of a simulated qubit register, which is
// measured into ranked active qubits, policy logits and a policy-update
// record. Resonances come from spectra, from Maxwell Z pulses or from fractal
// patches (fractal_bridge.h). Pure computation on small lists: nothing here
// fails, draws random numbers or keeps shared state.
//
// Rankings put a greater value first and keep equal values in ascending
// index order; NaN ranks after every number, so NaN weights or logits never
// break the sort.
//
// Thread safety: plain values, copied freely; no operation changes its inputs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "theory/maxwell.h"

namespace qn::qr {

struct QuantumOverlayConfig {
  double curvature = -1.0;       // finite
  std::uint64_t qubits = 24;     // at least 1
  double packing_bias = 0.35;    // in [0, 1]
  std::uint64_t leech_shells = 24;  // at least 1

  // A non-finite curvature becomes -1; qubits max(count, 1); bias 0.35, 24 shells.
  static QuantumOverlayConfig create(double curvature, std::uint64_t qubits);
  // A finite bias clamped to [0, 1]; a non-finite one leaves the field as it was.
  QuantumOverlayConfig with_packing_bias(double bias) const;
  QuantumOverlayConfig with_leech_shells(std::uint64_t shells) const;  // max(shells, 1)
  // The whole chain: create, then with_packing_bias, then with_leech_shells.
  static QuantumOverlayConfig build(double curvature, std::uint64_t qubits, double packing_bias,
                                    std::uint64_t leech_shells);
};

struct ZResonance {
  std::vector<double> spectrum;
  std::vector<double> shell_weights;  // need not match the spectrum's length
  float eta_hint = 0.0f;

  // Shell weight j = (j + 1) |spectrum j|; the hint when positive, else 0.
  static ZResonance from_spectrum(std::vector<double> spectrum, float eta_hint);
  // Spectrum = the means, shell weights = the band-energy sums (at least 0),
  // eta hint = mean |z_bias| (NaN as 0) capped at 2.
  static ZResonance from_pulses(std::span<const theory::MaxwellPulse> pulses);
};

struct QuantumMeasurement {
  std::vector<std::uint64_t> active_qubits;  // ranked order
  std::vector<float> policy_logits;          // ranked order: entry j is the j-th ranked weight
  float eta_bar = 0.0f;
  float packing_pressure = 0.0f;

  // (rank position, logit) pairs, ranked; the first max(count, 1) when given.
  std::vector<std::pair<std::uint64_t, float>> top_qubits(std::optional<std::uint64_t> count) const;
  // Active qubits over logits, capped at 1; 0 without logits.
  float activation_density() const;
  // "learning_rate", "gauge", "eta_bar", "packing_pressure", "activation_density".
  std::vector<std::pair<std::string, float>> to_policy_update(float base_rate) const;
};

struct ZOverlayCircuit {
  std::vector<double> weights;  // one per qubit
  QuantumOverlayConfig config;
  double eta_bar = 0.0;
  double packing_pressure = 0.0;

  // A non-finite threshold counts as 0. A qubit is active when its weight is
  // at least the threshold; the highest-ranked qubit always is.
  QuantumMeasurement measure(double threshold) const;
};

class QuantumRealityStudio {
 public:
  explicit QuantumRealityStudio(QuantumOverlayConfig config) : config_(config) {}
  const QuantumOverlayConfig& config() const { return config_; }
  void configure(QuantumOverlayConfig config) { config_ = config; }

  ZOverlayCircuit overlay(const ZResonance& resonance) const { return overlay(config_, resonance); }
  static ZOverlayCircuit overlay(const QuantumOverlayConfig& config, const ZResonance& resonance);

 private:
  QuantumOverlayConfig config_;
};

// The shell profile of an overlay: the shell weights stretched cyclically (as
// absolute values) to `shells` entries and divided by their absolute sum, or
// 1/(j + 1) without weights, or ones when every weight is zero.
std::vector<double> shell_profile(const std::vector<double>& shell_weights, std::uint64_t shells);

// Indices 0..n-1 ordered by value, greater first, stable; NaN after numbers.
template <class T>
std::vector<std::uint64_t> ranked_indices(std::span<const T> values);

}  // namespace qn::qr
