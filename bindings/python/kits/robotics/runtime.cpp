// PsiTelemetry, RoboticsRuntime and RuntimeStep of quenlith.robotics. The
// runtime holds copies of everything it is given and belongs to the thread
// that created it: used on another thread it raises the panic exception;
// released on another thread its contents are left unfreed and reported.
#include <Python.h>

#include <memory>
#include <string>

#include "python/frame/borrow.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/thread_bound.h"
#include "python/kits/robotics/shared.h"

namespace qn::py::robotics_area {

namespace {

using robotics::PsiTelemetry;
using robotics::RoboticsRuntime;
using robotics::RuntimeStep;

// This text is only what Python displays. The defaults in force are those in telemetry_init, with
// the window taken from PsiTelemetry::kDefaultWindow, so a change to either place has to be made
// in both.
const ClassSpec kTelemetrySpec{"PsiTelemetry", "quenlith.robotics",
                               "(window=8, stability_threshold=0.5, failure_energy=5.0, norm_limit=10.0, "
                               "geometry=None)"};
const ClassSpec kRuntimeSpec{"RoboticsRuntime", "quenlith.robotics", "(sensors, desires, telemetry=None)"};
const ClassSpec kStepSpec{"RuntimeStep", "quenlith.robotics", nullptr};
constexpr const char* kRuntimeType = "quenlith::robotics::PyRoboticsRuntime";

struct PyPsiTelemetry {
  explicit PyPsiTelemetry(PsiTelemetry t) : telemetry(std::move(t)) {}
  PsiTelemetry telemetry;
  BorrowFlag borrow;
};

// The runtime is built directly inside ThreadOwned, which ties it to the constructing thread. The
// borrow flag sits outside that guard, so it should be reached through runtime_self, which checks
// the thread first.
struct PyRoboticsRuntime {
  PyRoboticsRuntime(robotics::SensorFusionHub hub, robotics::DesireLagrangianField field, PsiTelemetry telemetry)
      : runtime(kRuntimeType, std::move(hub), std::move(field), std::move(telemetry)) {}
  ThreadOwned<RoboticsRuntime> runtime;
  BorrowFlag borrow;
};

struct PyRuntimeStep {
  explicit PyRuntimeStep(RuntimeStep s) : step(std::move(s)) {}
  RuntimeStep step;
};

// Declared early because psi_telemetry_of calls psi_telemetry_class, whose definition has to come
// after the init functions it names.
nb::handle psi_telemetry_class();
nb::handle runtime_step_class();

// ---------------------------------------------------------------- PsiTelemetry

PyPsiTelemetry& telemetry_self(nb::handle self) {
  return instance_or_throw<PyPsiTelemetry>(self, "quenlith::robotics::PyPsiTelemetry");
}

// Arguments are converted in signature order, and the object is constructed only once all of them
// are accepted. Without a geometry, a default-constructed ZSpaceGeometry is used.
nb::object telemetry_init(nb::handle self, Args& a) {
  const size_t window = arg_usize(a, 0, PsiTelemetry::kDefaultWindow);
  const float stability_threshold = arg_f32(a, 1, 0.5f);
  const float failure_energy = arg_f32(a, 2, 5.0f);
  const float norm_limit = arg_f32(a, 3, 10.0f);
  robotics::ZSpaceGeometry geometry;
  if (a.present(4)) geometry = required(geometry_of(a[4]), a[4], "geometry", "ZSpaceGeometry");
  construct_in_place<PyPsiTelemetry>(
      self, PsiTelemetry(window, stability_threshold, failure_energy, norm_limit, std::move(geometry)));
  return nb::none();
}

nb::object telemetry_observe(nb::handle self, Args& a) {
  PyPsiTelemetry& t = telemetry_self(self);
  // Exclusive, as the telemetry may change while it observes. It is held from before the arguments
  // are copied out until the report is wrapped, so nothing else can use this telemetry halfway
  // through.
  ExclusiveBorrow borrow(t.borrow);
  const robotics::FusedFrame frame = required(fused_frame_of(a[0]), a[0], "frame", "FusedFrame");
  const robotics::EnergyReport energy = required(energy_report_of(a[1]), a[1], "energy", "EnergyReport");
  return wrap_telemetry_report(t.telemetry.observe(frame, energy));
}

nb::object telemetry_set_geometry(nb::handle self, Args& a) {
  PyPsiTelemetry& t = telemetry_self(self);
  ExclusiveBorrow borrow(t.borrow);
  t.telemetry.set_geometry(required(geometry_of(a[0]), a[0], "geometry", "ZSpaceGeometry"));
  return nb::none();
}

// Read is a captureless lambda given as a template argument, so each property gets its own plain
// function. The Python value is built while the shared borrow is still held, which is why Read
// returns an object and not a reference.
template <auto Read>
nb::object telemetry_read(nb::handle self, Args&) {
  PyPsiTelemetry& t = telemetry_self(self);
  SharedBorrow borrow(t.borrow);
  return Read(t.telemetry);
}

void init_telemetry(nb::handle cls) {
  method<telemetry_observe>(cls, "observe", "($self, frame, energy)");
  method<telemetry_set_geometry>(cls, "set_geometry", "($self, geometry)");
  property<telemetry_read<[](const PsiTelemetry& t) { return uint_object(t.window_size()); }>>(cls, "window_size");
  property<telemetry_read<[](const PsiTelemetry& t) { return float_object(t.stability_threshold()); }>>(
      cls, "stability_threshold");
  property<telemetry_read<[](const PsiTelemetry& t) { return float_object(t.failure_energy()); }>>(
      cls, "failure_energy");
  property<telemetry_read<[](const PsiTelemetry& t) { return float_object(t.norm_limit()); }>>(cls, "norm_limit");
}

// Copies the telemetry in its current state, under a shared borrow that lasts until the copy is
// complete.
std::optional<PsiTelemetry> psi_telemetry_of(nb::handle value) {
  psi_telemetry_class();
  PyPsiTelemetry* t = instance_of<PyPsiTelemetry>(value);
  if (!t) return std::nullopt;
  SharedBorrow borrow(t->borrow);
  return t->telemetry;
}

// ---------------------------------------------------------------- RoboticsRuntime

nb::object runtime_init(nb::handle self, Args& a) {
  robotics::SensorFusionHub hub = required(sensor_hub_of(a[0]), a[0], "sensors", "SensorFusionHub");
  robotics::DesireLagrangianField field =
      required(desire_field_of(a[1]), a[1], "desires", "DesireLagrangianField");
  PsiTelemetry telemetry;
  if (a.present(2)) telemetry = required(psi_telemetry_of(a[2]), a[2], "telemetry", "PsiTelemetry");
  construct_in_place<PyRoboticsRuntime>(self, std::move(hub), std::move(field), std::move(telemetry));
  return nb::none();
}

// The runtime of `self` on its owner thread, with its borrow flag.
struct RuntimeAccess {
  // Both references point into the Python object, so a RuntimeAccess is meant for the length of
  // one method call, while self is alive.
  RoboticsRuntime& runtime;
  BorrowFlag& borrow;
};
RuntimeAccess runtime_self(nb::handle self) {
  PyRoboticsRuntime& r = instance_or_throw<PyRoboticsRuntime>(self, kRuntimeType);
  // Braced initialisers are evaluated left to right, so get() checks the thread before the borrow
  // flag is handed out. A call from another thread raises here and never touches the flag, which
  // the methods below rely on by calling runtime_self first.
  return {r.runtime.get(panic_exception_type()), r.borrow};
}

nb::object runtime_step(nb::handle self, Args& a) {
  RuntimeAccess r = runtime_self(self);
  // Taken before the payload dict is read. Reading it may run Python code, and a nested call on
  // the same runtime from there meets this borrow instead of a half-finished step.
  ExclusiveBorrow borrow(r.borrow);
  const robotics::Payload payloads = payload_dict(a[0], "payloads");
  // A step that fails comes back as an error result, which robotics_unwrap turns into a
  // ValueError, so no RuntimeStep object is made for it.
  return wrap_runtime_step(robotics_unwrap(r.runtime.step(payloads)));
}

nb::object runtime_enable_recording(nb::handle self, Args& a) {
  RuntimeAccess r = runtime_self(self);
  ExclusiveBorrow borrow(r.borrow);
  r.runtime.enable_recording(to_usize(a[0], "capacity"));
  return nb::none();
}

nb::object runtime_recording_len(nb::handle self, Args&) {
  RuntimeAccess r = runtime_self(self);
  SharedBorrow borrow(r.borrow);
  return uint_object(r.runtime.recording_len());
}

// Draining takes the steps out of the runtime, hence the exclusive borrow, although the method
// looks like a getter. Each step is moved into its Python object and not copied.
nb::object runtime_drain_trajectory(nb::handle self, Args&) {
  RuntimeAccess r = runtime_self(self);
  ExclusiveBorrow borrow(r.borrow);
  nb::list out = new_list();
  for (RuntimeStep& step : r.runtime.drain_trajectory()) out.append(wrap_runtime_step(std::move(step)));
  return out;
}

nb::object runtime_configure_dynamics(nb::handle self, Args& a) {
  RuntimeAccess r = runtime_self(self);
  ExclusiveBorrow borrow(r.borrow);
  r.runtime.configure_dynamics(required(dynamics_of(a[0]), a[0], "dynamics", "ZSpaceDynamics"));
  return nb::none();
}

nb::object runtime_attach_safety_plugin(nb::handle self, Args& a) {
  RuntimeAccess r = runtime_self(self);
  ExclusiveBorrow borrow(r.borrow);
  robotics::DriftSafetyPlugin plugin = required(drift_plugin_of(a[0]), a[0], "plugin", "DriftSafetyPlugin");
  // The runtime takes plugins by unique_ptr, so the copy is moved to the heap and ownership passes
  // over. Attaching the same Python object twice hands over two independent plugins, and later
  // changes to that object reach neither.
  r.runtime.attach_safety_plugin(std::make_unique<robotics::DriftSafetyPlugin>(std::move(plugin)));
  return nb::none();
}

nb::object runtime_clear_safety_plugins(nb::handle self, Args&) {
  RuntimeAccess r = runtime_self(self);
  ExclusiveBorrow borrow(r.borrow);
  r.runtime.clear_safety_plugins();
  return nb::none();
}

// The controller is copied out as well, so the runtime's controller and the Python object go
// separate ways from here on.
nb::object runtime_attach_policy_gradient(nb::handle self, Args& a) {
  RuntimeAccess r = runtime_self(self);
  ExclusiveBorrow borrow(r.borrow);
  r.runtime.attach_policy_gradient(
      required(controller_of(a[0]), a[0], "controller", "PolicyGradientController"));
  return nb::none();
}

void init_runtime(nb::handle cls) {
  method<runtime_step>(cls, "step", "($self, payloads)");
  method<runtime_enable_recording>(cls, "enable_recording", "($self, capacity)");
  method<runtime_recording_len>(cls, "recording_len", "($self)");
  method<runtime_drain_trajectory>(cls, "drain_trajectory", "($self)");
  method<runtime_configure_dynamics>(cls, "configure_dynamics", "($self, dynamics)");
  method<runtime_attach_safety_plugin>(cls, "attach_safety_plugin", "($self, plugin)");
  method<runtime_clear_safety_plugins>(cls, "clear_safety_plugins", "($self)");
  method<runtime_attach_policy_gradient>(cls, "attach_policy_gradient", "($self, controller)");
}

// ---------------------------------------------------------------- RuntimeStep

const RuntimeStep& step_self(nb::handle self) {
  return instance_or_throw<PyRuntimeStep>(self, "quenlith::robotics::PyRuntimeStep").step;
}

// The wrap functions take their argument by value, so each read copies the part out of the step.
// Reading frame twice gives two separate objects, and the step keeps its own.
nb::object step_frame(nb::handle self, Args&) { return wrap_fused_frame(step_self(self).frame); }
nb::object step_energy(nb::handle self, Args&) { return wrap_energy_report(step_self(self).energy); }
nb::object step_telemetry(nb::handle self, Args&) { return wrap_telemetry_report(step_self(self).telemetry); }
nb::object step_commands(nb::handle self, Args&) { return number_map_dict(step_self(self).commands); }
nb::object step_halted(nb::handle self, Args&) { return nb::bool_(step_self(self).halted); }
nb::object step_safety(nb::handle self, Args&) {
  nb::list out = new_list();
  for (const robotics::SafetyReview& review : step_self(self).safety) out.append(wrap_safety_review(review));
  return out;
}

void init_step(nb::handle cls) {
  property<step_frame>(cls, "frame");
  property<step_energy>(cls, "energy");
  property<step_telemetry>(cls, "telemetry");
  property<step_commands>(cls, "commands");
  property<step_halted>(cls, "halted");
  property<step_safety>(cls, "safety");
}

nb::handle psi_telemetry_class() {
  return class_once<PyPsiTelemetry>(kTelemetrySpec, init_telemetry,
                                    init_slot<telemetry_init>(kTelemetrySpec.text_signature));
}
nb::handle robotics_runtime_class() {
  return class_once<PyRoboticsRuntime>(kRuntimeSpec, init_runtime, init_slot<runtime_init>(kRuntimeSpec.text_signature));
}
nb::handle runtime_step_class() { return class_once<PyRuntimeStep>(kStepSpec, init_step, no_constructor_slots()); }

}  // namespace

nb::object wrap_runtime_step(RuntimeStep step) {
  runtime_step_class();
  return make_instance<PyRuntimeStep>(std::move(step));
}

// Returns a pointer where psi_telemetry_of returns a copy. That works because a step is fixed once
// wrapped; a telemetry can change, so it has to be copied under its borrow.
const RuntimeStep* runtime_step_of(nb::handle value) {
  runtime_step_class();
  const PyRuntimeStep* s = instance_of<PyRuntimeStep>(value);
  return s ? &s->step : nullptr;
}

// Each string must match its entry in kRoboticsNames, which also decides the final order in the
// submodule.
void runtime_entries(Entries& out) {
  out.emplace_back("PsiTelemetry", nb::borrow(psi_telemetry_class()));
  out.emplace_back("RoboticsRuntime", nb::borrow(robotics_runtime_class()));
  out.emplace_back("RuntimeStep", nb::borrow(runtime_step_class()));
}

}  // namespace qn::py::robotics_area
