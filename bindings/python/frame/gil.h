// Taking the interpreter lock from any thread (one that holds it already, one
// that released it, or a native thread that never had it).
#pragma once

#include <Python.h>

#include <cxxabi.h>

#include <utility>

namespace qn::py {

// True while the interpreter shuts down: taking the lock then would hang or
// crash, so callers from other threads drop their work instead.
inline bool interpreter_finalizing() noexcept { return !Py_IsInitialized() || _Py_IsFinalizing(); }

// Calls that run with the interpreter lock released, and the end of the
// process. Python ends a daemon thread with pthread_exit when it takes the
// lock back while the interpreter finalizes; that unwinding cannot leave a
// destructor, so such a thread is parked instead until the process ends. The
// process's exit first waits (a few seconds at most) until no thread runs
// such a call any more: the native state they use, and the drivers they may
// be loading, are torn down after that.

// Parks the calling thread until the process ends.
[[noreturn]] void park_until_exit() noexcept;

// Registers the wait at exit; called once when the module is created.
void wait_for_released_calls_at_exit();

namespace detail {
void enter_released_call() noexcept;
void leave_released_call() noexcept;
}  // namespace detail

class AnyThreadGil {
 public:
  AnyThreadGil() {
    try {
      state_ = PyGILState_Ensure();
    } catch (abi::__forced_unwind&) {
      park_until_exit();
    }
  }
  ~AnyThreadGil() {
    // Python code run in this scope (a callback) can end the thread: Python
    // does so when the thread takes the lock back while the interpreter
    // finalizes, and the unwinding then arrives here without the lock, where
    // releasing it is a fatal error. Such a thread is parked instead.
    if (!PyGILState_Check()) park_until_exit();
    PyGILState_Release(state_);
  }
  AnyThreadGil(const AnyThreadGil&) = delete;
  AnyThreadGil& operator=(const AnyThreadGil&) = delete;

 private:
  PyGILState_STATE state_;
};

// Releases the interpreter lock for its scope and takes it back at the end.
// A scope that only waits for another thread (`Wait`) is not waited for at
// exit: what it waits for may be a thread that is parked.
class GilRelease {
 public:
  enum class Kind { Work, Wait };
  explicit GilRelease(Kind kind = Kind::Work) : counted_(kind == Kind::Work) {
    if (counted_) detail::enter_released_call();
    state_ = PyEval_SaveThread();
  }
  ~GilRelease() {
    if (counted_) detail::leave_released_call();
    try {
      PyEval_RestoreThread(state_);
    } catch (abi::__forced_unwind&) {
      park_until_exit();
    }
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  bool counted_;
  PyThreadState* state_;
};

// Runs `f` with the interpreter lock released; the lock is held again on every
// way out, exceptions included. `f` must not touch Python objects.
template <class F>
decltype(auto) without_gil(F&& f) {
  GilRelease release;
  return std::forward<F>(f)();
}

}  // namespace qn::py
