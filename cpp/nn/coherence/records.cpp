/*
 * Prunes weak coherence channels and turns the outcome into ratios, signatures, labels and a
 * telemetry snapshot. apply_pre_discard_policy rewrites the weights in place and returns what it
 * kept, dropped and repaired; the telemetry methods derive their ratios from those figures. The
 * diagnostics side classifies a finished measurement by testing whether its weights are
 * practically equal, then by energy and mean coherence. Non-finite numbers are cleaned or left out
 * at several points, and counts are added with saturation.
 */
#include "nn/coherence/records.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "telemetry/noncollapse.h"
#include "tensor/op_attrs.h"

namespace qn::nn {
namespace {

constexpr float kEnergyEpsilon = 1.1920929e-7f;  // 2^-23

// 3 of 4 gives 0.75; a whole of 0 gives 0 and avoids the division.
float ratio_of(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0f : std::min(static_cast<float>(part) / static_cast<float>(whole), 1.0f);
}

// NaN, either infinity and negative values become 0, so the sorting and summing below see finite,
// non-negative numbers.
float sanitised(float v) { return std::isfinite(v) ? std::max(v, 0.0f) : 0.0f; }

}  // namespace

std::uint64_t PreDiscardTelemetry::total() const { return tensor::attrs::sat_add(preserved, discarded); }
float PreDiscardTelemetry::preserved_ratio() const { return ratio_of(preserved, total()); }
float PreDiscardTelemetry::discarded_ratio() const { return 1.0f - preserved_ratio(); }

float PreDiscardTelemetry::survivor_energy_ratio() const {
  const float t = total_energy();
  if (t <= kEnergyEpsilon) return 0.0f;
  const float r = survivor_energy / t;  // a NaN stays NaN
  // Both comparisons are false for NaN, so it passes through, and the snapshot function later
  // turns it into an absent value.
  return r < 0.0f ? 0.0f : (r > 1.0f ? 1.0f : r);
}

// Discarded share first, survivor share second. Both come from one ratio, so they complement each
// other; with a total of at most 2^-23 the pair is {1, 0}.
std::pair<float, float> PreDiscardTelemetry::energy_split() const {
  const float r = survivor_energy_ratio();
  return {1.0f - r, r};
}

std::uint64_t PreDiscardTelemetry::repairs_total() const {
  return tensor::attrs::sat_add(repaired_non_finite, repaired_negative);
}

// A ratio above 1 is lowered to 1, while a negative or non-finite one is rejected with that value
// in the error. The energy floor has no upper limit, and options left out keep the defaults.
tensor::Result<PreDiscardPolicy> PreDiscardPolicy::create(float dominance_ratio, std::optional<float> energy_floor,
                                                          std::optional<std::uint64_t> min_channels) {
  if (!std::isfinite(dominance_ratio) || dominance_ratio < 0.0f)
    return std::unexpected(tensor::TensorError::non_positive_coherence(dominance_ratio));
  PreDiscardPolicy p;
  p.dominance_ratio = std::min(dominance_ratio, 1.0f);
  if (energy_floor) {
    if (!std::isfinite(*energy_floor) || *energy_floor < 0.0f)
      return std::unexpected(tensor::TensorError::non_positive_coherence(*energy_floor));
    p.energy_floor = *energy_floor;
  }
  if (min_channels) p = p.with_min_channels(*min_channels);
  return p;
}

// Returns a changed copy and leaves this policy alone; a request for 0 becomes 1.
PreDiscardPolicy PreDiscardPolicy::with_min_channels(std::uint64_t n) const {
  PreDiscardPolicy p = *this;
  p.min_channels = std::max<std::uint64_t>(n, 1);
  return p;
}

// Example with ratio 0.5 and min_channels 1: {0.5, 0.3, 0.2} has threshold 0.25, so 0.2 is
// dropped, the survivor energy is 0.8 and the weights become {0.625, 0.375, 0}. The telemetry
// keeps the energies from before that division.
PreDiscardResult apply_pre_discard_policy(const PreDiscardPolicy& policy, std::vector<float>& w) {
  const std::size_t n = w.size();
  PreDiscardResult out;
  PreDiscardTelemetry& t = out.telemetry;
  t.dominance_ratio = policy.dominance_ratio;
  t.energy_floor = policy.energy_floor;
  // Counting has to precede the clean-up, which turns both kinds of bad value into the same 0.
  for (float v : w) {
    if (!std::isfinite(v)) {
      t.repaired_non_finite = tensor::attrs::sat_add(t.repaired_non_finite, 1);
    } else if (v < 0.0f) {
      t.repaired_negative = tensor::attrs::sat_add(t.repaired_negative, 1);
    }
  }
  std::vector<float> s(n);
  std::transform(w.begin(), w.end(), s.begin(), sanitised);

  // Strongest first; equal weights keep ascending index order.
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts by the cleaned values; a NaN would break the strict ordering the sort requires.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return s[a] > s[b]; });

  // The small floor keeps the threshold above 0 for all-zero weights whenever the ratio is below
  // 1, so those channels are not all kept as equals of the strongest.
  const float dominant = std::max(n == 0 ? 0.0f : s[order[0]], 1e-6f);
  const float threshold = std::max(1.0f - policy.dominance_ratio, 0.0f) * dominant;
  std::vector<bool> keep(n, false);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (s[i] >= threshold) {
      keep[i] = true;
      ++kept;
    }
  // The minimum cannot exceed the number of channels, which also keeps the indexing of order in
  // range.
  const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, policy.min_channels));
  // Channels past the threshold form the front of order, so marking its first k entries adds the
  // next strongest and loses none already kept.
  if (kept < k)
    for (std::size_t j = 0; j < k; ++j) keep[order[j]] = true;

  float survivor_energy = 0.0f;
  float discarded_energy = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    if (keep[i]) {
      w[i] = s[i];
      out.survivors.push_back(i);
      survivor_energy += s[i];
    } else {
      w[i] = 0.0f;
      out.discarded.push_back(i);
      discarded_energy += s[i];
    }
  }
  float total = survivor_energy + discarded_energy;
  if (!std::isfinite(total)) total = std::accumulate(s.begin(), s.end(), 0.0f);

  // Without usable survivor energy the division below would be meaningless, so each channel is
  // restored with an equal share: four zeros become 0.25 each. The survivor and discard lists and
  // the energies are reset to agree with that.
  if (!std::isfinite(survivor_energy) || survivor_energy <= kEnergyEpsilon) {
    std::fill(w.begin(), w.end(), n == 0 ? 0.0f : 1.0f / static_cast<float>(n));
    out.survivors.resize(n);
    std::iota(out.survivors.begin(), out.survivors.end(), std::uint64_t{0});
    out.discarded.clear();
    discarded_energy = 0.0f;
    survivor_energy = total;
    t.used_fallback = true;
  } else {
    for (float& v : w)
      if (v > 0.0f) v /= survivor_energy;
  }
  // The strongest channel's share of all energy, dropped channels included, so it can be smaller
  // than its new weight: 0.5 against 0.625 in the example above.
  float dominant_weight =
      std::isfinite(total) && total > kEnergyEpsilon ? std::min(dominant / total, 1.0f) : 0.0f;
  if (!std::isfinite(dominant_weight) || dominant_weight <= kEnergyEpsilon) dominant_weight = 0.0f;

  t.preserved = out.survivors.size();
  t.discarded = out.discarded.size();
  t.survivor_energy = survivor_energy;
  t.discarded_energy = discarded_energy;
  t.dominant_weight = dominant_weight;
  return out;
}

