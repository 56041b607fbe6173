/*
 * Maps a resonance to qubit weights and reads them out as ranked results. The shell weights are
 * first normalised into a profile; overlay() mixes that profile with a sine phase, one weight per
 * qubit, and derives the pressure and eta values from the same profile. measure() then ranks the
 * weights, and the resulting measurement is summarised by top_qubits() and to_policy_update(). The
 * same descending, NaN-last ranking is used at both stages, which keeps ranks and logits
 * consistent.
 */
#include "kits/qr/quantum_overlay.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <numbers>
#include <numeric>

namespace qn::qr {

// ---------------------------------------------------------------- configuration

QuantumOverlayConfig QuantumOverlayConfig::create(double curvature, std::uint64_t qubits) {
  QuantumOverlayConfig c;
  c.curvature = std::isfinite(curvature) ? curvature : -1.0;
  c.qubits = std::max<std::uint64_t>(qubits, 1);
  return c;
}

QuantumOverlayConfig QuantumOverlayConfig::with_packing_bias(double bias) const {
  QuantumOverlayConfig c = *this;
  if (std::isfinite(bias)) c.packing_bias = std::clamp(bias, 0.0, 1.0);
  return c;
}

QuantumOverlayConfig QuantumOverlayConfig::with_leech_shells(std::uint64_t shells) const {
  QuantumOverlayConfig c = *this;
  // overlay() divides qubit indices by this count, so it must not be 0.
  c.leech_shells = std::max<std::uint64_t>(shells, 1);
  return c;
}

QuantumOverlayConfig QuantumOverlayConfig::build(double curvature, std::uint64_t qubits, double packing_bias,
                                                 std::uint64_t leech_shells) {
  // A non-finite packing bias leaves the 0.35 that create() starts from.
  return create(curvature, qubits).with_packing_bias(packing_bias).with_leech_shells(leech_shells);
}

// ---------------------------------------------------------------- resonances

ZResonance ZResonance::from_spectrum(std::vector<double> spectrum, float eta_hint) {
  ZResonance r;
  r.shell_weights.reserve(spectrum.size());
  for (std::size_t j = 0; j < spectrum.size(); ++j)
    r.shell_weights.push_back(static_cast<double>(j + 1) * std::fabs(spectrum[j]));
  // Moved only after the loop above has read the values.
  r.spectrum = std::move(spectrum);
  r.eta_hint = eta_hint > 0.0f ? eta_hint : 0.0f;
  return r;
}

ZResonance ZResonance::from_pulses(std::span<const theory::MaxwellPulse> pulses) {
  ZResonance r;
  if (pulses.empty()) return r;
  r.spectrum.reserve(pulses.size());
  r.shell_weights.reserve(pulses.size());
  float bias_sum = 0.0f;
  for (const theory::MaxwellPulse& p : pulses) {
    r.spectrum.push_back(p.mean);
    const double energy = (static_cast<double>(p.band_energy[0]) + static_cast<double>(p.band_energy[1])) +
                          static_cast<double>(p.band_energy[2]);
    // The comparison also turns a NaN energy into 0.
    r.shell_weights.push_back(energy > 0.0 ? energy : 0.0);
    const float bias = std::fabs(p.z_bias);
    bias_sum += std::isnan(bias) ? 0.0f : bias;
  }
  r.eta_hint = std::min(bias_sum / static_cast<float>(pulses.size()), 2.0f);
  return r;
}

// ---------------------------------------------------------------- ranking

template <class T>
std::vector<std::uint64_t> ranked_indices(std::span<const T> values) {
  std::vector<std::uint64_t> order(values.size());
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  // A comparison with NaN is false, so the second clause is what places numbers before NaN; two
  // NaNs count as equal. This gives the strict weak ordering the sort requires. For {1, NaN, 3, 1}
  // the order is 2, 0, 3, 1.
  std::stable_sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) {
    const T x = values[a], y = values[b];
    return x > y || (!std::isnan(x) && std::isnan(y));
  });
  return order;
}

// The template body is defined in this source file, so an element type used elsewhere needs its
// own instantiation here.
template std::vector<std::uint64_t> ranked_indices<double>(std::span<const double>);
template std::vector<std::uint64_t> ranked_indices<float>(std::span<const float>);

// ---------------------------------------------------------------- overlay

std::vector<double> shell_profile(const std::vector<double>& w, std::uint64_t shells) {
  const std::uint64_t length = std::max<std::uint64_t>(shells, 1);
  std::vector<double> p;
  if (w.empty()) {
    // Without this check reserve would throw std::length_error; an oversized count is reported as
    // an allocation failure instead.
    if (length > p.max_size()) throw std::bad_alloc();
    p.reserve(length);
    for (std::uint64_t j = 0; j < length; ++j) p.push_back(1.0 / static_cast<double>(j + 1));
    return p;
  }
  // A list longer than the shell count is kept whole. Original entries keep their sign and only
  // the repeated ones are made absolute: {1, -3} over 4 shells becomes {1, -3, 1, 3}, then {0.125,
  // -0.375, 0.125, 0.375}.
  p = w;
  if (p.size() < length) {
    if (length > p.max_size()) throw std::bad_alloc();
    p.reserve(length);
    for (std::size_t m = 0; p.size() < length; ++m) p.push_back(std::fabs(w[m % w.size()]));
  }
  double sum = 0.0;
  for (double v : p) sum += std::fabs(v);
  if (sum <= 0.0) return std::vector<double>(length, 1.0);
  for (double& v : p) v /= sum;
  return p;
}

