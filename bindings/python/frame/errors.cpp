/*
 * Carries failures between C++ and Python in both directions. C++ code sets a Python exception and
 * throws nb::python_error to unwind; set_current_exception turns whatever was thrown back into a
 * pending Python exception, with unrecognised failures becoming PanicException. Other functions
 * turn a pending exception into text or print it where it cannot propagate. Code here that touches
 * Python objects needs the interpreter lock held.
 */
#include "python/frame/errors.h"

#include <atomic>
#include <csignal>
#include <new>
#include <stdexcept>

#include "python/frame/gil.h"
#include "python/frame/interrupt.h"
#include "util/interrupt.h"
#include "util/panic.h"

namespace qn::py {

// If the text cannot be built, as for bytes that are not UTF-8, that failure stays pending
// instead, so an exception is pending on return either way.
void set_error(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (!text) return;
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

// A failure here is cleared, which would also lose an exception pending before the call, so
// callers fetch theirs first.
std::optional<std::string> str_text(PyObject* value) {
  PyObject* s = PyObject_Str(value);
  if (!s) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(s, &size);
  std::optional<std::string> out;
  if (text) out.emplace(text, static_cast<size_t>(size));
  else PyErr_Clear();
  Py_DECREF(s);
  return out;
}

void throw_error(PyObject* type, const std::string& message) {
  set_error(type, message);
  throw nb::python_error();
}

void throw_pending() {
  // python_error takes over the pending exception and cannot be built without one.
  if (!PyErr_Occurred()) PyErr_SetString(PyExc_RuntimeError, "internal error: no exception was set");
  throw nb::python_error();
}

std::string take_pending_exception_text() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  nb::object t = nb::steal(type), v = nb::steal(value), trace = nb::steal(tb);
  std::string name = "Exception";
  if (t) {
    if (PyObject* q = PyObject_GetAttrString(t.ptr(), "__qualname__")) {
      name = str_text(q).value_or(name);
      Py_DECREF(q);
    }
    PyErr_Clear();
  }
  std::string text = "<exception str() failed>";
  if (v) text = str_text(v.ptr()).value_or(text);
  return name + ": " + text;
}

std::string pending_exception_text() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  // PyErr_Restore takes over one set of references per call and is called twice: the first set is
  // used up in making the text, the second puts the exception back.
  Py_XINCREF(type);
  Py_XINCREF(value);
  Py_XINCREF(tb);
  PyErr_Restore(type, value, tb);
  std::string text = take_pending_exception_text();
  PyErr_Restore(type, value, tb);
  return text;
}

void display_pending_exception() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return;
  PyErr_NormalizeException(&type, &value, &tb);
  if (tb && value) PyException_SetTraceback(value, tb);
  PyErr_Display(type, value, tb);
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  PyErr_Clear();
}

namespace {

// The Python calls need a clear error state, so the pending exception is set aside meanwhile. A
// failed import or lookup counts as not being on the main thread.
bool on_main_thread() {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  bool main = false;
  if (PyObject* threading = PyImport_ImportModule("threading")) {
    if (PyObject* thread = PyObject_CallMethod(threading, "main_thread", nullptr)) {
      if (PyObject* ident = PyObject_GetAttrString(thread, "ident")) {
        main = PyLong_AsUnsignedLong(ident) == PyThread_get_thread_ident();
        Py_DECREF(ident);
      }
      Py_DECREF(thread);
    }
    Py_DECREF(threading);
  }
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
  return main;
}

// A dropped KeyboardInterrupt was signalled again and has not been seen to
// reach code outside the listeners yet.
std::atomic<bool> g_interrupt_signalled_again{false};

}  // namespace

// Needs a pending exception. If three listeners in a row drop a KeyboardInterrupt on the main
// thread, the first call prints it and sets the flag, the next two find the flag set and only
// clear it, and all three signal again. On another thread it is printed and not signalled.
void display_dropped_exception(std::string_view heading) {
  const bool interrupt = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) && on_main_thread();
  if (interrupt && g_interrupt_signalled_again.exchange(true, std::memory_order_relaxed)) {
    PyErr_Clear();
  } else {
    if (!heading.empty()) write_sys_stderr(heading);
    display_pending_exception();
  }
  // Simulates a new SIGINT, so the main thread runs its handler at a later signal check and the
  // interrupt is delayed rather than lost.
  if (interrupt) PyErr_SetInterruptEx(SIGINT);
}

