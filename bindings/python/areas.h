// Registration steps of the binding areas, run by module.cpp in a fixed order.
// Each takes the top-level module and puts its area's names on it.
#pragma once

#include <nanobind/nanobind.h>

namespace qn::py {

namespace nb = nanobind;

void register_tensor_bindings(nb::handle m);
void register_compat_module(nb::handle m);
void register_pure(nb::handle m);
void register_planner(nb::handle m);
void register_vellixk_module(nb::handle m);
void register_psi_module(nb::handle m);
void register_text_module(nb::handle m);
void register_hpo_module(nb::handle m);
void register_inference(nb::handle m);
void register_frac_module(nb::handle m);
void register_scale_stack_module(nb::handle m);
void register_trainer_bindings(nb::handle m);
void register_vision(nb::handle m);
void register_robotics_module(nb::handle m);
void register_zspace_module(nb::handle m);
void register_elliptic(nb::handle m);
void register_theory(nb::handle m);
void register_qr_module(nb::handle m);
void register_julia_module(nb::handle m);
void register_nn_module(nb::handle m);
void register_vellix_rl_module(nb::handle m);
void register_rec_module(nb::handle m);
void register_telemetry_module(nb::handle m);
void register_plugin_module(nb::handle m);
void register_ops_module(nb::handle m);

// Submodules the module body creates and hands to their areas.
void populate_sot_module(nb::handle sot);
void register_export_module(nb::handle export_module);
void register_selfsup_module(nb::handle selfsup);
void register_dataset_module(nb::handle m);

// The nine top-level functions (set_global_seed, golden_angle, ...).
void register_root_functions(nb::handle m);

}  // namespace qn::py
