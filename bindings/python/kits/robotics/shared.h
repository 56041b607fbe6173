// What the robotics binding sources share: the error mapping, the payload
// dictionary, name-to-number dicts and the classes other robotics bindings
// take or return (geometry, gravity field, dynamics, fused frame).
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kits/robotics/error.h"
#include "kits/robotics/geometry.h"
#include "kits/robotics/runtime.h"
#include "kits/robotics/safety_plugin.h"
#include "kits/robotics/sensor_fusion.h"
#include "kits/robotics/telemetry.h"
#include "python/frame/frame.h"

namespace qn::py::robotics_area {

// ValueError carrying the error's text.
[[noreturn]] void raise_robotics_error(const robotics::RoboticsError& error);
template <class T>
T robotics_unwrap(robotics::RoboticsResult<T>&& r) {
  if (!r) raise_robotics_error(r.error());
  return std::move(*r);
}
inline void robotics_unwrap(robotics::RoboticsStatus&& r) {
  if (!r) raise_robotics_error(r.error());
}

// A sequence of numbers as f32 (a str refused with "Can't extract `str` to
// `Vec`"); failures carry no argument name.
std::vector<float> unnamed_f32_list(nb::handle value);
// The payload dictionary: a dict (or subclass) of str -> sequence of numbers,
// walked in its own order; a non-dict names the argument `name`.
robotics::Payload payload_dict(nb::handle value, const char* name);
// A new dict of str -> float.
nb::object number_map_dict(const std::unordered_map<std::string, float>& map);
// TypeError "argument '<name>': '<type>' object cannot be converted to '<cls>'".
[[noreturn]] void wrong_class(const char* name, nb::handle value, const char* cls);
// The value copied out of an object of a robotics class, or that TypeError.
template <class T>
T required(std::optional<T> copy, nb::handle value, const char* name, const char* cls) {
  if (!copy) wrong_class(name, value, cls);
  return std::move(*copy);
}

// A copy of a SensorFusionHub object's hub (taken shared), or nullopt.
std::optional<robotics::SensorFusionHub> sensor_hub_of(nb::handle value);

// The fused-frame class and a new FusedFrame object.
nb::handle fused_frame_class();
nb::handle channel_health_class();
nb::handle sensor_fusion_hub_class();
nb::object wrap_fused_frame(robotics::FusedFrame frame);
// A copy of the frame inside a FusedFrame object, or nullopt for another object.
std::optional<robotics::FusedFrame> fused_frame_of(nb::handle value);

nb::handle zspace_geometry_class();
nb::handle gravity_well_class();
nb::handle gravity_field_class();
nb::handle zspace_dynamics_class();
nb::object wrap_geometry(robotics::ZSpaceGeometry geometry);
nb::object wrap_dynamics(robotics::ZSpaceDynamics dynamics);
// Copies out of the objects, or nullopt for an object of another class.
std::optional<robotics::ZSpaceGeometry> geometry_of(nb::handle value);
std::optional<robotics::GravityField> gravity_field_of(nb::handle value);
std::optional<robotics::ZSpaceDynamics> dynamics_of(nb::handle value);

// Desire field, reports, plugin and controller (copies out, new objects in).
std::optional<robotics::DesireLagrangianField> desire_field_of(nb::handle value);
std::optional<robotics::EnergyReport> energy_report_of(nb::handle value);
std::optional<robotics::DriftSafetyPlugin> drift_plugin_of(nb::handle value);
std::optional<robotics::PolicyGradientController> controller_of(nb::handle value);
nb::object wrap_energy_report(robotics::EnergyReport report);
nb::object wrap_telemetry_report(robotics::TelemetryReport report);
nb::object wrap_safety_review(robotics::SafetyReview review);

// A new RuntimeStep object, and the step inside one (null for another object;
// valid while the object lives: steps never change).
nb::object wrap_runtime_step(robotics::RuntimeStep step);
const robotics::RuntimeStep* runtime_step_of(nb::handle value);

// The submodule's entries (name, object) that each theme contributes; the
// registration adds them in the submodule's fixed name order.
using Entries = std::vector<std::pair<const char*, nb::object>>;
void fusion_entries(Entries& out);
void geometry_entries(Entries& out);
void control_entries(Entries& out);
void runtime_entries(Entries& out);
void review_entries(Entries& out);
void feedback_entries(Entries& out);

}  // namespace qn::py::robotics_area
