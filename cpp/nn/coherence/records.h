// Records of the Z-space coherence stack that the coherence engine, the
// sequencer and the language module produce and the trace summarises: backend
// and concept identities, per-channel reports, pre-discard telemetry, the
// diagnostics of a pass, linguistic profiles and contours.
//
// Thread safety: plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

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
};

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
