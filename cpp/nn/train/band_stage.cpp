// The weighting stages of a training step: band energies and band weights
// before the band-wise backward pass, the psi meter and the soft-logic
// feedback after it.
#include <algorithm>
#include <cmath>
#include <string>

#include "nn/train/step_stages.h"
#include "telemetry/telemetry_hub.h"

namespace qn::nn {

namespace {

using tensor::TensorError;

// Indexed like the weights array: 0 is above, 1 is here, 2 is beneath. The label names the failing
// band in the error.
constexpr const char* kWeightLabels[3] = {"trainer_band_weight_above", "trainer_band_weight_here",
                                          "trainer_band_weight_beneath"};

// The weights are passed separately because those the step ends up with can differ from what the
// soft-logic state computed: run_band_stage also multiplies them by the impulse.
void write_softlogic_metrics(const SoftLogicState& s, const std::array<float, 3>& w, StepMetrics& m) {
  put_metric(m, "softlogic_w_above", w[0]);
  put_metric(m, "softlogic_w_here", w[1]);
  put_metric(m, "softlogic_w_beneath", w[2]);
  put_metric(m, "softlogic_inertia", s.inertia);
  put_metric(m, "softlogic_region_scale_above", s.region_scale[0]);
  put_metric(m, "softlogic_region_scale_here", s.region_scale[1]);
  put_metric(m, "softlogic_region_scale_beneath", s.region_scale[2]);
  put_metric(m, "softlogic_energy_equalize_gain", s.config.energy_equalize_gain);
  put_metric(m, "softlogic_energy_equalize_auto", s.config.energy_equalize_auto);
  put_metric(m, "softlogic_energy_equalize_gain_eff", s.equalize_gain_eff);
  put_metric(m, "softlogic_energy_equalize_strength", s.equalize_strength);
  put_metric(m, "softlogic_energy_equalize_over", s.equalize_over);
  put_metric(m, "softlogic_energy_equalize_state", s.equalize_state);
  put_metric(m, "softlogic_mean_normalize_gain", s.config.mean_normalize_gain);
  put_metric(m, "softlogic_mean_normalize_auto", s.config.mean_normalize_auto);
  put_metric(m, "softlogic_mean_normalize_gain_eff", s.normalize_gain_eff);
  put_metric(m, "softlogic_mean_normalize_need", s.normalize_need);
  put_metric(m, "softlogic_mean_normalize_state", s.normalize_state);
  put_metric(m, "softlogic_mean_target", s.mean_target);
}

}  // namespace

// Measures the bands, applies the impulse, derives the weights and only then splits the gradient,
// returning at the first error. Trainer state set on the way, such as last_band_snapshot, is not
// rolled back when a later step fails.
tensor::Result<BandStageResult> run_band_stage(ModuleTrainer& trainer, Module& module, const tensor::Tensor& grad_output,
                                               float step_loss, const RoundtableSchedule& schedule,
                                               StepMetrics& metrics) {
  // One band assignment serves the energies and the split. The split can
  // fail only where the assignment already did (an empty gradient), so it is
  // written once the weights are known, scaled in the same pass.
  auto measured = schedule.measure(grad_output);
  if (!measured) return std::unexpected(measured.error());
  // The measured energies are kept unchanged, since the result returns them beside the adjusted
  // ones.
  const BandEnergy baseline = measured->energy;
  if (auto ok = check_band_energy(baseline); !ok) return std::unexpected(ok.error());

  // The impulse stays in the bridge: it is read, not consumed.
  BandEnergy adjusted = baseline;
  // It stays empty both without a bridge and when the bridge has no impulse, and then energies and
  // weights are left unscaled.
  std::optional<DesireRoundtableImpulse> impulse;
  if (trainer.desire_roundtable_bridge) {
    auto current = trainer.desire_roundtable_bridge->impulse();
    if (!current) return std::unexpected(current.error());
    impulse = *current;
  }
  if (impulse) {
    // The three bands are multiplied but the drift is added: an energy of 2 with a multiplier of
    // 1.5 becomes 3, while a drift of 0.5 with an impulse drift of 0.25 becomes 0.75.
    adjusted.above *= impulse->above;
    adjusted.here *= impulse->here;
    adjusted.beneath *= impulse->beneath;
    adjusted.drift += impulse->drift;
  }
  // Checked a second time because the product of two finite floats can overflow.
  if (auto ok = check_band_energy(adjusted); !ok) return std::unexpected(ok.error());

  trainer.last_band_snapshot = BandSnapshot::capture(schedule, adjusted);

  std::array<float, 3> weights = trainer.softlogic.band_weights(adjusted);
  if (impulse) {
    // The impulse counts twice: it has already scaled the energies the weights were derived from,
    // and now it scales the weights. A weight of 0.8 with a multiplier of 1.5 becomes 1.2.
    weights[0] *= impulse->above;
    weights[1] *= impulse->here;
    weights[2] *= impulse->beneath;
  }
  for (std::size_t b = 0; b < 3; ++b)
    if (!std::isfinite(weights[b])) return std::unexpected(TensorError::non_finite_value(kWeightLabels[b], weights[b]));

  // This has to run before the split and the mean, which use the weights as they stand after it.
  auto sample = trainer.apply_spectral_stage(module, adjusted, weights, metrics);
  if (!sample) return std::unexpected(sample.error());

  // The scaling fails on any non-finite product (its own "scale_output"
  // check on either backend), so the scaled bands are finite here.
  auto bands = schedule.split_scaled(grad_output, std::move(measured->labels), weights[0], weights[1], weights[2]);
  if (!bands) return std::unexpected(bands.error());

  // Three finite weights can still overflow in the sum, hence the check on the mean.
  const float mean_weight = (weights[0] + weights[1] + weights[2]) / 3.0f;
  if (!std::isfinite(mean_weight))
    return std::unexpected(TensorError::non_finite_value("trainer_band_weight_mean", mean_weight));
  // Weights 1.2, 0.9 and 0.6 have the mean 0.9, so a step loss of 2 gives a base of 1.8. A
  // negative mean counts as 0. An infinite loss is caught by the next check even then, because 0
  // times infinity is NaN.
  const float base = std::max(mean_weight, 0.0f) * step_loss;
  if (!std::isfinite(base)) return std::unexpected(TensorError::non_finite_value("trainer_weighted_loss_base", base));

  // Written only after the last check, so a step that fails earlier adds none of these metrics.
  write_softlogic_metrics(trainer.softlogic, weights, metrics);
  if (impulse) {
    put_metric(metrics, "desire_roundtable_multiplier_above", impulse->above);
    put_metric(metrics, "desire_roundtable_multiplier_here", impulse->here);
    put_metric(metrics, "desire_roundtable_multiplier_beneath", impulse->beneath);
    put_metric(metrics, "desire_roundtable_drift", impulse->drift);
  }
  return BandStageResult{baseline, adjusted, std::move(*bands), weights, base, impulse, std::move(*sample)};
}

// Reads the gradients held by the parameters, so it must run while they still hold this step's
// values. The empty result without a meter lets the feedback tell a missing reading from a total
// of 0.
tensor::Result<std::optional<float>> run_psi_stage(ModuleTrainer& trainer, const Module& module, float step_loss,
                                                   const BandEnergy& adjusted, StepMetrics& metrics) {
  if (!trainer.psi_meter) return std::optional<float>{};
  // No curvature decision, or a negative curvature, gives 0.
  const float positive_curvature =
      trainer.last_curvature_decision ? std::max(trainer.last_curvature_decision->curvature, 0.0f) : 0.0f;

  // Summed in double because a squared float can leave the float range: 1e20 squared is 1e40,
  // above the float limit of about 3.4e38.
  double squares = 0.0;
  auto add = [&squares](std::span<const float> values) {
    for (const float x : values) squares += static_cast<double>(x) * static_cast<double>(x);
  };
  auto visited = module.visit_parameters([&add](const Parameter& p) -> tensor::Status {
    // A parameter with both a hypergrad and a realgrad adds both. The plain gradient counts only
    // when it has neither, so a parameter using either of them does not add its plain gradient as
    // well.
    if (p.hypergrad()) add(p.hypergrad()->gradient());
    if (p.realgrad()) add(p.realgrad()->gradient());
    if (!p.hypergrad() && !p.realgrad() && p.gradient()) add(p.gradient()->data());
    return {};
  });
  if (!visited) return std::unexpected(visited.error());

  telemetry::PsiInput input;
  input.loss = std::fabs(step_loss);
  // The root is taken once over all parameters, giving one global norm: gradients 3 and 4 give 5.
  input.grad_norm = static_cast<float>(std::sqrt(squares));
  input.update_ratio = 0.0f;
  // A module without a probe value reports a drift of 0.
  input.act_drift = module.psi_probe().value_or(0.0f);
  input.attn_entropy = 0.0f;
  // Absolute values keep a negative drift from cancelling energy: 1, 2, 0.5 and a drift of -0.5
  // give 4, not 3.
  input.band_energy =
      std::fabs(adjusted.above) + std::fabs(adjusted.here) + std::fabs(adjusted.beneath) + std::fabs(adjusted.drift);
  input.positive_curvature = positive_curvature;

  const telemetry::PsiUpdate update = trainer.psi_meter->update(input);
  telemetry::publish_psi_reading(update.reading);
  telemetry::publish_psi_events(update.events);

  put_metric(metrics, "psi_total", update.reading.total);
  for (const auto& [component, value] : update.reading.breakdown) put_metric(metrics, "psi_" + component.display(), value);
  // The raw inputs replace breakdown entries of the same name.
  put_metric(metrics, "psi_loss", input.loss);
  put_metric(metrics, "psi_grad_l2", input.grad_norm);
  put_metric(metrics, "psi_update_ratio", 0.0);
  put_metric(metrics, "psi_act_drift", input.act_drift);
  put_metric(metrics, "psi_band_energy", input.band_energy);
  put_count(metrics, "psi_events", update.events.size());
  // Only the returned value is raised to 0; a total of -0.2 stays -0.2 in the psi_total metric and
  // reaches the feedback as 0.
  return std::optional<float>(std::max(update.reading.total, 0.0f));
}

// Dashes and dots become underscores, so "a-b.c" gives "softlogic_event_a_b_c". Events that differ
// only in these characters share one key.
std::string softlogic_event_key(std::string_view event) {
  std::string key = "softlogic_event_";
  for (const char c : event) key += (c == '-' || c == '.') ? '_' : c;
  return key;
}

// Takes the loss base from run_band_stage and the value from run_psi_stage, so it runs after both.
// The base is returned unchanged.
float run_softlogic_feedback(ModuleTrainer& trainer, const BandEnergy& adjusted, float weighted_loss_base,
                             std::optional<float> psi_value, StepMetrics& metrics) {
  // The state takes the feedback last, so that a failed allocation on the
  // way (a metric key, the published copy) leaves it as the step found it.
  SoftLogicState::FeedbackStep step =
      trainer.softlogic.next_feedback(adjusted, weighted_loss_base, psi_value, std::nullopt);
  put_metric(metrics, "softlogic_z", step.record.z_signal);
  // An event is a flag with the value 1, so one that occurs twice in a step writes the same key
  // and value again.
  for (const std::string& event : step.record.events) put_metric(metrics, softlogic_event_key(event), 1.0);
  telemetry::publish_softlogic_feedback(step.record);
  // The step is moved away here, so its record must be read and published before this line.
  trainer.softlogic.commit_feedback(std::move(step));
  return weighted_loss_base;
}

}  // namespace qn::nn
