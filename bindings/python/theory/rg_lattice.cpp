// RgFlowNode, ScaleFixedPoint and RgFlowLattice, with the bridge that lets a
// Python callable serve as a lattice's beta function. The callable runs on the
// calling thread, nested inside the build; its first failure ends the build
// and is raised, as it is, once the build returns.
#include <Python.h>

#include <optional>
#include <utility>
#include <vector>

#include "frac/mellin.h"
#include "python/frac/classes.h"
#include "python/frac/convert.h"
#include "python/frame/convert.h"
#include "python/frame/gil.h"
#include "python/theory/rg_flow.h"
#include "theory/rg_flow.h"

namespace qn::py {

namespace {

using fracconv::complex_list;
using fracconv::py_complex;
using theory::RgFlowLattice;
using theory::RgFlowNode;
using theory::ScaleFixedPoint;

// Lets Python build and inspect lattices driven by a beta function. The two static factories
// convert their arguments, wrap the Python callable in a local PythonBeta, run the native build
// with it and hand the result to finish, which picks between the callable's exception, the lattice
// and the build's own error. A finished lattice is only read here, and its nodes and fixed points
// are given out as copies in their own classes. None of the three classes has a Python
// constructor.
struct PyRgFlowNode {
  RgFlowNode node;
};
// Holds its own copy of the point, so it stays valid after the lattice it came from is gone.
struct PyScaleFixedPoint {
  ScaleFixedPoint point;
};
// Owns the whole native lattice. The methods registered here reach it through a const reference,
// so none of them changes it after the build.
struct PyRgFlowLattice {
  RgFlowLattice lattice;
};

// The null signatures go with the no_constructor_slots used at registration: there is no __init__
// to describe.
const ClassSpec kNodeSpec{"RgFlowNode", kTheoryModulePath, nullptr};
const ClassSpec kFixedPointSpec{"ScaleFixedPoint", kTheoryModulePath, nullptr};
const ClassSpec kLatticeSpec{"RgFlowLattice", kTheoryModulePath, nullptr};

const RgFlowNode& node_of(nb::handle self) { return theory_self<PyRgFlowNode>(self, "RgFlowNode").node; }
const ScaleFixedPoint& point_of(nb::handle self) {
  return theory_self<PyScaleFixedPoint>(self, "ScaleFixedPoint").point;
}
const RgFlowLattice& lattice_of(nb::handle self) {
  return theory_self<PyRgFlowLattice>(self, "RgFlowLattice").lattice;
}

nb::object py_float(float v) { return nb::float_(static_cast<double>(v)); }

// A Python callable as a beta function: beta(log_scale, couplings) with a
// float and a fresh list. The first failure (an exception of the call, a str
// answer, an answer that is not a sequence of numbers) is kept and answered
// with no entries, which the build refuses at once (it always has couplings),
// so a Ctrl-C inside the callable does not wait for the remaining steps; the
// kept failure is raised in place of the build's error.
class PythonBeta {
 public:
  // Takes a strong reference, so the callable stays alive for as long as this object does.
  explicit PythonBeta(nb::handle callable) : callable_(nb::borrow(callable)) {}

  std::vector<float> operator()(float log_scale, const std::vector<float>& couplings) {
    // After a failure the callable is not run again, so the kept exception stays the first one
    // even if the build asks for more steps.
    if (failure_) return {};
    // Declared before the try block so that it outlives the Python objects made inside it and also
    // covers the handler, which moves a Python exception.
    AnyThreadGil gil;
    try {
      nb::object t = py_float(log_scale);
      // The callable gets a new list each time, so it may change or keep it without affecting the
      // build's couplings.
      nb::object g = float_list(couplings);
      // The trailing nullptr marks the end of the argument list.
      PyObject* r = PyObject_CallFunctionObjArgs(callable_.ptr(), t.ptr(), g.ptr(), nullptr);
      // The constructor picks up the exception that the failed call left pending, so its type and
      // traceback are preserved.
      if (!r) throw nb::python_error();
      nb::object answer = nb::steal(r);
      return fracconv::to_real_list(answer, "beta");
    } catch (nb::python_error& e) {
      // Only Python errors are kept here. Other C++ exceptions, such as std::bad_alloc, leave this
      // call as they are.
      failure_.emplace(std::move(e));
      return {};
    }
  }

