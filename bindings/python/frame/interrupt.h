// Interrupts raised inside Python callables that a core routine runs.
//
// A core routine that runs a Python callable (a custom operator's forward, a
// plugin's hook) folds the callable's failure into an error value of its own.
// An exception that is no Exception (KeyboardInterrupt, SystemExit, the panic
// exception) must not become that error: the adapter keeps it on its thread
// (keep_pending_interrupt) and the binding call that ran the routine raises it
// unchanged in place of the routine's result (raising_kept_interrupt).
#pragma once

#include <Python.h>

#include <utility>

#include "python/frame/errors.h"
#include "python/frame/gil.h"

namespace qn::py {

namespace detail {
// (type, value, traceback) of this thread's kept interrupt. Every binding
// call that runs such a routine takes what it kept before it returns, so
// nothing is left when the thread ends.
struct KeptInterrupt {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
};
inline thread_local KeptInterrupt t_kept_interrupt;
}  // namespace detail

// With an exception pending: keeps it, whatever its type, to be raised in
// place of the routine's result (the first one kept wins, a later one is
// dropped).
inline void keep_pending_exception() {
  detail::KeptInterrupt& kept = detail::t_kept_interrupt;
  if (kept.type) {
    PyErr_Clear();
  } else {
    PyErr_Fetch(&kept.type, &kept.value, &kept.traceback);
  }
}

// Runs the Python signal handlers (the interpreter runs them on the main
// thread only; elsewhere nothing runs). When one raises (KeyboardInterrupt for
// Ctrl-C), its exception is kept and true is returned. Needs the interpreter
// lock.
inline bool signal_handler_raised() {
  if (PyErr_CheckSignals() == 0) return false;
  keep_pending_exception();
  return true;
}

// Whether this thread keeps an exception to raise when its routine returns.
inline bool holds_kept_exception() { return detail::t_kept_interrupt.type != nullptr; }

// With an exception pending: keeps it and returns true when it is no
// Exception; returns false and leaves an Exception pending.
inline bool keep_pending_interrupt() {
  if (PyErr_ExceptionMatches(PyExc_Exception)) return false;
  keep_pending_exception();
  return true;
}

// Runs `run` (a core routine); an interrupt kept while it ran is raised in
// place of its result. An interrupt kept by an enclosing routine before this
// one started stays kept for that routine.
template <class Run>
decltype(auto) raising_kept_interrupt(Run&& run) {
  detail::KeptInterrupt& kept = detail::t_kept_interrupt;
  const detail::KeptInterrupt outer = std::exchange(kept, {});
  struct Finish {
    detail::KeptInterrupt& kept;
    detail::KeptInterrupt outer;
    detail::KeptInterrupt mine{};
    ~Finish() {
      mine = std::exchange(kept, outer);
      if (mine.type) {
        // Unwinding for another exception: the kept one is dropped.
        Py_DECREF(mine.type);
        Py_XDECREF(mine.value);
        Py_XDECREF(mine.traceback);
      }
    }
  } finish{kept, outer};
  decltype(auto) result = std::forward<Run>(run)();
  if (kept.type) {
    const detail::KeptInterrupt mine = std::exchange(kept, {});
    PyErr_Restore(mine.type, mine.value, mine.traceback);
    throw_pending();
  }
  return result;
}

// Blocking system calls of a core routine (opening a FIFO waits for its
// other end as long as it takes). Inside interruptible_io on this thread, a
// signal that interrupts such a call has its Python handler run (the
// interpreter lock taken for it): when no handler raises, the system call is
// retried; an exception a handler raises (KeyboardInterrupt for Ctrl-C) is
// kept, the system call gives up (the routine fails with EINTR, its target
// untouched) and the kept exception is raised in place of the routine's
// result. Elsewhere an interrupted call does what it did before.
namespace detail {
inline thread_local int t_interruptible_io = 0;
}  // namespace detail

// The hook of util::give_up_on_interrupt; installed when the module is created.
void install_interrupt_hook();

// Runs `run` (a core routine that returns its failure as a value: it must not
// throw for it, or the kept exception is dropped) without the interpreter
// lock, under the rule above. Without the lock, a FIFO's other end may be
// another thread of this process that needs it.
template <class Run>
decltype(auto) interruptible_io(Run&& run) {
  ++detail::t_interruptible_io;
  struct Leave {
    ~Leave() { --detail::t_interruptible_io; }
  } leave;
  return raising_kept_interrupt([&]() -> decltype(auto) {
    GilRelease release;
    return std::forward<Run>(run)();
  });
}

}  // namespace qn::py
