// The RG flow face of the theory area: resonance profiles and builders, the
// operator model with its propagation, and the beta-driven lattices. Every
// call holds the interpreter lock throughout; objects may be used from any
// thread.
#pragma once

#include <Python.h>

#include <expected>
#include <string>
#include <utility>

#include "python/frame/errors.h"
#include "python/frame/frame.h"

namespace qn::py {

inline constexpr const char* kTheoryModulePath = "quenlith.theory";

// The value inside `self`, or TypeError when it is not an initialised instance.
template <class T>
T& theory_self(nb::handle self, const char* class_name) {
  if (T* p = instance_of<T>(self)) return *p;
  throw_type_error(std::string(class_name) + " is not initialised");
}

// A new list holding make(item) for every item.
template <class Seq, class Make>
nb::object object_list(const Seq& items, Make&& make) {
  PyObject* list = PyList_New(0);
  if (!list) throw_pending();
  nb::object owned = nb::steal(list);
  for (const auto& item : items) {
    nb::object value = make(item);
    if (PyList_Append(list, value.ptr()) != 0) throw_pending();
  }
  return owned;
}

// ValueError with the error's display text.
template <class T, class E>
T theory_unwrap(std::expected<T, E>&& r) {
  if (!r) throw_value_error(r.error().message());
  return std::move(*r);
}

// Defined in rg_model.cpp: gaussian_resonance and breathing_resonance; then
// ResonanceProfile, RGOperator, RGFlowTrajectory, RGFlowSolution, RGFlowModel.
void register_rg_functions(nb::handle m);
void register_rg_model_classes(nb::handle m);
// Defined in rg_lattice.cpp: RgFlowNode, ScaleFixedPoint, RgFlowLattice.
void register_rg_lattice_classes(nb::handle m);

}  // namespace qn::py
