// DLPack exchange of the Python Tensor: capsules named "dltensor" (renamed
// "used_dltensor" once consumed), the Tensor methods and the module functions.
#include "python/tensor/dlpack.h"

#include <Python.h>

#include <string>

#include "python/frame/convert.h"
#include "python/frame/errors.h"
#include "tensor/dlpack.h"
#include "python/tensor/methods.h"
#include "python/tensor/object.h"

namespace qn::py {

namespace {

constexpr const char* kCapsuleName = "dltensor";
constexpr const char* kUsedCapsuleName = "used_dltensor";

// Runs when a capsule made here is destroyed. A consumer that renamed it owns
// the record; an unconsumed one still holds it, so it is handed back. Any error
// pending while the capsule dies is kept.
void dlpack_capsule_destructor(PyObject* capsule) {
  if (!PyCapsule_IsValid(capsule, kCapsuleName)) return;
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  auto* record = static_cast<tensor::DLManagedTensor*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (record && record->deleter) record->deleter(record);
  PyErr_Restore(type, value, traceback);
}

nb::object export_self(nb::handle self) {
  PyTensor& t = self_tensor(self);
  SharedBorrow borrow(t.borrow);
  return tensor_to_dlpack_capsule(t.tensor);
}

nb::object dlpack_method(nb::handle self, Args& a) {
  if (a.present(0)) {
    long long stream = PyLong_AsLongLong(a.get(0));
    if (stream == -1 && PyErr_Occurred()) {
      drop_pending_exception();  // a failed __index__ (an interrupt it raises propagates)
    } else if (stream == 0) {
      return export_self(self);
    }
    throw_value_error("CPU tensors expect stream=None or 0");
  }
  return export_self(self);
}

nb::object dlpack_device_method(nb::handle self, Args&) {
  PyTensor& t = self_tensor(self);
  SharedBorrow borrow(t.borrow);
  return nb::make_tuple(tensor::kDlpackDeviceCpu, 0);
}

nb::object from_dlpack_function(nb::handle, Args& a) { return wrap_tensor(tensor_from_dlpack_object(a[0])); }

nb::object to_dlpack_function(nb::handle, Args& a) {
  PyTensor& t = tensor_arg(a[0], "tensor");
  SharedBorrow borrow(t.borrow);
  return tensor_to_dlpack_capsule(t.tensor);
}

}  // namespace

std::string type_module(nb::handle value) {
  PyObject* module = PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())), "__module__");
  if (!module) {
    PyErr_Clear();
    return {};
  }
  nb::object owned = nb::steal(module);
  if (!PyUnicode_Check(module)) return {};
  Py_ssize_t size;
  const char* text = PyUnicode_AsUTF8AndSize(module, &size);
  if (!text) {
    PyErr_Clear();
    return {};
  }
  return std::string(text, static_cast<size_t>(size));
}

nb::object resolve_torch_negation(nb::handle t) {
  // A failing test leaves the tensor as it is; an interrupt it raises propagates.
  PyObject* is_neg = PyObject_GetAttrString(t.ptr(), "is_neg");
  if (!is_neg) {
    drop_pending_exception();
    return nb::borrow(t);
  }
  nb::object method = nb::steal(is_neg);
  PyObject* flag = PyObject_CallNoArgs(method.ptr());
  if (!flag) {
    drop_pending_exception();
    return nb::borrow(t);
  }
  nb::object owned = nb::steal(flag);
  if (flag != Py_True) return nb::borrow(t);
  PyObject* resolved = PyObject_CallMethod(t.ptr(), "resolve_neg", nullptr);
  if (!resolved) throw_pending();
  return nb::steal(resolved);
}

nb::object tensor_to_dlpack_capsule(const tensor::Tensor& t) {
  tensor::DLManagedTensor* record = unwrap(tensor::to_dlpack(t));
  PyObject* capsule = PyCapsule_New(record, kCapsuleName, &dlpack_capsule_destructor);
  if (!capsule) {
    record->deleter(record);
    throw_pending();
  }
  return nb::steal(capsule);
}

tensor::Tensor tensor_from_dlpack_object(nb::handle obj) {
  nb::object capsule;
  if (Py_IS_TYPE(obj.ptr(), &PyCapsule_Type)) {
    capsule = nb::borrow(obj);
  } else {
    // A PyTorch tensor's __dlpack__ ignores its negation flag.
    nb::object source = nb::borrow(obj);
    if (type_module(obj).starts_with("torch")) source = resolve_torch_negation(obj);
    PyObject* method = PyObject_GetAttrString(source.ptr(), "__dlpack__");
    if (!method) {
      drop_pending_exception();
      throw_type_error("expected a DLPack capsule or object implementing __dlpack__");
    }
    nb::object bound = nb::steal(method);
    nb::object args = nb::steal(PyTuple_New(0));
    nb::dict kwargs = new_dict();
    kwargs["stream"] = nb::none();
    if (!args.is_valid()) throw_pending();
    PyObject* result = PyObject_Call(bound.ptr(), args.ptr(), kwargs.ptr());
    if (!result) throw_pending();
    capsule = nb::steal(result);
    if (!PyCapsule_CheckExact(capsule.ptr())) throw_type_error("__dlpack__ did not return a DLPack capsule");
  }
  auto* record = static_cast<tensor::DLManagedTensor*>(PyCapsule_GetPointer(capsule.ptr(), kCapsuleName));
  if (!record) throw_pending();
  if (PyCapsule_SetName(capsule.ptr(), kUsedCapsuleName) != 0) throw_pending();
  if (PyCapsule_SetDestructor(capsule.ptr(), nullptr) != 0) throw_pending();
  // The core owns the record from here: a failed import has already handed it back.
  return unwrap(tensor::from_dlpack(record));
}

nb::object tensor_to_torch(const tensor::Tensor& t) {
  nb::object capsule = tensor_to_dlpack_capsule(t);
  PyObject* module = PyImport_ImportModule("torch.utils.dlpack");
  if (!module) {
    // A failed import is the hint below; an interrupt of the import (it may
    // take seconds) passes unchanged.
    drop_pending_exception();
    capsule.reset();
    throw_value_error("import torch.utils.dlpack before requesting torch tensors");
  }
  nb::object dlpack = nb::steal(module);
  PyObject* result = PyObject_CallMethod(dlpack.ptr(), "from_dlpack", "O", capsule.ptr());
  if (!result) throw_pending();
  return nb::steal(result);
}

void register_dlpack_methods(nb::handle cls) {
  static_method<from_dlpack_function>(cls, "from_dlpack", "(capsule)");
  method<[](nb::handle self, Args&) -> nb::object { return export_self(self); }>(cls, "to_dlpack", "($self)");
  method<dlpack_method>(cls, "__dlpack__", "($self, *, stream=None)");
  method<dlpack_device_method>(cls, "__dlpack_device__", "($self)");
}

void register_dlpack_module_functions(nb::handle m) {
  def<from_dlpack_function>(m, "from_dlpack", "(capsule)");
  def<to_dlpack_function>(m, "to_dlpack", "(tensor)");
}

}  // namespace qn::py
