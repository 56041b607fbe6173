// vellixk: the Maxwell hint bridge, its hints, and the meaning gate.
#include <Python.h>

#include <cmath>

#include "theory/maxwell_bridge.h"
#include "python/frame/borrow.h"
#include "python/vellixk/shared.h"
#include "python/frame/convert.h"

namespace qn::py {

namespace {

// Holds its own copy of the hint, so the Python object stays valid whatever later happens to the
// bridge that produced it. There is no borrow flag because init_hint_class registers only readers.
struct PyMaxwellHint {
  theory::MaxwellVellixKHint hint;
};
// The bridge is taken by value and moved in. Methods that change it take an ExclusiveBorrow on the
// flag and methods that read it take a SharedBorrow, so a new method has to pick the one that
// matches.
struct PyMaxwellBridge {
  explicit PyMaxwellBridge(theory::MaxwellVellixKBridge b) : bridge(std::move(b)) {}
  theory::MaxwellVellixKBridge bridge;
  BorrowFlag borrow;
};
// Unlike the hint, this object can be changed from Python through its two properties, so it
// carries a borrow flag as well.
struct PyMeaningGate {
  explicit PyMeaningGate(theory::MeaningGate g) : gate(g) {}
  theory::MeaningGate gate;
  BorrowFlag borrow;
};

// The null signature goes with no_constructor_init in maxwell_hint_class: Python code gets hints
// from push_pulse or hints() and does not construct them.
const ClassSpec kHintSpec{"MaxwellVellixKHint", "quenlith.vellixk", nullptr};
// The defaults in this string are only text. init_bridge applies its own literals, so a changed
// default has to be changed in both places.
const ClassSpec kBridgeSpec{"MaxwellVellixKBridge", "quenlith.vellixk",
                            "(base_program=None, min_weight=0.55, max_weight=0.95)"};
const ClassSpec kGateSpec{"MeaningGate", "quenlith.vellixk", "(physical_gain, semantic_gain)"};

// max(v, 0) with NaN giving 0.
double non_negative(double v) { return v > 0.0 ? v : 0.0; }

// --------------------------------------------------------- MaxwellVellixKHint

const theory::MaxwellVellixKHint& hint_of(nb::handle self) {
  return self_as<PyMaxwellHint>(self, "MaxwellVellixKHint").hint;
}

nb::object new_hint(const theory::MaxwellVellixKHint& h) { return make_instance<PyMaxwellHint>(PyMaxwellHint{h}); }

void init_hint_class(nb::handle cls) {
  property<[](nb::handle self, Args&) -> nb::object { return py_str(hint_of(self).channel); }>(cls, "channel");
  property<[](nb::handle self, Args&) -> nb::object {
    // The unsigned conversion keeps counts above the signed 64-bit range intact, and steal takes
    // over the new reference that the C call returns.
    return nb::steal(PyLong_FromUnsignedLongLong(hint_of(self).blocks));
  }>(cls, "blocks");
  property<[](nb::handle self, Args&) -> nb::object { return nb::float_(hint_of(self).z_score); }>(cls, "z_score");
  property<[](nb::handle self, Args&) -> nb::object { return py_f32(hint_of(self).z_bias); }>(cls, "z_bias");
  property<[](nb::handle self, Args&) -> nb::object { return py_f32(hint_of(self).weight); }>(cls, "weight");
  method<[](nb::handle self, Args&) -> nb::object { return py_str(hint_of(self).script_line()); }>(
      cls, "script_line", "($self)");
}

// ------------------------------------------------------- MaxwellVellixKBridge

PyMaxwellBridge& bridge_of(nb::handle self) { return self_as<PyMaxwellBridge>(self, "MaxwellVellixKBridge"); }

// Builds a complete bridge in a local and moves it into self as the last step, so an argument that
// fails to convert raises before anything is constructed in self.
nb::object init_bridge(nb::handle self, Args& a) {
  const std::optional<std::string> base = opt_string(a, 0);
  const float min_weight = a.given(1) ? to_f32(a[1], "min_weight") : 0.55f;
  const float max_weight = a.given(2) ? to_f32(a[2], "max_weight") : 0.95f;
  theory::MaxwellVellixKBridge bridge;
  bridge.set_weight_bounds(min_weight, max_weight);
  // Tests whether a program was given at all, not whether its text is empty. Without one the new
  // bridge keeps its initial state.
  if (base) bridge.set_base_program(*base);
  construct_in_place<PyMaxwellBridge>(self, std::move(bridge));
  return nb::none();
}

// Takes the pulse as loose values instead of a MaxwellPulse object. The channel is argument 0, so
// each pulse field sits one index higher than in the MaxwellPulse constructor.
nb::object bridge_push_pulse(nb::handle self, Args& a) {
  PyMaxwellBridge& b = bridge_of(self);
  // The borrow is a local taken before the arguments are converted, so it covers the conversions
  // as well as the push and ends when the function returns or throws.
  ExclusiveBorrow borrow(b.borrow);
  const std::string channel = to_string(a[0], "channel");
  theory::MaxwellPulse pulse;
  pulse.blocks = to_u64(a[1], "blocks");
  pulse.mean = to_f64(a[2], "mean");
  pulse.standard_error = to_f64(a[3], "standard_error");
  pulse.z_score = to_f64(a[4], "z_score");
  pulse.band_energy = to_f32_triple(a[5], "band_energy");
  pulse.z_bias = to_f32(a[6], "z_bias");
  return new_hint(b.bridge.push_pulse(channel, pulse));
}

void init_bridge_class(nb::handle cls) {
  method<bridge_push_pulse>(cls, "push_pulse",
                            "($self, channel, blocks, mean, standard_error, z_score, band_energy, z_bias)");
  method<[](nb::handle self, Args&) -> nb::object {
    PyMaxwellBridge& b = bridge_of(self);
    SharedBorrow borrow(b.borrow);
    nb::list out = new_list();
    // Each hint is copied into a new object, so the list is a snapshot: a later push_pulse does
    // not alter a list already handed out.
    for (const auto& h : b.bridge.hints()) out.append(new_hint(h));
    return out;
  }>(cls, "hints", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    PyMaxwellBridge& b = bridge_of(self);
    SharedBorrow borrow(b.borrow);
    return nb::bool_(b.bridge.hints().empty());
  }>(cls, "is_empty", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    PyMaxwellBridge& b = bridge_of(self);
    SharedBorrow borrow(b.borrow);
    auto script = b.bridge.script();
    // An empty result from script() reaches Python as None, not as an empty string.
    return script ? py_str(*script) : nb::none();
  }>(cls, "script", "($self)");
  method<[](nb::handle self, Args& a) -> nb::object {
    PyMaxwellBridge& b = bridge_of(self);
    ExclusiveBorrow borrow(b.borrow);
    const std::optional<std::string> program = opt_string(a, 0);
    // The constructor skips this call when no program is given, but here the missing program is
    // passed on as nullopt, so that a call without an argument can replace an earlier setting.
    if (program) b.bridge.set_base_program(*program);
    else b.bridge.set_base_program(std::nullopt);
    return nb::none();
  }>(cls, "set_base_program", "($self, program=None)");
  method<[](nb::handle self, Args& a) -> nb::object {
    PyMaxwellBridge& b = bridge_of(self);
    ExclusiveBorrow borrow(b.borrow);
    // Both bounds are converted before either is applied, so a bad max_weight leaves the current
    // bounds as they were.
    const float min_weight = to_f32(a[0], "min_weight");
    const float max_weight = to_f32(a[1], "max_weight");
    b.bridge.set_weight_bounds(min_weight, max_weight);
    return nb::none();
  }>(cls, "set_weight_bounds", "($self, min_weight, max_weight)");
}

// ---------------------------------------------------------------- MeaningGate

PyMeaningGate& gate_of(nb::handle self) { return self_as<PyMeaningGate>(self, "MeaningGate"); }

// Only the semantic gain is clamped; the physical gain is stored as given. MeaningGate(-2.0, -3.0)
// therefore holds -2.0 and 0.0. The property setters follow the same rule through their Clamp
// flag, and the two places must agree.
nb::object init_gate(nb::handle self, Args& a) {
  const double physical = to_f64(a[0], "physical_gain");
  const double semantic = to_f64(a[1], "semantic_gain");
  construct_in_place<PyMeaningGate>(self, theory::MeaningGate{physical, non_negative(semantic)});
  return nb::none();
}

// A read-write float property; the setter stores `store(value)`.
template <double theory::MeaningGate::*Field, bool Clamp>
struct GateField {
  // The interpreter calls this through a plain C function pointer, so a nb::python_error is turned
  // back into the pending Python error and reported by the null return.
  static PyObject* get(PyObject* self, void*) {
    try {
      PyMeaningGate& g = gate_of(self);
      SharedBorrow borrow(g.borrow);
      return PyFloat_FromDouble(g.gate.*Field);
    } catch (nb::python_error& e) {
      e.restore();
      return nullptr;
    }
  }
  static int set(PyObject* self, PyObject* value, void*) {
    // CPython signals "del gate.field" by passing a null value. This is checked first so that the
    // null does not reach to_f64.
    if (!value) {
      PyErr_SetString(PyExc_AttributeError, "can't delete attribute");
      return -1;
    }
    try {
      PyMeaningGate& g = gate_of(self);
      ExclusiveBorrow borrow(g.borrow);
      // The conversion comes before the assignment, so a value of the wrong type leaves the field
      // unchanged.
      const double v = to_f64(value, "value");
      // With Clamp set, -1.5 is stored as 0.0; without it, -1.5 is stored as it is.
      g.gate.*Field = Clamp ? non_negative(v) : v;
      return 0;
    } catch (nb::python_error& e) {
      e.restore();
      return -1;
    }
  }
};

// Installs a getter and setter pair on an already created class by building the descriptor by
// hand. F must supply static get and set functions with the CPython signatures.
template <class F>
void read_write_property(nb::handle cls, const char* name) {
  // The descriptor keeps a pointer to this definition and does not copy it, so the definition must
  // live as long as the class and is not deleted here. The same holds for name, which the callers
  // pass as a string literal.
  auto* def = new PyGetSetDef{name, &F::get, &F::set, nullptr, nullptr};
  PyObject* descr = PyDescr_NewGetSet(reinterpret_cast<PyTypeObject*>(cls.ptr()), def);
  if (!descr) throw_pending();
  const int rc = PyObject_SetAttrString(cls.ptr(), name, descr);
  // Setting the attribute takes its own reference, so the local one is dropped on success and on
  // failure alike, before rc is examined.
  Py_DECREF(descr);
  if (rc != 0) throw_pending();
}

void init_gate_class(nb::handle cls) {
  read_write_property<GateField<&theory::MeaningGate::physical_gain, false>>(cls, "physical_gain");
  read_write_property<GateField<&theory::MeaningGate::semantic_gain, true>>(cls, "semantic_gain");
  method<[](nb::handle self, Args& a) -> nb::object {
    PyMeaningGate& g = gate_of(self);
    SharedBorrow borrow(g.borrow);
    return nb::float_(g.gate.envelope(to_f64(a[0], "rho")));
  }>(cls, "envelope", "($self, rho)");
  method<[](nb::handle self, Args& a) -> nb::object {
    PyMeaningGate& g = gate_of(self);
    SharedBorrow borrow(g.borrow);
    const std::vector<double> rho = to_f64_sequence(a[0], "rho_values");
    const std::vector<double> code = to_f64_sequence(a[1], "code_values");
    auto r = g.gate.envelope_series(rho, code);
    // A failed series becomes a ValueError with the library's message, so the dereference below is
    // reached only with a result.
    if (!r) throw_value_error(r.error().message());
    return py_f64_list(*r);
  }>(cls, "envelope_series", "($self, rho_values, code_values)");
}

}  // namespace

nb::handle maxwell_hint_class() {
  // CPython reads the slot array up to the zero entry, so any new slot has to go before it.
  static const PyType_Slot slots[] = {{Py_tp_init, reinterpret_cast<void*>(&no_constructor_init)}, {0, nullptr}};
  return class_once<PyMaxwellHint>(kHintSpec, init_hint_class, slots, true);
}

nb::handle maxwell_bridge_class() {
  return class_once<PyMaxwellBridge>(kBridgeSpec, init_bridge_class, init_slot<init_bridge>(kBridgeSpec.text_signature),
                                     true);
}

nb::handle meaning_gate_class() {
  return class_once<PyMeaningGate>(kGateSpec, init_gate_class, init_slot<init_gate>(kGateSpec.text_signature), true);
}

}  // namespace qn::py
