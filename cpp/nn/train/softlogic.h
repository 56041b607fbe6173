// The trainer's soft-logic loop over the three roundtable bands: band energies
// and segment statistics become three smoothed positive band weights (with an
// adaptive inertia and optional energy equalisation and mean normalisation)
// and, after the optimizer step, a Z-signal feedback record.
//
// A plain value owned by one trainer; not thread-safe.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "nn/module/gradient_bands.h"
#include "telemetry/hub_records.h"

namespace qn::nn {

struct SoftLogicConfig {
  float inertia = 0.65f;
  float inertia_min = 0.15f;
  float inertia_drift_k = 0.6f;
  float inertia_z_k = 0.2f;
  float drift_gain = 0.25f;
  float psi_gain = 0.5f;
  float loss_gain = 0.35f;
  float floor = 0.25f;
  float scale_gain = 0.2f;
  float region_gain = 0.15f;
  float region_factor_gain = 0.35f;
  float energy_equalize_gain = 0.0f;
  float mean_normalize_gain = 0.0f;
  float energy_equalize_auto = 0.0f;
  float mean_normalize_auto = 0.0f;

  // Non-finite fields take their defaults, then every field is clamped to its
  // range (inertia_min also to at most inertia).
  void sanitize();
  // Each VELLIX_SOFTLOGIC_<FIELD> that parses as an f32 replaces its field;
  // then sanitize().
  void apply_env_overrides();
  // Defaults with the environment overrides.
  static SoftLogicConfig from_env();

  friend bool operator==(const SoftLogicConfig&, const SoftLogicConfig&) = default;
};

// One field of SoftLogicConfig: its name, the range sanitize() clamps it to
// (inertia_min is further capped at inertia) and its environment variable.
struct SoftLogicField {
  float SoftLogicConfig::*member;
  const char* name;
  float lo, hi;
  const char* env;
};

// Declaration order: the order of sanitising, of the environment variables and
// of the Python keywords.
inline constexpr SoftLogicField kSoftLogicFields[] = {
    {&SoftLogicConfig::inertia, "inertia", 0.0f, 0.95f, "VELLIX_SOFTLOGIC_INERTIA"},
    {&SoftLogicConfig::inertia_min, "inertia_min", 0.0f, 0.95f, "VELLIX_SOFTLOGIC_INERTIA_MIN"},
    {&SoftLogicConfig::inertia_drift_k, "inertia_drift_k", 0.0f, 4.0f, "VELLIX_SOFTLOGIC_INERTIA_DRIFT_K"},
    {&SoftLogicConfig::inertia_z_k, "inertia_z_k", 0.0f, 2.0f, "VELLIX_SOFTLOGIC_INERTIA_Z_K"},
    {&SoftLogicConfig::drift_gain, "drift_gain", 0.0f, 1.0f, "VELLIX_SOFTLOGIC_DRIFT_GAIN"},
    {&SoftLogicConfig::psi_gain, "psi_gain", 0.0f, 2.0f, "VELLIX_SOFTLOGIC_PSI_GAIN"},
    {&SoftLogicConfig::loss_gain, "loss_gain", 0.0f, 1.5f, "VELLIX_SOFTLOGIC_LOSS_GAIN"},
    {&SoftLogicConfig::floor, "floor", 0.05f, 1.0f, "VELLIX_SOFTLOGIC_FLOOR"},
    {&SoftLogicConfig::scale_gain, "scale_gain", 0.0f, 1.5f, "VELLIX_SOFTLOGIC_SCALE_GAIN"},
    {&SoftLogicConfig::region_gain, "region_gain", 0.0f, 1.5f, "VELLIX_SOFTLOGIC_REGION_GAIN"},
    {&SoftLogicConfig::region_factor_gain, "region_factor_gain", 0.0f, 2.0f, "VELLIX_SOFTLOGIC_REGION_FACTOR_GAIN"},
    {&SoftLogicConfig::energy_equalize_gain, "energy_equalize_gain", 0.0f, 1.0f,
     "VELLIX_SOFTLOGIC_ENERGY_EQUALIZE_GAIN"},
    {&SoftLogicConfig::mean_normalize_gain, "mean_normalize_gain", 0.0f, 1.0f, "VELLIX_SOFTLOGIC_MEAN_NORMALIZE_GAIN"},
    {&SoftLogicConfig::energy_equalize_auto, "energy_equalize_auto", 0.0f, 1.0f,
     "VELLIX_SOFTLOGIC_ENERGY_EQUALIZE_AUTO"},
    {&SoftLogicConfig::mean_normalize_auto, "mean_normalize_auto", 0.0f, 1.0f, "VELLIX_SOFTLOGIC_MEAN_NORMALIZE_AUTO"},
};

struct SoftLogicState {
  SoftLogicConfig config;
  std::array<float, 3> weights{1.0f, 1.0f, 1.0f};  // above, here, beneath
  float inertia = 0.65f;
  float z_signal = 0.0f;
  std::vector<std::string> events;  // since the last feedback
  std::optional<telemetry::SoftlogicZFeedback> last_feedback;
  std::array<float, 3> region_scale{1.0f, 1.0f, 1.0f};
  float equalize_clamp = 1.0f;
  float normalize_factor = 1.0f;
  bool equalize_guard_on = false;
  bool equalize_clamp_on = false;
  bool normalize_on = false;
  // Per-step outputs of band_weights.
  float equalize_gain_eff = 0.0f;
  float equalize_strength = 0.0f;
  float equalize_over = 0.0f;
  float equalize_state = 0.0f;
  float normalize_gain_eff = 0.0f;
  float normalize_need = 0.0f;
  float normalize_state = 0.0f;
  float mean_target = 0.0f;

  // A fresh state over SoftLogicConfig::from_env().
  static SoftLogicState from_env();
  // A fresh state over the sanitized config.
  static SoftLogicState with_config(SoftLogicConfig config);

  // The adaptive inertia for these bands, without storing it.
  float inertia_for(const BandEnergy& bands) const;
  // Updates and returns the adaptive inertia for these bands.
  float adapt_inertia(const BandEnergy& bands);
  // One step of the smoothed band weights (above, here, beneath).
  std::array<float, 3> band_weights(const BandEnergy& bands);
  // Moves the Z signal, hands over the collected events and keeps a copy.
  // Nothing changes when an allocation fails.
  telemetry::SoftlogicZFeedback feedback(const BandEnergy& bands, float weighted_loss, std::optional<float> psi_total,
                                         std::optional<std::pair<float, float>> scale);

  // The feedback split in two, so that a caller can do its own allocating
  // work between them: `next_feedback` builds the record (with a copy of the
  // collected events) and the inertia it leaves without changing the state;
  // `commit_feedback` installs them and cannot fail.
  struct FeedbackStep {
    float inertia = 0.0f;
    telemetry::SoftlogicZFeedback record;
  };
  FeedbackStep next_feedback(const BandEnergy& bands, float weighted_loss, std::optional<float> psi_total,
                             std::optional<std::pair<float, float>> scale) const;
  void commit_feedback(FeedbackStep step) noexcept;

  // Installs the sanitized config: inertia from it, clamp and normalisation
  // factors 1, outputs 0, no events, flags off; weights, Z signal, last
  // feedback and region scale stay.
  void set_config(SoftLogicConfig config);
  // Everything back to a fresh state over SoftLogicConfig::from_env().
  void reset();
};

}  // namespace qn::nn
