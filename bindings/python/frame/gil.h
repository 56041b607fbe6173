// Taking the interpreter lock from any thread (one that holds it already, one
// that released it, or a native thread that never had it).
#pragma once

#include <Python.h>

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

}  // namespace qn::py
