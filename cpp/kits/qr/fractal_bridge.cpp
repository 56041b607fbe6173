/*
 * Turns density profiles into pulses and accumulates the resulting resonances as weighted sums. A
 * patch is spread along its support as one pulse per density value, the pulses become a resonance,
 * and the session adds that resonance times its weight to its running sums. Division by the total
 * weight is left to resonance(), so patches can be added at any time and measure() sees the mean
 * so far.
 */
#include "kits/qr/fractal_bridge.h"

#include <algorithm>
#include <cmath>

namespace qn::qr {

namespace {

// max(v, 0) with NaN giving 0.
double non_negative(double v) { return v > 0.0 ? v : 0.0; }

}  // namespace

PatchView PatchView::from_values(std::optional<std::vector<double>> density,
                                 std::optional<std::pair<double, double>> support, std::optional<double> dimension,
                                 std::optional<double> zoom) {
  PatchView v;
  if (density) v.density = std::move(*density);
  if (support) v.support = *support;
  if (dimension) v.dimension = std::isnan(*dimension) ? 1.0 : std::max(std::fabs(*dimension), 1.0);
  if (zoom) v.zoom = std::isnan(*zoom) ? 1e-6 : std::max(std::fabs(*zoom), 1e-6);
  return v;
}

std::vector<theory::MaxwellPulse> pulses_from_fractal_patch(const PatchView& patch, double eta_scale) {
  // fmin/fmax ignore a NaN member in favour of the other.
  double lo = std::fmin(patch.support.first, patch.support.second);
  const double hi = std::fmax(patch.support.first, patch.support.second);
  // The lower end is repaired before the span is taken, so the span is measured from the value the
  // pulses really start at. Reversed ends such as (5, 2) give lo 2 and span 3.
  if (!std::isfinite(lo)) lo = 0.0;
  double span = std::fabs(hi - lo);
  // An unbounded or nearly empty interval is replaced by one of unit length. For a very large lo,
  // adding 1 is lost to rounding and the span comes out as 0, which the next line lifts to 1e-6.
  if (!std::isfinite(hi) || span < 1e-6) span = std::fabs((lo + 1.0) - lo);
  span = std::max(span, 1e-6);
  const double e = non_negative(eta_scale);
  const std::size_t n = patch.density.size();
  std::vector<theory::MaxwellPulse> pulses;
  if (n == 0) {
    theory::MaxwellPulse p;
    p.mean = lo;
    p.standard_error = 1.0;
    pulses.push_back(p);
    return pulses;
  }
  const double divisor = n >= 2 ? static_cast<double>(n - 1) : 1.0;
  const double dim = patch.dimension;
  pulses.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double d = patch.density[i];
    const double v = std::isfinite(d) ? std::fabs(d) : 0.0;
    const double t = n == 1 ? 0.0 : static_cast<double>(i) / divisor;
    // With three values, support (0, 1), dimension 2 and zoom 1, a middle density of 0.4 has t =
    // 0.5: z is 2.5 * 0.4 = 1, the mean is 0.5 and the band energies are 1.2, 0.6 and 0.8.
    const double z = (dim + t) * (patch.zoom * v);
    const double rank = static_cast<double>(i + 1);
    theory::MaxwellPulse p;
    p.blocks = i;
    p.mean = lo + t * span;
    p.standard_error = std::sqrt(1.0 / rank);
    p.z_score = z;
    p.band_energy = {static_cast<float>((1.0 + dim) * v), static_cast<float>(v * (t * span + 1.0)),
                     static_cast<float>(v * rank)};
    p.z_bias = static_cast<float>(std::tanh(e * z));
    pulses.push_back(p);
  }
  return pulses;
}

FractalQuantumSession::FractalQuantumSession(QuantumOverlayConfig config, double threshold, double eta_scale)
    : config_(config), threshold_(threshold), eta_scale_(non_negative(eta_scale)) {}

ZResonance FractalQuantumSession::ingest(const PatchView& patch, double weight) {
  ZResonance r = resonance_from_fractal_patch(patch, eta_scale_);
  ingest_resonance(r, weight);
  return r;
}

void FractalQuantumSession::ingest_resonance(const ZResonance& r, double weight) {
  const double w = non_negative(weight);
  // A zero, negative or NaN weight changes nothing, not even the ingested count.
  if (w == 0.0) return;
  // Resonances of different lengths are aligned at index 0, and a short one counts as zeros beyond
  // its end. Spectra {2, 4} with weight 1 and {6} with weight 3 sum to {20, 4}, so the mean is {5,
  // 1}.
  if (spectrum_sum_.size() < r.spectrum.size()) spectrum_sum_.resize(r.spectrum.size(), 0.0);
  std::vector<double> s;
  if (!r.shell_weights.empty()) {
    for (double v : r.shell_weights) s.push_back(std::fabs(v));
  } else if (!r.spectrum.empty()) {
    for (std::size_t j = 0; j < r.spectrum.size(); ++j) s.push_back(static_cast<double>(j + 1) * std::fabs(r.spectrum[j]));
  } else {
    s.push_back(1.0);
  }
  if (shell_weight_sum_.size() < s.size()) shell_weight_sum_.resize(s.size(), 0.0);
  for (std::size_t i = 0; i < r.spectrum.size(); ++i) spectrum_sum_[i] += r.spectrum[i] * w;
  for (std::size_t j = 0; j < s.size(); ++j) shell_weight_sum_[j] += s[j] * w;
  total_weight_ += w;
  eta_weight_sum_ += static_cast<double>(r.eta_hint) * w;
  ingested_ += 1;
}

ZResonance FractalQuantumSession::resonance() const {
  ZResonance r;
  if (!(total_weight_ > 0.0) || spectrum_sum_.empty()) return r;
  const double f = 1.0 / total_weight_;
  for (double v : spectrum_sum_) r.spectrum.push_back(v * f);
  if (!shell_weight_sum_.empty()) {
    for (double v : shell_weight_sum_) r.shell_weights.push_back(v * f);
  } else {
    for (std::size_t k = 0; k < r.spectrum.size(); ++k)
      r.shell_weights.push_back(static_cast<double>(k + 1) * std::fabs(r.spectrum[k]));
  }
  r.eta_hint = static_cast<float>(f * eta_weight_sum_);
  return r;
}

QuantumMeasurement FractalQuantumSession::measure(std::optional<double> threshold) const {
  // The circuit is rebuilt from the current sums on each call. Before anything is ingested the
  // resonance is empty, and the overlay falls back to its 1/(j + 1) shell profile.
  return QuantumRealityStudio::overlay(config_, resonance()).measure(threshold.value_or(threshold_));
}

void FractalQuantumSession::clear() {
  spectrum_sum_.clear();
  shell_weight_sum_.clear();
  total_weight_ = 0.0;
  eta_weight_sum_ = 0.0;
  ingested_ = 0;
}

}  // namespace qn::qr
