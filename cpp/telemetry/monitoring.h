// The monitoring hub's entry for runtime steps: the bandit runtime feeds one
// observation per training step. The hub's drift and performance observers
// are built with the monitoring subsystem; until then an observation records
// nothing and returns an empty record.
#pragma once

#include <map>
#include <string>

namespace qn::telemetry {

// The measurements of one training step.
struct StepStats {
  double step_time_ms = 0.0;
  double mem_peak_mb = 0.0;
  double retry_rate = 0.0;
  std::map<std::string, double> extra;
};

// Monitoring state owned by the caller (one per bandit runtime).
struct MonitoringState {};

// What an observation reports; the bandit runtime discards it.
struct MonitoringObservation {};

MonitoringObservation monitoring_hub_observe(MonitoringState& state, const StepStats& stats, double reward);

}  // namespace qn::telemetry
