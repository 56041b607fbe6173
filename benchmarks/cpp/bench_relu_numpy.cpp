// relu on 1024 x 1024 f32 beside numpy's np.maximum(a, 0) in one process (the
// Python Tensor has no relu method, so this program embeds the interpreter).
// Prints times and `ratio elementwise_relu_vs_numpy <numpy time / ours>`. Not a test.
//
// usage: bench_relu_numpy   (PYTHONPATH must let it import numpy)
#include <Python.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include "tensor/elementwise.h"
#include "tensor/random.h"

namespace {

double best_seconds(const std::function<void()>& fn, double min_total = 0.3) {
  fn();
  double best = 1e30, total = 0.0;
  int rounds = 0;
  while ((total < min_total || rounds < 5) && rounds < 2000) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::min(best, s);
    total += s;
    ++rounds;
  }
  return best;
}

}  // namespace

int main() {
  Py_Initialize();
  PyObject* numpy = PyImport_ImportModule("numpy");
  if (!numpy) {
    PyErr_Print();
    std::fprintf(stderr, "numpy is not importable: set PYTHONPATH to the venv's site-packages\n");
    return 1;
  }
  const auto a = qn::tensor::randn(1024, 1024, 0.0f, 1.0f, 1).value();
  PyObject* random = PyObject_GetAttrString(numpy, "random");
  PyObject* normal = PyObject_GetAttrString(random, "standard_normal");
  PyObject* shape = Py_BuildValue("(ii)", 1024, 1024);
  PyObject* x64 = PyObject_CallOneArg(normal, shape);
  PyObject* x = PyObject_CallMethod(x64, "astype", "s", "float32");
  PyObject* maximum = PyObject_GetAttrString(numpy, "maximum");
  PyObject* zero = PyFloat_FromDouble(0.0);
  const double ours = best_seconds([&] {
    if (!qn::tensor::relu_with_backend(a, qn::tensor::TensorBackend::Auto)) std::abort();
  });
  const double peer = best_seconds([&] {
    PyObject* r = PyObject_CallFunctionObjArgs(maximum, x, zero, nullptr);
    Py_XDECREF(r);
  });
  std::printf("relu 1024x1024  quenlith %.1f us   numpy %.1f us\n", ours * 1e6, peer * 1e6);
  std::printf("ratio elementwise_relu_vs_numpy %.3f\n", peer / ours);
  for (PyObject* o : {zero, maximum, x, x64, shape, normal, random, numpy}) Py_XDECREF(o);
  Py_Finalize();
  return 0;
}
