// ResonanceProfile, RGOperator, RGFlowTrajectory, RGFlowSolution, RGFlowModel
// and the two resonance builders. Only RGFlowModel changes after construction:
// register_operator and assigning damping take its exclusive borrow, every
// other method a shared one.
#include <Python.h>

#include <optional>
#include <string>
#include <utility>

#include "frac/mellin.h"
#include "python/frac/classes.h"
#include "python/frac/convert.h"
#include "python/frame/borrow.h"
#include "python/frame/convert.h"
#include "python/theory/rg_flow.h"
#include "theory/renormalization_flow.h"

namespace qn::py {

namespace {

using fracconv::py_complex;
using fracconv::to_complex;
using theory::RGFlowModel;
using theory::RGFlowSolution;
using theory::RGFlowTrajectory;
using theory::RGOperator;
using theory::ResonanceProfile;

// The profile is held by value, so the wrapper owns it for as long as the Python object lives.
// There is no borrow flag, since the accessor below hands out only const references.
struct PyResonanceProfile {
  ResonanceProfile profile;
};
struct PyRGOperator {
  RGOperator op;
};
struct PyRGFlowTrajectory {
  RGFlowTrajectory trajectory;
};
struct PyRGFlowSolution {
  RGFlowSolution solution;
};
// Holder for the one mutable class here. Code that touches model must first take a shared or
// exclusive borrow on the flag beside it, because model_of itself returns a plain mutable
// reference and checks nothing.
struct PyRGFlowModel {
  // Takes the model by value and moves it in, while the borrow flag starts in its default state.
  // Both model_init and wrap_model pass a bare RGFlowModel and rely on this constructor.
  explicit PyRGFlowModel(RGFlowModel m) : model(std::move(m)) {}
  RGFlowModel model;
  BorrowFlag borrow;
};

const ClassSpec kProfileSpec{"ResonanceProfile", kTheoryModulePath, "(grid, pole, residue)"};
// The position of each name here is the index operator_init reads from its arguments. The two
// optional entries must agree with its fallbacks: index 3 gives 0.0f and index 4 gives no
// resonance.
const ClassSpec kOperatorSpec{"RGOperator", kTheoryModulePath,
                              "(name, scaling_dimension, initial_coupling, nonlinear_feedback=0.0, resonance=None)"};
// There is no signature because Python code cannot construct this class. Instances come from
// wrap_trajectory, through the solution's trajectories and trajectory members.
const ClassSpec kTrajectorySpec{"RGFlowTrajectory", kTheoryModulePath, nullptr};
const ClassSpec kSolutionSpec{"RGFlowSolution", kTheoryModulePath, nullptr};
const ClassSpec kModelSpec{"RGFlowModel", kTheoryModulePath, "(log_start, log_step, depth)"};

// The returned reference points into the Python object, so it is valid only while self is alive.
// The other accessors below work the same way.
const ResonanceProfile& profile_of(nb::handle self) {
  return theory_self<PyResonanceProfile>(self, "ResonanceProfile").profile;
}
const RGOperator& operator_of(nb::handle self) { return theory_self<PyRGOperator>(self, "RGOperator").op; }
const RGFlowTrajectory& trajectory_of(nb::handle self) {
  return theory_self<PyRGFlowTrajectory>(self, "RGFlowTrajectory").trajectory;
}
const RGFlowSolution& solution_of(nb::handle self) {
  return theory_self<PyRGFlowSolution>(self, "RGFlowSolution").solution;
}
// Returns a mutable reference without taking a borrow. Callers must create a SharedBorrow or
// ExclusiveBorrow on obj.borrow before they touch obj.model.
PyRGFlowModel& model_of(nb::handle self) { return theory_self<PyRGFlowModel>(self, "RGFlowModel"); }

// An argument that must be an instance of T.
template <class T>
T& instance_arg(nb::handle value, const char* name, const char* class_name) {
  // The result refers to the value inside the argument object, so a caller that keeps the value
  // must copy it. A mismatch names the parameter, the type received and the class wanted, as in
  // "'int' object cannot be converted to 'ResonanceProfile'".
  if (T* p = instance_of<T>(value)) return *p;
  throw_argument_error(name, "'" + py_type_name(value) + "' object cannot be converted to '" + class_name + "'");
}

// The wrap helpers take their value by copy or move and store it in a new Python object, so the
// result does not depend on the record it came from.
nb::object wrap_profile(ResonanceProfile p) { return make_instance<PyResonanceProfile>(PyResonanceProfile{std::move(p)}); }
nb::object wrap_operator(RGOperator op) { return make_instance<PyRGOperator>(PyRGOperator{std::move(op)}); }
nb::object wrap_trajectory(RGFlowTrajectory t) {
  return make_instance<PyRGFlowTrajectory>(PyRGFlowTrajectory{std::move(t)});
}

// Widening float to double is exact, so Python sees the stored single-precision value. A coupling
// given as 0.1 reads back as 0.10000000149011612.
nb::object py_float(float v) { return nb::float_(static_cast<double>(v)); }

// ------------------------------------------------------------------ functions

nb::object gaussian_resonance(nb::handle, Args& a) {
  // Arguments are converted in signature order, so when several are bad the error names the first
  // one.
  const float log_start = to_f32(a[0], "log_start");
  const float log_step = to_f32(a[1], "log_step");
  const size_t len = to_usize(a[2], "len");
  const float center = to_f32(a[3], "center");
  const float bandwidth = to_f32(a[4], "bandwidth");
  const float amplitude = to_f32(a[5], "amplitude");
  // The builder can refuse its input, and theory_unwrap turns that failure into a Python exception
  // before any profile is wrapped.
  return wrap_profile(theory_unwrap(theory::gaussian_resonance(log_start, log_step, len, center, bandwidth, amplitude)));
}

nb::object breathing_resonance(nb::handle, Args& a) {
  const frac::MellinLogGrid& grid = grid_arg(a[0], "grid");
  const frac::Complex pole = to_complex(a[1], "pole");
  const float phase = to_f32(a[2], "phase");
  const float strength = to_f32(a[3], "strength");
  // This builder returns a profile directly and not a result that may hold an error, so there is
  // nothing to unwrap.
  return wrap_profile(theory::breathing_resonance(grid, pole, phase, strength));
}

// ------------------------------------------------------------------ ResonanceProfile

nb::object profile_init(nb::handle self, Args& a) {
  const frac::MellinLogGrid& grid = grid_arg(a[0], "grid");
  const frac::Complex pole = to_complex(a[1], "pole");
  const frac::Complex residue = to_complex(a[2], "residue");
  // The conversions and create both finish before construct_in_place is entered, so an exception
  // from either leaves self without a stored profile.
  construct_in_place<PyResonanceProfile>(self, PyResonanceProfile{ResonanceProfile::create(grid, pole, residue)});
  return nb::none();
}

void init_profile_class(nb::handle cls) {
  method<[](nb::handle self, Args& a) -> nb::object {
    const float log_scale = to_f32(a[0], "log_scale");
    // The unwrap comes first, so a scale that evaluate rejects raises an exception and no complex
    // number is built.
    return py_complex(theory_unwrap(profile_of(self).evaluate(log_scale)));
  }>(cls, "evaluate", "($self, log_scale)");
}

// ------------------------------------------------------------------ RGOperator

std::optional<ResonanceProfile> optional_profile(const Args& a, size_t i, const char* name) {
  // An argument that was not given yields an empty optional, while one of the wrong type still
  // raises an error. The return copies the profile out of the argument, so the new operator keeps
  // no reference to the Python object.
  if (!a.present(i)) return std::nullopt;
  return instance_arg<PyResonanceProfile>(a[i], name, "ResonanceProfile").profile;
}

nb::object operator_init(nb::handle self, Args& a) {
  std::string name = to_string(a[0], "name");
  const float dimension = to_f32(a[1], "scaling_dimension");
  const float initial = to_f32(a[2], "initial_coupling");
  // The fallback repeats the nonlinear_feedback=0.0 shown in kOperatorSpec. Change both together,
  // or the documented default will be false.
  const float feedback = arg_f32(a, 3, 0.0f);
  std::optional<ResonanceProfile> resonance = optional_profile(a, 4, "resonance");
  // The name and the resonance are locals not used again, so they are moved into create. As in
  // profile_init, self is filled only after everything before it has succeeded.
  construct_in_place<PyRGOperator>(
      self, PyRGOperator{RGOperator::create(std::move(name), dimension, initial, feedback, std::move(resonance))});
  return nb::none();
}

void init_operator_class(nb::handle cls) {
  // Passing the length along with the pointer keeps a name whole even if it contains a zero byte.
  property<[](nb::handle self, Args&) -> nb::object { return nb::str(operator_of(self).name.data(), operator_of(self).name.size()); }>(cls, "name");
  property<[](nb::handle self, Args&) -> nb::object { return py_float(operator_of(self).scaling_dimension); }>(
      cls, "scaling_dimension");
  property<[](nb::handle self, Args&) -> nb::object { return py_float(operator_of(self).initial_coupling); }>(
      cls, "initial_coupling");
  property<[](nb::handle self, Args&) -> nb::object { return py_float(operator_of(self).nonlinear_feedback); }>(
      cls, "nonlinear_feedback");
  method<[](nb::handle self, Args& a) -> nb::object {
    const ResonanceProfile& p = instance_arg<PyResonanceProfile>(a[0], "resonance", "ResonanceProfile").profile;
    // operator_of gives a const operator, so self keeps its old resonance. The caller must use the
    // returned operator, as calling this for its effect alone does nothing.
    return wrap_operator(operator_of(self).with_resonance(p));
  }>(cls, "with_resonance", "($self, resonance)");
}

// ------------------------------------------------------------------ RGFlowTrajectory, RGFlowSolution

void init_trajectory_class(nb::handle cls) {
  property<[](nb::handle self, Args&) -> nb::object { return nb::str(trajectory_of(self).name.data(), trajectory_of(self).name.size()); }>(cls,
                                                                                                          "name");
  property<[](nb::handle self, Args&) -> nb::object { return float_list(trajectory_of(self).values); }>(cls,
                                                                                                       "values");
  method<[](nb::handle self, Args& a) -> nb::object {
    const size_t index = to_usize(a[0], "index");
    const std::optional<float> v = trajectory_of(self).at(index);
    // An index for which at returns no value gives None and not an IndexError, so Python callers
    // must test the result.
    return v ? py_float(*v) : nb::none();
  }>(cls, "at", "($self, index)");
}

void init_solution_class(nb::handle cls) {
  property<[](nb::handle self, Args&) -> nb::object { return float_list(solution_of(self).lattice); }>(cls,
                                                                                                      "lattice");
  property<[](nb::handle self, Args&) -> nb::object {
    // Each element is copied when it is passed to wrap_trajectory by value. Every read of the
    // property therefore builds a new list of new objects, so Python code that loops should read
    // it once and keep the list.
    return object_list(solution_of(self).trajectories, [](const RGFlowTrajectory& t) { return wrap_trajectory(t); });
  }>(cls, "trajectories");
  method<[](nb::handle self, Args& a) -> nb::object {
    const std::string name = to_string(a[0], "name");
    std::optional<RGFlowTrajectory> t = solution_of(self).trajectory(name);
    // A name that is not found gives None. The move is sound because t is a local optional holding
    // its own trajectory, not a view into the solution.
    return t ? wrap_trajectory(std::move(*t)) : nb::none();
  }>(cls, "trajectory", "($self, name)");
}

// ------------------------------------------------------------------ RGFlowModel

nb::object model_init(nb::handle self, Args& a) {
  const float log_start = to_f32(a[0], "log_start");
  const float log_step = to_f32(a[1], "log_step");
  const size_t depth = to_usize(a[2], "depth");
  // An error from create is raised before the holder is built, so no model object with rejected
  // grid values comes into being.
  construct_in_place<PyRGFlowModel>(self, theory_unwrap(RGFlowModel::create(log_start, log_step, depth)));
  return nb::none();
}

// Passing the bare model gives the new object a fresh borrow flag of its own.
nb::object wrap_model(RGFlowModel m) { return make_instance<PyRGFlowModel>(std::move(m)); }

// A method body run under a shared borrow of the model.
template <class Fn>
nb::object read_model(nb::handle self, Fn&& fn) {
  PyRGFlowModel& obj = model_of(self);
  // The borrow lasts until fn has returned, so it also covers the building of any Python list.
  // Results must not refer into the model, because the borrow ends when this function returns.
  SharedBorrow borrow(obj.borrow);
  // The cast to const stops fn from calling a mutating member while it holds only a shared borrow.
  return fn(static_cast<const RGFlowModel&>(obj.model));
}

void set_damping(nb::handle self, nb::handle value) {
  // The value is converted before the borrow is taken, so a bad value raises with the model
  // unchanged and not borrowed.
  const float v = to_f32(value, "value");
  PyRGFlowModel& obj = model_of(self);
  ExclusiveBorrow borrow(obj.borrow);
  obj.model.set_damping(v);
}

void init_model_class(nb::handle cls) {
  static_method<[](nb::handle, Args& a) -> nb::object {
    // The whole Python sequence is converted to native numbers first, so from_lattice never sees
    // Python objects. It may still reject the values, which raises here.
    return wrap_model(theory_unwrap(RGFlowModel::from_lattice(fracconv::to_real_list(a[0], "lattice"))));
  }>(cls, "from_lattice", "(lattice)");
  static_method<[](nb::handle, Args& a) -> nb::object {
    const size_t depth = to_usize(a[0], "depth");
    const float start = to_f32(a[1], "start");
    return wrap_model(theory_unwrap(RGFlowModel::narrative_depth(depth, start)));
  }>(cls, "narrative_depth", "(depth, start)");
  property<[](nb::handle self, Args&) -> nb::object {
    return read_model(self, [](const RGFlowModel& m) { return float_list(m.lattice()); });
  }>(cls, "lattice");
  property_rw<[](nb::handle self, Args&) -> nb::object {
    return read_model(self, [](const RGFlowModel& m) { return py_float(m.damping()); });
  }, &set_damping>(cls, "damping");
  method<[](nb::handle self, Args& a) -> nb::object {
    // This copies the operator, so the Python object stays usable and can be registered with other
    // models too. The type check and the copy come before the exclusive borrow, which then covers
    // only the change itself.
    RGOperator op = instance_arg<PyRGOperator>(a[0], "operator", "RGOperator").op;
    PyRGFlowModel& obj = model_of(self);
    ExclusiveBorrow borrow(obj.borrow);
    obj.model.register_operator(std::move(op));
    return nb::none();
  }>(cls, "register_operator", "($self, operator)");
  method<[](nb::handle self, Args&) -> nb::object {
    return read_model(self, [](const RGFlowModel& m) {
      // Operators are copied out while the shared borrow is held, so the returned list is a
      // snapshot. Operators registered later do not appear in it.
      return object_list(m.operators(), [](const RGOperator& op) { return wrap_operator(op); });
    });
  }>(cls, "operators", "($self)");
  method<[](nb::handle self, Args&) -> nb::object {
    return read_model(self, [](const RGFlowModel& m) {
      // The whole computation runs under the shared borrow, so the operators and damping cannot
      // change under it. The solution is stored by value and stays usable after the model changes
      // or is gone.
      return make_instance<PyRGFlowSolution>(PyRGFlowSolution{theory_unwrap(theory::rg_flow_propagate(m))});
    });
  }>(cls, "propagate", "($self)");
  method<[](nb::handle self, Args& a) -> nb::object {
    const float coupling = to_f32(a[0], "coupling");
    const size_t index = to_usize(a[1], "operator_index");
    const float log_scale = to_f32(a[2], "log_scale");
    // Capturing by reference is sound because read_model calls the lambda before it returns, while
    // the three converted locals are still alive.
    return read_model(self, [&](const RGFlowModel& m) {
      return py_float(theory_unwrap(m.sample_beta(coupling, index, log_scale)));
    });
  }>(cls, "sample_beta", "($self, coupling, operator_index, log_scale)");
}

}  // namespace

void register_rg_functions(nb::handle m) {
  def<gaussian_resonance>(m, "gaussian_resonance", "(log_start, log_step, len, center, bandwidth, amplitude)");
  def<breathing_resonance>(m, "breathing_resonance", "(grid, pole, phase, strength)");
}

void register_rg_model_classes(nb::handle m) {
  // The same signature string goes into the class spec and the init slot. Reordering its
  // parameters means changing the indices read in the matching init function as well.
  add(m, "ResonanceProfile",
      class_once<PyResonanceProfile>(kProfileSpec, init_profile_class, init_slot<profile_init>(kProfileSpec.text_signature)));
  add(m, "RGOperator",
      class_once<PyRGOperator>(kOperatorSpec, init_operator_class, init_slot<operator_init>(kOperatorSpec.text_signature)));
  // The trajectory and solution classes get no_constructor_slots, in line with their null
  // signatures.
  add(m, "RGFlowTrajectory", class_once<PyRGFlowTrajectory>(kTrajectorySpec, init_trajectory_class, no_constructor_slots()));
  add(m, "RGFlowSolution", class_once<PyRGFlowSolution>(kSolutionSpec, init_solution_class, no_constructor_slots()));
  add(m, "RGFlowModel",
      class_once<PyRGFlowModel>(kModelSpec, init_model_class, init_slot<model_init>(kModelSpec.text_signature)));
}

}  // namespace qn::py
