// The SoT-3D plan bindings shared by the sot submodule and the top level: the
// golden-constant function objects (one object each, registered in both
// places), plan wrapping and the top-level plan batch function.
#pragma once

#include <nanobind/nanobind.h>

#include "theory/sot_plan.h"

namespace qn::py {

namespace nb = nanobind;

// The one `golden_angle()` / `golden_ratio()` function object of the process.
// It is created on the first call and reports the `__name__` of the module
// given then as its `__module__`; later calls return the same object.
nb::object golden_angle_function(nb::handle module);
nb::object golden_ratio_function(nb::handle module);

// A new Python SoT3DPlan owning `plan` (the class is created when needed).
nb::object wrap_plan(theory::SoT3DPlan plan);

// Adds `generate_plan_batch_ex` to the top-level module.
void register_plan_batch_function(nb::handle m);

}  // namespace qn::py
