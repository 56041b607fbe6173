// Registration of the module state file functions of the nn submodule.
#pragma once

#include <nanobind/nanobind.h>

namespace qn::py {

namespace nb = nanobind;

void register_state_file_functions(nb::handle nn);

}  // namespace qn::py
