// Phase detection at the end of a training step: label changes, turnover
// spikes, band shifts, drift spikes and loss spikes against the trainer's
// per-epoch memory, and the "TrainerPhase" data of each change.
#include <cmath>

#include "nn/train/step_stages.h"

namespace qn::nn {

namespace {

using tensor::MetaValue;

// The caller chooses the name's key, so label and band changes share one shape for their "from"
// and "to" objects.
MetaValue code_object(std::uint64_t code, std::string_view name_key, std::string_view name) {
  MetaValue o = MetaValue::object();
  o.put_uint("code", code);
  o.put_str(name_key, name);
  return o;
}

MetaValue energy_object(const BandEnergy& e) {
  MetaValue o = MetaValue::object();
  o.put_f32("above", e.above);
  o.put_f32("here", e.here);
  o.put_f32("beneath", e.beneath);
  o.put_f32("drift", e.drift);
  return o;
}

MetaValue event_head(std::uint64_t epoch, std::uint64_t step, std::string_view kind) {
  MetaValue o = MetaValue::object();
  o.put_uint("epoch", epoch);
  o.put_uint("step", step);
  o.put_str("kind", kind);
  return o;
}

}  // namespace

// Compares magnitudes, so a negative energy counts by its size. The strict comparisons settle ties
// toward the lower code: energies 1, 2, 2 give 1 (here), and three equal ones give 0 (above).
std::uint8_t dominant_band(const BandEnergy& e) {
  const float above = std::fabs(e.above), here = std::fabs(e.here), beneath = std::fabs(e.beneath);
  if (beneath > above && beneath > here) return 2;
  if (here > above) return 1;
  return 0;
}

std::string_view band_name(std::uint8_t code) {
  switch (code) {
    case 0: return "above";
    case 1: return "here";
    case 2: return "beneath";
    default: return "unknown";
  }
}

// Compares each signal with the value remembered in the trainer, then overwrites that memory. It
// must therefore run once per step: a second call with the same inputs would find no changes. A
// signal's first observation only fills the memory and reports nothing.
PhaseChanges detect_phases(ModuleTrainer& t, const PhaseInputs& step) {
  PhaseChanges changes;

  const SpectralLearningRatePolicy* policy = t.spectral_policy ? &*t.spectral_policy : nullptr;
  // The policy's label wins; the step's sample label is used when there is no policy or it has no
  // label yet.
  std::optional<CoherenceLabel> label = policy ? policy->last_coherence_label() : std::nullopt;
  if (!label) label = step.sample_label;
  changes.step_label = label;
  // A step without a label leaves the memory alone, so a change is still found when labels resume.
  if (label) {
    if (t.last_coherence_label && *t.last_coherence_label != *label)
      changes.label = PhaseChanges::Label{*t.last_coherence_label, *label};
    t.last_coherence_label = label;
  }

  if (policy) {
    const float turnover = policy->dominant_turnover();
    const float threshold = t.phase_turnover_spike_threshold;
    // Fires only on an upward crossing. With the default threshold of 0.35, going from 0.30 to
    // 0.40 is a spike, while 0.40 to 0.50 is not.
    if (t.phase_last_turnover && *t.phase_last_turnover <= threshold && turnover > threshold)
      changes.turnover = PhaseChanges::Turnover{*t.phase_last_turnover, turnover};
    t.phase_last_turnover = turnover;
  }

  // The band is judged on the baseline energies, whereas the drift check below uses the adjusted
  // ones.
  const std::uint8_t band = dominant_band(step.baseline);
  if (t.phase_last_band && *t.phase_last_band != band) changes.band = PhaseChanges::Band{*t.phase_last_band, band};
  t.phase_last_band = band;

  // A drift that is not finite is skipped entirely. A stored NaN would fail the comparison with
  // the threshold and hide the next crossing.
  if (std::isfinite(step.adjusted.drift)) {
    const float d = std::fabs(step.adjusted.drift);
    const float threshold = t.phase_drift_spike_threshold;
    if (t.phase_last_drift && *t.phase_last_drift <= threshold && d > threshold)
      changes.drift = PhaseChanges::Drift{*t.phase_last_drift, d};
    t.phase_last_drift = d;
  }

  const float x = std::fabs(step.weighted_loss);
  // The first loss seeds the average, so it cannot be a spike itself. Later losses enter the
  // average before being compared with it: with an average of 1.0, a loss of 2.0 and the default
  // settings, the average becomes 1.12 and the level 1.12 * 1.25 = 1.4, so the loss is high.
  const float ema = t.phase_loss_ema ? *t.phase_loss_ema + (x - *t.phase_loss_ema) * t.phase_loss_ema_alpha : x;
  t.phase_loss_ema = ema;
  const float level = ema * (1.0f + t.phase_loss_spike_ratio);
  const bool high = std::isfinite(level) && x > level;
  // Reported only on entering the high state; the loss must come back to the level or below before
  // another spike can be reported.
  if (high && !t.phase_loss_high) changes.loss = PhaseChanges::Loss{x, ema, level};
  t.phase_loss_high = high;

  return changes;
}

// Turns the changes of one detect_phases call into at most five events, in the fixed order label,
// turnover, band, drift, loss. Turnover, curvature and thresholds are read from the trainer now,
// so call it before any of them changes.
std::vector<MetaValue> phase_event_data(const ModuleTrainer& t, const PhaseChanges& c, const PhaseInputs& step,
                                        std::uint64_t epoch, std::uint64_t step_index) {
  std::vector<MetaValue> events;
  const MetaValue turnover =
      t.spectral_policy ? MetaValue::f32(t.spectral_policy->dominant_turnover()) : MetaValue::null();
  // The tail every kind but the label change shares.
  auto put_context = [&](MetaValue& o) {
    o.put("turnover", turnover);
    if (c.step_label) {
      o.put_str("label", coherence_label_str(*c.step_label));
      o.put_uint("label_code", static_cast<std::uint8_t>(*c.step_label));
    } else {
      o.put_null("label");
      o.put_null("label_code");
    }
    o.put_f32("curvature", t.curvature);
  };

  if (c.label) {
    // Carries no separate step label, because "to" already holds it.
    MetaValue o = event_head(epoch, step_index, "label_change");
    o.put("from", code_object(static_cast<std::uint8_t>(c.label->from), "label", coherence_label_str(c.label->from)));
    o.put("to", code_object(static_cast<std::uint8_t>(c.label->to), "label", coherence_label_str(c.label->to)));
    o.put("turnover", turnover);
    o.put_f32("curvature", t.curvature);
    events.push_back(std::move(o));
  }
  if (c.turnover) {
    MetaValue o = event_head(epoch, step_index, "turnover_spike");
    o.put_f32("turnover_prev", c.turnover->previous);
    o.put_f32("threshold", t.phase_turnover_spike_threshold);
    put_context(o);  // its "turnover" is the policy's, the same t
    events.push_back(std::move(o));
  }
  if (c.band) {
    MetaValue o = event_head(epoch, step_index, "band_shift");
    o.put("from", code_object(c.band->from, "band", band_name(c.band->from)));
    o.put("to", code_object(c.band->to, "band", band_name(c.band->to)));
    // Both sets are given: the baseline decided the shift, and the adjusted one shows the energies
    // after the step's adjustments.
    o.put("baseline_energy", energy_object(step.baseline));
    o.put("energy", energy_object(step.adjusted));
    put_context(o);
    events.push_back(std::move(o));
  }
  if (c.drift) {
    MetaValue o = event_head(epoch, step_index, "drift_spike");
    // The signed drift is kept beside the magnitudes, since only the magnitudes were compared.
    o.put_f32("drift", step.adjusted.drift);
    o.put_f32("drift_abs_prev", c.drift->previous);
    o.put_f32("drift_abs", c.drift->drift_abs);
    o.put_f32("threshold", t.phase_drift_spike_threshold);
    put_context(o);
    events.push_back(std::move(o));
  }
  if (c.loss) {
    MetaValue o = event_head(epoch, step_index, "loss_spike");
    o.put_f32("loss_weighted", c.loss->loss);
    o.put_f32("loss_ema", c.loss->ema);
    // Here the threshold is the level computed for this step, not a setting as in the turnover and
    // drift events; the setting behind it is "ratio".
    o.put_f32("threshold", c.loss->level);
    o.put_f32("ratio", t.phase_loss_spike_ratio);
    put_context(o);
    events.push_back(std::move(o));
  }
  return events;
}

}  // namespace qn::nn
