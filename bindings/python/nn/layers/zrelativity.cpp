// quenlith.nn.ZRelativityModule: a Python object holding one ZRelativityModule
// layer directly (it is never moved into a container), bound to the thread
// that created it. Every call holds the interpreter lock throughout.
#include "python/nn/layers/zrelativity.h"

#include <memory>
#include <mutex>
#include <string>

#include "theory/zrelativity.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "python/frame/thread_bound.h"
#include "python/nn/module/layer.h"
#include "nn/layers/zrelativity_module.h"
#include "python/tensor/dlpack.h"
#include "python/tensor/object.h"

namespace qn::py {

namespace {

using tensor::Tensor;

// Error texts about the thread check and a missing initialisation use this full path; argument
// errors use the short class name instead.
constexpr const char* kTypeName = "quenlith::nn::PyZRelativityModule";
const ClassSpec kClass{"ZRelativityModule", "quenlith.nn", "(model)"};

// The layer is held directly (never taken by a container); released on a
// foreign thread it is leaked with the unraisable report, as every nn layer.
struct PyZRelativityModule {
  // Members are initialised in declaration order, so owned must stay declared before layer, which
  // binds to the module owned has just allocated.
  explicit PyZRelativityModule(nn::ZRelativityModule m)
      : owned(std::make_unique<nn::ZRelativityModule>(std::move(m))), layer(*owned) {}
  ~PyZRelativityModule() {
    // Off the owner thread the pointer is given up without deletion, so the unique_ptr is null
    // when it is destroyed. On the owner thread the body does nothing and the unique_ptr deletes
    // the layer.
    if (!owner.on_owner_thread()) {
      (void)owned.release();
      report_foreign_drop(kTypeName);
    }
  }
  PyZRelativityModule(const PyZRelativityModule&) = delete;
  PyZRelativityModule& operator=(const PyZRelativityModule&) = delete;
  std::unique_ptr<nn::ZRelativityModule> owned;
  nn::ZRelativityModule& layer;
  ThreadBound owner;
  // Shared by forward and the parameter and model readers; taken exclusively by backward, the
  // attach calls, zero_accumulators and apply_step.
  BorrowFlag borrow;
};

std::mutex g_hooks_mutex;
ZRelativityModelHooks g_hooks;

// Returns a copy so that the mutex is free again before a hook runs; a hook that came back here
// with the lock held could deadlock.
ZRelativityModelHooks hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_hooks;
}

[[noreturn]] void not_convertible(nb::handle value, const char* name, const char* expected) {
  throw_argument_error(name, "'" + py_type_name(value) + "' object cannot be converted to '" + expected + "'");
}

// Entry check of the bound methods and of reach_module: the instance first, then the thread,
// before the caller touches the borrow flag or the layer.
PyZRelativityModule& self_of(nb::handle self) {
  PyZRelativityModule* obj = instance_of<PyZRelativityModule>(self);
  if (!obj) throw_type_error(std::string(kTypeName) + " is not initialised");
  layer::check_owner(obj->owner, kTypeName);
  return *obj;
}

nb::object run_forward(const nn::ZRelativityModule& layer, const Tensor& input) {
  return wrap_tensor(unwrap(layer.forward(input)));
}

Tensor zero_input() { return unwrap(Tensor::zeros(1, 1)); }

nb::object init_module(nb::handle self, Args& a) {
  nb::handle model = a[0];
  const ZRelativityModelHooks h = hooks();
  // Stays empty both when no hook is installed and when the object is no model, so the two cases
  // raise the same argument error.
  std::optional<theory::ZRelativityModel> copy;
  if (h.copy_model) copy = h.copy_model(model);
  if (!copy) not_convertible(model, "model", "ZRelativityModel");
  // The layer is created before construct_in_place runs, so a failing create raises with self
  // still unconstructed. The copy is moved from here and must not be read afterwards.
  construct_in_place<PyZRelativityModule>(self, unwrap(nn::ZRelativityModule::create(std::move(*copy))));
  return nb::none();
}

nb::object forward(nb::handle self, Args& a) {
  PyZRelativityModule& m = self_of(self);
  SharedBorrow borrow(m.borrow);
  PyTensor& input = tensor_arg(a[0], "input");
  SharedBorrow read(input.borrow);
  return run_forward(m.layer, input.tensor);
}

nb::object backward(nb::handle self, Args& a) {
  PyZRelativityModule& m = self_of(self);
  ExclusiveBorrow borrow(m.borrow);
  PyTensor& input = tensor_arg(a[0], "input");
  PyTensor& grad = tensor_arg(a[1], "grad_output");
  SharedBorrow read_input(input.borrow);
  // Both tensor borrows are shared, so one tensor object may serve as input and as grad_output.
  SharedBorrow read_grad(grad.borrow);
  return wrap_tensor(unwrap(m.layer.backward(input.tensor, grad.tensor)));
}

nb::object attach_hypergrad(nb::handle self, Args& a) {
  PyZRelativityModule& m = self_of(self);
  ExclusiveBorrow borrow(m.borrow);
  const float curvature = to_f32(a[0], "curvature");
  // Both numbers are converted before the attach call, so a bad learning_rate raises with the
  // layer untouched.
  const float learning_rate = to_f32(a[1], "learning_rate");
  unwrap(m.layer.attach_hypergrad(curvature, learning_rate));
  return nb::none();
}

nb::object attach_realgrad(nb::handle self, Args& a) {
  PyZRelativityModule& m = self_of(self);
  ExclusiveBorrow borrow(m.borrow);
  const float learning_rate = to_f32(a[0], "learning_rate");
  unwrap(m.layer.attach_realgrad(learning_rate));
  return nb::none();
}

nb::object zero_accumulators(nb::handle self, Args&) {
  PyZRelativityModule& m = self_of(self);
  ExclusiveBorrow borrow(m.borrow);
  unwrap(m.layer.zero_accumulators());
  return nb::none();
}

nb::object apply_step(nb::handle self, Args& a) {
  PyZRelativityModule& m = self_of(self);
  ExclusiveBorrow borrow(m.borrow);
  const float lr = to_f32(a[0], "fallback_lr");
  unwrap(m.layer.apply_step(lr));
  return nb::none();
}

// Gets its result by running forward on a 1x1 zero tensor, so it can raise whatever forward
// raises; torch_parameters differs only in the conversion of the output.
nb::object parameter_tensor(nb::handle self, Args&) {
  PyZRelativityModule& m = self_of(self);
  SharedBorrow borrow(m.borrow);
  return run_forward(m.layer, zero_input());
}

nb::object torch_parameters(nb::handle self, Args&) {
  PyZRelativityModule& m = self_of(self);
  SharedBorrow borrow(m.borrow);
  return tensor_to_torch(unwrap(m.layer.forward(zero_input())));
}

nb::object parameter_dimension(nb::handle self, Args&) {
  PyZRelativityModule& m = self_of(self);
  SharedBorrow borrow(m.borrow);
  return nb::int_(m.layer.parameter_dimension());
}

nb::object model(nb::handle self, Args&) {
  PyZRelativityModule& m = self_of(self);
  SharedBorrow borrow(m.borrow);
  const ZRelativityModelHooks h = hooks();
  // A module exists only after a model object was converted, so the hooks are set.
  if (!h.wrap_model) throw_runtime_error("ZRelativityModel class is not registered");
  // The new Python object owns a clone, so the layer keeps the model it holds.
  return h.wrap_model(m.layer.model().clone_for_module());
}

void init_class(nb::handle cls) {
  method<forward>(cls, "forward", "($self, input)");
  method<backward>(cls, "backward", "($self, input, grad_output)");
  method<attach_hypergrad>(cls, "attach_hypergrad", "($self, curvature, learning_rate)");
  method<attach_realgrad>(cls, "attach_realgrad", "($self, learning_rate)");
  method<zero_accumulators>(cls, "zero_accumulators", "($self)");
  method<apply_step>(cls, "apply_step", "($self, fallback_lr)");
  method<parameter_tensor>(cls, "parameter_tensor", "($self)");
  method<torch_parameters>(cls, "torch_parameters", "($self)");
  method<parameter_dimension>(cls, "parameter_dimension", "($self)");
  method<model>(cls, "model", "($self)");
}

}  // namespace

