// The object behind the ModuleTrainer class of quenlith.nn, for the sources
// that add its methods: module_trainer.cpp (construction, state, per-module
// operations) and the theme sources registered from its class set-up.
#pragma once

#include <string>

#include <nanobind/nanobind.h>

#include "nn/train/module_trainer.h"
#include "python/frame/borrow.h"
#include "python/frame/thread_bound.h"

namespace qn::py {

namespace nb = nanobind;

struct PyNnModuleTrainer {
  nn::ModuleTrainer trainer;
  std::string requested_backend;
  std::string effective_backend;
  ThreadBound owner;
  BorrowFlag borrow;
};

inline constexpr const char* kNnModuleTrainerTypePath = "quenlith::nn::PyNnModuleTrainer";

// The trainer inside `self` (a method's receiver) after the owner-thread check
// (the panic exception from a foreign thread).
PyNnModuleTrainer& nn_trainer_self(nb::handle self);

// The settings methods and properties: the switches of realgrad, clipping,
// text infusion, soft logic, desire bridges, curvature scheduler, spectral
// policy and the trace coherence bridge (trainer_switches.cpp).
void add_trainer_settings_methods(nb::handle cls);
// roundtable and the metric methods (roundtable.cpp).
void add_trainer_roundtable_methods(nb::handle cls);
// train_epoch, evaluate_epoch and train_epochs (training.cpp).
void add_trainer_epoch_methods(nb::handle cls);

}  // namespace qn::py