// No signature for an empty vector or when energy ratio and entropy are both at most 1e-5. Swap
// invariance is tested on the normalised weights, not on coherence.
std::optional<CoherenceSignature> CoherenceDiagnostics::signature() const {
  if (coherence.empty()) return std::nullopt;
  if (energy_ratio <= 1e-5f && entropy <= 1e-5f) return std::nullopt;
  return CoherenceSignature{dominant_channel, energy_ratio, entropy, mean_coherence,
                            is_swap_invariant(normalized_weights)};
}

CoherenceLabel CoherenceDiagnostics::observation_label() const {
  const auto sig = signature();
  if (!sig) return CoherenceLabel::Background;
  // Near-equal weights win over the thresholds that follow. Otherwise an energy ratio of 0.8 with
  // mean coherence 0.1 is a cascade imbalance, and a ratio of 0.6 is diffuse drift.
  if (sig->swap_invariant) return CoherenceLabel::SymmetricPulse;
  if (mean_coherence >= 0.05f && energy_ratio >= 0.7f) return CoherenceLabel::CascadeImbalance;
  return CoherenceLabel::DiffuseDrift;
}

// The preserved count comes from the positive coherence values, while the preserved ratio uses the
// pre-discard counts, so the two may describe different sets. Non-finite readings become absent.
telemetry::NonCollapseSnapshot noncollapse_snapshot_from_coherence_diagnostics(const CoherenceDiagnostics& d) {
  telemetry::NonCollapseSnapshot s;
  const auto finite = [](float v) { return std::isfinite(v) ? std::optional<float>(v) : std::nullopt; };
  const std::uint64_t preserved = static_cast<std::uint64_t>(
      std::count_if(d.coherence.begin(), d.coherence.end(), [](float v) { return v > 0.0f; }));
  s.preserved_channels = preserved;
  s.discarded_channels = d.pre_discard ? d.pre_discard->discarded : 0;
  s.dominant_channel = d.dominant_channel;
  s.coherence_entropy = finite(d.entropy);
  s.z_bias = finite(d.z_bias);
  s.energy_ratio = finite(d.energy_ratio);
  s.mean_coherence = finite(d.mean_coherence);
  if (d.pre_discard) {
    s.pre_discard_preserved_ratio =
        finite(ratio_of(d.pre_discard->preserved, tensor::attrs::sat_add(d.pre_discard->preserved,
                                                                          d.pre_discard->discarded)));
    s.pre_discard_survivor_energy_ratio = finite(d.pre_discard->survivor_energy_ratio());
  }
  return s;
}

