// QuantumOverlayConfig, ZResonance, ZOverlayCircuit, QuantumMeasurement and
// QuantumRealityStudio: thin wrappers over the overlay core. Setters and
// configure rebuild the whole configuration through the core's chain and take
// the exclusive borrow; every other member a shared one.
#include <Python.h>

#include <optional>
#include <utility>
#include <vector>

#include "python/frac/convert.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/kits/qr/qr.h"
#include "python/vellixk/pulse.h"

namespace qn::py {

namespace {

using qr::QuantumMeasurement;
using qr::QuantumOverlayConfig;
using qr::ZOverlayCircuit;
using qr::ZResonance;

// The one value class here that Python can change in place, through the four setters; the flag
// keeps a setter and a reader apart.
struct PyQuantumOverlayConfig {
  explicit PyQuantumOverlayConfig(QuantumOverlayConfig c) : config(c) {}
  QuantumOverlayConfig config;
  BorrowFlag borrow;
};
struct PyZOverlayCircuit {
  explicit PyZOverlayCircuit(ZOverlayCircuit c) : circuit(std::move(c)) {}
  ZOverlayCircuit circuit;
  BorrowFlag borrow;
};
struct PyQuantumMeasurement {
  explicit PyQuantumMeasurement(QuantumMeasurement m) : measurement(std::move(m)) {}
  QuantumMeasurement measurement;
  BorrowFlag borrow;
};

// Text for Python, not the source of the defaults: omitted arguments take their values from a
// default-constructed QuantumOverlayConfig. The numbers shown here therefore have to follow that
// struct when it changes. The studio uses the same signature and the same defaults.
constexpr const char* kConfigSignature = "(curvature=..., qubits=24, packing_bias=0.35, leech_shells=24)";
const ClassSpec kConfigSpec{"QuantumOverlayConfig", kQrModulePath, kConfigSignature};
const ClassSpec kResonanceSpec{"ZResonance", kQrModulePath, "(spectrum=None, eta_hint=0.0, shell_weights=None)"};
// Circuits and measurements have no constructor; they come out of overlay and measure calls.
const ClassSpec kCircuitSpec{"ZOverlayCircuit", kQrModulePath, nullptr};
const ClassSpec kMeasurementSpec{"QuantumMeasurement", kQrModulePath, nullptr};
const ClassSpec kStudioSpec{"QuantumRealityStudio", kQrModulePath, kConfigSignature};

// Shared by the two refusals in pulses_arg, so a wrong container and a wrong item read the same to
// the caller.
constexpr const char* kPulsesError = "pulses must be iterables of quenlith.vellixk.MaxwellPulse";

// Covers an object whose __init__ never ran: it becomes a TypeError that names the class, before
// the borrow flag or value is touched.
template <class T>
T& qr_self(nb::handle self, const char* class_name) {
  if (T* p = instance_of<T>(self)) return *p;
  throw_type_error(std::string(class_name) + " is not initialised");
}

// Runs fn(value) under a shared borrow of the object inside `self`.
template <class T, class Fn>
nb::object shared(nb::handle self, const char* class_name, Fn&& fn) {
  // The borrow lasts until fn returns, so fn has to build its whole Python result inside and must
  // not hand out a reference into the object. Argument conversions belong before the call, since
  // they may run Python code that uses the same object.
  T& obj = qr_self<T>(self, class_name);
  SharedBorrow borrow(obj.borrow);
  return fn(obj);
}

// Returns a new list with copied numbers, so editing it in Python does not change the wrapped
// value.
nb::object py_list(const std::vector<double>& values) {
  nb::list out = new_list();
  for (double v : values) out.append(nb::float_(v));
  return out;
}

// The configuration arguments in signature order: absent ones keep `base`.
QuantumOverlayConfig config_from(const Args& a, const QuantumOverlayConfig& base, bool none_keeps) {
  // Decides what an explicit None means. For configure it keeps the current value, as if the
  // argument were absent. For the constructors None counts as given and goes to the converter,
  // just as a wrong type would.
  auto given = [&](size_t i) { return none_keeps ? a.present(i) : a.given(i); };
  const double curvature = given(0) ? to_f64(a[0], "curvature") : base.curvature;
  const uint64_t qubits = given(1) ? to_u64(a[1], "qubits") : base.qubits;
  const double bias = given(2) ? to_f64(a[2], "packing_bias") : base.packing_bias;
  const uint64_t shells = given(3) ? to_u64(a[3], "leech_shells") : base.leech_shells;
  // Kept values go through build together with new ones, so the core sees the complete set even
  // when one field changes.
  return QuantumOverlayConfig::build(curvature, qubits, bias, shells);
}

// One MaxwellPulse or a sequence of them; anything else (a str included) is refused.
std::vector<theory::MaxwellPulse> pulses_arg(nb::handle value) {
  // Tried before the sequence test, so a lone pulse works without a list around it.
  if (std::optional<theory::MaxwellPulse> one = maxwell_pulse_record(value)) return {*one};
  PyObject* o = value.ptr();
  // str and bytes satisfy the sequence check, hence the explicit exclusion. A generator or a set
  // does not satisfy it and is refused too.
  if (PyUnicode_Check(o) || PyBytes_Check(o) || !PySequence_Check(o)) throw_type_error(kPulsesError);
  std::vector<theory::MaxwellPulse> out;
  for (const nb::object& item : fracconv::sequence_items(value, "pulses")) {
    std::optional<theory::MaxwellPulse> p = maxwell_pulse_record(item);
    // One wrong item refuses the whole argument, so callers never work on part of the pulses. An
    // empty sequence is accepted and gives an empty vector.
    if (!p) throw_type_error(kPulsesError);
    out.push_back(*p);
  }
  return out;
}

// The reference points into the caller's object and holds while the argument is alive. No borrow
// is taken: the class offers getters and static builders, but no setter.
const ZResonance& resonance_arg(nb::handle value, const char* name) {
  if (auto* p = instance_of<PyZResonance>(value)) return p->resonance;
  throw_argument_error(name, "'" + py_type_name(value) + "' object cannot be converted to 'ZResonance'");
}

nb::object wrap_circuit(ZOverlayCircuit c) { return make_instance<PyZOverlayCircuit>(std::move(c)); }

// ------------------------------------------------------------------ QuantumOverlayConfig

nb::object config_init(nb::handle self, Args& a) {
  // Starts from the default configuration; an explicit None is not accepted as "use the default"
  // here, unlike in configure.
  construct_in_place<PyQuantumOverlayConfig>(self, config_from(a, QuantumOverlayConfig{}, false));
  return nb::none();
}

// A setter: converts its one argument, then rebuilds the configuration.
template <class Convert, class Apply>
nb::object rebuild(nb::handle self, Convert&& convert, Apply&& apply) {
  // Conversion can run Python code, for instance a __float__ method that reads this same object,
  // so it has to finish before the exclusive borrow begins.
  const auto value = convert();
  auto& obj = qr_self<PyQuantumOverlayConfig>(self, "QuantumOverlayConfig");
  ExclusiveBorrow borrow(obj.borrow);
  // Edits a copy and assigns it at the end. If build throws, the object keeps its old
  // configuration in full.
  QuantumOverlayConfig c = obj.config;
  apply(c, value);
  // What a later read returns is what build produced from the four fields, not necessarily the raw
  // argument.
  obj.config = QuantumOverlayConfig::build(c.curvature, c.qubits, c.packing_bias, c.leech_shells);
  return nb::none();
}

void init_config_class(nb::handle cls) {
  property<[](nb::handle self, Args&) -> nb::object {
    return shared<PyQuantumOverlayConfig>(self, "QuantumOverlayConfig",
                                          [](auto& o) -> nb::object { return nb::float_(o.config.curvature); });
  }>(cls, "curvature");
  property<[](nb::handle self, Args&) -> nb::object {
    return shared<PyQuantumOverlayConfig>(self, "QuantumOverlayConfig",
                                          [](auto& o) -> nb::object { return nb::int_(o.config.qubits); });
  }>(cls, "qubits");
  property<[](nb::handle self, Args&) -> nb::object {
    return shared<PyQuantumOverlayConfig>(self, "QuantumOverlayConfig",
                                          [](auto& o) -> nb::object { return nb::float_(o.config.packing_bias); });
  }>(cls, "packing_bias");
  property<[](nb::handle self, Args&) -> nb::object {
    return shared<PyQuantumOverlayConfig>(self, "QuantumOverlayConfig",
                                          [](auto& o) -> nb::object { return nb::int_(o.config.leech_shells); });
  }>(cls, "leech_shells");
  // The four setters differ in the converter and in the field they assign: the real-valued
  // settings use to_f64, the counts to_u64.
  method<[](nb::handle self, Args& a) -> nb::object {
    return rebuild(self, [&] { return to_f64(a[0], "curvature"); },
                   [](QuantumOverlayConfig& c, double v) { c.curvature = v; });
  }>(cls, "set_curvature", "($self, curvature)");
  method<[](nb::handle self, Args& a) -> nb::object {
    return rebuild(self, [&] { return to_u64(a[0], "qubits"); },
                   [](QuantumOverlayConfig& c, uint64_t v) { c.qubits = v; });
  }>(cls, "set_qubits", "($self, qubits)");
  method<[](nb::handle self, Args& a) -> nb::object {
    return rebuild(self, [&] { return to_f64(a[0], "packing_bias"); },
                   [](QuantumOverlayConfig& c, double v) { c.packing_bias = v; });
  }>(cls, "set_packing_bias", "($self, packing_bias)");
  method<[](nb::handle self, Args& a) -> nb::object {
    return rebuild(self, [&] { return to_u64(a[0], "leech_shells"); },
                   [](QuantumOverlayConfig& c, uint64_t v) { c.leech_shells = v; });
  }>(cls, "set_leech_shells", "($self, leech_shells)");
}

// ------------------------------------------------------------------ ZResonance

nb::object resonance_init(nb::handle self, Args& a) {
  std::vector<double> spectrum;
  // None and an omitted spectrum both leave the vector empty.
  if (a.present(0)) spectrum = fracconv::to_f64_list(a[0], "spectrum");
  // An explicit None goes to the converter here, whereas from_spectrum below treats it as 0.0.
  const float eta = a.given(1) ? to_f32(a[1], "eta_hint") : 0.0f;
  std::optional<std::vector<double>> shells;
  if (a.present(2)) shells = fracconv::to_f64_list(a[2], "shell_weights");
  ZResonance r;
  if (!shells) {
    // Without shell weights the core builds the whole resonance from the spectrum.
    r = ZResonance::from_spectrum(std::move(spectrum), eta);
  } else {
    r.spectrum = std::move(spectrum);
    r.shell_weights = std::move(*shells);
    // Explicit shell weights skip from_spectrum, so the hint is limited here: 0.25 stays 0.25,
    // while -0.5 becomes 0. NaN compares false and becomes 0 as well.
    r.eta_hint = eta > 0.0f ? eta : 0.0f;
  }
  construct_in_place<PyZResonance>(self, std::move(r));
  return nb::none();
}

void init_resonance_class(nb::handle cls) {
  property<[](nb::handle self, Args&) -> nb::object {
    return shared<PyZResonance>(self, "ZResonance", [](auto& o) { return py_list(o.resonance.spectrum); });
  }>(cls, "spectrum");
  property<[](nb::handle self, Args&) -> nb::object {
    return shared<PyZResonance>(self, "ZResonance", [](auto& o) { return py_list(o.resonance.shell_weights); });
  }>(cls, "shell_weights");
  property<[](nb::handle self, Args&) -> nb::object {
    return shared<PyZResonance>(self, "ZResonance", [](auto& o) -> nb::object {
      return nb::float_(static_cast<double>(o.resonance.eta_hint));
    });
  }>(cls, "eta_hint");
  static_method<[](nb::handle, Args& a) -> nb::object {
    std::vector<double> spectrum = fracconv::to_f64_list(a[0], "spectrum");
    // Both None and an omitted argument mean 0.0, which matches the None default in this
    // signature.
    const float eta = a.present(1) ? to_f32(a[1], "eta_hint") : 0.0f;
    return wrap_resonance(ZResonance::from_spectrum(std::move(spectrum), eta));
  }>(cls, "from_spectrum", "(spectrum, eta_hint=None)");
  static_method<[](nb::handle, Args& a) -> nb::object {
    const std::vector<theory::MaxwellPulse> pulses = pulses_arg(a[0]);
    // An empty sequence reaches the core as an empty vector; it is not refused at this level.
    return wrap_resonance(ZResonance::from_pulses(pulses));
  }>(cls, "from_pulses", "(pulses)");
}

// ------------------------------------------------------------------ ZOverlayCircuit

void init_circuit_class(nb::handle cls) {
  // Circuit values are exposed as methods, so Python writes circuit.weights() where a measurement
  // has the plain property policy_logits.
  method<[](nb::handle self, Args&) -> nb::object {
    return shared<PyZOverlayCircuit>(self, "ZOverlayCircuit", [](auto& o) { return py_list(o.circuit.weights); });
  }>(cls, "weights", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    return shared<PyZOverlayCircuit>(self, "ZOverlayCircuit",
                                     [](auto& o) -> nb::object { return nb::float_(o.circuit.eta_bar); });
  }>(cls, "eta_bar", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    return shared<PyZOverlayCircuit>(self, "ZOverlayCircuit",
                                     [](auto& o) -> nb::object { return nb::float_(o.circuit.packing_pressure); });
  }>(cls, "packing_pressure", "($self)");
  method<[](nb::handle self, Args& a) -> nb::object {
    // Converted before the shared borrow, so a bad threshold never touches the circuit.
    const double threshold = arg_f64(a, 0, 0.0);
    return shared<PyZOverlayCircuit>(self, "ZOverlayCircuit",
                                     [&](auto& o) { return wrap_measurement(o.circuit.measure(threshold)); });
  }>(cls, "measure", "($self, threshold=0.0)");
}

// ------------------------------------------------------------------ QuantumMeasurement

nb::object f32_list(const std::vector<float>& values) {
  nb::list out = new_list();
  for (float v : values) out.append(nb::float_(static_cast<double>(v)));
  return out;
}

void init_measurement_class(nb::handle cls) {
  property<[](nb::handle self, Args&) -> nb::object {
    return shared<PyQuantumMeasurement>(self, "QuantumMeasurement", [](auto& o) -> nb::object {
      nb::list out = new_list();
      for (uint64_t q : o.measurement.active_qubits) out.append(nb::int_(q));
      return out;
    });
  }>(cls, "active_qubits");
  property<[](nb::handle self, Args&) -> nb::object {
    return shared<PyQuantumMeasurement>(self, "QuantumMeasurement",
                                        [](auto& o) { return f32_list(o.measurement.policy_logits); });
  }>(cls, "policy_logits");
  property<[](nb::handle self, Args&) -> nb::object {
    return shared<PyQuantumMeasurement>(self, "QuantumMeasurement", [](auto& o) -> nb::object {
      return nb::float_(static_cast<double>(o.measurement.eta_bar));
    });
  }>(cls, "eta_bar");
  property<[](nb::handle self, Args&) -> nb::object {
    return shared<PyQuantumMeasurement>(self, "QuantumMeasurement", [](auto& o) -> nb::object {
      return nb::float_(static_cast<double>(o.measurement.packing_pressure));
    });
  }>(cls, "packing_pressure");
  method<[](nb::handle self, Args& a) -> nb::object {
    // None and an omitted count both become an empty optional, so the core decides how many
    // entries that means.
    const std::optional<uint64_t> count = opt_u64(a, 0);
    return shared<PyQuantumMeasurement>(self, "QuantumMeasurement", [&](auto& o) -> nb::object {
      nb::list out = new_list();
      // Pairs keep the order in which top_qubits returns them; nothing is sorted here.
      for (const auto& [position, logit] : o.measurement.top_qubits(count))
        out.append(nb::make_tuple(nb::int_(position), nb::float_(static_cast<double>(logit))));
      return out;
    });
  }>(cls, "top_qubits", "($self, count=None)");
  method<[](nb::handle self, Args&) -> nb::object {
    return shared<PyQuantumMeasurement>(self, "QuantumMeasurement", [](auto& o) -> nb::object {
      return nb::float_(static_cast<double>(o.measurement.activation_density()));
    });
  }>(cls, "activation_density", "($self)");
  method<[](nb::handle self, Args& a) -> nb::object {
    // The base rate is read as a 32-bit float, so a Python value is rounded to that precision
    // before the update is computed.
    const float base = arg_f32(a, 0, 1.0f);
    return shared<PyQuantumMeasurement>(self, "QuantumMeasurement", [&](auto& o) -> nb::object {
      nb::dict out = new_dict();
      // Should a key occur twice, the later value replaces the earlier one in the dict.
      for (const auto& [key, value] : o.measurement.to_policy_update(base))
        out[key.c_str()] = nb::float_(static_cast<double>(value));
      return out;
    });
  }>(cls, "to_policy_update", "($self, base_rate=1.0)");
}

// ------------------------------------------------------------------ QuantumRealityStudio

nb::object studio_init(nb::handle self, Args& a) {
  // Uses the same argument rules as QuantumOverlayConfig, so a studio and a configuration made
  // with equal arguments start from equal values.
  construct_in_place<PyQuantumRealityStudio>(self, config_from(a, QuantumOverlayConfig{}, false));
  return nb::none();
}

nb::object studio_overlay(nb::handle self, Args& a) {
  // Resolved before the studio is borrowed, so an argument of the wrong type is reported first,
  // even when the studio is in use.
  const ZResonance& r = resonance_arg(a[0], "resonance");
  return shared<PyQuantumRealityStudio>(self, "QuantumRealityStudio",
                                        [&](auto& o) { return wrap_circuit(o.studio.overlay(r)); });
}

void init_studio_class(nb::handle cls) {
  // Works in three steps: copy the current configuration, merge the arguments into the copy, then
  // install it. On a studio with the default settings, configure(qubits=32) keeps packing_bias at
  // 0.35 and leech_shells at 24.
  method<[](nb::handle self, Args& a) -> nb::object {
    auto& obj = qr_self<PyQuantumRealityStudio>(self, "QuantumRealityStudio");
    QuantumOverlayConfig current;
    {
      // The inner scope ends this borrow before the conversions and before the exclusive borrow
      // below, which would otherwise conflict with a shared borrow held by this very call.
      SharedBorrow borrow(obj.borrow);
      current = obj.studio.config();
    }
    const QuantumOverlayConfig next = config_from(a, current, true);  // converts before anything changes
    // Taken after the last step that can run argument code, so it covers just the assignment.
    ExclusiveBorrow borrow(obj.borrow);
    obj.studio.configure(next);
    return nb::none();
  }>(cls, "configure", "($self, curvature=None, qubits=None, packing_bias=None, leech_shells=None)");
  method<studio_overlay>(cls, "overlay_zspace", "($self, resonance)");
  // A second name for the same function; both behave identically.
  method<studio_overlay>(cls, "overlay", "($self, resonance)");
  method<[](nb::handle self, Args& a) -> nb::object {
    const double threshold = arg_f64(a, 1, 0.0);
    const std::vector<theory::MaxwellPulse> pulses = pulses_arg(a[0]);
    // The resonance is computed before the borrow, so the studio is held just for the overlay and
    // the measurement.
    const ZResonance r = ZResonance::from_pulses(pulses);
    return shared<PyQuantumRealityStudio>(self, "QuantumRealityStudio", [&](auto& o) {
      return wrap_measurement(o.studio.overlay(r).measure(threshold));
    });
  }>(cls, "record_quantum_policy", "($self, pulses, threshold=0.0)");
}

}  // namespace

nb::object wrap_resonance(ZResonance r) {
  // Makes sure the class exists before an instance is made, so other bindings, such as the fractal
  // functions, can call this whatever order the classes were first used in.
  z_resonance_class();
  return make_instance<PyZResonance>(std::move(r));
}

nb::object wrap_measurement(QuantumMeasurement m) {
  // Same precaution as in wrap_resonance: the class first, then the instance.
  quantum_measurement_class();
  return make_instance<PyQuantumMeasurement>(std::move(m));
}

// Returns the configuration by value. The copy is made while the borrow is held and the borrow
// ends on return, so callers can keep the result for as long as they like. An object that is not
// an initialised studio gives an argument error under the caller's parameter name.
QuantumOverlayConfig studio_config_arg(nb::handle value, const char* name) {
  auto* p = instance_of<PyQuantumRealityStudio>(value);
  if (!p) throw_argument_error(name, "'" + py_type_name(value) + "' object cannot be converted to 'QuantumRealityStudio'");
  SharedBorrow borrow(p->borrow);
  return p->studio.config();
}

nb::handle quantum_overlay_config_class() {
  return class_once<PyQuantumOverlayConfig>(kConfigSpec, init_config_class, init_slot<config_init>(kConfigSignature));
}
nb::handle z_resonance_class() {
  return class_once<PyZResonance>(kResonanceSpec, init_resonance_class,
                                  init_slot<resonance_init>(kResonanceSpec.text_signature));
}
// Without a constructor, Python obtains a circuit from the studio's overlay methods.
nb::handle z_overlay_circuit_class() {
  return class_once<PyZOverlayCircuit>(kCircuitSpec, init_circuit_class, no_constructor_slots());
}
nb::handle quantum_measurement_class() {
  return class_once<PyQuantumMeasurement>(kMeasurementSpec, init_measurement_class, no_constructor_slots());
}
// Shares kConfigSignature with the configuration class, because both constructors read their four
// arguments through config_from.
nb::handle quantum_reality_studio_class() {
  return class_once<PyQuantumRealityStudio>(kStudioSpec, init_studio_class, init_slot<studio_init>(kConfigSignature));
}

}  // namespace qn::py
