// Helpers of the benchmarks that run numpy in the same process through an
// embedded interpreter.
#pragma once

#include <Python.h>

#include "timing.h"

#include <cstdio>

namespace qn::bench {

// Starts the interpreter and imports numpy; null (with a message) when numpy
// is not importable.
inline PyObject* start_numpy() {
  Py_Initialize();
  PyObject* numpy = PyImport_ImportModule("numpy");
  if (!numpy) {
    PyErr_Print();
    std::fprintf(stderr, "numpy is not importable: set PYTHONPATH to the venv's site-packages\n");
  }
  return numpy;
}

// Runs `code` in a fresh namespace holding the builtins and returns the
// namespace; null, with the Python error printed, when the code raised.
inline PyObject* run_peer(const char* code) {
  PyObject* globals = PyDict_New();
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  PyObject* ran = PyRun_String(code, Py_file_input, globals, globals);
  if (!ran) {
    PyErr_Print();
    Py_DECREF(globals);
    return nullptr;
  }
  Py_DECREF(ran);
  return globals;
}

// The interpreter's numpy module and a peer's namespace, as a benchmark's
// main() holds them.
struct NumpyPeer {
  PyObject* numpy = nullptr;
  PyObject* peer = nullptr;
  explicit operator bool() const { return peer != nullptr; }
  // Releases both and ends the interpreter.
  void finish() {
    Py_XDECREF(peer);
    Py_XDECREF(numpy);
    Py_Finalize();
  }
};

// start(argc, argv), then start_numpy() and run_peer(code); false (with the
// message printed) when numpy is missing or the code raised.
inline NumpyPeer start_numpy_peer(int argc, char** argv, const char* code) {
  start(argc, argv);
  NumpyPeer py;
  py.numpy = start_numpy();
  if (py.numpy) py.peer = run_peer(code);
  return py;
}

}  // namespace qn::bench
