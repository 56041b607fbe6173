// Training from Python: the EpochStats class with its dicts, batch
// collection, the failure fold and the ModuleTrainer methods train_epoch,
// evaluate_epoch and train_epochs.
//
// An epoch method borrows the trainer exclusively, converts its arguments,
// collects every batch (the whole iterable is read first: an endless
// generator never returns), then finds the loss and the module and runs the
// trainer core. The interpreter lock is held throughout, except while the
// epoch waits for another thread's epoch to finish its op-metadata capture.
// The failure fold turns every Exception raised inside the loss dispatch (the
// module dispatch's errors, the core's converted errors) into one
// RuntimeError "<type>: <text>"; a BaseException that is no Exception (the
// panic exception, KeyboardInterrupt, SystemExit) passes unchanged.
//
// Kept as the trainer core does it: evaluate_epoch leaves the module in
// training mode, whatever mode it was in; a failed run keeps the updates of
// the batches and epochs before the failure and restores nothing.
#include <Python.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "nn/losses/loss.h"
#include "nn/train/metrics/op_meta_capture.h"
#include "nn/train/epoch.h"
#include "nn/train/module_trainer.h"
#include "python/frame/borrow.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "python/frame/gil.h"
#include "python/frame/interrupt.h"
#include "python/frame/thread_bound.h"
#include "python/nn/module/dispatch.h"
#include "python/nn/module/layer.h"
#include "python/nn/train/module_trainer.h"
#include "python/nn/train/training.h"
#include "python/tensor/object.h"
#include "util/fmt_float.h"

namespace qn::py {

namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// part / total in double precision, None for a zero total.
nb::object rate(std::uint64_t part, std::uint64_t total) {
  if (total == 0) return nb::none();
  return float_object(static_cast<double>(part) / static_cast<double>(total));
}

// A pair of counters with their saturated total and both rates, under
// "<prefix>_total", "<prefix>_hit_rate" and "<prefix>_<second>_rate".
void put_pair(nb::dict& d, const char* hits_key, std::uint64_t hits, const char* fallbacks_key,
              std::uint64_t fallbacks, const char* total_key, const char* hit_rate_key,
              const char* fallback_rate_key) {
  const std::uint64_t total = saturating_add(hits, fallbacks);
  d[hits_key] = uint_object(hits);
  d[fallbacks_key] = uint_object(fallbacks);
  d[total_key] = uint_object(total);
  d[hit_rate_key] = rate(hits, total);
  d[fallback_rate_key] = rate(fallbacks, total);
}

}  // namespace

nb::object tensor_backend_report_dict(const nn::TensorBackendTotals& t) {
  nb::dict d = new_dict();
  const std::pair<const char*, std::uint64_t> counters[] = {
      {"ops_total", t.ops_total},
      {"fallbacks", t.fallbacks},
      {"meta_events", t.meta_events},
      {"meta_non_finite_sentinels", t.meta_non_finite_sentinels},
      {"backend_wgpu", t.backend_wgpu},
      {"backend_cuda", t.backend_cuda},
      {"backend_hip", t.backend_hip},
      {"backend_cpu", t.backend_cpu},
      {"backend_cpu_simd", t.backend_cpu_simd},
      {"backend_f64_cpu", t.backend_f64_cpu},
      {"backend_faer", t.backend_faer},
      {"backend_naive", t.backend_naive},
      {"backend_other", t.backend_other},
      {"kernel_backend_wgpu_dense", t.kernel_backend_wgpu_dense},
      {"kernel_backend_simd", t.kernel_backend_simd},
      {"kernel_backend_other", t.kernel_backend_other},
  };
  for (const auto& [key, value] : counters) d[key] = uint_object(value);
  put_pair(d, "requested_wgpu_hits", t.requested_wgpu_hits, "requested_wgpu_runtime_fallbacks",
           t.requested_wgpu_runtime_fallbacks, "requested_wgpu_total", "requested_wgpu_hit_rate",
           "requested_wgpu_runtime_fallback_rate");
  put_pair(d, "requested_wgpu_component_hits", t.requested_wgpu_component_hits, "requested_wgpu_component_fallbacks",
           t.requested_wgpu_component_fallbacks, "requested_wgpu_component_total",
           "requested_wgpu_component_hit_rate", "requested_wgpu_component_fallback_rate");
  d["embedding_tokens"] = uint_object(t.embedding_tokens);
  d["embedding_unique_token_indices"] = uint_object(t.embedding_unique_token_indices);
  d["embedding_repeated_token_indices"] = uint_object(t.embedding_repeated_token_indices);
  d["embedding_token_repairs"] = uint_object(t.embedding_token_repairs);
  return std::move(d);
}

