// The `ops` submodule: custom operators whose forward and backward steps are
// Python callables, over the core operator registry.
//
// Calls of one callable never overlap: each callable has its own lock. A call
// that finds it busy on another thread waits with the interpreter lock
// released (the running call needs it to finish); a nested call of the same
// callable from inside itself fails at once instead of deadlocking, and so
// does a wait that would close a cycle of threads each holding a lock and
// waiting for the next one's (two callables that execute each other, started
// on two threads at once, or a callable that starts an epoch while another
// thread's epoch runs this callable); the cycle may run through locks of
// other kinds (util/wait_graph.h).
//
// An exception of a callable that is no Exception (KeyboardInterrupt,
// SystemExit) is not folded into the "callback failed" RuntimeError: it is
// kept while the registry unwinds and raised unchanged by `execute` or
// `backward`.
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plugin/operator_registry.h"
#include "python/areas.h"
#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "python/frame/frame.h"
#include "python/frame/gil.h"
#include "python/frame/interrupt.h"
#include "python/tensor/object.h"
#include "util/wait_graph.h"

namespace qn::py {

namespace {

using plugin::OperatorRegistry;
using plugin::OperatorSpec;
using plugin::TensorRefs;
using tensor::Result;
using tensor::Tensor;
using tensor::TensorError;
using Tensors = std::vector<Tensor>;

std::unexpected<TensorError> generic(std::string text) { return tensor::fail(TensorError::generic(std::move(text))); }

// One Python callable with its own lock. The last handle may go on any
// thread: the reference is dropped under the interpreter lock (and left alone
// while the interpreter shuts down).
class PyOperatorCallback {
 public:
  explicit PyOperatorCallback(nb::handle callable) : callable_(callable.ptr()) { Py_INCREF(callable_); }
  ~PyOperatorCallback() {
    if (interpreter_finalizing()) return;
    AnyThreadGil gil;
    Py_DECREF(callable_);
  }
  PyOperatorCallback(const PyOperatorCallback&) = delete;
  PyOperatorCallback& operator=(const PyOperatorCallback&) = delete;

  PyObject* callable() const { return callable_; }

  // Takes the callable's lock; the calling thread holds the interpreter lock.
  // Fails for a nested call on the same thread, and where waiting would
  // deadlock: the thread running this callable waits, directly or through
  // other threads, for a callable that the calling thread is running.
  tensor::Status lock() {
    const util::Acquired got = util::acquire(mutex_, target_, [this] {
      Py_BEGIN_ALLOW_THREADS
      mutex_.lock();
      Py_END_ALLOW_THREADS
    });
    switch (got.refusal) {
      case util::Refusal::None: return {};
      case util::Refusal::ThisThread: return generic("operator callback is already running on this thread");
      case util::Refusal::HeldBeforeFork:
        return generic("operator callback was running on another thread when the process forked");
      case util::Refusal::Cycle:
        return generic("operator callback is running on another thread that waits for " + std::string(got.held->held));
    }
    return {};
  }
  void unlock() { util::release(mutex_, target_); }

 private:
  PyObject* callable_;
  std::mutex mutex_;
  util::WaitTarget target_{"a callback running on this thread"};
};

class CallbackLock {
 public:
  explicit CallbackLock(PyOperatorCallback& cb) : cb_(cb), status_(cb.lock()) {}
  ~CallbackLock() {
    if (status_) cb_.unlock();
  }
  const tensor::Status& status() const { return status_; }

