// Records of the Z-space coherence stack that the coherence engine, the
// sequencer and the language module produce and the trace summarises: backend
// and concept identities, per-channel reports, the pre-discard policy with its
// telemetry and snapshots, the diagnostics of a pass with the views derived
// from them (signature, observation label, non-collapse snapshot), linguistic
// profiles and contours.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "nn/coherence/coherence_sample.h"
#include "tensor/error.h"
#include "tensor/tensor.h"

namespace qn::telemetry {
struct NonCollapseSnapshot;
}

namespace qn::nn {

// Where coherence is computed: six fixed backends or a custom one named by a text.
struct CoherenceBackend {
  enum class Kind : std::uint8_t { PureNative, Fftw, Cufft, Polars, Arrow, WebGpu, Custom };
  Kind kind = Kind::PureNative;
  std::string custom;  // the label of a Custom backend

  static CoherenceBackend custom_label(std::string text) { return {Kind::Custom, std::move(text)}; }
  // "pure_native", "fftw", "cufft", "polars", "arrow", "webgpu" or the custom text.
  std::string label() const;
};

// The concept a channel is read as: four fixed concepts or a custom one.
struct CanonicalConcept {
  enum class Kind : std::uint8_t { Membrane, GrainBoundary, NeuronalPattern, DropletCoalescence, Custom };
  Kind kind = Kind::Membrane;
  std::string custom;

  static CanonicalConcept custom_label(std::string text) { return {Kind::Custom, std::move(text)}; }
  // "membrane", "grain_boundary", "neuronal_pattern", "droplet_coalescence" or the custom text.
  std::string label() const;
};

struct CoherenceChannelReport {
  std::uint64_t channel = 0;
  float weight = 0.0f;
  CoherenceBackend backend;
  std::optional<CanonicalConcept> dominant_concept;
  float emphasis = 1.0f;
  std::optional<std::string> descriptor;
};

// What one pre-discard application did.
struct PreDiscardTelemetry {
  std::uint64_t discarded = 0;
  std::uint64_t preserved = 0;
  std::uint64_t repaired_non_finite = 0;
  std::uint64_t repaired_negative = 0;
  float dominance_ratio = 0.0f;
  float energy_floor = 0.0f;
  float survivor_energy = 0.0f;
  float discarded_energy = 0.0f;
  float dominant_weight = 0.0f;
  bool used_fallback = false;

  std::uint64_t total() const;  // preserved + discarded, saturating
  float preserved_ratio() const;  // preserved / total (0 for no channel)
  float discarded_ratio() const;  // 1 - preserved_ratio (1 for no channel)
  float total_energy() const { return survivor_energy + discarded_energy; }
  // survivor / total energy clamped to [0, 1]; 0 when the total is at most 2^-23.
  float survivor_energy_ratio() const;
  float discarded_energy_ratio() const { return 1.0f - survivor_energy_ratio(); }
  // (discarded_energy_ratio, survivor_energy_ratio).
  std::pair<float, float> energy_split() const;
  std::uint64_t repairs_total() const;  // saturating
};

// Which channels survive between measuring and aggregating. The energy floor
// is validated, stored and reported but keeps no channel of its own.
struct PreDiscardPolicy {
  float dominance_ratio = 0.0f;  // in [0, 1]
  float energy_floor = 0.0f;     // >= 0
  std::uint64_t min_channels = 1;  // >= 1

  // A negative or non-finite ratio, then a given negative or non-finite floor,
  // fail with NonPositiveCoherence carrying the value; the ratio is capped at
  // 1 and a given minimum raised to 1.
  static tensor::Result<PreDiscardPolicy> create(float dominance_ratio, std::optional<float> energy_floor = {},
                                                 std::optional<std::uint64_t> min_channels = {});
  PreDiscardPolicy with_min_channels(std::uint64_t n) const;
  friend bool operator==(const PreDiscardPolicy&, const PreDiscardPolicy&) = default;
};

// What a pre-discard application did to one coherence vector.
struct PreDiscardResult {
  PreDiscardTelemetry telemetry;
  std::vector<std::uint64_t> survivors;  // ascending
  std::vector<std::uint64_t> discarded;  // ascending
};

// The pre-discard rule on `weights` (changed in place): sanitise, keep the
// channels close to the strongest (at least min(n, min_channels)),
// renormalise the survivors, or fall back to uniform weights when the
// survivors carry no energy. Never fails.
PreDiscardResult apply_pre_discard_policy(const PreDiscardPolicy& policy, std::vector<float>& weights);

struct PreDiscardSnapshot {
  std::uint64_t step = 0;       // the ring's counter before the application
  std::vector<float> filtered;  // the coherence after the application
  std::vector<std::uint64_t> survivors;
  std::vector<std::uint64_t> discarded;
  PreDiscardTelemetry telemetry;
};

struct CoherenceSignature {
  std::optional<std::uint64_t> dominant_channel;
  float energy_ratio = 0.0f;
  float entropy = 0.0f;
  float mean_coherence = 0.0f;
  bool swap_invariant = false;
};

// The per-pass report of the sequencer.
struct CoherenceDiagnostics {
  std::optional<std::uint64_t> dominant_channel;
  std::vector<float> coherence;           // per channel; a value above 0 kept weight
  std::vector<float> normalized_weights;  // the arrangement tested by is_swap_invariant
  float mean_coherence = 0.0f;
  float energy_ratio = 0.0f;
  float entropy = 0.0f;
  float fractional_order = 0.0f;
  float z_bias = 0.0f;
  std::uint64_t repaired_non_finite_weights = 0;
  std::uint64_t repaired_negative_weights = 0;
  std::optional<PreDiscardTelemetry> pre_discard;
  std::vector<CoherenceChannelReport> channel_reports;
  tensor::Tensor aggregated;  // shares the pass's result storage
  float total_weight = 0.0f;     // the aggregation's weight total
  float smoothing_alpha = 0.0f;  // the aggregation's smoothing factor

  // Absent without coherence or when energy ratio and entropy are both at
  // most 1e-5 (a NaN counts as above).
  std::optional<CoherenceSignature> signature() const;
  // Background without a signature, SymmetricPulse for a swap-invariant one,
  // else CascadeImbalance when mean coherence >= 0.05 and energy ratio >= 0.7,
  // else DiffuseDrift.
  CoherenceLabel observation_label() const;
};

// The non-collapse view of a pass: channel counts, dominant channel, the
// finite figures and, with pre-discard telemetry, its two finite ratios.
telemetry::NonCollapseSnapshot noncollapse_snapshot_from_coherence_diagnostics(const CoherenceDiagnostics& d);

// True for fewer than two values or when no value is finite; otherwise true
// when every finite value lies within max(1e-4 x |smallest|, 1e-6) of the
// smallest finite value.
bool is_swap_invariant(std::span<const float> values);

struct LinguisticProfile {
  CanonicalConcept canonical_concept;  // "concept" is a C++ keyword
  float emphasis = 1.0f;
  std::optional<std::vector<float>> harmonic_bias;
  std::optional<std::string> descriptor;
};

struct LinguisticContour {
  float coherence_strength = 0.0f;
  float articulation_bias = 0.0f;
  float prosody_index = 0.0f;
  float timbre_spread = 0.0f;
};

}  // namespace qn::nn
