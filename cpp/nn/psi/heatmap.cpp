/*
 * Reduces a heat map to a few bounded statistics and recasts them as a psi reading, a Z pulse or
 * an atlas fragment. Each of those three views runs the analysis afresh, so asking for all three
 * emits its events three times. Cell energies are cleaned before summing, and the row sums are
 * then split into leading, central and trailing bands. Tongues, when present, decide the dominant
 * point; otherwise the strongest cell does. A map without usable energy yields no reading and no
 * fragment, but still a bare pulse.
 */
#include "nn/psi/heatmap.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "nn/events/nn_events.h"
#include "tensor/observe.h"
#include "theory/maxwell.h"

namespace qn::nn::psi {
namespace {

// An absolute floor, not scaled to the data: energy sums at or below it are treated as zero before
// they can become divisors.
constexpr double kEps = 2.220446049250313e-16;

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// Index of the dominant tongue: largest cleaned peak strength, later on ties.
std::optional<std::size_t> dominant_index(const std::vector<ArnoldTonguePeak>& tongues) {
  if (tongues.empty()) return std::nullopt;
  std::size_t best = 0;
  double best_key = clean_energy(tongues[0].peak_strength);
  for (std::size_t i = 1; i < tongues.size(); ++i) {
    const double key = clean_energy(tongues[i].peak_strength);
    // The >= is what lets a later tie win: peaks 0.4, 0.9, 0.9 select index 2. Keys are cleaned,
    // so a NaN peak competes as 0 instead of upsetting the comparison.
    if (key >= best_key) {
      best = i;
      best_key = key;
    }
  }
  return best;
}

double grid_at(const std::vector<double>& grid, std::size_t index) {
  if (grid.empty()) return 0.0;
  // An index past the end falls back to the first entry, so a grid shorter than the matrix is
  // never read out of bounds.
  return index < grid.size() ? grid[index] : grid[0];
}

}  // namespace

// The finite test has to come first, because std::max(NaN, 0.0) would return the NaN.
double clean_energy(double value) { return std::isfinite(value) ? std::max(value, 0.0) : 0.0; }

void push_psi_metric(telemetry::AtlasFragment& fragment, std::string_view name, float value) {
  if (!std::isfinite(value)) return;
  fragment.metrics.push_back(telemetry::AtlasMetric{std::string(name), std::string("psi"), value});
}

std::optional<HeatmapAnalytics> HeatmapResult::analyse() const {
  if (matrix.empty() || matrix[0].empty()) return std::nullopt;
  HeatmapAnalytics a;
  std::vector<double> row_sums(matrix.size(), 0.0);
  // Starting below every cleaned value makes the first cell a valid peak even when it is 0. The
  // strict comparison below then keeps the earliest of equal cells, the reverse of the tie rule
  // for tongues.
  double peak = -std::numeric_limits<double>::max();
  std::size_t peak_row = 0, peak_col = 0;
  for (std::size_t i = 0; i < matrix.size(); ++i) {
    for (std::size_t j = 0; j < matrix[i].size(); ++j) {
      const double v = clean_energy(matrix[i][j]);
      a.total_energy += v;
      row_sums[i] += v;
      if (v > peak) {
        peak = v;
        peak_row = i;
        peak_col = j;
      }
    }
  }
  // Rejects a sum that overflowed to infinity as well as one too small to divide by.
  if (!std::isfinite(a.total_energy) || a.total_energy <= kEps) return std::nullopt;
  const std::size_t r = matrix.size();
  if (r >= 3) {
    // The outer bands get r / 3 rows each and the centre takes the remainder: 7 rows split into
    // 0-1, 2-4 and 5-6.
    const std::size_t g = r / 3;
    for (std::size_t i = 0; i < g; ++i) a.leading_sum += row_sums[i];
    for (std::size_t i = g; i < r - g; ++i) a.central_sum += row_sums[i];
    for (std::size_t i = r - g; i < r; ++i) a.trailing_sum += row_sums[i];
  } else {
    // With one or two rows everything is central, so both outer sums stay 0 and the bias below
    // comes out as 0.
    a.central_sum = a.total_energy;
  }
  a.leading_norm = static_cast<float>(clamp01(a.leading_sum / a.total_energy));
  a.central_norm = static_cast<float>(clamp01(a.central_sum / a.total_energy));
  a.trailing_norm = static_cast<float>(clamp01(a.trailing_sum / a.total_energy));
  if (const auto d = dominant_index(tongues)) {
    a.dominant_lam = tongues[*d].lam;
    a.dominant_wd = tongues[*d].wd;
    a.peak_value = tongues[*d].peak_strength;
  } else {
    a.dominant_lam = grid_at(lam_grid, peak_row);
    a.dominant_wd = grid_at(wd_grid, peak_col);
    a.peak_value = peak;
  }
  // The floor keeps the logarithm defined when the coupling is -1 or lower; a coupling of 0.5
  // gives radius 1.5.
  a.radius = static_cast<float>(std::max(a.dominant_lam + 1.0, 0.001));
  a.log_radius = std::log(a.radius);
  const double s = a.leading_sum + a.trailing_sum;
  // Signed balance of the outer bands, positive when the leading one is heavier: sums 3 and 1 give
  // 2 / 4 = 0.5.
  a.bias = std::abs(s) <= kEps ? 0.0f : static_cast<float>(std::clamp((a.leading_sum - a.trailing_sum) / s, -1.0, 1.0));
  a.drift = static_cast<float>(std::tanh(kappa_hat));
  // A tongue's peak strength is stored separately from the matrix, so it can exceed the total and
  // needs the clamp.
  a.peak_ratio = static_cast<float>(clamp01(a.peak_value / a.total_energy));
  a.quality = a.peak_ratio;
  a.stderr_ = std::clamp(1.0f - a.quality, 0.0f, 1.0f);
  float h = 0.0f;
  for (const float p : {a.leading_norm, a.central_norm, a.trailing_norm}) {
    // Near-zero shares are skipped because 0 times log(0) is NaN, while their true contribution
    // tends to 0.
    if (static_cast<double>(p) > 1.192092966562086e-07) h -= p * std::log(p);
  }
  // The divisor is ln 3, the largest entropy three bands can have, so equal thirds give 1 and a
  // single filled band gives 0.
  a.entropy = std::clamp(h / 1.0986123f, 0.0f, 1.0f);
  tensor::emit_op_event("psi_heatmap_distribution", {matrix.size(), matrix[0].size()}, {1, 3});
  emit_psi_heatmap_distribution_metadata("psi_heatmap_distribution", *this, a);
  return a;
}

const ArnoldTonguePeak* HeatmapResult::dominant_tongue() const {
  const auto d = dominant_index(tongues);
  // The pointer refers into tongues, so it lasts only as long as that vector is neither changed
  // nor destroyed.
  return d ? &tongues[*d] : nullptr;
}

std::optional<telemetry::PsiReading> HeatmapResult::to_psi_reading(std::uint64_t step) const {
  const auto a = analyse();
  if (!a) return std::nullopt;
  using telemetry::PsiComponent;
  const float loss = std::clamp(1.0f - a->quality, 0.0f, 1.0f);
  // Only the magnitude counts, and a NaN drift, which a NaN kappa_hat produces, is scored as the
  // maximum 1.
  const float grad = std::isnan(a->drift) ? 1.0f : std::min(std::abs(a->drift), 1.0f);
  const float act = std::isnan(a->bias) ? 1.0f : std::min(std::abs(a->bias), 1.0f);
  telemetry::PsiReading reading;
  reading.breakdown[PsiComponent{PsiComponent::BAND_ENERGY}] = a->central_norm;
  reading.breakdown[PsiComponent{PsiComponent::LOSS}] = loss;
  reading.breakdown[PsiComponent{PsiComponent::GRAD_NORM}] = grad;
  reading.breakdown[PsiComponent{PsiComponent::UPDATE_RATIO}] = a->peak_ratio;
  reading.breakdown[PsiComponent{PsiComponent::ACT_DRIFT}] = act;
  reading.breakdown[PsiComponent{PsiComponent::ATTN_ENTROPY}] = a->entropy;
  // Summed in the table's order.
  const float total = a->central_norm + loss + grad + a->peak_ratio + act + a->entropy;
  reading.total = std::max(total, 1.1920929e-7f);
  reading.step = step;
  return reading;
}

telemetry::ZPulse HeatmapResult::to_zpulse(std::uint64_t ts) const {
  telemetry::ZPulse pulse;
  pulse.source = telemetry::ZSource::other("psi");
  pulse.ts = ts;
  const auto a = analyse();
  if (!a) return pulse;
  // An infinite or NaN dominant coupling passes through to the radius; the neutral pair 1 and 0
  // replaces it, still consistent since ln 1 is 0.
  if (std::isfinite(a->radius) && a->radius > 0.0f && std::isfinite(a->log_radius)) {
    pulse.scale = std::pair{a->radius, a->log_radius};
  } else {
    pulse.scale = std::pair{1.0f, 0.0f};
  }
  pulse.tempo = static_cast<float>(a->dominant_wd);
  pulse.band_energy = {a->leading_norm, a->central_norm, a->trailing_norm};
  // Reads the band energies just stored in the pulse, so it must come after that assignment.
  pulse.density_fluctuation = theory::band_energy_dispersion(pulse.band_energy);
  pulse.drift = a->drift;
  pulse.z_bias = a->bias;
  pulse.support = {static_cast<float>(clean_energy(a->leading_norm)), static_cast<float>(clean_energy(a->central_norm)),
                   static_cast<float>(clean_energy(a->trailing_norm))};
  pulse.quality = a->quality;
  pulse.stderr_ = a->stderr_;
  pulse.latency_ms = 0.0f;
  return pulse;
}

std::optional<telemetry::AtlasFragment> HeatmapResult::to_atlas_fragment(std::optional<float> timestamp) const {
  const auto a = analyse();
  if (!a) return std::nullopt;
  telemetry::AtlasFragment f;
  f.timestamp = timestamp;
  // Every metric goes through the finite filter on its own, so one bad value drops only itself and
  // the rest of the fragment survives.
  push_psi_metric(f, "psi.synchro.gamma", static_cast<float>(gamma));
  push_psi_metric(f, "psi.synchro.kappa_hat", static_cast<float>(kappa_hat));
  push_psi_metric(f, "psi.synchro.energy.leading", a->leading_norm);
  push_psi_metric(f, "psi.synchro.energy.central", a->central_norm);
  push_psi_metric(f, "psi.synchro.energy.trailing", a->trailing_norm);
  push_psi_metric(f, "psi.synchro.bias", a->bias);
  push_psi_metric(f, "psi.synchro.drift", a->drift);
  push_psi_metric(f, "psi.synchro.quality", a->quality);
  push_psi_metric(f, "psi.synchro.entropy", a->entropy);
  push_psi_metric(f, "psi.synchro.radius", a->radius);
  push_psi_metric(f, "psi.synchro.log_radius", a->log_radius);
  f.push_note("psi.synchro.branch:" + branch_id);
  // Uses the same selection as the analysis, so these metrics describe the tongue behind the
  // radius above. Without tongues only this block is left out.
  if (const ArnoldTonguePeak* t = dominant_tongue()) {
    push_psi_metric(f, "psi.synchro.tongue.peak", static_cast<float>(t->peak_strength));
    push_psi_metric(f, "psi.synchro.tongue.error", static_cast<float>(t->error));
    push_psi_metric(f, "psi.synchro.tongue.rotation", static_cast<float>(t->rotation));
    // For ratio 1 over 2 on branch b1 the note reads psi.synchro.tongue:b1:1/2.
    f.push_note("psi.synchro.tongue:" + branch_id + ":" + std::to_string(t->ratio_p) + "/" +
                std::to_string(t->ratio_q));
  }
  return f;
}

}  // namespace qn::nn::psi
