// The monitoring hub of a training runtime: once per step it feeds the named
// extra metrics to a drift monitor (a sliding 32-value window of each metric
// against a frozen warm-up baseline) and the reward and extra metrics to a
// performance monitor (registered targets that report sustained regressions),
// keeps every alert in a bounded log and hands every value to the exporters.
// Each observer reports itself as an op event followed by its metadata event.
//
// Thread safety: plain values; every operation needs exclusive access and
// takes no lock. Exporters run on the calling thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/dashboard.h"

namespace qn::telemetry {

// The measurements of one training step.
struct StepStats {
  double step_time_ms = 0.0;
  double mem_peak_mb = 0.0;
  double retry_rate = 0.0;
  std::map<std::string, double> extra;
};
using RuntimeMetrics = StepStats;

enum class AlertKind : std::uint8_t { Drift = 0, Performance = 1 };

struct MonitoringAlert {
  AlertKind kind = AlertKind::Drift;
  double score = 0.0;      // the drift z-score or the relative deviation
  double threshold = 0.0;  // the z threshold or the target's tolerance
  std::string metric;
  std::string message;
  std::chrono::system_clock::time_point raised_at;
  DashboardSeverity severity = DashboardSeverity::Warning;
};

// Receives every value of an observation; shared by the hub's owner.
class MetricExporter {
 public:
  using Labels = std::vector<std::pair<std::string, std::string>>;
  virtual ~MetricExporter() = default;
  virtual void export_metric(std::string_view name, const Labels& labels, double value) = 0;
};

struct DriftState {
  std::string name;
  std::deque<double> window;
  std::uint64_t window_limit = 32;
  std::uint64_t window_count = 0;
  double window_sum = 0.0;
  std::uint64_t baseline_count = 0;
  double baseline_mean = 0.0;
  double baseline_m2 = 0.0;
  std::uint64_t warmup = 0;
  bool ready = false;  // the baseline holds `warmup` values and is frozen
};

struct DriftMonitor {
  std::map<std::string, DriftState> features;
  double z_threshold = 3.0;
  std::uint64_t warmup = 16;

  // Drift alerts of this observation, in metric-name order.
  std::vector<MonitoringAlert> observe(const std::map<std::string, double>& extra);
};

struct PerformanceTarget {
  std::optional<double> latest;
  std::string name;
  double tolerance = 0.0;  // relative deviation that counts as a breach
  std::uint64_t warmup = 0;
  std::uint64_t count = 0;
  double mean = 0.0;
  double m2 = 0.0;
  std::uint64_t streak = 0;
  std::uint64_t patience = 1;
  bool rising_is_bad = false;  // true: a value above the mean is a regression
};

struct PerformanceMonitor {
  std::map<std::string, PerformanceTarget> targets;

  // A target keyed "reward" follows the reward; any other follows the extra
  // metric of its name and is skipped when there is none.
  std::vector<MonitoringAlert> observe(const RuntimeMetrics& metrics, double reward);
  // Every target's latest value, for the targets that have one.
  std::map<std::string, double> latest_values() const;
};

struct MonitoringHub {
  std::vector<std::shared_ptr<MetricExporter>> exporters;
  std::deque<MonitoringAlert> alert_log;  // oldest first
  std::chrono::system_clock::time_point last_observed;
  DriftMonitor drift;
  PerformanceMonitor performance;
  std::uint64_t alert_capacity = 256;  // 0 leaves the log unbounded

  // The alerts raised now, drift alerts first.
  std::vector<MonitoringAlert> observe(const RuntimeMetrics& metrics, double reward);
};

// ASCII letters and digits kept, every other character (not byte) made "_".
std::string sanitize_metric_name(std::string_view name);

// The bandit runtime's monitoring: a hub with the default settings above
// (z threshold 3, warm-up 16, 256 alerts) and no targets or exporters.
using MonitoringState = MonitoringHub;

// What an observation reports; the bandit runtime discards it.
struct MonitoringObservation {
  std::vector<MonitoringAlert> alerts;
};

MonitoringObservation monitoring_hub_observe(MonitoringState& state, const StepStats& stats, double reward);

}  // namespace qn::telemetry
