// Desire, DesireLagrangianField, EnergyReport, DriftSafetyPlugin,
// PolicyGradientController and TelemetryReport of quenlith.robotics: what a
// script configures a runtime with and the reports it reads. Objects hold
// copies; getters return new objects. The two reports have no constructor.
#include <Python.h>

#include <string>

#include "python/frame/borrow.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/kits/robotics/shared.h"

namespace qn::py::robotics_area {

namespace {

using robotics::Desire;
using robotics::DesireLagrangianField;
using robotics::DriftSafetyPlugin;
using robotics::EnergyReport;
using robotics::PolicyGradientController;
using robotics::TelemetryReport;

// Gives Python the value objects that configure a robotics runtime and the reports that come back
// from it. Constructors convert their arguments into a C++ value and place it in a small wrapper
// record; the *_of functions hand such a value out again as a copy, and the wrap_* functions turn
// a C++ report into a Python object. Classes are created on demand by the *_class functions, which
// run before a value is tested or an instance made. Only the drift plugin can be changed through
// its Python members, so only it carries a borrow flag.
const ClassSpec kDesireSpec{"Desire", "quenlith.robotics", "(target_norm, tolerance=0.0, weight=1.0)"};
const ClassSpec kFieldSpec{"DesireLagrangianField", "quenlith.robotics", "(mapping, dynamics=None)"};
const ClassSpec kEnergySpec{"EnergyReport", "quenlith.robotics", nullptr};
const ClassSpec kTelemetrySpec{"TelemetryReport", "quenlith.robotics", nullptr};
const ClassSpec kControllerSpec{"PolicyGradientController", "quenlith.robotics",
                                "(base_learning_rate=0.05, smoothing=0.7)"};
const ClassSpec kPluginSpec{"DriftSafetyPlugin", "quenlith.robotics", "(word_name=\"Robotics\", hazard_cut=0.8)"};

// Needs no BorrowFlag, as its properties are read-only.
struct PyDesire {
  explicit PyDesire(Desire d) : desire(d) {}
  Desire desire;
};
struct PyDesireField {
  explicit PyDesireField(DesireLagrangianField f) : field(std::move(f)) {}
  DesireLagrangianField field;
};
// Instances are made through wrap_energy_report, since the class has no constructor for scripts.
struct PyEnergyReport {
  explicit PyEnergyReport(EnergyReport r) : report(std::move(r)) {}
  EnergyReport report;
};
struct PyTelemetryReport {
  explicit PyTelemetryReport(TelemetryReport r) : report(std::move(r)) {}
  TelemetryReport report;
};
struct PyController {
  explicit PyController(PolicyGradientController c) : controller(c) {}
  PolicyGradientController controller;
};
// Both set_threshold and the hazard_cut setter change the plugin in place, so every access to it
// after construction goes through the borrow flag.
struct PyDriftPlugin {
  explicit PyDriftPlugin(DriftSafetyPlugin p) : plugin(std::move(p)) {}
  DriftSafetyPlugin plugin;
  BorrowFlag borrow;
};

// Declared ahead of their definitions because field_init calls desire_class further up than it is
// defined.
nb::handle desire_class();
nb::handle desire_field_class();
nb::handle energy_report_class();
nb::handle telemetry_report_class();
nb::handle controller_class();
nb::handle drift_plugin_class();

// ---------------------------------------------------------------- Desire

nb::object desire_init(nb::handle self, Args& a) {
  // The value is filled in a local first, so a failed conversion leaves self untouched. Only
  // target_norm is required: Desire(2.0) gives tolerance 0.0 and weight 1.0, defaults that must
  // match the signature text in kDesireSpec.
  Desire d;
  d.target_norm = to_f32(a[0], "target_norm");
  d.tolerance = arg_f32(a, 1, 0.0f);
  d.weight = arg_f32(a, 2, 1.0f);
  construct_in_place<PyDesire>(self, d);
  return nb::none();
}

const Desire& desire_self(nb::handle self) {
  return instance_or_throw<PyDesire>(self, "quenlith::robotics::PyDesire").desire;
}

nb::object desire_target(nb::handle self, Args&) { return float_object(desire_self(self).target_norm); }
nb::object desire_tolerance(nb::handle self, Args&) { return float_object(desire_self(self).tolerance); }
nb::object desire_weight(nb::handle self, Args&) { return float_object(desire_self(self).weight); }

void init_desire(nb::handle cls) {
  property<desire_target>(cls, "target_norm");
  property<desire_tolerance>(cls, "tolerance");
  property<desire_weight>(cls, "weight");
}

// ---------------------------------------------------------------- DesireLagrangianField

nb::object field_init(nb::handle self, Args& a) {
  nb::handle mapping = a[0];
  // Accepts dict and its subclasses, but no other mapping type.
  if (!PyDict_Check(mapping.ptr()))
    throw_argument_error("mapping", "'" + py_type_name(mapping) + "' object cannot be converted to 'PyDict'");
  DesireLagrangianField field;
  // Without this argument the field keeps the dynamics that a default-constructed
  // DesireLagrangianField has.
  if (a.present(1)) field.dynamics = required(dynamics_of(a[1]), a[1], "dynamics", "ZSpaceDynamics");
  // The class must exist before the loop tests each value against it; a script may get here
  // without having touched Desire.
  desire_class();
  // Works on a list of the pairs rather than on the dictionary itself. The list holds references
  // to the keys and values, so the borrowed pointers taken in the loop stay valid even if the
  // dictionary changes.
  nb::object items = nb::steal(PyDict_Items(mapping.ptr()));
  if (!items.is_valid()) throw_pending();
  field.desires.reserve(static_cast<size_t>(PyList_GET_SIZE(items.ptr())));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
    nb::handle key = PyTuple_GET_ITEM(pair, 0);
    nb::handle value = PyTuple_GET_ITEM(pair, 1);
    if (!PyUnicode_Check(key.ptr()))
      throw_type_error("'" + py_type_name(key) + "' object cannot be converted to 'PyString'");
    Py_ssize_t size;
    // The UTF-8 buffer belongs to the string object and must not be freed. The call fails with a
    // pending exception for text that has no UTF-8 form, such as a lone surrogate.
    const char* text = PyUnicode_AsUTF8AndSize(key.ptr(), &size);
    if (!text) throw_pending();
    const PyDesire* d = instance_of<PyDesire>(value);
    if (!d) throw_type_error("'" + py_type_name(value) + "' object cannot be converted to 'Desire'");
    // The explicit size keeps keys with embedded null characters whole. The Desire is copied in,
    // so the field does not depend on the Python object afterwards. Should two keys carry the same
    // text, which str subclasses make possible, the later one wins.
    field.desires.insert_or_assign(std::string(text, static_cast<size_t>(size)), d->desire);
  }
  // Every pair has been checked by now; one bad key or value has already thrown and no partly
  // filled field is installed.
  construct_in_place<PyDesireField>(self, std::move(field));
  return nb::none();
}

nb::object field_energy(nb::handle self, Args& a) {
  const DesireLagrangianField& f = instance_or_throw<PyDesireField>(self, "quenlith::robotics::PyDesireField").field;
  // The frame is converted to a C++ value of its own before the energy is computed, and the report
  // is then moved into a new Python object.
  const robotics::FusedFrame frame = required(fused_frame_of(a[0]), a[0], "frame", "FusedFrame");
  return wrap_energy_report(f.energy(frame));
}

void init_field(nb::handle cls) { method<field_energy>(cls, "energy", "($self, frame)"); }

// ---------------------------------------------------------------- EnergyReport

const EnergyReport& energy_self(nb::handle self) {
  return instance_or_throw<PyEnergyReport>(self, "quenlith::robotics::PyEnergyReport").report;
}

nb::object energy_total(nb::handle self, Args&) { return float_object(energy_self(self).total); }
nb::object energy_gravitational(nb::handle self, Args&) { return float_object(energy_self(self).gravitational); }
// The dictionary is built anew on each read, so a script that edits it does not alter the report.
nb::object energy_per_channel(nb::handle self, Args&) { return number_map_dict(energy_self(self).per_channel); }
nb::object energy_gravitational_per_channel(nb::handle self, Args&) {
  return number_map_dict(energy_self(self).gravitational_per_channel);
}

void init_energy(nb::handle cls) {
  property<energy_total>(cls, "total");
  property<energy_gravitational>(cls, "gravitational");
  property<energy_per_channel>(cls, "per_channel");
  property<energy_gravitational_per_channel>(cls, "gravitational_per_channel");
}

// ---------------------------------------------------------------- TelemetryReport

const TelemetryReport& telemetry_self(nb::handle self) {
  return instance_or_throw<PyTelemetryReport>(self, "quenlith::robotics::PyTelemetryReport").report;
}

nb::object telemetry_energy(nb::handle self, Args&) { return float_object(telemetry_self(self).energy); }
nb::object telemetry_stability(nb::handle self, Args&) { return float_object(telemetry_self(self).stability); }
nb::object telemetry_failsafe(nb::handle self, Args&) { return nb::bool_(telemetry_self(self).failsafe); }
nb::object telemetry_anomalies(nb::handle self, Args&) {
  nb::list out = new_list();
  // Passes the length along with the data, so a word is not cut at an embedded null character.
  for (const std::string& word : telemetry_self(self).anomalies) out.append(nb::str(word.data(), word.size()));
  return out;
}

void init_telemetry(nb::handle cls) {
  property<telemetry_energy>(cls, "energy");
  property<telemetry_stability>(cls, "stability");
  property<telemetry_failsafe>(cls, "failsafe");
  property<telemetry_anomalies>(cls, "anomalies");
}

// ---------------------------------------------------------------- PolicyGradientController

nb::object controller_init(nb::handle self, Args& a) {
  PolicyGradientController c;
  // Both arguments are optional, and the defaults repeat those in the signature text of
  // kControllerSpec; change the two together.
  c.base_learning_rate = arg_f32(a, 0, 0.05f);
  c.smoothing = arg_f32(a, 1, 0.7f);
  construct_in_place<PyController>(self, c);
  return nb::none();
}

// ---------------------------------------------------------------- DriftSafetyPlugin

nb::object plugin_init(nb::handle self, Args& a) {
  // The default name is spelled out here as well as in the signature text, so the two must be kept
  // in step.
  const std::string word_name = a.given(0) ? to_string(a[0], "word_name") : std::string("Robotics");
  // The default comes from the plugin's own constant, while the signature shown to Python spells
  // the number out; a change to the constant needs the same change in kPluginSpec.
  const float hazard_cut = arg_f32(a, 1, DriftSafetyPlugin::kDefaultHazardCut);
  construct_in_place<PyDriftPlugin>(self, DriftSafetyPlugin(word_name, hazard_cut));
  return nb::none();
}

PyDriftPlugin& plugin_self(nb::handle self) {
  return instance_or_throw<PyDriftPlugin>(self, "quenlith::robotics::PyDriftSafetyPlugin");
}

nb::object plugin_set_threshold(nb::handle self, Args& a) {
  PyDriftPlugin& p = plugin_self(self);
  const std::string channel = to_string(a[0], "channel");
  const float hazard = to_f32(a[1], "hazard");
  // Taken after both conversions, so Python code that they run can still read or change the
  // plugin.
  ExclusiveBorrow borrow(p.borrow);
  p.plugin.set_threshold(channel, hazard);
  return nb::none();
}

nb::object plugin_hazard_cut(nb::handle self, Args&) {
  PyDriftPlugin& p = plugin_self(self);
  SharedBorrow borrow(p.borrow);
  return float_object(p.plugin.hazard_cut());
}

void plugin_set_hazard_cut(nb::handle self, nb::handle value) {
  PyDriftPlugin& p = plugin_self(self);
  // Converted ahead of the borrow for the same reason as in set_threshold; a value that does not
  // convert leaves the old cut in place.
  const float cut = to_f32(value, "value");
  ExclusiveBorrow borrow(p.borrow);
  p.plugin.set_hazard_cut(cut);
}

void init_plugin(nb::handle cls) {
  method<plugin_set_threshold>(cls, "set_threshold", "($self, channel, hazard)");
  property_rw<plugin_hazard_cut, plugin_set_hazard_cut>(cls, "hazard_cut");
}

nb::handle desire_class() {
  return class_once<PyDesire>(kDesireSpec, init_desire, init_slot<desire_init>(kDesireSpec.text_signature));
}
nb::handle desire_field_class() {
  return class_once<PyDesireField>(kFieldSpec, init_field, init_slot<field_init>(kFieldSpec.text_signature));
}
nb::handle energy_report_class() {
  // No signature text and no init slot: scripts receive reports but cannot construct them.
  return class_once<PyEnergyReport>(kEnergySpec, init_energy, no_constructor_slots());
}
nb::handle telemetry_report_class() {
  return class_once<PyTelemetryReport>(kTelemetrySpec, init_telemetry, no_constructor_slots());
}
nb::handle controller_class() {
  // The empty initialiser adds no members. A script can construct a controller and pass it on, and
  // C++ code reads its settings through controller_of.
  return class_once<PyController>(kControllerSpec, [](nb::handle) {},
                                  init_slot<controller_init>(kControllerSpec.text_signature));
}
nb::handle drift_plugin_class() {
  return class_once<PyDriftPlugin>(kPluginSpec, init_plugin, init_slot<plugin_init>(kPluginSpec.text_signature));
}

}  // namespace