namespace {

constexpr const char* kStatsType = "quenlith::nn::PyEpochStats";
const ClassSpec kStatsSpec{"EpochStats", "quenlith.nn", nullptr};

struct PyEpochStats {
  explicit PyEpochStats(nn::EpochStats s) : stats(std::move(s)) {}
  nn::EpochStats stats;
  ThreadBound owner;
  BorrowFlag borrow;
};

template <class Read>
nb::object read_stats(nb::handle self, Read&& read) {
  PyEpochStats& obj = instance_or_throw<PyEpochStats>(self, "EpochStats");
  layer::check_owner(obj.owner, kStatsType);
  SharedBorrow borrow(obj.borrow);
  return read(obj.stats);
}

nb::object stats_batches(nb::handle self, Args&) {
  return read_stats(self, [](const nn::EpochStats& s) { return uint_object(s.batches); });
}
nb::object stats_total_loss(nb::handle self, Args&) {
  return read_stats(self, [](const nn::EpochStats& s) { return float_object(s.total_loss); });
}
nb::object stats_average_loss(nb::handle self, Args&) {
  return read_stats(self, [](const nn::EpochStats& s) { return float_object(s.average_loss); });
}
nb::object stats_tensor_backend(nb::handle self, Args&) {
  return read_stats(self, [](const nn::EpochStats& s) { return tensor_backend_report_dict(s.tensor_backend); });
}

PyObject* stats_repr(PyObject* self) {
  return text_slot_call([&] {
    PyEpochStats& obj = instance_or_throw<PyEpochStats>(self, "EpochStats");
    layer::check_owner(obj.owner, kStatsType);
    SharedBorrow borrow(obj.borrow);
    const nn::EpochStats& s = obj.stats;
    return "EpochStats(batches=" + std::to_string(s.batches) + ", total_loss=" +
           util::format_f32_shortest(s.total_loss) + ", average_loss=" + util::format_f32_shortest(s.average_loss) +
           ", tensor_ops_total=" + std::to_string(s.tensor_backend.ops_total) + ")";
  });
}

void init_stats_class(nb::handle cls) {
  property<stats_batches>(cls, "batches");
  property<stats_total_loss>(cls, "total_loss");
  property<stats_average_loss>(cls, "average_loss");
  property<stats_tensor_backend>(cls, "tensor_backend");
}

nb::handle stats_class() {
  static const PyType_Slot extra[] = {{Py_tp_repr, reinterpret_cast<void*>(&stats_repr)}, {0, nullptr}};
  return class_once<PyEpochStats>(kStatsSpec, init_stats_class, no_constructor_slots(extra), /*is_final=*/true);
}

nb::object stats_object(nn::EpochStats stats) {
  stats_class();
  return make_instance<PyEpochStats>(std::move(stats));
}

nb::object epoch_stats_dict(const nn::EpochStats& s) {
  nb::dict d = new_dict();
  d["batches"] = uint_object(s.batches);
  d["total_loss"] = float_object(s.total_loss);
  d["average_loss"] = float_object(s.average_loss);
  d["tensor_backend"] = tensor_backend_report_dict(s.tensor_backend);
  return std::move(d);
}

// ---- batch collection and the failure fold ---------------------------------------

// One element of a batch tuple, cloned under a shared borrow (storage shared).
tensor::Tensor clone_batch_tensor(nb::handle value, const char* name) {
  PyTensor& t = tensor_arg(value, name);
  ArgumentBorrow borrow(t.borrow, ModuleBorrow::Shared);
  return t.tensor;
}

// Runs `op`, folding an Exception it raises into TensorError::Generic
// "<type qualname>: <str()>", raised through the loss dispatch's conversion
// as RuntimeError. Other exceptions (BaseException only, C++ panics) pass.
template <class Op>
void folded(Op&& op) {
  try {
    op();
  } catch (nb::python_error& e) {
    e.restore();
    throw_pending_unless_exception();
    throw_tensor_error(tensor::TensorError::generic(take_pending_exception_text()));
  }
}

// The capture's wait hook: the interpreter lock is released while this
// thread waits for another thread's epoch.
void wait_without_gil(const std::function<void()>& wait) {
  GilRelease release(GilRelease::Kind::Wait);
  wait();
}

// The loops' stop check: a signal that arrived while the loop ran has its
// Python handler run here, between steps (on the main thread only, where the
// interpreter runs handlers; elsewhere this does nothing). An exception the
// handler raises (KeyboardInterrupt for Ctrl-C, a timeout of the caller's)
// ends the loop and is raised unchanged when it returns
// (raising_kept_interrupt), as it would be between the steps of a loop
// written in Python.
tensor::Status stop_on_signal() {
  if (!signal_handler_raised()) return {};
  return tensor::fail(tensor::TensorError::generic("interrupted by a signal handler's exception"));
}

// Runs the core loop `run(module, loss)` on the module and loss objects (the
// loss dispatch first, the module dispatch inside the failure fold) and
// returns its value. An exception kept while it ran (a signal handler's, an
// interrupt inside a callback) is raised unchanged in place of its result.
template <class Run>
auto run_epoch(nb::handle module, nb::handle loss, Run&& run) {
  using Result = std::invoke_result_t<Run&, nn::Module&, const nn::Loss&>;
  std::optional<typename Result::value_type> out;
  raising_kept_interrupt([&] {
    dispatch_nn_loss(loss, [&](const nn::Loss& l) {
      folded([&] {
        dispatch_nn_module(module, ModuleBorrow::Exclusive, [&](nn::Module& m) {
          Result result = run(m, l);
          if (!result && holds_kept_exception()) return;  // the kept exception is raised instead
          out = unwrap(std::move(result));
        });
      });
    });
    return true;
  });
  return std::move(*out);
}

// ---- the epoch methods ------------------------------------------------------------

nb::object train_epoch(nb::handle self, Args& a) {
  PyNnModuleTrainer& obj = nn_trainer_self(self);
  ExclusiveBorrow borrow(obj.borrow);
  const ScheduleArg schedule(a[3], "schedule");
  nn::BatchList batches = collect_batches(a[2]);
  return stats_object(run_epoch(a[0], a[1], [&](nn::Module& m, const nn::Loss& l) {
    return obj.trainer.train_epoch(m, l, std::move(batches), schedule.schedule(), wait_without_gil, stop_on_signal);
  }));
}

nb::object evaluate_epoch(nb::handle self, Args& a) {
  PyNnModuleTrainer& obj = nn_trainer_self(self);
  ExclusiveBorrow borrow(obj.borrow);
  nn::BatchList batches = collect_batches(a[2]);
  return stats_object(run_epoch(a[0], a[1], [&](nn::Module& m, const nn::Loss& l) {
    return obj.trainer.evaluate_epoch(m, l, std::move(batches), stop_on_signal);
  }));
}

// A non-negative integer; a negative or too large one raises OverflowError
// naming the argument.
std::uint64_t count_arg(nb::handle value, const char* name) {
  try {
    return to_u64(value, name);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_OverflowError)) throw;
    throw_overflow_error(std::string("argument '") + name + "': " + nb::str(e.value()).c_str());
  }
}