std::string CoherenceBackend::label() const {
  switch (kind) {
    case Kind::PureNative: return "pure_native";
    case Kind::Fftw: return "fftw";
    case Kind::Cufft: return "cufft";
    case Kind::Polars: return "polars";
    case Kind::Arrow: return "arrow";
    case Kind::WebGpu: return "webgpu";
    // Custom leaves the switch and uses the stored text; the same pattern serves
    // CanonicalConcept::label.
    case Kind::Custom: break;
  }
  return custom;
}

std::string CanonicalConcept::label() const {
  switch (kind) {
    case Kind::Membrane: return "membrane";
    case Kind::GrainBoundary: return "grain_boundary";
    case Kind::NeuronalPattern: return "neuronal_pattern";
    case Kind::DropletCoalescence: return "droplet_coalescence";
    case Kind::Custom: break;
  }
  return custom;
}

bool is_swap_invariant(std::span<const float> values) {
  if (values.size() < 2) return true;
  std::vector<float> finite;
  finite.reserve(values.size());
  for (float v : values)
    if (std::isfinite(v)) finite.push_back(v);
  if (finite.empty()) return true;
  const auto [lo, hi] = std::minmax_element(finite.begin(), finite.end());
  // The tolerance follows the smallest value, with 1e-6 as its minimum: for 0.25 it is 0.000025,
  // so 0.25002 counts as equal and 0.2501 does not.
  const float tol = std::max(std::fabs(*lo) * 1e-4f, 1e-6f);
  return *hi - *lo <= tol;
}

}  // namespace qn::nn
