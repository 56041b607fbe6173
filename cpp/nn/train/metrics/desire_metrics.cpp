/*
 * Copies two summaries into a step's metrics under fixed key names, counts through put_count and
 * means through put_metric. The functions share no state and can run in either order: the second
 * one's keys start with desire_roundtable_, so one step can carry both sets without a clash.
 */
#include "nn/train/metrics/desire_metrics.h"

namespace qn::nn {

// Writes its keys unconditionally, even when the step and trigger counts are 0, so the set of keys
// does not depend on the data.
void write_desire_trainer_metrics(StepMetrics& m, const DesireTrainerSummary& s) {
  put_count(m, "desire_steps", s.total);
  put_count(m, "desire_phase_observation", s.observation);
  put_count(m, "desire_phase_injection", s.injection);
  put_count(m, "desire_phase_integration", s.integration);
  put_metric(m, "desire_mean_entropy", s.mean_entropy);
  put_metric(m, "desire_mean_temperature", s.mean_temperature);
  put_metric(m, "desire_mean_penalty", s.mean_penalty);
  put_metric(m, "desire_mean_alpha", s.mean_alpha);
  put_metric(m, "desire_mean_beta", s.mean_beta);
  put_metric(m, "desire_mean_gamma", s.mean_gamma);
  put_metric(m, "desire_mean_lambda", s.mean_lambda);
  put_count(m, "desire_triggers", s.triggers);
  put_metric(m, "desire_trigger_mean_penalty", s.trigger_mean_penalty);
  put_metric(m, "desire_trigger_mean_entropy", s.trigger_mean_entropy);
  put_metric(m, "desire_trigger_mean_temperature", s.trigger_mean_temperature);
  put_metric(m, "desire_trigger_mean_samples", s.trigger_mean_samples);
}

// Its above, here, beneath and drift means have no counterpart in the trainer summary.
void write_desire_roundtable_metrics(StepMetrics& m, const DesireRoundtableSummary& s) {
  put_count(m, "desire_roundtable_steps", s.steps);
  put_count(m, "desire_roundtable_triggers", s.triggers);
  put_metric(m, "desire_roundtable_mean_entropy", s.mean_entropy);
  put_metric(m, "desire_roundtable_mean_temperature", s.mean_temperature);
  put_metric(m, "desire_roundtable_mean_alpha", s.mean_alpha);
  put_metric(m, "desire_roundtable_mean_beta", s.mean_beta);
  put_metric(m, "desire_roundtable_mean_gamma", s.mean_gamma);
  put_metric(m, "desire_roundtable_mean_lambda", s.mean_lambda);
  put_metric(m, "desire_roundtable_mean_above", s.mean_above);
  put_metric(m, "desire_roundtable_mean_here", s.mean_here);
  put_metric(m, "desire_roundtable_mean_beneath", s.mean_beneath);
  put_metric(m, "desire_roundtable_mean_drift", s.mean_drift);
}

}  // namespace qn::nn
