// The spectral learning-rate policy and the trainer's step adapter.
//
// SpectralLearningRatePolicy turns coherence samples of the Z-space pipeline
// into three smoothed band scales (above, here, beneath), three local
// learning rates and a bounded factor for the trainer's learning rates.
// SpectralScaleAdapter is the StepPolicy the optimizer step hands to every
// parameter: it scales the parameter's accumulated gradient from the
// gradient's segment profile.
//
// Both are plain values owned by one trainer and used on its thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "nn/coherence/coherence_sample.h"
#include "nn/module/gradient_bands.h"
#include "nn/module/parameter.h"

namespace qn::nn {

// "background", "symmetric_pulse", "cascade_imbalance", "diffuse_drift".
std::string_view coherence_label_str(CoherenceLabel label);

// x limited to [lo, hi]: max first, then min, so a reversed range gives hi
// instead of undefined behaviour, and a NaN x stays NaN.
inline float clamp_range(float x, float lo, float hi) {
  const float raised = x < lo ? lo : x;
  return hi < raised ? hi : raised;
}

// The result of one policy update, kept by the trainer as its last step.
struct SpectralStep {
  std::optional<std::uint32_t> sheet_index;  // the sample's dominant channel as given
  float absolute_lr_scale = 1.0f;
  std::uint32_t sheet_count = 1;
  float spin_alignment = 0.0f;
  float spectral_radius = 0.0f;
  float spectral_entropy = 0.0f;
  float spectral_pressure = 0.0f;
  float energy_ratio = 0.0f;
  std::array<float, 3> band_scale{1.0f, 1.0f, 1.0f};
  std::array<float, 3> local_lr{1.0f, 1.0f, 1.0f};
  friend bool operator==(const SpectralStep&, const SpectralStep&) = default;
};

struct SpectralUpdate {
  SpectralStep step;
  float lr_factor = 1.0f;  // by which the trainer multiplies its learning rates
};

// Construction values; each present one goes through its setter's rule.
struct SpectralPolicyKeywords {
  std::optional<float> smoothing, event_smoothing, turnover_smoothing;
  std::optional<float> phase_gain, stuck_phase_gain, stuck_turnover_threshold;
  std::optional<float> coherence_gain, sheet_gain, spin_gain, radius_gain, energy_gain;
  std::optional<std::pair<float, float>> lr_bounds, band_bounds;
  std::optional<float> max_lr_step;
  bool env_overrides = false;
};

class SpectralLearningRatePolicy {
 public:
  SpectralLearningRatePolicy() = default;
  // The defaults, then every given keyword, then (when asked) the environment.
  static SpectralLearningRatePolicy from_keywords(const SpectralPolicyKeywords& keywords);

  // Setters keep the invariants: smoothings in [0.001, 1], gains finite and
  // >= 0, 0 < min < max for both bound pairs, max_lr_step >= 1. A value that
  // breaks its rule is ignored.
  void set_smoothing(float value);            // > 0, finite; clamped to [0.001, 1]
  void set_event_smoothing(float value);      // same
  void set_turnover_smoothing(float value);   // same
  void set_phase_gain(float value);           // finite, >= 0
  void set_stuck_phase_gain(float value);     // finite, >= 0
  void set_stuck_turnover_threshold(float value);  // finite, >= 0 (not capped)
  void set_coherence_gain(float value);       // finite; max(value, 0)
  void set_sheet_gain(float value);
  void set_spin_gain(float value);
  void set_radius_gain(float value);
  void set_energy_gain(float value);
  void set_lr_bounds(float min, float max);   // finite, 0 < min < max
  void set_band_bounds(float min, float max);
  void set_max_lr_step(float max_step);       // > 0, finite; max(value, 1)

  // VELLIX_SPECTRAL_POLICY_* as written (no trimming); then max_lr_step is at
  // least 1 and each phase gain that is not > 0 becomes 0.
  void apply_env_overrides();

  // One update from a sample; nothing (and no change) without one. Only the
  // above, here and beneath energies are read. A non-finite input makes this
  // update's outputs non-finite; the next update starts each such value
  // afresh from its target.
  std::optional<SpectralUpdate> update(const std::optional<CoherenceSample>& sample, const BandEnergy& energies,
                                       float curvature);

