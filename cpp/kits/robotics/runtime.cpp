/*
 * Runs the control loop: fusion yields a frame, and one shared finishing path scores it, observes
 * it, derives commands, collects reviews and records the result. Telemetry smoothing aside, the
 * policy gauge carries over from step to step, so steps must run in time order. The telemetry
 * holds its own copy of the geometry, which has to change together with the desire field's.
 */
#include "kits/robotics/runtime.h"

#include <algorithm>
#include <cmath>

namespace qn::robotics {

CommandMap PolicyGradientController::update(const EnergyReport& energy, const TelemetryReport& telemetry) {
  // Smoothing is the weight of the old gauge: at 0.7, a gauge of 0 and a steady stability of 1
  // give 0.3, then 0.51.
  gauge = (1.0f - smoothing) * telemetry.stability + smoothing * gauge;
  CommandMap commands;
  // Total energy 1 halves the base rate; the clamp keeps the divisor at 1 or more.
  commands["learning_rate"] = base_learning_rate / (std::fmax(energy.total, 0.0f) + 1.0f);
  commands["gauge"] = gauge;
  return commands;
}

RoboticsRuntime::RoboticsRuntime(SensorFusionHub sensors, DesireLagrangianField desires, PsiTelemetry telemetry)
    : telemetry_(std::move(telemetry)), desires_(std::move(desires)), sensors_(std::move(sensors)) {
  // Reads the member, because the parameter has already been moved from.
  telemetry_.set_geometry(desires_.dynamics.geometry);
}

RoboticsResult<RuntimeStep> RoboticsRuntime::step(const Payload& payloads) {
  RoboticsResult<FusedFrame> frame = sensors_.fuse(payloads);
  // Returns before the finishing path, so telemetry, policy, plugins and recording don't see a
  // failed step.
  if (!frame) return std::unexpected(std::move(frame.error()));
  return finish(std::move(*frame));
}

RoboticsResult<RuntimeStep> RoboticsRuntime::step_at(const Payload& payloads, WallClock::time_point now) {
  RoboticsResult<FusedFrame> frame = sensors_.fuse_at(payloads, now);
  if (!frame) return std::unexpected(std::move(frame.error()));
  return finish(std::move(*frame));
}

// The order matters: telemetry needs the energy, the policy needs both, and plugins need all but
// the commands.
RuntimeStep RoboticsRuntime::finish(FusedFrame frame) {
  RuntimeStep step;
  step.energy = desires_.energy(frame);
  step.telemetry = telemetry_.observe(frame, step.energy);
  if (policy_) step.commands = policy_->update(step.energy, step.telemetry);
  step.halted = step.telemetry.failsafe;
  step.safety.reserve(plugins_.size());
  for (const auto& plugin : plugins_) {
    SafetyReview review = plugin->review(frame, step.energy, step.telemetry);
    // A refusal only ever sets the flag, and the remaining plugins still run, so each one leaves a
    // review.
    if (review.refused) step.halted = true;
    step.safety.push_back(std::move(review));
  }
  // Comes after the policy, whose result replaces the whole command map and would drop the entry.
  if (step.halted) step.commands["halt"] = 1.0f;
  // The frame moves only now, since the plugins read it above.
  step.frame = std::move(frame);
  if (recording_) {
    // Evicting before the append keeps the length within the capacity, which is at least 1.
    if (recording_->steps.size() >= recording_->capacity) recording_->steps.pop_front();
    recording_->steps.push_back(step);
  }
  return step;
}

void RoboticsRuntime::configure_dynamics(const ZSpaceDynamics& dynamics) {
  desires_.dynamics = dynamics;
  telemetry_.set_geometry(dynamics.geometry);
}

void RoboticsRuntime::enable_recording(std::size_t capacity) {
  // Discards any earlier recording along with steps not yet drained.
  recording_.emplace(Recording{{}, std::max<std::size_t>(capacity, 1)});
}

std::vector<RuntimeStep> RoboticsRuntime::drain_trajectory() {
  if (!recording_) return {};
  std::vector<RuntimeStep> out(std::make_move_iterator(recording_->steps.begin()),
                               std::make_move_iterator(recording_->steps.end()));
  recording_->steps.clear();
  return out;
}

void RoboticsRuntime::attach_safety_plugin(std::unique_ptr<SafetyPlugin> plugin) {
  // Null is dropped here because the step loop dereferences each stored plugin.
  if (plugin) plugins_.push_back(std::move(plugin));
}

}  // namespace qn::robotics