std::optional<theory::ZRelativityModel> copy_zrelativity_model(nb::handle obj) {
  const ZRelativityModelHooks h = hooks();
  // Without this check, a call made before the hooks are installed would go through a null
  // function pointer.
  if (!h.copy_model) return std::nullopt;
  return h.copy_model(obj);
}

void set_zrelativity_model_hooks(ZRelativityModelHooks h) {
  std::lock_guard lock(g_hooks_mutex);
  // Replaces the pair as a whole: a hook left null in h clears the one installed before.
  g_hooks = h;
}

// The dispatch reaches the held module itself; it is never emptied.
static void reach_module(nb::handle obj, ModuleBorrow kind, const ModuleOp& op) {
  PyZRelativityModule& m = self_of(obj);
  // The dispatching code picks the borrow kind. The borrow ends when this function returns, so op
  // must not keep the layer reference.
  ArgumentBorrow borrow(m.borrow, kind);
  op(m.layer);
}

void register_zrelativity_module_class(nb::handle nn) {
  nb::handle cls = class_once<PyZRelativityModule>(kClass, init_class, init_slot<init_module>("(model)"));
  add(nn, "ZRelativityModule", cls);
  register_module_class("ZRelativityModule", reinterpret_cast<PyTypeObject*>(cls.ptr()), &reach_module);
}

ZRelativityModuleRead read_zrelativity_module(nb::handle obj, const char* name) {
  // Here a null result means a wrong argument, so the error names the parameter, whereas self_of
  // reports an uninitialised object.
  PyZRelativityModule* m = instance_of<PyZRelativityModule>(obj);
  if (!m) not_convertible(obj, name, "ZRelativityModule");
  layer::check_owner(m->owner, kTypeName);
  // The module reference points into obj, so the caller must keep obj alive as long as it uses the
  // returned value.
  return ZRelativityModuleRead{SharedBorrow(m->borrow), m->layer};
}

}  // namespace qn::py
