/*
 * Turns one training step's measurements into alerts and exported values. The hub's observe runs
 * the drift monitor on the extra metrics and the performance monitor on the reward and extras,
 * logs the alerts of both, then feeds the exporters. Both monitors keep running statistics between
 * calls, so a call counts as one step, and repeating it for the same step shifts the baselines and
 * streaks. Each observer emits its events after its own state is updated, and the metadata call
 * reads that updated state.
 */
#include "telemetry/monitoring.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "telemetry/core_events.h"
#include "tensor/observe.h"
#include "util/fmt_float.h"

namespace qn::telemetry {
namespace {

std::string format_drift_message(std::string_view name, double z, double threshold) {
  return "Feature drift detected for `" + std::string(name) + "` (z-score " + util::format_fixed_c(z, 2) +
         " \u2265 " + util::format_fixed_c(threshold, 2) + ")";
}

// The deviation is a fraction that is positive in the bad direction, so 0.25 prints as 25.0% and
// the words "above" or "below" carry the direction in place of a sign.
std::string format_regression_message(std::string_view name, double value, double deviation, double mean,
                                      bool rising_is_bad) {
  return "Performance regression on `" + std::string(name) + "` \u2014 value " + util::format_fixed_c(value, 4) +
         " is " + util::format_fixed_c(100.0 * deviation, 1) + "% " + (rising_is_bad ? "above" : "below") +
         " baseline " + util::format_fixed_c(mean, 4);
}

}  // namespace

// Each metric gets its state on first sight, and a metric missing from this call keeps its state
// untouched. With the defaults (warm-up 16, window 32) the first 15 values only build the
// baseline, the 16th completes it and is judged at once, and later values move the window but not
// the baseline.
std::vector<MonitoringAlert> DriftMonitor::observe(const std::map<std::string, double>& extra) {
  std::vector<MonitoringAlert> alerts;
  std::uint64_t ready_features = 0;
  double max_z = 0.0;
  for (const auto& [name, value] : extra) {
    auto it = features.find(name);
    if (it == features.end()) {
      DriftState fresh;
      fresh.name = name;
      fresh.warmup = warmup;
      it = features.emplace(name, std::move(fresh)).first;
    }
    DriftState& s = it->second;
    // The oldest value leaves before the new one enters, so the window never grows past its limit.
    // The empty check matters for a limit of 0, where there is nothing to pop on the first value.
    if (s.window.size() >= s.window_limit && !s.window.empty()) {
      s.window.pop_front();
      --s.window_count;
    }
    s.window.push_back(value);
    ++s.window_count;
    // The sum of the values now in the window, in window order (the running
    // sum while nothing has left it). Subtracting a value that leaves would
    // keep its trace: an infinity left NaN behind for good, and a value of
    // 1e20 cancelled the small ones that came with it.
    s.window_sum = 0.0;
    for (double v : s.window) s.window_sum += v;

    // The smaller of the two is used because a window can't hold more than its limit: with a
    // warm-up of 50 and a limit of 32, waiting for 50 windowed values would never end.
    const std::uint64_t needed = std::min(s.window_limit, s.warmup);
    double z = 0.0;
    bool judged = true;
    if (!s.ready) {
      ++s.baseline_count;
      const double old_mean = s.baseline_mean;
      // Welford's update, which needs the mean from both before and after the step. For the values
      // 2 and 4 the mean goes from 2 to 3 and baseline_m2 becomes (4 - 3) * (4 - 2) = 2, a sample
      // variance of 2.
      s.baseline_mean += (value - old_mean) / static_cast<double>(s.baseline_count);
      s.baseline_m2 += (value - s.baseline_mean) * (value - old_mean);
      if (s.baseline_count < s.warmup) judged = false;
      else s.ready = true;
    }
    if (judged && s.window_count >= needed) {
      // The sample deviation divides by count - 1, so a baseline of fewer than two values takes
      // the floor directly. The floor also keeps a constant baseline from dividing by zero below.
      const double std = s.baseline_count < 2
                             ? 1e-9
                             : std::max(std::sqrt(s.baseline_m2 / static_cast<double>(s.baseline_count - 1)), 1e-9);
      // The window's mean distance from the baseline, summed as deviations
      // from the baseline mean: a window of the baseline's own values gives
      // exactly 0. The mean of the window less the baseline mean left a
      // rounding residue, which the 1e-9 floor of a constant baseline turned
      // into drift alerts for a metric that never changed (32 values of
      // 1.3e8 + 0.7 scored 74.5).
      double deviation = 0.0;
      for (double v : s.window) deviation += v - s.baseline_mean;
      z = std::fabs(deviation / static_cast<double>(s.window_count)) / std;
    }
    if (s.ready && s.window_count >= needed) ++ready_features;
    // A NaN or infinite score raises no alert and stays out of max_z. A score equal to the
    // threshold does alert: baseline mean 10, deviation 2 and window mean 16 give exactly 3.
    if (std::isfinite(z)) {
      max_z = std::max(max_z, z);
      if (z >= z_threshold) {
        alerts.push_back(MonitoringAlert{AlertKind::Drift, z, z_threshold, name,
                                         format_drift_message(name, z, z_threshold),
                                         std::chrono::system_clock::now(), DashboardSeverity::Warning});
      }
    }
  }
  constexpr std::string_view kOp = "monitoring_drift_observe";
  tensor::emit_op_event(kOp, {extra.size()}, {alerts.size()});
  emit_monitoring_drift_observe_metadata(kOp, extra, *this, ready_features, alerts, max_z);
  return alerts;
}

// Judges each target against a running mean that never freezes and already includes the current
// value. After four values of 10, a 20 moves the mean to 12, so where rising is bad the deviation
// is 8 / 12, about 0.67, not 1.
std::vector<MonitoringAlert> PerformanceMonitor::observe(const RuntimeMetrics& metrics, double reward) {
  std::vector<MonitoringAlert> alerts;
  std::uint64_t observed = 0;
  for (auto& [key, t] : targets) {
    double value = reward;
    if (key != "reward") {
      const auto it = metrics.extra.find(key);
      if (it == metrics.extra.end()) continue;
      value = it->second;
    }
    ++observed;
    // Stored before the warm-up check, so latest_values reports a target that is not yet being
    // judged.
    t.latest = value;
    ++t.count;
    const double old_mean = t.mean;
    t.mean += (value - old_mean) / static_cast<double>(t.count);
    t.m2 += (value - t.mean) * (value - old_mean);
    if (t.count < t.warmup) continue;
    // A negative mean is measured by its magnitude, so small moves around it
    // are not blown up into regressions.
    const double scale = std::max(std::fabs(t.mean), 1e-9);
    // Positive means worse, whichever direction is bad for this target. A mean within 1e-9 of zero
    // gives no usable relative scale, so the deviation counts as 0.
    const double deviation =
        std::fabs(t.mean) <= 1e-9 ? 0.0 : (t.rising_is_bad ? value - t.mean : t.mean - value) / scale;
    t.streak = deviation > t.tolerance ? t.streak + 1 : 0;
    // Clearing the streak makes a lasting regression alert once per patience breaches rather than
    // on every step: with a patience of 3, on the third and the sixth breach in a row.
    if (t.streak >= t.patience) {
      t.streak = 0;
      alerts.push_back(MonitoringAlert{AlertKind::Performance, deviation, t.tolerance, t.name,
                                       format_regression_message(t.name, value, deviation, t.mean, t.rising_is_bad),
                                       std::chrono::system_clock::now(), DashboardSeverity::Critical});
    }
  }
  constexpr std::string_view kOp = "monitoring_performance_observe";
  // The extra 1 stands for the reward, which is observed alongside the extra metrics.
  tensor::emit_op_event(kOp, {metrics.extra.size() + 1}, {alerts.size()});
  emit_monitoring_performance_observe_metadata(kOp, *this, metrics, observed, reward, alerts);
  return alerts;
}

std::map<std::string, double> PerformanceMonitor::latest_values() const {
  std::map<std::string, double> out;
  for (const auto& [key, t] : targets)
    if (t.latest) out.emplace(key, *t.latest);
  return out;
}

std::vector<MonitoringAlert> MonitoringHub::observe(const RuntimeMetrics& metrics, double reward) {
  last_observed = std::chrono::system_clock::now();
  std::vector<MonitoringAlert> alerts = drift.observe(metrics.extra);
  std::vector<MonitoringAlert> regressions = performance.observe(metrics, reward);
  alerts.insert(alerts.end(), std::make_move_iterator(regressions.begin()),
                std::make_move_iterator(regressions.end()));
  for (const MonitoringAlert& alert : alerts) {
    // One entry leaves for each that enters once the log is full, so at a capacity of 256 the
    // 257th alert drops the oldest.
    if (alert_capacity != 0 && alert_log.size() >= alert_capacity) alert_log.pop_front();
    alert_log.push_back(alert);
  }
  // Read after the performance monitor has run, so it holds this step's values. A target whose
  // metric was absent this time is exported with its previous value.
  const std::map<std::string, double> latest = performance.latest_values();
  const MetricExporter::Labels labels;
  for (const std::shared_ptr<MetricExporter>& exporter : exporters) {
    if (!exporter) continue;
    exporter->export_metric("runtime_step_time_ms", labels, metrics.step_time_ms);
    exporter->export_metric("runtime_mem_peak_mb", labels, metrics.mem_peak_mb);
    exporter->export_metric("runtime_retry_rate", labels, metrics.retry_rate);
    exporter->export_metric("runtime_reward", labels, reward);
    for (const auto& [name, value] : metrics.extra)
      exporter->export_metric("extra_" + sanitize_metric_name(name), labels, value);
    for (const auto& [name, value] : latest)
      exporter->export_metric("performance_" + sanitize_metric_name(name), labels, value);
  }
  constexpr std::string_view kOp = "monitoring_hub_observe";
  // The 4 counts the step time, peak memory, retry rate and reward that go with the extra metrics.
  tensor::emit_op_event(kOp, {metrics.extra.size() + 4}, {alerts.size()});
  emit_monitoring_hub_observe_metadata(kOp, metrics, alerts, *this, reward);
  return alerts;
}

std::string sanitize_metric_name(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    const auto b = static_cast<unsigned char>(name[i]);
    if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z')) {
      out += static_cast<char>(b);
      ++i;
      continue;
    }
    // One "_" per character: a well-formed UTF-8 sequence is skipped whole.
    std::size_t len = 1;
    // The lead byte gives the expected length, and the sequence is skipped whole only if all its
    // continuation bytes are there. A stray or cut-off byte becomes its own "_". The name "loss/é"
    // gives "loss__", one for the slash and one for the two-byte letter.
    if (b >= 0xC0 && b < 0xF8) {
      const std::size_t want = b < 0xE0 ? 2 : (b < 0xF0 ? 3 : 4);
      std::size_t k = 1;
      while (k < want && i + k < name.size() && (static_cast<unsigned char>(name[i + k]) & 0xC0) == 0x80) ++k;
      if (k == want) len = want;
    }
    out += '_';
    i += len;
  }
  return out;
}

MonitoringObservation monitoring_hub_observe(MonitoringState& state, const StepStats& stats, double reward) {
  return MonitoringObservation{state.observe(stats, reward)};
}

}  // namespace qn::telemetry