ZOverlayCircuit QuantumRealityStudio::overlay(const QuantumOverlayConfig& config, const ZResonance& resonance) {
  const std::vector<double> p = shell_profile(resonance.shell_weights, config.leech_shells);
  const std::size_t c = p.size();
  const double b = config.packing_bias;
  // The floor keeps a zero curvature from flattening every base value to 0.
  const double k = std::max(std::fabs(config.curvature), 1e-6);
  const double shells = static_cast<double>(config.leech_shells);
  ZOverlayCircuit circuit;
  if (config.qubits > circuit.weights.max_size()) throw std::bad_alloc();
  circuit.weights.reserve(config.qubits);
  for (std::uint64_t i = 0; i < config.qubits; ++i) {
    const double base = std::tanh(std::fabs(p[i % c]) * k);
    const double phase = std::sin(((static_cast<double>(i) / shells) * 2.0) * std::numbers::pi);
    // The phase makes one full turn per leech_shells qubits, and the bias enters its term squared.
    // With bias 0.35 and 24 shells, qubit 6 has phase 1, so a base of 0.5 gives 0.1225 + 0.325 =
    // 0.4475. For a bias in [0, 1] the weight stays in [0, 1].
    circuit.weights.push_back(std::fabs(phase * b) * b + base * (1.0 - b));
  }
  double sum = 0.0;
  for (double v : p) sum += v;
  // A normalised profile without negative entries sums to 1, so the pressure is 1/c, about 0.042
  // for 24 entries; the all-ones profile gives 1.
  circuit.packing_pressure = sum / static_cast<double>(c);
  circuit.eta_bar = std::fabs(std::tanh(static_cast<double>(resonance.eta_hint) + circuit.packing_pressure));
  circuit.config = config;
  return circuit;
}

QuantumMeasurement ZOverlayCircuit::measure(double threshold) const {
  if (!std::isfinite(threshold)) threshold = 0.0;
  QuantumMeasurement m;
  m.policy_logits.reserve(weights.size());
  for (std::uint64_t i : ranked_indices<double>(weights)) {
    const double w = weights[i];
    // Weights arrive in descending order, so the active qubits are a prefix of the ranking.
    // Weights {0.2, 0.9, 0.5} at threshold 0.6 give active {1} and logits {0.9, 0.5, 0.2}: active
    // entries are qubit indices, while logits are addressed by rank.
    if (w >= threshold || m.active_qubits.empty()) m.active_qubits.push_back(i);
    m.policy_logits.push_back(static_cast<float>(w));
  }
  m.eta_bar = static_cast<float>(eta_bar);
  m.packing_pressure = static_cast<float>(packing_pressure);
  return m;
}

// ---------------------------------------------------------------- measurement

std::vector<std::pair<std::uint64_t, float>> QuantumMeasurement::top_qubits(std::optional<std::uint64_t> count) const {
  std::vector<std::pair<std::uint64_t, float>> out;
  const std::vector<std::uint64_t> order = ranked_indices<float>(policy_logits);
  std::size_t keep = order.size();
  // A count of 0 still asks for one entry, and the outer minimum keeps an empty logit list at
  // none.
  if (count) keep = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(*count, 1), keep));
  out.reserve(keep);
  for (std::size_t j = 0; j < keep; ++j) out.emplace_back(order[j], policy_logits[order[j]]);
  return out;
}

float QuantumMeasurement::activation_density() const {
  if (policy_logits.empty()) return 0.0f;
  return std::min(static_cast<float>(active_qubits.size()) / static_cast<float>(policy_logits.size()), 1.0f);
}

std::vector<std::pair<std::string, float>> QuantumMeasurement::to_policy_update(float base_rate) const {
  const float base = base_rate > 0.0f ? base_rate : 0.0f;
  const std::size_t n = policy_logits.size();
  const std::size_t a = active_qubits.size();
  float mean_abs = 0.0f;
  float density = 0.0f;
  if (n > 0) {
    const std::vector<std::uint64_t> order = ranked_indices<float>(policy_logits);
    // The mean covers as many top logits as there are active qubits, at least one and at most all.
    // Logits {0.9, 0.5, 0.2} with one active qubit give a mean of 0.9 and a density of 0.333, so a
    // base rate of 0.1 yields a gauge of about 1.333.
    const std::size_t m = std::min(n, std::max<std::size_t>(a, 1));
    float sum = 0.0f;
    for (std::size_t j = 0; j < m; ++j) sum += std::fabs(policy_logits[order[j]]);
    mean_abs = sum / static_cast<float>(m);
    density = std::min(1.0f, static_cast<float>(a) / static_cast<float>(n));
  }
  // Both terms are absolute, so the check on drive below matters only for NaN, which then adds
  // nothing to the base rate.
  const float drive = std::fabs(eta_bar) + 0.5f * std::fabs(packing_pressure);
  return {
      {"learning_rate", (drive > 0.0f ? drive : 0.0f) + base},
      {"gauge", mean_abs + (base + density)},
      {"eta_bar", eta_bar},
      {"packing_pressure", packing_pressure},
      {"activation_density", density},
  };
}

}  // namespace qn::qr