// Returns an empty optional for an object of another type instead of throwing, which leaves the
// wording of the error to the caller. No borrow is needed, since the class offers no method that
// changes the field.
std::optional<DesireLagrangianField> desire_field_of(nb::handle value) {
  desire_field_class();
  const PyDesireField* f = instance_of<PyDesireField>(value);
  if (!f) return std::nullopt;
  return f->field;
}

std::optional<EnergyReport> energy_report_of(nb::handle value) {
  energy_report_class();
  const PyEnergyReport* r = instance_of<PyEnergyReport>(value);
  if (!r) return std::nullopt;
  return r->report;
}

std::optional<DriftSafetyPlugin> drift_plugin_of(nb::handle value) {
  drift_plugin_class();
  PyDriftPlugin* p = instance_of<PyDriftPlugin>(value);
  if (!p) return std::nullopt;
  // Unlike the other *_of functions, this one borrows while copying, because the plugin is
  // mutable. The returned copy is complete before the borrow ends.
  SharedBorrow borrow(p->borrow);
  return p->plugin;
}

std::optional<PolicyGradientController> controller_of(nb::handle value) {
  controller_class();
  const PyController* c = instance_of<PyController>(value);
  if (!c) return std::nullopt;
  return c->controller;
}

// Takes the report by value and moves it into the instance, so a caller that passes a temporary
// avoids copying the per-channel maps.
nb::object wrap_energy_report(EnergyReport report) {
  energy_report_class();
  return make_instance<PyEnergyReport>(std::move(report));
}

nb::object wrap_telemetry_report(TelemetryReport report) {
  telemetry_report_class();
  return make_instance<PyTelemetryReport>(std::move(report));
}

// Appends the name and class pairs to the caller's list, creating any class that does not exist
// yet. The *_class functions return plain handles, so nb::borrow gives each entry a reference of
// its own.
void control_entries(Entries& out) {
  out.emplace_back("Desire", nb::borrow(desire_class()));
  out.emplace_back("DesireLagrangianField", nb::borrow(desire_field_class()));
  out.emplace_back("EnergyReport", nb::borrow(energy_report_class()));
  out.emplace_back("TelemetryReport", nb::borrow(telemetry_report_class()));
  out.emplace_back("PolicyGradientController", nb::borrow(controller_class()));
  out.emplace_back("DriftSafetyPlugin", nb::borrow(drift_plugin_class()));
}

}  // namespace qn::py::robotics_area
