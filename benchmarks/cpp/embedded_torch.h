// Helpers of the benchmarks that run PyTorch in the same process through an
// embedded interpreter: start-up (honouring the .pth files of the PYTHONPATH
// directories), tensor exchange through memory views, calls that end the
// program on a Python error, and alternating best-of timing.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include "embedded_numpy.h"
#include "tensor/error.h"
#include "tensor/kernels/cpu_pool.h"
#include "tensor/tensor.h"

namespace qn::bench {

// Starts the interpreter, imports torch and runs `peer_code` in a fresh
// namespace (returned; null with a message when torch is not importable).
inline PyObject* start_torch(const char* peer_code) {
  Py_Initialize();
  PyObject* ns = PyDict_New();
  PyDict_SetItemString(ns, "__builtins__", PyEval_GetBuiltins());
  const char* prelude = R"PY(
import os, site
for p in os.environ.get("PYTHONPATH", "").split(os.pathsep):
    if p:
        site.addsitedir(p)
import torch

def tensor(mv, rows, cols):
    return torch.frombuffer(bytearray(mv), dtype=torch.float32).reshape(rows, cols)

def max_rel(mv, rows, cols, ref):
    ours = tensor(mv, rows, cols)
    ref = ref.detach().reshape(rows, cols)
    return float(((ours - ref).abs() / ref.abs().clamp_min(1.0)).max())
)PY";
  if (!PyRun_String(prelude, Py_file_input, ns, ns) || !PyRun_String(peer_code, Py_file_input, ns, ns)) {
    PyErr_Print();
    std::fprintf(stderr, "torch is not importable: set PYTHONPATH to the venv's site-packages\n");
    return nullptr;
  }
  return ns;
}

// start(argc, argv), then start_torch(peer_code).
inline PyObject* start_torch(int argc, char** argv, const char* peer_code) {
  start(argc, argv);
  return start_torch(peer_code);
}

inline PyObject* view(const tensor::Tensor& t) {
  return PyMemoryView_FromMemory(reinterpret_cast<char*>(const_cast<float*>(t.data().data())),
                                 static_cast<Py_ssize_t>(t.data().size() * sizeof(float)), PyBUF_READ);
}

// A torch copy of a row-major tensor.
inline PyObject* peer_tensor(PyObject* ns, const tensor::Tensor& t) {
  PyObject* mv = view(t);
  PyObject* out = PyObject_CallFunction(PyDict_GetItemString(ns, "tensor"), "Onn", mv,
                                        static_cast<Py_ssize_t>(t.rows()), static_cast<Py_ssize_t>(t.cols()));
  Py_DECREF(mv);
  return out;
}

// max |ours - ref| / max(|ref|, 1).
inline double max_rel(PyObject* ns, const tensor::Tensor& ours, PyObject* ref) {
  PyObject* mv = view(ours);
  PyObject* r = PyObject_CallFunction(PyDict_GetItemString(ns, "max_rel"), "OnnO", mv,
                                      static_cast<Py_ssize_t>(ours.rows()), static_cast<Py_ssize_t>(ours.cols()), ref);
  Py_DECREF(mv);
  if (!r) {
    PyErr_Print();
    std::exit(1);
  }
  const double v = PyFloat_AsDouble(r);
  Py_DECREF(r);
  return v;
}

// ns[name](*args); a Python error ends the program.
inline PyObject* call(PyObject* ns, const char* name, PyObject* args = nullptr) {
  PyObject* fn = PyDict_GetItemString(ns, name);
  PyObject* r = args ? PyObject_CallObject(fn, args) : PyObject_CallNoArgs(fn);
  if (!r) {
    PyErr_Print();
    std::exit(1);
  }
  return r;
}

// Calls the peer's setup(threads, a, b) with our pool's thread count, so
// that both sides run on as many threads; returns that count.
inline int setup_peer(PyObject* ns, const tensor::Tensor& a, const tensor::Tensor& b) {
  const int threads = static_cast<int>(tensor::pool_thread_count());
  PyObject* args = Py_BuildValue("(iNN)", threads, peer_tensor(ns, a), peer_tensor(ns, b));
  Py_DECREF(call(ns, "setup", args));
  Py_DECREF(args);
  return threads;
}

template <class T>
T must(tensor::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s failed: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
  return std::move(*r);
}
inline void must(tensor::Status s, const char* what) {
  if (!s) {
    std::fprintf(stderr, "%s failed: %s\n", what, s.error().message().c_str());
    std::exit(1);
  }
}

// Best of `rounds` alternating rounds of best_seconds for ours and the peer.
inline std::pair<double, double> alternate(const std::function<void()>& ours, const std::function<void()>& peer,
                                           int rounds = 3) {
  double a = 1e30, b = 1e30;
  for (int i = 0; i < rounds; ++i) {
    a = std::min(a, best_seconds(ours, 0.5));
    b = std::min(b, best_seconds(peer, 0.5));
  }
  return {a, b};
}

}  // namespace qn::bench
