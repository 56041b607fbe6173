// The ModuleTrainer class of quenlith.nn: one network trainer with the backend
// it was asked for and the one it resolved to, and the per-module operations
// prepare, zero, step and mul_learning_rate, which reach the module through
// dispatch_nn_module.
#include <cmath>
#include <optional>
#include <string>

#include "python/frame/borrow.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "python/frame/thread_bound.h"
#include "python/nn/module/dispatch.h"
#include "python/nn/module/layer.h"
#include "python/nn/train/module_trainer.h"
#include "python/nn/train/training.h"
#include "runtime/backend.h"

namespace qn::py {

// Defined outside the unnamed namespace because other sources add methods to this class and need
// the same entry. It checks the type and the owner thread but takes no borrow: each caller must
// take a shared or exclusive one before using the trainer.
PyNnModuleTrainer& nn_trainer_self(nb::handle self) {
  PyNnModuleTrainer& obj = instance_or_throw<PyNnModuleTrainer>(self, "ModuleTrainer");
  layer::check_owner(obj.owner, kNnModuleTrainerTypePath);
  return obj;
}

namespace {

// The signature fixes the argument indices that init reads, 0 for backend up to 7 for
// shared_mem_per_workgroup. Reordering it means renumbering init. The curvature default is shown
// as "..."; the value used is -1.0.
constexpr const char* kSignature =
    "(*, backend=\"cpu\", curvature=..., hyper_learning_rate=1e-2, fallback_learning_rate=1e-2, lane_width=None, "
    "subgroup=None, max_workgroup=None, shared_mem_per_workgroup=None)";
const ClassSpec kSpec{"ModuleTrainer", "quenlith.nn", kSignature};

// Both tests are needed: infinity passes v > 0 and zero or a negative number passes isfinite. NaN
// fails either one.
bool positive_finite(float v) { return std::isfinite(v) && v > 0.0f; }

// An argument that is not present yields nullopt, so the matching hint stays unset instead of
// becoming zero.
std::optional<uint32_t> optional_u32(const Args& a, size_t i) {
  if (!a.present(i)) return std::nullopt;
  return to_u32(a[i], a.name(i));
}

// Works in three stages: convert every argument, check the values, then resolve the backend and
// construct. A wrongly typed argument is therefore reported before an out-of-range one, and the
// object is constructed only once everything has passed.
nb::object init(nb::handle self, Args& a) {
  const std::string label = a.given(0) ? to_string(a[0], "backend") : std::string("cpu");
  const float curvature = a.given(1) ? to_f32(a[1], "curvature") : -1.0f;
  const float hyper_lr = a.given(2) ? to_f32(a[2], "hyper_learning_rate") : 0.01f;
  const float fallback_lr = a.given(3) ? to_f32(a[3], "fallback_learning_rate") : 0.01f;
  runtime::CapsOverrides hints;
  hints.lane_width = optional_u32(a, 4);
  // Assigned only when present, so that an omitted subgroup stays distinct from an explicit False.
  if (a.present(5)) hints.subgroup = to_bool(a[5], "subgroup");
  hints.max_workgroup = optional_u32(a, 6);
  hints.shared_mem_per_workgroup = optional_u32(a, 7);

  // Only finiteness is required of curvature, since the default itself is negative. The two
  // learning rates must also be above zero.
  if (!std::isfinite(curvature)) throw_value_error("curvature must be finite");
  if (!positive_finite(hyper_lr)) throw_value_error("hyper_learning_rate must be positive and finite");
  if (!positive_finite(fallback_lr)) throw_value_error("fallback_learning_rate must be positive and finite");
  // Folding to lower case makes "CUDA" and "cuda" the same request. The error text quotes the
  // folded label, not the caller's spelling. The folded string must outlive the parse call, which
  // gets only a view of it.
  const std::string folded = ascii_case(label, /*upper=*/false);
  const std::optional<runtime::BackendKind> requested = runtime::parse_backend_kind(std::string_view(folded));
  if (!requested)
    throw_value_error("unknown backend '" + folded + "', expected 'wgpu', 'mps', 'cuda', 'hip', or 'cpu'");
  // Capabilities come from the backend that was resolved, not the one requested, and the caller's
  // hints are applied on top. If "cuda" were to resolve to the CPU, the caps would be the CPU's,
  // requested_backend would read "cuda" and effective_backend "cpu".
  const runtime::BackendKind effective = runtime::resolve_backend(*requested).effective;
  const runtime::DeviceCaps caps = runtime::apply_caps_overrides(runtime::DeviceCaps::for_backend(effective), hints);
  construct_in_place<PyNnModuleTrainer>(self, nn::ModuleTrainer(caps, curvature, hyper_lr, fallback_lr),
                                        std::string(runtime::backend_label(*requested)),
                                        std::string(runtime::backend_label(effective)));
  return nb::none();
}

// ---- read-only state -----------------------------------------------------------

template <class Read>
nb::object read(nb::handle self, Read&& r) {
  PyNnModuleTrainer& obj = nn_trainer_self(self);
  SharedBorrow borrow(obj.borrow);
  return r(obj);
}

nb::object requested_backend(nb::handle self, Args&) {
  return read(self, [](PyNnModuleTrainer& t) { return nb::object(nb::str(t.requested_backend.c_str())); });
}
// An alias of requested_backend, so it does not show a fallback; effective_backend does.
nb::object backend(nb::handle self, Args& a) { return requested_backend(self, a); }
nb::object effective_backend(nb::handle self, Args&) {
  return read(self, [](PyNnModuleTrainer& t) { return nb::object(nb::str(t.effective_backend.c_str())); });
}
nb::object curvature(nb::handle self, Args&) {
  return read(self, [](PyNnModuleTrainer& t) { return float_object(t.trainer.curvature); });
}
nb::object hyper_learning_rate(nb::handle self, Args&) {
  return read(self, [](PyNnModuleTrainer& t) { return float_object(t.trainer.hyper_learning_rate); });
}
nb::object fallback_learning_rate(nb::handle self, Args&) {
  return read(self, [](PyNnModuleTrainer& t) { return float_object(t.trainer.fallback_learning_rate); });
}

// The text is fixed, yet the receiver and borrow checks still run, so repr is subject to the same
// thread and borrow rules as the other methods. text_slot_call stands between this lambda's
// exceptions and the raw slot, which must return a PyObject pointer.
PyObject* repr_slot(PyObject* self) {
  return text_slot_call([&] {
    PyNnModuleTrainer& obj = nn_trainer_self(self);
    SharedBorrow borrow(obj.borrow);
    return std::string("ModuleTrainer(...)");
  });
}

// ---- per-module operations -------------------------------------------------------

nb::object prepare(nb::handle self, Args& a) {
  PyNnModuleTrainer& obj = nn_trainer_self(self);
  // Preparing changes the module and not the trainer's own settings, hence a shared borrow here
  // and an exclusive one on the module. The topos keyword is read first, so a bad value raises
  // before the module is touched.
  SharedBorrow borrow(obj.borrow);
  const std::optional<pure::OpenCartesianTopos> topos = layer::topos_keyword(a, 1);
  dispatch_nn_module(a[0], ModuleBorrow::Exclusive,
                     [&](nn::Module& m) { unwrap(obj.trainer.prepare(m, topos)); });
  return nb::none();
}

nb::object zero(nb::handle self, Args& a) {
  PyNnModuleTrainer& obj = nn_trainer_self(self);
  SharedBorrow borrow(obj.borrow);
  // zero is a static function of the core trainer: obj contributes only its receiver and borrow
  // checks, and no trainer setting influences the result.
  dispatch_nn_module(a[0], ModuleBorrow::Exclusive, [](nn::Module& m) { unwrap(nn::ModuleTrainer::zero(m)); });
  return nb::none();
}

nb::object step(nb::handle self, Args& a) {
  PyNnModuleTrainer& obj = nn_trainer_self(self);
  // Exclusive on the trainer as well as on the module, unlike prepare and zero.
  ExclusiveBorrow borrow(obj.borrow);
  dispatch_nn_module(a[0], ModuleBorrow::Exclusive, [&](nn::Module& m) { unwrap(obj.trainer.step(m)); });
  return nb::none();
}

nb::object mul_learning_rate(nb::handle self, Args& a) {
  PyNnModuleTrainer& obj = nn_trainer_self(self);
  ExclusiveBorrow borrow(obj.borrow);
  // The factor is converted before dispatch, so a bad type leaves both objects unchanged. No range
  // check is made here; refusing a value is up to the core call, whose failure unwrap raises.
  const float factor = to_f32(a[1], "factor");
  dispatch_nn_module(a[0], ModuleBorrow::Exclusive,
                     [&](nn::Module& m) { unwrap(obj.trainer.mul_learning_rate(m, factor)); });
  return nb::none();
}

// Beyond the members defined here, three functions from other sources add theirs to the same class
// object. They run during class set-up and not as separate registrations.
void init_class(nb::handle cls) {
  property<backend>(cls, "backend");
  property<requested_backend>(cls, "requested_backend");
  property<effective_backend>(cls, "effective_backend");
  property<curvature>(cls, "curvature");
  property<hyper_learning_rate>(cls, "hyper_learning_rate");
  property<fallback_learning_rate>(cls, "fallback_learning_rate");
  method<prepare>(cls, "prepare", "($self, module, *, topos=None)");
  method<zero>(cls, "zero", "($self, module)");
  method<step>(cls, "step", "($self, module)");
  method<mul_learning_rate>(cls, "mul_learning_rate", "($self, module, factor)");
  add_trainer_settings_methods(cls);
  add_trainer_roundtable_methods(cls);
  add_trainer_epoch_methods(cls);
}

}  // namespace

void register_nn_module_trainer_class(nb::handle nn) {
  // The result is dropped because the slot table is written out by hand: it has to hold the repr
  // slot next to tp_init. The entry {0, nullptr} ends the table, as CPython requires.
  init_slot<init>(kSignature);
  static const PyType_Slot slots[] = {{Py_tp_init, reinterpret_cast<void*>(&detail::tp_init<init>)},
                                      {Py_tp_repr, reinterpret_cast<void*>(&repr_slot)},
                                      {0, nullptr}};
  add(nn, "ModuleTrainer", class_once<PyNnModuleTrainer>(kSpec, init_class, slots, /*is_final=*/true));
}

}  // namespace qn::py