  // The build's lattice, the kept failure raised in its place, or the build's
  // own error as ValueError.
  nb::object finish(theory::RgFlowResult<RgFlowLattice>&& built) {
    // Checked first, because a failed callable also makes the build fail, and that secondary error
    // would hide the real cause. The exception is moved out, so finish is meant to be called once
    // per object.
    if (failure_) throw std::move(*failure_);
    return make_instance<PyRgFlowLattice>(PyRgFlowLattice{theory_unwrap(std::move(built))});
  }

  // The returned function holds a pointer to this object, so the object must stay in place until
  // the build is over. In return, a failure is recorded here even if the build works on a copy of
  // the function.
  theory::BetaFunction function() {
    return [this](float t, const std::vector<float>& g) { return (*this)(t, g); };
  }

 private:
  nb::object callable_;
  // Empty as long as every call of the callable has succeeded.
  std::optional<nb::python_error> failure_;
};

// ------------------------------------------------------------------ nodes and fixed points

void init_node_class(nb::handle cls) {
  property<[](nb::handle self, Args&) -> nb::object { return py_float(node_of(self).log_scale); }>(cls, "log_scale");
  property<[](nb::handle self, Args&) -> nb::object { return py_float(node_of(self).scale); }>(cls, "scale");
  // A second name for the value that scale returns, not a separate quantity.
  property<[](nb::handle self, Args&) -> nb::object { return py_float(node_of(self).scale); }>(cls,
                                                                                              "narrative_depth");
  // Each access makes a new list, so node.couplings.append(x) changes the list but not the node.
  property<[](nb::handle self, Args&) -> nb::object { return float_list(node_of(self).couplings); }>(cls,
                                                                                                    "couplings");
  property<[](nb::handle self, Args&) -> nb::object { return float_list(node_of(self).beta); }>(cls, "beta");
  // A method rather than a property, so Python must call it, unlike beta above.
  method<[](nb::handle self, Args&) -> nb::object { return py_float(node_of(self).beta_norm()); }>(
      cls, "beta_norm", "($self)");
}

// Offers the same scale and coupling getters as a node, including the second name for scale, but
// neither beta nor beta_norm.
void init_fixed_point_class(nb::handle cls) {
  property<[](nb::handle self, Args&) -> nb::object { return py_float(point_of(self).log_scale); }>(cls,
                                                                                                   "log_scale");
  property<[](nb::handle self, Args&) -> nb::object { return py_float(point_of(self).scale); }>(cls, "scale");
  property<[](nb::handle self, Args&) -> nb::object { return py_float(point_of(self).scale); }>(cls,
                                                                                               "narrative_depth");
  property<[](nb::handle self, Args&) -> nb::object { return float_list(point_of(self).couplings); }>(cls,
                                                                                                     "couplings");
}

// ------------------------------------------------------------------ the lattice

nb::object new_with_beta(nb::handle, Args& a) {
  const float log_start = to_f32(a[0], "log_start");
  const float log_step = to_f32(a[1], "log_step");
  const size_t steps = to_usize(a[2], "steps");
  // The numbers and roots are converted before the callable is wrapped, so a bad one raises before
  // beta has run at all.
  std::vector<float> roots = fracconv::to_real_list(a[3], "root_couplings");
  PythonBeta beta(a[4]);
  // The build is an argument of finish, so it has run to its end, with every call of beta, before
  // finish looks at the kept failure. The local beta outlives both.
  return beta.finish(RgFlowLattice::new_with_beta(log_start, log_step, steps, std::move(roots), beta.function()));
}

// Follows the same path as new_with_beta, with a grid argument in place of log_start, log_step and
// steps.
nb::object from_mellin_grid(nb::handle, Args& a) {
  const frac::MellinLogGrid& grid = grid_arg(a[0], "grid");
  std::vector<float> roots = fracconv::to_real_list(a[1], "root_couplings");
  PythonBeta beta(a[2]);
  return beta.finish(RgFlowLattice::from_mellin_grid(grid, std::move(roots), beta.function()));
}

// Python calls this slot directly, so an error has to be reported by setting the exception and
// returning -1. That is why it does not use lattice_of, which throws.
Py_ssize_t lattice_length(PyObject* self) {
  auto* p = instance_of<PyRgFlowLattice>(self);
  if (!p) {
    PyErr_SetString(PyExc_TypeError, "RgFlowLattice is not initialised");
    return -1;
  }
  return static_cast<Py_ssize_t>(p->lattice.len());
}

void init_lattice_class(nb::handle cls) {
  static_method<new_with_beta>(cls, "new_with_beta", "(log_start, log_step, steps, root_couplings, beta)");
  static_method<from_mellin_grid>(cls, "from_mellin_grid", "(grid, root_couplings, beta)");
  method<[](nb::handle self, Args&) -> nb::object {
    // Every call copies the nodes into new Python objects, so two calls return equal content but
    // distinct instances.
    return object_list(lattice_of(self).nodes,
                       [](const RgFlowNode& n) { return make_instance<PyRgFlowNode>(PyRgFlowNode{n}); });
  }>(cls, "nodes", "($self)");
  method<[](nb::handle self, Args& a) -> nb::object {
    const float tolerance = to_f32(a[0], "tolerance");
    // The native result is a temporary; it lives until object_list has copied the last point into
    // its wrapper.
    return object_list(lattice_of(self).fixed_points(tolerance), [](const ScaleFixedPoint& p) {
      return make_instance<PyScaleFixedPoint>(PyScaleFixedPoint{p});
    });
  }>(cls, "fixed_points", "($self, tolerance)");
  method<[](nb::handle self, Args&) -> nb::object {
    const auto& series = lattice_of(self).mellin_series;
    // A lattice without a series gives None, which Python can tell from an empty list.
    return series ? complex_list(*series) : nb::none();
  }>(cls, "mellin_series", "($self)");
  method<[](nb::handle self, Args& a) -> nb::object {
    const frac::Complex s = fracconv::to_complex(a[0], "s");
    // A failed evaluation becomes a ValueError carrying the native error's message.
    return py_complex(theory_unwrap(lattice_of(self).evaluate_mellin(s)));
  }>(cls, "evaluate_mellin", "($self, s)");
  method<[](nb::handle self, Args& a) -> nb::object {
    const std::vector<frac::Complex> s = fracconv::to_complex_list(a[0], "s_values");
    // The result is unwrapped as a whole, so a failure raises for the entire batch and no partial
    // list is returned.
    return complex_list(theory_unwrap(lattice_of(self).evaluate_mellin_many(s)));
  }>(cls, "evaluate_mellin_many", "($self, s_values)");
  // Reports the same count as the length slot behind Python's len(). That slot also decides truth
  // value, so an empty lattice is false in an if.
  method<[](nb::handle self, Args&) -> nb::object { return nb::int_(lattice_of(self).len()); }>(cls, "len",
                                                                                                "($self)");
  method<[](nb::handle self, Args&) -> nb::object { return nb::bool_(lattice_of(self).is_empty()); }>(
      cls, "is_empty", "($self)");
  property<[](nb::handle self, Args&) -> nb::object { return py_float(lattice_of(self).log_start); }>(cls,
                                                                                                     "log_start");
  property<[](nb::handle self, Args&) -> nb::object { return py_float(lattice_of(self).log_step); }>(cls,
                                                                                                    "log_step");
}

}  // namespace

void register_rg_lattice_classes(nb::handle m) {
  // Adds len() support to the lattice alone; the zero entry ends the table. It is passed through
  // no_constructor_slots so that the class gets the length slot and still has no constructor.
  static const PyType_Slot length_slot[] = {{Py_mp_length, reinterpret_cast<void*>(&lattice_length)}, {0, nullptr}};
  add(m, "RgFlowNode", class_once<PyRgFlowNode>(kNodeSpec, init_node_class, no_constructor_slots()));
  add(m, "ScaleFixedPoint", class_once<PyScaleFixedPoint>(kFixedPointSpec, init_fixed_point_class, no_constructor_slots()));
  add(m, "RgFlowLattice",
      class_once<PyRgFlowLattice>(kLatticeSpec, init_lattice_class, no_constructor_slots(length_slot)));
}

}  // namespace qn::py