  float smoothing() const { return smoothing_; }
  float event_smoothing() const { return event_smoothing_; }
  float turnover_smoothing() const { return turnover_smoothing_; }
  float coherence_gain() const { return coherence_gain_; }
  float curvature_gain() const { return curvature_gain_; }
  float sheet_gain() const { return sheet_gain_; }
  float spin_gain() const { return spin_gain_; }
  float radius_gain() const { return radius_gain_; }
  float energy_gain() const { return energy_gain_; }
  float phase_gain() const { return phase_gain_; }
  float stuck_phase_gain() const { return stuck_phase_gain_; }
  float max_phase_gain() const { return max_phase_gain_; }
  float stuck_turnover_threshold() const { return stuck_turnover_threshold_; }
  std::pair<float, float> lr_bounds() const { return {lr_min_, lr_max_}; }
  float max_lr_step() const { return max_lr_step_; }
  std::pair<float, float> band_bounds() const { return {band_min_, band_max_}; }

  std::optional<std::uint64_t> last_sheet_index() const { return last_sheet_index_; }
  float dominant_turnover() const { return dominant_turnover_; }
  const std::array<float, 3>& band_scale() const { return band_scale_; }
  float lr_target() const { return lr_target_; }
  float absolute_lr_scale() const { return absolute_lr_scale_; }
  const std::array<float, 3>& local_lr() const { return local_lr_; }
  std::optional<CoherenceLabel> last_coherence_label() const { return last_coherence_label_; }

 private:
  float smoothing_ = 0.2f;
  float event_smoothing_ = 0.75f;
  float turnover_smoothing_ = 0.15f;
  float coherence_gain_ = 0.5f;
  float curvature_gain_ = 0.15f;
  float sheet_gain_ = 0.6f;
  float spin_gain_ = 0.4f;
  float radius_gain_ = 0.35f;
  float energy_gain_ = 0.25f;
  float phase_gain_ = 0.25f;
  float stuck_phase_gain_ = 0.35f;
  float max_phase_gain_ = 0.65f;
  float stuck_turnover_threshold_ = 0.12f;
  float lr_min_ = 0.1f;
  float lr_max_ = 6.0f;
  float max_lr_step_ = 1.4f;
  float band_min_ = 0.5f;
  float band_max_ = 2.75f;

  std::optional<std::uint64_t> last_sheet_index_;
  float dominant_turnover_ = 0.0f;
  std::array<float, 3> band_scale_{1.0f, 1.0f, 1.0f};
  float lr_target_ = 1.0f;
  float absolute_lr_scale_ = 1.0f;
  std::array<float, 3> local_lr_{1.0f, 1.0f, 1.0f};
  std::optional<CoherenceLabel> last_coherence_label_;
};

// The trainer's step policy: a factor per parameter from the segment profile
// of its accumulated gradient, relative to running averages of curvature,
// spin and energy. Fields are settings and state as the trainer reports them.
class SpectralScaleAdapter final : public StepPolicy {
 public:
  std::uint64_t sheet_hint = 8;
  float smoothing = 0.2f;
  float curvature_target = 0.0f;
  float curvature_gain = 0.3f;
  float spin_gain = 0.2f;
  float energy_gain = 0.15f;
  float sheet_gain = 0.1f;
  float min_scale = 0.25f;
  float max_scale = 4.0f;
  float avg_curvature = 0.0f;
  float avg_spin = 0.0f;
  float avg_energy = 0.0f;

  // sheet_hint.
  std::size_t segment_count() const override;
  // The product of the curvature, spin, sheet and energy terms clamped to
  // [min_scale, max_scale], committing the moved averages; 1 with the state
  // untouched when an input, setting, average, term or the product is not
  // finite or the product is not > 0. Emits "spectral_lr_scale" (op event
  // [1, 5] -> [1, 1], then its metadata event) on every call.
  float scale(std::string_view parameter_name, const runtime::zspace_round::SegmentProfile& profile) override;
  // The three averages to 0 when value is finite and > 0.
  bool reset_averages(float value) override;
  // The three averages to 0 unconditionally (a learning-rate change).
  void clear_averages() { avg_curvature = avg_spin = avg_energy = 0.0f; }

  // Profiles made ahead for the step about to run: the trainer sets them right
  // before the module's step and clears them right after.
  std::span<const AheadProfile> ahead_profiles() const override { return ahead_; }
  void set_ahead_profiles(std::vector<AheadProfile> profiles) { ahead_ = std::move(profiles); }

 private:
  std::vector<AheadProfile> ahead_;
};

}  // namespace qn::nn
