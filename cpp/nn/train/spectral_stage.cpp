// The spectral stage of a training step: coherence sample in, band weights
// and learning rates adjusted, "spectral_" keys out.
#include <cmath>
#include <utility>

#include "nn/train/module_trainer.h"

namespace qn::nn {

// Takes at most one coherence sample per step, lets the policy turn it into band scales and a
// learning-rate factor, and writes the metrics last. weights is scaled in place, so the caller's
// array changes even when a later check returns an error.
tensor::Result<std::optional<CoherenceSample>> ModuleTrainer::apply_spectral_stage(Module& module,
                                                                                   const BandEnergy& energies,
                                                                                   std::array<float, 3>& weights,
                                                                                   StepMetrics& metrics) {
  // A sample already pending wins; the bridge is asked only when the slot is empty.
  if (!pending_coherence_observation && zspace_trace_bridge)
    pending_coherence_observation = zspace_trace_bridge->take_latest();
  // Emptying the slot keeps one sample from driving the policy in two steps.
  std::optional<CoherenceSample> sample = std::exchange(pending_coherence_observation, std::nullopt);

  std::optional<SpectralUpdate> update;
  if (!spectral_policy) {
    // Nothing consumes the sample: it waits for a policy.
    pending_coherence_observation = sample;
  } else {
    update = spectral_policy->update(sample, energies, curvature);
    if (update) {
      for (std::size_t b = 0; b < 3; ++b) weights[b] *= update->step.band_scale[b];
      const float factor = update->lr_factor;
      // A factor within 0.001 of 1 leaves the rates alone: 1.0005 is skipped, 1.01 is applied. A
      // non-finite factor is skipped too, so it can't reach the rates.
      if (std::isfinite(factor) && std::fabs(factor - 1.0f) > 0.001f) {
        if (auto ok = mul_learning_rate(module, factor); !ok) return std::unexpected(ok.error());
      }
      last_spectral_step = update->step;
    } else {
      // Without a sample the policy returns nothing, and clearing keeps an earlier step from
      // passing as this one's.
      last_spectral_step.reset();
    }
  }

  static constexpr const char* kWeightLabels[3] = {"trainer_band_weight_above", "trainer_band_weight_here",
                                                   "trainer_band_weight_beneath"};
  // Runs with or without a policy, so it also catches weights that came in non-finite, and it
  // precedes the metrics so that a failed step writes none here.
  for (std::size_t b = 0; b < 3; ++b)
    if (!std::isfinite(weights[b]))
      return std::unexpected(tensor::TensorError::non_finite_value(kWeightLabels[b], weights[b]));

  // The policy's label outlives its sample, so a step without one repeats the previous label.
  const std::optional<CoherenceLabel> label =
      spectral_policy ? spectral_policy->last_coherence_label()
                      : (sample ? std::optional<CoherenceLabel>(sample->label) : std::nullopt);
  if (label) put_metric(metrics, "spectral_label", static_cast<double>(static_cast<std::uint8_t>(*label)));
  if (spectral_policy) put_metric(metrics, "spectral_turnover", spectral_policy->dominant_turnover());
  // These keys appear only when the policy updated; turnover above needs just a policy.
  if (update) {
    const SpectralStep& s = update->step;
    put_metric(metrics, "spectral_lr_scale", s.absolute_lr_scale);
    put_metric(metrics, "spectral_band_above", s.band_scale[0]);
    put_metric(metrics, "spectral_band_here", s.band_scale[1]);
    put_metric(metrics, "spectral_band_beneath", s.band_scale[2]);
    put_metric(metrics, "spectral_local_lr_above", s.local_lr[0]);
    put_metric(metrics, "spectral_local_lr_here", s.local_lr[1]);
    put_metric(metrics, "spectral_local_lr_beneath", s.local_lr[2]);
    put_metric(metrics, "spectral_spin", s.spin_alignment);
    put_metric(metrics, "spectral_radius", s.spectral_radius);
    put_metric(metrics, "spectral_entropy", s.spectral_entropy);
    put_metric(metrics, "spectral_pressure", s.spectral_pressure);
    put_metric(metrics, "spectral_energy_ratio", s.energy_ratio);
    if (s.sheet_index) put_count(metrics, "spectral_sheet_index", *s.sheet_index);
    put_count(metrics, "spectral_sheet_count", s.sheet_count);
  }
  return sample;
}

}  // namespace qn::nn
