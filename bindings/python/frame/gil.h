// Taking the interpreter lock from any thread (one that holds it already, one
// that released it, or a native thread that never had it).
#pragma once

#include <Python.h>

#include <cxxabi.h>
#include <unistd.h>

namespace qn::py {

// True while the interpreter shuts down: taking the lock then would hang or
// crash, so callers from other threads drop their work instead.
inline bool interpreter_finalizing() noexcept { return !Py_IsInitialized() || _Py_IsFinalizing(); }

class AnyThreadGil {
 public:
  AnyThreadGil() : state_(PyGILState_Ensure()) {}
  ~AnyThreadGil() { PyGILState_Release(state_); }
  AnyThreadGil(const AnyThreadGil&) = delete;
  AnyThreadGil& operator=(const AnyThreadGil&) = delete;

 private:
  PyGILState_STATE state_;
};

// Releases the interpreter lock for its scope and takes it back at the end.
// A daemon thread that takes the lock back while the interpreter finalizes is
// ended by Python with pthread_exit, whose unwinding cannot leave a
// destructor; such a thread is parked here instead until the process ends.
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  ~GilRelease() {
    try {
      PyEval_RestoreThread(state_);
    } catch (abi::__forced_unwind&) {
      for (;;) pause();
    }
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* state_;
};

}  // namespace qn::py
