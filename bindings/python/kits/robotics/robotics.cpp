// The quenlith.robotics submodule: its entries are added in one fixed order
// (which also orders __all__), taking whichever of them the robotics binding
// themes provide; the docstring comes last, then the submodule joins the
// top-level module.
#include <Python.h>

#include <cstring>

#include "python/areas.h"
#include "python/frame/errors.h"
#include "python/kits/robotics/shared.h"

namespace qn::py {

namespace {

constexpr const char* kRoboticsNames[] = {
    "SensorFusionHub", "FusedFrame", "ChannelHealth", "Desire", "DesireLagrangianField", "EnergyReport",
    "PsiTelemetry", "TelemetryReport", "PolicyGradientController", "DriftSafetyPlugin", "SafetyReview",
    "VisionFeedbackSnapshot", "VisionFeedbackSynchronizer", "RoboticsRuntime", "RuntimeStep",
    "ZSpacePartialObservation", "TrainerMetrics", "TemporalFeedbackSummary", "TemporalFeedbackLearner",
    "ZSpaceTrainerSample", "TrainerEpisode", "ZSpaceTrainerBridge", "ZSpaceTrainerEpisodeBuilder", "GravityField",
    "GravityWell", "ZSpaceDynamics", "ZSpaceGeometry", "relativity_geometry_from_metric",
    "relativity_dynamics_from_metric", "relativity_dynamics_from_ansatz",
};

}  // namespace

void register_robotics_module(nb::handle m) {
  using namespace robotics_area;
  Entries entries;
  fusion_entries(entries);
  geometry_entries(entries);
  control_entries(entries);
  runtime_entries(entries);
  review_entries(entries);
  feedback_entries(entries);

  nb::object sub = new_module("robotics");
  for (const char* name : kRoboticsNames) {
    for (const auto& [entry_name, object] : entries) {
      if (std::strcmp(entry_name, name) == 0) add(sub, name, object);
    }
  }
  add(sub, "__doc__", nb::str("Robotics runtime bindings for Quenlith"));
  add_submodule(m, sub);
}

}  // namespace qn::py