 private:
  PyOperatorCallback& cb_;
  tensor::Status status_;
};

// A clone of the tensor inside a Python Tensor object (read under its borrow flag).
Tensor clone_tensor(nb::handle value, const char* name) {
  ReadTensor read(value, name);
  return read.tensor;
}

// Clones of the Tensors an iterator yields; TypeError `item_error` for any
// other item; an error of the iteration itself propagates.
Tensors clone_items(nb::object iter, const char* item_error, const char* name) {
  Tensors out;
  while (PyObject* raw = PyIter_Next(iter.ptr())) {
    nb::object item = nb::steal(raw);
    if (!as_tensor(item)) throw_type_error(item_error);
    out.push_back(clone_tensor(item, name));
  }
  if (PyErr_Occurred()) throw_pending();
  return out;
}

// `inputs`, `outputs` and `grad_outputs`: a Tensor or an iterable of Tensors.
Tensors tensors_from_py(nb::handle value) {
  if (as_tensor(value)) return {clone_tensor(value, "inputs")};
  PyObject* iter = PyObject_GetIter(value.ptr());
  if (!iter) {
    drop_pending_exception();
    throw_type_error("inputs must be a Tensor or an iterable of Tensor objects");
  }
  return clone_items(nb::steal(iter), "inputs must contain only Tensor objects", "inputs");
}

TensorRefs refs_of(const Tensors& tensors) { return TensorRefs(tensors.begin(), tensors.end()); }

// A callable's result: a Tensor, a sequence of Tensors, or a non-empty
// iterable of Tensors (a str is not taken as a sequence).
Tensors outputs_from_py(nb::handle value) {
  if (as_tensor(value)) return {clone_tensor(value, "output")};
  if (!PyUnicode_Check(value.ptr()) && PySequence_Check(value.ptr())) {
    nb::object seq = nb::steal(PySequence_Tuple(value.ptr()));
    if (!seq.is_valid()) throw_pending();
    const Py_ssize_t n = PyTuple_GET_SIZE(seq.ptr());
    bool all_tensors = true;
    for (Py_ssize_t i = 0; i < n && all_tensors; ++i) all_tensors = as_tensor(PyTuple_GET_ITEM(seq.ptr(), i));
    if (all_tensors) {
      Tensors out;
      for (Py_ssize_t i = 0; i < n; ++i) out.push_back(clone_tensor(PyTuple_GET_ITEM(seq.ptr(), i), "output"));
      return out;
    }
  }
  PyObject* iter = PyObject_GetIter(value.ptr());
  if (!iter) {
    drop_pending_exception();
    throw_type_error("operator output must be a Tensor or iterable");
  }
  Tensors out = clone_items(nb::steal(iter), "operator output must contain only Tensor objects", "output");
  if (out.empty()) throw_value_error("operator output must not be empty");
  return out;
}

// A new list of new Tensor objects; null with the Python error pending.
nb::object tensors_to_py_list(const TensorRefs& tensors) {
  nb::object list = nb::steal(PyList_New(static_cast<Py_ssize_t>(tensors.size())));
  if (!list.is_valid()) throw_pending();
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    nb::object t = wrap_tensor(Tensor(tensors[i].get()));
    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), t.release().ptr());
  }
  return list;
}

// Builds a list, or fails with "<prefix>: <exception text>".
Result<nb::object> py_list(const TensorRefs& tensors, const char* prefix) {
  try {
    return tensors_to_py_list(tensors);
  } catch (nb::python_error& e) {
    e.restore();
    return generic(std::string(prefix) + ": " + take_pending_exception_text());
  }
}

// The pending exception as the callback's failure: an Exception becomes
// "<label> callback failed: <text>"; any other is kept for the caller.
std::unexpected<TensorError> callback_failure(const char* label) {
  if (keep_pending_interrupt()) return generic(std::string(label) + " callback interrupted");
  return generic(std::string(label) + " callback failed: " + take_pending_exception_text());
}

// Calls the callable under its lock and reads the result.
Result<Tensors> call_callback(PyOperatorCallback& cb, const char* label, std::vector<nb::object>& args) {
  CallbackLock lock(cb);
  if (!lock.status()) return tensor::fail(lock.status().error());
  std::vector<PyObject*> raw;
  for (auto& a : args) raw.push_back(a.ptr());
  nb::object result = nb::steal(PyObject_Vectorcall(cb.callable(), raw.data(), raw.size(), nullptr));
  if (!result.is_valid()) return callback_failure(label);
  try {
    return outputs_from_py(result);
  } catch (nb::python_error& e) {
    e.restore();
    return callback_failure(label);
  }
}

