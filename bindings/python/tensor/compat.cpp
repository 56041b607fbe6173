// The compat submodule: zero-copy bridges to PyTorch, JAX and TensorFlow
// through each framework's own DLPack functions. The frameworks are imported at
// call time, so a missing one fails only the call that needs it.
#include <Python.h>

#include <optional>
#include <string>

#include "python/areas.h"
#include "python/frame/borrow.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/tensor/dlpack.h"
#include "python/tensor/object.h"

namespace qn::py {

namespace {

// Moves tensors between the core type and three Python frameworks by passing DLPack objects
// through functions looked up at call time. The Python entry points unpack their arguments and
// hand over to shared core functions, which capture and share use as well. Those two pick a route
// from the module name of the value's type, and a conversion between two frameworks goes through a
// core tensor in the middle. Registration at the end publishes capture and share at two levels and
// gives each framework its own submodule.
struct Framework {
  const char* module;
  const char* requirement;
};

constexpr Framework kTorch{"torch.utils.dlpack", "PyTorch >= 1.10"};
constexpr Framework kJax{"jax.dlpack", "JAX >= 0.4"};
constexpr Framework kTensorflow{"tensorflow.experimental.dlpack", "TensorFlow >= 2.12"};

// Imports the framework's DLPack module; an ImportError becomes the install hint.
nb::object import_framework_module(const Framework& fw) {
  PyObject* module = PyImport_ImportModule(fw.module);
  if (module) return nb::steal(module);
  // Only an ImportError, which includes ModuleNotFoundError, is replaced by the hint. Anything
  // else raised while the framework loads reaches the caller unchanged.
  if (PyErr_ExceptionMatches(PyExc_ImportError)) {
    PyErr_Clear();
    PyErr_Format(PyExc_ImportError, "failed to import '%s'; install %s or add it to your environment", fw.module,
                 fw.requirement);
  }
  throw_pending();
}

// This helper and the next three own the new reference they return and turn a null result into a
// C++ exception carrying the pending Python error, so callers need no null checks.
nb::object get_attr(nb::handle obj, const char* name) {
  PyObject* value = PyObject_GetAttrString(obj.ptr(), name);
  if (!value) throw_pending();
  return nb::steal(value);
}

nb::object call(nb::handle fn, nb::handle arg) {
  PyObject* result = PyObject_CallOneArg(fn.ptr(), arg.ptr());
  if (!result) throw_pending();
  return nb::steal(result);
}

nb::object call_method(nb::handle obj, const char* name) {
  PyObject* result = PyObject_CallMethod(obj.ptr(), name, nullptr);
  if (!result) throw_pending();
  return nb::steal(result);
}

nb::object call_kwargs(nb::handle fn, const nb::dict& kwargs) {
  // PyObject_Call requires a tuple even when there are no positional arguments.
  nb::object args = nb::steal(PyTuple_New(0));
  if (!args.is_valid()) throw_pending();
  PyObject* result = PyObject_Call(fn.ptr(), args.ptr(), kwargs.ptr());
  if (!result) throw_pending();
  return nb::steal(result);
}

bool is_torch_module(const std::string& m) { return m.starts_with("torch"); }
// The prefix test already accepts names such as "jaxlib.xla_extension"; the search adds names that
// hold "jaxlib" further in.
bool is_jax_module(const std::string& m) { return m.starts_with("jax") || m.find("jaxlib") != std::string::npos; }
bool is_tensorflow_module(const std::string& m) { return m.starts_with("tensorflow"); }

// An absent argument stays nullopt, so the default is chosen where the option is used: copy falls
// back to false, ensure_cpu and require_contiguous to true.
std::optional<bool> opt_bool(const Args& a, size_t i) {
  if (!a.present(i)) return std::nullopt;
  return to_bool(a[i], a.name(i));
}

// ---- PyTorch ---------------------------------------------------------------

struct ToTorchOptions {
  // An invalid handle means the option was not given. The handles own nothing, so the arguments
  // they come from must outlive the options.
  nb::handle dtype, device, memory_format;
  std::optional<bool> requires_grad, copy;
};

nb::object to_torch_core(const tensor::Tensor& t, const ToTorchOptions& o) {
  nb::object dlpack = import_framework_module(kTorch);
  nb::object from_dlpack = get_attr(dlpack, "from_dlpack");
  nb::object r = call(from_dlpack, tensor_to_dlpack_capsule(t));
  const bool copy = o.copy.value_or(false);
  // Without a conversion request the imported tensor is returned as it is, and "to" is not called.
  // An explicit copy=False counts as no request.
  if (o.dtype.is_valid() || o.device.is_valid() || o.memory_format.is_valid() || copy) {
    nb::dict kwargs = new_dict();
    if (o.dtype.is_valid()) kwargs["dtype"] = o.dtype;
    if (o.device.is_valid()) kwargs["device"] = o.device;
    if (copy) kwargs["copy"] = nb::bool_(true);
    if (o.memory_format.is_valid()) kwargs["memory_format"] = o.memory_format;
    r = call_kwargs(get_attr(r, "to"), kwargs);
  }
  // This comes last so that the flag lands on the tensor being returned. Set before a converting
  // "to", it would make the result a non-leaf tensor in the autograd graph.
  if (o.requires_grad) r = call(get_attr(r, "requires_grad_"), nb::bool_(*o.requires_grad));
  return r;
}

struct FromTorchOptions {
  nb::handle dtype, device;
  std::optional<bool> ensure_cpu, copy, require_contiguous;
};

// t.device.type as text, or nullopt when any step fails with an Exception;
// an interrupt raised by a step (KeyboardInterrupt, SystemExit) propagates.
std::optional<std::string> device_type_of(nb::handle t) {
  PyObject* device = PyObject_GetAttrString(t.ptr(), "device");
  if (!device) {
    drop_pending_exception();
    return std::nullopt;
  }
  nb::object owned_device = nb::steal(device);
  PyObject* type = PyObject_GetAttrString(device, "type");
  if (!type) {
    drop_pending_exception();
    return std::nullopt;
  }
  // The two owners keep the device and its type string alive until the text, which belongs to the
  // string object, has been copied out.
  nb::object owned_type = nb::steal(type);
  if (!PyUnicode_Check(type)) return std::nullopt;
  Py_ssize_t size;
  const char* text = PyUnicode_AsUTF8AndSize(type, &size);
  // Text that cannot be encoded as UTF-8, such as a lone surrogate, counts as an unknown device
  // type.
  if (!text) {
    PyErr_Clear();
    return std::nullopt;
  }
  return std::string(text, static_cast<size_t>(size));
}

tensor::Tensor from_torch_core(nb::handle tensor, const FromTorchOptions& o) {
  nb::object dlpack = import_framework_module(kTorch);
  nb::object to_dlpack = get_attr(dlpack, "to_dlpack");

  // The optional steps below drop their Exceptions, never an interrupt.
  nb::object t;
  // PyTorch refuses to export a tensor that requires gradients, so it is detached first. If detach
  // fails with an ordinary exception, the value itself is used.
  if (PyObject* detached = PyObject_CallMethod(tensor.ptr(), "detach", nullptr)) {
    t = nb::steal(detached);
  } else {
    drop_pending_exception();
    t = nb::borrow(tensor);
  }
  // Cloning does not depend on the conversion below, which may return its input when dtype and
  // device already match.
  if (o.copy.value_or(false)) t = call_method(t, "clone");

  // An explicit dtype or device takes the place of the ensure_cpu step. With only a dtype given,
  // the tensor stays on its current device.
  if (o.dtype.is_valid() || o.device.is_valid()) {
    nb::dict kwargs = new_dict();
    if (o.dtype.is_valid()) kwargs["dtype"] = o.dtype;
    if (o.device.is_valid()) kwargs["device"] = o.device;
    t = call_kwargs(get_attr(t, "to"), kwargs);
  } else if (o.ensure_cpu.value_or(true)) {
    auto type = device_type_of(t);
    // An unknown device type leaves the tensor where it is; only a known type other than "cpu"
    // causes a move.
    if (type && *type != "cpu") {
      nb::dict kwargs = new_dict();
      kwargs["device"] = nb::str("cpu");
      t = call_kwargs(get_attr(t, "to"), kwargs);
    }
  }

  // Contiguity is tested after the moves above, so it concerns the tensor that will be exported.
  // Only the False object itself triggers the rewrite, and a failed query leaves the layout alone.
  if (o.require_contiguous.value_or(true)) {
    if (PyObject* contiguous = PyObject_CallMethod(t.ptr(), "is_contiguous", nullptr)) {
      nb::object owned = nb::steal(contiguous);
      if (contiguous == Py_False) t = call_method(t, "contiguous");
    } else {
      drop_pending_exception();
    }
  }

  // Exported through DLPack, a lazily negated tensor would give its raw bits.
  t = resolve_torch_negation(t);
  return tensor_from_dlpack_object(call(to_dlpack, t));
}

nb::object to_torch(nb::handle, Args& a) {
  PyTensor& t = tensor_arg(a[0], "tensor");
  tensor::Tensor value;
  {
    // The borrow ends with this block, before any framework code runs, and the conversion works on
    // the copied value.
    SharedBorrow borrow(t.borrow);
    value = t.tensor;
  }
  ToTorchOptions o;
  // The indexes follow the parameter order of the signature given at registration: 1 is dtype, 3
  // is requires_grad and 5 is memory_format. Reordering one means reordering the other.
  if (a.present(1)) o.dtype = a[1];
  if (a.present(2)) o.device = a[2];
  o.requires_grad = opt_bool(a, 3);
  o.copy = opt_bool(a, 4);
  if (a.present(5)) o.memory_format = a[5];
  return to_torch_core(value, o);
}

nb::object from_torch(nb::handle, Args& a) {
  FromTorchOptions o;
  if (a.present(1)) o.dtype = a[1];
  if (a.present(2)) o.device = a[2];
  o.ensure_cpu = opt_bool(a, 3);
  o.copy = opt_bool(a, 4);
  o.require_contiguous = opt_bool(a, 5);
  return wrap_tensor(from_torch_core(a[0], o));
}

// ---- JAX and TensorFlow ----------------------------------------------------

nb::object export_to(const Framework& fw, const tensor::Tensor& t) {
  nb::object dlpack = import_framework_module(fw);
  nb::object from_dlpack = get_attr(dlpack, "from_dlpack");
  return call(from_dlpack, tensor_to_dlpack_capsule(t));
}

tensor::Tensor import_from(const Framework& fw, nb::handle value) {
  nb::object dlpack = import_framework_module(fw);
  nb::object to_dlpack = get_attr(dlpack, "to_dlpack");
  return tensor_from_dlpack_object(call(to_dlpack, value));
}

// The core tensor of a Tensor argument, read under a shared borrow.
tensor::Tensor borrowed_value(nb::handle value, const char* name) {
  PyTensor& t = tensor_arg(value, name);
  SharedBorrow borrow(t.borrow);
  return t.tensor;
}

nb::object to_jax(nb::handle, Args& a) { return export_to(kJax, borrowed_value(a[0], "tensor")); }
nb::object from_jax(nb::handle, Args& a) { return wrap_tensor(import_from(kJax, a[0])); }
nb::object to_tensorflow(nb::handle, Args& a) { return export_to(kTensorflow, borrowed_value(a[0], "tensor")); }
nb::object from_tensorflow(nb::handle, Args& a) { return wrap_tensor(import_from(kTensorflow, a[0])); }

// ---- capture and share -------------------------------------------------------

tensor::Tensor capture_core(nb::handle value) {
  // A native tensor is checked first and needs no framework import.
  if (PyTensor* t = as_tensor(value)) {
    SharedBorrow borrow(t->borrow);
    return t->tensor;
  }
  const std::string module = type_module(value);
  // Empty options apply the defaults, so a tensor on another device is moved to the CPU and a
  // non-contiguous one is rewritten. In those cases the result does not share the source buffer.
  if (is_torch_module(module)) return from_torch_core(value, {});
  if (is_jax_module(module)) return import_from(kJax, value);
  if (is_tensorflow_module(module)) return import_from(kTensorflow, value);
  // Types from other modules go straight to the DLPack reader, which decides whether the value is
  // usable.
  return tensor_from_dlpack_object(value);
}

nb::object capture(nb::handle, Args& a) { return wrap_tensor(capture_core(a[0])); }

nb::object share(nb::handle, Args& a) {
  nb::handle value = a[0];
  std::string target = to_string(a[1], "target");
  // Only ASCII letters are folded, independent of locale, so "PyTorch" matches "pytorch".
  for (char& ch : target)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  const std::string module = type_module(value);

  if (target == "quenlith" || target == "qn" || target == "vellix" || target == "tensor") {
    // A value already of the target kind comes back as the same object with a new reference, here
    // and in the branches below.
    if (as_tensor(value)) return nb::borrow(value);
    return wrap_tensor(capture_core(value));
  }
  if (target == "torch" || target == "pytorch") {
    if (is_torch_module(module)) return nb::borrow(value);
    // A JAX array sent to "torch", for example, is first imported by capture_core and then
    // exported from the core tensor.
    return to_torch_core(capture_core(value), {});
  }
  if (target == "jax") {
    if (is_jax_module(module)) return nb::borrow(value);
    return export_to(kJax, capture_core(value));
  }
  if (target == "tensorflow" || target == "tf") {
    if (is_tensorflow_module(module)) return nb::borrow(value);
    return export_to(kTensorflow, capture_core(value));
  }
  // Conversion starts only inside a matching branch, so an unknown target fails before any
  // framework is imported.
  throw_value_error("unknown target '" + target + "'; choose 'quenlith', 'torch', 'jax', or 'tensorflow'");
}

}  // namespace

void register_compat_module(nb::handle m) {
  nb::object compat = new_module("compat", "Zero-copy bridges into Torch, JAX, and TensorFlow via DLPack.");

  // One function object is added to both compat and m, so the two names refer to the same
  // callable; share is handled likewise.
  nb::object capture_fn = function<capture>("capture", "(value, /)",
                                            "Convert any DLPack-capable tensor into a Quenlith tensor.", compat);
  add(compat, "capture", capture_fn);
  add(m, "capture", capture_fn);
  nb::object share_fn =
      function<share>("share", "(value, target, /)",
                      "Share a tensor with another framework without copying the underlying buffer.", compat);
  add(compat, "share", share_fn);
  add(m, "share", share_fn);

  nb::object torch = new_module(
      "torch", "PyTorch conversion helpers backed by torch.utils.dlpack with post-conversion tuning.");
  def<to_torch>(torch, "to_torch", "(tensor, *, dtype=None, device=None, requires_grad=None, copy=None, memory_format=None)");
  def<from_torch>(torch, "from_torch",
                  "(tensor, *, dtype=None, device=None, ensure_cpu=None, copy=None, require_contiguous=None)");
  add_submodule(compat, torch);

  nb::object jax = new_module("jax", "JAX conversion helpers backed by jax.dlpack");
  def<to_jax>(jax, "to_jax", "(tensor)");
  def<from_jax>(jax, "from_jax", "(array)");
  add_submodule(compat, jax);

  nb::object tensorflow = new_module("tensorflow", "TensorFlow conversion helpers backed by tf.experimental.dlpack");
  def<to_tensorflow>(tensorflow, "to_tensorflow", "(tensor)");
  def<from_tensorflow>(tensorflow, "from_tensorflow", "(value)");
  add_submodule(compat, tensorflow);

  add_submodule(m, compat);
}

}  // namespace qn::py
