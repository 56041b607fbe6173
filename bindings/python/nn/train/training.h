// Registration of the loss classes, the nn ModuleTrainer class and the
// training value classes (RoundtableConfig, RoundtableSchedule, EpochStats),
// and the pieces the trainer's epoch methods share.
#pragma once

#include <functional>

#include <nanobind/nanobind.h>

#include "nn/module/gradient_bands.h"
#include "nn/train/epoch.h"
#include "python/frame/borrow.h"

namespace qn::nn {
class Loss;
class ModuleTrainer;
}  // namespace qn::nn

namespace qn::py {

namespace nb = nanobind;

void register_loss_classes(nb::handle nn);
void register_nn_module_trainer_class(nb::handle nn);
void register_roundtable_classes(nb::handle nn);
void register_epoch_stats_class(nb::handle nn);

// A RoundtableSchedule argument, borrowed shared while the value lives; any
// other object raises the argument TypeError naming `name`.
class ScheduleArg {
 public:
  ScheduleArg(nb::handle value, const char* name);
  const nn::RoundtableSchedule& schedule() const { return *schedule_; }

 private:
  const nn::RoundtableSchedule* schedule_;
  SharedBorrow borrow_;
};

// Runs `op` with the loss of `obj`, one of the six loss classes tested in
// their fixed order: thread check, exclusive borrow (a conflict raises the
// panic exception "Already borrowed"), then `op`. TypeError "loss must be a
// quenlith.nn loss (supported: ...)" when `obj` is of none of them.
void dispatch_nn_loss(nb::handle obj, const std::function<void(const nn::Loss&)>& op);

// The trainer's metric dicts (None while the trainer holds nothing to report).
nb::object spectral_metrics_dict(const nn::ModuleTrainer& trainer);
nb::object curvature_metrics_dict(const nn::ModuleTrainer& trainer);

// The batch list of a `batches` argument: any iterable of (input, target)
// tuples of Tensor objects, read whole; each pair shares its tensors'
// storage. The iteration's own errors pass unchanged; an item that is no
// tuple (or holds a non-Tensor) raises TypeError, a tuple of another length
// ValueError; an exclusively borrowed tensor the panic exception.
nn::BatchList collect_batches(nb::handle batches);

// The 30-key tensor-backend report dict of an epoch's counters.
nb::object tensor_backend_report_dict(const nn::TensorBackendTotals& totals);

}  // namespace qn::py