plugin::OperatorForwardFn forward_adapter(std::shared_ptr<PyOperatorCallback> cb, std::size_t num_outputs) {
  return std::make_shared<const std::function<Result<Tensors>(const TensorRefs&)>>(
      [cb = std::move(cb), num_outputs](const TensorRefs& inputs) -> Result<Tensors> {
        AnyThreadGil gil;
        Result<nb::object> list = py_list(inputs, "failed to build input list");
        if (!list) return tensor::fail(list.error());
        std::vector<nb::object> args{std::move(*list)};
        Result<Tensors> out = call_callback(*cb, "operator forward", args);
        if (out && num_outputs > 0 && out->size() != num_outputs)
          return generic("operator forward returned " + std::to_string(out->size()) + " outputs, expected " +
                         std::to_string(num_outputs));
        return out;
      });
}

plugin::OperatorBackwardFn backward_adapter(std::shared_ptr<PyOperatorCallback> cb, std::size_t num_inputs) {
  return std::make_shared<
      const std::function<Result<Tensors>(const TensorRefs&, const TensorRefs&, const TensorRefs&)>>(
      [cb = std::move(cb), num_inputs](const TensorRefs& inputs, const TensorRefs& outputs,
                                       const TensorRefs& grads) -> Result<Tensors> {
        AnyThreadGil gil;
        Result<nb::object> a = py_list(inputs, "failed to build input list");
        if (!a) return tensor::fail(a.error());
        Result<nb::object> b = py_list(outputs, "failed to build output list");
        if (!b) return tensor::fail(b.error());
        Result<nb::object> c = py_list(grads, "failed to build grad list");
        if (!c) return tensor::fail(c.error());
        std::vector<nb::object> args{std::move(*a), std::move(*b), std::move(*c)};
        Result<Tensors> out = call_callback(*cb, "operator backward", args);
        if (out && num_inputs > 0 && out->size() != num_inputs)
          return generic("operator backward returned " + std::to_string(out->size()) + " gradients, expected " +
                         std::to_string(num_inputs));
        return out;
      });
}

nb::object result_to_py(Tensors&& outputs, bool return_single) {
  if (return_single && outputs.size() == 1) return wrap_tensor(std::move(outputs.front()));
  return tensors_to_py_list(refs_of(outputs));
}

// register(name, num_inputs, num_outputs, forward, *, backward=None, description=None,
//          backends=None, attributes=None, supports_inplace=False, differentiable=None)
nb::object ops_register(nb::handle, Args& a) {
  const std::string name = to_string(a[0], "name");
  const std::size_t num_inputs = to_usize(a[1], "num_inputs");
  const std::size_t num_outputs = to_usize(a[2], "num_outputs");
  nb::handle forward = a[3];
  if (!PyCallable_Check(forward.ptr())) throw_type_error("forward must be a callable");
  const bool has_backward = a.present(4);
  const std::optional<std::string> description = opt_string(a, 5);
  const bool supports_inplace = arg_bool(a, 8, false);
  std::optional<bool> differentiable;
  if (a.present(9)) differentiable = to_bool(a[9], "differentiable");
  if (has_backward) {
    if (!PyCallable_Check(a[4].ptr())) throw_type_error("backward must be a callable");
    if (differentiable == false)
      throw_value_error("differentiable=false conflicts with a provided backward callback");
  }
  std::vector<std::string> backends{"python"};
  if (a.present(6)) backends = to_list_of(a[6], "backends", [](nb::handle v, const char* n) { return to_string(v, n); });

  OperatorSpec spec = OperatorSpec::create(name, num_inputs, num_outputs);
  if (description) spec = std::move(spec).set_description(*description);
  for (auto& b : backends) spec = std::move(spec).push_backend(std::move(b));
  spec.supports_inplace = supports_inplace;
  if (differentiable) spec.differentiable = *differentiable;
  if (a.present(7)) {
    if (!PyDict_Check(a[7].ptr())) throw_type_error("attributes must be a dict[str, str]");
    // A snapshot of the items, so a key or value that changes the dict is no crash.
    nb::object items = nb::steal(PyDict_Items(a[7].ptr()));
    if (!items.is_valid()) throw_pending();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
      PyObject* pair = PyList_GET_ITEM(items.ptr(), i);
      std::string key = to_string(PyTuple_GET_ITEM(pair, 0), "attributes");
      PyObject* value = PyTuple_GET_ITEM(pair, 1);
      if (!PyUnicode_Check(value)) throw_type_error("attributes must map string keys to string values");
      spec = std::move(spec).insert_attribute(std::move(key), to_string(value, "attributes"));
    }
  }
  spec = std::move(spec).set_forward(forward_adapter(std::make_shared<PyOperatorCallback>(forward), num_outputs));
  if (has_backward)
    spec = std::move(spec).set_backward(backward_adapter(std::make_shared<PyOperatorCallback>(a[4]), num_inputs));
  OperatorSpec built = unwrap(std::move(spec).build());
  unwrap(OperatorRegistry::global().register_operator(std::move(built)));
  return nb::none();
}