// The patience rule, as the report tells it, also holds when it fired after
// the last allowed epoch: the epochs without improvement that end the
// history (the run's wait count) exceed the patience.
bool patience_ended_run(const nn::TrainingRunReport& r, std::optional<std::uint64_t> patience) {
  if (r.stopped_early) return true;
  if (!patience) return false;
  std::uint64_t waiting = 0;
  for (auto e = r.history.rbegin(); e != r.history.rend() && !e->improved; ++e) ++waiting;
  return waiting > *patience;
}

nb::object run_report_dict(const nn::TrainingRunReport& r, std::optional<std::uint64_t> patience) {
  nb::dict d = new_dict();
  d["epochs_run"] = uint_object(r.history.size());
  const nn::EpochRecord* best = nullptr;
  if (r.best_epoch_index && *r.best_epoch_index < r.history.size()) best = &r.history[*r.best_epoch_index];
  d["best_epoch_index"] = best ? uint_object(*r.best_epoch_index) : nb::none();
  d["stopped_early"] = nb::bool_(patience_ended_run(r, patience));
  d["restored_best"] = nb::bool_(r.restored_best);
  d["best_epoch"] = best ? uint_object(best->epoch) : nb::none();
  d["best_score"] = best ? float_object(best->score) : nb::none();
  nb::list history = new_list();
  for (const nn::EpochRecord& e : r.history) {
    nb::dict entry = new_dict();
    entry["epoch"] = uint_object(e.epoch);
    entry["train"] = epoch_stats_dict(e.train);
    entry["validation"] = e.validation ? epoch_stats_dict(*e.validation) : nb::none();
    entry["score"] = float_object(e.score);
    entry["improved"] = nb::bool_(e.improved);
    history.append(entry);
  }
  d["history"] = history;
  return std::move(d);
}

