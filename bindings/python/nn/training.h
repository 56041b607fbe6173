// Registration of the loss classes and of the nn ModuleTrainer class.
#pragma once

#include <nanobind/nanobind.h>

namespace qn::py {

namespace nb = nanobind;

void register_loss_classes(nb::handle nn);
void register_nn_module_trainer_class(nb::handle nn);

}  // namespace qn::py