// execute(name, inputs, *, return_single=False)
nb::object ops_execute(nb::handle, Args& a) {
  Tensors inputs = tensors_from_py(a[1]);
  const std::string name = to_string(a[0], "name");
  const bool single = arg_bool(a, 2, false);
  return result_to_py(
      unwrap(raising_kept_interrupt([&] { return OperatorRegistry::global().execute(name, refs_of(inputs)); })),
      single);
}

std::shared_ptr<const OperatorSpec> spec_or_value_error(const std::string& name) {
  auto spec = OperatorRegistry::global().get(name);
  if (!spec) throw_value_error("operator '" + name + "' not found");
  return spec;
}

// backward(name, inputs, outputs, grad_outputs, *, return_single=False)
nb::object ops_backward(nb::handle, Args& a) {
  Tensors inputs = tensors_from_py(a[1]);
  Tensors outputs = tensors_from_py(a[2]);
  Tensors grads = tensors_from_py(a[3]);
  const std::string name = to_string(a[0], "name");
  const bool single = arg_bool(a, 4, false);
  auto spec = spec_or_value_error(name);
  return result_to_py(
      unwrap(raising_kept_interrupt(
          [&] { return spec->run_backward(refs_of(inputs), refs_of(outputs), refs_of(grads)); })),
      single);
}

nb::object ops_list(nb::handle, Args&) {
  nb::list out = new_list();
  for (const auto& name : OperatorRegistry::global().list()) out.append(nb::str(name.data(), name.size()));
  return out;
}

nb::object ops_unregister(nb::handle, Args& a) {
  return nb::bool_(OperatorRegistry::global().unregister(to_string(a[0], "name")));
}

nb::object ops_metadata(nb::handle, Args& a) {
  auto spec = spec_or_value_error(to_string(a[0], "name"));
  nb::dict d = new_dict();
  d["name"] = nb::str(spec->name.data(), spec->name.size());
  d["num_inputs"] = nb::int_(spec->num_inputs);
  d["num_outputs"] = nb::int_(spec->num_outputs);
  d["supports_inplace"] = nb::bool_(spec->supports_inplace);
  d["differentiable"] = nb::bool_(spec->differentiable);
  d["description"] = nb::str(spec->description.data(), spec->description.size());
  nb::list backends = new_list();
  for (const auto& b : spec->backends) backends.append(nb::str(b.data(), b.size()));
  d["backends"] = backends;
  nb::dict attributes = new_dict();
  for (const auto& [k, v] : spec->attributes) attributes[nb::str(k.data(), k.size())] = nb::str(v.data(), v.size());
  d["attributes"] = attributes;
  return d;
}

}  // namespace

void register_ops_module(nb::handle m) {
  nb::object ops = new_module("ops", "Custom operator registry (Python callbacks)");
  def<ops_register>(ops, "register",
                    "(name, num_inputs, num_outputs, forward, *, backward=None, description=None, backends=None, "
                    "attributes=None, supports_inplace=False, differentiable=None)");
  def<ops_execute>(ops, "execute", "(name, inputs, *, return_single=False)");
  def<ops_backward>(ops, "backward", "(name, inputs, outputs, grad_outputs, *, return_single=False)");
  def<ops_list>(ops, "list_operators", "()");
  def<ops_unregister>(ops, "unregister", "(name)");
  def<ops_metadata>(ops, "metadata", "(name)");
  add_submodule(m, ops);
}

}  // namespace qn::py
