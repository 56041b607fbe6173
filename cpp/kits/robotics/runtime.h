// The robotics control loop: one step fuses a payload, scores the frame with
// the desire field, observes it with the psi telemetry, asks the optional
// policy-gradient controller for commands and every safety plugin for a
// review, and halts on a failsafe report or a refusing plugin. A bounded
// recording keeps deep copies of the latest steps.
//
// Only fusion can fail a step; a failed step changes nothing beyond what the
// hub does (which is nothing: the hub checks the whole payload first).
//
// Thread safety: no internal locking; every operation but the reads needs
// exclusive access.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kits/robotics/error.h"
#include "kits/robotics/geometry.h"
#include "kits/robotics/safety_plugin.h"
#include "kits/robotics/sensor_fusion.h"
#include "kits/robotics/telemetry.h"

namespace qn::robotics {

using CommandMap = std::unordered_map<std::string, float>;

struct PolicyGradientController {
  float base_learning_rate = 0.05f;
  float smoothing = 0.7f;
  float gauge = 0.0f;

  // Smooths the gauge towards the report's stability and scales the base
  // learning rate down by the (non-negative, NaN as 0) total energy.
  CommandMap update(const EnergyReport& energy, const TelemetryReport& telemetry);
};

struct RuntimeStep {
  FusedFrame frame;
  EnergyReport energy;
  TelemetryReport telemetry;
  CommandMap commands;
  bool halted = false;
  std::vector<SafetyReview> safety;  // one per plugin, in plugin order
};

class RoboticsRuntime {
 public:
  // The telemetry's geometry becomes a copy of the desire field's.
  RoboticsRuntime(SensorFusionHub sensors, DesireLagrangianField desires, PsiTelemetry telemetry);

  RoboticsResult<RuntimeStep> step(const Payload& payloads);
  // The same with an explicit wall-clock time for fusion.
  RoboticsResult<RuntimeStep> step_at(const Payload& payloads, WallClock::time_point now);

  // The desire field's dynamics and the telemetry's geometry become copies.
  void configure_dynamics(const ZSpaceDynamics& dynamics);
  // A new, empty recording with room for max(capacity, 1) steps.
  void enable_recording(std::size_t capacity);
  std::size_t recording_len() const { return recording_ ? recording_->steps.size() : 0; }
  // The recorded steps, oldest first; the recording stays enabled and empty.
  std::vector<RuntimeStep> drain_trajectory();
  void attach_safety_plugin(std::unique_ptr<SafetyPlugin> plugin);
  void clear_safety_plugins() { plugins_.clear(); }
  // Replaces any earlier controller.
  void attach_policy_gradient(PolicyGradientController controller) { policy_ = controller; }

  const PsiTelemetry& telemetry() const { return telemetry_; }
  const DesireLagrangianField& desires() const { return desires_; }
  const SensorFusionHub& sensors() const { return sensors_; }
  const std::optional<PolicyGradientController>& policy() const { return policy_; }
  std::size_t plugin_count() const { return plugins_.size(); }

 private:
  RuntimeStep finish(FusedFrame frame);

  struct Recording {
    std::deque<RuntimeStep> steps;
    std::size_t capacity;
  };

  PsiTelemetry telemetry_;
  std::vector<std::unique_ptr<SafetyPlugin>> plugins_;
  std::optional<Recording> recording_;
  DesireLagrangianField desires_;
  std::optional<PolicyGradientController> policy_;
  SensorFusionHub sensors_;
};

}  // namespace qn::robotics
