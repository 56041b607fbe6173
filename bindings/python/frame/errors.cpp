#include "python/frame/errors.h"

namespace qn::py {

void throw_error(PyObject* type, const std::string& message) {
  PyErr_SetString(type, message.c_str());
  throw nb::python_error();
}

void throw_pending() {
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "internal error: no exception was set");
  throw nb::python_error();
}

PyObject* tensor_error_class(const tensor::TensorError& error) {
  using K = tensor::TensorError::Kind;
  switch (error.kind()) {
    case K::InvalidDimensions:
    case K::DataLength:
    case K::EmptyInput:
    case K::DlpackError: return PyExc_ValueError;
    default: return PyExc_RuntimeError;
  }
}

void throw_tensor_error(const tensor::TensorError& error) { throw_error(tensor_error_class(error), error.message()); }

void throw_tensor_error_as_value_error(const tensor::TensorError& error) {
  throw_error(PyExc_ValueError, error.message());
}

PyObject* panic_exception_type() {
  // Created once per process and shared by both module names.
  static PyObject* type = [] {
    PyObject* t = PyErr_NewExceptionWithDoc("quenlith.PanicException",
                                            "An unrecoverable failure inside the native library.",
                                            PyExc_BaseException, nullptr);
    return t;
  }();
  return type;
}

void set_panic(const std::string& message) {
  PyObject* type = panic_exception_type();
  if (!type) {
    Py_FatalError("uncaught panic at ffi boundary");
  }
  PyErr_SetString(type, message.c_str());
}

}  // namespace qn::py