// (module, loss, batches, schedule, *, epochs, validation_batches, patience,
// min_delta, shuffle_seed, restore_best)
nb::object train_epochs(nb::handle self, Args& a) {
  PyNnModuleTrainer& obj = nn_trainer_self(self);
  ExclusiveBorrow borrow(obj.borrow);
  const ScheduleArg schedule(a[3], "schedule");
  nn::TrainEpochsOptions options;
  options.epochs = a.given(4) ? count_arg(a[4], "epochs") : 1;
  const bool validate = a.present(5);
  if (a.present(6)) options.patience = count_arg(a[6], "patience");
  const float min_delta = a.given(7) ? to_f32(a[7], "min_delta") : 0.0f;
  if (a.present(8)) options.shuffle_seed = count_arg(a[8], "shuffle_seed");
  if (a.given(9)) options.restore_best = to_bool(a[9], "restore_best");
  if (!std::isfinite(min_delta)) throw_value_error("min_delta must be finite");
  const nn::BatchList batches = collect_batches(a[2]);
  if (validate) options.validation_batches = collect_batches(a[5]);
  options.min_delta = min_delta > 0.0f ? min_delta : 0.0f;
  const nn::TrainingRunReport report = run_epoch(a[0], a[1], [&](nn::Module& m, const nn::Loss& l) {
    return obj.trainer.train_epochs(m, l, batches, schedule.schedule(), options, wait_without_gil, stop_on_signal);
  });
  return run_report_dict(report, options.patience);
}

}  // namespace

nn::BatchList collect_batches(nb::handle batches) {
  nb::object iterator = nb::steal(PyObject_GetIter(batches.ptr()));
  if (!iterator.is_valid()) throw_pending();
  nn::BatchList out;
  // The length is only a hint: its ordinary errors are dropped, but an
  // interrupt (KeyboardInterrupt, SystemExit) raised while it ran is kept. It
  // may also overstate the count, so at most a first block is reserved: the
  // list grows as the items arrive.
  constexpr Py_ssize_t kReserveLimit = 4096;
  const Py_ssize_t hint = PyObject_LengthHint(batches.ptr(), 0);
  if (hint < 0) {
    drop_pending_exception();
  } else {
    out.reserve(static_cast<size_t>(std::min(hint, kReserveLimit)));
  }
  while (PyObject* next = PyIter_Next(iterator.ptr())) {
    const nb::object item = nb::steal(next);
    if (!PyTuple_Check(item.ptr())) throw_argument_error("batches", conversion_text(item, "PyTuple"));
    if (PyTuple_GET_SIZE(item.ptr()) != 2) {
      throw_value_error("expected tuple of length 2, but got tuple of length " +
                        std::to_string(PyTuple_GET_SIZE(item.ptr())));
    }
    tensor::Tensor input = clone_batch_tensor(PyTuple_GET_ITEM(item.ptr(), 0), "input");
    tensor::Tensor target = clone_batch_tensor(PyTuple_GET_ITEM(item.ptr(), 1), "target");
    out.emplace_back(std::move(input), std::move(target));
  }
  if (PyErr_Occurred()) throw_pending();
  return out;
}

void add_trainer_epoch_methods(nb::handle cls) {
  method<train_epoch>(cls, "train_epoch", "($self, module, loss, batches, schedule)");
  method<train_epochs>(cls, "train_epochs",
                       "($self, module, loss, batches, schedule, *, epochs=1, validation_batches=None, "
                       "patience=None, min_delta=0.0, shuffle_seed=None, restore_best=False)");
  method<evaluate_epoch>(cls, "evaluate_epoch", "($self, module, loss, batches)");
}

void register_epoch_stats_class(nb::handle nn) { add(nn, "EpochStats", stats_class()); }

}  // namespace qn::py
