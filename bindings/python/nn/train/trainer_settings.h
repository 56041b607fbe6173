// The settings classes of quenlith.nn that a ModuleTrainer copies when it is
// handed one: SoftLogicConfig, CurvatureScheduler (with the CurvatureDecision
// of its observations) and SpectralLearningRatePolicy. Each object holds one
// core record; the trainer and the object never share state.
#pragma once

#include <nanobind/nanobind.h>

#include "nn/train/curvature_scheduler.h"
#include "nn/train/softlogic.h"
#include "nn/train/spectral_policy.h"

namespace qn::py {

namespace nb = nanobind;

// A new SoftLogicConfig object holding `config` as it is.
nb::object wrap_softlogic_config(const nn::SoftLogicConfig& config);

// Copies of the record inside an argument of the class: the argument TypeError
// naming `name` for an object of another class, the owner-thread check (the
// panic exception), and the object's shared borrow while it is copied.
nn::SoftLogicConfig softlogic_config_arg(nb::handle value, const char* name);
nn::CurvatureScheduler curvature_scheduler_arg(nb::handle value, const char* name);
nn::SpectralLearningRatePolicy spectral_policy_arg(nb::handle value, const char* name);

// Adds the four classes to the nn submodule.
void register_trainer_settings_classes(nb::handle nn);

}  // namespace qn::py
