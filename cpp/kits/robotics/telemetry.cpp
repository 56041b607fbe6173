/*
 * Turns a fused frame and its energy report into a list of anomalies, a stability score and a
 * failsafe flag. Each observation first pushes the total energy into a bounded history, scores the
 * spread of that history, and then tests the energies and channel norms against their limits. The
 * history carries over between calls, so the order of frames affects stability.
 */
#include "kits/robotics/telemetry.h"

#include <algorithm>
#include <cmath>

namespace qn::robotics {

namespace {

// Stability is 1 / (population standard deviation + 1): energies 2 and 4 have mean 3 and deviation
// 1, giving 0.5. Fewer than two samples have no spread and score 1.
float window_stability(const std::deque<float>& history) {
  const std::size_t n = history.size();
  if (n <= 1) return 1.0f;
  const float count = static_cast<float>(n);
  float sum = 0.0f;
  for (float x : history) sum += x;
  const float mean = sum / count;
  float squares = 0.0f;
  for (float x : history) squares += (x - mean) * (x - mean);
  const float stability = 1.0f / (std::sqrt(squares / count) + 1.0f);
  return std::isnan(stability) ? 0.0f : stability;
}

// Beyond a limit: strictly above it, or not finite at all.
bool beyond(float value, float limit) { return !std::isfinite(value) || limit < value; }

}  // namespace

PsiTelemetry::PsiTelemetry(std::size_t window, float stability_threshold, float failure_energy, float norm_limit,
                           ZSpaceGeometry geometry)
    : geometry_(std::move(geometry)),
      window_size_(std::max<std::size_t>(window, 1)),
      stability_threshold_(stability_threshold),
      failure_energy_(failure_energy),
      norm_limit_(norm_limit) {}

TelemetryReport PsiTelemetry::observe(const FusedFrame& frame, const EnergyReport& energy) {
  // The constructor keeps the window at 1 or more, so this never pops an empty deque.
  if (history_.size() >= window_size_) history_.pop_front();
  history_.push_back(energy.total);

  TelemetryReport report;
  report.energy = energy.total;
  report.stability = window_stability(history_);
  std::vector<std::string>& anomalies = report.anomalies;
  // Tested before the halving below, so stale channels lower the reported score without adding
  // "instability".
  if (report.stability < stability_threshold_) anomalies.emplace_back("instability");
  const bool energy_overflow = beyond(energy.total, failure_energy_);
  if (energy_overflow) anomalies.emplace_back("energy_overflow");
  const bool gravity_overflow = beyond(std::fabs(energy.gravitational), failure_energy_);
  if (gravity_overflow) anomalies.emplace_back("gravity_overflow");
  bool norm_overflow = false;
  for (const auto& [name, values] : frame.coordinates) {
    if (beyond(geometry_.metric_norm(values), norm_limit_)) {
      anomalies.emplace_back("norm_overflow");
      norm_overflow = true;
    }
  }
  for (const auto& [name, health] : frame.health) {
    if (!health.stale) continue;
    anomalies.push_back("stale:" + name);
    // Halves once per stale channel: two of them turn 0.8 into 0.2.
    report.stability *= 0.5f;
  }
  // Sorting hides the unordered maps' iteration order and puts repeats side by side, which
  // std::unique needs to merge several "norm_overflow" entries.
  std::sort(anomalies.begin(), anomalies.end());
  anomalies.erase(std::unique(anomalies.begin(), anomalies.end()), anomalies.end());
  report.failsafe = norm_overflow || energy_overflow || gravity_overflow;
  return report;
}

}  // namespace qn::robotics
