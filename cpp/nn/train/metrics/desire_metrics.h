// The step-metric writers of the desire bridges' summaries: the trainer
// bridge's 16 keys and the roundtable bridge's 12 keys (counts as f64, means
// widened to f64; NaN means are written unchanged).
#pragma once

#include "nn/language/bridges.h"
#include "nn/train/metrics/step_metrics.h"

namespace qn::nn {

void write_desire_trainer_metrics(StepMetrics& metrics, const DesireTrainerSummary& summary);
// The summary's wall time is not a metric.
void write_desire_roundtable_metrics(StepMetrics& metrics, const DesireRoundtableSummary& summary);

}  // namespace qn::nn
