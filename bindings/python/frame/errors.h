// Python exceptions raised by bindings. Each throw_* sets the Python exception
// and throws nb::python_error, which the call trampoline turns back into the
// pending exception.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include <nanobind/nanobind.h>

#include "tensor/error.h"

namespace qn::py {

namespace nb = nanobind;

// Every raised text is built from its length, never through a C string, so a
// caller's value holding a NUL character reaches Python whole.
// Sets `type` as the pending exception with `message` (the decode error instead
// when the text is not UTF-8).
void set_error(PyObject* type, std::string_view message);
// str(value) as UTF-8, NULs kept; nullopt (and nothing pending) when str() fails.
std::optional<std::string> str_text(PyObject* value);

[[noreturn]] void throw_error(PyObject* type, const std::string& message);
[[noreturn]] inline void throw_type_error(const std::string& m) { throw_error(PyExc_TypeError, m); }
[[noreturn]] inline void throw_value_error(const std::string& m) { throw_error(PyExc_ValueError, m); }
[[noreturn]] inline void throw_runtime_error(const std::string& m) { throw_error(PyExc_RuntimeError, m); }
[[noreturn]] inline void throw_overflow_error(const std::string& m) { throw_error(PyExc_OverflowError, m); }
// Rethrows the pending Python exception.
[[noreturn]] void throw_pending();
// Rethrows the pending exception when it is no Exception (KeyboardInterrupt,
// SystemExit, the panic exception), so a place that folds a callable's
// failure into an error of its own lets an interrupt through unchanged.
inline void throw_pending_unless_exception() {
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw_pending();
}
// Clears the pending exception when it is an Exception (an optional step
// that failed and is skipped); rethrows an interrupt as above.
inline void drop_pending_exception() {
  throw_pending_unless_exception();
  PyErr_Clear();
}
// The pending Python exception as "<type qualname>: <str()>" (the type name and
// ": <exception str() failed>" when str() fails); the exception is cleared.
std::string take_pending_exception_text();
// The same text, leaving the exception pending.
std::string pending_exception_text();
// Prints the pending exception with its traceback through the interpreter's
// error display (sys.stderr) and clears it. Unlike PyErr_Print it never ends
// the process for SystemExit and keeps no sys.last_* references.
void display_pending_exception();
// The same for an exception that must be dropped (a bus listener's). A
// KeyboardInterrupt dropped on the main thread is signalled again (SIGINT),
// so that Ctrl-C still stops the program at its next check for signals (a
// training loop between steps, Python code at its next instruction) instead
// of being lost to whichever listener was running when it came. Until it
// reaches other code it comes back in the next listener called; those
// returns are dropped without being printed again. A `heading` is written
// before the exception when it is printed.
void display_dropped_exception(std::string_view heading = {});
// A listener returned normally: a KeyboardInterrupt signalled again before
// it ran has reached other code.
void listener_returned();
// Writes `text` to sys.stderr (NULs kept); failures are dropped and a pending
// exception stays pending.
void write_sys_stderr(std::string_view text);

// ValueError for InvalidDimensions, DataLength, EmptyInput and DlpackError,
// RuntimeError for the other variants; the text is the error's message.
PyObject* tensor_error_class(const tensor::TensorError& error);
[[noreturn]] void throw_tensor_error(const tensor::TensorError& error);
// Every TensorError as ValueError (the top-level linear model and trainer).
[[noreturn]] void throw_tensor_error_as_value_error(const tensor::TensorError& error);

// Unwraps a core result or raises its error.
template <class T>
T unwrap(tensor::Result<T>&& r) {
  if (!r) throw_tensor_error(r.error());
  return std::move(*r);
}
inline void unwrap(tensor::Status&& r) {
  if (!r) throw_tensor_error(r.error());
}

// The binding layer's panic exception (a BaseException subclass named
// PanicException), raised for qn::Panic and unexpected C++ exceptions.
PyObject* panic_exception_type();
void set_panic(std::string_view message);
// Inside a catch block: sets the pending Python exception for the exception in
// flight (a Python error restored, nanobind's built-in errors as their classes,
// qn::Panic and other C++ exceptions as the panic exception, bad_alloc as
// MemoryError).
void set_current_exception();

}  // namespace qn::py