void listener_returned() { g_interrupt_signalled_again.store(false, std::memory_order_relaxed); }

void write_sys_stderr(std::string_view text) {
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);  // a pending exception stays pending afterwards
  PyObject* err = PySys_GetObject("stderr");  // borrowed
  // sys.stderr can be deleted, or be None in a process without a console; the text is then
  // dropped.
  if (err && err != Py_None) {
    PyObject* s = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    if (s) {
      if (PyFile_WriteObject(s, err, Py_PRINT_RAW) != 0) PyErr_Clear();
      Py_DECREF(s);
    } else {
      PyErr_Clear();
    }
  }
  PyErr_Restore(type, value, tb);
}

PyObject* tensor_error_class(const tensor::TensorError& error) {
  using K = tensor::TensorError::Kind;
  switch (error.kind()) {
    case K::InvalidDimensions:
    case K::DataLength:
    case K::EmptyInput:
    case K::DlpackError: return PyExc_ValueError;
    // Kinds without a case above land here, so a newly added kind raises RuntimeError.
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
    // With BaseException as its base, a panic is not caught by an except Exception block.
    PyObject* t = PyErr_NewExceptionWithDoc("quenlith.PanicException",
                                            "An unrecoverable failure inside the native library.",
                                            PyExc_BaseException, nullptr);
    return t;
  }();
  return type;
}

void set_panic(std::string_view message) {
  PyObject* type = panic_exception_type();
  if (!type) {
    Py_FatalError("uncaught panic at ffi boundary");
  }
  set_error(type, message);
}

// Call only from inside a catch block: the bare throw ends the process when no exception is being
// handled. The handlers run from specific to general; bad_alloc and length_error derive from
// std::exception and would become panics if they came after it.
void set_current_exception() {
  try {
    throw;
  } catch (nb::python_error& e) {
    e.restore();
  } catch (nb::builtin_exception& e) {
    // An exception that is already pending wins over the builtin's own text.
    if (!PyErr_Occurred()) {
      PyObject* type = PyExc_RuntimeError;
      switch (e.type()) {
        case nb::exception_type::type_error: type = PyExc_TypeError; break;
        case nb::exception_type::value_error: type = PyExc_ValueError; break;
        case nb::exception_type::index_error: type = PyExc_IndexError; break;
        case nb::exception_type::key_error: type = PyExc_KeyError; break;
        case nb::exception_type::stop_iteration: type = PyExc_StopIteration; break;
        case nb::exception_type::attribute_error: type = PyExc_AttributeError; break;
        default: break;
      }
      set_error(type, e.what());
    }
  } catch (const Panic& p) {
    set_panic(p.message());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::length_error&) {
    // A container asked for more elements than it can address: storage that
    // cannot be allocated, raised as MemoryError like a failed allocation.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_panic(e.what());
  } catch (...) {
    set_panic("unknown C++ exception");
  }
}

namespace {

// Only inside interruptible_io: elsewhere the caller's code may not raise a
// kept exception, and an interrupted call does what it did before. A handler
// runs on the main thread only; elsewhere nothing runs.
util::InterruptAnswer answer_with_signal_handlers() {
  // Checked before the lock is taken, because a thread that asks for it while the interpreter
  // shuts down may hang or be ended.
  if (detail::t_interruptible_io == 0 || interpreter_finalizing()) return util::InterruptAnswer::NoHandlers;
  AnyThreadGil gil;
  return signal_handler_raised() ? util::InterruptAnswer::GiveUp : util::InterruptAnswer::Retry;
}

}  // namespace

// The only place that hands out answer_with_signal_handlers, so no handler runs through it before
// this call.
void install_interrupt_hook() { util::set_interrupt_hook(&answer_with_signal_handlers); }

}  // namespace qn::py
